// Store slots and factory data of Link against the module peer: chunking, checksum echoes,
// handles closed on every path, and the device's refusals.
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "ObjectsPeer.h"

using namespace objects_test;
using Veltrona::Corvantis::Link;

namespace {

// Clears the peer's received log in SetUp, so received(n) returns only the packets the test itself
// caused.
class LinkStoreTest : public PeerTest {
protected:
    void SetUp() override {
        PeerTest::SetUp();
        link = module->getLink();
        clearLog();
    }
    // The sub-commands of the store slot requests the peer saw.
    std::string trace() { return peer.control("slot-trace"); }
    Link *link = nullptr;
};

// Byte i is 0xA0 + 7*i cut to 8 bits; for example i=1 gives 0xA7 and i=14 gives 0x102, which is
// stored as 0x02. A dropped or reordered chunk therefore changes the compared bytes.
std::vector<uint8_t> pattern(size_t n) {
    std::vector<uint8_t> bytes(n);
    for (size_t i = 0; i < n; ++i)
        bytes[i] = static_cast<uint8_t>(0xA0 + i * 7);
    return bytes;
}

// Uppercase two-digit hex with single spaces between bytes, the format of the peer's replies; part
// holds a space, two digits and the NUL.
std::string hexOf(const std::vector<uint8_t> &bytes) {
    std::string out;
    char part[4];
    for (uint8_t b : bytes) {
        snprintf(part, sizeof part, out.empty() ? "%02X" : " %02X", b);
        out += part;
    }
    return out;
}

// The same hex with the spaces removed, which is the form the slot-define and factory-set controls
// take.
std::string compact(const std::vector<uint8_t> &bytes) {
    std::string h = hexOf(bytes), out;
    for (char c : h)
        if (c != ' ')
            out += c;
    return out;
}

} // namespace

// 60 bytes go out as chunks of 25, 25 and 10, so the trace shows the open, three chunk writes and
// the close.
TEST_F(LinkStoreTest, LoadSendsChunksOf25AckedBySumThenCloses) {
    ASSERT_TRUE(peer.ok("slot-define 1 2 100"));
    const std::vector<uint8_t> data = pattern(60);
    EXPECT_EQ(link->loadStoreSlot(6, 1, 2, data.data(), data.size()), aErrNone);
    EXPECT_EQ(trace(), "OK 4 7 7 7 8");
    EXPECT_EQ(peer.control("slot-get 1 2"), "OK " + hexOf(data));
    std::vector<std::string> log = received(5);
    ASSERT_EQ(log.size(), 5u);
    // Data sizes 3 + 25, 3 + 25, 3 + 10.
    EXPECT_EQ(log[1].substr(0, 14), "06 1C 04 07 01");
    EXPECT_EQ(log[2].substr(0, 14), "06 1C 04 07 01");
    EXPECT_EQ(log[3].substr(0, 14), "06 0D 04 07 01");
    EXPECT_EQ(log[4], "06 03 04 08 01");
}

// When the device refuses the open, the call returns aErrMedia and sends neither a chunk nor a
// close.
TEST_F(LinkStoreTest, RefusedOpenIsMediaWithoutChunkOrClose) {
    ASSERT_TRUE(peer.ok("slot-define 1 2 100"));
    ASSERT_TRUE(peer.ok("slot-refuse-open on"));
    const std::vector<uint8_t> data = pattern(30);
    EXPECT_EQ(link->loadStoreSlot(6, 1, 2, data.data(), data.size()), aErrMedia);
    EXPECT_EQ(trace(), "OK 4");
}

// The bad checksum echo on the first chunk ends the load with aErrIO, and the close is still sent.
TEST_F(LinkStoreTest, WrongChecksumEchoIsIOAndStillCloses) {
    ASSERT_TRUE(peer.ok("slot-define 1 2 100"));
    ASSERT_TRUE(peer.ok("slot-bad-sum on"));
    const std::vector<uint8_t> data = pattern(60);
    EXPECT_EQ(link->loadStoreSlot(6, 1, 2, data.data(), data.size()), aErrIO);
    EXPECT_EQ(trace(), "OK 4 7 8"); // the first error ends the chunking
}

// With 30 bytes of capacity, the first 25-byte chunk fits and the second 15-byte chunk does not;
// the device's code comes back as aErrSize, followed by the close.
TEST_F(LinkStoreTest, ChunkErrorReplyGivesTheDeviceCodeAndCloses) {
    ASSERT_TRUE(peer.ok("slot-define 1 2 30")); // the second chunk does not fit
    const std::vector<uint8_t> data = pattern(40);
    EXPECT_EQ(link->loadStoreSlot(6, 1, 2, data.data(), data.size()), aErrSize);
    EXPECT_EQ(trace(), "OK 4 7 7 8");
}

// Muting sub-command 7 leaves the first chunk unanswered, which gives aErrTimeout; the close is
// still sent.
TEST_F(LinkStoreTest, SilentChunkIsTimeoutAndStillCloses) {
    ASSERT_TRUE(peer.ok("slot-define 1 2 100"));
    ASSERT_TRUE(peer.ok("slot-mute 7 on"));
    const std::vector<uint8_t> data = pattern(10);
    EXPECT_EQ(link->loadStoreSlot(6, 1, 2, data.data(), data.size()), aErrTimeout);
    EXPECT_EQ(trace(), "OK 4 7 8");
}

// The 10-byte buffer fills from the 40-byte slot, count reports the 10 bytes copied, the result is
// aErrOverrun, and the handle is closed after the single read.
TEST_F(LinkStoreTest, UnloadIntoSmallBufferReadsItClosesAndOverruns) {
    const std::vector<uint8_t> data = pattern(40);
    ASSERT_TRUE(peer.ok("slot-define 3 4 64 " + compact(data)));
    uint8_t buffer[10] = {};
    size_t count = 0;
    EXPECT_EQ(link->unloadStoreSlot(6, 3, 4, buffer, sizeof buffer, &count), aErrOverrun);
    EXPECT_EQ(count, 10u);
    EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 10),
              std::vector<uint8_t>(data.begin(), data.begin() + 10));
    EXPECT_EQ(trace(), "OK 2 3 6 8");
}

// Reads repeat until the 60 stored bytes are drained; the trace shows three read requests between
// the open and the close.
TEST_F(LinkStoreTest, UnloadReadsTheWholeSlot) {
    const std::vector<uint8_t> data = pattern(60);
    ASSERT_TRUE(peer.ok("slot-define 3 4 64 " + compact(data)));
    std::vector<uint8_t> buffer(100);
    size_t count = 0;
    EXPECT_EQ(link->unloadStoreSlot(6, 3, 4, buffer.data(), buffer.size(), &count), aErrNone);
    ASSERT_EQ(count, 60u);
    buffer.resize(count);
    EXPECT_EQ(buffer, data);
    EXPECT_EQ(trace(), "OK 2 3 6 6 6 8");
}

// The capacity comes from the slot definition (300) and the size from the stored bytes (5); a null
// output pointer is refused as aErrParam. After disconnect, calls answer aErrConnection.
TEST_F(LinkStoreTest, CapacityAndSizeAndTheirFailures) {
    ASSERT_TRUE(peer.ok("slot-define 1 2 300 0102030405"));
    size_t value = 0;
    EXPECT_EQ(link->storeSlotCapacity(6, 1, 2, &value), aErrNone);
    EXPECT_EQ(value, 300u);
    EXPECT_EQ(link->storeSlotSize(6, 1, 2, &value), aErrNone);
    EXPECT_EQ(value, 5u);
    EXPECT_EQ(link->storeSlotSize(6, 1, 2, nullptr), aErrParam);
    // An unknown slot: the device's error code (aErrRange) from the fifth data byte.
    EXPECT_EQ(link->storeSlotCapacity(6, 1, 9, &value), aErrRange);
    ASSERT_TRUE(peer.ok("slot-mute 2 on"));
    EXPECT_EQ(link->storeSlotSize(6, 1, 2, &value), aErrTimeout);
    module->disconnect();
    EXPECT_EQ(link->storeSlotSize(6, 1, 2, &value), aErrConnection);
}

// Each write carries up to 26 bytes after two header bytes: 0x1C is 28 (2+26) and 0x0A is 10
// (2+8); the closing request carries the total 0x003C, which is 60.
TEST_F(LinkStoreTest, FactoryDataRoundTripAcrossFullReplies) {
    const std::vector<uint8_t> data = pattern(60); // 26 + 26 + 8
    EXPECT_EQ(link->setFactoryData(6, 3, data.data(), data.size()), aErrNone);
    EXPECT_EQ(peer.control("factory-get 3"), "OK " + hexOf(data));
    std::vector<std::string> log = received(4);
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[0].substr(0, 11), "06 1C 5E 53"); // item 3 + write + first
    EXPECT_EQ(log[1].substr(0, 11), "06 1C 5E 13");
    EXPECT_EQ(log[2].substr(0, 11), "06 0A 5E 13");
    EXPECT_EQ(log[3], "06 04 5E 20 00 3C"); // closing request with the total

    std::vector<uint8_t> buffer(100);
    size_t count = 0;
    EXPECT_EQ(link->getFactoryData(6, 3, buffer.data(), buffer.size(), &count), aErrNone);
    ASSERT_EQ(count, 60u);
    buffer.resize(count);
    EXPECT_EQ(buffer, data);
}

// A buffer exactly as long as the data still returns aErrOverrun, so getFactoryData needs at least
// one spare byte; 21 bytes for 20 succeeds.
TEST_F(LinkStoreTest, FactoryDataCapacityEqualToLengthOverruns) {
    const std::vector<uint8_t> data = pattern(20);
    ASSERT_TRUE(peer.ok("factory-set 2 " + compact(data)));
    std::vector<uint8_t> buffer(20);
    size_t count = 0;
    EXPECT_EQ(link->getFactoryData(6, 2, buffer.data(), buffer.size(), &count), aErrOverrun);
    buffer.resize(21);
    EXPECT_EQ(link->getFactoryData(6, 2, buffer.data(), buffer.size(), &count), aErrNone);
    EXPECT_EQ(count, 20u);
}

// The peer's error code 28 maps to aErrInvalidEntity for both get and set; a muted peer makes set
// time out.
TEST_F(LinkStoreTest, FactoryDataErrorsAndSilence) {
    ASSERT_TRUE(peer.ok("factory-error 28"));
    uint8_t buffer[64];
    size_t count = 0;
    EXPECT_EQ(link->getFactoryData(6, 1, buffer, sizeof buffer, &count), aErrInvalidEntity);
    const uint8_t data[4] = {1, 2, 3, 4};
    EXPECT_EQ(link->setFactoryData(6, 1, data, sizeof data), aErrInvalidEntity);
    ASSERT_TRUE(peer.ok("factory-error 0"));
    ASSERT_TRUE(peer.ok("factory-mute on"));
    EXPECT_EQ(link->setFactoryData(6, 1, data, sizeof data), aErrTimeout);
}

// The status byte of a close acknowledgment is the device's note, not an error; every byte is
// a handle the device may give.
struct SlotCase {
    // Used as the test-name suffix by the name generator below, so each value must be a unique
    // valid identifier.
    const char *name;
    // Peer controls applied before the round trip, each checked for an OK answer.
    std::vector<std::string> controls;
};

class LinkStoreSlotAcks : public LinkStoreTest, public ::testing::WithParamInterface<SlotCase> {};

// The expected trace is a 30-byte load (open, two chunks, close) followed by an unload (open, size
// query, two reads, close), whatever the close status or handle byte.
TEST_P(LinkStoreSlotAcks, CompletedWriteAndReadSucceed) {
    for (const std::string &control : GetParam().controls)
        ASSERT_TRUE(peer.ok(control)) << control;
    ASSERT_TRUE(peer.ok("slot-define 1 2 100"));
    const std::vector<uint8_t> data = pattern(30);
    EXPECT_EQ(link->loadStoreSlot(6, 1, 2, data.data(), data.size()), aErrNone);
    EXPECT_EQ(peer.control("slot-get 1 2"), "OK " + hexOf(data));
    std::vector<uint8_t> buffer(64);
    size_t count = 0;
    EXPECT_EQ(link->unloadStoreSlot(6, 1, 2, buffer.data(), buffer.size(), &count), aErrNone);
    ASSERT_EQ(count, data.size());
    buffer.resize(count);
    EXPECT_EQ(buffer, data);
    EXPECT_EQ(trace(), "OK 4 7 7 8 2 3 6 6 8");
}

// The lambda names each instance after SlotCase::name.
INSTANTIATE_TEST_SUITE_P(
    LinkStore, LinkStoreSlotAcks,
    ::testing::Values(SlotCase{"StatusZero", {}},
                      SlotCase{"NonzeroCloseStatus", {"slot-close-status 0x2A"}},
                      SlotCase{"HandleFF", {"slot-next-handle 0xFF"}},
                      SlotCase{"HandleFFAndStatus",
                               {"slot-next-handle 0xFF", "slot-close-status 1"}}),
    [](const ::testing::TestParamInfo<SlotCase> &info) { return info.param.name; });

// The closing request names no item: its reply carries item bits 0 (the peer's default); a
// device that echoes the closing byte 0x20 is understood as well.
TEST_F(LinkStoreTest, FactoryDataClosingReplyIsMatchedOnItsItemBits) {
    const std::vector<uint8_t> data = pattern(30);
    // Each round runs once with the peer echoing the closing byte and once without, and leaves the
    // peer's reply rule cleared at the end.
    for (const char *echo : {"off", "on"}) {
        ASSERT_TRUE(peer.ok(std::string("factory-close-echo ") + echo));
        EXPECT_EQ(link->setFactoryData(6, 4, data.data(), data.size()), aErrNone) << echo;
        EXPECT_EQ(peer.control("factory-get 4"), "OK " + hexOf(data)) << echo;
        std::vector<uint8_t> buffer(64);
        size_t count = 0;
        EXPECT_EQ(link->getFactoryData(6, 4, buffer.data(), buffer.size(), &count), aErrNone)
            << echo;
        EXPECT_EQ(count, data.size()) << echo;
        // A closing refusal carries the device's code.
        const std::string refusal = std::string(echo) == "on" ? "A0" : "80";
        // When the peer sees the closing request, it answers with this packet; its last byte 0x1C
        // is 28, the same code that factory-error 28 turned into aErrInvalidEntity above.
        ASSERT_TRUE(peer.ok("reply 06045E20 06035E" + refusal + "1C"));
        EXPECT_EQ(link->setFactoryData(6, 5, data.data(), 3), aErrInvalidEntity) << echo;
        // Clearing the reply rule keeps it from answering in the next round.
        ASSERT_TRUE(peer.ok("reply-clear"));
    }
}
