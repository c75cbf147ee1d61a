/*
 * Speaks a boot ROM's serial download protocol through hidapi. init() starts the library once and
 * opens the first device with the given vendor and product numbers. writeData and readData move
 * whole reports, and WordFromResponse takes a 32-bit word out of a collected response.
 */
#include "HID_SDPLoader.h"

#include <hidapi/hidapi.h>

#include "log/Log.h"

namespace {
const size_t kMaxOffset = 15;
const size_t kWordAt = 6;
const uint8_t kSecurityReport = 3;
} // namespace

void HID_SDPLoader::Closer::operator()(hid_device_ *device) const {
    hid_close(device);
}

HID_SDPLoader::HID_SDPLoader(uint16_t vendorId, uint16_t productId)
    : vendorId(vendorId), productId(productId) {}

// The device must be closed before hid_exit runs, which is why the handle is reset first.
HID_SDPLoader::~HID_SDPLoader() {
    handle.reset();
    if (started)
        hid_exit();
}

bool HID_SDPLoader::init() {
    if (!started)
        started = hid_init() == 0;
    if (!started)
        return false;
    // A failed open leaves the handle empty, so writeData and readData return -1; init() can be
    // called again.
    handle.reset(hid_open(vendorId, productId, nullptr));
    Log::log(DEBUG_iMXSerial, "handle: %p\n", (void *)handle.get());
    return handle != nullptr;
}

ssize_t HID_SDPLoader::writeData(const std::vector<uint8_t> &packet) {
    if (!handle)
        return -1;
    return hid_write(handle.get(), packet.data(), packet.size());
}

ssize_t HID_SDPLoader::readData(std::vector<uint8_t> &bytes, int timeoutMs) {
    if (!handle)
        return -1;
    ssize_t total = 0;
    while (true) {
        uint8_t report[kReportSize] = {0};
        // Reports are read one by one until a read times out or fails, so each call lasts at least
        // timeoutMs past the last report.
        int n = hid_read_timeout(handle.get(), report, sizeof(report), timeoutMs);
        if (n <= 0)
            break;
        // The security-mode report carries four bytes whatever the report size.
        size_t counted = report[0] == kSecurityReport ? kSecurityReportSize : (size_t)n;
        bytes.insert(bytes.end(), report, report + counted);
        total += (ssize_t)counted;
    }
    return total;
}

bool HID_SDPLoader::WordFromResponse(const std::vector<uint8_t> &bytes, size_t offset,
                                     uint32_t &word) {
    if (bytes.size() != kResponseSize || offset > kMaxOffset)
        return false;
    // Data starts at byte 6, after the five security-report bytes and report 4's number. The word
    // is little-endian: offset 0 takes bytes 6 to 9 with byte 6 lowest, and offset 15 reaches byte
    // 24.
    size_t at = kWordAt + offset;
    word |= (uint32_t)bytes[at] | (uint32_t)bytes[at + 1] << 8 | (uint32_t)bytes[at + 2] << 16 |
            (uint32_t)bytes[at + 3] << 24;
    return true;
}

bool HID_SDPLoader::getDataFromBuffer(const std::vector<uint8_t> &bytes, size_t offset,
                                      uint32_t &word) {
    return WordFromResponse(bytes, offset, word);
}
