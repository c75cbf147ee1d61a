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
} // namespace

struct PrivateSerial_SDPLoader {
    std::string path;
    int fd = -1;
    struct termios applied {};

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
    return (ssize_t)done;
}

ssize_t Serial_SDPLoader::readData(std::vector<uint8_t> &bytes, int timeoutMs) {
    if (impl->fd < 0)
        return -1;
    if (timeoutMs > 0)
        aTime_MSSleep((uint32_t)timeoutMs);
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
    return WordFromResponse(bytes, offset, word);
}
