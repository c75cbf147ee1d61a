// Advisory locks between runs of the tool on one machine: one per device, held by a run that
// talks to the device, and one per device's settings, held only while they are read, changed
// and saved. The system drops a lock when its holder ends, however it ends.
#ifndef _DeviceLock_H_
#define _DeviceLock_H_

#include <cstdint>
#include <string>

class DeviceLock {
public:
    DeviceLock() = default;
    ~DeviceLock();
    DeviceLock(const DeviceLock &) = delete;
    DeviceLock &operator=(const DeviceLock &) = delete;
    DeviceLock(DeviceLock &&other) noexcept;
    DeviceLock &operator=(DeviceLock &&other) noexcept;

    // The lock file of a device's runs and of its settings, in the storage directory.
    static std::string DevicePath(const std::string &storageDirectory, unsigned serial);
    static std::string SettingsPath(const std::string &storageDirectory, unsigned serial);

    // Takes the lock of path (creating its file), trying for up to waitMs. False when another
    // holder kept it that long (*busy set) or the file cannot be made (*busy cleared).
    bool Acquire(const std::string &path, uint32_t waitMs, bool *busy = nullptr);
    bool Held() const { return fd_ >= 0; }
    // Safe to call twice.
    void Release();

private:
    int fd_ = -1;
};

#endif
