// The packet log ring and the link engine's packet log operations.
#include "aPacketDebug.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "aLinkManagerInternal.h"

namespace {

// Each ring entry is the type byte, the length byte, then length data bytes, stored back to back
// and wrapping at the end of the buffer.
const uint32_t kEntryHeader = 2; // type byte and length byte

// Counts bytes from the read position to the write position, wrapping: with size 16, write 3 and
// read 12, it gives (3 + 16 - 12) % 16 = 7. Equal positions mean an empty ring.
uint32_t sUsed(const aPacketLog *log) {
    return (log->writePosition + log->size - log->readPosition) % log->size;
}

uint8_t sByteAt(const aPacketLog *log, uint32_t position) {
    return log->buffer[position % log->size];
}

void sPutByte(aPacketLog *log, uint8_t byte) {
    log->buffer[log->writePosition] = byte;
    log->writePosition = (log->writePosition + 1) % log->size;
}

// Reads the length byte of the entry at the read position and moves past the whole entry; the read
// position must stand at the start of an entry.
void sDropOldest(aPacketLog *log) {
    const uint32_t length = sByteAt(log, log->readPosition + 1);
    log->readPosition = (log->readPosition + kEntryHeader + length) % log->size;
}

aLinkRecord *sRecord(const aLinkEntryPtr &entry) {
    return entry && entry->record.check.load() == aLINK_CHECK ? &entry->record : nullptr;
}

// Runs op on the link's log under its mutex; aErrNotReady without a log.
template <typename Op> aErr sWithLog(aLinkRef link, Op op) {
    // The shared owner from the lookup keeps the record in memory until this returns.
    aLinkEntryPtr entry = aLinkManager_LookupByID(link); // keeps the record alive
    aLinkRecord *r = sRecord(entry);
    if (r == nullptr)
        return aErrParam;
    // A null mutex means the log was never enabled (aErrNotReady); an unknown or invalid link
    // gives aErrParam instead.
    aMutexRef mutex = r->logMutex.load();
    if (mutex == nullptr)
        return aErrNotReady;
    aMutex_Lock(mutex);
    aPacketLog *log = r->log.load();
    // The log is read again under the mutex because Teardown takes it away under that same mutex.
    aErr err = log != nullptr ? static_cast<aErr>(op(log)) : static_cast<aErr>(aErrNotReady);
    aMutex_Unlock(mutex);
    return err;
}

} // namespace

aPacketLog *aPacketLog_Create(uint32_t size) {
    // A size of 0 would make the modulo arithmetic divide by zero.
    if (size == 0)
        return nullptr;
    // calloc leaves both positions and the enabled flag at 0, which is an empty ring.
    aPacketLog *log = static_cast<aPacketLog *>(std::calloc(1, sizeof(aPacketLog)));
    if (log == nullptr)
        return nullptr;
    log->buffer = static_cast<uint8_t *>(std::malloc(size));
    if (log->buffer == nullptr) {
        std::free(log);
        return nullptr;
    }
    log->size = size;
    return log;
}

aErr aPacketLog_Put(aPacketLog *log, uint8_t type, uint8_t length, const uint8_t *bytes) {
    if (log == nullptr || log->buffer == nullptr || (length > 0 && bytes == nullptr))
        return aErrParam;
    const uint32_t needed = kEntryHeader + length;
    // An entry must leave one byte free, so it has to be smaller than the whole ring.
    if (needed >= log->size)
        return aErrOverrun;
    // The ring keeps one byte free: an entry needs more free space than its own size.
    while (log->size - sUsed(log) <= needed)
        sDropOldest(log);
    sPutByte(log, type);
    sPutByte(log, length);
    for (uint32_t i = 0; i < length; ++i)
        sPutByte(log, bytes[i]);
    return aErrNone;
}

aErr aPacketLog_Get(aPacketLog *log, uint8_t *type, uint8_t *length, uint8_t *buffer) {
    if (log == nullptr || log->buffer == nullptr || type == nullptr || length == nullptr)
        return aErrParam;
    if (log->readPosition == log->writePosition)
        return aErrNotFound;
    *type = sByteAt(log, log->readPosition);
    // *length comes in as the buffer's capacity and goes out as the entry's length; on aErrOverrun
    // the entry stays in the ring, so the caller can retry with a larger buffer.
    const uint8_t capacity = *length;
    const uint8_t entryLength = sByteAt(log, log->readPosition + 1);
    *length = entryLength;
    if (capacity < entryLength)
        return aErrOverrun;
    if (entryLength > 0 && buffer == nullptr)
        return aErrParam;
    for (uint32_t i = 0; i < entryLength; ++i)
        buffer[i] = sByteAt(log, log->readPosition + kEntryHeader + i);
    log->readPosition = (log->readPosition + kEntryHeader + entryLength) % log->size;
    return aErrNone;
}

uint32_t aPacketLog_Used(const aPacketLog *log) {
    return log != nullptr && log->size != 0 ? sUsed(log) : 0;
}

void aPacketLog_Destroy(aPacketLog **log) {
    if (log == nullptr || *log == nullptr)
        return;
    (*log)->enabled = 0;
    std::free((*log)->buffer);
    std::free(*log);
    *log = nullptr;
}

// Example: a sent entry of length 2 with bytes 0x04 and 0x1F gives "2 > 0x4 0x1F " followed by CR
// LF. Text entries print each byte as a character instead. The result is the number of characters
// in line.
size_t aPacketLog_FormatLine(uint8_t type, uint8_t length, const uint8_t *bytes, char *line,
                             size_t capacity) {
    if (line == nullptr || capacity == 0)
        return 0;
    size_t used = 0;
    auto append = [&](const char *format, unsigned value) {
        if (used >= capacity)
            return;
        int n = std::snprintf(line + used, capacity - used, format, value);
        // snprintf returns the length it wanted; when that does not fit, used stops at capacity -
        // 1, where the terminator sits, so later appends add nothing.
        if (n > 0)
            used = used + static_cast<size_t>(n) < capacity ? used + n : capacity - 1;
    };
    used = 0;
    int n =
        std::snprintf(line, capacity, "%d %s ", (int)length, type == aPACKETLOG_SENT ? ">" : "<");
    used = n > 0 && static_cast<size_t>(n) < capacity ? static_cast<size_t>(n) : 0;
    for (uint8_t i = 0; i < length && bytes != nullptr; ++i)
        append(type == aPACKETLOG_TEXT ? "%c" : "0x%X ", bytes[i]);
    append("\r\n", 0);
    return used;
}

// --- link engine operations --------------------------------------------------------------

aErr aLink_PacketDebug_SetLogSize(aLinkRef link, int32_t size) {
    aLinkEntryPtr entry = aLinkManager_LookupByID(link);
    aLinkRecord *r = sRecord(entry);
    // Negative sizes become 0, which Enable then replaces with the default size.
    if (r == nullptr || size > aPACKETLOG_MAX_SIZE)
        return aErrParam;
    std::lock_guard<std::mutex> control(r->logControl);
    // The size takes effect only when a log is made, so it cannot change while one exists.
    if (r->log.load() != nullptr)
        return aErrBusy;
    r->logSize = size < 0 ? 0 : size;
    return aErrNone;
}

aErr aLink_PacketDebug_Enable(aLinkRef link) {
    aLinkEntryPtr entry = aLinkManager_LookupByID(link);
    aLinkRecord *r = sRecord(entry);
    if (r == nullptr)
        return aErrParam;
    std::lock_guard<std::mutex> control(r->logControl);
    if (r->logSize == 0)
        r->logSize = aPACKETLOG_DEFAULT_SIZE;
    // The mutex is made once, under logControl, and stored before any log is, so a log found by
    // Record always has a mutex.
    if (r->logMutex.load() == nullptr) {
        char name[64];
        std::snprintf(name, sizeof name, "LOG_SEMA_%p", static_cast<void *>(r));
        r->logMutex = aMutex_Create(name);
    }
    aMutexRef mutex = r->logMutex.load();
    if (mutex == nullptr)
        return aErrResource;
    aMutex_Lock(mutex);
    // logRetired stops an Enable that comes after Teardown from making a new log; an existing log
    // is only flagged enabled again and keeps its entries.
    if (r->log.load() == nullptr && !r->logRetired)
        r->log = aPacketLog_Create(static_cast<uint32_t>(r->logSize));
    aPacketLog *log = r->log.load();
    if (log != nullptr)
        log->enabled = 1;
    aMutex_Unlock(mutex);
    return log != nullptr ? aErrNone : aErrResource;
}

aErr aLink_PacketDebug_Disable(aLinkRef link) {
    // Only the flag changes; the ring and its entries stay.
    return sWithLog(link, [](aPacketLog *log) {
        log->enabled = 0;
        return aErrNone;
    });
}

aErr aLink_PacketDebug_Read(aLinkRef link, uint8_t *type, uint8_t *length, uint8_t *buffer) {
    return sWithLog(link,
                    [&](aPacketLog *log) { return aPacketLog_Get(log, type, length, buffer); });
}

aErr aLink_PacketDebug_Write(aLinkRef link, uint8_t type, uint8_t length, const uint8_t *bytes) {
    return sWithLog(link,
                    [&](aPacketLog *log) { return aPacketLog_Put(log, type, length, bytes); });
}

aErr aLink_PacketDebug_AddDrain(aLinkRef link, aPacketLogDrainProc drain, void *reference) {
    if (drain == nullptr)
        return aErrParam;
    aLinkEntryPtr entry = aLinkManager_LookupByID(link);
    aLinkRecord *r = sRecord(entry);
    if (r == nullptr)
        return aErrParam;
    std::lock_guard<std::mutex> control(r->logControl);
    // Drains are keyed by reference: a known reference gets its procedure replaced in place, and a
    // new one goes to the back, where Teardown looks.
    for (auto &d : r->logDrains)
        if (d.second == reference) {
            d.first = drain;
            return aErrNone;
        }
    r->logDrains.emplace_back(drain, reference);
    return aErrNone;
}

aErr aLink_PacketDebug_RemoveDrain(aLinkRef link, void *reference) {
    aLinkEntryPtr entry = aLinkManager_LookupByID(link);
    aLinkRecord *r = sRecord(entry);
    if (r == nullptr)
        return aErrParam;
    std::lock_guard<std::mutex> control(r->logControl);
    // Removes the first drain with that reference; aErrNotFound if there is none.
    for (auto it = r->logDrains.begin(); it != r->logDrains.end(); ++it)
        if (it->second == reference) {
            r->logDrains.erase(it);
            return aErrNone;
        }
    return aErrNotFound;
}

// --- used by the link engine -------------------------------------------------------------

void aLink_PacketDebug_Record(aLinkRecord *r, uint8_t type, const aPacket *packet) {
    // The log pointer is published after its mutex, so a log seen here has one.
    if (r->log.load() == nullptr)
        return;
    // The wire image is at most aPACKET_MAXWIRE bytes, so count fits in the length byte.
    uint8_t image[aPACKET_MAXWIRE];
    size_t count = 0;
    // Invalid packets are not logged.
    if (aPacket_GetBytes(packet, image, sizeof image, &count) != aErrNone)
        return;
    aMutexRef mutex = r->logMutex.load();
    aMutex_Lock(mutex);
    // Read again under the mutex: Teardown may have taken the log between the check above and the
    // lock.
    aPacketLog *log = r->log.load();
    if (log != nullptr)
        aPacketLog_Put(log, type, static_cast<uint8_t>(count), image);
    aMutex_Unlock(mutex);
}

void aLink_PacketDebug_Teardown(aLinkRecord *r) {
    // Only the newest drain receives the remaining entries; the others are forgotten.
    aPacketLogDrainProc drain = nullptr;
    void *reference = nullptr;
    {
        std::lock_guard<std::mutex> control(r->logControl);
        if (!r->logDrains.empty()) {
            drain = r->logDrains.back().first;
            reference = r->logDrains.back().second;
        }
        r->logDrains.clear();
        // Set under logControl, which Enable also holds, so no Enable after this point makes a new
        // log.
        r->logRetired = true;
    }
    aMutexRef mutex = r->logMutex.load();
    if (mutex == nullptr)
        return;
    aMutex_Lock(mutex);
    // Taking the log under its mutex waits out any Record or sWithLog still using it; after this
    // they find none.
    aPacketLog *log = r->log.exchange(nullptr);
    aMutex_Unlock(mutex);
    // The threads have stopped and the link is out of the table: nobody else reaches the log.
    if (log != nullptr && drain != nullptr)
        drain(log, reference);
    // The log is destroyed whether or not a drain took its entries; the mutex stays in the record.
    aPacketLog_Destroy(&log);
}
