// The per-device lock between runs and the settings saved under it: a second holder waits
// and gives up, a released lock is free again, and a settings update keeps the keys another
// run saved meanwhile.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "DeviceLock.h"
#include "KeyValueStore.h"
#include "UpdaterStore.h"

namespace {

class DeviceLockTest : public ::testing::Test {
protected:
    void SetUp() override {
        char name[] = "/tmp/devicelockXXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir = name;
    }
    void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }

    // Whether another process can take the lock within waitMs.
    bool otherProcessGets(const std::string &path, uint32_t waitMs) {
        pid_t pid = fork();
        if (pid == 0) {
            DeviceLock lock;
            _exit(lock.Acquire(path, waitMs) ? 0 : 1);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

    std::string dir;
};

TEST_F(DeviceLockTest, SecondHolderWaitsThenGivesUpAndGetsItOnceReleased) {
    const std::string path = DeviceLock::DevicePath(dir, 0x40F5849A);
    EXPECT_EQ(path, dir + "/.40F5849A.device.lock");
    DeviceLock lock;
    ASSERT_TRUE(lock.Acquire(path, 0));
    auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(otherProcessGets(path, 300));
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(280));
    // The settings lock of the same device is another lock.
    EXPECT_TRUE(otherProcessGets(DeviceLock::SettingsPath(dir, 0x40F5849A), 0));
    lock.Release();
    lock.Release();
    EXPECT_TRUE(otherProcessGets(path, 0));
}

TEST_F(DeviceLockTest, SettingsUpdateKeepsKeysSavedMeanwhile) {
    UpdaterStore store(dir);
    UpdaterStoreItem mine = store.AddDevice(0x40F5849A);
    // Another run saves its key after this one loaded the settings.
    UpdaterStoreItem theirs = store.AddDevice(0x40F5849A);
    theirs.settings.Add("LATEST_DOWNLOAD", "99530000.bird");
    ASSERT_EQ(theirs.settings.Save(), aErrNone);
    const std::string lock = DeviceLock::SettingsPath(dir, 0x40F5849A);
    ASSERT_EQ(mine.UpdateSettings({{"LATEST_TRANSFER", "99528558.bird"}}, lock), aErrNone);
    KeyValueStore saved(mine.settings.FileName().c_str());
    EXPECT_EQ(saved.GetString("LATEST_DOWNLOAD"), "99530000.bird");
    EXPECT_EQ(saved.GetString("LATEST_TRANSFER"), "99528558.bird");
    EXPECT_EQ(mine.settings.GetString("LATEST_DOWNLOAD"), "99530000.bird");
}

} // namespace
