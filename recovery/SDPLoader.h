// The serial download protocol of an i.MX boot ROM: builds its command and data packets and
// runs the exchanges that check the ROM is there, place an image in the chip's memory, start
// it and read registers. The bytes travel through a transport (USB HID or a serial line).
#ifndef _SDPLoader_H_
#define _SDPLoader_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <sys/types.h>

// One medium to the boot ROM. Packets are built with the HID report number first; a medium
// without report numbers drops that byte.
class SDPLoader_Interface {
public:
    virtual ~SDPLoader_Interface();
    // Opens the medium; true when it is ready.
    virtual bool init() = 0;
    // Bytes written (report number included where it is sent), negative on failure.
    virtual ssize_t writeData(const std::vector<uint8_t> &packet) = 0;
    // Appends what arrives within the time-out; the count appended.
    virtual ssize_t readData(std::vector<uint8_t> &bytes, int timeoutMs) = 0;
    // ORs the answer word of a well-formed response into word; false when malformed.
    virtual bool getDataFromBuffer(const std::vector<uint8_t> &bytes, size_t offset,
                                   uint32_t &word) = 0;
};

class SDPLoader {
public:
    // Results of init, writeLoader and getFingerprint.
    enum Result {
        kOK = 0,
        kNoTransport = 1,
        kNoStatus = 2,
        kDataDuringTransfer = 3,
        kTransferUnsuccessful = 4,
        kInitFailed = 6,
        kBadRegisterAnswer = 7,
    };

    static constexpr size_t kCommandSize = 17;
    static constexpr size_t kDataPerPacket = 1024;
    static constexpr uint8_t kCommandReport = 1;
    static constexpr uint8_t kDataReport = 2;
    static constexpr uint32_t kTransferComplete = 0x88888888;
    static constexpr uint32_t kAck = 0xF0F0F0F0;
    static constexpr uint32_t kFingerprintLow = 0x401F4410;
    static constexpr uint32_t kFingerprintHigh = 0x401F4420;

    SDPLoader();
    ~SDPLoader();
    SDPLoader(const SDPLoader &) = delete;
    SDPLoader &operator=(const SDPLoader &) = delete;

    // Takes ownership; false (and nothing taken) for null or when a transport is set already.
    bool setLoader(SDPLoader_Interface *transport);
    int init();
    int writeLoader(const uint8_t *image, size_t size, uint32_t address);
    void startLoader(uint32_t address);
    // Whether a boot ROM answers the status command within that many attempts.
    bool isAlive(int attempts);
    // The two fingerprint registers ORed into value (low word first); the caller clears it.
    int getFingerprint(uint64_t &value);

    // Packet builders, 17 bytes each.
    static std::vector<uint8_t> _createStatusPacket();
    static std::vector<uint8_t> _createWriteFilePacket(uint32_t address, uint32_t size);
    static std::vector<uint8_t> _createJumpPacket(uint32_t address);
    static std::vector<uint8_t> _create4ByteReadRegisterPacket(uint32_t address);
    static std::vector<uint8_t> _createDataPacket(const uint8_t *bytes, size_t count);
    static void _fillCommand(std::vector<uint8_t> &packet);
    static void _printBuffer(const std::vector<uint8_t> &bytes);

private:
    bool _isConnectionAlive(int attempts);
    bool _expectSuccess(const std::vector<uint8_t> &bytes);
    bool _expectAck(const std::vector<uint8_t> &bytes);
    bool _expectResponse(const std::vector<uint8_t> &bytes);

    std::unique_ptr<SDPLoader_Interface> loader;
};

#endif
