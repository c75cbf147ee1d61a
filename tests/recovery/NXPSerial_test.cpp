/*
 * Tests NXPSerialClass, a client that drives a boot ROM's text command protocol over a byte
 * stream. Static helpers are checked on their own: baud choice, wait time, uuencode and uudecode,
 * copy length, sector number and error text. Each command is then run against a scripted far end:
 * the fixture attaches an aStream whose callbacks lead to a Scripted object, every write is
 * recorded and passed to respond, and respond may queue an answer that sGet hands back one byte at
 * a time. respond runs inside the write, so every answer is queued before the client starts
 * reading, and tests set respond and echo before the call they check.
 */
#include "NXPSerial.h"

#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "aStream.h"
#include "unix_streamserial.h"
#include "unix_time.h"

namespace {

// A byte stream whose far end is a function: every write is recorded and may queue an answer.
struct Scripted {
    // Bytes the client reads next, filled by queue and drained by sGet.
    std::deque<uint8_t> incoming;
    // One entry per write call, so a command sent together with its line end shows up as one
    // string.
    std::vector<std::string> writes;
    // Called from sWrite with the text just written. When it is empty, nothing is answered.
    std::function<void(Scripted &, const std::string &)> respond;
    // Nothing arrives before this time (ms ticks): the far end is busy.
    uint64_t notBefore = 0;

    void queue(const std::string &text) {
        incoming.insert(incoming.end(), text.begin(), text.end());
    }
};

// Reports aErrNotReady while nothing is queued or notBefore still lies ahead, which lets a test
// delay an answer without threads.
aErr sGet(uint8_t *byte, void *reference) {
    Scripted *s = static_cast<Scripted *>(reference);
    if (s->incoming.empty() || aTime_GetMSTicks() < s->notBefore)
        return aErrNotReady;
    *byte = s->incoming.front();
    s->incoming.pop_front();
    return aErrNone;
}

// Records the write and lets respond queue its answer before returning; it always returns
// aErrNone.
aErr sWrite(const uint8_t *bytes, size_t length, void *reference) {
    Scripted *s = static_cast<Scripted *>(reference);
    std::string text(reinterpret_cast<const char *>(bytes), length);
    s->writes.push_back(text);
    if (s->respond)
        s->respond(*s, text);
    return aErrNone;
}

// Single bytes go through sWrite, so they are recorded and answered like any other write.
aErr sPut(uint8_t byte, void *reference) {
    return sWrite(&byte, 1, reference);
}

class NXPSerialTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The stream refers to far. far is declared before isp, so it is destroyed after it and
        // outlives the stream's use.
        ASSERT_EQ(isp.Attach(aStream_Create(sGet, sPut, sWrite, nullptr, &far), 115200), aErrNone);
    }
    Scripted far;
    NXPSerialClass isp;
};

// True for digits followed by CR LF, the form of a checksum line. For example, "12345\r\n"
// matches, while "\r\n" alone fails the size test.
bool sIsChecksumLine(const std::string &text) {
    return text.size() > 2 && text.compare(text.size() - 2, 2, "\r\n") == 0 &&
           text.find_first_not_of("0123456789") == text.size() - 2;
}

// A ROM without echo that accepts W and answers each checksum with the next verdict.
void sAcceptWrite(Scripted &far, const std::string &text, std::deque<std::string> &verdicts) {
    // A W command is accepted with "0". Each checksum line takes the next scripted verdict, or
    // "OK" once the verdicts run out.
    if (text.rfind("W ", 0) == 0)
        far.queue("0\r\n");
    else if (sIsChecksumLine(text)) {
        far.queue(verdicts.empty() ? "OK\r\n" : verdicts.front());
        if (!verdicts.empty())
            verdicts.pop_front();
    }
}

// Varied but repeatable bytes, i*7+3 cut to 8 bits: 3, 10, 17 and so on.
std::vector<uint8_t> sPattern(size_t n) {
    std::vector<uint8_t> data(n);
    for (size_t i = 0; i < n; ++i)
        data[i] = uint8_t(i * 7 + 3);
    return data;
}

} // namespace

// Requests round up to the next supported rate (100000 becomes 115200, 2401 becomes 4800), and 0
// gives the lowest, 2400. 500000 lies above every listed rate and gives 9600. The index is checked
// against the stream's own table.
TEST(NXPSerialStatic, BaudRateChoice) {
    struct Case {
        uint32_t requested, chosen;
        int index;
    } cases[] = {{115200, 115200, 6}, {100000, 115200, 6}, {0, 2400, 0},
                 {500000, 9600, 2},   {230400, 230400, 7}, {2401, 4800, 1}};
    for (const Case &c : cases) {
        EXPECT_EQ(NXPSerialClass::ChooseBaudRate(c.requested), c.chosen) << c.requested;
        EXPECT_EQ(aStream_SerialBaudIndex(NXPSerialClass::ChooseBaudRate(c.requested)), c.index);
    }
}

TEST(NXPSerialStatic, WaitFormula) {
    // In the form of the comment below: 14 bytes at 115200 is (126000 + 18000) / 115200 + 1 = 2,
    // and 1000 bytes at 2400 is (9000000 + 18000) / 2400 + 1 = 3758.
    EXPECT_EQ(NXPSerialClass::WAIT_TIME_MS(14, 115200), 2u);
    EXPECT_EQ(NXPSerialClass::WAIT_TIME_MS(4, 9600), 6u); // (36000 + 18000) / 9600 + 1
    EXPECT_EQ(NXPSerialClass::WAIT_TIME_MS(1000, 2400), 3758u);
}

TEST(NXPSerialStatic, UUEncodeVectors) {
    char line[80];
    const uint8_t zeros[3] = {0, 0, 0};
    // The count character is 0x20 plus the byte count, so 3 gives '#'. Six-bit groups of zero are
    // written as grave accents, and the return value is the number of bytes encoded.
    EXPECT_EQ(NXPSerialClass::uuencode(line, zeros, 3), 3u);
    EXPECT_STREQ(line, "#````");
    const uint8_t ff = 0xFF;
    EXPECT_EQ(NXPSerialClass::uuencode(line, &ff, 1), 1u);
    EXPECT_STREQ(line, "!_P``");
    const uint8_t cat[3] = {'C', 'a', 't'};
    NXPSerialClass::uuencode(line, cat, 3);
    EXPECT_STREQ(line, "#0V%T");
}

TEST(NXPSerialStatic, UUDecodeRoundTripAndRoom) {
    std::vector<uint8_t> data = sPattern(45);
    char line[80];
    EXPECT_EQ(NXPSerialClass::uuencode(line, data.data(), data.size()), 45u);
    // 45 bytes encode to one count character plus 60 characters.
    EXPECT_EQ(strlen(line), 61u);
    uint8_t back[45] = {0};
    EXPECT_EQ(NXPSerialClass::uudecode(back, sizeof(back), line), 45u);
    EXPECT_EQ(std::vector<uint8_t>(back, back + 45), data);

    // A count of 45 does not fit a room of 44: nothing is stored.
    uint8_t room[44];
    memset(room, 0xAA, sizeof(room));
    // The count is checked against room before anything is stored, so all 44 bytes keep 0xAA.
    EXPECT_EQ(NXPSerialClass::uudecode(room, sizeof(room), line), 0u);
    for (uint8_t byte : room)
        ASSERT_EQ(byte, 0xAA);

    // A blank and a grave accent both mean 0.
    uint8_t three[3] = {1, 1, 1};
    EXPECT_EQ(NXPSerialClass::uudecode(three, 3, "#    "), 3u);
    EXPECT_EQ(three[0] | three[1] | three[2], 0);
}

TEST(NXPSerialStatic, CopyLength) {
    struct Case {
        uint32_t n, length;
    } cases[] = {{0, 256},    {1, 256},     {256, 256},   {257, 512},  {512, 512},
                 {513, 1024}, {1808, 4096}, {4096, 4096}, {5000, 5000}};
    // Lengths up to 4096 round up to 256, 512, 1024 or 4096, so 1808 becomes 4096 and 0 gives 256.
    // Above 4096 the value is returned unchanged, and CopyToFlash then refuses it.
    for (const Case &c : cases)
        EXPECT_EQ(NXPSerialClass::CopyLength(c.n), c.length) << c.n;
}

TEST(NXPSerialStatic, SectorBounds) {
    struct Case {
        uint32_t address, sector;
    } cases[] = {{0x0, 0},      {0xFFF, 0},    {0x1000, 1},   {0xFFFF, 15},  {0x10000, 16},
                 {0x17FFF, 16}, {0x18000, 17}, {0x7FFFF, 29}, {0x80000, 30}, {0xFFFFFFFF, 30}};
    // The first 16 sectors are 4 KB (0x0 to 0xFFFF) and the following ones 32 KB, so 0x18000 is
    // sector 16 + 0x8000 / 0x8000 = 17. 0x7FFFF gives 29, and every address from 0x80000 on is
    // held at 30.
    for (const Case &c : cases)
        EXPECT_EQ(NXPSerialClass::SectorFromAddress(c.address), c.sector) << std::hex << c.address;
}

TEST(NXPSerialStatic, ErrorText) {
    // The code is parsed from the answer line. 25 and -1 are outside the table and give "Unknown
    // error", while "0x10" is taken as a code value rather than as 0 followed by text.
    EXPECT_STREQ(NXPSerialClass::GetErrorText("9\r\n"), "SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION");
    EXPECT_STREQ(NXPSerialClass::GetErrorText("0\r\n"), "CMD_SUCCESS");
    EXPECT_STREQ(NXPSerialClass::GetErrorText("19\r\n"), "CODE_READ_PROTECTION_ENABLED");
    EXPECT_STREQ(NXPSerialClass::GetErrorText("25\r\n"), "Unknown error");
    EXPECT_STREQ(NXPSerialClass::GetErrorText("-1\r\n"), "Unknown error");
    EXPECT_STREQ(NXPSerialClass::GetErrorText("0x10\r\n"), "INVALID_CODE");
}

TEST_F(NXPSerialTest, RangeChecksSendNothing) {
    // Prepare and Erase refuse a start sector above the end sector. CopyToFlash refuses 5000 bytes
    // and a flash address of 0x1080, which is not on a 256-byte boundary. Write refuses 6 and 0
    // bytes, and Read refuses 6.
    EXPECT_EQ(isp.Prepare(3, 2), aErrParam);
    EXPECT_EQ(isp.Erase(5, 1), aErrParam);
    EXPECT_EQ(isp.CopyToFlash(0x1000, NXPSerialClass::WRITE_ADDRESS, 5000), aErrParam);
    EXPECT_EQ(isp.CopyToFlash(0x1080, NXPSerialClass::WRITE_ADDRESS, 256), aErrParam);
    uint8_t data[6] = {0};
    EXPECT_EQ(isp.Write(NXPSerialClass::WRITE_ADDRESS, 6, data), aErrParam);
    EXPECT_EQ(isp.Write(NXPSerialClass::WRITE_ADDRESS, 0, data), aErrParam);
    EXPECT_EQ(isp.Read(0, 6, data), aErrParam);
    // Every refusal happens before anything reaches the stream.
    EXPECT_TRUE(far.writes.empty());
}

TEST_F(NXPSerialTest, CommandsAreDecimalText) {
    isp.echo = false;
    // Every write is answered with "0", so each command returns aErrNone.
    far.respond = [](Scripted &s, const std::string &) { s.queue("0\r\n"); };
    EXPECT_EQ(isp.Prepare(0, 29), aErrNone);
    EXPECT_EQ(isp.CopyToFlash(0x100, NXPSerialClass::WRITE_ADDRESS, 256), aErrNone);
    EXPECT_EQ(isp.Unlock(), aErrNone);
    // G is sent with nothing queued and still gives aErrNone.
    far.respond = nullptr;
    EXPECT_EQ(isp.ExecuteFrom(0), aErrNone);
    // All numbers are written in decimal; WRITE_ADDRESS appears as 268439552.
    std::vector<std::string> expected = {"P 0 29\r\n", "C 256 268439552 256\r\n", "U 23130\r\n",
                                         "G 0 T\r\n"};
    EXPECT_EQ(far.writes, expected);
}

TEST_F(NXPSerialTest, WriteOf900BytesIsTwentyLinesAndOneChecksum) {
    // With echo off, the far end's answers are only return codes.
    isp.echo = false;
    std::deque<std::string> verdicts;
    far.respond = [&](Scripted &s, const std::string &t) { sAcceptWrite(s, t, verdicts); };
    // 900 bytes make 20 lines of 45, the point where a checksum is due, so exactly one checksum is
    // sent.
    std::vector<uint8_t> data = sPattern(900);
    ASSERT_EQ(isp.Write(NXPSerialClass::WRITE_ADDRESS, 900, data.data()), aErrNone);
    int lines = 0;
    std::vector<std::string> checksums;
    for (const std::string &w : far.writes) {
        if (sIsChecksumLine(w))
            checksums.push_back(w);
        else if (w != "\r\n" && w.rfind("W ", 0) != 0)
            ++lines;
    }
    // lines counts only uuencoded data lines, leaving out the W command, bare CR LF and checksums.
    EXPECT_EQ(lines, 20);
    ASSERT_EQ(checksums.size(), 1u);
    // The checksum is the decimal sum over all 900 bytes.
    EXPECT_EQ(checksums[0], std::to_string(NXPSerialClass::sum(data.data(), 900)) + "\r\n");
    EXPECT_EQ(far.writes.front(), "W 268439552 900\r\n");
}

TEST_F(NXPSerialTest, WriteOf904BytesIsTwentyOneLinesAndTwoChecksums) {
    isp.echo = false;
    std::deque<std::string> verdicts;
    far.respond = [&](Scripted &s, const std::string &t) { sAcceptWrite(s, t, verdicts); };
    // 904 bytes make 20 full lines and a checksum, then one line of 4 bytes with its own checksum.
    std::vector<uint8_t> data = sPattern(904);
    ASSERT_EQ(isp.Write(NXPSerialClass::WRITE_ADDRESS, 904, data.data()), aErrNone);
    int lines = 0;
    std::vector<std::string> checksums;
    std::string lastLine;
    for (const std::string &w : far.writes) {
        if (sIsChecksumLine(w))
            checksums.push_back(w);
        else if (w != "\r\n" && w.rfind("W ", 0) != 0) {
            ++lines;
            lastLine = w;
        }
    }
    EXPECT_EQ(lines, 21);
    ASSERT_EQ(checksums.size(), 2u);
    // The second checksum covers only bytes 900 to 903.
    EXPECT_EQ(checksums[1], std::to_string(NXPSerialClass::sum(data.data() + 900, 4)) + "\r\n");
    EXPECT_EQ(lastLine[0], '$'); // a line of 4 bytes
}

TEST_F(NXPSerialTest, ResendBudget) {
    struct Case {
        std::deque<std::string> verdicts;
        aErr result;
        size_t dataLines;
    } cases[] = {
        {{"RESEND\r\n"}, aErrNone, 4},
        {{"RESEND\r\n", "RESEND\r\n"}, aErrNone, 6},
        {{"RESEND\r\n", "RESEND\r\n", "RESEND\r\n"}, aErrTimeout, 6},
        {{"BUSY\r\n"}, aErrIO, 2},
    };
    // 80 bytes make two data lines (45 and 35). Each RESEND makes the client send both lines
    // again, so one RESEND gives 4 lines and two give 6. A third RESEND gives aErrTimeout with no
    // further resend, and BUSY fails with aErrIO after the first two lines.
    std::vector<uint8_t> data = sPattern(80);
    for (Case &c : cases) {
        // Each case gets a new client and stream, since verdicts are consumed as they are used and
        // writes are counted per case.
        NXPSerialClass client;
        Scripted end;
        ASSERT_EQ(client.Attach(aStream_Create(sGet, sPut, sWrite, nullptr, &end), 115200),
                  aErrNone);
        client.echo = false;
        // c is captured by reference so the lambda pops this case's own verdicts.
        end.respond = [&](Scripted &s, const std::string &t) { sAcceptWrite(s, t, c.verdicts); };
        EXPECT_EQ(client.Write(NXPSerialClass::WRITE_ADDRESS, 80, data.data()), c.result);
        size_t lines = 0;
        for (const std::string &w : end.writes)
            if (w != "\r\n" && !sIsChecksumLine(w) && w.rfind("W ", 0) != 0)
                ++lines;
        EXPECT_EQ(lines, c.dataLines);
    }
}

TEST_F(NXPSerialTest, EchoCodeCheck) {
    // With echo on, the ROM sends the command back before its return-code line; the verdict
    // is the character before the CR LF.
    struct Case {
        std::string codeLine;
        aErr result;
    } cases[] = {{"0\r\n", aErrNone},
                 {"xx0\r\n", aErrNone},
                 {"16\r\n", aErrParam},
                 {"0x\r\n", aErrParam},
                 {"", aErrParam}};
    // "xx0" passes because only the character before CR LF counts. "16" ends in '6' and "0x" ends
    // in 'x', so both fail, and an empty code line also gives aErrParam.
    for (const Case &c : cases) {
        NXPSerialClass client;
        Scripted end;
        ASSERT_EQ(client.Attach(aStream_Create(sGet, sPut, sWrite, nullptr, &end), 115200),
                  aErrNone);
        // A freshly attached client starts with echo on.
        ASSERT_TRUE(client.echo);
        // The far end echoes each write, then appends the code line.
        end.respond = [&](Scripted &s, const std::string &t) { s.queue(t + c.codeLine); };
        EXPECT_EQ(client.Unlock(), c.result) << c.codeLine;
    }
}

TEST_F(NXPSerialTest, EchoSwitchTakesEffectOnlyWhenAccepted) {
    far.respond = [](Scripted &s, const std::string &t) { s.queue(t + "12\r\n"); };
    // A refused echo switch leaves echo on; only a "0" answer changes it.
    EXPECT_EQ(isp.SetEcho(false), aErrParam);
    EXPECT_TRUE(isp.echo);
    far.respond = [](Scripted &s, const std::string &t) { s.queue(t + "0\r\n"); };
    EXPECT_EQ(isp.SetEcho(false), aErrNone);
    EXPECT_FALSE(isp.echo);
}

TEST_F(NXPSerialTest, SyncAndDeviceID) {
    // "?" draws "Synchronized". The client sends that word back and then 14746, and each is
    // answered with its echo and OK. N is answered with a code and four numbers.
    far.respond = [](Scripted &s, const std::string &t) {
        if (t == "?")
            s.queue("Synchronized\r\n");
        else if (t == "Synchronized\r\n" || t == "14746\r\n")
            s.queue(t + "OK\r\n");
        else if (t == "N\r\n")
            s.queue(t + "0\r\n305419896\r\n0x10\r\n4294967295\r\n7\r\n");
    };
    ASSERT_EQ(isp.Sync(), aErrNone);
    ASSERT_EQ(isp.GetDeviceID(), aErrNone);
    // Decimal 305419896 and "0x10" both parse, so the ID words accept hexadecimal as well as
    // decimal.
    EXPECT_EQ(isp.deviceID[0], 0x12345678u);
    EXPECT_EQ(isp.deviceID[1], 0x10u);
    EXPECT_EQ(isp.deviceID[2], 0xFFFFFFFFu);
    EXPECT_EQ(isp.deviceID[3], 7u);
    std::vector<std::string> expected = {"?", "Synchronized\r\n", "14746\r\n", "N\r\n"};
    EXPECT_EQ(far.writes, expected);
}

TEST_F(NXPSerialTest, SilentChipFailsSync) {
    // With no answer at all, Sync gives aErrNotReady.
    EXPECT_EQ(isp.Sync(), aErrNotReady);
    // After the "?" only the line end that would draw a return code from a synchronised chip.
    EXPECT_EQ(far.writes, (std::vector<std::string>{"?", "\r\n"}));
}

// A chip that ran its handshake before (it auto-bauds once per reset) takes "?" as a
// character of a command line: with echo on it sends it back, with echo off nothing.
TEST_F(NXPSerialTest, SynchronisedChipIsTakenAsItIs) {
    for (bool echoing : {true, false}) {
        SCOPED_TRACE(echoing ? "echo on" : "echo off");
        far.writes.clear();
        // echo starts off so the test can see Sync switch it on with "A 1".
        isp.echo = false;
        far.respond = [echoing](Scripted &s, const std::string &t) {
            if (echoing)
                s.queue(t);
            // A chip that is already synchronised reads "?" plus CR LF as a line and answers a
            // nonzero code. Sync takes any such code as a sign the chip is listening, then sends
            // "A 1" to turn echo on.
            if (t == "\r\n")
                s.queue("1\r\n"); // the line "?" is no command
            else if (t == "A 1\r\n")
                s.queue("0\r\n");
            else if (t == "N\r\n")
                s.queue("0\r\n1\r\n2\r\n3\r\n4\r\n");
        };
        EXPECT_EQ(isp.Sync(), aErrNone);
        EXPECT_EQ(far.writes, (std::vector<std::string>{"?", "\r\n", "A 1\r\n"}));
        // In both rounds Sync leaves echo on, which matches the chip.
        EXPECT_TRUE(isp.echo);
        // From here on the far end echoes every write, matching the echo state Sync set.
        far.respond = [](Scripted &s, const std::string &t) {
            s.queue(t);
            if (t == "N\r\n")
                s.queue("0\r\n1\r\n2\r\n3\r\n4\r\n");
        };
        EXPECT_EQ(isp.GetDeviceID(), aErrNone);
        // The fourth ID word is the last number after the code.
        EXPECT_EQ(isp.deviceID[3], 4u);
    }
}

// The boot ROM's XON/XOFF characters are flow control, never part of an answer.
TEST_F(NXPSerialTest, FlowControlCharactersAreNoAnswer) {
    isp.echo = false;
    far.respond = [](Scripted &s, const std::string &t) {
        // 0x13 and 0x11 are inserted inside and around the answers, yet the client must still read
        // "0" and the ID words 1 and 2.
        if (t.rfind("U ", 0) == 0)
            s.queue("\x13\x11"
                    "0\x13\r\x11\n");
        else if (t.rfind("N", 0) == 0)
            s.queue("0\r\n\x13"
                    "1\r\n\x11"
                    "2\r\n3\r\n4\r\n");
    };
    EXPECT_EQ(isp.Unlock(), aErrNone);
    EXPECT_EQ(isp.GetDeviceID(), aErrNone);
    EXPECT_EQ(isp.deviceID[0], 1u);
    EXPECT_EQ(isp.deviceID[1], 2u);
}

// An erase answers when the work is done: about 100 ms a sector by the data sheet.
TEST_F(NXPSerialTest, EraseWaitsForTheDataSheetTime) {
    isp.echo = false;
    uint32_t busyMs = 0;
    // Only an erase makes the far end go quiet for busyMs. The answer is queued at once, but sGet
    // holds it back until then.
    far.respond = [&busyMs](Scripted &s, const std::string &t) {
        if (t.rfind("E ", 0) == 0)
            s.notBefore = aTime_GetMSTicks() + busyMs;
        s.queue("0\r\n");
    };
    // 110 ms for one sector and 1000 ms for ten, about 100 ms each, must fit within the client's
    // wait.
    busyMs = 110;
    EXPECT_EQ(isp.Erase(3, 3), aErrNone);
    busyMs = 1000;
    EXPECT_EQ(isp.Erase(0, 9), aErrNone);
    // 30 sectors at about 100 ms each need a budget of at least 3000 ms.
    EXPECT_GE(NXPSerialClass::EraseBudgetMs(0, 29), 3000u);
}

TEST_F(NXPSerialTest, BaudRateChangeMovesTheChipFirst) {
    isp.echo = false;
    far.respond = [](Scripted &s, const std::string &) { s.queue("0\r\n"); };
    // The rate is already 115200, so nothing is sent.
    EXPECT_EQ(isp.ChangeBaudRate(115200), aErrNone);
    EXPECT_TRUE(far.writes.empty());
    EXPECT_EQ(isp.ChangeBaudRate(57600), aErrNone);
    // The new rate is sent to the chip, and baudRate holds it once the chip accepts.
    EXPECT_EQ(far.writes, std::vector<std::string>{"B 57600 1\r\n"});
    EXPECT_EQ(isp.baudRate, 57600u);
}

TEST_F(NXPSerialTest, SyncWithoutOKFails) {
    far.respond = [](Scripted &s, const std::string &t) {
        if (t == "?")
            s.queue("Synchronized\r\n");
        else if (t == "Synchronized\r\n")
            s.queue(t + "NO\r\n");
    };
    // A handshake whose reply is not OK fails with aErrIO.
    EXPECT_EQ(isp.Sync(), aErrIO);
}

TEST_F(NXPSerialTest, ReadChecksAndAcknowledges) {
    std::vector<uint8_t> data = sPattern(8);
    char line[80];
    NXPSerialClass::uuencode(line, data.data(), 8);
    // The far end answers R with the code, one uuencoded line and its decimal checksum.
    const std::string answer =
        std::string(line) + "\r\n" + std::to_string(NXPSerialClass::sum(data.data(), 8)) + "\r\n";
    isp.echo = false;
    far.respond = [&](Scripted &s, const std::string &t) {
        if (t.rfind("R ", 0) == 0)
            s.queue("0\r\n" + answer);
    };
    uint8_t buffer[8] = {0};
    ASSERT_EQ(isp.Read(0, 8, buffer), aErrNone);
    EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 8), data);
    // After a matching checksum the client answers "OK".
    std::vector<std::string> expected = {"R 0 8\r\n", "OK\r\n"};
    EXPECT_EQ(far.writes, expected);
}

TEST_F(NXPSerialTest, ReadRefusedUnderCodeReadProtection) {
    isp.echo = false;
    far.respond = [](Scripted &s, const std::string &) { s.queue("19\r\n"); };
    uint8_t buffer[8];
    // Return code 19 refuses the read, reported as aErrParam.
    EXPECT_EQ(isp.Read(0, 8, buffer), aErrParam);
}
