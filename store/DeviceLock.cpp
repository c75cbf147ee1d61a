/*
 * Builds per-device lock file names and holds an exclusive flock on one of them. The lock lasts as
 * long as the object's descriptor, which moves between objects and is closed by Release or by the
 * destructor.
 */
#include "DeviceLock.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace {

// Short enough that a run that waits for another one's settings save barely notices.
const uint32_t kRetryMs = 20;

std::string sLockPath(const std::string &folder, unsigned serial, const char *what) {
    char name[48];
    // Serial 0x1A2B with "device" gives ".00001A2B.device.lock"; a slash is put between folder and
    // name only when the folder lacks one.
    snprintf(name, sizeof name, ".%08X.%s.lock", serial, what);
    return folder.empty() || folder.back() == '/' ? folder + name : folder + "/" + name;
}

} // namespace

DeviceLock::~DeviceLock() {
    Release();
}

DeviceLock::DeviceLock(DeviceLock &&other) noexcept : fd_(other.fd_) {
    other.fd_ = -1;
}

DeviceLock &DeviceLock::operator=(DeviceLock &&other) noexcept {
    if (this != &other) {
        Release();
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

std::string DeviceLock::DevicePath(const std::string &storageDirectory, unsigned serial) {
    return sLockPath(storageDirectory, serial, "device");
}

std::string DeviceLock::SettingsPath(const std::string &storageDirectory, unsigned serial) {
    return sLockPath(storageDirectory, serial, "settings");
}

bool DeviceLock::Acquire(const std::string &path, uint32_t waitMs, bool *busy) {
    // Any lock this object held before is dropped first.
    Release();
    if (busy)
        *busy = false;
    // O_NOFOLLOW refuses a lock path that is a symbolic link instead of locking its target.
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return false;
    uint32_t waited = 0;
    for (;;) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
            fd_ = fd;
            return true;
        }
        // With waitMs 100 the lock is tried at 0, 20, ... 100 ms, six tries; with 0 it is tried
        // once. Any other error ends the wait at once.
        if ((errno != EWOULDBLOCK && errno != EINTR) || waited >= waitMs)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(kRetryMs));
        waited += kRetryMs;
    }
    if (busy)
        *busy = errno == EWOULDBLOCK || errno == EINTR;
    close(fd);
    return false;
}

void DeviceLock::Release() {
    if (fd_ >= 0) {
        close(fd_); // closing the only descriptor drops the lock
        fd_ = -1;
    }
}
