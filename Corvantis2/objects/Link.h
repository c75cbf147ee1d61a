// A handle on one link of the link engine: finds a device, creates the link for its transport,
// waits until it runs, and carries the raw packet and UEI exchanges that entities use.
#ifndef _Link_H_
#define _Link_H_

#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "Corvantis2/common/aError.h"
#include "Corvantis2/common/aExport.h"
#include "Corvantis2/common/aLink.h"
#include "Corvantis2/common/discover.h"
#include "Corvantis2/common/packetfifo.h"

// Kinds of value a UEI record carries (the numbers are the wire's own; 3 does not exist).
enum : int {
    kUEITypeNone = 0,
    kUEITypeByte = 1,
    kUEITypeShort = 2,
    kUEITypeInt = 4,
    kUEITypeBytes = 5,
};

// Flag bits of the option and index bytes of a UEI packet.
#define aUEI_OPTION_GET 0x40
#define aUEI_OPTION_SET 0x80
#define aUEI_OPTION_ACK 0xC0
#define aUEI_OPTION_MASK 0x3F
#define aUEI_INDEX_REQUEST 0x20
#define aUEI_INDEX_STREAM 0x40
#define aUEI_INDEX_ERROR 0x80
#define aUEI_INDEX_MASK 0x1F
// Value bytes per packet of a byte string, and the continue bit of its sequence byte.
#define aUEI_BYTES_CHUNK 24
#define aUEI_BYTES_CONTINUE 0x80
#define aUEI_BYTES_SEQUENCE 0x7F
// Byte strings longer than this get the long acknowledgment wait.
#define aUEI_BYTES_LARGE 1000
// Acknowledgment waits: ordinary, and for a byte string longer than aUEI_BYTES_LARGE.
#define aUEI_WAIT_MS 1000
#define aUEI_WAIT_LARGE_MS 4000

// A byte string: a send uses data and length; a receive appends at data, length being the
// capacity and *count the bytes arrived so far.
struct ueiBytes {
    // Where the bytes are (send) or go (receive).
    uint8_t *data;
    uint8_t sequence;     // expected (receive) sequence number
    uint8_t continueFlag; // 1 while more packets of the string follow
    // The bytes to send, or the receive capacity.
    size_t length;
    // Bytes received so far.
    size_t *count;
};

// One UEI exchange, in either direction.
struct uei {
    // Module address.
    uint8_t module;
    // Entity command byte.
    uint8_t command;
    uint8_t option;    // option code with its get / set / acknowledgment bits
    uint8_t specifier; // index with its request / stream / error bits
    // The value, by type.
    union {
        uint8_t byteVal;
        uint16_t shortVal;
        uint32_t intVal;
        ueiBytes bytes;
    } v;
    int type; // kUEIType...
};

namespace Veltrona {
namespace Corvantis {

// Networking configuration of one link (passed by value).
struct aFabricConfig {
    bool enabled = true;   // put a sharing server in front of a directly attached device
    bool fallback = true;  // retry discovery once with the other family of transports
    bool localOnly = true; // the sharing server binds to and announces the loopback only
    // TCP port of the sharing server; the link engine writes it.
    uint16_t assignedPort = 0;
    uint32_t networkInterface = htonl(INADDR_LOOPBACK); // IPv4, network byte order
};

// True for the aFabric kinds (4 to 7): client links to a sharing server.
aEXPORT bool isAFABRIC(uint32_t type);

// Store slots: command 0x04 and its sub-commands (bit 7 set in a reply reporting an error).
#define cmdSTORE 0x04
#define slotCapacity 1
#define slotSize 2
#define slotOpenRead 3
#define slotOpenWrite 4
#define slotRead 6
#define slotWrite 7
#define slotClose 8
#define slotError 0x80
// Bytes of one store slot write chunk.
#define STORE_SLOT_CHUNK 25
// Factory data: command 0x5E; item bits 0 to 3, 0x10 a write chunk, 0x40 the first chunk,
// 0x20 the closing request, 0x80 an error in a reply.
#define cmdFACTORY 0x5E
#define factoryWrite 0x10
#define factoryClose 0x20
#define factoryFirst 0x40
#define factoryError 0x80
#define COMMAND_OVERHEAD 2
// Stream control: command 0x5D.
#define cmdSTREAM 0x5D
#define streamStatus 0x01
#define streamEnable 0x01
#define streamDisable 0x02
// A key element of 0xFF matches any value (a wildcard subscription).
#define STREAM_KEY_ANY 0xFF

// A handle on one link of the link engine (see the top of this file).
class aEXPORT Link {
public:
    // The elements of a stream key.
    enum STREAM_KEY {
        STREAM_KEY_MODULE_ADDRESS = 0,
        STREAM_KEY_CMD = 1,
        STREAM_KEY_OPTION = 2,
        STREAM_KEY_INDEX = 3,
        STREAM_KEY_SUBINDEX = 4,
    };
    // Kinds of stream packet; the numbers are the sample type byte of the wire.
    enum STREAM_PACKET {
        STREAM_PACKET_UNKNOWN = 0,
        STREAM_PACKET_U8 = 1,
        STREAM_PACKET_U16 = 2,
        STREAM_PACKET_U32 = 3,
        STREAM_PACKET_BYTES = 4, // a byte string: not a sample
        STREAM_PACKET_U8_SUBINDEX = 5,
        STREAM_PACKET_U16_SUBINDEX = 6,
        STREAM_PACKET_U32_SUBINDEX = 7,
    };
    // One row of a stream status listing.
    struct StreamStatusEntry {
        // The stream key (createStreamKey).
        uint64_t key;
        // The last value.
        uint32_t value;
    };
    // A stream callback: runs on the link's callback thread with a copy of the stream packet
    // and the reference given at subscription; its result is not used. It must not subscribe
    // or unsubscribe itself.
    typedef std::function<uint8_t(const aPacket *packet, void *reference)> streamCallback;

    /**@{*/
    // A link for the device spec names, or one without a specifier; name is a label kept with it.
    Link(linkSpec spec, const char *name);
    explicit Link(const char *name);
    /**@}*/
    virtual ~Link();
    Link(const Link &) = delete;
    Link &operator=(const Link &) = delete;

    // The networking configuration; aErrParam for a null pointer.
    aErr getConfig(aFabricConfig *out) const;
    // aErrMode while connected.
    aErr setConfig(const aFabricConfig &config);
    // aErrNotFound without a specifier.
    aErr getLinkSpecifier(linkSpec *out) const;
    // aErrBusy while connected.
    aErr setLinkSpecifier(const linkSpec &spec);
    // The name given at construction.
    const char *getName() const;

    // Discovery (with one fallback to the other transport family) and connection.
    aErr discoverAndConnect(linkType type, uint32_t serial, uint8_t model = 0);
    // aErrConnection when a link identifier is already held.
    aErr connect();
    // Shares other's link (a device behind a router module).
    aErr connectThroughLinkModule(Link *other);
    // True while the link runs.
    bool isConnected() const;
    // The engine's status; kLinkStatusPacketError without a link.
    aLinkStatus getStatus() const;
    // Destroys the link if there is one (always aErrNone).
    aErr disconnect();
    // Restarts the link's stream and queues (always aErrNone).
    aErr reset();
    // Lets the link's sender put several queued packets into one write.
    aErr enablePooledPackets(bool enable);
    // The link identifier (0 without a link).
    aLinkRef getLinkRef() const;

    // Asks the directly attached device for its module address (0 on failure).
    aErr getModuleAddress(uint8_t *out);

    // Raw packet to module: command byte, then length (at most 27) bytes of data.
    aErr sendPacket(uint8_t module, uint8_t command, uint8_t length, const uint8_t *data);
    // Waits 1000 ms for the first packet whose first *length data bytes equal match; then
    // *length is its data size and data (28 bytes) receives its data bytes.
    aErr receivePacket(uint8_t module, const uint8_t *match, uint8_t *length, uint8_t *data);

    /**@{*/
    // UEI exchanges.
    aErr sendUEI(const uei &record);
    aErr sendUEI(const uei &record, uint8_t subindex);
    /**@}*/
    /**@{*/
    // Waits for the reply that matches module, command, option and specifier (or that the caller's
    // filter accepts) and fills the record.
    aErr receiveUEI(uint8_t module, uint8_t command, uint8_t option, uint8_t specifier,
                    uei *record);
    aErr receiveUEI(uint8_t module, uint8_t command, uint8_t option, uint8_t specifier, uei *record,
                    aPacketFilterProc filter);
    /**@}*/
    // Removes the waiting packets that match.
    aErr dropMatchingUEIPackets(uint8_t module, uint8_t command, uint8_t option, uint8_t specifier);
    // The last streamed value of one option: aErrNone when fresh, aErrStreamStale when already
    // read, aErrNotFound when the option is not streamed.
    aErr getStreamValue(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                        uint8_t subindex, uint32_t *value);
    // The same into a UEI record (a 32-bit value).
    aErr getStreamValue(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                        uint8_t subindex, uei *out);

    /**@{*/
    // Store slots of a device, read and written in chunks through a slot handle.
    aErr storeSlotCapacity(uint8_t module, uint8_t store, uint8_t slot, size_t *capacity);
    aErr storeSlotSize(uint8_t module, uint8_t store, uint8_t slot, size_t *size);
    /**@}*/
    // Writes length bytes into the slot: aErrMedia when it cannot be opened, aErrIO when a
    // chunk's checksum comes back wrong.
    aErr loadStoreSlot(uint8_t module, uint8_t store, uint8_t slot, const uint8_t *data,
                       size_t length);
    // Reads the slot into buffer; *count gets the bytes read. A slot larger than capacity
    // gives its first capacity bytes and aErrOverrun.
    aErr unloadStoreSlot(uint8_t module, uint8_t store, uint8_t slot, uint8_t *buffer,
                         size_t capacity, size_t *count);

    /**@{*/
    // Factory data items (item 0 to 15), read and written in chunks, closed with a length check.
    aErr getFactoryData(uint8_t module, uint8_t item, uint8_t *buffer, size_t capacity,
                        size_t *count);
    aErr setFactoryData(uint8_t module, uint8_t item, const uint8_t *data, size_t length);
    /**@}*/

    /**@{*/
    // Streaming. 0xFF in command, option or index subscribes to every value of that element;
    // a subscription covers every subindex. The callback (may be empty) runs on the link's
    // callback thread. Disabling removes every subscription the arguments match.
    aErr registerStreamCallback(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                                bool enable, streamCallback callback, void *reference);
    aErr enableStream(uint8_t module, uint8_t command, uint8_t option, uint8_t index, bool enable);
    /**@}*/
    // The streamed values matching the arguments (0xFF: any), subscriptions left out.
    // aErrSize when there are more than max (the first max are kept).
    aErr getStreamStatus(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                         uint8_t subindex, StreamStatusEntry *entries, size_t max, size_t *count);
    // The keys of the stream table matching the arguments (0xFF: any).
    std::vector<uint64_t> filterActiveStreamKeys(uint8_t module, uint8_t command, uint8_t option,
                                                 uint8_t index, uint8_t subindex, bool lock);
    // Asks the device whether it streams; *state gets its answer.
    aErr isLinkStreaming(uint8_t module, uint8_t *state);

    // True for an unsolicited streamed value.
    static bool isStreamPacket(const aPacket *packet);
    // A stream packet of a sample type whose size fits the type.
    static bool isStreamSample(const aPacket *packet);
    // The sample type of a stream packet; false when it is none.
    static bool getStreamPacketType(const aPacket *packet, STREAM_PACKET *type);
    // True for the sample types with a subindex (5 to 7).
    static bool isSubindexType(STREAM_PACKET type);
    // Decodes a sample (any output may be null): aErrPacket for no stream packet or no valid
    // sample, aErrSize for a byte string.
    static aErr getStreamSample(const aPacket *packet, uint64_t *timestamp, uint32_t *value,
                                uint8_t *subindex);
    // The key of module, command, option, index and subindex.
    static uint64_t createStreamKey(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                                    uint8_t subindex);
    // One element of a key.
    static uint8_t getStreamKeyElement(uint64_t key, STREAM_KEY element);
    // Splits a timestamp into its upper and lower 32 bits.
    static void getTimestampParts(uint64_t timestamp, uint32_t *high, uint32_t *low);

    // Packet log: every packet of the link is recorded and a logger thread writes the records
    // as lines to path (appended). aErrConfiguration without a link. A file that cannot be
    // opened leaves the link without a logger (aErrNone).
    aErr enablePacketLog(const char *path);
    // Stops writing (the link keeps recording until it goes).
    aErr disablePacketLog();
    // Every link this Link makes from now on (reconnections too) logs its packets into path;
    // null or empty stops that for later links.
    void setPacketLogPath(const char *path);

    struct impl;

private:
    std::unique_ptr<impl> m_impl;
};

// Filter of UEI replies: the record names the module, command, exact option and index; an
// accepted packet's value (or error code) is written into the record.
aEXPORT bool sUEIFilter(const aPacket *packet, void *record);

// Test seam: the discovery calls of Link. Null puts the real discovery back.
struct LinkDiscoveryOps {
    // Stands for aDiscovery_FindModule.
    linkSpec *(*findModule)(uint32_t type, uint32_t serial, uint32_t interfaceAddress);
    // Stands for aDiscovery_EnumerateModules.
    uint8_t (*enumerateModules)(uint32_t type, aDiscoveryModuleFoundProc callback, void *reference,
                                uint32_t interfaceAddress);
};
// Installs ops for every Link of the process (the static library's test seam; not exported).
void Link_SetDiscoveryOps(const LinkDiscoveryOps *ops);

} // namespace Corvantis
} // namespace Veltrona

#endif
