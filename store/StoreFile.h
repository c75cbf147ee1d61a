// Safe access to the files of the local store and to BIRD files: a file is read only when it
// is a regular file (a FIFO or device would block or never end), its size is checked before a
// byte is read, and, for entries of the store itself, a symbolic link is never followed.
#ifndef _StoreFile_H_
#define _StoreFile_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace StoreFile {

enum class Links { Follow, Refuse };

// The largest BIRD file that can ever load: its block data is inflated into eight times the
// compressed length, held as an unsigned 32-bit number.
constexpr uint64_t kMaxBirdFileSize = 6 + uint64_t(0xFFFFFFFFu) / 8;
// Settings files are a few hundred bytes; anything near this is not one.
constexpr uint64_t kMaxSettingsFileSize = 16u * 1024 * 1024;

// Reads the whole file into bytes. False with a reason in the user's words ("it is not a
// regular file", "it is 2147483648 bytes long, more than ...", a system error text) and, when
// errorNumber is not null, the system error number (0 for a refusal of this module's own).
bool ReadAll(const std::string &path, Links links, uint64_t limit, std::vector<uint8_t> &bytes,
             std::string &reason, int *errorNumber = nullptr);
// Reads at most count bytes from the start of a regular file; false as above.
bool ReadHead(const std::string &path, Links links, uint8_t *head, size_t count, size_t &got,
              uint64_t &size, std::string &reason);
// Whether the entry exists at all, without following a final link.
bool Exists(const std::string &path);
// Whether the entry is a regular file, without following a final link.
bool IsRegular(const std::string &path);

} // namespace StoreFile

#endif
