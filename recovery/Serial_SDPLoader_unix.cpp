#include "Serial_SDPLoader_unix.h"

#include <cerrno>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include "Corvantis2/unix/unix_streamserial.h"
#include "Corvantis2/unix/unix_time.h"

namespace {
const size_t kMaxOffset = 15;
const uint32_t kLineRate = 115200;
const uint32_t kSettleMs = 1000;
const uint32_t kBitsPerByte = 10;
const uint32_t kSecurityClosed = 0x12343412;
const uint32_t kSecurityOpen = 0x56787856;
} // namespace

struct PrivateSerial_SDPLoader {
    std::string path;
    int fd = -1;
    struct termios applied {};
    // When the last byte written will have left the wire at the line rate: the boot ROM
    // answers only after it has all the bytes, so waits for an answer start from here.
    uint64_t wireFreeAt = 0;

    ~PrivateSerial_SDPLoader() { close(); }
    void close() {
        if (fd < 0)
            return;
        tcflush(fd, TCIOFLUSH);
        ::close(fd);
        fd = -1;
    }
};

Serial_SDPLoader::Serial_SDPLoader(const std::string &path) : impl(new PrivateSerial_SDPLoader) {
    impl->path = path;
}

Serial_SDPLoader::~Serial_SDPLoader() = default;

bool Serial_SDPLoader::init() {
    impl->close();
    impl->fd = open(impl->path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (impl->fd < 0)
        return false;
    if (!isatty(impl->fd)) {
        impl->close();
        return false;
    }
    aStream_SerialRawSettings(&impl->applied, (uint32_t)aStream_SerialBaudIndex(kLineRate), 0, 0,
                              0);
    if (tcsetattr(impl->fd, TCSAFLUSH, &impl->applied) != 0) {
        impl->close();
        return false;
    }
    aTime_MSSleep(kSettleMs);
    tcflush(impl->fd, TCIOFLUSH);
    return true;
}

ssize_t Serial_SDPLoader::writeData(const std::vector<uint8_t> &packet) {
    if (impl->fd < 0)
        return -1;
    // The report number is not sent on the serial line.
    size_t length = packet.size() > 1 ? packet.size() - 1 : 0;
    const uint8_t *bytes = packet.data() + 1;
    size_t done = 0;
    uint64_t lastProgress = aTime_GetMSTicks();
    while (done < length) {
        ssize_t n = write(impl->fd, bytes + done, length - done);
        if (n > 0) {
            done += (size_t)n;
            lastProgress = aTime_GetMSTicks();
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR)
            return -1;
        if (aTime_GetMSTicks() - lastProgress >= (uint64_t)kStallLimitMs)
            return -1;
        aTime_MSSleep(1);
    }
    // write() returns once the bytes are queued; a line at 115200 baud carries about 11 bytes
    // a millisecond.
    tcdrain(impl->fd);
    uint64_t now = aTime_GetMSTicks();
    uint64_t start = impl->wireFreeAt > now ? impl->wireFreeAt : now;
    impl->wireFreeAt = start + (done * kBitsPerByte * 1000 + kLineRate - 1) / kLineRate;
    return (ssize_t)done;
}

ssize_t Serial_SDPLoader::readData(std::vector<uint8_t> &bytes, int timeoutMs) {
    if (impl->fd < 0)
        return -1;
    uint64_t now = aTime_GetMSTicks();
    uint64_t until = (impl->wireFreeAt > now ? impl->wireFreeAt : now) + (uint64_t)timeoutMs;
    if (until > now)
        aTime_MSSleep((uint32_t)(until - now));
    ssize_t count = 0;
    uint8_t byte = 0;
    while (read(impl->fd, &byte, 1) == 1) {
        bytes.push_back(byte);
        ++count;
    }
    return count;
}

bool Serial_SDPLoader::WordFromResponse(const std::vector<uint8_t> &bytes, size_t offset,
                                        uint32_t &word) {
    if (offset > kMaxOffset || bytes.size() < (offset + 2) * 4)
        return false;
    size_t at = offset + 4;
    word |= (uint32_t)bytes[at] | (uint32_t)bytes[at + 1] << 8 | (uint32_t)bytes[at + 2] << 16 |
            (uint32_t)bytes[at + 3] << 24;
    return true;
}

bool Serial_SDPLoader::getDataFromBuffer(const std::vector<uint8_t> &bytes, size_t offset,
                                         uint32_t &word) {
    // Every answer starts with the security mode: anything else on the line (the echo of a
    // boot loader of another kind) is no answer.
    uint32_t mode = 0;
    if (offset > kMaxOffset || bytes.size() < offset + 4)
        return false;
    for (int i = 3; i >= 0; --i)
        mode = mode << 8 | bytes[offset + i];
    if (mode != kSecurityClosed && mode != kSecurityOpen)
        return false;
    return WordFromResponse(bytes, offset, word);
}
