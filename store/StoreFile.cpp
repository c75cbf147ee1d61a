/*
 * Reads whole files, or just their first bytes, for the store, and accepts only regular files.
 * sOpenRegular opens and checks a file and reports its size, and sReadFully reads until the count
 * or the end of the file. ReadAll and ReadHead combine the two and give a reason in words for each
 * failure. Exists and IsRegular look at a path without following a final symbolic link.
 */
#include "StoreFile.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Owns a file descriptor; closes it on every path.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Opens without blocking (a FIFO with no writer would wait forever) and accepts only a
// regular file; the descriptor is then switched back to blocking reads.
int sOpenRegular(const std::string &path, StoreFile::Links links, uint64_t &size,
                 std::string &reason, int &errorNumber) {
    errorNumber = 0;
    // O_NOCTTY keeps a terminal opened by mistake from becoming the process's controlling
    // terminal.
    int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    if (links == StoreFile::Links::Refuse)
        flags |= O_NOFOLLOW;
    int fd = ::open(path.c_str(), flags);
    if (fd < 0) {
        errorNumber = errno;
        // With O_NOFOLLOW, a final symbolic link fails with ELOOP, which is reported as a link.
        reason = errorNumber == ELOOP ? "it is a symbolic link" : strerror(errorNumber);
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        errorNumber = S_ISDIR(st.st_mode) ? EISDIR : 0;
        reason = S_ISDIR(st.st_mode) ? "it is a directory" : "it is not a regular file";
        ::close(fd);
        return -1;
    }
    int status = fcntl(fd, F_GETFL);
    if (status >= 0)
        (void)fcntl(fd, F_SETFL, status & ~O_NONBLOCK);
    // The size comes from the same descriptor that is then read, so the file that was checked is
    // the file that is read.
    size = uint64_t(st.st_size);
    return fd;
}

bool sReadFully(int fd, uint8_t *into, size_t count, size_t &got, std::string &reason) {
    got = 0;
    while (got < count) {
        ssize_t n = ::read(fd, into + got, count - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            reason = strerror(errno);
            return false;
        }
        if (n == 0)
            break;
        got += size_t(n);
    }
    return true;
}

} // namespace

namespace StoreFile {

bool ReadAll(const std::string &path, Links links, uint64_t limit, std::vector<uint8_t> &bytes,
             std::string &reason, int *errorNumber) {
    bytes.clear();
    uint64_t size = 0;
    int error = 0;
    Descriptor fd(sOpenRegular(path, links, size, reason, error));
    if (errorNumber)
        *errorNumber = error;
    if (fd.get() < 0)
        return false;
    // The limit is checked before any memory is reserved, so a huge file fails with its size in
    // the reason.
    if (size > limit) {
        reason = "it is " + std::to_string(size) + " bytes long, more than the " +
                 std::to_string(limit) + " bytes that can be loaded";
        return false;
    }
    try {
        bytes.resize(size_t(size));
    } catch (const std::bad_alloc &) {
        reason = "there is not enough memory to read its " + std::to_string(size) + " bytes";
        return false;
    }
    size_t got = 0;
    if (!sReadFully(fd.get(), bytes.data(), bytes.size(), got, reason))
        return false;
    // Only as many bytes as fstat reported are read; bytes appended after that are left out.
    if (got != bytes.size()) {
        // The file shrank while it was read.
        reason = "it changed while it was read";
        return false;
    }
    return true;
}

bool ReadHead(const std::string &path, Links links, uint8_t *head, size_t count, size_t &got,
              uint64_t &size, std::string &reason) {
    int error = 0;
    Descriptor fd(sOpenRegular(path, links, size, reason, error));
    if (fd.get() < 0)
        return false;
    // A file shorter than count still succeeds, with got below count; size reports the length of
    // the whole file.
    return sReadFully(fd.get(), head, count, got, reason);
}

bool Exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

bool IsRegular(const std::string &path) {
    struct stat st;
    // A symbolic link to a regular file does not count as regular.
    return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

} // namespace StoreFile
