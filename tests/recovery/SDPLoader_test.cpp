/*
 * Tests the SDP boot loader client: the byte layout of its command packets, how HID and serial
 * answers are decoded into words, and the call sequences of writeLoader, startLoader and
 * getFingerprint. ScriptedTransport records each outgoing packet in a Wire and hands back one
 * queued answer per read, so each test checks both what went out and which result code the loader
 * reached. The serial tests run Serial_SDPLoader on a real pseudo-terminal, reading and writing
 * its master end to play the ROM and to measure timing.
 */
#include "SDPLoader.h"

#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <deque>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "HID_SDPLoader.h"
#include "Serial_SDPLoader_unix.h"
#include "unix_time.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Each int is truncated to its low byte, so the lists stay readable as plain numbers.
Bytes sHex(std::initializer_list<int> values) {
    Bytes out;
    for (int v : values)
        out.push_back(uint8_t(v));
    return out;
}

// A HID response: report 3 (security mode) and report 4 with the word, little-endian.
Bytes sHidResponse(uint32_t word) {
    // Padding with zeros up to kResponseSize gives exactly the length WordFromResponse accepts;
    // for 0x100 the report-4 bytes are 00 01 00 00.
    Bytes out = {3, 0x12, 0x34, 0x56, 0x78, 4};
    for (int i = 0; i < 4; ++i)
        out.push_back(uint8_t(word >> (8 * i)));
    out.resize(HID_SDPLoader::kResponseSize, 0);
    return out;
}

// What the loader sent and what the ROM will answer to each read, in order.
struct Wire {
    std::vector<Bytes> written;
    // Consumed front first, one entry per readData call; an empty entry scripts a read that
    // returns nothing.
    std::deque<Bytes> answers;
    bool initResult = true;
    // Counts init calls, so a test can tell which of two transports the loader actually used.
    int inits = 0;
};

// Answers like the HID transport, from a script.
class ScriptedTransport : public SDPLoader_Interface {
public:
    explicit ScriptedTransport(Wire &wire) : wire(wire) {}
    bool init() override {
        ++wire.inits;
        return wire.initResult;
    }
    ssize_t writeData(const Bytes &packet) override {
        wire.written.push_back(packet);
        return (ssize_t)packet.size();
    }
    // When the script runs out, or the entry is empty, this appends nothing and returns 0, which
    // the loader sees as silence. Answers are appended to the caller's buffer, not written over
    // it.
    ssize_t readData(Bytes &bytes, int) override {
        if (wire.answers.empty())
            return 0;
        Bytes next = wire.answers.front();
        wire.answers.pop_front();
        bytes.insert(bytes.end(), next.begin(), next.end());
        return (ssize_t)next.size();
    }
    // Decodes with the HID rule, so scripted answers are built with sHidResponse.
    bool getDataFromBuffer(const Bytes &bytes, size_t offset, uint32_t &word) override {
        return HID_SDPLoader::WordFromResponse(bytes, offset, word);
    }

private:
    Wire &wire;
};

} // namespace

// Report 1, then command bytes 5,5, zero-padded to 17 bytes.
TEST(SDPLoaderPackets, StatusPacket) {
    Bytes expected = sHex({1, 5, 5});
    expected.resize(17, 0);
    EXPECT_EQ(SDPLoader::_createStatusPacket(), expected);
}

TEST(SDPLoaderPackets, WriteFilePacket) {
    // The address 0x20000000 goes big-endian after the command bytes, then 0x20, then the count
    // 3000 = 0x00000BB8, also big-endian.
    Bytes expected = sHex({1, 4, 4, 0x20, 0, 0, 0, 0x20, 0, 0, 0x0B, 0xB8});
    expected.resize(17, 0);
    EXPECT_EQ(SDPLoader::_createWriteFilePacket(0x20000000, 3000), expected);
}

TEST(SDPLoaderPackets, JumpAndReadRegisterPackets) {
    Bytes jump = sHex({1, 0x0B, 0x0B, 0x20, 0, 4, 0});
    jump.resize(17, 0);
    EXPECT_EQ(SDPLoader::_createJumpPacket(0x20000400), jump);
    // The register address comes big-endian, then 0x20, then a count of 4 bytes in the last
    // position.
    Bytes read = sHex({1, 1, 1, 0x40, 0x1F, 0x44, 0x10, 0x20, 0, 0, 0, 4});
    read.resize(17, 0);
    EXPECT_EQ(SDPLoader::_create4ByteReadRegisterPacket(0x401F4410), read);
}

// WordFromResponse accepts only exactly kResponseSize bytes: one byte fewer or one byte more
// fails, and so does offset 16 on a well-formed answer.
TEST(SDPLoaderPackets, HidResponseLengths) {
    uint32_t word = 0;
    EXPECT_TRUE(HID_SDPLoader::WordFromResponse(sHidResponse(0x88888888), 0, word));
    EXPECT_EQ(word, 0x88888888u);
    Bytes shorter = sHidResponse(0x88888888);
    shorter.pop_back();
    Bytes longer = sHidResponse(0x88888888);
    longer.push_back(0);
    EXPECT_FALSE(HID_SDPLoader::WordFromResponse(shorter, 0, word));
    EXPECT_FALSE(HID_SDPLoader::WordFromResponse(longer, 0, word));
    EXPECT_FALSE(HID_SDPLoader::WordFromResponse(sHidResponse(1), 16, word));
    // The word is ORed into the caller's value.
    word = 0x1;
    EXPECT_TRUE(HID_SDPLoader::WordFromResponse(sHidResponse(0x100), 0, word));
    EXPECT_EQ(word, 0x101u);
}

// The serial answer is a 4-byte security mode followed by the word. A 7-byte answer is refused; in
// 68 zero bytes offset 15 is accepted and offset 16 refused.
TEST(SDPLoaderPackets, SerialResponseLengths) {
    Bytes answer = sHex({0x12, 0x34, 0x56, 0x78, 0x88, 0x88, 0x88, 0x88});
    uint32_t word = 0;
    EXPECT_TRUE(Serial_SDPLoader::WordFromResponse(answer, 0, word));
    EXPECT_EQ(word, 0x88888888u);
    answer.pop_back();
    EXPECT_FALSE(Serial_SDPLoader::WordFromResponse(answer, 0, word));
    Bytes big(17 * 4, 0);
    EXPECT_TRUE(Serial_SDPLoader::WordFromResponse(big, 15, word));
    EXPECT_FALSE(Serial_SDPLoader::WordFromResponse(big, 16, word));
}

// With no transport set, init and writeLoader both report kNoTransport.
TEST(SDPLoader, InitWithoutTransport) {
    SDPLoader sdp;
    EXPECT_EQ(sdp.init(), SDPLoader::kNoTransport);
    uint8_t byte = 0;
    EXPECT_EQ(sdp.writeLoader(&byte, 1, 0), SDPLoader::kNoTransport);
}

// Null is refused, the first transport is accepted, and any later one is refused. The refused
// transport stays owned by the test through unique_ptr, and init reaches only the first.
TEST(SDPLoader, SetLoaderTwiceKeepsTheFirst) {
    Wire first, second;
    SDPLoader sdp;
    EXPECT_FALSE(sdp.setLoader(nullptr));
    EXPECT_TRUE(sdp.setLoader(new ScriptedTransport(first)));
    std::unique_ptr<ScriptedTransport> rejected(new ScriptedTransport(second));
    EXPECT_FALSE(sdp.setLoader(rejected.get()));
    EXPECT_EQ(sdp.init(), SDPLoader::kOK);
    EXPECT_EQ(first.inits, 1);
    EXPECT_EQ(second.inits, 0);
}

TEST(SDPLoader, InitFailure) {
    Wire wire;
    wire.initResult = false;
    SDPLoader sdp;
    sdp.setLoader(new ScriptedTransport(wire));
    EXPECT_EQ(sdp.init(), SDPLoader::kInitFailed);
}

// Answers: the status, one silent read per data packet, then the completion word. 3000 bytes split
// into 1024 + 1024 + 952, each packet led by report byte 2, so five packets go out in all.
TEST(SDPLoader, LoaderTransferInPacketsOf1024) {
    Wire wire;
    wire.answers = {sHidResponse(0x12345678), {}, {}, {}, sHidResponse(0x88888888)};
    SDPLoader sdp;
    sdp.setLoader(new ScriptedTransport(wire));
    Bytes image(3000);
    for (size_t i = 0; i < image.size(); ++i)
        image[i] = uint8_t(i);
    ASSERT_EQ(sdp.writeLoader(image.data(), image.size(), 0x20000000), SDPLoader::kOK);
    ASSERT_EQ(wire.written.size(), 5u);
    EXPECT_EQ(wire.written[0], SDPLoader::_createStatusPacket());
    EXPECT_EQ(wire.written[1], SDPLoader::_createWriteFilePacket(0x20000000, 3000));
    size_t sizes[3] = {1024, 1024, 952};
    size_t at = 0;
    for (int i = 0; i < 3; ++i) {
        const Bytes &packet = wire.written[2 + i];
        ASSERT_EQ(packet.size(), sizes[i] + 1);
        EXPECT_EQ(packet[0], 2);
        EXPECT_EQ(Bytes(packet.begin() + 1, packet.end()),
                  Bytes(image.begin() + at, image.begin() + at + sizes[i]));
        at += sizes[i];
    }
}

// Each case starts a new loader on a 100-byte image, which fits a single data packet.
TEST(SDPLoader, LoaderTransferFailures) {
    struct Case {
        std::deque<Bytes> answers;
        int result;
    } cases[] = {
        // No status answer in five attempts.
        {{}, SDPLoader::kNoStatus},
        // The ROM speaks while image data goes out.
        {{sHidResponse(0), sHex({3, 0, 0, 0, 0})}, SDPLoader::kDataDuringTransfer},
        // The final answer is not the completion word.
        {{sHidResponse(0), {}, sHidResponse(0x12345678)}, SDPLoader::kTransferUnsuccessful},
    };
    for (Case &c : cases) {
        Wire wire;
        wire.answers = c.answers;
        SDPLoader sdp;
        sdp.setLoader(new ScriptedTransport(wire));
        Bytes image(100, 0xAB);
        EXPECT_EQ(sdp.writeLoader(image.data(), image.size(), 0x20000000), c.result);
        // With no answer at all, the status request goes out five times and nothing else is sent.
        if (c.result == SDPLoader::kNoStatus) {
            EXPECT_EQ(wire.written.size(), 5u);
            for (const Bytes &packet : wire.written)
                EXPECT_EQ(packet, SDPLoader::_createStatusPacket());
        }
    }
}

// The empty first entry is taken by startLoader; the second loader below skips startLoader and
// leaves it out. The low word 0xCAFEF00D and the high word 0x01020304 combine into
// 0x01020304CAFEF00D.
TEST(SDPLoader, StartAndFingerprint) {
    Wire wire;
    wire.answers = {{}, sHidResponse(0), sHidResponse(0xCAFEF00D), sHidResponse(0x01020304)};
    SDPLoader sdp;
    sdp.setLoader(new ScriptedTransport(wire));
    sdp.startLoader(0x20000400);
    uint64_t value = 0;
    ASSERT_EQ(sdp.getFingerprint(value), SDPLoader::kOK);
    EXPECT_EQ(value, 0x01020304CAFEF00Dull);
    ASSERT_EQ(wire.written.size(), 4u);
    EXPECT_EQ(wire.written[0], SDPLoader::_createJumpPacket(0x20000400));
    EXPECT_EQ(wire.written[2], SDPLoader::_create4ByteReadRegisterPacket(0x401F4410));
    EXPECT_EQ(wire.written[3], SDPLoader::_create4ByteReadRegisterPacket(0x401F4420));

    Wire bad;
    // A 5-byte register answer is not kResponseSize long, so getFingerprint rejects it.
    bad.answers = {sHidResponse(0), sHex({3, 1, 2, 3, 4})};
    SDPLoader other;
    other.setLoader(new ScriptedTransport(bad));
    uint64_t ignored = 0;
    EXPECT_EQ(other.getFingerprint(ignored), SDPLoader::kBadRegisterAnswer);
}

namespace {
// Opens a pseudo-terminal pair, keeps the master for the test, and closes the slave so the loader
// opens it again by path. If openpty fails, path stays empty and master stays -1.
struct Pty {
    int master = -1;
    std::string path;
    Pty() {
        int slave = -1;
        char name[256];
        if (openpty(&master, &slave, name, nullptr, nullptr) == 0) {
            path = name;
            close(slave);
        }
    }
    ~Pty() {
        if (master >= 0)
            close(master);
    }
};
} // namespace

TEST(SerialSDPLoader, SendsTheSixteenBytesAfterTheReportNumber) {
    Pty pty;
    ASSERT_FALSE(pty.path.empty());
    Serial_SDPLoader serial(pty.path);
    ASSERT_TRUE(serial.init());
    // The leading report byte is not sent on a serial line, so the 17-byte status packet puts 16
    // bytes on the wire.
    EXPECT_EQ(serial.writeData(SDPLoader::_createStatusPacket()), 16);
    uint8_t got[32];
    ssize_t n = read(pty.master, got, sizeof(got));
    Bytes expected = sHex({5, 5});
    expected.resize(16, 0);
    EXPECT_EQ(Bytes(got, got + (n > 0 ? n : 0)), expected);

    const uint8_t answer[8] = {0x56, 0x78, 0x78, 0x56, 0x88, 0x88, 0x88, 0x88};
    ASSERT_EQ(write(pty.master, answer, sizeof(answer)), 8);
    Bytes reply;
    // Reads with a 50 ms limit; the 8 bytes written to the master are already waiting.
    EXPECT_EQ(serial.readData(reply, 50), 8);
    uint32_t word = 0;
    EXPECT_TRUE(serial.getDataFromBuffer(reply, 0, word));
    EXPECT_EQ(word, 0x88888888u);
    // The echo of a boot loader of another kind carries no security mode.
    Bytes echoed = SDPLoader::_createStatusPacket();
    echoed.erase(echoed.begin());
    word = 0;
    EXPECT_FALSE(serial.getDataFromBuffer(echoed, 0, word));
}

TEST(SerialSDPLoader, WriteWithoutProgressGivesUp) {
    Pty pty;
    ASSERT_FALSE(pty.path.empty());
    Serial_SDPLoader serial(pty.path);
    ASSERT_TRUE(serial.init());
    // Nobody reads the far end: once the terminal's buffer is full, no byte moves.
    Bytes packet(1025, 0x55);
    uint64_t started = aTime_GetMSTicks();
    ssize_t result = 0;
    for (int i = 0; i < 1000 && result >= 0; ++i)
        result = serial.writeData(packet);
    uint64_t elapsed = aTime_GetMSTicks() - started;
    EXPECT_LT(result, 0);
    EXPECT_GE(elapsed, (uint64_t)Serial_SDPLoader::kStallLimitMs);
    EXPECT_LT(elapsed, (uint64_t)Serial_SDPLoader::kStallLimitMs + 3000);
}

// The ROM answers a write file only once its last byte has crossed the wire: 2900 bytes take
// about 252 ms at 115200 baud, so the wait for the answer starts after them.
TEST(SerialSDPLoader, AnswerWaitStartsWhenTheBytesHaveLeftTheWire) {
    Pty pty;
    ASSERT_FALSE(pty.path.empty());
    Serial_SDPLoader serial(pty.path);
    ASSERT_TRUE(serial.init());
    Bytes packet(2901, 0x55);
    packet[0] = SDPLoader::kDataReport;
    uint64_t started = aTime_GetMSTicks();
    ASSERT_EQ(serial.writeData(packet), 2900);
    Bytes reply;
    serial.readData(reply, 100);
    uint64_t elapsed = aTime_GetMSTicks() - started;
    // At 10 bits per byte, 2900 bytes take 29000000 / 115200 = 251 ms in integer math, so at least
    // 351 ms must pass with the 100 ms wait.
    EXPECT_GE(elapsed, 100u + 2900u * 10 * 1000 / 115200);
    EXPECT_LT(elapsed, 1000u);
}

TEST(SerialSDPLoader, InitRefusesWhatIsNotATerminal) {
    Serial_SDPLoader missing("/nonexistent/port");
    EXPECT_FALSE(missing.init());
    // /dev/null opens but is not a terminal, so init refuses it just as it refuses a missing path.
    Serial_SDPLoader file("/dev/null");
    EXPECT_FALSE(file.init());
}
