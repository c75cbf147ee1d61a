// The readers of outside input as fuzz targets: the settings reader, the update server's
// answer parsers and Base64, the packet assembler, the UEI reply filters, COBS with CRC-8 and
// the option scanner, and the JSON writer with any bytes in every field. Each target checks what
// must hold for any input and returns false when it does not; a stray read or write is left to
// the sanitizers. Shared by the bounded tests of the suite and the drivers in tests/fuzz.
#ifndef _InputFuzzTargets_H_
#define _InputFuzzTargets_H_

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "Entity.h"
#include "JsonOutput.h"
#include "KeyValueStore.h"
#include "Link.h"
#include "Log.h"
#include "Parameters.h"
#include "UpdateServerRequest.h"
#include "UpdaterDisplayInterface.h"
#include "aPacket.h"
#include "aStream.h"
#include "aStream_CobsEncoding.h"
#include "aUEI.h"
#include "base64.h"
#include "cobs.h"
#include "crc8.h"

namespace inputfuzz {

using Bytes = std::vector<uint8_t>;

// A small mutator: seeds of each target, changed by flips, interesting bytes, inserts,
// deletions, duplications and splices.
class Mutator {
public:
    // A fixed seed makes the same sequence of inputs repeat from run to run.
    Mutator(uint32_t seed, std::vector<Bytes> seeds) : rng(seed), seeds(std::move(seeds)) {}

    // Starts from a copy of a random seed and applies one to six mutations. The result is capped
    // at 4096 bytes so that splices and duplications cannot grow it without bound.
    Bytes next() {
        Bytes input = seeds[pick(seeds.size())];
        unsigned rounds = 1 + pick(6);
        for (unsigned i = 0; i < rounds; ++i)
            mutate(input);
        if (input.size() > 4096)
            input.resize(4096);
        return input;
    }

private:
    // Uniform in 0..n-1. pick(0) returns 0, because a distribution over 0..n-1 would need n - 1 to
    // wrap around.
    size_t pick(size_t n) { return n ? std::uniform_int_distribution<size_t>(0, n - 1)(rng) : 0; }

    void mutate(Bytes &b) {
        static const uint8_t interesting[] = {0,   1,   2,    0x7F, 0x80, 0xFF, '\n', '\r', '=',
                                              '#', ' ', '\t', ';',  '.',  '-',  '0',  '9',  'A',
                                              '+', '/', 0x1B, 0x5F, 0x40, 0x3F, 0x1C, 0x1D, 0xFE};
        // Eight cases: flip one bit, overwrite a byte from the table, insert a table byte, delete
        // bytes, duplicate a stretch, splice in the tail of a seed, truncate, or append a random
        // byte.
        switch (pick(8)) {
        case 0:
            if (!b.empty())
                b[pick(b.size())] ^= uint8_t(1u << pick(8));
            break;
        case 1:
            if (!b.empty())
                b[pick(b.size())] = interesting[pick(sizeof(interesting))];
            break;
        case 2:
            b.insert(b.begin() + long(pick(b.size() + 1)), interesting[pick(sizeof(interesting))]);
            break;
        case 3:
            if (!b.empty()) {
                size_t at = pick(b.size());
                // Removes 1 to min(8, size - at) bytes, so the range never passes the end. For
                // example, size 5 and at 3 remove one or two bytes.
                b.erase(b.begin() + long(at),
                        b.begin() + long(at + 1 + pick(std::min<size_t>(8, b.size() - at))));
            }
            break;
        case 4:
            if (!b.empty()) {
                // n lies in 1..min(64, size - at), so the copied piece stays inside b. It is
                // copied out first, because inserting into b would invalidate the iterators.
                size_t at = pick(b.size()), n = 1 + pick(std::min<size_t>(64, b.size() - at));
                Bytes piece(b.begin() + long(at), b.begin() + long(at + n));
                b.insert(b.begin() + long(pick(b.size() + 1)), piece.begin(), piece.end());
            }
            break;
        case 5: {
            const Bytes &other = seeds[pick(seeds.size())];
            if (!other.empty()) {
                size_t at = pick(other.size());
                // Inserts a seed's bytes from a random offset to its end at a random position.
                b.insert(b.begin() + long(pick(b.size() + 1)), other.begin() + long(at),
                         other.end());
            }
            break;
        }
        case 6:
            if (!b.empty())
                b.resize(pick(b.size()));
            break;
        default:
            b.push_back(uint8_t(pick(256)));
            break;
        }
    }

    std::mt19937 rng;
    std::vector<Bytes> seeds;
};

inline Bytes text(const std::string &s) {
    return Bytes(s.begin(), s.end());
}

// ---- settings reader

inline std::vector<Bytes> settingsSeeds() {
    return {text("CREATED_TIME=Thu Dec  9 17:59:03 2021\nLATEST_DOWNLOAD=99528558.bird\n"
                 "UPDATED_TIME=Thu Dec  9 17:59:04 2021\n"),
            text("  KEY  =  some value  \r\nKEY2=a=b\n#HIDDEN=1\n #KEY=1\nA=\nAB\nB\n\n"),
            text("LAST=no line end"), text(std::string(3000, 'v') + "=x\nAFTER=2\n")};
}

// Entries the writer produces read back unchanged.
inline bool settingsTarget(const uint8_t *data, size_t size) {
    KeyValueStore store;
    store.ParseText(reinterpret_cast<const char *>(data), size);
    std::string written;
    for (const auto &entry : store.Entries()) {
        // Entries that the reader accepts must be writable as one key=value line; an '=' in a key
        // or a line feed in either field could not be.
        if (entry.first.find_first_of("=\n") != std::string::npos ||
            entry.second.find('\n') != std::string::npos)
            return false;
        written += entry.first + "=" + entry.second + "\n";
    }
    KeyValueStore again;
    // The lines are read again with a fresh store, and each original entry is looked up in it.
    again.ParseText(written.data(), written.size());
    for (const auto &entry : store.Entries()) {
        // A key written as a comment or a line too short to count is the format's own limit.
        if ((!entry.first.empty() && entry.first[0] == '#') ||
            entry.first.size() + entry.second.size() + 2 < 3)
            continue;
        const char *value = again[entry.first.c_str()];
        if (!value || entry.second != value)
            return false;
    }
    return true;
}

// ---- update server answers and Base64

inline std::vector<Bytes> answerSeeds() {
    return {text("ok\n99528558\nCVT-HUB8-A\n"),
            text("ok\n100;2.0.1\n100;9.9.9\nx\n200\n300;1.2;junk\n"),
            text("ok\n40f5849a\n0x10\n"),
            text("ok\naa.bb.cc.dd\n"),
            text("ok\r\naa.bb.cc\r\n"),
            text("okay\n\n\nYmlyZAEB\n"),
            text("nook\n1\n")};
}

inline bool answerTarget(const uint8_t *data, size_t size) {
    std::string body(reinterpret_cast<const char *>(data), size);
    std::vector<std::string> lines;
    if (!UpdateServerRequest::SplitAnswer(body, lines))
        return lines.empty() || lines[0].compare(0, 2, "ok") != 0;
    std::string build = "b", firmware = "f", file, token;
    // Values are checked only when the parse reports success. Line ends in them would mean a line
    // was not split.
    if (UpdateServerRequest::ParseQueryBuild(lines, build, firmware) &&
        (build.find_first_of("\r\n") != std::string::npos ||
         firmware.find_first_of("\r\n") != std::string::npos))
        return false;
    UpdateServerRequest::ParseGetBuild(lines, file);
    UpdateServerRequest::BuildMap builds;
    UpdateServerRequest::ParseGetBuildList(lines, builds);
    // Each build key must be a non-empty piece with no ';' and no line end.
    for (const auto &entry : builds)
        if (entry.first.empty() || entry.first.find_first_of(";\r\n") != std::string::npos)
            return false;
    UpdateServerRequest::SortBuildsByVersion(builds);
    unsigned serial = 0, recovery = 0;
    UpdateServerRequest::ParseGetRecoveryInfo(lines, serial, recovery);
    // A token that was read must have at least two dots and no line end.
    if (UpdateServerRequest::ParseGetDeviceJWT(lines, token)) {
        size_t dot1 = token.find('.');
        if (dot1 == std::string::npos || token.find('.', dot1 + 1) == std::string::npos ||
            token.find_first_of("\r\n") != std::string::npos)
            return false;
    }
    return true;
}

inline std::vector<Bytes> base64Seeds() {
    return {text("YmlyZAEB"), text("YmlyZAE="),     text("YmlyZA=="),
            text(""),         text("Zm9vYmFy+/+/"), text("A=B=")};
}

// A text that decodes has the length of its padding; any bytes survive a round trip.
inline bool base64Target(const uint8_t *data, size_t size) {
    size_t length = 0;
    unsigned char *decoded = base64_decode(reinterpret_cast<const char *>(data), size, &length);
    bool ok = true;
    if (decoded) {
        // Counts one or two trailing '=' signs. For "YmlyZA==", size 8 and padding 2 give 8 / 4 *
        // 3 - 2 = 4 bytes.
        size_t padding =
            size && data[size - 1] == '=' ? (size > 1 && data[size - 2] == '=' ? 2 : 1) : 0;
        // Any decodable text must have a length that is a multiple of 4.
        ok = size % 4 == 0 && length == size / 4 * 3 - padding;
        free(decoded);
    }
    size_t encodedLength = 0;
    char *encoded = base64_encode(data, size, &encodedLength);
    if (!encoded)
        return false;
    // Any input bytes, empty included, must encode and then decode back to the same bytes.
    unsigned char *back = base64_decode(encoded, encodedLength, &length);
    ok = ok && back && length == size && (size == 0 || memcmp(back, data, size) == 0);
    free(back);
    free(encoded);
    return ok;
}

// ---- packets, UEI replies, COBS and CRC-8

inline std::vector<Bytes> packetSeeds() {
    return {Bytes{0x02, 0x03, 0x5F, 0x01, 0x00}, Bytes{0x04, 0x00}, Bytes{0x02, 28},
            Bytes{0x06, 0x07, 0x01, 0x02, 0x00, 0x12, 0x34, 0x56, 0x78, 0x06, 0x01, 0x0A}};
}

// Bytes assembled into packets: never more than 28 data bytes, images of length + 2.
inline bool packetTarget(const uint8_t *data, size_t size) {
    aPacket *packet = aPacket_Create();
    if (!packet)
        return false;
    bool ok = true;
    for (size_t i = 0; i < size && ok; ++i) {
        // A byte the assembler refuses starts a new packet, which lets the input carry on past
        // garbage.
        if (aPacket_AddByte(packet, data[i]) != aErrNone) {
            aPacket_Reset(packet);
            continue;
        }
        if (!aPacket_IsComplete(packet))
            continue;
        uint8_t image[64];
        size_t count = 0;
        // A complete packet serialises as address, length and data. Its image is therefore
        // dataSize + 2 bytes, with the length at offset 1.
        ok = packet->dataSize <= aPACKET_MAXDATA &&
             aPacket_GetBytes(packet, image, sizeof(image), &count) == aErrNone &&
             count == size_t(packet->dataSize) + 2 && image[1] == packet->dataSize;
        aPacket_Reset(packet);
    }
    aPacket_Destroy(&packet);
    return ok;
}

// One reply packet from the input (address, length, data) offered to the UEI filters, the
// byte-string one with a buffer of a few bytes and a guard behind it.
inline bool ueiTarget(const uint8_t *data, size_t size) {
    if (size < 2)
        return true;
    // The length is reduced into 0..aPACKET_MAXDATA, so every value of data[1] gives an allowed
    // length.
    uint8_t length = data[1] % (aPACKET_MAXDATA + 1);
    uint8_t payload[aPACKET_MAXDATA] = {0};
    // The payload is zero-padded when the input is shorter than the buffer.
    memcpy(payload, data + 2, std::min<size_t>(size - 2, sizeof(payload)));
    aPacket *packet = aPacket_CreateWithData(data[0], length, payload);
    if (!packet)
        return true; // fewer bytes than the length asks for: nothing to offer
    using namespace Veltrona::Corvantis;
    bool ok = true;
    // The record's fields come from the packet's own first data bytes. Lengths of zero, one or two
    // leave the missing fields 0.
    uei record{};
    record.module = data[0];
    record.command = length > 0 ? packet->data[0] : 0;
    record.option = length > 1 ? packet->data[1] : 0;
    record.specifier = length > 2 ? packet->data[2] & aUEI_INDEX_MASK : 0;
    sUEIFilter(packet, &record);

    uint8_t buffer[16];
    // The buffer is filled with 0xA5, so any write by the filter beyond room shows as a changed
    // byte.
    memset(buffer, 0xA5, sizeof(buffer));
    // room is from 1 to 8. For example, a last byte of 0x0B gives 11 % 8 + 1 = 4, and
    // buffer[4..15] must stay 0xA5.
    const size_t room = 1 + (size > 2 ? data[size - 1] % 8 : 0);
    size_t count = 0;
    uei bytes{};
    bytes.module = record.module;
    bytes.command = record.command;
    bytes.option = record.option;
    bytes.specifier = record.specifier;
    bytes.v.bytes.data = buffer;
    bytes.v.bytes.length = room;
    bytes.v.bytes.count = &count;
    bytes.v.bytes.sequence = length > 3 ? packet->data[length - 1] & aUEI_BYTES_SEQUENCE : 0;
    // The same packet is offered three times, so a count that grows across calls has to stay
    // within room too.
    for (int round = 0; round < 3; ++round)
        sUEIBytesFilter(packet, &bytes);
    ok = count <= room;
    for (size_t i = room; i < sizeof(buffer); ++i)
        ok = ok && buffer[i] == 0xA5;
    // The return values are not checked; a sanitizer reports any stray read these calls make.
    aUEI_getBytesSequence(packet);
    aUEI_getBytesContinue(packet);
    aUEI_getBytesFullPacket(packet);
    aUEI_isUEIPayload(packet);
    aUEI_isStreamPacket(packet);
    aPacket_Destroy(&packet);
    return ok;
}

inline std::vector<Bytes> cobsSeeds() {
    // Frames of the serial link: COBS of an image and its CRC-8, then a zero.
    std::vector<Bytes> seeds;
    const Bytes images[] = {{0x02, 0x00}, {0x02, 0x03, 0x5F, 0x01, 0x00}, Bytes(30, 0x11)};
    for (Bytes image : images) {
        // Sets the length byte to the data that follows. For Bytes(30, 0x11) that is 28.
        image[1] = uint8_t(image.size() - 2);
        image.push_back(crc8_create(image.data(), image.size()));
        // The buffer is large enough for COBS overhead and is then cut down to the length that the
        // encoder returns.
        Bytes encoded(image.size() + image.size() / 254 + 2);
        encoded.resize(cobs_encode(image.data(), image.size(), encoded.data()));
        encoded.push_back(0);
        seeds.push_back(encoded);
    }
    return seeds;
}

// A read cursor over the fuzz input. sFeedGet advances at and reports aErrEOF once all size bytes
// are used.
struct FeedState {
    const uint8_t *data;
    size_t size;
    size_t at;
};

inline aErr sFeedGet(uint8_t *byte, void *reference) {
    FeedState *feed = static_cast<FeedState *>(reference);
    if (feed->at >= feed->size)
        return aErrEOF;
    *byte = feed->data[feed->at++];
    return aErrNone;
}

// Decoding stays within the input's length and undoes encoding; the framing stream hands out
// only images of at most 30 bytes whose CRC-8 matched.
inline bool cobsTarget(const uint8_t *data, size_t size) {
    // One spare byte allows for an empty input; the decoded length must not exceed the input
    // length.
    Bytes decoded(size + 1);
    size_t n = cobs_decode(data, size, decoded.data());
    if (n > size)
        return false;
    Bytes encoded(size + size / 254 + 2), back(size + size / 254 + 2);
    size_t e = cobs_encode(data, size, encoded.data());
    // The encoding must stay inside its buffer and contain no zero byte, because zero marks a
    // frame's end.
    if (e > encoded.size() || memchr(encoded.data(), 0, e) != nullptr)
        return false;
    size_t d = cobs_decode(encoded.data(), e, back.data());
    // Only non-empty inputs are compared, because decoding nothing may report a length other than
    // 0.
    if (size > 0 && (d != size || memcmp(back.data(), data, size) != 0))
        return false;
    uint8_t crc = crc8_create(data, size);
    if (!crc8_check(data, size, crc))
        return false;

    FeedState feed{data, size, 0};
    aStream *stream = nullptr;
    if (aStream_CreateCobsEncoding(sFeedGet, nullptr, nullptr, nullptr, &feed, &stream) != aErrNone)
        return false;
    // Images may follow each other without a pause; each is address, length n <= 28 and n
    // data bytes, handed out whole.
    bool ok = true;
    size_t at = 0, length = 0;
    // at counts the bytes of the image in progress. The loop runs until the feed is used up and no
    // image is half-delivered. The guard caps the number of reads so that the loop always ends.
    for (size_t guard = 0; guard < 4 * size + 64 && (feed.at < size || at > 0); ++guard) {
        uint8_t byte = 0;
        aErr err = stream->getProc(&byte, stream->procRef);
        if (err == aErrNone) {
            if (at == 1) {
                ok = ok && byte <= aPACKET_MAXDATA;
                // The second byte of an image is its data length, so the image spans 2 + byte
                // bytes.
                length = 2 + size_t(byte);
            }
            // For example, address, 1 and 0x5F: at 1 the length becomes 3, and after the third
            // byte at returns to 0. The at >= 2 check keeps a length left over from the previous
            // image from ending the new one after its first byte.
            if (++at >= 2 && at == length)
                at = 0;
        } else {
            // A read that fails must fall between images, never inside one.
            ok = ok && at == 0;
            if (feed.at >= size)
                break;
        }
    }
    aStream_Destroy(&stream);
    return ok;
}

// ---- option scanner

class QuietDisplay : public UpdaterDisplayInterface {
public:
    void display_progress(bool) override {}
    void update_progress(double, const char *) override {}
    void update_spinner(bool, const char *) override {}
    void info_message(const char *) override {}
    // Only error messages are counted; everything else is dropped.
    void error_message(const char *) override { ++errors; }
    unsigned errors = 0;
};

inline std::vector<Bytes> optionSeeds() {
    return {text("-D\n-t\n1"),
            text("-U\n-d\n40F5849A\n-b\n100\n-f\nx.bird"),
            text("-G\n-d\n40F5849A\n-OVERRIDE"),
            text("-L\n-d\n0000ABCD\n-i\n/tmp/x"),
            text("-X\n0x20\n-B\n-d\n1\n-u\nhttp://127.0.0.1:1/cgi/u"),
            text("-N\n-t\n0xFF\n-p\n/dev/ttyS0\n-r\n115200"),
            text("-h\n-H\n--\nname"),
            text("-C\nfile.bird\n-J\n-d\nFFFFFFFF\n-a\n0x10\n-s\n1")};
}

// Words at line feeds; the scanner answers 0 or 1 and names every refusal in an Error line.
inline bool optionTarget(const uint8_t *data, size_t size) {
    std::vector<std::string> words{"Updater"};
    std::string word;
    for (size_t i = 0; i < size; ++i) {
        // Each line feed ends a word. Zero bytes are skipped, because a C string would end at
        // them.
        if (data[i] == '\n') {
            words.push_back(word);
            word.clear();
        } else if (data[i] != 0) {
            word += char(data[i]);
        }
    }
    if (!word.empty())
        words.push_back(word);
    // The program name counts as one of the 64 words.
    if (words.size() > 64)
        words.resize(64);
    std::vector<char *> argv;
    for (std::string &w : words)
        argv.push_back(&w[0]);
    argv.push_back(nullptr);
    Parameters parameters;
    QuietDisplay display;
    int rc = _get_params(display, int(words.size()), argv.data(), parameters);
    _release_params(parameters);
    // -X switches log packages on; each input starts from none.
    Log::DeactivatePackage(0xFFFFFFFFu);
    // rc 1 passes only if at least one Error message was shown.
    return (rc == 0 || rc == 1) && (rc == 0 || display.errors > 0);
}

// ---- the JSON writer

inline std::vector<Bytes> jsonSeeds() {
    return {text("AnalogScope\0hub\0"
                 "99528558\0"
                 "2.12.4\0"
                 "aa.bb.cc\0/tmp/x.bird"),
            text("\xff\xfe\0\xc3\x28\0\xe2\x82\0\xf0\x9f\x98\0\x9b[2J\0\x7f\x1b]0;t\x07"),
            text("\xed\xa0\x80\0\xc0\xaf\0\xf4\x90\x80\x80\0\"\\\n\t\0")};
}

// Writes the text through the display: the document must reach it.
class CaptureDisplay : public QuietDisplay {
public:
    // Appends each message, so a document emitted in several pieces arrives whole.
    void info_message(const char *text) override { captured += text; }
    std::string captured;
};

// Every text field of every document filled from the input (pieces between zero bytes, in
// turn): what the writer puts out is one document that parses.
inline bool jsonTarget(const uint8_t *data, size_t size) {
    // Starts with one empty piece, so empty input still yields one field.
    std::vector<std::string> pieces(1);
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0)
            pieces.emplace_back();
        else
            pieces.back() += char(data[i]);
    }
    size_t next = 0;
    // Cycles through the pieces in order. For example, with three pieces the fields take pieces 0,
    // 1, 2, 0, 1 and so on.
    auto field = [&]() -> std::string { return pieces[next++ % pieces.size()]; };

    DeviceInfo device;
    device.modelName = field();
    device.deviceName = field();
    device.spec.type = TCPIP;
    std::map<std::string, std::string> builds;
    // A key may repeat, so the map can end up with fewer than three builds.
    for (int i = 0; i < 3; ++i)
        builds[field()] = field();
    BirdCheck check;
    check.path = field();
    check.opened = check.verified = check.loaded = check.hasIdentity = true;
    check.version = field();
    check.model = field();
    check.buildField = field();
    check.sha256 = field();
    check.blocks.push_back({field(), 1, 0, 4, field()});
    check.problem = field();
    StoredDeviceInfo info;
    info.storeMade = info.found = info.hasSettings = true;
    info.folder = field();
    info.settings.push_back({field(), field()});
    // Odd sizes take one more field here, which shifts every later field to the next piece.
    if (size % 2)
        info.settingsFailure = field();
    info.birdFiles.push_back({field(), true, 1, field()});
    std::string token = field();
    std::string failure = field();

    const nlohmann::json documents[] = {_json_device_list({device}, TCPIP),
                                        _json_builds(builds, 1, true), _json_jwt(token, 1),
                                        _json_bird_check(check), _json_stored_device(1, info)};
    for (const nlohmann::json &document : documents) {
        CaptureDisplay console;
        JsonDisplay display(console);
        // An error message is queued before each document. The parsed output must be a single
        // object carrying it under "error".
        display.message(UpdaterDisplayInterface::Error, "%s", failure.c_str());
        display.emit(document, true);
        try {
            // Trailing text after the document, or two documents in a row, makes the parse throw.
            // Either case counts as a broken rule.
            nlohmann::json parsed = nlohmann::json::parse(console.captured);
            if (!parsed.is_object() || !parsed.contains("error"))
                return false;
        } catch (const std::exception &) {
            return false;
        }
    }
    return true;
}

// ---- all of them by name

struct Target {
    const char *name;
    bool (*run)(const uint8_t *, size_t);
    std::vector<Bytes> (*seeds)();
};

inline const std::vector<Target> &targets() {
    // "uei" reuses the packet seeds, since both read an address and a length first.
    static const std::vector<Target> all = {{"settings", settingsTarget, settingsSeeds},
                                            {"answers", answerTarget, answerSeeds},
                                            {"base64", base64Target, base64Seeds},
                                            {"packet", packetTarget, packetSeeds},
                                            {"uei", ueiTarget, packetSeeds},
                                            {"cobs", cobsTarget, cobsSeeds},
                                            {"options", optionTarget, optionSeeds},
                                            {"json", jsonTarget, jsonSeeds}};
    return all;
}

inline const Target *findTarget(const std::string &name) {
    for (const Target &t : targets())
        if (name == t.name)
            return &t;
    return nullptr;
}

// Runs count mutated inputs of the named target; the number that broke its rules.
inline unsigned runBounded(const char *name, unsigned count, uint32_t seed) {
    const Target *target = findTarget(name);
    // An unknown name counts every input as broken.
    if (!target)
        return count;
    Mutator mutator(seed, target->seeds());
    unsigned broken = 0;
    // Each unmutated seed is run first, and its failures count too. The result can therefore
    // exceed count.
    for (const Bytes &input : target->seeds())
        broken += target->run(input.data(), input.size()) ? 0 : 1;
    for (unsigned i = 0; i < count; ++i) {
        Bytes input = mutator.next();
        broken += target->run(input.data(), input.size()) ? 0 : 1;
    }
    return broken;
}

} // namespace inputfuzz

#endif
