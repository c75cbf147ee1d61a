// COBS, CRC-8 and the COBS-encoded stream. Expected values are written out by hand from the
// frame description or computed by the independent reference tests/peers/cobs_crc8.py.
#include "aPacket.h"
#include "aStream_CobsEncoding.h"
#include "cobs.h"
#include "crc8.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <deque>
#include <random>
#include <string>
#include <vector>

namespace {

// Tests CRC-8, COBS encoding and decoding, and the COBS-encoded stream, checking hand-written
// values and comparing results with a Python reference script run through popen. The stream tests
// run over Wire, an in-memory line whose get, put, write and delete callbacks back the stream. In
// the fixture, SetUp creates the stream over the wire, arrive() queues bytes for the stream to
// read, and drain() reads until the wire is used up, counting aErrPacket frame errors. TearDown
// destroys the stream and checks that the wire was deleted exactly once.
typedef std::vector<uint8_t> Bytes;

// Gives two lowercase hex digits per byte, so {0x0a, 0xff} becomes "0aff". An empty input becomes
// "-", which keeps the reference's argument from being empty; the tests pass "-" for a packet with
// no data.
std::string sHex(const Bytes &bytes) {
    std::string text;
    char two[3];
    for (uint8_t b : bytes) {
        std::snprintf(two, sizeof(two), "%02x", b);
        text += two;
    }
    return text.empty() ? "-" : text;
}

// Reads pairs of hex digits and ignores a trailing odd digit. "-" has length 1, so the loop never
// runs and the result is empty, which matches sHex.
Bytes sUnhex(const std::string &text) {
    Bytes bytes;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        bytes.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
    return bytes;
}

// Runs the reference and returns its one output line.
std::string sReference(const std::string &arguments) {
    // PEERS_DIR is a string literal joined to the command at compile time. python3 must be on the
    // path, otherwise the output matches no expected value and the comparison fails.
    std::string command = "python3 " PEERS_DIR "/cobs_crc8.py " + arguments;
    FILE *pipe = popen(command.c_str(), "r");
    if (!pipe)
        return "popen failed";
    std::string out;
    char buffer[512];
    while (fgets(buffer, sizeof(buffer), pipe))
        out += buffer;
    pclose(pipe);
    // Strips the line ending so the output compares directly with sHex strings and with words such
    // as "malformed".
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}

// Each byte is zero with a probability of zeroPercent in 100; otherwise it is drawn from 1 to 255
// by rng() % 255 + 1. A nonzero byte uses two draws from the generator, so changing this changes
// every seeded input.
Bytes sRandom(std::mt19937 &rng, size_t length, int zeroPercent) {
    Bytes bytes(length);
    for (auto &b : bytes)
        b = (static_cast<int>(rng() % 100) < zeroPercent) ? 0
                                                          : static_cast<uint8_t>(rng() % 255 + 1);
    return bytes;
}

TEST(Crc8, CheckValues) {
    const char *text = "123456789";
    EXPECT_EQ(crc8_create(reinterpret_cast<const uint8_t *>(text), 9), 0xA1);
    // Empty input returns the initial value, 0.
    EXPECT_EQ(crc8_create(nullptr, 0), 0);
    // The same image appears in the stream tests, where 0x21 is the byte just before the
    // delimiter.
    const uint8_t image[] = {0x02, 0x03, 0x03, 0x48, 0x20};
    EXPECT_EQ(crc8_create(image, sizeof(image)), 0x21);
    EXPECT_TRUE(crc8_check(image, sizeof(image), 0x21));
    EXPECT_FALSE(crc8_check(image, sizeof(image), 0x20));
    // One step by hand: 0x01 shifted out eight times through 0x8C gives 0x5E.
    EXPECT_EQ(crc8_update(0, 0x01), 0x5E);
}

TEST(Crc8, MatchesReference) {
    std::mt19937 rng(7);
    std::string batch;
    std::vector<Bytes> inputs;
    // Eight inputs of 1 to 40 bytes each, about one byte in ten zero.
    for (int i = 0; i < 8; i++)
        inputs.push_back(sRandom(rng, 1 + rng() % 40, 10));
    for (const Bytes &input : inputs)
        EXPECT_EQ(sReference("crc8 " + sHex(input)),
                  sHex(Bytes{crc8_create(input.data(), input.size())}));
}

struct CobsCase {
    Bytes decoded;
    Bytes encoded;
};

class CobsVectors : public ::testing::TestWithParam<CobsCase> {};

TEST_P(CobsVectors, EncodeDecodeBothWays) {
    const CobsCase &c = GetParam();
    // Room for the worst case: one extra code byte per 254 input bytes, plus the first code byte,
    // plus slack. For empty input the buffer is 2 bytes and n is 1. Only the first n bytes are
    // compared.
    Bytes out(c.decoded.size() + c.decoded.size() / 254 + 2, 0xEE);
    size_t n = cobs_encode(c.decoded.data(), c.decoded.size(), out.data());
    EXPECT_EQ(Bytes(out.begin(), out.begin() + n), c.encoded);

    Bytes inplace = c.decoded;
    // In-place encoding grows the data, so the buffer is widened to the encoded size plus one.
    inplace.resize(c.encoded.size() + 1, 0xEE);
    n = cobs_encode_inplace(inplace.data(), c.decoded.size());
    EXPECT_EQ(Bytes(inplace.begin(), inplace.begin() + n), c.encoded);

    // Decoding never produces more bytes than it reads, so the encoded size is enough.
    Bytes back(c.encoded.size(), 0xEE);
    n = cobs_decode(c.encoded.data(), c.encoded.size(), back.data());
    EXPECT_EQ(Bytes(back.begin(), back.begin() + n), c.decoded);

    Bytes same = c.encoded;
    n = cobs_decode_inplace(same.data(), same.size());
    EXPECT_EQ(Bytes(same.begin(), same.begin() + n), c.decoded);
}

INSTANTIATE_TEST_SUITE_P(
    ByHand, CobsVectors,
    ::testing::Values(CobsCase{{}, {0x01}}, CobsCase{{0x00}, {0x01, 0x01}},
                      CobsCase{{0x00, 0x00}, {0x01, 0x01, 0x01}},
                      CobsCase{{0x11, 0x22, 0x00, 0x33}, {0x03, 0x11, 0x22, 0x02, 0x33}},
                      CobsCase{{0x11, 0x00, 0x00, 0x00}, {0x02, 0x11, 0x01, 0x01, 0x01}},
                      CobsCase{{0x02, 0x03, 0x03, 0x48, 0x20, 0x21},
                               {0x07, 0x02, 0x03, 0x03, 0x48, 0x20, 0x21}}));

TEST(Cobs, LongBlocksMatchReference) {
    // 254 non-zero bytes fill one block (code 0xFF) and a final empty block follows.
    Bytes input(254);
    for (size_t i = 0; i < input.size(); i++)
        input[i] = static_cast<uint8_t>(i % 255 + 1);
    Bytes out(input.size() + 4);
    size_t n = cobs_encode(input.data(), input.size(), out.data());
    ASSERT_EQ(n, 256u);
    EXPECT_EQ(out[0], 0xFF);
    EXPECT_EQ(out[255], 0x01);
    EXPECT_EQ(sHex(Bytes(out.begin(), out.begin() + n)), sReference("encode " + sHex(input)));
    Bytes back(n);
    EXPECT_EQ(cobs_decode(out.data(), n, back.data()), 254u);
    EXPECT_EQ(Bytes(back.begin(), back.begin() + 254), input);
}

TEST(Cobs, RandomInputsMatchReference) {
    std::mt19937 rng(11);
    for (int i = 0; i < 10; i++) {
        // Lengths run from 0 to 199, and the zero share rises from 0 to 72 percent across the ten
        // rounds.
        Bytes input = sRandom(rng, rng() % 200, i * 8);
        Bytes out(input.size() + 4);
        size_t n = cobs_encode(input.data(), input.size(), out.data());
        Bytes encoded(out.begin(), out.begin() + n);
        ASSERT_EQ(sHex(encoded), sReference("encode " + sHex(input))) << i;
        // Encoded output must hold no zero, because zero is the frame delimiter on the stream.
        for (uint8_t b : encoded)
            ASSERT_NE(b, 0);
        Bytes inplace = input;
        inplace.resize(input.size() + 4);
        ASSERT_EQ(cobs_encode_inplace(inplace.data(), input.size()), n);
        EXPECT_EQ(Bytes(inplace.begin(), inplace.begin() + n), encoded);
        Bytes back(n);
        size_t m = cobs_decode(encoded.data(), n, back.data());
        EXPECT_EQ(Bytes(back.begin(), back.begin() + m), input);
    }
}

TEST(Cobs, MalformedInputDecodesToZero) {
    // {05 11 22} and {03 01} run short of the byte count their code announces; the other two cases
    // carry a zero where a code or data byte belongs.
    const Bytes cases[] = {{0x05, 0x11, 0x22}, {0x00}, {0x02, 0x11, 0x00, 0x11}, {0x03, 0x01}};
    for (const Bytes &c : cases) {
        Bytes out(c.size() + 1);
        EXPECT_EQ(cobs_decode(c.data(), c.size(), out.data()), 0u) << sHex(c);
        EXPECT_EQ(sReference("decode " + sHex(c)), "malformed") << sHex(c);
    }
}

// Memory underlying stream: frames written, bytes to read.
struct Wire {
    // Collects bytes from both put and write, in order.
    Bytes written;
    // One entry per write call, so its size counts the frames sent.
    std::vector<size_t> writeSizes;
    std::deque<uint8_t> incoming;
    int puts = 0;
    int deletes = 0;
};

aErr sWireGet(uint8_t *byte, void *ref) {
    Wire *w = static_cast<Wire *>(ref);
    // An empty queue answers like a line with nothing arrived yet.
    if (w->incoming.empty())
        return aErrNotReady;
    *byte = w->incoming.front();
    w->incoming.pop_front();
    return aErrNone;
}
aErr sWirePut(uint8_t byte, void *ref) {
    Wire *w = static_cast<Wire *>(ref);
    w->puts++;
    w->written.push_back(byte);
    return aErrNone;
}
aErr sWireWrite(const uint8_t *bytes, size_t length, void *ref) {
    Wire *w = static_cast<Wire *>(ref);
    w->written.insert(w->written.end(), bytes, bytes + length);
    w->writeSizes.push_back(length);
    return aErrNone;
}
aErr sWireDelete(void *ref) {
    static_cast<Wire *>(ref)->deletes++;
    return aErrNone;
}

struct CobsStreamFixture : ::testing::Test {
    Wire wire;
    aStream *stream = nullptr;
    void SetUp() override {
        ASSERT_EQ(
            aStream_CreateCobsEncoding(sWireGet, sWirePut, sWireWrite, sWireDelete, &wire, &stream),
            aErrNone);
    }
    void TearDown() override {
        if (stream) {
            EXPECT_EQ(aStream_Destroy(&stream), aErrNone);
            EXPECT_EQ(wire.deletes, 1) << "deleting the COBS stream deletes the underlying one";
        }
    }
    void arrive(const Bytes &bytes) {
        wire.incoming.insert(wire.incoming.end(), bytes.begin(), bytes.end());
    }
    // Gets until the underlying bytes are used up; collects delivered bytes and frame errors.
    Bytes drain(int *packetErrors) {
        Bytes out;
        int idle = 0; // the get that reads a delimiter reports "not ready"; the next delivers
        // The guard stops a stream that never settles. Reading ends after two not-ready answers in
        // a row with nothing left on the wire.
        for (int guard = 0; guard < 10000 && idle < 2; guard++) {
            uint8_t byte;
            aErr err = aStream_Read(stream, &byte, 1);
            idle = (err == aErrNotReady && wire.incoming.empty()) ? idle + 1 : 0;
            if (err == aErrNone)
                out.push_back(byte);
            else if (err == aErrPacket)
                (*packetErrors)++;
            else if (err != aErrNotReady)
                ADD_FAILURE() << "unexpected " << err;
        }
        return out;
    }
};

TEST_F(CobsStreamFixture, WritesTheDocumentedFrame) {
    const Bytes image = {0x02, 0x03, 0x03, 0x48, 0x20};
    EXPECT_EQ(aStream_Write(stream, image.data(), image.size()), aErrNone);
    // The COBS encoding of the image plus its CRC 0x21, followed by the zero delimiter, all in a
    // single 8-byte write.
    EXPECT_EQ(wire.written, (Bytes{0x07, 0x02, 0x03, 0x03, 0x48, 0x20, 0x21, 0x00}));
    EXPECT_EQ(wire.writeSizes, (std::vector<size_t>{8}));
}

TEST_F(CobsStreamFixture, ReadsTheDocumentedFrame) {
    arrive({0x07, 0x02, 0x03, 0x03, 0x48, 0x20, 0x21, 0x00});
    int errors = 0;
    EXPECT_EQ(drain(&errors), (Bytes{0x02, 0x03, 0x03, 0x48, 0x20}));
    EXPECT_EQ(errors, 0);
}

TEST_F(CobsStreamFixture, LargestPacketBothWays) {
    // 28 is the largest data length. i * 37 modulo 256 is zero only at i = 0, so the data holds
    // exactly one zero.
    Bytes data(28);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = static_cast<uint8_t>(i * 37); // includes a zero at 0
    Bytes image = {0x0A, 28};
    image.insert(image.end(), data.begin(), data.end());
    ASSERT_EQ(aStream_Write(stream, image.data(), image.size()), aErrNone);
    Bytes expected = sUnhex(sReference("frame 0a " + sHex(data)));
    // 2 header bytes, 28 data bytes and the CRC make 31; COBS adds one code byte, and the
    // delimiter makes 33.
    ASSERT_EQ(expected.size(), 33u);
    EXPECT_EQ(wire.written, expected);

    arrive(expected);
    int errors = 0;
    EXPECT_EQ(drain(&errors), image);
    EXPECT_EQ(errors, 0);
}

TEST_F(CobsStreamFixture, SeveralAndSplitPackets) {
    // Two packets in one write give two frames; a packet split over calls is framed once its
    // last byte arrives; an empty packet is framed too.
    const Bytes two = {0x02, 0x01, 0x00, 0x04, 0x02, 0x05, 0x06};
    ASSERT_EQ(aStream_Write(stream, two.data(), two.size()), aErrNone);
    EXPECT_EQ(wire.writeSizes.size(), 2u);
    // Address 6 announces 3 data bytes but only 0x10 comes in this call, so no frame is written
    // until the second call completes it. That call then also carries the empty packet 08 00.
    const Bytes first = {0x06, 0x03, 0x10};
    const Bytes second = {0x20, 0x30, 0x08, 0x00};
    ASSERT_EQ(aStream_Write(stream, first.data(), first.size()), aErrNone);
    EXPECT_EQ(wire.writeSizes.size(), 2u);
    ASSERT_EQ(aStream_Write(stream, second.data(), second.size()), aErrNone);
    EXPECT_EQ(wire.writeSizes.size(), 4u);
    std::string expected = sReference("frame 02 00") + sReference("frame 04 0506") +
                           sReference("frame 06 102030") + sReference("frame 08 -");
    EXPECT_EQ(sHex(wire.written), expected);
}

TEST_F(CobsStreamFixture, RefusedBytesDoNotBlockLaterPackets) {
    // A zero address byte and a length above 28 are dropped; the next packet still goes out.
    const Bytes junk = {0x00, 0x06, 0x1D};
    aStream_Write(stream, junk.data(), junk.size());
    EXPECT_TRUE(wire.written.empty());
    const Bytes image = {0x02, 0x03, 0x03, 0x48, 0x20};
    ASSERT_EQ(aStream_Write(stream, image.data(), image.size()), aErrNone);
    EXPECT_EQ(wire.written, (Bytes{0x07, 0x02, 0x03, 0x03, 0x48, 0x20, 0x21, 0x00}));
}

TEST_F(CobsStreamFixture, BadCrcThenGoodFrame) {
    arrive({0x07, 0x02, 0x03, 0x03, 0x48, 0x20, 0x22, 0x00}); // CRC should be 0x21
    arrive({0x07, 0x02, 0x03, 0x03, 0x48, 0x20, 0x21, 0x00});
    int errors = 0;
    EXPECT_EQ(drain(&errors), (Bytes{0x02, 0x03, 0x03, 0x48, 0x20}));
    // The bad CRC counts as one packet error, and the frame after it still decodes.
    EXPECT_EQ(errors, 1);
}

TEST_F(CobsStreamFixture, WrongLengthAndOverlongFramesFail) {
    // Announces 4 data bytes but carries 3 (CRC correct for the bytes as sent).
    Bytes image = {0x02, 0x04, 0x03, 0x48, 0x20};
    image.push_back(crc8_create(image.data(), image.size()));
    // Checks with the reference that this frame really fails to unframe, so the error counted
    // below comes from the length, not the CRC.
    ASSERT_EQ(sReference("unframe " + sHex(sUnhex(sReference("encode " + sHex(image))))), "bad");
    arrive(sUnhex(sReference("encode " + sHex(image))));
    arrive({0x00});
    // 40 non-zero bytes before a delimiter: the excess is dropped and the frame fails.
    arrive(Bytes(40, 0x11));
    arrive({0x00});
    arrive(sUnhex(sReference("frame 04 01")));
    int errors = 0;
    // Only the final frame survives, read back as address 04, length 01 and data 01. The first
    // error is the wrong length, the second the overlong run.
    EXPECT_EQ(drain(&errors), (Bytes{0x04, 0x01, 0x01}));
    EXPECT_EQ(errors, 2);
}

TEST_F(CobsStreamFixture, StrayZerosAreIgnored) {
    arrive({0x00, 0x00});
    arrive({0x07, 0x02, 0x03, 0x03, 0x48, 0x20, 0x21, 0x00});
    arrive({0x00, 0x00, 0x00});
    arrive(sUnhex(sReference("frame 04 -")));
    int errors = 0;
    // "frame 04 -" reads back as address 04 and length 00, with no data.
    EXPECT_EQ(drain(&errors), (Bytes{0x02, 0x03, 0x03, 0x48, 0x20, 0x04, 0x00}));
    EXPECT_EQ(errors, 0);
}

TEST_F(CobsStreamFixture, ArrivedFramesAreReadWithoutAPause) {
    // Bytes that have arrived are taken up to the end of their frame in one get, so the reader
    // hears "not ready" only once nothing more has arrived: it never waits with bytes waiting.
    arrive({0x07, 0x02, 0x03, 0x03, 0x48, 0x20, 0x21, 0x00});
    arrive(sUnhex(sReference("frame 04 01")));
    Bytes out;
    uint8_t byte = 0;
    while (aStream_Read(stream, &byte, 1) == aErrNone)
        out.push_back(byte);
    EXPECT_EQ(out, (Bytes{0x02, 0x03, 0x03, 0x48, 0x20, 0x04, 0x01, 0x01}));
    EXPECT_TRUE(wire.incoming.empty());
}

TEST_F(CobsStreamFixture, EndlessNoiseDoesNotHoldTheReader) {
    // A line that never sends a delimiter: each get gives up after more bytes than any frame
    // can have, so the reader can still look at its stop flag.
    arrive(Bytes(10000, 0x11));
    uint8_t byte = 0;
    // A single get gives up after reading a bounded number of bytes; more than 9000 remain on the
    // wire.
    EXPECT_EQ(aStream_Read(stream, &byte, 1), aErrNotReady);
    EXPECT_GT(wire.incoming.size(), 9000u);
    arrive({0x00});
    arrive(sUnhex(sReference("frame 04 01")));
    int errors = 0;
    EXPECT_EQ(drain(&errors), (Bytes{0x04, 0x01, 0x01}));
    // Once a delimiter arrives, the noise counts as one failed frame, and the next frame reads
    // normally.
    EXPECT_EQ(errors, 1);
}

TEST_F(CobsStreamFixture, PutPassesBytesUnframed) {
    // A one-byte write reaches the wire through the put callback, one put and no frame.
    uint8_t b = 0x5A;
    EXPECT_EQ(aStream_Write(stream, &b, 1), aErrNone);
    EXPECT_EQ(wire.puts, 1);
    EXPECT_EQ(wire.written, (Bytes{0x5A}));
}

TEST(CobsStream, CreateChecksItsOutPointer) {
    Wire wire;
    // A null out pointer is refused with aErrParam before any stream is made.
    EXPECT_EQ(
        aStream_CreateCobsEncoding(sWireGet, sWirePut, sWireWrite, sWireDelete, &wire, nullptr),
        aErrParam);
}

} // namespace
