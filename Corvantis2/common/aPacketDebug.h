// The packet log of a link: a ring of entries (a packet sent, a packet received, or a text)
// that the link engine fills and a logger thread empties into a file. One byte of the ring is
// always left free, so that a full ring never looks empty.
#ifndef _aPacketDebug_H_
#define _aPacketDebug_H_

#include <cstddef>
#include <cstdint>

#include "aError.h"
#include "aExport.h"
#include "aLink.h"

// Entry types.
#define aPACKETLOG_SENT 1     // a packet written to the device
#define aPACKETLOG_RECEIVED 2 // a complete packet received from the device
#define aPACKETLOG_TEXT 3     // a text
#define aPACKETLOG_DEFAULT_SIZE 65536
#define aPACKETLOG_MAX_SIZE 0x4000000 // 64 MiB
// The largest entry body (its length is one byte).
#define aPACKETLOG_MAX_ENTRY 255

// The ring of a packet log.
struct aPacketLog {
    // Set while the link records into the ring.
    uint8_t enabled;
    // The ring's bytes.
    uint8_t *buffer;
    // The ring's size in bytes.
    uint32_t size;
    // Where the oldest entry starts.
    uint32_t readPosition;
    // Where the next entry goes.
    uint32_t writePosition;
};

// An empty ring of size bytes, enabled flag clear; null when memory is short or size is 0.
aEXPORT aPacketLog *aPacketLog_Create(uint32_t size);
// Adds an entry, dropping the oldest ones until it fits. aErrOverrun (nothing changes) for an
// entry that could never fit; aErrParam for a null log, or null bytes with a length.
aEXPORT aErr aPacketLog_Put(aPacketLog *log, uint8_t type, uint8_t length, const uint8_t *bytes);
// Takes the oldest entry. On entry *length is the buffer's capacity; it becomes the entry's
// length. aErrNotFound when empty; aErrOverrun (the entry stays) when the buffer is too small.
aEXPORT aErr aPacketLog_Get(aPacketLog *log, uint8_t *type, uint8_t *length, uint8_t *buffer);
// Bytes in use.
aEXPORT uint32_t aPacketLog_Used(const aPacketLog *log);
// Clears the flag, frees the ring and the record, nulls *log; a null log is accepted.
aEXPORT void aPacketLog_Destroy(aPacketLog **log);

// One entry as a line of the log file: "%d %s " with the length and ">" (sent) or "<" (any
// other type), then each byte as "0x%X " (or as a character for a text), then CR LF. Writes
// at most capacity bytes including a terminating zero; returns the line's length.
aEXPORT size_t aPacketLog_FormatLine(uint8_t type, uint8_t length, const uint8_t *bytes, char *line,
                                     size_t capacity);
// Room for the longest line.
#define aPACKETLOG_LINE_MAX (16 + 5 * aPACKETLOG_MAX_ENTRY)

// The packet log of a link, by link identifier. aErrParam for an identifier that names no link.

// The ring size used when the log is made (0: the default). aErrParam above 64 MiB, aErrBusy
// when the log exists already; a negative size is stored as 0.
aEXPORT aErr aLink_PacketDebug_SetLogSize(aLinkRef link, int32_t size);
// Creates the log and its mutex if needed (aErrResource when either is missing afterwards) and
// sets the enabled flag. From then on the link records every packet until it is destroyed.
aEXPORT aErr aLink_PacketDebug_Enable(aLinkRef link);
// Clears the enabled flag (recording goes on). aErrNotReady without a log.
aEXPORT aErr aLink_PacketDebug_Disable(aLinkRef link);
// aPacketLog_Get under the log's mutex. aErrNotReady without a log.
aEXPORT aErr aLink_PacketDebug_Read(aLinkRef link, uint8_t *type, uint8_t *length, uint8_t *buffer);
// aPacketLog_Put under the log's mutex. aErrNotReady without a log.
aEXPORT aErr aLink_PacketDebug_Write(aLinkRef link, uint8_t type, uint8_t length,
                                     const uint8_t *bytes);

// Called once when the link is torn down, after its threads have stopped and before its log
// goes, with the log's remaining entries (read them with aPacketLog_Get): the last packets of
// a link (route control, a final command) are written after its last holder let go.
typedef void (*aPacketLogDrainProc)(aPacketLog *log, void *reference);
// Registers a drain for the link's log, one per reference; aErrParam for an unknown link or a
// null procedure. The most recently registered one that is still there is called.
aEXPORT aErr aLink_PacketDebug_AddDrain(aLinkRef link, aPacketLogDrainProc drain, void *reference);
// Removes the drain registered with this reference (aErrNotFound if there is none).
aEXPORT aErr aLink_PacketDebug_RemoveDrain(aLinkRef link, void *reference);

#endif
