// The boot ROM's serial download protocol over USB HID reports (hidapi, hidraw backend).
#ifndef _HID_SDPLoader_H_
#define _HID_SDPLoader_H_

#include <cstdint>
#include <memory>

#include "SDPLoader.h"

struct hid_device_;

class HID_SDPLoader : public SDPLoader_Interface {
public:
    // A response: report 3 (number and 4-byte security mode), then report 4 (number and 64
    // data bytes).
    static constexpr size_t kResponseSize = 70;
    static constexpr size_t kReportSize = 65;
    static constexpr size_t kSecurityReportSize = 5;

    HID_SDPLoader(uint16_t vendorId, uint16_t productId);
    ~HID_SDPLoader() override;

    bool init() override;
    ssize_t writeData(const std::vector<uint8_t> &packet) override;
    ssize_t readData(std::vector<uint8_t> &bytes, int timeoutMs) override;
    bool getDataFromBuffer(const std::vector<uint8_t> &bytes, size_t offset,
                           uint32_t &word) override;

    // The response check without a device; the transport's own rule.
    static bool WordFromResponse(const std::vector<uint8_t> &bytes, size_t offset, uint32_t &word);

private:
    struct Closer {
        void operator()(hid_device_ *handle) const;
    };

    uint16_t vendorId;
    uint16_t productId;
    bool started = false;
    std::unique_ptr<hid_device_, Closer> handle;
};

#endif
