/*
 * Implements Link: each public method forwards to the impl object, which holds the link
 * identifier, the specifier, the networking configuration and the packet log. Connecting runs in
 * order: discovery through a replaceable pointer to discovery functions finds a linkSpec,
 * linkCreateHelper creates the transport link under one process-wide mutex (joining or putting up
 * a sharing server when the configuration enables it), and waitForLink polls the engine until the
 * link runs. Sends build aPacket objects (command byte first, or a three-byte UEI header) and hand
 * them to the link, and receives wait on the link for the first packet a filter function accepts.
 * UEI byte strings are cut into chunks that each end in a sequence byte.
 */
#include "Link.h"

#include "LinkImpl.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "Corvantis2/common/aDebug.h"
#include "Corvantis2/common/aPacket.h"
#include "Corvantis2/common/aUEI.h"
#include "Corvantis2/unix/unix_time.h"

namespace Veltrona {
namespace Corvantis {

namespace {

// Names longer than this are cut to their first 1024 bytes by strnlen.
const size_t kNameMax = 1024;
// Used for the waits of getModuleAddress and receivePacket.
const uint64_t kReplyWaitMS = 1000;
// waitForLink sleeps this long between status reads, so kConnectPolls polls last at least 2000 ms.
const uint32_t kLinkPollMS = 1;
const int kConnectPolls = 2000; // about 2 s

// Serialises all link creation: several Link objects may create or share one physical link.
std::mutex linkCreateHelperSerializer;

// sDiscovery starts on these real functions; discoveryAndConnectHelper reads the pointer once per
// call.
const LinkDiscoveryOps sRealDiscovery = {aDiscovery_FindModule, aDiscovery_EnumerateModules};
std::atomic<const LinkDiscoveryOps *> sDiscovery{&sRealDiscovery};

// A prefix that a packet's data must start with; length 0 accepts every packet.
struct CommandMatch {
    const uint8_t *match;
    uint8_t length;
};

// Example: match {0x08, 0x03} with length 2 accepts a packet whose data starts 0x08 0x03 and
// rejects one with fewer than two data bytes, before memcmp could read past its data.
bool sCommandFilter(const aPacket *packet, void *reference) {
    const CommandMatch *m = static_cast<const CommandMatch *>(reference);
    if (packet->dataSize < m->length)
        return false;
    return m->length == 0 || std::memcmp(packet->data, m->match, m->length) == 0;
}

// The answer to the address query is an empty packet from the device's address.
bool sMatchMagic(const aPacket *packet, void *) {
    return packet->dataSize == 0;
}

// dataSize above 2 guarantees data[2] exists. Only the low five index bits are compared, so a
// reply with its error, stream or request bit set still matches: specifier 3 matches an index byte
// of 0x83.
bool sAcceptedUEIHeader(const aPacket *packet, const uei *record) {
    return packet->address == record->module && packet->dataSize > 2 &&
           packet->data[0] == record->command && packet->data[1] == record->option &&
           (packet->data[2] & aUEI_INDEX_MASK) == record->specifier;
}

// Appends the record's scalar value at bytes[*length]; false for a type without one.
bool sStoreScalar(const uei &record, uint8_t *bytes, uint8_t *length) {
    // The caller's buffer must have room after *length: an int moves *length from 3 to 7, or from
    // 4 to 8 in the subindexed form. kUEITypeBytes and any unknown type fall to the default and
    // return false.
    switch (record.type) {
    case kUEITypeNone:
        return true;
    case kUEITypeByte:
        bytes[(*length)++] = record.v.byteVal;
        return true;
    case kUEITypeShort:
        aUEI_StoreShort(&bytes[*length], record.v.shortVal);
        *length = static_cast<uint8_t>(*length + 2);
        return true;
    case kUEITypeInt:
        aUEI_StoreInt(&bytes[*length], record.v.intVal);
        *length = static_cast<uint8_t>(*length + 4);
        return true;
    default:
        return false;
    }
}

// Selects discovered devices: the first of the wanted model, or the first at all for model 0.
bool cbModelCallback(const linkSpec *found, bool *accepted, void *reference) {
    // Returning true keeps the enumeration going; returning false stops it after the found device
    // has been copied over the wanted spec, which is the enumeration's reference.
    linkSpec *wanted = static_cast<linkSpec *>(reference);
    if (wanted->model != 0 && wanted->model != found->model)
        return true;
    std::memcpy(wanted, found, sizeof(linkSpec));
    *accepted = true;
    return false;
}

// Only these three errors, and only for USB, TCPIP or an aFabric type, allow the fallback, so a
// SERIAL search never retries.
bool _fallbackHelper(aErr err, uint32_t type, bool fallback) {
    if (err != aErrNotFound && err != aErrInitialization && err != aErrConnection)
        return false;
    if (type != USB && type != TCPIP && !isAFABRIC(type))
        return false;
    return fallback;
}

} // namespace

// Valid addresses are nonzero and even: 2 passes, while 0 and 3 give aErrPacket at the callers.
bool sValidModule(uint8_t module) {
    return module != 0 && (module & 1) == 0;
}

PacketPtr sCreatePacket(uint8_t module, const uint8_t *data, uint8_t length) {
    static const uint8_t none = 0;
    // A zero-length packet gets the address of a static byte instead of the caller's pointer,
    // which may be null when length is 0.
    return PacketPtr(aPacket_CreateWithData(module, length, length ? data : &none));
}

bool isAFABRIC(uint32_t type) {
    // Relies on the aFabric kinds being numbered without gaps from AFABRIC to AFABRIC_SERIAL.
    return type >= AFABRIC && type <= AFABRIC_SERIAL;
}

void Link_SetDiscoveryOps(const LinkDiscoveryOps *ops) {
    sDiscovery = ops != nullptr ? ops : &sRealDiscovery;
}

// The record is both the match and the result. An error reply replaces the specifier with the
// whole index byte and stores its code (or 0) as a byte. Otherwise the size picks the type: 3 data
// bytes carry no value, 4 a byte, 5 a short from data[3..4], 7 an int from data[3..6]; other sizes
// are accepted with the record's type and value left as they were.
bool sUEIFilter(const aPacket *packet, void *reference) {
    uei *record = static_cast<uei *>(reference);
    if (!sAcceptedUEIHeader(packet, record))
        return false;
    const uint8_t index = packet->data[2];
    if (index & aUEI_INDEX_ERROR) {
        record->specifier = index;
        record->v.byteVal = packet->dataSize > 3 ? packet->data[3] : 0;
        record->type = kUEITypeByte;
        return true;
    }
    switch (packet->dataSize) {
    case 3:
        record->type = kUEITypeNone;
        break;
    case 4:
        record->v.byteVal = packet->data[3];
        record->type = kUEITypeByte;
        break;
    case 5:
        record->v.shortVal = aUEI_RetrieveShort(&packet->data[3]);
        record->type = kUEITypeShort;
        break;
    case 7:
        record->v.intVal = aUEI_RetrieveInt(&packet->data[3]);
        record->type = kUEITypeInt;
        break;
    default:
        break; // matches, but carries no value of a known size
    }
    return true;
}

Link::impl::impl(Link *owner, const char *linkName) : link(owner) {
    if (linkName != nullptr)
        name.assign(linkName, strnlen(linkName, kNameMax));
    else
        hasName = false;
}

Link::impl::~impl() {
    releaseLink();
    // The callback thread is gone; the specifier, then the logger (closing its file) and the
    // name go with the members.
}

// The stream filter is removed under subscribeMutex before the link identifier is touched.
// aLink_Destroy takes id by address, so its value is saved first for removing the log drain
// afterwards.
void Link::impl::releaseLink() {
    {
        std::lock_guard<std::mutex> serialise(subscribeMutex);
        if (filterInstalled || callbackRunning)
            installStreamFilter(false);
    }
    // Nothing else to release without a link; this makes a repeated disconnect harmless.
    if (id == 0)
        return;
    flushPacketLog();
    const aLinkRef held = id;
    // When this was the last hold, the teardown hands the last entries to drainPacketLog.
    aLink_Destroy(&id);
    if (logger)
        aLink_PacketDebug_RemoveDrain(held, this);
}

// Starting states are polled count times at kLinkPollMS apart. Running succeeds at once, stopping
// gives aErrBusy, stream or packet errors give aErrConnection, and any status not listed gives
// aErrDuplicate.
aErr Link::impl::waitForLink(int count) {
    aLinkStatus status = aLink_GetStatus(id);
    switch (status) {
    case kLinkStatusStopped:
    case kLinkStatusStarting:
    case kLinkStatusSyncing:
        for (int i = 0; i < count && status != kLinkStatusRunning; ++i) {
            aTime_MSSleep(kLinkPollMS);
            status = aLink_GetStatus(id);
        }
        return status == kLinkStatusRunning ? aErrNone : aErrConnection;
    case kLinkStatusRunning:
        return aErrNone;
    case kLinkStatusStopping:
        return aErrBusy;
    case kLinkStatusNoStream:
    case kLinkStatusIOError:
    case kLinkStatusPacketError:
        return aErrConnection;
    default:
        return aErrDuplicate;
    }
}

aErr Link::impl::linkCreateHelper(const linkSpec *s) {
    // Held for the whole creation, including the server set-up and its clean-up, so two Links
    // cannot both create a server for one device.
    std::lock_guard<std::mutex> serialise(linkCreateHelperSerializer);
    const uint32_t type = s->type;
    aLinkRef created = 0;
    // A device that another object of this program already serves is shared through that
    // sharing server, as any other program would share it.
    if (config.enabled && (type == USB || type == TCPIP || type == SERIAL)) {
        id = aLink_CreateServedClient(type, s->serial_num, &config.assignedPort,
                                      &config.networkInterface);
        if (id != 0) {
            // borrowed false marks that id is now this Link's own hold; connectThroughLinkModule
            // relies on it.
            borrowed = false;
            aDEBUG_TRACE(aDEBUG_LINK, "Joining the server of this device: m_stem id: %d\n",
                         (int)id);
            return aErrNone;
        }
    }
    switch (type) {
    case USB: {
        // Loaders under the default serial number are told apart by their port only.
        char path[sizeof s->usb_port_path + 1] = {0};
        // For any other serial number path stays all zeros, an empty port path.
        if (s->serial_num == kDefaultLoaderSerial)
            std::memcpy(path, s->usb_port_path, sizeof s->usb_port_path);
        created = aLink_CreateUSBAt(s->serial_num, path);
        break;
    }
    case TCPIP:
        created =
            aLink_CreateTCPIP(s->serial_num, s->ip_address, static_cast<uint16_t>(s->ip_port));
        break;
    case SERIAL: {
        // One extra byte keeps the copied port terminated even when the field is completely
        // filled.
        char port[sizeof s->serial_port + 1];
        std::memcpy(port, s->serial_port, sizeof s->serial_port);
        port[sizeof s->serial_port] = '\0';
        created = aLink_CreateSerial(s->serial_num, port, s->baud_rate);
        break;
    }
    case AFABRIC:
    case AFABRIC_USB:
    case AFABRIC_TCPIP:
    case AFABRIC_SERIAL:
        if (!config.enabled)
            return aErrConfiguration;
        // The current id is passed in; after connectThroughLinkModule it is the other Link's
        // identifier.
        created = aLink_CreateClient(s->ip_address, static_cast<uint16_t>(s->ip_port), id);
        break;
    default:
        return aErrMode;
    }
    id = created;
    borrowed = false;
    // Direct links get a server put in front; aFabric links are clients already.
    if (id != 0 && !isAFABRIC(type) && config.enabled) {
        aLinkRef direct = id;
        aDEBUG_TRACE(aDEBUG_LINK, "Creating Server: real_stem id: %d\n", (int)direct);
        id = aLink_CreateServer(direct, &config.assignedPort, &config.networkInterface,
                                config.localOnly);
        aDEBUG_TRACE(aDEBUG_LINK, "Creating Server: m_stem id: %d\n", (int)id);
        // On this path aErrNone may be returned with id 0, which connectHelper turns into
        // aErrConnection.
        if (id == 0) {
            // No link may stay behind a failed server: connectHelper reports the failure.
            const aLinkRef held = direct;
            aLink_Destroy(&direct);
            aDEBUG_TRACE(aDEBUG_LINK, "Failed to create server\n");
            // Another object of this program uses the device directly: it cannot be shared.
            if (aLink_GetStatus(held) != kLinkStatusNoStream)
                return aErrBusy;
        }
    }
    return aErrNone;
}

aErr Link::impl::connectHelper() {
    if (spec == nullptr)
        return aErrConfiguration;
    // Errors returned before creation (aErrMode, aErrConfiguration) leave id unchanged, which
    // connectThroughLinkModule undoes.
    aErr err = linkCreateHelper(spec.get());
    if (err != aErrNone)
        return err;
    if (id == 0)
        return aErrConnection;
    err = waitForLink(kConnectPolls);
    // The automatic packet log is switched on only once the link runs.
    if (err == aErrNone && !autoLogPath.empty())
        link->enablePacketLog(autoLogPath.c_str());
    return err;
}

aErr Link::impl::discoveryAndConnectHelper(uint32_t type, uint32_t serial, uint8_t model) {
    const LinkDiscoveryOps *ops = sDiscovery.load();
    SpecPtr found;
    // A serial number picks one device directly; serial 0 enumerates and takes the first of model,
    // or the first of any model when model is 0.
    if (serial != 0) {
        found.reset(ops->findModule(type, serial, config.networkInterface));
    } else {
        linkSpec wanted{};
        wanted.type = type;
        wanted.model = model;
        // A nonzero count from the enumeration means cbModelCallback accepted a device and filled
        // wanted.
        if (ops->enumerateModules(type, cbModelCallback, &wanted, config.networkInterface) != 0)
            found.reset(aLinkSpec_Copy(&wanted));
    }
    if (!found)
        return aErrNotFound;
    // A USB module that refuses to be opened (no permission) cannot be connected: its reason
    // is the answer, and no other transport is tried for it.
    if (found->type == USB && found->usb_open_error != aErrNone)
        return static_cast<aErr>(found->usb_open_error);
    link->setLinkSpecifier(*found); // refused silently while connected
    found.reset();
    // A specifier refused because the link is connected leaves id set, so connect then returns
    // aErrConnection.
    return link->connect();
}

Link::Link(linkSpec spec, const char *name) : m_impl(new impl(this, name)) {
    m_impl->spec.reset(aLinkSpec_Copy(&spec));
}

Link::Link(const char *name) : m_impl(new impl(this, name)) {}

Link::~Link() = default;

aErr Link::getConfig(aFabricConfig *out) const {
    if (out == nullptr)
        return aErrParam;
    *out = m_impl->config;
    return aErrNone;
}

aErr Link::setConfig(const aFabricConfig &config) {
    if (isConnected())
        return aErrMode;
    m_impl->config = config;
    return aErrNone;
}

aErr Link::getLinkSpecifier(linkSpec *out) const {
    if (m_impl->spec == nullptr)
        return aErrNotFound;
    if (out == nullptr)
        return aErrParam;
    std::memcpy(out, m_impl->spec.get(), sizeof(linkSpec));
    return aErrNone;
}

aErr Link::setLinkSpecifier(const linkSpec &spec) {
    if (isConnected())
        return aErrBusy;
    SpecPtr copy(aLinkSpec_Copy(&spec));
    if (!copy)
        return aErrMemory;
    m_impl->spec = std::move(copy);
    return aErrNone;
}

const char *Link::getName() const {
    return m_impl->hasName ? m_impl->name.c_str() : nullptr;
}

aErr Link::discoverAndConnect(linkType type, uint32_t serial, uint8_t model) {
    aErr err = m_impl->discoveryAndConnectHelper(type, serial, model);
    // Example: a USB search with fallback on that ends in aErrNotFound is repeated once as
    // AFABRIC; an aFabric search is repeated as USB. The second result is returned whatever it is.
    if (!_fallbackHelper(err, type, m_impl->config.fallback))
        return err;
    uint32_t next = isAFABRIC(type) ? USB : AFABRIC;
    aDEBUG_TRACE(aDEBUG_LINK, "Executing Fallback - old type: %d - new type: %d\n", (int)type,
                 (int)next);
    return m_impl->discoveryAndConnectHelper(next, serial, model);
}

aErr Link::connect() {
    // Any held identifier blocks, even one whose link has stopped; disconnect releases it first.
    if (m_impl->id != 0)
        return aErrConnection;
    return m_impl->connectHelper();
}

aErr Link::connectThroughLinkModule(Link *other) {
    if (other == nullptr)
        return aErrInitialization;
    // The other Link's identifier is lent only for the creation; linkCreateHelper clears borrowed
    // once this Link holds a link of its own.
    m_impl->id = other->m_impl->id;
    m_impl->borrowed = true;
    aErr err = m_impl->connectHelper();
    // A connection that failed before it took a hold of its own must not release the other
    // link's hold later.
    if (m_impl->borrowed) {
        m_impl->id = 0;
        m_impl->borrowed = false;
    }
    return err;
}

bool Link::isConnected() const {
    return m_impl->connected();
}

aLinkStatus Link::getStatus() const {
    // Without a link the status reads as a packet error, never as running.
    if (m_impl->id == 0)
        return kLinkStatusPacketError;
    return aLink_GetStatus(m_impl->id);
}

aErr Link::disconnect() {
    m_impl->releaseLink();
    return aErrNone;
}

aErr Link::reset() {
    if (m_impl->id != 0)
        aLink_Reset(m_impl->id);
    return aErrNone;
}

aErr Link::enablePooledPackets(bool enable) {
    return aLink_EnablePooledPackets(m_impl->id, enable);
}

aLinkRef Link::getLinkRef() const {
    return m_impl->id;
}

aErr Link::getModuleAddress(uint8_t *out) {
    if (out == nullptr)
        return aErrParam;
    *out = 0;
    if (!isConnected())
        return aErrNotReady;
    aDEBUG_TRACE(aDEBUG_LINK, "getModuleAddress\n");
    // An empty packet to the sync address; the answer is the first empty packet to arrive within
    // kReplyWaitMS, and its source address is the module address.
    PacketPtr query(aPacket_Create());
    if (!query)
        return aErrResource;
    query->address = aLINK_SYNC_ADDRESS;
    aLink_PutPacket(m_impl->id, query.get());
    aDEBUG_TRACE(aDEBUG_LINK, "getModuleAddress wait\n");
    PacketPtr answer(aLink_AwaitFirst(m_impl->id, sMatchMagic, nullptr, kReplyWaitMS));
    if (!answer)
        return aErrNotReady;
    *out = answer->address;
    return aErrNone;
}

aErr Link::sendPacket(uint8_t module, uint8_t command, uint8_t length, const uint8_t *data) {
    if (!isConnected())
        return aErrConnection;
    // One data byte is taken by the command, so length may be at most aPACKET_MAXDATA - 1; data
    // may be null only when length is 0.
    if (length > aPACKET_MAXDATA - 1 || (length > 0 && data == nullptr))
        return aErrParam;
    if (!sValidModule(module))
        return aErrPacket;
    uint8_t bytes[aPACKET_MAXDATA];
    bytes[0] = command;
    if (length > 0)
        std::memcpy(bytes + 1, data, length);
    PacketPtr packet = sCreatePacket(module, bytes, static_cast<uint8_t>(length + 1));
    if (!packet)
        return aErrResource;
    aLink_PutPacket(m_impl->id, packet.get());
    return aErrNone;
}

aErr Link::receivePacket(uint8_t module, const uint8_t *match, uint8_t *length, uint8_t *data) {
    // On entry *length is the prefix length of match; on success it becomes the packet's data
    // size, so data needs room for a full packet. The module is checked but not used to select the
    // packet.
    if (length == nullptr || data == nullptr || (*length > 0 && match == nullptr))
        return aErrParam;
    if (!isConnected())
        return aErrConnection;
    if (!sValidModule(module))
        return aErrPacket;
    CommandMatch m{match, *length};
    PacketPtr packet(aLink_AwaitFirst(m_impl->id, sCommandFilter, &m, kReplyWaitMS));
    if (!packet)
        return aErrTimeout;
    *length = packet->dataSize;
    std::memcpy(data, packet->data, packet->dataSize);
    return aErrNone;
}

aErr Link::sendUEI(const uei &record) {
    if (!isConnected())
        return aErrConnection;
    if (!sValidModule(record.module))
        return aErrPacket;
    uint8_t bytes[aPACKET_MAXDATA] = {record.command, record.option, record.specifier};
    // Each packet holds the 3-byte header, up to aUEI_BYTES_CHUNK bytes and a sequence byte.
    // Example: 50 bytes go as chunks 24, 24 and 2 with sequence bytes 0x80, 0x81 and 0x02; the
    // sequence wraps from 127 to 0.
    if (record.type == kUEITypeBytes) {
        const uint8_t *data = record.v.bytes.data;
        size_t left = record.v.bytes.length;
        if (left > 0 && data == nullptr)
            return aErrParam;
        uint8_t sequence = 0;
        // The string's packets go to the link together, so that a link with pooled packets
        // can write them at once.
        std::vector<PacketPtr> packets;
        // An empty string still goes out as one packet, with sequence byte 0.
        do {
            size_t chunk = left > aUEI_BYTES_CHUNK ? aUEI_BYTES_CHUNK : left;
            left -= chunk;
            if (chunk > 0)
                std::memcpy(&bytes[3], data, chunk);
            data += chunk;
            bytes[3 + chunk] = static_cast<uint8_t>((sequence & aUEI_BYTES_SEQUENCE) |
                                                    (left > 0 ? aUEI_BYTES_CONTINUE : 0));
            packets.push_back(
                sCreatePacket(record.module, bytes, static_cast<uint8_t>(3 + chunk + 1)));
            // Returning here drops the packets already built, so nothing of the string is sent.
            if (!packets.back())
                return aErrResource;
            sequence = static_cast<uint8_t>((sequence + 1) & aUEI_BYTES_SEQUENCE);
        } while (left > 0);
        std::vector<const aPacket *> sending;
        for (const PacketPtr &packet : packets)
            sending.push_back(packet.get());
        return aLink_PutPackets(m_impl->id, sending.data(), sending.size());
    }
    uint8_t length = 3;
    if (!sStoreScalar(record, bytes, &length))
        return aErrParam;
    PacketPtr packet = sCreatePacket(record.module, bytes, length);
    if (!packet)
        return aErrResource;
    return aLink_PutPacket(m_impl->id, packet.get());
}

aErr Link::sendUEI(const uei &record, uint8_t subindex) {
    if (!isConnected())
        return aErrConnection;
    if (!sValidModule(record.module))
        return aErrPacket;
    // Eight bytes fit the 4-byte header plus an int, the largest value sStoreScalar writes.
    uint8_t bytes[8] = {record.command, record.option, record.specifier, subindex};
    uint8_t length = 4;
    // A byte string has no subindexed form; nothing meaningful could be sent.
    if (!sStoreScalar(record, bytes, &length))
        return aErrParam;
    PacketPtr packet = sCreatePacket(record.module, bytes, length);
    if (!packet)
        return aErrResource;
    return aLink_PutPacket(m_impl->id, packet.get());
}

aErr Link::receiveUEI(uint8_t module, uint8_t command, uint8_t option, uint8_t specifier,
                      uei *record) {
    return receiveUEI(module, command, option, specifier, record, sUEIFilter);
}

aErr Link::receiveUEI(uint8_t module, uint8_t command, uint8_t option, uint8_t specifier,
                      uei *record, aPacketFilterProc filter) {
    if (record == nullptr || filter == nullptr)
        return aErrParam;
    if (!isConnected())
        return aErrConnection;
    if (!sValidModule(module))
        return aErrPacket;
    // The record's header is overwritten by the arguments because sUEIFilter matches against it;
    // type and byte-string fields must be set by the caller before the call.
    record->module = module;
    record->command = command;
    record->option = option;
    record->specifier = specifier;
    uint64_t wait = aUEI_WAIT_MS;
    // Strings above aUEI_BYTES_LARGE bytes get aUEI_WAIT_LARGE_MS instead of aUEI_WAIT_MS.
    if (record->type == kUEITypeBytes && record->v.bytes.length > aUEI_BYTES_LARGE) {
        wait = aUEI_WAIT_LARGE_MS;
        aDEBUG_TRACE(aDEBUG_LINK, "receiveUEI - Expanding timeout for large payload: %lu\n",
                     (unsigned long)wait);
    }
    PacketPtr packet(aLink_AwaitFirst(m_impl->id, filter, record, wait));
    // The packet itself is released here: with sUEIFilter its value was already written into
    // record during matching.
    return packet ? aErrNone : aErrTimeout;
}

aErr Link::dropMatchingUEIPackets(uint8_t module, uint8_t command, uint8_t option,
                                  uint8_t specifier) {
    if (!isConnected())
        return aErrConnection;
    if (!sValidModule(module))
        return aErrPacket;
    // A local record is used because sUEIFilter writes into each record it matches; the values are
    // thrown away with it.
    uei record{};
    record.module = module;
    record.command = command;
    record.option = option;
    record.specifier = specifier;
    aLink_DrainPackets(m_impl->id, sUEIFilter, &record);
    return aErrNone;
}

} // namespace Corvantis
} // namespace Veltrona
