/*
 * Drives an I2C bus entity of a module with raw cmdI2C packets. read, write and setPullup each
 * send a request, then wait through awaitStatus for the reply whose leading bytes match. Success
 * or failure comes from the status byte of that reply. The bus speed is held only in this object
 * and goes with every read and write request.
 */
#include "I2CClass.h"

#include <cstring>

#include "Corvantis2/common/aPacket.h"

namespace Veltrona {
namespace Corvantis {

namespace {
// The high bit of the status byte marks an error, and the remaining bits give the code.
const uint8_t kStatusError = 0x80;
const uint8_t kPullupSelector = 1;
} // namespace

void I2CClass::init(Module *module, uint8_t index) {
    EntityClass::init(module, cmdI2C, index);
}

// Only stores the speed. The device sees it with the next read or write.
aErr I2CClass::setSpeed(uint8_t speed) {
    if (speed > aI2C_MAX_SPEED)
        return aErrParam;
    m_speed = speed;
    return aErrNone;
}

aErr I2CClass::getSpeed(uint8_t *speed) {
    if (speed == nullptr)
        return aErrParam;
    *speed = m_speed;
    return aErrNone;
}

// The match length goes into receivePacket through *replyLength, and on return *replyLength is
// read as the reply's length. A reply needs at least 5 bytes so that reply[4] exists. A status of
// 0x85, for example, returns code 5.
aErr I2CClass::awaitStatus(const uint8_t *match, uint8_t matchLength, uint8_t *reply,
                           uint8_t *replyLength) {
    *replyLength = matchLength;
    aErr err = receivePacket(match, replyLength, reply);
    if (err != aErrNone)
        return err;
    if (*replyLength <= 4)
        return aErrPacket;
    const uint8_t status = reply[4];
    if (status & kStatusError)
        return static_cast<aErr>(status & ~kStatusError);
    return aErrNone;
}

aErr I2CClass::read(uint8_t address, uint8_t length, uint8_t *buffer) {
    if (length > aI2C_MAX_TRANSFER)
        return aErrSize;
    if (length > 0 && buffer == nullptr)
        return aErrParam;
    // The low bit marks a read, so address 0x50 goes out as 0x51 and the reply is matched with
    // that value.
    const uint8_t busAddress = static_cast<uint8_t>(address | 1);
    const uint8_t request[4] = {getIndex(), busAddress, length, m_speed};
    aErr err = sendPacket(cmdI2C, sizeof request, request);
    if (err != aErrNone)
        return err;
    const uint8_t match[3] = {cmdI2C, getIndex(), busAddress};
    uint8_t reply[aPACKET_MAXDATA];
    uint8_t replyLength = 0;
    err = awaitStatus(match, sizeof match, reply, &replyLength);
    if (err != aErrNone)
        return err;
    // Never more than the reply holds nor than the caller asked for.
    size_t count = reply[3];
    if (count > static_cast<size_t>(replyLength - 5))
        count = replyLength - 5;
    if (count > length)
        count = length;
    if (count > 0)
        std::memcpy(buffer, &reply[5], count);
    return aErrNone;
}

aErr I2CClass::write(uint8_t address, uint8_t length, const uint8_t *data) {
    if (length > aI2C_MAX_TRANSFER)
        return aErrSize;
    if (length > 0 && data == nullptr)
        return aErrParam;
    uint8_t request[4 + aI2C_MAX_TRANSFER] = {getIndex(), address, length, m_speed};
    if (length > 0)
        std::memcpy(&request[4], data, length);
    aErr err = sendPacket(cmdI2C, static_cast<uint8_t>(4 + length), request);
    if (err != aErrNone)
        return err;
    // The reply must also carry 0 after the address.
    const uint8_t match[4] = {cmdI2C, getIndex(), address, 0};
    uint8_t reply[aPACKET_MAXDATA];
    uint8_t replyLength = 0;
    return awaitStatus(match, sizeof match, reply, &replyLength);
}

aErr I2CClass::setPullup(bool enable) {
    // The pull-up selector takes the place of an address, and no speed is sent.
    const uint8_t request[3] = {getIndex(), kPullupSelector, static_cast<uint8_t>(enable ? 1 : 0)};
    aErr err = sendPacket(cmdI2C, sizeof request, request);
    if (err != aErrNone)
        return err;
    const uint8_t match[3] = {cmdI2C, getIndex(), kPullupSelector};
    uint8_t reply[aPACKET_MAXDATA];
    uint8_t replyLength = 0;
    return awaitStatus(match, sizeof match, reply, &replyLength);
}

} // namespace Corvantis
} // namespace Veltrona
