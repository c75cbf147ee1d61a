/*
 * Exercises the packet queue through its C interface: references that are created, used and
 * destroyed, copies taken on put, first-in first-out order, filtered takes and drains, the id
 * window, the overflow that empties the queue, and blocking waits with their time-outs, wakes and
 * destroy. Small helpers build one-byte packets, free the packets handed back, and supply filter
 * callbacks that receive a context pointer. The threaded tests start producers or waiters with
 * std::thread or std::async. Each one joins or collects them before the queue is destroyed. Timing
 * checks use a steady clock with wide upper bounds.
 */
#include "packetfifo.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Whole milliseconds since start on the steady clock, truncated, so a 119.9 ms wait reads as 119.
long sElapsedMS(Clock::time_point start) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// A queue for one test, destroyed at the end unless the test destroyed it.
struct Fifo {
    // Destroy zeroes the reference it is given, so a test that destroys the queue itself leaves
    // ref at 0 and the destructor skips it.
    aPacketFifoRef ref = aPacketFifo_Create();
    ~Fifo() {
        if (ref)
            aPacketFifo_Destroy(&ref);
    }
};

// The one data byte carries tag, which lets tests tell apart packets with equal addresses. The
// local packet is freed right after the put, which works because the queue keeps its own copy.
// Returns the put's error code.
aErr sPut(aPacketFifoRef ref, uint8_t address, uint8_t tag = 0) {
    aPacket *p = aPacket_CreateWithData(address, 1, &tag);
    aErr err = aPacketFifo_Put(ref, p);
    aPacket_Destroy(&p);
    return err;
}

// Takes a packet and returns its address (0 for none), destroying it.
uint8_t sAddress(aPacket *p) {
    if (!p)
        return 0;
    // Read before destroying, because Destroy frees p.
    uint8_t address = p->address;
    aPacket_Destroy(&p);
    return address;
}

bool sAcceptAll(const aPacket *, void *) {
    return true;
}

bool sAcceptAddress(const aPacket *p, void *ref) {
    // ref must point to a uint8_t holding the wanted address.
    return p->address == *static_cast<uint8_t *>(ref);
}

// Records every packet offered; accepts none.
struct Offers {
    // Guards the list so that concurrent calls of the filter cannot interleave their push_back
    // calls.
    std::mutex m;
    std::vector<uint8_t> addresses;
};
bool sRecordAndReject(const aPacket *p, void *ref) {
    Offers *offers = static_cast<Offers *>(ref);
    std::lock_guard<std::mutex> lock(offers->m);
    offers->addresses.push_back(p->address);
    return false;
}

TEST(PacketFifo, FirstInFirstOutAndCopies) {
    Fifo f;
    ASSERT_NE(f.ref, 0u);
    // A zero-length packet; the empty string only supplies a non-null data pointer.
    aPacket *mine = aPacket_CreateWithData(0x02, 0, reinterpret_cast<const uint8_t *>(""));
    EXPECT_EQ(aPacketFifo_Put(f.ref, mine), aErrNone);
    // Changing the caller's packet after the first put must not change the queued one, so 0x02
    // comes out first and 0x40 second.
    mine->address = 0x40; // the queue holds its own copy
    EXPECT_EQ(aPacketFifo_Put(f.ref, mine), aErrNone);
    aPacket_Destroy(&mine);
    EXPECT_EQ(sPut(f.ref, 0x04), aErrNone);
    EXPECT_EQ(aPacketFifo_GetLength(f.ref), 3u);
    EXPECT_EQ(sAddress(aPacketFifo_Get(f.ref)), 0x02);
    EXPECT_EQ(sAddress(aPacketFifo_Get(f.ref)), 0x40);
    EXPECT_EQ(sAddress(aPacketFifo_Get(f.ref)), 0x04);
    // An empty queue gives nullptr, not an error.
    EXPECT_EQ(aPacketFifo_Get(f.ref), nullptr);
    EXPECT_EQ(aPacketFifo_GetLength(f.ref), 0u);
}

TEST(PacketFifo, ReferencesAreDistinctAndNonZero) {
    Fifo a, b;
    EXPECT_NE(a.ref, 0u);
    EXPECT_NE(b.ref, 0u);
    EXPECT_NE(a.ref, b.ref);
    // A put on one queue must not show in the other's length.
    sPut(a.ref, 0x02);
    EXPECT_EQ(aPacketFifo_GetLength(b.ref), 0u);
}

TEST(PacketFifo, UnregisteredReferenceGivesNeutralResults) {
    aPacketFifoRef gone = aPacketFifo_Create();
    // A second handle to the same value, used after destroy to reach a reference the registry no
    // longer knows.
    aPacketFifoRef copy = gone;
    ASSERT_EQ(aPacketFifo_Destroy(&gone), aErrNone);
    EXPECT_EQ(gone, 0u);
    uint8_t addr = 2;
    // Every call on an unknown reference returns its neutral value: aErrParam, 0, nullptr or
    // false. The waits return at once instead of blocking until their 50 ms time-out.
    EXPECT_EQ(sPut(copy, 0x02), aErrParam);
    EXPECT_EQ(aPacketFifo_GetLength(copy), 0u);
    EXPECT_EQ(aPacketFifo_Get(copy), nullptr);
    EXPECT_EQ(aPacketFifo_Await(copy, 50), nullptr);
    EXPECT_EQ(aPacketFifo_GetFirst(copy, sAcceptAll, nullptr), nullptr);
    EXPECT_EQ(aPacketFifo_AwaitFirst(copy, sAcceptAddress, &addr, 50), nullptr);
    EXPECT_EQ(aPacketFifo_DrainPackets(copy, sAcceptAll, nullptr), 0u);
    EXPECT_EQ(aPacketFifo_Destroy(&copy), aErrNotFound);
    // Destroy only zeroes references it actually removed.
    EXPECT_NE(copy, 0u) << "an unknown reference is left unchanged";
    EXPECT_EQ(aPacketFifo_Destroy(&gone), aErrNotFound) << "zeroed reference";
    EXPECT_EQ(aPacketFifo_Destroy(nullptr), aErrParam);
}

TEST(PacketFifo, PutRefusesInvalidPackets) {
    Fifo f;
    // A zero-initialised packet is refused as a parameter error, and the queue stays empty.
    aPacket bogus{};
    EXPECT_EQ(aPacketFifo_Put(f.ref, &bogus), aErrParam);
    EXPECT_EQ(aPacketFifo_Put(f.ref, nullptr), aErrParam);
    EXPECT_EQ(aPacketFifo_GetLength(f.ref), 0u);
}

TEST(PacketFifo, ThousandPacketsStayThousandAndOneDiscardsAll) {
    Fifo f;
    for (int i = 0; i < 1000; i++)
        ASSERT_EQ(sPut(f.ref, 0x02, static_cast<uint8_t>(i)), aErrNone);
    EXPECT_EQ(aPacketFifo_GetLength(f.ref), 1000u);
    // window is the id of the oldest queued packet and next the id the next put receives. Both
    // start at -1 so that a call which writes nothing fails the checks.
    int64_t window = -1, next = -1;
    ASSERT_EQ(aPacketFifo_GetWindow(f.ref, &window, &next), aErrNone);
    EXPECT_EQ(window, 0);
    EXPECT_EQ(next, 1000);

    // The 1001st packet makes the queue discard everything, itself included. The id counter still
    // advances to 1001, and the window jumps up to it.
    EXPECT_EQ(sPut(f.ref, 0x02), aErrNone) << "the overflowing put still succeeds";
    EXPECT_EQ(aPacketFifo_GetLength(f.ref), 0u);
    ASSERT_EQ(aPacketFifo_GetWindow(f.ref, &window, &next), aErrNone);
    EXPECT_EQ(next, 1001);
    EXPECT_EQ(window, next);

    // The queue keeps working, and ids keep growing.
    EXPECT_EQ(sPut(f.ref, 0x08), aErrNone);
    // The packet put after the overflow gets id 1001 and is now the oldest.
    ASSERT_EQ(aPacketFifo_GetWindow(f.ref, &window, &next), aErrNone);
    EXPECT_EQ(window, 1001);
    EXPECT_EQ(sAddress(aPacketFifo_Get(f.ref)), 0x08);
}

TEST(PacketFifo, GetFirstTakesOldestMatchAndKeepsTheRest) {
    Fifo f;
    // The tag equals the address, so the two 0x04 packets share both fields. Their order is proven
    // by what remains afterwards.
    for (uint8_t a : {0x02, 0x04, 0x06, 0x04})
        sPut(f.ref, a, a);
    uint8_t want = 0x04;
    aPacket *p = aPacketFifo_GetFirst(f.ref, sAcceptAddress, &want);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->address, 0x04);
    aPacket_Destroy(&p);
    want = 0x10;
    // No match returns nullptr and removes nothing.
    EXPECT_EQ(aPacketFifo_GetFirst(f.ref, sAcceptAddress, &want), nullptr);
    EXPECT_EQ(sAddress(aPacketFifo_Get(f.ref)), 0x02);
    EXPECT_EQ(sAddress(aPacketFifo_Get(f.ref)), 0x06);
    EXPECT_EQ(sAddress(aPacketFifo_Get(f.ref)), 0x04);
}

TEST(PacketFifo, DrainRemovesMatchesInOrderAndSyncsWindow) {
    Fifo f;
    for (uint8_t a : {0x02, 0x04, 0x02, 0x06, 0x02})
        sPut(f.ref, a);
    uint8_t two = 0x02;
    // Ids 0, 2 and 4 match and are removed. Ids 1 and 3 remain, so the window moves to 1.
    EXPECT_EQ(aPacketFifo_DrainPackets(f.ref, sAcceptAddress, &two), 3u);
    int64_t window = 0, next = 0;
    aPacketFifo_GetWindow(f.ref, &window, &next);
    EXPECT_EQ(window, 1) << "oldest remaining is the second packet put";
    EXPECT_EQ(aPacketFifo_DrainPackets(f.ref, sAcceptAll, nullptr), 2u);
    aPacketFifo_GetWindow(f.ref, &window, &next);
    EXPECT_EQ(window, next);
    // Five puts were made, so next is 5 even with the queue empty.
    EXPECT_EQ(next, 5);
    EXPECT_EQ(aPacketFifo_DrainPackets(f.ref, sAcceptAll, nullptr), 0u);
}

TEST(PacketFifo, AwaitTimeoutZero) {
    Fifo f;
    auto start = Clock::now();
    EXPECT_EQ(aPacketFifo_Await(f.ref, 0), nullptr);
    // A zero time-out polls without blocking.
    EXPECT_LT(sElapsedMS(start), 50);
    sPut(f.ref, 0x02);
    sPut(f.ref, 0x04);
    EXPECT_EQ(sAddress(aPacketFifo_Await(f.ref, 0)), 0x02);
}

TEST(PacketFifo, AwaitTimesOutAfterItsTimeout) {
    Fifo f;
    auto start = Clock::now();
    EXPECT_EQ(aPacketFifo_Await(f.ref, 120), nullptr);
    long elapsed = sElapsedMS(start);
    // 115 rather than 120 leaves room for the truncation in sElapsedMS and for clock rounding.
    EXPECT_GE(elapsed, 115);
    EXPECT_LT(elapsed, 1000);

    uint8_t want = 0x04;
    sPut(f.ref, 0x02);
    start = Clock::now();
    // The only queued packet fails the filter, so the wait runs its full time.
    EXPECT_EQ(aPacketFifo_AwaitFirst(f.ref, sAcceptAddress, &want, 120), nullptr);
    elapsed = sElapsedMS(start);
    EXPECT_GE(elapsed, 115);
    EXPECT_LT(elapsed, 1000);
    EXPECT_EQ(aPacketFifo_GetLength(f.ref), 1u) << "rejected packets stay queued";
}

TEST(PacketFifo, AwaitWakesOnPutFromAnotherThread) {
    Fifo f;
    auto start = Clock::now();
    std::thread producer([&] {
        // The delay makes the consumer block first, so the put has to wake it.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        sPut(f.ref, 0x0C);
    });
    EXPECT_EQ(sAddress(aPacketFifo_Await(f.ref, 5000)), 0x0C);
    EXPECT_LT(sElapsedMS(start), 2000);
    producer.join();
}

TEST(PacketFifo, AwaitFirstTakesAQueuedMatchAtOnce) {
    // A match already queued is taken without waiting for another put or the time-out.
    Fifo f;
    sPut(f.ref, 0x02);
    sPut(f.ref, 0x04);
    uint8_t want = 0x04;
    auto start = Clock::now();
    // The wait may last 3 s, but it must finish in well under half that, because the match is
    // already queued.
    EXPECT_EQ(sAddress(aPacketFifo_AwaitFirst(f.ref, sAcceptAddress, &want, 3000)), 0x04);
    EXPECT_LT(sElapsedMS(start), 1500);
    // Only the match is taken; 0x02 stays.
    EXPECT_EQ(aPacketFifo_GetLength(f.ref), 1u);
}

TEST(PacketFifo, AwaitAnyTakesNothing) {
    Fifo f;
    EXPECT_FALSE(aPacketFifo_AwaitAny(f.ref, 0));
    std::thread producer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        sPut(f.ref, 0x0C);
    });
    // Returns true once a packet is queued, but leaves it in the queue.
    EXPECT_TRUE(aPacketFifo_AwaitAny(f.ref, 5000));
    producer.join();
    EXPECT_EQ(aPacketFifo_GetLength(f.ref), 1u);
    EXPECT_FALSE(aPacketFifo_AwaitAny(0, 0)) << "an unregistered queue";
}

TEST(PacketFifo, AwaitFirstOffersEachPacketOnce) {
    Fifo f;
    for (uint8_t a : {0x02, 0x04, 0x06})
        sPut(f.ref, a);
    Offers offers;
    std::thread producer([&] {
        for (uint8_t a : {0x08, 0x0A, 0x0C}) {
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            sPut(f.ref, a);
        }
        // Wakes without a new packet must not re-offer old ones: drain a packet nobody wants.
        uint8_t none = 0xFE;
        // No packet carries 0xFE, so the drain removes nothing and only disturbs the waiter. The
        // waiter must not offer the three old packets a second time afterwards.
        aPacketFifo_DrainPackets(f.ref, sAcceptAddress, &none);
    });
    auto start = Clock::now();
    EXPECT_EQ(aPacketFifo_AwaitFirst(f.ref, sRecordAndReject, &offers, 400), nullptr);
    // Nothing is ever accepted, so the wait lasts its whole 400 ms.
    EXPECT_GE(sElapsedMS(start), 395);
    producer.join();
    std::vector<uint8_t> expected = {0x02, 0x04, 0x06, 0x08, 0x0A, 0x0C};
    // Each packet was offered exactly once, in put order.
    EXPECT_EQ(offers.addresses, expected);
    EXPECT_EQ(aPacketFifo_GetLength(f.ref), 6u);
}

TEST(PacketFifo, AwaitFirstReturnsLaterMatchAndLeavesOthers) {
    Fifo f;
    sPut(f.ref, 0x02);
    uint8_t want = 0x06;
    std::thread producer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        sPut(f.ref, 0x04);
        sPut(f.ref, 0x06);
        // Tag 1 marks the younger of the two 0x06 packets.
        sPut(f.ref, 0x06, 1);
    });
    aPacket *p = aPacketFifo_AwaitFirst(f.ref, sAcceptAddress, &want, 5000);
    producer.join();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->address, 0x06);
    EXPECT_EQ(p->data[0], 0) << "the older of the two matches";
    aPacket_Destroy(&p);
    // 0x02, 0x04 and the tag-1 0x06 remain.
    EXPECT_EQ(aPacketFifo_GetLength(f.ref), 3u);
}

TEST(PacketFifo, DestroyWakesEveryWaiter) {
    aPacketFifoRef ref = aPacketFifo_Create();
    uint8_t want = 0x10;
    std::atomic<int> started{0};
    auto waitAny = std::async(std::launch::async, [&] {
        started++;
        auto start = Clock::now();
        aPacket *p = aPacketFifo_Await(ref, 20000);
        return std::make_pair(p, sElapsedMS(start));
    });
    auto waitFiltered = std::async(std::launch::async, [&] {
        started++;
        auto start = Clock::now();
        aPacket *p = aPacketFifo_AwaitFirst(ref, sAcceptAddress, &want, 20000);
        return std::make_pair(p, sElapsedMS(start));
    });
    // started only shows that both tasks began. The following sleep gives them time to actually
    // block in their waits.
    while (started < 2)
        std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The plain waiter returns with 0x02 and never sees 0x04.
    sPut(ref, 0x02); // taken by the plain waiter; not accepted by the filtered one
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    sPut(ref, 0x04);
    aPacketFifoRef copy = ref;
    // Destroy must end the filtered wait at once, well before its 20 s time-out.
    ASSERT_EQ(aPacketFifo_Destroy(&ref), aErrNone);
    EXPECT_EQ(ref, 0u);
    auto any = waitAny.get();
    auto filtered = waitFiltered.get();
    EXPECT_EQ(sAddress(any.first), 0x02);
    EXPECT_EQ(filtered.first, nullptr);
    EXPECT_LT(filtered.second, 2000) << "the filtered waiter returns promptly after destroy";
    // Both the zeroed reference and the stale copy are now unknown.
    EXPECT_EQ(aPacketFifo_Destroy(&ref), aErrNotFound);
    EXPECT_EQ(aPacketFifo_Destroy(&copy), aErrNotFound);
}

TEST(PacketFifo, DestroyWakesPlainWaiter) {
    aPacketFifoRef ref = aPacketFifo_Create();
    // Captured by value, because Destroy zeroes the local ref while the task still runs.
    auto waiter = std::async(std::launch::async, [ref] {
        auto start = Clock::now();
        aPacket *p = aPacketFifo_Await(ref, 20000);
        return std::make_pair(p, sElapsedMS(start));
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(aPacketFifo_Destroy(&ref), aErrNone);
    auto result = waiter.get();
    EXPECT_EQ(result.first, nullptr);
    EXPECT_LT(result.second, 2000);
}

// A wake ends the waits in progress without a packet and leaves the queue usable: the
// packets stay, and a wait begun afterwards waits as usual.
TEST(PacketFifo, WakeEndsTheWaitsInProgressOnly) {
    Fifo fifo;
    uint8_t want = 0x10;
    std::atomic<int> started{0};
    auto waitFiltered = std::async(std::launch::async, [&] {
        started++;
        auto start = Clock::now();
        aPacket *p = aPacketFifo_AwaitFirst(fifo.ref, sAcceptAddress, &want, 20000);
        return std::make_pair(p, sElapsedMS(start));
    });
    auto waitAny = std::async(std::launch::async, [&] {
        started++;
        auto start = Clock::now();
        bool any = aPacketFifo_AwaitAny(fifo.ref, 20000);
        return std::make_pair(any, sElapsedMS(start));
    });
    while (started < 2)
        std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Both waits are already blocked, so this single wake must end each of them without a packet.
    aPacketFifo_WakeWaiters(fifo.ref);
    auto filtered = waitFiltered.get();
    auto any = waitAny.get();
    EXPECT_EQ(filtered.first, nullptr);
    EXPECT_LT(filtered.second, 10000) << "the filtered waiter waited its time out";
    EXPECT_FALSE(any.first);
    EXPECT_LT(any.second, 10000) << "the waiter for any packet waited its time out";

    // A packet the filter refuses stays queued through a wake.
    ASSERT_EQ(sPut(fifo.ref, 0x02), aErrNone);
    // This wake happens when no wait is running. The refused packet must survive it.
    aPacketFifo_WakeWaiters(fifo.ref);
    EXPECT_EQ(aPacketFifo_GetLength(fifo.ref), 1u);
    // A later wait is not ended by the earlier wake.
    auto later = std::async(std::launch::async, [&] {
        return aPacketFifo_AwaitFirst(fifo.ref, sAcceptAddress, &want, 20000);
    });
    // The delay lets the later wait block before the matching put arrives.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(sPut(fifo.ref, 0x10), aErrNone);
    EXPECT_EQ(sAddress(later.get()), 0x10);
    // The refused 0x02 is still first in line.
    EXPECT_EQ(sAddress(aPacketFifo_Get(fifo.ref)), 0x02);
}

// Several producers and consumers: every packet arrives exactly once.
TEST(PacketFifo, ConcurrentProducersAndConsumers) {
    Fifo f;
    // 600 packets in total, fewer than the 1001 at which the queue discards everything.
    const int kProducers = 3, kPerProducer = 200;
    std::atomic<int> received{0};
    // One counter per id, so that a lost packet or a duplicate shows as a count other than 1.
    std::vector<std::atomic<int>> seen(kProducers * kPerProducer);
    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    for (int c = 0; c < 2; c++)
        threads.emplace_back([&] {
            // A consumer stops only when production is done and the queue is empty. Until then it
            // keeps polling, because a later packet may still come.
            while (!done || aPacketFifo_GetLength(f.ref) > 0) {
                // The short time-out lets the consumer recheck done instead of blocking after the
                // last packet.
                aPacket *p = aPacketFifo_Await(f.ref, 20);
                if (!p)
                    continue;
                // The id is split into a high and a low byte. For example, id 300 travels as {1,
                // 44}, and 1 * 256 + 44 gives it back.
                int id = p->data[0] * 256 + p->data[1];
                seen[id]++;
                received++;
                aPacket_Destroy(&p);
            }
        });
    std::vector<std::thread> producers;
    for (int pr = 0; pr < kProducers; pr++)
        producers.emplace_back([&, pr] {
            for (int i = 0; i < kPerProducer; i++) {
                int id = pr * kPerProducer + i;
                uint8_t data[2] = {static_cast<uint8_t>(id / 256), static_cast<uint8_t>(id % 256)};
                aPacket *p = aPacket_CreateWithData(0x02, 2, data);
                EXPECT_EQ(aPacketFifo_Put(f.ref, p), aErrNone);
                aPacket_Destroy(&p);
            }
        });
    for (auto &t : producers)
        t.join();
    // Set only after every producer has joined, so no put can follow it.
    done = true;
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(received.load(), kProducers * kPerProducer);
    for (auto &s : seen)
        EXPECT_EQ(s.load(), 1);
}

} // namespace
