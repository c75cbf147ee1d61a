// Store slots (numbered storage areas of a device, read and written in chunks through a slot
// handle) and factory data items (manufacturing data, closed with a length check).
#include <cstring>

#include "Corvantis2/common/aUEI.h"
#include "Link.h"
#include "LinkImpl.h"

namespace Veltrona {
namespace Corvantis {

namespace {

const uint64_t kSlotWaitMS = 1000;
const uint64_t kSlotOpenWaitMS = 3000;
const uint64_t kFactoryWaitMS = 1000;
const uint8_t kFactoryChunk = aPACKET_MAXDATA - COMMAND_OVERHEAD; // 26
// The item number sits in the low four bits of the factory data selector byte; the flags
// above it (write, first chunk, closing) are the request's own and not echoed.
const uint8_t kFactoryItemBits = 0x0F;

// What a store slot reply must echo: the sub-command and the store and slot (1 to 4) or the
// handle (5 to 8).
struct SlotRequest {
    uint8_t module;
    uint8_t sub;
    uint8_t first;  // store, or handle
    uint8_t second; // slot (sub-commands 1 to 4)
};

bool sHandleSub(uint8_t sub) {
    return sub >= 5;
}

bool sSlotFilter(const aPacket *packet, void *reference) {
    const SlotRequest *want = static_cast<const SlotRequest *>(reference);
    if (packet->address != want->module || packet->dataSize <= 3 || packet->data[0] != cmdSTORE)
        return false;
    if ((packet->data[1] & ~slotError) != want->sub || packet->data[2] != want->first)
        return false;
    return sHandleSub(want->sub) || packet->data[3] == want->second;
}

bool sSlotErrorReply(const aPacket *packet) {
    return (packet->data[1] & slotError) != 0;
}

// The device's code of an error reply; never a success.
aErr sDeviceCode(const aPacket *packet, uint8_t at) {
    aErr code = aErrUnknown;
    if (packet->dataSize > at)
        code = packet->data[at];
    return code != aErrNone ? code : static_cast<aErr>(aErrUnknown);
}

uint8_t sSum(const uint8_t *data, size_t length) {
    uint8_t sum = 0;
    for (size_t i = 0; i < length; ++i)
        sum = static_cast<uint8_t>(sum + data[i]);
    return sum;
}

struct FactoryRequest {
    uint8_t module;
    uint8_t item; // the request's item bits (0 for the closing request)
};

// A reply carries the item number of its request with the error bit; the closing request
// names no item, so its reply carries 0 there (a device that echoes the whole closing byte
// 0x20 has item bits 0 as well).
bool sFactoryFilter(const aPacket *packet, void *reference) {
    const FactoryRequest *want = static_cast<const FactoryRequest *>(reference);
    return packet->address == want->module && packet->dataSize > 1 &&
           packet->data[0] == cmdFACTORY && (packet->data[1] & kFactoryItemBits) == want->item;
}

bool sFactoryErrorReply(const aPacket *packet) {
    return (packet->data[1] & factoryError) != 0;
}

} // namespace

// Sends one store slot request and waits for its reply (empty when none came).
static PacketPtr sSlotExchange(aLinkRef id, uint8_t module, const uint8_t *request, uint8_t length,
                               uint64_t waitMS) {
    PacketPtr packet = sCreatePacket(module, request, length);
    if (!packet || aLink_PutPacket(id, packet.get()) != aErrNone)
        return PacketPtr();
    SlotRequest want{module, request[1], request[2], length > 3 ? request[3] : uint8_t(0)};
    return PacketPtr(aLink_AwaitFirst(id, sSlotFilter, &want, waitMS));
}

// Capacity and size: the same exchange with another sub-command.
static aErr sSlotQuery(Link &link, aLinkRef id, uint8_t sub, uint8_t module, uint8_t store,
                       uint8_t slot, size_t *out) {
    if (!link.isConnected())
        return aErrConnection;
    if (out == nullptr)
        return aErrParam;
    if (!sValidModule(module))
        return aErrParam;
    const uint8_t request[4] = {cmdSTORE, sub, store, slot};
    PacketPtr reply = sSlotExchange(id, module, request, sizeof request, kSlotWaitMS);
    if (!reply)
        return aErrTimeout;
    if (sSlotErrorReply(reply.get()))
        return sDeviceCode(reply.get(), 4);
    if (reply->dataSize != 6)
        return aErrUnknown;
    *out = aUEI_RetrieveShort(&reply->data[4]);
    return aErrNone;
}

aErr Link::storeSlotCapacity(uint8_t module, uint8_t store, uint8_t slot, size_t *capacity) {
    return sSlotQuery(*this, m_impl->id, slotCapacity, module, store, slot, capacity);
}

aErr Link::storeSlotSize(uint8_t module, uint8_t store, uint8_t slot, size_t *size) {
    return sSlotQuery(*this, m_impl->id, slotSize, module, store, slot, size);
}

// Opens a slot: false when the device refused or did not answer. Every byte value is a
// handle the device may give.
static bool sSlotOpen(aLinkRef id, uint8_t module, uint8_t sub, uint8_t store, uint8_t slot,
                      uint8_t *handle) {
    const uint8_t request[4] = {cmdSTORE, sub, store, slot};
    PacketPtr reply = sSlotExchange(id, module, request, sizeof request, kSlotOpenWaitMS);
    if (!reply || sSlotErrorReply(reply.get()) || reply->dataSize < 5)
        return false;
    *handle = reply->data[4];
    return true;
}

// Closes a handle: the code of an error reply, aErrIO for a reply of another length, nothing
// for a missing reply. The status byte of an acknowledgment is the device's own note; only
// the error bit says that the close failed.
static aErr sSlotClose(aLinkRef id, uint8_t module, uint8_t handle) {
    const uint8_t request[3] = {cmdSTORE, slotClose, handle};
    PacketPtr reply = sSlotExchange(id, module, request, sizeof request, kSlotWaitMS);
    if (!reply)
        return aErrNone;
    if (sSlotErrorReply(reply.get()))
        return sDeviceCode(reply.get(), 3);
    if (reply->dataSize != 4)
        return aErrIO;
    return aErrNone;
}

aErr Link::loadStoreSlot(uint8_t module, uint8_t store, uint8_t slot, const uint8_t *data,
                         size_t length) {
    if (data == nullptr && length > 0)
        return aErrParam;
    if (!isConnected())
        return aErrConnection;
    if (!sValidModule(module))
        return aErrParam;
    const aLinkRef id = m_impl->id;
    uint8_t handle = 0;
    if (!sSlotOpen(id, module, slotOpenWrite, store, slot, &handle))
        return aErrMedia;
    aErr err = aErrNone;
    for (size_t sent = 0; sent < length && err == aErrNone;) {
        const size_t chunk = length - sent < STORE_SLOT_CHUNK ? length - sent : STORE_SLOT_CHUNK;
        uint8_t request[3 + STORE_SLOT_CHUNK] = {cmdSTORE, slotWrite, handle};
        std::memcpy(&request[3], data + sent, chunk);
        PacketPtr reply =
            sSlotExchange(id, module, request, static_cast<uint8_t>(3 + chunk), kSlotWaitMS);
        if (!reply)
            err = aErrTimeout;
        else if (reply->dataSize == 4 && sSlotErrorReply(reply.get()))
            err = sDeviceCode(reply.get(), 3);
        else if (reply->dataSize == 4 && reply->data[3] != sSum(data + sent, chunk))
            err = aErrIO; // the device stored something else
        sent += chunk;
    }
    aErr closed = sSlotClose(id, module, handle);
    return err != aErrNone ? err : closed;
}

aErr Link::unloadStoreSlot(uint8_t module, uint8_t store, uint8_t slot, uint8_t *buffer,
                           size_t capacity, size_t *count) {
    if (buffer == nullptr || count == nullptr)
        return aErrParam;
    if (!isConnected())
        return aErrConnection;
    if (!sValidModule(module))
        return aErrParam;
    *count = 0;
    size_t size = 0;
    aErr err = storeSlotSize(module, store, slot, &size);
    if (err != aErrNone)
        return err;
    const aLinkRef id = m_impl->id;
    uint8_t handle = 0;
    if (!sSlotOpen(id, module, slotOpenRead, store, slot, &handle))
        return aErrMedia;
    const size_t wanted = size < capacity ? size : capacity;
    size_t got = 0;
    while (got < wanted && err == aErrNone) {
        const uint8_t request[3] = {cmdSTORE, slotRead, handle};
        PacketPtr reply = sSlotExchange(id, module, request, sizeof request, kSlotWaitMS);
        if (!reply) {
            err = aErrTimeout;
        } else if (sSlotErrorReply(reply.get())) {
            err = sDeviceCode(reply.get(), 3);
        } else if (reply->dataSize <= 3) {
            err = aErrUnknown;
        } else {
            size_t bytes = reply->dataSize - 3u;
            if (bytes > wanted - got)
                bytes = wanted - got;
            std::memcpy(buffer + got, &reply->data[3], bytes);
            got += bytes;
        }
    }
    aErr closed = sSlotClose(id, module, handle);
    if (err == aErrNone)
        err = closed;
    if (err == aErrNone) {
        *count = got;
        if (size > capacity)
            err = aErrOverrun;
    }
    return err;
}

// --- factory data --------------------------------------------------------------------------

static PacketPtr sFactoryExchange(aLinkRef id, uint8_t module, const uint8_t *request,
                                  uint8_t length, uint8_t replyItem) {
    PacketPtr packet = sCreatePacket(module, request, length);
    if (!packet || aLink_PutPacket(id, packet.get()) != aErrNone)
        return PacketPtr();
    FactoryRequest want{module, replyItem};
    return PacketPtr(aLink_AwaitFirst(id, sFactoryFilter, &want, kFactoryWaitMS));
}

// The closing request with the total byte count.
static aErr sFactoryClose(aLinkRef id, uint8_t module, size_t total) {
    uint8_t request[4] = {cmdFACTORY, factoryClose};
    aUEI_StoreShort(&request[2], static_cast<uint16_t>(total));
    PacketPtr reply =
        sFactoryExchange(id, module, request, sizeof request, factoryClose & kFactoryItemBits);
    if (!reply)
        return aErrTimeout;
    if (sFactoryErrorReply(reply.get()))
        return sDeviceCode(reply.get(), 2);
    return aErrNone;
}

aErr Link::getFactoryData(uint8_t module, uint8_t item, uint8_t *buffer, size_t capacity,
                          size_t *count) {
    if (buffer == nullptr || count == nullptr || item > 0x0F)
        return aErrParam;
    if (!isConnected())
        return aErrConnection;
    if (!sValidModule(module))
        return aErrParam;
    *count = 0;
    const aLinkRef id = m_impl->id;
    size_t total = 0;
    bool first = true;
    for (;;) {
        const uint8_t request[2] = {cmdFACTORY,
                                    static_cast<uint8_t>(item | (first ? factoryFirst : 0))};
        first = false;
        PacketPtr reply = sFactoryExchange(id, module, request, sizeof request, item);
        if (!reply)
            return aErrTimeout;
        if (reply->dataSize < COMMAND_OVERHEAD)
            return aErrUnknown;
        if (sFactoryErrorReply(reply.get()))
            return sDeviceCode(reply.get(), 2);
        const size_t bytes = reply->dataSize - COMMAND_OVERHEAD;
        if (total + bytes >= capacity)
            return aErrOverrun;
        std::memcpy(buffer + total, &reply->data[COMMAND_OVERHEAD], bytes);
        total += bytes;
        // A full reply means more follows.
        if (reply->dataSize != aPACKET_MAXDATA)
            break;
    }
    aErr err = sFactoryClose(id, module, total);
    if (err == aErrNone)
        *count = total;
    return err;
}

aErr Link::setFactoryData(uint8_t module, uint8_t item, const uint8_t *data, size_t length) {
    if ((data == nullptr && length > 0) || item > 0x0F)
        return aErrParam;
    if (!isConnected())
        return aErrConnection;
    if (!sValidModule(module))
        return aErrParam;
    const aLinkRef id = m_impl->id;
    for (size_t sent = 0; sent < length;) {
        const size_t chunk = length - sent < kFactoryChunk ? length - sent : kFactoryChunk;
        uint8_t request[aPACKET_MAXDATA] = {
            cmdFACTORY, static_cast<uint8_t>(item | factoryWrite | (sent == 0 ? factoryFirst : 0))};
        std::memcpy(&request[COMMAND_OVERHEAD], data + sent, chunk);
        PacketPtr reply = sFactoryExchange(id, module, request,
                                           static_cast<uint8_t>(COMMAND_OVERHEAD + chunk), item);
        if (!reply)
            return aErrTimeout;
        if (sFactoryErrorReply(reply.get()))
            return sDeviceCode(reply.get(), 2);
        if (reply->dataSize != COMMAND_OVERHEAD)
            return aErrSize;
        sent += chunk;
    }
    return sFactoryClose(id, module, length);
}

} // namespace Corvantis
} // namespace Veltrona
