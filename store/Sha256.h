// SHA-256 of a byte string, as 64 lower-case hexadecimal digits: the digest the store keeps
// for each downloaded BIRD file and the one a production line pins with --sha256.
#ifndef _Sha256_H_
#define _Sha256_H_

#include <cstddef>
#include <cstdint>
#include <string>

class Sha256 {
public:
    Sha256();
    void Update(const uint8_t *data, size_t length);
    // The digest of everything given so far; the object is spent afterwards.
    std::string HexDigest();

    static std::string Of(const uint8_t *data, size_t length);
    // Whether the text is 64 hexadecimal digits (either case).
    static bool IsDigestText(const std::string &text);
    // The same digest in lower case, for comparison.
    static std::string Normal(const std::string &text);

private:
    void block(const uint8_t *chunk);

    uint32_t state[8];
    uint8_t pending[64];
    size_t pendingLength = 0;
    uint64_t totalLength = 0;
};

#endif
