// Streaming of Link against the module peer: classification and decoding, subscriptions with
// wildcards, the latest values, and the callback thread under a fast stream.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "Entity.h"
#include "ObjectsPeer.h"
#include "aPacket.h"

using namespace objects_test;
using Veltrona::Corvantis::EntityClass;
using Veltrona::Corvantis::Link;

namespace {

// Builds a packet for module 6 from the given bytes; the caller owns it and must call
// aPacket_Destroy. The size is cut to uint8_t, so only up to 255 bytes fit.
aPacket *sPacket(std::vector<uint8_t> data) {
    return aPacket_CreateWithData(6, static_cast<uint8_t>(data.size()), data.data());
}

// A type-2 sample of command 0x10, option 5, index 1: 15 data bytes.
std::vector<uint8_t> sU16Sample() {
    // The eight bytes after 0x02 form the timestamp 0x1234, the next two the value 0xBEEF, and the
    // final 0 marks a sample rather than a byte string.
    return {0x10, 0x05, 0x41, 0x02, 0, 0, 0, 0, 0, 0, 0x12, 0x34, 0xBE, 0xEF, 0x00};
}

class LinkStreamTest : public PeerTest {
protected:
    void SetUp() override {
        PeerTest::SetUp();
        link = module->getLink();
        clearLog();
    }
    Link *link = nullptr;
};

// calls and wrongThread are atomic because the callback thread writes them while the test thread
// reads them; forbidden holds the test thread's id.
struct Counter {
    std::atomic<int> calls{0};
    std::atomic<bool> wrongThread{false};
    std::thread::id forbidden;
};

} // namespace

TEST(LinkStreamKeys, KeysAndTimestamps) {
    // The packed key reads, from the high byte down, subindex 3, module 6, command 0x10, option 5,
    // index 1, giving 0x0306100501.
    const uint64_t key = Link::createStreamKey(6, 0x10, 5, 1, 3);
    EXPECT_EQ(key, 0x0306100501ull);
    EXPECT_EQ(Link::getStreamKeyElement(key, Link::STREAM_KEY_MODULE_ADDRESS), 6);
    EXPECT_EQ(Link::getStreamKeyElement(key, Link::STREAM_KEY_CMD), 0x10);
    EXPECT_EQ(Link::getStreamKeyElement(key, Link::STREAM_KEY_OPTION), 5);
    EXPECT_EQ(Link::getStreamKeyElement(key, Link::STREAM_KEY_INDEX), 1);
    EXPECT_EQ(Link::getStreamKeyElement(key, Link::STREAM_KEY_SUBINDEX), 3);
    uint32_t high = 0, low = 0;
    // The 64-bit stamp splits into its upper and lower 32 bits.
    Link::getTimestampParts(0x0102030405060708ull, &high, &low);
    EXPECT_EQ(high, 0x01020304u);
    EXPECT_EQ(low, 0x05060708u);
}

TEST(LinkStreamKeys, SampleOfTheRightSizeDecodesOneByteMoreDoesNot) {
    aPacket *good = sPacket(sU16Sample());
    uint64_t stamp = 0;
    uint32_t value = 0;
    uint8_t sub = 9;
    EXPECT_TRUE(Link::isStreamSample(good));
    EXPECT_EQ(Link::getStreamSample(good, &stamp, &value, &sub), aErrNone);
    EXPECT_EQ(stamp, 0x1234u);
    EXPECT_EQ(value, 0xBEEFu);
    EXPECT_EQ(sub, 0);
    std::vector<uint8_t> longer = sU16Sample();
    // The extra byte goes in before the trailing 0, so only the length is wrong, and that is
    // enough to stop decoding with aErrPacket.
    longer.insert(longer.end() - 1, 0x77);
    aPacket *bad = sPacket(longer);
    EXPECT_FALSE(Link::isStreamSample(bad));
    EXPECT_EQ(Link::getStreamSample(bad, nullptr, nullptr, nullptr), aErrPacket);
    // A byte string (last byte not 0) and a packet that is no stream packet.
    aPacket *bytes = sPacket({0x10, 0x05, 0x41, 'a', 'b', 0x81});
    // A byte string is still a stream packet with a type, but it holds no numeric sample, so
    // getStreamSample reports aErrSize.
    Link::STREAM_PACKET type;
    EXPECT_TRUE(Link::getStreamPacketType(bytes, &type));
    EXPECT_EQ(type, Link::STREAM_PACKET_BYTES);
    EXPECT_EQ(Link::getStreamSample(bytes, nullptr, nullptr, nullptr), aErrSize);
    // The third byte differs from the 0x41 of the samples, and this packet is refused as
    // aErrPacket.
    aPacket *reply = sPacket({0x10, 0x05, 0x01, 0x02, 0, 0});
    EXPECT_EQ(Link::getStreamSample(reply, nullptr, nullptr, nullptr), aErrPacket);
    // A subindexed 32-bit sample: 18 data bytes.
    aPacket *sub32 = sPacket(
        {0x10, 0x05, 0x41, 0x07, 0x04, 0, 0, 0, 0, 0, 0, 0, 1, 0xDE, 0xAD, 0xBE, 0xEF, 0x00});
    EXPECT_EQ(Link::getStreamSample(sub32, &stamp, &value, &sub), aErrNone);
    EXPECT_EQ(value, 0xDEADBEEFu);
    EXPECT_EQ(sub, 4);
    // aPacket_Destroy takes the address of the pointer, so the loop needs a modifiable copy in p.
    for (aPacket *p : {good, bad, bytes, reply, sub32})
        aPacket_Destroy(&p);
}

TEST_F(LinkStreamTest, ModuleFFIsRefusedWithoutSending) {
    // Address 0xFF and an address other than the peer's module 6 are refused before anything is
    // sent: the peer counts no enable and logs nothing.
    EXPECT_EQ(link->enableStream(0xFF, 0x10, 5, 1, true), aErrParam);
    EXPECT_EQ(link->enableStream(7, 0x10, 5, 1, true), aErrParam);
    EXPECT_EQ(peer.control("stream-count"), "OK enable=0 disable=0");
    EXPECT_EQ(peer.status()["logged"], 0);
}

TEST_F(LinkStreamTest, WildcardSubscriptionRunsTheCallbackOnceAndServesTheValue) {
    Counter counter;
    counter.forbidden = std::this_thread::get_id();
    auto callback = [](const aPacket *, void *reference) -> uint8_t {
        Counter *c = static_cast<Counter *>(reference);
        if (std::this_thread::get_id() == c->forbidden)
            c->wrongThread = true;
        c->calls++;
        return 0;
    };
    EntityClass entity;
    entity.init(module.get(), 0x10, 1);
    // Option 0xFF subscribes to every option of command 0x10, index 1; the single enable packet
    // carries 0xFF in the option field.
    ASSERT_EQ(entity.registerOptionCallback(0xFF, true, callback, &counter), aErrNone);
    std::vector<std::string> log = received(1);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0], "06 07 5D 81 20 06 10 FF 01"); // enable, key module, command, any, index
    ASSERT_TRUE(peer.ok("stream-start 1 0 0x10:5:1:2"));
    ASSERT_TRUE(peer.ok("stream-wait 2000"));
    // Waits up to about one second for the first callback, then 50 ms more, so a second delivery
    // of the one sample would be counted.
    for (int i = 0; i < 200 && counter.calls.load() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(counter.calls.load(), 1);
    EXPECT_FALSE(counter.wrongThread.load());
    uint16_t value = 0;
    // The first read returns the streamed value without a request; the second read returns the
    // same value but as aErrStreamStale, because no new sample has arrived. The peer's log still
    // holds only the enable.
    EXPECT_EQ(entity.getUEI16(5, &value), aErrNone); // served from the table, nothing sent
    EXPECT_EQ(value, 1);
    EXPECT_EQ(entity.getUEI16(5, &value), aErrStreamStale);
    EXPECT_EQ(value, 1);
    EXPECT_EQ(peer.status()["logged"], 1);
    Link::StreamStatusEntry rows[4];
    size_t count = 0;
    EXPECT_EQ(entity.getStreamStatus(rows, 4, &count), aErrNone);
    ASSERT_EQ(count, 1u); // the subscription itself is not listed
    EXPECT_EQ(rows[0].key, Link::createStreamKey(6, 0x10, 5, 1, 0));
    EXPECT_EQ(rows[0].value, 1u);
    // Removing the wildcard subscription also drops the stored value of the key it covered, so the
    // lookup fails with aErrNotFound.
    ASSERT_EQ(entity.registerOptionCallback(0xFF, false, nullptr, nullptr), aErrNone);
    uint32_t gone = 0;
    EXPECT_EQ(link->getStreamValue(6, 0x10, 5, 1, 0, &gone), aErrNotFound);
}

TEST_F(LinkStreamTest, FilterLeavesOutOtherSubindexes) {
    ASSERT_EQ(link->enableStream(6, 0x10, 5, 1, true), aErrNone);
    ASSERT_TRUE(peer.ok("stream-start 2 0 0x10:5:1:5:3 0x10:5:1:5:4"));
    ASSERT_TRUE(peer.ok("stream-wait 2000"));
    // Polls until the subindex-4 sample has been recorded; by then the subindex-3 sample is in the
    // table as well.
    for (int i = 0; i < 200 && link->filterActiveStreamKeys(6, 0x10, 5, 1, 4, true).empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::vector<uint64_t> keys = link->filterActiveStreamKeys(6, 0x10, 5, 1, 3, true);
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(keys[0], Link::createStreamKey(6, 0x10, 5, 1, 3));
    // Subindex 0xFF matches three keys, one more than the two subindexes streamed.
    EXPECT_EQ(link->filterActiveStreamKeys(6, 0x10, 5, 1, 0xFF, true).size(), 3u);
    uint32_t value = 0;
    EXPECT_EQ(link->getStreamValue(6, 0x10, 5, 1, 4, &value), aErrNone);
    EXPECT_EQ(value, 2u);
}

TEST_F(LinkStreamTest, RefusedSubscriptionLeavesNoEntry) {
    // A refusal with code 29 becomes aErrInvalidOption; a muted peer gives aErrTimeout. In both
    // cases the table stays empty.
    ASSERT_TRUE(peer.ok("stream-refuse 29"));
    EXPECT_EQ(link->enableStream(6, 0x10, 5, 1, true), aErrInvalidOption);
    EXPECT_TRUE(link->filterActiveStreamKeys(6, 0xFF, 0xFF, 0xFF, 0xFF, true).empty());
    ASSERT_TRUE(peer.ok("stream-refuse 0"));
    ASSERT_TRUE(peer.ok("stream-mute on"));
    EXPECT_EQ(link->enableStream(6, 0x10, 5, 1, true), aErrTimeout);
    EXPECT_TRUE(link->filterActiveStreamKeys(6, 0xFF, 0xFF, 0xFF, 0xFF, true).empty());
    ASSERT_TRUE(peer.ok("stream-mute off"));
    uint8_t state = 9;
    EXPECT_EQ(link->isLinkStreaming(6, &state), aErrNone);
    // The muted enable still reached the device, so it reports streaming even though the link
    // recorded no subscription.
    EXPECT_EQ(state, 1); // the device saw an enable
}

// The peer streams as fast as the link carries while this thread subscribes, unsubscribes
// and reads values.
TEST_F(LinkStreamTest, FastStreamDeliversOnTheCallbackThreadOnly) {
    const int kSamples = 100000;
    Counter counter;
    counter.forbidden = std::this_thread::get_id();
    auto callback = [](const aPacket *, void *reference) -> uint8_t {
        Counter *c = static_cast<Counter *>(reference);
        if (std::this_thread::get_id() == c->forbidden)
            c->wrongThread = true;
        c->calls++;
        return 0;
    };
    // Subscribes to every option of command 0x10, index 1; the peer then streams three keys in
    // turn, one for each of options 5, 6 and 7.
    ASSERT_EQ(link->registerStreamCallback(6, 0x10, 0xFF, 1, true, callback, &counter), aErrNone);
    ASSERT_TRUE(peer.ok("stream-start " + std::to_string(kSamples) +
                        " 0 0x10:5:1:3 0x10:6:1:2 0x10:7:1:7:2"));
    // Meanwhile: a second subscription comes and goes, and values are read. The device's
    // acknowledgments queue behind the stream, so a change may time out; either way the
    // table follows (a failed subscription leaves nothing behind).
    uint32_t value = 0;
    for (int round = 0; round < 20; ++round) {
        aErr err = link->registerStreamCallback(6, 0x10, 6, 1, true, callback, &counter);
        EXPECT_TRUE(err == aErrNone || err == aErrTimeout) << err;
        link->getStreamValue(6, 0x10, 5, 1, 0, &value);
        err = link->registerStreamCallback(6, 0x10, 6, 1, false, nullptr, nullptr);
        EXPECT_TRUE(err == aErrNone || err == aErrTimeout) << err;
        // filterActiveStreamKeys is called twice and may change between calls; the check allows
        // zero or one entry for option 6.
        EXPECT_TRUE(link->filterActiveStreamKeys(6, 0x10, 6, 1, 0xFF, true).empty() ||
                    link->filterActiveStreamKeys(6, 0x10, 6, 1, 0xFF, true).size() == 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Gives the peer up to 120 seconds to finish sending all the samples.
    EXPECT_EQ(peer.control("stream-wait 120000").substr(0, 2), "OK");
    // The last values the peer sent are the table's latest.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::string sent = peer.control("stream-sent");
    EXPECT_NE(sent.find("sent=" + std::to_string(kSamples)), std::string::npos) << sent;
    // Finds "spec=" in the stream-sent reply and parses the number after it, or returns -1 when
    // the spec is missing; the specs there use decimal, 16 for 0x10.
    auto lastOf = [&](const std::string &spec) {
        size_t at = sent.find(spec + "=");
        return at == std::string::npos ? -1L : std::stol(sent.substr(at + spec.size() + 1));
    };
    EXPECT_EQ(link->getStreamValue(6, 0x10, 5, 1, 0, &value) == aErrNotFound, false);
    EXPECT_EQ((long)value, lastOf("16:5:1:3:0"));
    EXPECT_NE(link->getStreamValue(6, 0x10, 7, 1, 2, &value), aErrNotFound);
    EXPECT_EQ((long)value, lastOf("16:7:1:7:2"));
    EXPECT_FALSE(counter.wrongThread.load());
    // Every sample matched the wildcard, option 6 samples also the second subscription while
    // it stood; only a full queue drops callbacks.
    EXPECT_GT(counter.calls.load(), 0);
    // The bound allows every sample once, plus a second call for each option-6 sample (a third of
    // them) while the extra subscription stood, plus one.
    EXPECT_LE(counter.calls.load(), kSamples + kSamples / 3 + 1);
    // Wait until the callbacks of what arrived have run.
    int previous = -1;
    // Loops until the call count has not changed for 100 ms, so queued callbacks have finished
    // before the timing below starts.
    while (counter.calls.load() != previous) {
        previous = counter.calls.load();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // The last unsubscribe ends the callback thread promptly.
    const auto start = std::chrono::steady_clock::now();
    // The last unsubscribe must return within 1.5 s, leave no keys behind, and be followed by no
    // further callbacks.
    EXPECT_EQ(link->registerStreamCallback(6, 0x10, 0xFF, 1, false, nullptr, nullptr), aErrNone);
    EXPECT_LT(msSince(start), 1500);
    EXPECT_TRUE(link->filterActiveStreamKeys(6, 0xFF, 0xFF, 0xFF, 0xFF, true).empty());
    const int after = counter.calls.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(counter.calls.load(), after);
}

TEST_F(LinkStreamTest, SlowCallbackDropsOnlyWhenTheQueueIsFull) {
    std::atomic<int> calls{0};
    std::atomic<bool> release{false};
    // The first call blocks the callback thread until release is set, so every later sample has to
    // wait in the queue.
    auto callback = [&](const aPacket *, void *) -> uint8_t {
        while (!release.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        calls++;
        return 0;
    };
    ASSERT_EQ(link->registerStreamCallback(6, 0x10, 5, 1, true, callback, nullptr), aErrNone);
    ASSERT_TRUE(peer.ok("stream-start 800 0 0x10:5:1:1"));
    ASSERT_TRUE(peer.ok("stream-wait 10000"));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    release = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // One callback held the thread; the queue holds 499 more; the rest were dropped.
    EXPECT_EQ(calls.load(), 500);
    uint32_t value = 0;
    EXPECT_EQ(link->getStreamValue(6, 0x10, 5, 1, 0, &value), aErrNone);
    // The recorded value follows the final sample even for dropped callbacks: 800 & 0xFF is 32.
    EXPECT_EQ(value, 800u & 0xFF); // values are still recorded
}

TEST_F(LinkStreamTest, DisconnectingEndsStreaming) {
    std::atomic<int> calls{0};
    auto callback = [&](const aPacket *, void *) -> uint8_t {
        calls++;
        return 0;
    };
    ASSERT_EQ(link->registerStreamCallback(6, 0x10, 5, 1, true, callback, nullptr), aErrNone);
    ASSERT_TRUE(peer.ok("stream-start 100000 0 0x10:5:1:1"));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto start = std::chrono::steady_clock::now();
    module->disconnect();
    // Disconnecting in the middle of a 100000-sample stream must return within 3 s; no callback
    // may run after it returns, and some must have run before.
    EXPECT_LT(msSince(start), 3000);
    const int after = calls.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(calls.load(), after);
    EXPECT_GT(after, 0);
}
