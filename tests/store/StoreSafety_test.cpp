// Bad files in the store: too large to load, FIFOs, links out of the store, downloads that
// are not whole BIRD files, and the temporaries runs killed in their write window leave.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "BirdFile.h"
#include "BirdTestSupport.h"
#include "KeyValueStore.h"
#include "StoreFile.h"
#include "UpdaterStore.h"

using birdtest::readFile;
using birdtest::runBuilder;
using birdtest::TempDir;
using birdtest::writeFile;
namespace fs = std::filesystem;

namespace {

// Runs the action in a child process and reports whether it ended, successfully, within
// the time: a call that blocks on a FIFO would otherwise hang the whole test program.
bool endsWithin(const std::function<void()> &action, int seconds = 5) {
    // The action runs in a child, so a call that blocks forever hangs only the child.
    pid_t child = fork();
    if (child == 0) {
        // The default SIGALRM action ends the child one second after the parent's deadline, even
        // if it is never killed.
        alarm(unsigned(seconds) + 1);
        try {
            // Exit codes tell the outcomes apart: 3 for an exception, 2 for a failed expectation,
            // 0 for success. _exit skips the child's copy of the test runner's exit handling.
            action();
        } catch (...) {
            _exit(3);
        }
        // HasFailure reads the child's copy of the test state, so failures recorded before the
        // fork also count; a child's failed expectations print from the child and reach the parent
        // only through this exit code.
        _exit(::testing::Test::HasFailure() ? 2 : 0);
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    int status = 0;
    // Polls every 10 ms without blocking until the child ends or the deadline passes.
    while (waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            return false;
        }
        usleep(10000);
    }
    // Death by a signal or any nonzero exit counts as not ended successfully.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Returns the message of a runtime_error, marks any other std::exception with a prefix, and says
// when nothing was thrown; exceptions of other types propagate.
std::string thrownBy(const std::function<void()> &action) {
    try {
        action();
    } catch (const std::runtime_error &e) {
        return e.what();
    } catch (const std::exception &e) {
        return std::string("other exception: ") + e.what();
    }
    return "(nothing thrown)";
}

class StoreSafety : public ::testing::Test {
protected:
    void SetUp() override {
        UpdaterStore store(dir.path());
        // AddDevice creates the device folder in the store; later tests depend on its .settings
        // file being there.
        device = store.AddDevice(0x40F5849A);
        folder = dir / "40F5849A";
    }
    // Makes a valid BIRD file of build 100 with 256 × 8 = 2048 firmware bytes at 0x1000. It
    // returns the bytes and removes the source and the builder's script, so the folder holds only
    // what the test puts there.
    std::string good() {
        runBuilder(folder,
                   "b.make_bird('good.src', build=100, firmware=[(0x1000, bytes(range(256))*8)])");
        std::string bytes = readFile(folder + "/good.src");
        fs::remove(folder + "/good.src");
        fs::remove(folder + "/make_fixture.py");
        return bytes;
    }
    TempDir dir;
    // A second folder outside the store, used as the target of links.
    TempDir outside;
    UpdaterStoreItem device;
    std::string folder;
};

TEST_F(StoreSafety, AFileTooLargeToLoadIsRefusedBeforeItIsRead) {
    std::string path = folder + "/100.bird";
    writeFile(path, std::string("bird\x01\x01", 6));
    // 100 << 30 bytes makes a sparse 100 GB file; Open must refuse it from its size alone, before
    // reading.
    ASSERT_EQ(truncate(path.c_str(), off_t(100) << 30), 0); // sparse, 100 GB
    BirdFile bird;
    EXPECT_FALSE(bird.Open(path));
    EXPECT_NE(bird.Failure().find("bytes long"), std::string::npos) << bird.Failure();
    EXPECT_EQ(thrownBy([&] { device.ReadBirdFile("100.bird"); }), "Failed to load bird data");
    // Just over the largest size whose block data can inflate into a 32-bit buffer.
    ASSERT_EQ(truncate(path.c_str(), off_t(StoreFile::kMaxBirdFileSize + 1)), 0);
    EXPECT_FALSE(bird.Open(path));
    EXPECT_NE(bird.Failure().find("bytes long"), std::string::npos) << bird.Failure();
}

TEST_F(StoreSafety, AFifoNeverBlocksTheReaders) {
    // Opening a FIFO for reading blocks until a writer appears, so every reader below runs through
    // endsWithin.
    ASSERT_EQ(mkfifo((folder + "/100.bird").c_str(), 0644), 0);
    fs::remove(folder + "/.settings");
    ASSERT_EQ(mkfifo((folder + "/.settings").c_str(), 0644), 0);
    EXPECT_TRUE(endsWithin([&] { EXPECT_FALSE(BirdFile::VerifyFile(folder + "/100.bird")); }));
    EXPECT_TRUE(endsWithin([&] {
        EXPECT_EQ(thrownBy([&] { device.ReadBirdFile("100.bird"); }),
                  "Invalid bird " + folder + "/100.bird");
    }));
    EXPECT_TRUE(endsWithin([&] {
        BirdFile bird;
        EXPECT_FALSE(bird.Open(folder + "/100.bird"));
        EXPECT_EQ(bird.Failure(), "it is not a regular file");
    }));
    EXPECT_TRUE(endsWithin([&] {
        KeyValueStore settings;
        // A settings file that is a FIFO loads as not found instead of blocking.
        EXPECT_EQ(settings.Load((folder + "/.settings").c_str()), aErrNotFound);
    }));
    EXPECT_TRUE(endsWithin([&] {
        UpdaterStore store(dir.path());
        UpdaterStoreItem item;
        EXPECT_TRUE(store.FindDevice(0x40F5849A, &item));
    }));
    // What is not the store's own regular file is left as it was.
    EXPECT_TRUE(fs::is_fifo(folder + "/.settings"));
}

TEST_F(StoreSafety, LinksOutOfTheStoreAreNotFollowed) {
    writeFile(outside / "real.bird", good());
    // The link points to a valid BIRD file, yet the store still rejects it as invalid rather than
    // following it.
    fs::create_symlink(outside / "real.bird", folder + "/100.bird");
    EXPECT_EQ(thrownBy([&] { device.ReadBirdFile("100.bird"); }),
              "Invalid bird " + folder + "/100.bird");

    // A settings file that is a link is not read through it.
    writeFile(outside / "settings", "LATEST_DOWNLOAD=7.bird\n");
    fs::remove(folder + "/.settings");
    fs::create_symlink(outside / "settings", folder + "/.settings");
    KeyValueStore settings((folder + "/.settings").c_str());
    EXPECT_EQ(settings["LATEST_DOWNLOAD"], nullptr);

    // A device folder that is a link is neither found nor used.
    fs::create_directory(outside / "dev");
    // The link target is an empty folder outside the store; lookup fails, AddDevice throws, and no
    // settings file is created in the target.
    fs::create_directory_symlink(outside / "dev", dir / "11111111");
    UpdaterStore store(dir.path());
    UpdaterStoreItem item;
    EXPECT_FALSE(store.FindDevice(0x11111111, &item));
    EXPECT_NE(thrownBy([&] { store.AddDevice(0x11111111); }).find("is a symbolic link"),
              std::string::npos);
    EXPECT_FALSE(fs::exists(outside / "dev/.settings"));
}

TEST_F(StoreSafety, ListingBuildsWritesNothingIntoSubfolders) {
    fs::create_directory(folder + "/sub");
    fs::create_directory(outside / "target");
    fs::create_directory_symlink(outside / "target", folder + "/linked");
    UpdaterStore store(dir.path());
    std::vector<UpdaterStoreItem> items;
    // One plain subfolder and one linked subfolder are present. The listing yields two items and
    // creates no settings file in either.
    EXPECT_TRUE(store.FindLocalBuilds(0x40F5849A, items));
    EXPECT_EQ(items.size(), 2u);
    EXPECT_FALSE(fs::exists(folder + "/sub/.settings"));
    EXPECT_FALSE(fs::exists(outside / "target/.settings"));
}

TEST_F(StoreSafety, StoreBirdFileKeepsOnlyWholeUsableFiles) {
    std::string bytes = good();
    struct Case {
        const char *what;
        std::string data;
        const char *reason;
    } cases[] = {
        {"half a file", bytes.substr(0, bytes.size() / 2), "does not load"},
        {"HTML", "<html>Not found</html>\n", "not a BIRD file"},
        {"junk", std::string(100000, '\x5A'), "not a BIRD file"},
        {"a block cut short", std::string(), "block data is damaged: block 3 of 3 is cut short"},
        {"another build", std::string(), "stored as 100.bird but holds build 101"},
        {"overlapping images", std::string(), "overlaps block 2 (firmware)"},
    };
    // The three damaged cases need the builder, so their data is filled in here. The extra block
    // declares length 400 but holds 12 bytes.
    runBuilder(folder, "b.make_bird('bad.src', build=100, firmware=[(0, bytes(64))], "
                       "extra_blocks=[b.Block(1, bytes(12), length=400)])");
    cases[3].data = readFile(folder + "/bad.src");
    runBuilder(folder, "b.make_bird('bad.src', build=101, firmware=[(0x1000, bytes(64))])");
    cases[4].data = readFile(folder + "/bad.src");
    // Images of 64 bytes at 0x1000 and 0x1020 overlap: the first ends at 0x1040, past the start of
    // the second.
    runBuilder(folder, "b.make_bird('bad.src', build=100, firmware=[(0x1000, bytes(64)), "
                       "(0x1020, bytes(64))])");
    cases[5].data = readFile(folder + "/bad.src");
    fs::remove(folder + "/bad.src");
    // Each bad input must give aErrParse, a reason with the expected phrase, and no 100.bird left
    // behind.
    for (const Case &c : cases) {
        std::string reason;
        EXPECT_EQ(device.StoreBirdFile("100.bird", reinterpret_cast<const uint8_t *>(c.data.data()),
                                       c.data.size(), reason),
                  aErrParse)
            << c.what;
        EXPECT_NE(reason.find(c.reason), std::string::npos) << c.what << ": " << reason;
        EXPECT_FALSE(fs::exists(folder + "/100.bird")) << c.what;
    }
    std::string reason;
    EXPECT_EQ(device.StoreBirdFile("100.bird", reinterpret_cast<const uint8_t *>(bytes.data()),
                                   bytes.size(), reason),
              aErrNone)
        << reason;
    EXPECT_EQ(readFile(folder + "/100.bird"), bytes);
    // After the good store, no ".part" temporary remains in the folder.
    for (const auto &entry : fs::directory_iterator(folder))
        EXPECT_EQ(entry.path().filename().string().find(".part"), std::string::npos);
}

TEST_F(StoreSafety, ATemporaryThatIsALinkIsNeverWrittenThrough) {
    std::string bytes = good();
    writeFile(outside / "victim", "precious");
    // Both temporary names, with and without this process's id, are links to the victim before the
    // store runs.
    fs::create_symlink(outside / "victim", folder + "/.100.bird.part");
    fs::create_symlink(outside / "victim",
                       folder + "/.100.bird." + std::to_string(getpid()) + ".part");
    std::string reason;
    EXPECT_EQ(device.StoreBirdFile("100.bird", reinterpret_cast<const uint8_t *>(bytes.data()),
                                   bytes.size(), reason),
              aErrNone)
        << reason;
    // The victim still holds "precious" and 100.bird is a regular file with the new bytes, so
    // neither link was written through.
    EXPECT_EQ(readFile(outside / "victim"), "precious");
    EXPECT_FALSE(fs::is_symlink(folder + "/100.bird"));
    EXPECT_EQ(readFile(folder + "/100.bird"), bytes);
}

TEST_F(StoreSafety, StaleTemporariesOfEndedRunsAreRemoved) {
    // A process id that is surely not running: a child that has been reaped.
    pid_t gone = fork();
    if (gone == 0)
        _exit(0);
    // Reaped, so its id belongs to no running process.
    waitpid(gone, nullptr, 0);
    // The parent (the test runner) stands for another run still writing; this process's own
    // id can only come from a dead run.
    std::string mine = std::to_string(getpid()), other = std::to_string(getppid()),
                dead = std::to_string(gone);
    const char *stale[] = {".100.bird.part", ".200.bird.part"};
    for (const char *name : stale)
        writeFile(folder + "/" + name, "x");
    writeFile(folder + "/.100.bird." + dead + ".part", "x");
    writeFile(folder + "/.settings.tmp." + dead + ".1", "x");
    writeFile(folder + "/.100.bird." + mine + ".part", "x");
    writeFile(folder + "/.100.bird." + other + ".part", "live");
    writeFile(folder + "/.settings.tmp." + other + ".1", "live");
    writeFile(folder + "/.hidden", "kept");
    writeFile(folder + "/7.bird", "kept");
    device.RemoveStaleTemporaries();
    std::vector<std::string> left;
    for (const auto &entry : fs::directory_iterator(folder))
        left.push_back(entry.path().filename().string());
    std::sort(left.begin(), left.end());
    // Temporaries without an id, with the dead id or with this process's id are removed. Those
    // with the parent's id, the settings file and other files stay.
    EXPECT_EQ(left,
              (std::vector<std::string>{".100.bird." + other + ".part", ".hidden", ".settings",
                                        ".settings.tmp." + other + ".1", "7.bird"}));
}

TEST_F(StoreSafety, BuildFieldsBeyond32BitsAreNotWrapped) {
    runBuilder(folder,
               "b.make_bird('big.bird', build='999999999999999', firmware=[(0, bytes(8))])\n"
               "b.make_bird('max.bird', build='4294967295', firmware=[(0, bytes(8))])\n"
               "b.make_bird('over.bird', build='4294967296', firmware=[(0, bytes(8))])");
    // A build text of 15 digits does not fit 32 bits, so GetBuild gives 0 instead of a wrapped
    // value, and GetBuildField keeps the text.
    EXPECT_EQ(BirdFile(folder + "/big.bird").GetBuild(), 0u);
    EXPECT_EQ(BirdFile(folder + "/big.bird").GetBuildField(), "999999999999999");
    EXPECT_EQ(BirdFile(folder + "/max.bird").GetBuild(), 4294967295u);
    // 4294967295 is the largest 32-bit value and is kept; 4294967296 is one more and gives 0.
    EXPECT_EQ(BirdFile(folder + "/over.bird").GetBuild(), 0u);
}

TEST_F(StoreSafety, LoadFailuresNameTheReason) {
    runBuilder(folder, "b.make_expanding('x8plus1.bird', extra=1)\n"
                       "data = b.make_bird(firmware=[(0, bytes(100))]).to_bytes()\n"
                       "open('cut.bird', 'wb').write(data[:20])");
    BirdFile bird;
    EXPECT_FALSE(bird.Open(folder + "/x8plus1.bird"));
    EXPECT_EQ(bird.Failure(),
              "its block data expands to more than eight times its compressed size");
    EXPECT_FALSE(bird.Open(folder + "/cut.bird"));
    EXPECT_EQ(bird.Failure(), "its compressed data is truncated or damaged");
    EXPECT_FALSE(bird.Open(folder + "/none.bird"));
    // For a missing file the reason is the system's text.
    EXPECT_EQ(bird.Failure(), "No such file or directory");
}

} // namespace
