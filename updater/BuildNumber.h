// Build numbers as the server, the settings and the command line write them: decimal digits
// only, at most 32 bits.
#ifndef _BuildNumber_H_
#define _BuildNumber_H_

#include <cstdint>
#include <string>

// False for an empty text, a character other than a digit, or a number above 32 bits.
bool _parse_build(const std::string &text, uint32_t &value);
// The number, or 0 with the engine's log line when the text is not a build number.
uint32_t _build_from_text(const std::string &text);

#endif
