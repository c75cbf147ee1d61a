/*
 * Turns build-number text into a 32-bit value: _parse_build only accepts or refuses the text,
 * while _build_from_text logs a refusal and falls back to 0.
 */
#include "BuildNumber.h"

#include <cerrno>
#include <cstdlib>

#include "log/Log.h"

bool _parse_build(const std::string &text, uint32_t &value) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    errno = 0;
    unsigned long long number = strtoull(text.c_str(), nullptr, 10);
    // The digit-only check has already ruled out signs and spaces; ERANGE catches numbers past
    // unsigned long long, and the bound catches those past 32 bits.
    if (errno == ERANGE || number > 0xFFFFFFFFull)
        return false;
    value = static_cast<uint32_t>(number);
    return true;
}

uint32_t _build_from_text(const std::string &text) {
    uint32_t value = 0;
    if (!_parse_build(text, value)) {
        Log::log(DEBUG_Updater, "Error: Could not convert %s to int.\n", text.c_str());
        return 0;
    }
    return value;
}
