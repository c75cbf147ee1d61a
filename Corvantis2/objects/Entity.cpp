/*
 * Binds an entity (command byte and index) to a Module and runs UEI exchanges with it through the
 * module's Link. Every method fetches the link first and returns aErrResource while the entity is
 * unbound. A get first asks the link for a streamed value and only sends a request when none
 * exists. A set sends the request and awaits an acknowledgement, and both map a reply carrying the
 * error bit to the device's code. Byte strings arrive in pieces that sUEIBytesFilter appends to
 * the caller's buffer in sequence order.
 */
#include "Entity.h"

#include <cstring>

#include "Corvantis2/common/aPacket.h"
#include "Corvantis2/common/aUEI.h"
#include "Module.h"

namespace Veltrona {
namespace Corvantis {

namespace {

// Types other than byte, short and int (none, bytes) read as 0.
uint32_t sValueOf(const uei &record) {
    switch (record.type) {
    case kUEITypeByte:
        return record.v.byteVal;
    case kUEITypeShort:
        return record.v.shortVal;
    case kUEITypeInt:
        return record.v.intVal;
    default:
        return 0;
    }
}

// The device's refusal: its code, never a success.
aErr sDeviceError(const uei &record) {
    // The device's code travels in byteVal. An aErrNone there becomes aErrUnknown, so a reply
    // flagged as an error can never read as success.
    aErr code = record.v.byteVal;
    if (code == aErrNone)
        return aErrUnknown;
    return code;
}

// The result of a reply: the device's code when it carries the error bit.
aErr sReplyResult(const uei &record) {
    if (record.specifier & aUEI_INDEX_ERROR)
        return sDeviceError(record);
    return aErrNone;
}

} // namespace

// Accepts a packet only for the record's module, command and option, with the error bit masked off
// the specifier, and at least 3 data bytes. The filter writes its results into the caller's
// record. An error reply, or a piece too large for the space left, is accepted as an error so that
// the waiter stops. A normal piece is a 3-byte header, the payload and a trailing sequence byte.
// For dataSize 10, data[3..8] are the 6 payload bytes and data[9] holds the sequence.
bool sUEIBytesFilter(const aPacket *packet, void *reference) {
    uei *record = static_cast<uei *>(reference);
    if (packet->address != record->module || packet->dataSize <= 2 ||
        packet->data[0] != record->command || packet->data[1] != record->option ||
        (packet->data[2] & aUEI_INDEX_MASK) != record->specifier)
        return false;
    const uint8_t index = packet->data[2];
    if (index & aUEI_INDEX_ERROR) {
        // The error bit is kept in the specifier so that the caller's check on it sees the error.
        record->specifier = index;
        record->v.byteVal = packet->dataSize > 3 ? packet->data[3] : 0;
        return true;
    }
    // A piece of a byte string ends with its sequence byte.
    if (packet->dataSize < 4)
        return false;
    ueiBytes &bytes = record->v.bytes;
    const uint8_t last = packet->data[packet->dataSize - 1];
    // A piece with another sequence number is not taken.
    if ((last & aUEI_BYTES_SEQUENCE) != bytes.sequence)
        return false;
    const size_t length = packet->dataSize - 4u;
    // The limit covers everything received so far, not just this piece. For example, with length
    // 100, count 98 and a 3-byte piece, the piece becomes an aErrMemory error.
    if (*bytes.count + length > bytes.length) {
        record->specifier = static_cast<uint8_t>(record->specifier | aUEI_INDEX_ERROR);
        record->v.byteVal = aErrMemory;
        return true;
    }
    if (length > 0)
        std::memcpy(bytes.data, &packet->data[3], length);
    // Advancing the destination makes the next piece append after this one.
    bytes.data += length;
    *bytes.count += length;
    bytes.sequence = last & aUEI_BYTES_SEQUENCE;
    bytes.continueFlag = (last & aUEI_BYTES_CONTINUE) ? 1 : 0;
    return true;
}

// Holds the binding. The module stays null until init, which keeps link() null and makes every
// exchange return aErrResource.
struct EntityClass::impl {
    explicit impl(EntityClass *owner) : entity(owner) {}
    // The module's link, or null when the entity is not bound.
    Link *link() const { return module != nullptr ? module->getLink() : nullptr; }

    EntityClass *entity;
    Module *module = nullptr;
    uint8_t command = 0;
    uint8_t index = 0;
};

EntityClass::EntityClass() : m_impl(new impl(this)) {}

EntityClass::~EntityClass() = default;

// Can be called again to rebind. A null module leaves the entity unbound.
void EntityClass::init(Module *module, uint8_t command, uint8_t index) {
    m_impl->module = module;
    m_impl->command = command;
    m_impl->index = index;
}

uint8_t EntityClass::getIndex() const {
    return m_impl->index;
}

aErr EntityClass::sendPacket(uint8_t command, uint8_t length, const uint8_t *data) {
    Link *link = m_impl->link();
    if (link == nullptr)
        return aErrResource;
    return link->sendPacket(m_impl->module->getModuleAddress(), command, length, data);
}

aErr EntityClass::receivePacket(const uint8_t *match, uint8_t *length, uint8_t *data) {
    Link *link = m_impl->link();
    if (link == nullptr)
        return aErrResource;
    return link->receivePacket(m_impl->module->getModuleAddress(), match, length, data);
}

// Any result of the stream lookup other than aErrNotFound is returned as it is, success included.
// A byte-typed record passes its byteVal as the subindex.
aErr EntityClass::getUEI(uint8_t option, uei *record) {
    Link *link = m_impl->link();
    if (link == nullptr)
        return aErrResource;
    if (record == nullptr)
        return aErrParam;
    const uint8_t module = m_impl->module->getModuleAddress();
    const uint8_t subindex = record->type == kUEITypeByte ? record->v.byteVal : 0;
    aErr err =
        link->getStreamValue(module, m_impl->command, option, m_impl->index, subindex, record);
    if (err != aErrNotFound)
        return err;
    // The request carries the option offset by aUEI_OPTION_GET and the index offset by
    // aUEI_INDEX_REQUEST. The reply is matched on the plain option and index.
    record->module = module;
    record->command = m_impl->command;
    record->option = static_cast<uint8_t>(option + aUEI_OPTION_GET);
    record->specifier = static_cast<uint8_t>(m_impl->index + aUEI_INDEX_REQUEST);
    err = link->sendUEI(*record);
    if (err != aErrNone)
        return err;
    // The reply overwrites the caller's record.
    err = link->receiveUEI(module, m_impl->command, option, m_impl->index, record);
    if (err != aErrNone)
        return err;
    return sReplyResult(*record);
}

aErr EntityClass::setUEI(uint8_t option, uei *record) {
    return setValue(option, false, 0, record);
}

aErr EntityClass::setUEI(uint8_t option, uint8_t subindex, uei *record) {
    return setValue(option, true, subindex, record);
}

// The acknowledgement is matched on option plus aUEI_OPTION_ACK, and it overwrites the caller's
// record, so its value is not kept.
aErr EntityClass::setValue(uint8_t option, bool subindexed, uint8_t subindex, uei *record) {
    Link *link = m_impl->link();
    if (link == nullptr)
        return aErrResource;
    if (record == nullptr)
        return aErrParam;
    const uint8_t module = m_impl->module->getModuleAddress();
    record->module = module;
    record->command = m_impl->command;
    record->option = static_cast<uint8_t>(option + aUEI_OPTION_SET);
    record->specifier = static_cast<uint8_t>(m_impl->index + aUEI_INDEX_REQUEST);
    aErr err = subindexed ? link->sendUEI(*record, subindex) : link->sendUEI(*record);
    if (err != aErrNone)
        return err;
    err = link->receiveUEI(module, m_impl->command, static_cast<uint8_t>(option + aUEI_OPTION_ACK),
                           m_impl->index, record);
    if (err != aErrNone)
        return err;
    return sReplyResult(*record);
}

// With type none, only the option is sent.
aErr EntityClass::callUEI(uint8_t option) {
    uei record{};
    record.type = kUEITypeNone;
    return setUEI(option, &record);
}

aErr EntityClass::setUEI8(uint8_t option, uint8_t value) {
    uei record{};
    record.type = kUEITypeByte;
    record.v.byteVal = value;
    return setUEI(option, &record);
}

aErr EntityClass::setUEI16(uint8_t option, uint16_t value) {
    uei record{};
    record.type = kUEITypeShort;
    record.v.shortVal = value;
    return setUEI(option, &record);
}

aErr EntityClass::setUEI32(uint8_t option, uint32_t value) {
    uei record{};
    record.type = kUEITypeInt;
    record.v.intVal = value;
    return setUEI(option, &record);
}

aErr EntityClass::setUEI8(uint8_t option, uint8_t subindex, uint8_t value) {
    uei record{};
    record.type = kUEITypeByte;
    record.v.byteVal = value;
    return setUEI(option, subindex, &record);
}

aErr EntityClass::setUEI16(uint8_t option, uint8_t subindex, uint16_t value) {
    uei record{};
    record.type = kUEITypeShort;
    record.v.shortVal = value;
    return setUEI(option, subindex, &record);
}

aErr EntityClass::setUEI32(uint8_t option, uint8_t subindex, uint32_t value) {
    uei record{};
    record.type = kUEITypeInt;
    record.v.intVal = value;
    return setUEI(option, subindex, &record);
}

aErr EntityClass::setUEIBytes(uint8_t option, const uint8_t *data, size_t length) {
    uei record{};
    record.type = kUEITypeBytes;
    // Sending only reads the bytes.
    record.v.bytes.data = const_cast<uint8_t *>(data);
    record.v.bytes.length = length;
    return setUEI(option, &record);
}

// A subindex reaches getUEI as byteVal of a byte-typed record. For example, getUEI8(option, 3,
// &out) sends subindex 3. The value is narrowed by static_cast, so a 32-bit reply of 0x1234 read
// by getUEI8 stores 0x34.
template <typename T>
aErr EntityClass::getValue(uint8_t option, bool subindexed, uint8_t subindex, T *out) {
    if (out == nullptr)
        return aErrParam;
    uei record{};
    record.type = kUEITypeNone;
    if (subindexed) {
        record.type = kUEITypeByte;
        record.v.byteVal = subindex;
    }
    aErr err = getUEI(option, &record);
    if (err == aErrNone || err == aErrStreamStale)
        *out = static_cast<T>(sValueOf(record));
    return err;
}

aErr EntityClass::getUEI8(uint8_t option, uint8_t *out) {
    return getValue(option, false, 0, out);
}

aErr EntityClass::getUEI16(uint8_t option, uint16_t *out) {
    return getValue(option, false, 0, out);
}

aErr EntityClass::getUEI32(uint8_t option, uint32_t *out) {
    return getValue(option, false, 0, out);
}

aErr EntityClass::getUEI8(uint8_t option, uint8_t subindex, uint8_t *out) {
    return getValue(option, true, subindex, out);
}

aErr EntityClass::getUEI16(uint8_t option, uint8_t subindex, uint16_t *out) {
    return getValue(option, true, subindex, out);
}

aErr EntityClass::getUEI32(uint8_t option, uint8_t subindex, uint32_t *out) {
    return getValue(option, true, subindex, out);
}

// A capacity of 0 is refused. When a later piece fails, *count keeps the bytes already copied.
aErr EntityClass::getUEIBytes(uint8_t option, uint8_t *buffer, size_t capacity, size_t *count) {
    if (buffer == nullptr || count == nullptr || capacity == 0)
        return aErrParam;
    *count = 0;
    Link *link = m_impl->link();
    if (link == nullptr)
        return aErrResource;
    const uint8_t module = m_impl->module->getModuleAddress();
    uei record{};
    record.module = module;
    record.command = m_impl->command;
    record.option = static_cast<uint8_t>(option + aUEI_OPTION_GET);
    record.specifier = static_cast<uint8_t>(m_impl->index + aUEI_INDEX_REQUEST);
    record.type = kUEITypeNone;
    aErr err = link->sendUEI(record);
    if (err != aErrNone)
        return err;
    // Received with type none, so each piece is awaited 1000 ms.
    record.option = option;
    // The plain index is expected here because the filter compares it against the masked
    // specifier.
    record.specifier = m_impl->index;
    record.v.bytes.data = buffer;
    record.v.bytes.length = capacity;
    record.v.bytes.count = count;
    record.v.bytes.sequence = 0;
    record.v.bytes.continueFlag = 0;
    record.type = kUEITypeNone;
    // Sequence numbers of the awaited pieces are 0, 1, 2 and so on, and each one is placed in the
    // record for the filter to compare.
    uint8_t expected = 0;
    for (;;) {
        err = link->receiveUEI(module, m_impl->command, option, m_impl->index, &record,
                               sUEIBytesFilter);
        if (err != aErrNone)
            return err;
        // This also catches the aErrMemory the filter sets when the buffer would overflow.
        if (record.specifier & aUEI_INDEX_ERROR)
            return sDeviceError(record);
        // A piece without the continue bit ends the string.
        if (!record.v.bytes.continueFlag)
            return aErrNone;
        ++expected;
        record.v.bytes.sequence = expected;
    }
}

uint8_t EntityClass::getUEIBytesSequence(const aPacket *packet) {
    return aUEI_getBytesSequence(packet);
}

uint8_t EntityClass::getUEIBytesContinue(const aPacket *packet) {
    return aUEI_getBytesContinue(packet);
}

// For example, count 12 with size 4 becomes 3, while count 10 with size 4 gives aErrMemory and
// leaves count unchanged.
aErr EntityClass::getUEIBytesCheck(size_t *count, size_t size) {
    if (count == nullptr || size == 0)
        return aErrParam;
    if (*count % size != 0)
        return aErrMemory;
    *count /= size;
    return aErrNone;
}

// No request is sent. This only waits for a reply the device sends for the option. A type other
// than byte, short or int reads as 0.
aErr EntityClass::awaitUEI32Val(uint8_t option, uint32_t *out, uint32_t) {
    if (out == nullptr)
        return aErrParam;
    Link *link = m_impl->link();
    if (link == nullptr)
        return aErrResource;
    uei record{};
    record.type = kUEITypeNone;
    aErr err = link->receiveUEI(m_impl->module->getModuleAddress(), m_impl->command, option,
                                m_impl->index, &record);
    if (err != aErrNone)
        return err;
    if (record.specifier & aUEI_INDEX_ERROR)
        return sDeviceError(record);
    *out = sValueOf(record);
    return aErrNone;
}

aErr EntityClass::drainUEI(uint8_t option) {
    Link *link = m_impl->link();
    if (link == nullptr)
        return aErrResource;
    return link->dropMatchingUEIPackets(m_impl->module->getModuleAddress(), m_impl->command, option,
                                        m_impl->index);
}

// STREAM_KEY_ANY as the option covers every option of the entity.
aErr EntityClass::setStreamEnabled(bool enable) {
    Link *link = m_impl->link();
    if (link == nullptr)
        return aErrResource;
    return link->enableStream(m_impl->module->getModuleAddress(), m_impl->command, STREAM_KEY_ANY,
                              m_impl->index, enable);
}

aErr EntityClass::getStreamStatus(Link::StreamStatusEntry *entries, size_t max, size_t *count) {
    Link *link = m_impl->link();
    if (link == nullptr)
        return aErrResource;
    return link->getStreamStatus(m_impl->module->getModuleAddress(), m_impl->command,
                                 STREAM_KEY_ANY, m_impl->index, STREAM_KEY_ANY, entries, max,
                                 count);
}

aErr EntityClass::registerOptionCallback(uint8_t option, bool enable, Link::streamCallback callback,
                                         void *reference) {
    Link *link = m_impl->link();
    if (link == nullptr)
        return aErrResource;
    return link->registerStreamCallback(m_impl->module->getModuleAddress(), m_impl->command, option,
                                        m_impl->index, enable, std::move(callback), reference);
}

// Drives a temporary entity bound to cmdENTITY_STORE and index 0 on the same module. The value
// packs this entity's command above its index, so command 0x12 with index 3 sends 0x1203.
aErr EntityClass::entityStore(uint8_t action) {
    if (m_impl->link() == nullptr)
        return aErrResource;
    EntityClass store;
    store.init(m_impl->module, cmdENTITY_STORE, 0);
    return store.setUEI32(action, static_cast<uint32_t>(m_impl->command) << 8 | m_impl->index);
}

aErr EntityClass::saveEntityToStore() {
    return entityStore(entityStoreSave);
}

aErr EntityClass::loadEntityFromStore() {
    return entityStore(entityStoreLoad);
}

aErr EntityClass::resetEntityToFactoryDefaults() {
    return entityStore(entityStoreReset);
}

} // namespace Corvantis
} // namespace Veltrona
