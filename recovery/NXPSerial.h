// The serial In-System Programming dialogue of an LPC17xx boot ROM: a line-oriented ASCII
// command exchange with numeric return codes, UU-encoded data with periodic checksums, and
// the commands that unlock, prepare, erase and copy flash sectors.
#ifndef _NXPSerial_H_
#define _NXPSerial_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "Corvantis2/common/aError.h"
#include "Corvantis2/common/aStream.h"

class NXPSerialClass {
public:
    static constexpr int MAX_ERROR = 20;
    static constexpr float CRYSTAL_DEFAULT = 14.7456f; // MHz
    static constexpr int MAX_BYTES_PER_LINE = 45;
    static constexpr int LINES_PER_CHECKSUM = 20;
    static constexpr int MAX_READ_RETRY = 3;
    // RAM the recovery stages each piece in before it is copied to flash.
    static constexpr uint32_t WRITE_ADDRESS = 0x10001000;

    // Text of each ISP return code, index = code.
    static const char *const ERROR_TEXT[MAX_ERROR + 1];

    struct Sector {
        uint32_t start;
        uint32_t size;
        uint32_t number;
    };
    // Sixteen 4 KB sectors, then fourteen of 32 KB; ended by a row starting at 0xFFFFFFFF.
    static const Sector NXP_LPC17XX_sectors[];

    NXPSerialClass();
    ~NXPSerialClass();
    NXPSerialClass(const NXPSerialClass &) = delete;
    NXPSerialClass &operator=(const NXPSerialClass &) = delete;

    aErr Connect(const std::string &port, uint32_t rate);
    // Takes an open byte stream instead of a port (owned from here on); the line rate is the
    // one its timing is computed for.
    aErr Attach(aStream *stream, uint32_t rate);
    aErr Disconnect();

    // Synchronises a boot loader fresh from reset; one that ran its handshake already (it
    // auto-bauds once per reset) is recognised by a return code and taken as it is.
    aErr Sync();
    aErr GetDeviceID();
    aErr GetBootLoaderVersion(uint8_t &first, uint8_t &second);
    aErr GetPartNumber(uint64_t &part);
    aErr Unlock();
    aErr SetEcho(bool on);
    aErr SetBaudRate(uint32_t rate);
    // Switches the boot loader to the rate ("B"), then the local port; nothing when both run
    // at it already.
    aErr ChangeBaudRate(uint32_t rate);
    aErr Prepare(int first, int last);
    aErr Erase(int first, int last);
    aErr CopyToFlash(uint32_t flash, uint32_t ram, uint32_t count);
    aErr ExecuteFrom(uint32_t address);
    aErr Write(uint32_t ram, uint32_t count, const uint8_t *data);
    aErr Read(uint32_t address, uint32_t count, uint8_t *buffer);

    // Milliseconds an erase of the sectors may take before its return code comes.
    static uint32_t EraseBudgetMs(int first, int last);

    static const char *GetErrorText(const char *line);
    static uint32_t CopyLength(uint32_t n);
    static uint32_t SectorFromAddress(uint32_t address);
    // One UU-encoded line of at most 45 bytes into out (room for 62 characters and the
    // terminator); the number of bytes consumed.
    static size_t uuencode(char *out, const uint8_t *data, size_t n);
    // The bytes of one UU-encoded line; 0 when its count does not fit the room.
    static size_t uudecode(uint8_t *buffer, size_t room, const char *line);
    static uint32_t sum(const uint8_t *data, size_t n);
    // Milliseconds the given number of bytes (plus two) take on the line at the rate.
    static uint32_t WAIT_TIME_MS(uint32_t bytes, uint32_t rate);
    // The first accepted line rate not below the request; 9600 above the fastest.
    static uint32_t ChooseBaudRate(uint32_t requested);

    bool echo = true;
    uint32_t baudRate = 0;
    uint32_t deviceID[4] = {0, 0, 0, 0};

private:
    struct StreamCloser {
        void operator()(aStream *stream) const;
    };

    // One received byte; the flow-control characters are taken out of the stream.
    aErr readByte(uint8_t &byte);
    // Writes once the boot loader has not held the line off (DC3) or the hold ran too long.
    aErr writeBytes(const char *text, size_t length);
    // Takes what has arrived into `held`, minding DC3 and DC1 on the way.
    void pullInput();
    bool alreadySynchronised();
    aErr Send(const char *text, size_t length, bool readEcho);
    aErr GetEcho(const char *text, size_t n, size_t &count);
    aErr SendCommand(const char *text, int waitMs);
    // A line ending in CR LF; gives up after `silenceMs` without a byte.
    aErr GetLine(char *buffer, size_t size, size_t &count, int silenceMs);
    aErr Response(char *buffer, size_t size, size_t &count, const char *expected, size_t length);
    // Sends a command and judges its return-code line; errorFormat names the command in the
    // log when the ROM refuses it (null: not logged).
    aErr CommandWithCode(const char *text, const char *errorFormat, const char *sendErrorFormat,
                         uint32_t waitMs = 0);
    aErr ReadNumberLine(unsigned long long &value);

    std::unique_ptr<aStream, StreamCloser> stream;
    std::string port;
    // Received bytes not yet taken, and whether the boot loader asked us to hold off (DC3).
    std::string held;
    bool holdOff = false;
};

#endif
