/*
 * Builds Serial Download Protocol packets and drives one transport through them. Command packets
 * carry the report byte, the command twice, a big-endian address, a format byte and a big-endian
 * count, zero-padded to kCommandSize; data packets carry the data report byte and payload. A
 * transport must be set once through setLoader before any call does anything. writeLoader probes
 * with status packets, sends the write command, streams the image in chunks and checks the final
 * reply for kTransferComplete. startLoader sends a jump, and getFingerprint reads two registers
 * into one 64-bit value.
 */
#include "SDPLoader.h"

#include <cstdio>
#include <string>

#include "log/Log.h"

namespace {

const int kStatusAttempts = 5;
const int kReplyTimeoutMs = 100;

// Address 0x20001000 comes out as 20 00 10 00 after the doubled command byte, and the count
// follows the format byte in the same order.
std::vector<uint8_t> sCommand(uint8_t command, uint32_t address, uint8_t format, uint32_t count) {
    std::vector<uint8_t> packet = {SDPLoader::kCommandReport, command, command};
    for (int shift = 24; shift >= 0; shift -= 8)
        packet.push_back(uint8_t(address >> shift));
    packet.push_back(format);
    for (int shift = 24; shift >= 0; shift -= 8)
        packet.push_back(uint8_t(count >> shift));
    SDPLoader::_fillCommand(packet);
    return packet;
}

const uint8_t kStatusCommand = 0x05;
const uint8_t kWriteFileCommand = 0x04;
const uint8_t kJumpCommand = 0x0B;
const uint8_t kReadRegisterCommand = 0x01;
const uint8_t kFormat32 = 0x20;

} // namespace

SDPLoader_Interface::~SDPLoader_Interface() = default;

SDPLoader::SDPLoader() = default;
SDPLoader::~SDPLoader() = default;

bool SDPLoader::setLoader(SDPLoader_Interface *transport) {
    // Refuses a null transport and any second one, so the first transport stays for the object's
    // lifetime.
    if (transport == nullptr || loader)
        return false;
    loader.reset(transport);
    return true;
}

int SDPLoader::init() {
    if (!loader)
        return kNoTransport;
    return loader->init() ? kOK : kInitFailed;
}

// Only grows the packet with zeros; a packet already at or above kCommandSize is left as it is.
void SDPLoader::_fillCommand(std::vector<uint8_t> &packet) {
    if (packet.size() < kCommandSize)
        packet.resize(kCommandSize, 0);
}

std::vector<uint8_t> SDPLoader::_createStatusPacket() {
    return sCommand(kStatusCommand, 0, 0, 0);
}

std::vector<uint8_t> SDPLoader::_createWriteFilePacket(uint32_t address, uint32_t size) {
    return sCommand(kWriteFileCommand, address, kFormat32, size);
}

std::vector<uint8_t> SDPLoader::_createJumpPacket(uint32_t address) {
    return sCommand(kJumpCommand, address, 0, 0);
}

std::vector<uint8_t> SDPLoader::_create4ByteReadRegisterPacket(uint32_t address) {
    return sCommand(kReadRegisterCommand, address, kFormat32, 4);
}

std::vector<uint8_t> SDPLoader::_createDataPacket(const uint8_t *bytes, size_t count) {
    std::vector<uint8_t> packet;
    packet.reserve(count + 1);
    packet.push_back(kDataReport);
    packet.insert(packet.end(), bytes, bytes + count);
    return packet;
}

// Eight characters hold the widest piece, "FF " plus the terminator.
void SDPLoader::_printBuffer(const std::vector<uint8_t> &bytes) {
    if ((Log::ActivePackages() & DEBUG_iMXSerial) == 0)
        return;
    std::string text;
    char piece[8];
    for (uint8_t byte : bytes) {
        snprintf(piece, sizeof(piece), "%X ", byte);
        text += piece;
        // The log cuts long lines; a dump goes out in pieces.
        if (text.size() > 1000) {
            Log::log(DEBUG_iMXSerial, "%s", text.c_str());
            text.clear();
        }
    }
    Log::log(DEBUG_iMXSerial, "%s\n", text.c_str());
}

// Accepts any reply from which a word can be taken at offset 0; the word's value is not checked.
bool SDPLoader::_expectResponse(const std::vector<uint8_t> &bytes) {
    uint32_t word = 0;
    return loader->getDataFromBuffer(bytes, 0, word);
}

bool SDPLoader::_expectSuccess(const std::vector<uint8_t> &bytes) {
    uint32_t word = 0;
    return loader->getDataFromBuffer(bytes, 0, word) && word == kTransferComplete;
}

bool SDPLoader::_expectAck(const std::vector<uint8_t> &bytes) {
    uint32_t word = 0;
    return loader->getDataFromBuffer(bytes, 0, word) && word == kAck;
}

// Each attempt sends a fresh status packet and waits kReplyTimeoutMs for a reply; the first usable
// reply ends the probing.
bool SDPLoader::_isConnectionAlive(int attempts) {
    for (int attempt = 0; attempt < attempts; ++attempt) {
        std::vector<uint8_t> packet = _createStatusPacket();
        ssize_t written = loader->writeData(packet);
        Log::log(DEBUG_iMXSerial, "bytesWritten: %zu\n", (size_t)written);
        _printBuffer(packet);
        std::vector<uint8_t> reply;
        ssize_t got = loader->readData(reply, kReplyTimeoutMs);
        Log::log(DEBUG_iMXSerial, "Read Data: %zd\n", got);
        _printBuffer(reply);
        if (_expectResponse(reply))
            return true;
    }
    Log::log(DEBUG_iMXSerial, "Error: No ack from iMX device\n");
    return false;
}

// The write command is sent once, before the data, and its write result is only logged.
int SDPLoader::writeLoader(const uint8_t *image, size_t size, uint32_t address) {
    if (!loader)
        return kNoTransport;
    if (!_isConnectionAlive(kStatusAttempts))
        return kNoStatus;

    std::vector<uint8_t> command = _createWriteFilePacket(address, (uint32_t)size);
    ssize_t written = loader->writeData(command);
    Log::log(DEBUG_iMXSerial, "Write Res: %zd\n", written);
    _printBuffer(command);

    int total = 0;
    size_t position = 0;
    // Stops once every byte has been offered or a write returned a negative result.
    for (int packetNumber = 0; position < size && written >= 0; ++packetNumber) {
        std::vector<uint8_t> unexpected;
        // A zero-timeout poll: any bytes the device sends in the middle of the data abort the
        // transfer.
        ssize_t got = loader->readData(unexpected, 0);
        Log::log(DEBUG_iMXSerial, "Read Data: %zd\n", got);
        _printBuffer(unexpected);
        if (got > 0) {
            Log::log(DEBUG_iMXSerial, "Error while transfering loader. Aborting\n");
            return kDataDuringTransfer;
        }
        // Full kDataPerPacket chunks until the last, which carries only the remainder.
        size_t count = size - position < kDataPerPacket ? size - position : kDataPerPacket;
        std::vector<uint8_t> packet = _createDataPacket(image + position, count);
        written = loader->writeData(packet);
        // A medium that takes nothing more ends the sending; the ROM's final answer tells.
        if (written > 0)
            total += (int)written;
        // Advances by the bytes offered, not by `written`, so `total` can end below `size`.
        position += count;
        Log::log(DEBUG_iMXSerial, "Write Res: %zd , Total: %d, Loop: %d, tell: %ld, size: %zd\n",
                 written, total, packetNumber, (long)position, (ssize_t)count);
    }

    Log::log(DEBUG_iMXSerial, "Written Bytes: %d\n", total);
    std::vector<uint8_t> answer;
    // The read result is ignored; the transfer is judged only on whether the reply holds
    // kTransferComplete.
    loader->readData(answer, kReplyTimeoutMs);
    Log::log(DEBUG_iMXSerial, "Data Read: \n");
    _printBuffer(answer);
    if (_expectSuccess(answer)) {
        Log::log(DEBUG_iMXSerial, "Loader Transfer Successful\n");
        return kOK;
    }
    Log::log(DEBUG_iMXSerial, "Loader Transfer Unsuccessful\n");
    return kTransferUnsuccessful;
}

bool SDPLoader::isAlive(int attempts) {
    return loader && _isConnectionAlive(attempts);
}

void SDPLoader::startLoader(uint32_t address) {
    if (!loader)
        return;
    std::vector<uint8_t> packet = _createJumpPacket(address);
    ssize_t written = loader->writeData(packet);
    Log::log(DEBUG_iMXSerial, "Write Res: %zd\n", written);
    _printBuffer(packet);
    std::vector<uint8_t> reply;
    // The reply is read and discarded.
    loader->readData(reply, kReplyTimeoutMs);
}

// Bits are ORed into `value`, so it should be zero on entry; anything set before stays in the
// result.
int SDPLoader::getFingerprint(uint64_t &value) {
    if (!loader)
        return kNoTransport;
    if (!_isConnectionAlive(kStatusAttempts))
        return kNoStatus;
    const uint32_t registers[2] = {kFingerprintLow, kFingerprintHigh};
    for (int half = 0; half < 2; ++half) {
        loader->writeData(_create4ByteReadRegisterPacket(registers[half]));
        std::vector<uint8_t> reply;
        loader->readData(reply, kReplyTimeoutMs);
        uint32_t word = 0;
        if (!loader->getDataFromBuffer(reply, 0, word))
            return kBadRegisterAnswer;
        // The first register fills bits 0 to 31 and the second bits 32 to 63, so words 0x11223344
        // and 0xAABBCCDD give 0xAABBCCDD11223344.
        value |= (uint64_t)word << (32 * half);
    }
    return kOK;
}
