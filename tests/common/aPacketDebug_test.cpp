// The packet log ring (one byte always free, oldest entries dropped) and its line format.
#include <gtest/gtest.h>

#include <string>

#include "aPacketDebug.h"

namespace {

// Creates the log in the constructor and destroys it in the destructor, so every test releases its
// log even when an ASSERT returns early.
struct Ring {
    explicit Ring(uint32_t size) : log(aPacketLog_Create(size)) {}
    ~Ring() { aPacketLog_Destroy(&log); }
    aPacketLog *log;
};

// Builds the string from the length that aPacketLog_FormatLine returns rather than from a
// terminator, so an embedded NUL, as in the type-3 case, survives the comparison.
std::string sLine(uint8_t type, std::initializer_list<uint8_t> bytes) {
    std::vector<uint8_t> b(bytes);
    char line[aPACKETLOG_LINE_MAX];
    size_t n =
        aPacketLog_FormatLine(type, static_cast<uint8_t>(b.size()), b.data(), line, sizeof line);
    return std::string(line, n);
}

} // namespace

// The next test shows each entry costs its payload plus two bytes: a 5-byte entry takes 7, so two
// entries (14) fit in the 15 usable bytes and the third (21) pushes out the oldest.
TEST(aPacketLog, SixteenByteRingKeepsTheLastTwoOfThreeEntries) {
    Ring ring(16);
    ASSERT_NE(ring.log, nullptr);
    const uint8_t a[5] = {1, 1, 1, 1, 1}, b[5] = {2, 2, 2, 2, 2}, c[5] = {3, 3, 3, 3, 3};
    EXPECT_EQ(aPacketLog_Put(ring.log, 1, 5, a), aErrNone);
    EXPECT_EQ(aPacketLog_Put(ring.log, 2, 5, b), aErrNone);
    EXPECT_EQ(aPacketLog_Put(ring.log, 1, 5, c), aErrNone);
    uint8_t out[8], type = 0, length = sizeof out;
    ASSERT_EQ(aPacketLog_Get(ring.log, &type, &length, out), aErrNone);
    EXPECT_EQ(type, 2);
    EXPECT_EQ(out[0], 2);
    length = sizeof out;
    ASSERT_EQ(aPacketLog_Get(ring.log, &type, &length, out), aErrNone);
    EXPECT_EQ(out[0], 3);
    length = sizeof out;
    // Once both kept entries are read, the empty ring answers aErrNotFound.
    EXPECT_EQ(aPacketLog_Get(ring.log, &type, &length, out), aErrNotFound);
}

TEST(aPacketLog, AnEntryThatCanNeverFitIsRefused) {
    Ring ring(16);
    uint8_t bytes[14] = {};
    // 14 + 2 = 16 exceeds the 15 usable bytes, so the entry is refused outright and nothing
    // already stored is dropped.
    EXPECT_EQ(aPacketLog_Put(ring.log, 1, 14, bytes), aErrOverrun);
    EXPECT_EQ(aPacketLog_Used(ring.log), 0u);
    const uint8_t small[3] = {9, 9, 9};
    ASSERT_EQ(aPacketLog_Put(ring.log, 1, 3, small), aErrNone);
    // 13 bytes fit once the ring is emptied of the older entry.
    EXPECT_EQ(aPacketLog_Put(ring.log, 2, 13, bytes), aErrNone);
    uint8_t out[16], type = 0, length = sizeof out;
    ASSERT_EQ(aPacketLog_Get(ring.log, &type, &length, out), aErrNone);
    EXPECT_EQ(type, 2);
    EXPECT_EQ(length, 13);
    // Used is zero after one read, so the 3-byte entry was evicted to make room for the 13-byte
    // one.
    EXPECT_EQ(aPacketLog_Used(ring.log), 0u);
}

TEST(aPacketLog, SmallBufferLeavesTheEntryAndReportsItsLength) {
    Ring ring(64);
    const uint8_t bytes[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    ASSERT_EQ(aPacketLog_Put(ring.log, 1, 10, bytes), aErrNone);
    uint8_t out[10], type = 0, length = 8;
    // A buffer too small for the entry fails with aErrOverrun, reports the needed length and keeps
    // the entry, so the retry reads it whole.
    EXPECT_EQ(aPacketLog_Get(ring.log, &type, &length, out), aErrOverrun);
    EXPECT_EQ(length, 10);
    length = 10;
    ASSERT_EQ(aPacketLog_Get(ring.log, &type, &length, out), aErrNone);
    EXPECT_EQ(out[9], 9);
}

// Fifty 5-byte entries push 250 bytes through a 20-byte ring, carrying both positions past its end
// about twelve times.
TEST(aPacketLog, WrapsAroundTheEndOfTheRing) {
    Ring ring(20);
    for (uint8_t i = 0; i < 50; ++i) {
        const uint8_t bytes[3] = {i, static_cast<uint8_t>(i + 1), static_cast<uint8_t>(i + 2)};
        ASSERT_EQ(aPacketLog_Put(ring.log, 1, 3, bytes), aErrNone);
        uint8_t out[3], type = 0, length = 3;
        ASSERT_EQ(aPacketLog_Get(ring.log, &type, &length, out), aErrNone);
        EXPECT_EQ(out[0], i);
        EXPECT_EQ(out[2], i + 2);
    }
}

// Type 1 is marked '>', types 2 and 3 '<'; types 1 and 2 print each byte as unpadded hex plus a
// space, while type 3 prints the bytes as text with no trailing space.
TEST(aPacketLog, LineFormats) {
    EXPECT_EQ(sLine(1, {0x02, 0x03, 0x03, 0x48, 0x20}), "5 > 0x2 0x3 0x3 0x48 0x20 \r\n");
    EXPECT_EQ(sLine(2, {0x06, 0x00}), "2 < 0x6 0x0 \r\n");
    EXPECT_EQ(sLine(3, {'S', 'T', 'A', 'R', 'T', 0}), std::string("6 < START\0\r\n", 12));
}

TEST(aPacketLog, LinkOperationsNeedALinkAndALog) {
    uint8_t type = 0, length = 0;
    EXPECT_EQ(aLink_PacketDebug_Enable(987654), aErrParam);
    EXPECT_EQ(aLink_PacketDebug_SetLogSize(987654, 100), aErrParam);
    EXPECT_EQ(aLink_PacketDebug_Read(987654, &type, &length, nullptr), aErrParam);
}
