// The boot ROM's serial download protocol over a serial line: the 16 command bytes after the
// report number, the image bytes, and answers of security mode and one word.
#ifndef _Serial_SDPLoader_unix_H_
#define _Serial_SDPLoader_unix_H_

#include <memory>
#include <string>

#include "SDPLoader.h"

struct PrivateSerial_SDPLoader;

class Serial_SDPLoader : public SDPLoader_Interface {
public:
    // A write that moves no byte for this long fails.
    static constexpr int kStallLimitMs = 2000;

    explicit Serial_SDPLoader(const std::string &path);
    ~Serial_SDPLoader() override;

    bool init() override;
    ssize_t writeData(const std::vector<uint8_t> &packet) override;
    ssize_t readData(std::vector<uint8_t> &bytes, int timeoutMs) override;
    bool getDataFromBuffer(const std::vector<uint8_t> &bytes, size_t offset,
                           uint32_t &word) override;

    static bool WordFromResponse(const std::vector<uint8_t> &bytes, size_t offset, uint32_t &word);

private:
    std::unique_ptr<PrivateSerial_SDPLoader> impl;
};

#endif
