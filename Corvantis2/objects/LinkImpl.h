// The state behind a Link, shared by the files that implement its operations (connection and
// UEI in Link.cpp, streaming in LinkStream.cpp, store slots and factory data in LinkStore.cpp,
// the packet log in LinkPacketLog.cpp). Private to the object layer.
#ifndef _LinkImpl_H_
#define _LinkImpl_H_

#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "Corvantis2/common/aLogger.h"
#include "Corvantis2/common/aPacket.h"
#include "Corvantis2/common/aPacketDebug.h"
#include "Link.h"
#include "LocklessQueue_SPSC.h"

namespace Veltrona {
namespace Corvantis {

// Owners of the library's heap records, so that no path can leak one.
struct SpecDeleter {
    void operator()(linkSpec *spec) const { aLinkSpec_Destroy(&spec); }
};
using SpecPtr = std::unique_ptr<linkSpec, SpecDeleter>;
struct PacketDeleter {
    void operator()(aPacket *packet) const { aPacket_Destroy(&packet); }
};
using PacketPtr = std::unique_ptr<aPacket, PacketDeleter>;
struct LoggerDeleter {
    void operator()(aLogger *logger) const {
        aLoggerRef l = logger;
        aLogger_Destroy(&l);
    }
};
using LoggerPtr = std::unique_ptr<aLogger, LoggerDeleter>;

// A packet to module with these data bytes (null for a length above 28).
PacketPtr sCreatePacket(uint8_t module, const uint8_t *data, uint8_t length);
bool sValidModule(uint8_t module);

// One streamed key: its latest value and, for a subscription, the user callback.
struct StreamEntry {
    uint64_t key = 0;
    uint8_t fresh = 0; // 1 while the value has not been read
    Link::streamCallback callback;
    void *reference = nullptr;
    uint32_t value = 0;
};

// One pending callback, with its own copy of the stream packet.
struct asyncPacket {
    Link::streamCallback callback;
    void *reference = nullptr;
    PacketPtr packet;
};

const uint16_t kStreamQueueSlots = 500;

struct Link::impl {
    impl(Link *owner, const char *linkName);
    ~impl();

    aErr connectHelper();
    aErr linkCreateHelper(const linkSpec *s);
    aErr waitForLink(int count);
    aErr discoveryAndConnectHelper(uint32_t type, uint32_t serial, uint8_t model);
    bool connected() const { return id != 0 && aLink_GetStatus(id) == kLinkStatusRunning; }
    // Releases this Link's hold on its link: the logger writes out what was recorded, streaming
    // stops, and the link identifier is destroyed.
    void releaseLink();

    // Streaming (LinkStream.cpp).
    aErr installStreamFilter(bool install);
    static bool linkStreamFilter(const aPacket *packet, void *reference);
    void queueCallback(const StreamEntry &entry, const aPacket *packet);
    void callbackLoop(std::shared_future<void> stop);
    void startCallbackThread();
    void stopCallbackThread();
    std::vector<uint64_t> matchingKeys(uint8_t module, uint8_t command, uint8_t option,
                                       uint8_t index, uint8_t subindex) const;
    aErr tellDevice(uint8_t module, uint8_t command, uint8_t option, uint8_t index, bool enable);
    void removeEntries(uint8_t module, uint8_t command, uint8_t option, uint8_t index);

    // Packet log (LinkPacketLog.cpp).
    static void readDebugBuffer(aFileRef file, uint32_t link);
    static void drainPacketLog(aPacketLog *log, void *reference);
    // Writes out what the link's log holds now (the logger thread stopped first).
    void flushPacketLog();
    void closePacketLog();

    Link *link;
    aLinkRef id = 0;
    // id is another Link's identifier that this one does not hold (yet).
    bool borrowed = false;
    aFabricConfig config;
    std::string name;
    bool hasName = true;
    SpecPtr spec;

    // Stream table, guarded by tableMutex (also on the reader thread, inside the filter).
    std::map<uint64_t, StreamEntry> streamTable;
    mutable std::mutex tableMutex;
    // Serialises subscriptions, so the filter and the callback thread follow the table.
    std::mutex subscribeMutex;
    bool filterInstalled = false;
    aLinkRef filterLink = 0;
    LocklessQueue_SPSC<asyncPacket, kStreamQueueSlots> callbackQueue;
    std::thread callbackThread;
    std::promise<void> callbackStop;
    bool callbackRunning = false;

    // Packet log.
    LoggerPtr logger;
    aLinkRef loggerLink = 0; // the link the logger reads
    std::string loggerPath;
    std::string autoLogPath; // every link made logs here (setPacketLogPath)
};

} // namespace Corvantis
} // namespace Veltrona

#endif
