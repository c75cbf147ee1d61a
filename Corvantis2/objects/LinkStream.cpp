// Streaming: values that devices send unasked, kept per stream key in the link's stream table
// and delivered to user callbacks on a callback thread of the link's own.
#include <chrono>
#include <cstring>

#include "Corvantis2/common/aUEI.h"
#include "Corvantis2/unix/unix_time.h"
#include "Link.h"
#include "LinkImpl.h"

namespace Veltrona {
namespace Corvantis {

namespace {

// How long tellDevice and isLinkStreaming wait for the device to answer a stream control request
// before giving up with aErrTimeout.
const uint64_t kStreamReplyWaitMS = 1000;
const uint8_t kTimestampBytes = 8;
// After these four bytes comes the subindex byte for the subindex types, or otherwise the first
// timestamp byte; getStreamSample and linkStreamFilter both read from this offset.
const uint8_t kSampleHeader = 4; // command, option, index, sample type

// The data size a sample of each type must have (0: not a sample type).
uint8_t sSampleSize(Link::STREAM_PACKET type) {
    // Each size is header 4 + timestamp 8 + value + one trailing zero byte, plus one for a
    // subindex: U8 gives 4+8+1+1 = 14, U32_SUBINDEX gives 4+1+8+4+1 = 18. isStreamSample rejects a
    // packet whose size differs.
    switch (type) {
    case Link::STREAM_PACKET_U8:
        return 14;
    case Link::STREAM_PACKET_U16:
        return 15;
    case Link::STREAM_PACKET_U32:
        return 17;
    case Link::STREAM_PACKET_U8_SUBINDEX:
        return 15;
    case Link::STREAM_PACKET_U16_SUBINDEX:
        return 16;
    case Link::STREAM_PACKET_U32_SUBINDEX:
        return 18;
    default:
        return 0;
    }
}

uint8_t sValueSize(Link::STREAM_PACKET type) {
    // The default of 4 covers the U32 types; callers only reach this after the type has been
    // checked as a sample type.
    switch (type) {
    case Link::STREAM_PACKET_U8:
    case Link::STREAM_PACKET_U8_SUBINDEX:
        return 1;
    case Link::STREAM_PACKET_U16:
    case Link::STREAM_PACKET_U16_SUBINDEX:
        return 2;
    default:
        return 4;
    }
}

// want holds module, command, option, index, subindex in STREAM_KEY element order; a want byte of
// STREAM_KEY_ANY accepts anything, every other byte must equal the key's element. Stored keys are
// compared literally, so a stored wildcard byte only matches an ANY in want.
bool sKeyMatches(uint64_t key, const uint8_t want[5]) {
    for (int e = 0; e < 5; ++e) {
        const uint8_t wanted = want[e];
        if (wanted != STREAM_KEY_ANY &&
            Link::getStreamKeyElement(key, static_cast<Link::STREAM_KEY>(e)) != wanted)
            return false;
    }
    return true;
}

// A key with any element equal to STREAM_KEY_ANY is a subscription pattern rather than a streamed
// value; getStreamStatus leaves such keys out.
bool sIsWildcardKey(uint64_t key) {
    for (int e = 0; e < 5; ++e)
        if (Link::getStreamKeyElement(key, static_cast<Link::STREAM_KEY>(e)) == STREAM_KEY_ANY)
            return true;
    return false;
}

// The reply to a stream control request: command 0x5D, this option, index bits 0.
struct StreamReply {
    uint8_t module;
    uint8_t option;
};

bool sStreamReplyFilter(const aPacket *packet, void *reference) {
    const StreamReply *want = static_cast<const StreamReply *>(reference);
    // Only the index bits of data[2] are compared, so an acknowledgment with its error flag set
    // still matches and the caller inspects that flag.
    return packet->address == want->module && packet->dataSize > 2 &&
           packet->data[0] == cmdSTREAM && packet->data[1] == want->option &&
           (packet->data[2] & aUEI_INDEX_MASK) == 0;
}

// The code of an error reply (the byte after the index); never a success.
aErr sDeviceCode(const aPacket *reply) {
    // A missing code byte or a code of aErrNone both become aErrUnknown, so an error reply never
    // reads as success.
    if (reply->dataSize > 3 && reply->data[3] != aErrNone)
        return reply->data[3];
    return aErrUnknown;
}

} // namespace

// --- keys, classification and decoding ---------------------------------------------------

uint64_t Link::createStreamKey(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                               uint8_t subindex) {
    // Layout: index in bits 0-7, option 8-15, command 16-23, module 24-31, subindex 32-39.
    // Example: module 2, command 0x11, option 3, index 1, subindex 0 gives 0x02110301.
    return static_cast<uint64_t>(subindex) << 32 | static_cast<uint64_t>(module) << 24 |
           static_cast<uint64_t>(command) << 16 | static_cast<uint64_t>(option) << 8 | index;
}

// Inverse of createStreamKey; an element value outside the enum yields 0.
uint8_t Link::getStreamKeyElement(uint64_t key, STREAM_KEY element) {
    switch (element) {
    case STREAM_KEY_MODULE_ADDRESS:
        return static_cast<uint8_t>(key >> 24);
    case STREAM_KEY_CMD:
        return static_cast<uint8_t>(key >> 16);
    case STREAM_KEY_OPTION:
        return static_cast<uint8_t>(key >> 8);
    case STREAM_KEY_INDEX:
        return static_cast<uint8_t>(key);
    case STREAM_KEY_SUBINDEX:
        return static_cast<uint8_t>(key >> 32);
    }
    return 0;
}

void Link::getTimestampParts(uint64_t timestamp, uint32_t *high, uint32_t *low) {
    // Either output pointer may be null, and that half is then skipped.
    if (high != nullptr)
        *high = static_cast<uint32_t>(timestamp >> 32);
    if (low != nullptr)
        *low = static_cast<uint32_t>(timestamp);
}

bool Link::isStreamPacket(const aPacket *packet) {
    return aUEI_isStreamPacket(packet);
}

bool Link::getStreamPacketType(const aPacket *packet, STREAM_PACKET *type) {
    STREAM_PACKET found = STREAM_PACKET_UNKNOWN;
    if (isStreamPacket(packet)) {
        // A nonzero last byte marks a byte stream regardless of data[3]; otherwise data[3] must
        // name one of the sample types. Any other value leaves UNKNOWN, which is still written to
        // *type before false is returned.
        const uint8_t last = packet->data[packet->dataSize - 1];
        const uint8_t kind = packet->data[3];
        if (last != 0)
            found = STREAM_PACKET_BYTES;
        else if (kind >= STREAM_PACKET_U8 && kind <= STREAM_PACKET_U32_SUBINDEX)
            found = static_cast<STREAM_PACKET>(kind);
    }
    if (type != nullptr)
        *type = found;
    return found != STREAM_PACKET_UNKNOWN;
}

bool Link::isSubindexType(STREAM_PACKET type) {
    return type == STREAM_PACKET_U8_SUBINDEX || type == STREAM_PACKET_U16_SUBINDEX ||
           type == STREAM_PACKET_U32_SUBINDEX;
}

bool Link::isStreamSample(const aPacket *packet) {
    STREAM_PACKET type;
    if (!getStreamPacketType(packet, &type) || type == STREAM_PACKET_BYTES)
        return false;
    // The size must match the type exactly, so a truncated or padded sample is rejected here.
    return packet->data[packet->dataSize - 1] == 0 && packet->dataSize == sSampleSize(type);
}

aErr Link::getStreamSample(const aPacket *packet, uint64_t *timestamp, uint32_t *value,
                           uint8_t *subindex) {
    // Non-stream packets and wrongly sized samples give aErrPacket, byte streams give aErrSize;
    // the outputs are written only on success.
    if (!isStreamPacket(packet))
        return aErrPacket;
    STREAM_PACKET type;
    // The result is not needed: a packet left UNKNOWN here fails isStreamSample below.
    getStreamPacketType(packet, &type);
    if (type == STREAM_PACKET_BYTES)
        return aErrSize;
    if (!isStreamSample(packet))
        return aErrPacket;
    // Example for U16_SUBINDEX (size 16): subindex at data[4], timestamp at data[5..12], value at
    // data[13..14], zero byte at data[15].
    uint8_t at = kSampleHeader;
    uint8_t sub = 0;
    if (isSubindexType(type))
        sub = packet->data[at++];
    uint64_t stamp = 0;
    // Timestamp and value are assembled most significant byte first.
    for (uint8_t i = 0; i < kTimestampBytes; ++i)
        stamp = stamp << 8 | packet->data[at++];
    uint32_t v = 0;
    for (uint8_t i = 0; i < sValueSize(type); ++i)
        v = v << 8 | packet->data[at++];
    if (timestamp != nullptr)
        *timestamp = stamp;
    if (value != nullptr)
        *value = v;
    if (subindex != nullptr)
        *subindex = sub;
    return aErrNone;
}

// --- the stream table ----------------------------------------------------------------------

std::vector<uint64_t> Link::impl::matchingKeys(uint8_t module, uint8_t command, uint8_t option,
                                               uint8_t index, uint8_t subindex) const {
    // Linear scan without locking; every caller must already hold tableMutex.
    const uint8_t want[5] = {module, command, option, index, subindex};
    std::vector<uint64_t> keys;
    for (const auto &item : streamTable)
        if (sKeyMatches(item.first, want))
            keys.push_back(item.first);
    return keys;
}

std::vector<uint64_t> Link::filterActiveStreamKeys(uint8_t module, uint8_t command, uint8_t option,
                                                   uint8_t index, uint8_t subindex, bool lock) {
    // lock false is for callers that already hold tableMutex; std::mutex is not recursive, so
    // locking again from the same thread would deadlock.
    if (!lock)
        return m_impl->matchingKeys(module, command, option, index, subindex);
    std::lock_guard<std::mutex> table(m_impl->tableMutex);
    return m_impl->matchingKeys(module, command, option, index, subindex);
}

aErr Link::getStreamValue(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                          uint8_t subindex, uint32_t *value) {
    std::lock_guard<std::mutex> table(m_impl->tableMutex);
    auto found =
        m_impl->streamTable.find(createStreamKey(module, command, option, index, subindex));
    if (found == m_impl->streamTable.end())
        return aErrNotFound;
    if (value != nullptr)
        *value = found->second.value;
    // The value is written even when stale, so a second read of the same sample returns it again
    // with aErrStreamStale.
    if (!found->second.fresh)
        return aErrStreamStale;
    // Reading consumes freshness; linkStreamFilter sets it again on the next sample for this key.
    found->second.fresh = 0;
    return aErrNone;
}

aErr Link::getStreamValue(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                          uint8_t subindex, uei *out) {
    uint32_t value = 0;
    aErr err = getStreamValue(module, command, option, index, subindex, &value);
    // The uei is filled for both a fresh and a stale value, and only skipped when the key is
    // absent.
    if (err != aErrNotFound && out != nullptr) {
        out->v.intVal = value;
        out->type = kUEITypeInt;
    }
    return err;
}

aErr Link::getStreamStatus(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                           uint8_t subindex, StreamStatusEntry *entries, size_t max,
                           size_t *count) {
    if (!isConnected())
        return aErrConnection;
    if (entries == nullptr || count == nullptr || max == 0)
        return aErrParam;
    std::lock_guard<std::mutex> table(m_impl->tableMutex);
    size_t listed = 0;
    aErr err = aErrNone;
    // When more keys match than max, the first max are listed, *count is max and the result is
    // aErrSize.
    for (uint64_t key : m_impl->matchingKeys(module, command, option, index, subindex)) {
        if (sIsWildcardKey(key))
            continue;
        if (listed == max) {
            err = aErrSize;
            break;
        }
        entries[listed].key = key;
        // operator[] cannot insert here: the key came from the table under the same lock.
        entries[listed].value = m_impl->streamTable[key].value;
        ++listed;
    }
    *count = listed;
    return err;
}

// --- subscriptions -------------------------------------------------------------------------

void Link::impl::removeEntries(uint8_t module, uint8_t command, uint8_t option, uint8_t index) {
    std::lock_guard<std::mutex> table(tableMutex);
    // Querying with subindex ANY removes the entries of every subindex, including values recorded
    // under a wildcard subscription.
    for (uint64_t key : matchingKeys(module, command, option, index, STREAM_KEY_ANY))
        streamTable.erase(key);
}

aErr Link::impl::tellDevice(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                            bool enable) {
    const uint8_t action = enable ? streamEnable : streamDisable;
    // Request bytes: command, action plus the set flag, index request, then four bytes holding the
    // low 32 bits of the key (module, command, option, index); the subindex is not sent.
    uint8_t request[7] = {cmdSTREAM, static_cast<uint8_t>(action + aUEI_OPTION_SET),
                          aUEI_INDEX_REQUEST};
    aUEI_StoreInt(
        &request[3],
        static_cast<uint32_t>(createStreamKey(module, command, option, index, 0) & 0xFFFFFFFF));
    PacketPtr packet = sCreatePacket(module, request, sizeof request);
    if (!packet)
        return aErrResource;
    aErr err = aLink_PutPacket(id, packet.get());
    if (err != aErrNone)
        return err;
    // The device acknowledges with the action plus the ack flag as its option byte.
    StreamReply want{module, static_cast<uint8_t>(action + aUEI_OPTION_ACK)};
    PacketPtr reply(aLink_AwaitFirst(id, sStreamReplyFilter, &want, kStreamReplyWaitMS));
    if (!reply)
        return aErrTimeout;
    if (reply->data[2] & aUEI_INDEX_ERROR)
        return sDeviceCode(reply.get());
    return aErrNone;
}

aErr Link::registerStreamCallback(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                                  bool enable, streamCallback callback, void *reference) {
    if (!sValidModule(module) || module == STREAM_KEY_ANY)
        return aErrParam;
    if (!isConnected())
        return aErrConnection;
    impl &d = *m_impl;
    // Held for the whole call so that table edits, filter install or removal and the device
    // request of two subscriptions never interleave.
    std::lock_guard<std::mutex> serialise(d.subscribeMutex);
    // Subscriptions always use subindex ANY, so one covers every subindex of the stream; enabling
    // an existing key replaces its callback and reference.
    const uint64_t key = createStreamKey(module, command, option, index, STREAM_KEY_ANY);
    bool empty;
    {
        std::lock_guard<std::mutex> table(d.tableMutex);
        if (enable) {
            StreamEntry &entry = d.streamTable[key];
            entry.key = key;
            entry.callback = std::move(callback);
            entry.reference = reference;
        } else {
            for (uint64_t k : d.matchingKeys(module, command, option, index, STREAM_KEY_ANY))
                d.streamTable.erase(k);
        }
        empty = d.streamTable.empty();
    }
    // The filter is installed before the device is told, so samples that arrive right after the
    // acknowledgment are already caught; an empty table instead removes the filter, clears the
    // table and stops the callback thread.
    aErr err = d.installStreamFilter(!empty);
    if (err == aErrNone)
        err = d.tellDevice(module, command, option, index, enable);
    if (err != aErrNone) {
        // A failed subscription leaves nothing behind.
        d.removeEntries(module, command, option, index);
        bool nowEmpty;
        {
            std::lock_guard<std::mutex> table(d.tableMutex);
            nowEmpty = d.streamTable.empty();
        }
        if (nowEmpty)
            d.installStreamFilter(false);
    }
    return err;
}

aErr Link::enableStream(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                        bool enable) {
    // With an empty callback queueCallback skips the entry, so the stream only updates values read
    // through getStreamValue.
    return registerStreamCallback(module, command, option, index, enable, streamCallback(),
                                  nullptr);
}

aErr Link::isLinkStreaming(uint8_t module, uint8_t *state) {
    if (state == nullptr)
        return aErrParam;
    if (!isConnected())
        return aErrConnection;
    if (!sValidModule(module))
        return aErrParam;
    const uint8_t request[3] = {cmdSTREAM, streamStatus + aUEI_OPTION_GET, aUEI_INDEX_REQUEST};
    PacketPtr packet = sCreatePacket(module, request, sizeof request);
    if (!packet)
        return aErrResource;
    aErr err = aLink_PutPacket(m_impl->id, packet.get());
    if (err != aErrNone)
        return err;
    // The status reply carries the plain status option, without the ack flag used by tellDevice,
    // and the state in data[3].
    StreamReply want{module, streamStatus};
    PacketPtr reply(aLink_AwaitFirst(m_impl->id, sStreamReplyFilter, &want, kStreamReplyWaitMS));
    if (!reply)
        return aErrTimeout;
    if (reply->data[2] & aUEI_INDEX_ERROR)
        return sDeviceCode(reply.get());
    if (reply->dataSize < 4)
        return aErrUnknown;
    *state = reply->data[3];
    return aErrNone;
}

// --- the filter and the callback thread ----------------------------------------------------

aErr Link::impl::installStreamFilter(bool install) {
    if (install) {
        if (id == 0)
            return aErrConnection;
        // A changed id (after a reconnection) gets the filter installed again on the new link.
        if (!filterInstalled || filterLink != id) {
            aErr err = aLink_InstallUserPacketFilter(id, linkStreamFilter, this);
            if (err != aErrNone)
                return err;
            filterInstalled = true;
            filterLink = id;
        }
        // Called on every install, but startCallbackThread returns early when the thread already
        // runs.
        startCallbackThread();
        return aErrNone;
    }
    aErr err = aErrNone;
    // The removal path clears the table and stops the thread even when no filter was installed.
    if (filterInstalled) {
        // Once this returns, the reader thread is out of the filter and pushes nothing more.
        err = aLink_InstallUserPacketFilter(filterLink, nullptr, nullptr);
        filterInstalled = false;
        filterLink = 0;
    }
    {
        std::lock_guard<std::mutex> table(tableMutex);
        streamTable.clear();
    }
    stopCallbackThread();
    // With the link already gone the caller learns aErrConnection, after the local state has been
    // torn down.
    if (id == 0)
        return aErrConnection;
    // A link that went away took its filter with it.
    return err == aErrParam ? static_cast<aErr>(aErrNone) : err;
}

void Link::impl::queueCallback(const StreamEntry &entry, const aPacket *packet) {
    // Runs on the reader thread under tableMutex. The packet is copied because the callback runs
    // later on the callback thread.
    if (!entry.callback)
        return;
    asyncPacket item;
    item.packet.reset(aPacket_Copy(packet));
    if (!item.packet)
        return;
    item.callback = entry.callback;
    item.reference = entry.reference;
    // A full queue drops the callback (and with the item, its packet copy).
    callbackQueue.push(std::move(item));
}

bool Link::impl::linkStreamFilter(const aPacket *packet, void *reference) {
    impl *d = static_cast<impl *>(reference);
    STREAM_PACKET type;
    // Packets that are not stream packets return false; every recognised stream packet returns
    // true, whether or not a key matched.
    if (!getStreamPacketType(packet, &type))
        return false;
    const uint8_t command = packet->data[0];
    const uint8_t option = packet->data[1] & aUEI_OPTION_MASK;
    const uint8_t index = packet->data[2] & aUEI_INDEX_MASK;
    const uint8_t subindex = isSubindexType(type) ? packet->data[kSampleHeader] : 0;
    const uint8_t exact[5] = {packet->address, command, option, index, subindex};
    uint32_t value = 0;
    // The value is decoded before the lock is taken, to keep the time under tableMutex short; byte
    // streams leave sample false and update no value.
    const bool sample = getStreamSample(packet, nullptr, &value, nullptr) == aErrNone;

    std::lock_guard<std::mutex> table(d->tableMutex);
    const uint64_t key = createStreamKey(exact[0], exact[1], exact[2], exact[3], exact[4]);
    auto found = d->streamTable.find(key);
    const bool hasExact = found != d->streamTable.end();
    if (hasExact) {
        d->queueCallback(found->second, packet);
        if (sample) {
            found->second.value = value;
            found->second.fresh = 1;
        }
    }
    bool wildcardMatched = false;
    // Pattern i sets the elements whose bit is set in i + 1 to "any": bit 0 the index, bit 1
    // the option, bit 2 the command, bit 3 the subindex. The module is never a wildcard.
    for (unsigned i = 0; i < 15; ++i) {
        // Example: i = 0 gives bits 1, index only as ANY; i = 14 gives bits 15, all four as ANY
        // with just the module kept. Subscriptions always set the subindex to ANY, so those
        // entries are found only under patterns with bit 3 set.
        const unsigned bits = i + 1;
        const uint64_t pattern = createStreamKey(exact[0], (bits & 4) ? STREAM_KEY_ANY : exact[1],
                                                 (bits & 2) ? STREAM_KEY_ANY : exact[2],
                                                 (bits & 1) ? STREAM_KEY_ANY : exact[3],
                                                 (bits & 8) ? STREAM_KEY_ANY : exact[4]);
        auto wild = d->streamTable.find(pattern);
        if (wild == d->streamTable.end())
            continue;
        wildcardMatched = true;
        d->queueCallback(wild->second, packet);
    }
    // The entry made here has no callback, so later packets for this key update its value through
    // the exact path without queuing a second callback.
    if (!hasExact && wildcardMatched && sample) {
        // So that getStreamValue can serve the value of a key streamed under a wildcard.
        StreamEntry &entry = d->streamTable[key];
        entry.key = key;
        entry.value = value;
        entry.fresh = 1;
    }
    return true;
}

void Link::impl::callbackLoop(std::shared_future<void> stop) {
    for (;;) {
        // The stop signal is checked before each pass and after each callback, so
        // stopCallbackThread waits at most for one running callback.
        if (stop.wait_for(std::chrono::seconds(0)) == std::future_status::ready)
            return;
        asyncPacket item;
        bool ran = false;
        while (callbackQueue.pop(item)) {
            item.callback(item.packet.get(), item.reference);
            // Resetting releases the packet copy before the next pop or the next sleep.
            item = asyncPacket();
            ran = true;
            if (stop.wait_for(std::chrono::seconds(0)) == std::future_status::ready)
                return;
        }
        // A 1 ms sleep when the queue was empty keeps the thread from spinning.
        if (!ran)
            aTime_MSSleep(1);
    }
}

void Link::impl::startCallbackThread() {
    if (callbackRunning)
        return;
    // A fresh promise for each start, since a promise's value can be set only once.
    callbackStop = std::promise<void>();
    std::shared_future<void> stop = callbackStop.get_future().share();
    // The thread uses this impl, so the impl must outlive it; stopCallbackThread joins it except
    // when called from the thread itself.
    callbackThread = std::thread([this, stop] { callbackLoop(stop); });
    callbackRunning = true;
}

void Link::impl::stopCallbackThread() {
    if (!callbackRunning)
        return;
    // The value is set before joining so that callbackLoop sees the stop at its next check and
    // returns.
    callbackStop.set_value();
    // Joining the calling thread would throw std::system_error, hence the detach branch.
    if (callbackThread.get_id() == std::this_thread::get_id()) {
        // A callback that ended the last subscription: the thread ends when it returns.
        callbackThread.detach();
    } else {
        callbackThread.join();
    }
    callbackRunning = false;
    // Callbacks still pending are not run; their packet copies go with them. The filter is
    // gone, so this thread is the only one left at the queue.
    asyncPacket item;
    // Resetting each item frees its packet copy as the queue drains.
    while (callbackQueue.pop(item))
        item = asyncPacket();
}

} // namespace Corvantis
} // namespace Veltrona
