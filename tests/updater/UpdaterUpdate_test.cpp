// The loader and firmware phases of an update (_transfer_loader, _transfer_firmware) against
// the module peer over TCP: the lines the user sees and what reaches the device.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "../app/RecordingDisplay.h"
#include "../objects/ObjectsPeer.h"
#include "BirdFile.h"
#include "Updater.h"
#include "UpdaterEntity.h"
#include "UpdaterHelpers.h"

using namespace objects_test;

namespace {

// Runs each test against the module peer in upgrade mode, with a fresh temporary directory for the
// BIRD image. The module, serial and peer members come from PeerTest.
class TransferTest : public PeerTest {
protected:
    // The base SetUp runs first so the peer can take "upgrade on". mkdtemp rewrites the X's in
    // place, so the template must be a writable array, not a literal.
    void SetUp() override {
        PeerTest::SetUp();
        char name[] = "/tmp/updtransferXXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir = name;
        ASSERT_TRUE(peer.ok("upgrade on"));
    }
    // The directory goes before the base teardown, and a failed removal is recorded as a failure
    // instead of stopping the teardown.
    void TearDown() override {
        if (std::system(("rm -rf '" + dir + "'").c_str()) != 0)
            ADD_FAILURE() << "could not remove " << dir;
        PeerTest::TearDown();
    }

    // A BIRD file built by the peers' builder: loader and firmware as (address, size) lists.
    BirdFile makeBird(const std::string &loaders, const std::string &firmware) {
        // One fixed name, so a second makeBird in the same test would overwrite the first image.
        std::string path = dir + "/image.bird";
        // The two lists are spliced in as Python expressions, so "[]" gives an image with no
        // blocks of that kind.
        std::string script = "import sys; sys.path.insert(0, '" + std::string(PEERS_DIR) +
                             "'); import birdfile as b; "
                             "b.make_bird('" +
                             path +
                             "', build=7, model='AnalogScope', "
                             "loader=[(a, b.synthetic_image(n, a)) for a, n in " +
                             loaders +
                             "], firmware=[(a, b.synthetic_image(n, a + 1)) for a, n in " +
                             firmware + "])";
        // The script holds only single quotes, so wrapping it in double quotes needs no escaping.
        std::string command = "python3 -c \"" + script + "\"";
        // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a
        // value. A failed build still goes on to open the path.
        EXPECT_EQ(std::system(command.c_str()), 0);
        return BirdFile(path);
    }

    // Splits the peer's reply into key=value words; words without '=' are skipped, and a repeated
    // key keeps its last value. A missing key read with [] later gives "".
    std::map<std::string, std::string> status() {
        std::map<std::string, std::string> out;
        std::istringstream words(peer.control("upgrade-status"));
        std::string word;
        while (words >> word) {
            auto eq = word.find('=');
            if (eq != std::string::npos)
                out[word.substr(0, eq)] = word.substr(eq + 1);
        }
        return out;
    }

    std::string dir;
    RecordingDisplay display;
};

// The sizes shown are 4 more than the builder's (300 gives 304, 30 gives 34), and the total adds
// the shown sizes: 304 + 34 = 338.
TEST_F(TransferTest, LoaderBlocksThenLoad) {
    BirdFile image = makeBird("[(0x10000000, 300), (0x10001000, 30)]", "[]");
    ASSERT_EQ(image.FindBlocks(BirdFile::BLOCK_LOADER).size(), 2u);
    EXPECT_EQ(_transfer_loader(display, *module, image), aErrNone);
    EXPECT_EQ(display.texts(),
              (std::vector<std::string>{
                  "Transferring loader to device", "Transferring loader block 1 of 2, 304 bytes",
                  "Transferring loader block 2 of 2, 34 bytes",
                  "Transferred 2 blocks, 338 total bytes", "Starting Load on Device"}));
    EXPECT_EQ(status()["load"], "1");
}

// The first block's checksum is spoiled, so the block after it is still counted as block 1. Only
// that one block of 34 bytes is totalled, and LOAD is never sent (load=0).
TEST_F(TransferTest, LoaderWithABlockThatFailedIsNotStarted) {
    BirdFile image = makeBird("[(0x10000000, 300), (0x10001000, 30)]", "[]");
    ASSERT_TRUE(peer.ok("upgrade-corrupt-sum 1"));
    EXPECT_EQ(_transfer_loader(display, *module, image), aErrInvalidOption);
    // The block after a failed one shows the same number again.
    EXPECT_EQ(display.texts(),
              (std::vector<std::string>{"Transferring loader to device",
                                        "Transferring loader block 1 of 2, 304 bytes",
                                        "Transferring loader block 1 of 2, 34 bytes",
                                        "Transferred 1 blocks, 34 total bytes"}));
    EXPECT_EQ(status()["load"], "0");
}

// A failed INIT shows nothing at all, not even the opening line, so that line only follows a
// successful INIT.
TEST_F(TransferTest, LoaderInitErrorEndsThePhase) {
    BirdFile image = makeBird("[(0x10000000, 30)]", "[]");
    ASSERT_TRUE(peer.ok("upgrade off"));
    EXPECT_EQ(_transfer_loader(display, *module, image), aErrTimeout);
    EXPECT_TRUE(display.lines.empty());
}

// The origin is taken before LOAD so the device can be followed after it restarts. The peer counts
// the builder's 1500 bytes, not the 1504 shown.
TEST_F(TransferTest, FirmwareGoesToTheLoaderTheDeviceRestartedInto) {
    // The device answers LOAD, drops its link and is back 200 ms later.
    BirdFile image = makeBird("[(0x10000000, 100)]", "[(0x0, 1500)]");
    const ModuleOrigin origin = _module_origin(*module, serial);
    ASSERT_EQ(_transfer_loader(display, *module, image), aErrNone);
    ASSERT_EQ(_follow_to_loader(display, *module, origin), LoadOutcome::Restarted);
    EXPECT_EQ(_transfer_firmware(display, *module, image, false, false), aErrNone);
    auto texts = display.texts();
    EXPECT_EQ(std::count_if(texts.begin(), texts.end(),
                            [](const std::string &t) { return t.rfind("  Retry", 0) == 0; }),
              0);
    auto s = status();
    EXPECT_EQ(s["write_bytes"], "1500");
    EXPECT_EQ(s["reboot"], "1");
}

// LoaderStart is called directly, so the firmware phase begins while the device is still down. Its
// first attempt fails, and one retry is enough.
TEST_F(TransferTest, FirstPrepareThatMeetsTheRestartIsAskedAgain) {
    BirdFile image = makeBird("[]", "[(0x0, 100)]");
    // LOAD without the wait of the loader phase: the firmware starts while the device is
    // down for 800 ms.
    ASSERT_TRUE(peer.ok("upgrade-timing 20 800"));
    UpdaterEntity entity;
    entity.init(module.get(), 0, true, false);
    ASSERT_EQ(entity.LoaderStart(), aErrNone);
    EXPECT_EQ(_transfer_firmware(display, *module, image, false, false), aErrNone);
    EXPECT_EQ(display.texts(),
              (std::vector<std::string>{"Transferring firmware block 1 of 1, 104 bytes",
                                        "Transferring firmware block 1 of 1, 104 bytes",
                                        "  Retry 1", "Transferred 1 blocks, 104 total bytes"}));
    auto s = status();
    EXPECT_EQ(s["write_bytes"], "100");
    EXPECT_EQ(s["mode"], "app"); // rebooted
}

// Only block 1 is announced: a refused PREPARE ends the phase before any data or REBOOT, yet the
// zero summary is still shown.
TEST_F(TransferTest, RefusedPrepareEndsTheFirmwareAtOnce) {
    BirdFile image = makeBird("[]", "[(0x0, 100), (0x4000, 100)]");
    ASSERT_TRUE(peer.ok("upgrade-mode loader"));
    ASSERT_TRUE(peer.ok("upgrade-refuse-prepare 1"));
    EXPECT_EQ(_transfer_firmware(display, *module, image, false, false), aErrInvalidOption);
    // A refused PREPARE is not retried, and nothing is rebooted.
    EXPECT_EQ(display.texts(),
              (std::vector<std::string>{"Transferring firmware block 1 of 2, 104 bytes",
                                        "Transferred 0 blocks, 0 total bytes"}));
    auto s = status();
    EXPECT_EQ(s["data"], "0");
    EXPECT_EQ(s["reboot"], "0");
}

// Five PREPAREs are sent; retries are numbered from 1, so the fifth attempt shows as "Retry 4".
TEST_F(TransferTest, BlockSizeZeroFailsAfterFiveAttempts) {
    BirdFile image = makeBird("[]", "[(0x0, 100)]");
    ASSERT_TRUE(peer.ok("upgrade-mode loader"));
    ASSERT_TRUE(peer.ok("upgrade-block-size 0"));
    EXPECT_EQ(_transfer_firmware(display, *module, image, false, false), aErrInvalidOption);
    auto s = status();
    EXPECT_EQ(s["prepare"], "5");
    EXPECT_EQ(s["data"], "0");
    auto texts = display.texts();
    ASSERT_GE(texts.size(), 2u);
    EXPECT_EQ(texts[texts.size() - 2], "  Retry 4");
    EXPECT_EQ(texts.back(), "Transferred 0 blocks, 0 total bytes");
}

// The device receives 2000 + 10 = 2010 bytes, while the lines show 2004 + 14 = 2018.
TEST_F(TransferTest, FirmwareThenReboot) {
    BirdFile image = makeBird("[]", "[(0x0, 2000), (0x8000, 10)]");
    ASSERT_TRUE(peer.ok("upgrade-mode loader"));
    EXPECT_EQ(_transfer_firmware(display, *module, image, false, false), aErrNone);
    EXPECT_EQ(display.texts(),
              (std::vector<std::string>{"Transferring firmware block 1 of 2, 2004 bytes",
                                        "Transferring firmware block 2 of 2, 14 bytes",
                                        "Transferred 2 blocks, 2018 total bytes"}));
    auto s = status();
    EXPECT_EQ(s["write_bytes"], "2010");
    EXPECT_EQ(s["reboot"], "1");
}

// After LOAD a device that left the USB bus is searched for again: 15 attempts at most, a
// pause after each failed one, a fresh USB context before the 3rd, 6th, 9th, 12th and 15th.
TEST(ReenumerateUsb, AttemptsRenewalsAndPauses) {
    // For example, backAt 6 gives 6 attempts, 2 renewals (before the 3rd and 6th), 5 pauses and
    // the result 6. backAt 0 never connects: 15 attempts, 5 renewals, 15 pauses and the result 0,
    // so the last failed attempt is paused after too.
    struct Case {
        unsigned backAt; // attempt at which the device is found; 0 = never
        unsigned attempts, renewals, pauses, result;
    };
    const Case cases[] = {
        {1, 1, 0, 0, 1}, {2, 2, 0, 1, 2},     {3, 3, 1, 2, 3},     {4, 4, 1, 3, 4},
        {6, 6, 2, 5, 6}, {14, 14, 4, 13, 14}, {15, 15, 5, 14, 15}, {0, 15, 5, 15, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("device back at attempt " + std::to_string(c.backAt));
        std::vector<std::string> events;
        unsigned attempts = 0;
        // All three callbacks append to one event log, so their order can be checked. Attempts
        // count from 1, so backAt 0 never matches.
        unsigned got = _reenumerate_usb(
            [&] {
                ++attempts;
                events.push_back("connect");
                return attempts == c.backAt;
            },
            [&] { events.push_back("renew"); }, [&] { events.push_back("pause"); });
        EXPECT_EQ(got, c.result);
        EXPECT_EQ(attempts, c.attempts);
        EXPECT_EQ(std::count(events.begin(), events.end(), "renew"), (long)c.renewals);
        EXPECT_EQ(std::count(events.begin(), events.end(), "pause"), (long)c.pauses);
        // The context is renewed right before every third attempt.
        unsigned seen = 0;
        for (size_t i = 0; i < events.size(); ++i) {
            if (events[i] != "connect")
                continue;
            ++seen;
            // The guard on i keeps the first event from reading before the log. A renewal must
            // come right before attempts 3, 6, 9, 12 and 15 and no others.
            bool renewed = i > 0 && events[i - 1] == "renew";
            EXPECT_EQ(renewed, seen % 3 == 0) << "attempt " << seen;
        }
    }
}

} // namespace
