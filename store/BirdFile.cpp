#include "BirdFile.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include <zlib.h>

#include "Corvantis2/unix/unix_file.h"
#include "Sha256.h"
#include "StoreFile.h"
#include "log/Log.h"

namespace {

// Closes the file on every path out of a function.
class FileHandle {
public:
    FileHandle(const char *path, aFileMode mode) : file(aFile_Open(path, mode)) {}
    ~FileHandle() { close(); }
    FileHandle(const FileHandle &) = delete;
    FileHandle &operator=(const FileHandle &) = delete;
    explicit operator bool() const { return file != nullptr; }
    aFileRef get() const { return file; }
    void close() {
        if (file)
            aFile_Close(&file);
    }

private:
    aFileRef file;
};

// Whether count bytes at device address x lie inside the image of a firmware block.
bool sInImage(const BirdBlock &block, uint32_t x, uint32_t count) {
    uint64_t start = block.address;
    uint64_t end = start + (block.length - BirdFile::IMAGE_ADDRESS_SIZE);
    return x >= start && uint64_t(x) + count <= end;
}

uint8_t *sImageAt(const BirdBlock &block, uint32_t x) {
    return block.data + BirdFile::IMAGE_ADDRESS_SIZE + (x - block.address);
}

uint32_t sGetLE(const uint8_t *p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void sPutLE(uint8_t *p, uint32_t value) {
    p[0] = uint8_t(value);
    p[1] = uint8_t(value >> 8);
    p[2] = uint8_t(value >> 16);
    p[3] = uint8_t(value >> 24);
}

bool sIsImage(const BirdBlock &block) {
    return block.type == BirdFile::BLOCK_LOADER || block.type == BirdFile::BLOCK_FIRMWARE;
}

// Firmware blocks that carry their load address; the image operations work on these only.
bool sUsableFirmware(const BirdBlock &block) {
    return block.type == BirdFile::BLOCK_FIRMWARE && !BirdFile::IsShortBlock(block);
}

// Leading white space, then the decimal digits up to the first other character; at most 15
// digits, so the value always fits 64 bits.
bool sParseBuildField(const std::string &field, uint64_t &value) {
    size_t i = 0;
    while (i < field.size() && isspace(static_cast<unsigned char>(field[i])))
        ++i;
    value = 0;
    for (; i < field.size() && isdigit(static_cast<unsigned char>(field[i])); ++i)
        value = value * 10 + uint64_t(field[i] - '0');
    return true;
}

} // namespace

BirdFile::BirdFile() = default;

BirdFile::BirdFile(const std::string &filePath) {
    if (!Open(filePath))
        throw std::runtime_error("Failed to load bird data");
}

bool BirdFile::Open(const std::string &filePath) {
    path = filePath;
    failure.clear();
    if (Load())
        return true;
    if (failure.empty())
        failure = "it does not load";
    return false;
}

BirdFile::BirdFile(BirdFile &&other) noexcept {
    *this = std::move(other);
}

BirdFile &BirdFile::operator=(BirdFile &&other) noexcept {
    if (this != &other) {
        // The heap buffer changes owner but not address, so the block pointers stay valid.
        path = std::move(other.path);
        buffer = std::move(other.buffer);
        blocks = std::move(other.blocks);
        dataSize = other.dataSize;
        signature = other.signature;
        version = other.version;
        checksum = other.checksum;
        blockCount = other.blockCount;
        hasSerialNumberBlock = other.hasSerialNumberBlock;
        serialNumberOffset = other.serialNumberOffset;
        descriptorOffset = other.descriptorOffset;
        scanComplete = other.scanComplete;
        truncated = other.truncated;
        failure = std::move(other.failure);
        sha256 = std::move(other.sha256);
        other.path.clear();
        other.reset();
        other.signature = 0;
        other.version = 0;
    }
    return *this;
}

BirdFile::~BirdFile() = default;

void BirdFile::reset() {
    buffer.reset();
    dataSize = 0;
    blocks.clear();
    blockCount = 0;
    checksum = 0;
    hasSerialNumberBlock = false;
    serialNumberOffset = 0;
    descriptorOffset = 0;
    scanComplete = false;
    truncated = false;
}

uint32_t BirdFile::GetInt(const uint8_t *bytes) {
    return uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 |
           uint32_t(bytes[3]);
}

uint16_t BirdFile::GetShort(const uint8_t *bytes) {
    return uint16_t(uint16_t(bytes[0]) << 8 | bytes[1]);
}

bool BirdFile::IsShortBlock(const BirdBlock &block) {
    switch (block.type) {
    case BLOCK_LOADER:
    case BLOCK_FIRMWARE:
        return block.length < IMAGE_ADDRESS_SIZE;
    case BLOCK_SERIAL_OFFSETS:
        return block.length < SERIAL_OFFSETS_SIZE;
    case BLOCK_IDENTITY:
        return block.length < IDENTITY_SIZE;
    case BLOCK_START_ADDRESS:
        return block.length < 4;
    default:
        return false;
    }
}

bool BirdFile::VerifyFile(const std::string &filePath) {
    uint8_t head[6] = {0};
    size_t count = 0;
    uint64_t size = 0;
    std::string reason;
    if (!StoreFile::ReadHead(filePath, StoreFile::Links::Follow, head, sizeof(head), count, size,
                             reason)) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error - cannot open bird file: '%s'\n",
                 filePath.c_str());
        return false;
    }
    return count == sizeof(head) && GetInt(head) == BIRD_FILE_SIGNATURE && head[4] != 0 &&
           head[5] != 0;
}

bool BirdFile::Load() {
    Log::log(DEBUG_BirdFile, "BIRDFILE: Loading File [%s]\n", path.c_str());
    // Only a regular file of a size that can load is read: a FIFO would block, and a file
    // beyond the limit could never inflate, so reading it whole would only exhaust memory.
    std::vector<uint8_t> raw;
    std::string reason;
    int error = 0;
    if (!StoreFile::ReadAll(path, StoreFile::Links::Follow, StoreFile::kMaxBirdFileSize, raw,
                            reason, &error)) {
        if (error == ENOENT)
            Log::log(DEBUG_BirdFile, "BIRDFILE: BIRD file not found [%s]\n", path.c_str());
        else
            Log::log(DEBUG_BirdFile, "BIRDFILE: Error - cannot open bird file: '%s'\n",
                     path.c_str());
        failure = reason;
        return false;
    }
    sha256 = Sha256::Of(raw.data(), raw.size());
    return LoadData(raw.data(), raw.size());
}

bool BirdFile::LoadData(const uint8_t *bytes, size_t length) {
    if (length <= 6) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error - %s holds no block data (%zu bytes)\n",
                 path.c_str(), length);
        failure = "it holds no block data (" + std::to_string(length) + " bytes)";
        return false;
    }
    signature = GetInt(bytes);
    version = GetShort(bytes + 4);
    if (!DecompressData(bytes + 6, length - 6))
        return false;

    // A structure that does not add up is logged by the scan; the records it parsed are used.
    ScanBlocks(buffer.get(), dataSize);
    FindSerialNumberOffsets();
    for (const BirdBlock &block : blocks) {
        if (block.type == BLOCK_SERIAL_OFFSETS) {
            hasSerialNumberBlock = true;
            FindSerialNumberOffsets();
            break;
        }
    }
    return true;
}

bool BirdFile::DecompressData(const uint8_t *bytes, size_t length) {
    // Any records still pointing into the old buffer go with it.
    reset();
    uint64_t capacity = uint64_t(length) * 8;
    if (capacity > UINT32_MAX) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error (%d) decompressing bird file.\n", Z_MEM_ERROR);
        failure = "it is too large to load";
        return false;
    }
    buffer.reset(new (std::nothrow) uint8_t[capacity ? capacity : 1]);
    if (!buffer) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error (%d) decompressing bird file.\n", Z_MEM_ERROR);
        failure = "there is not enough memory to inflate its block data";
        return false;
    }
    uLongf produced = uLongf(capacity);
    int zerr = uncompress(buffer.get(), &produced, bytes, uLong(length));
    if (zerr != Z_OK) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error (%d) decompressing bird file.\n", zerr);
        dataSize = 0;
        // zlib reports a stream that ran out of room as a buffer error; a stream that is cut
        // short or damaged as a data error.
        failure = zerr == Z_BUF_ERROR
                      ? "its block data expands to more than eight times its compressed size"
                  : zerr == Z_MEM_ERROR ? "there is not enough memory to inflate its block data"
                                        : "its compressed data is truncated or damaged";
        return false;
    }
    dataSize = produced;
    return true;
}

bool BirdFile::ScanBlocks(uint8_t *bytes, size_t length) {
    blockCount = 0;
    blocks.clear();
    checksum = 0;
    scanComplete = false;
    truncated = false;

    uint32_t reported = length >= 4 ? GetInt(bytes) : 0;
    Log::log(DEBUG_BirdFile, "BIRDFILE:\t\t File reports %d blocks\n", int(reported));
    Log::log(DEBUG_BirdFile, "BIRDFILE: Bird file objects:\n");
    Log::log(DEBUG_BirdFile, "BIRDFILE: \t\tType Flags Length\n");

    size_t pos = length >= 4 ? 4 : length;
    // Every record must fit, header and payload, in front of the closing checksum; one that
    // does not ends the scan and its bytes count as left over.
    bool stoppedInRecord = false;
    while (length - pos > 4) {
        size_t room = length - pos - 4;
        if (room < 5)
            break;
        BirdBlock block;
        block.type = bytes[pos] & BIRD_FILE_TYPE_MASK;
        block.flags = uint8_t((bytes[pos] & BIRD_FILE_FLAG_MASK) >> 5);
        block.length = GetInt(bytes + pos + 1);
        if (uint64_t(block.length) > room - 5) {
            stoppedInRecord = true;
            break;
        }
        block.data = bytes + pos + 5;
        if (sIsImage(block) && block.length >= IMAGE_ADDRESS_SIZE)
            block.address = GetInt(block.data);
        Log::log(DEBUG_BirdFile, "BIRDFILE:\t\t %02X   %02X   %d\n", block.type, block.flags,
                 int(block.length));
        if (block.type == BLOCK_IDENTITY && block.length >= IDENTITY_SIZE) {
            for (unsigned field = 0; field < 4; ++field)
                Log::log(DEBUG_BirdFile, "BIRDFILE:\t\t \t[%16.16s]\n",
                         reinterpret_cast<const char *>(block.data) + field * IDENTITY_FIELD_SIZE);
        }
        if (IsShortBlock(block))
            Log::log(DEBUG_BirdFile,
                     "BIRDFILE: Block of type %d is too short (%u bytes), not used\n", block.type,
                     block.length);
        pos += 5 + size_t(block.length);
        ++blockCount;
        blocks.push_back(block);
    }

    bool result = true;
    size_t remaining = length - pos;
    if (remaining >= 4) {
        checksum = GetInt(bytes + pos);
        remaining -= 4;
        Log::log(DEBUG_BirdFile, "BIRDFILE:\t\t File checksum %08X\n", checksum);
    }
    if (remaining > 0 || length < 8) {
        // Data too short for a count and a checksum also lands here, with what was left.
        Log::log(DEBUG_BirdFile,
                 "BIRDFILE: Block parsing mismatch in data size. (%d bytes remaining)\n",
                 int(remaining));
        result = false;
    }
    if (blockCount != reported) {
        Log::log(DEBUG_BirdFile,
                 "BIRDFILE: Block parsing mismatch in number of blocks. (%d != %d)\n",
                 int(blockCount), int(reported));
        result = false;
    }
    scanComplete = result;
    // Bytes after the checksum, or a count that says more or fewer blocks than a clean run of
    // records holds, leave every parsed block whole. A record that runs past the data while
    // blocks are still missing is a block cut short.
    truncated = stoppedInRecord && blockCount < reported;
    if (!result && !truncated)
        Log::log(DEBUG_BirdFile,
                 "BIRDFILE: Block structure mismatch accepted: the %d parsed "
                 "blocks are used\n",
                 int(blockCount));
    return result;
}

const char *BirdFile::TypeName(uint8_t type) {
    switch (type) {
    case BLOCK_LOADER:
        return "loader";
    case BLOCK_FIRMWARE:
        return "firmware";
    case BLOCK_SERIAL_OFFSETS:
        return "serial offsets";
    case BLOCK_IDENTITY:
        return "identity";
    case BLOCK_START_ADDRESS:
        return "start address";
    default:
        return "unused";
    }
}

namespace {

// The first device address after an image block, or none when the image runs past the end of
// the 32-bit address space.
uint64_t sImageEnd(const BirdBlock &block) {
    return uint64_t(block.address) + (block.length - BirdFile::IMAGE_ADDRESS_SIZE);
}

std::string sBlockName(unsigned n, const BirdBlock &block) {
    return "block " + std::to_string(n) + " (" + BirdFile::TypeName(block.type) + ")";
}

std::string sHex(uint64_t value) {
    char text[24];
    snprintf(text, sizeof(text), "0x%08llX", static_cast<unsigned long long>(value));
    return text;
}

// Whether count bytes at x lie in some usable firmware image.
bool sInSomeImage(const std::vector<BirdBlock> &blocks, uint32_t x, uint32_t count) {
    for (const BirdBlock &block : blocks)
        if (sUsableFirmware(block) && sInImage(block, x, count))
            return true;
    return false;
}

} // namespace

std::string BirdFile::Unusable(bool firmwareRequired) const {
    if (truncated) {
        uint32_t reported = dataSize >= 4 ? GetInt(buffer.get()) : 0;
        return "its block data is damaged: block " + std::to_string(blockCount + 1) + " of " +
               std::to_string(reported) + " is cut short";
    }
    if (blockCount == 0)
        return "it holds no blocks";
    unsigned n = 0;
    for (const BirdBlock &block : blocks) {
        ++n;
        if (IsShortBlock(block))
            return sBlockName(n, block) + " is too short to use (" + std::to_string(block.length) +
                   " bytes)";
    }
    if (FindBlocks(BLOCK_FIRMWARE).empty() &&
        (firmwareRequired || FindBlocks(BLOCK_LOADER).empty()))
        return "it holds no firmware block";
    // Records beyond the reported count are what bytes after the checksum happened to look
    // like: such a record is never sent as an image.
    uint32_t reported = dataSize >= 4 ? GetInt(buffer.get()) : 0;
    for (n = reported; n < blocks.size(); ++n)
        if (sIsImage(blocks[n]))
            return sBlockName(n + 1, blocks[n]) + " lies beyond the " + std::to_string(reported) +
                   " blocks the file reports";
    // Images are placed by their load address: one that wraps past 0xFFFFFFFF, or two that
    // share an address, would put bytes where the file cannot mean them to go.
    std::vector<std::pair<const BirdBlock *, unsigned>> images;
    n = 0;
    for (const BirdBlock &block : blocks) {
        ++n;
        if (!sIsImage(block))
            continue;
        if (sImageEnd(block) > uint64_t(UINT32_MAX) + 1)
            return sBlockName(n, block) + " at " + sHex(block.address) +
                   " runs past the end of the address space";
        if (block.length > IMAGE_ADDRESS_SIZE)
            images.push_back({&block, n});
    }
    std::sort(images.begin(), images.end(),
              [](const auto &a, const auto &b) { return a.first->address < b.first->address; });
    // Sorted by address, an image that overlaps any earlier one overlaps the one that reaches
    // furthest so far.
    for (size_t i = 1, furthest = 0; i < images.size(); ++i) {
        if (images[i].first->address < sImageEnd(*images[furthest].first)) {
            auto first = images[furthest], second = images[i];
            if (first.second > second.second)
                std::swap(first, second);
            return sBlockName(second.second, *second.first) + " at " + sHex(second.first->address) +
                   " overlaps " + sBlockName(first.second, *first.first) + " at " +
                   sHex(first.first->address);
        }
        if (sImageEnd(*images[i].first) > sImageEnd(*images[furthest].first))
            furthest = i;
    }
    // The serial number is written into the image before it goes out; a place outside every
    // image would send the firmware without the device's serial number.
    if (hasSerialNumberBlock) {
        if (serialNumberOffset != 0 && !sInSomeImage(blocks, serialNumberOffset, 4))
            return "its serial number address " + sHex(serialNumberOffset) +
                   " lies in no firmware image";
        if (descriptorOffset != 0 && !sInSomeImage(blocks, descriptorOffset, 16))
            return "its serial number text address " + sHex(descriptorOffset) +
                   " lies in no firmware image";
    }
    return std::string();
}

std::string BirdFile::NameMismatch(const std::string &fileName) const {
    static const std::string suffix = ".bird";
    if (fileName.size() <= suffix.size() ||
        fileName.compare(fileName.size() - suffix.size(), suffix.size(), suffix) != 0)
        return std::string();
    std::string stem = fileName.substr(0, fileName.size() - suffix.size());
    if (stem.size() > 10 || stem.find_first_not_of("0123456789") != std::string::npos)
        return std::string();
    uint64_t named = std::stoull(stem);
    std::string field = GetBuildField();
    field.erase(field.find_last_not_of(' ') + 1);
    if (identity() == nullptr)
        return "it is stored as " + fileName + " but names no build";
    if (GetBuild() != named || named == 0)
        return "it is stored as " + fileName + " but holds build " +
               (field.empty() ? std::string("none") : field);
    return std::string();
}

std::vector<BirdBlock> BirdFile::FindBlocks(uint8_t type) const {
    std::vector<BirdBlock> found;
    for (const BirdBlock &block : blocks) {
        if (block.type != type)
            continue;
        // An image block without its address cannot be placed, so it is never sent.
        if (sIsImage(block) && IsShortBlock(block))
            continue;
        found.push_back(block);
    }
    return found;
}

bool BirdFile::FindSerialNumberOffsets() {
    if (blockCount == 0)
        return false;
    for (const BirdBlock &block : blocks) {
        if (block.type != BLOCK_SERIAL_OFFSETS)
            continue;
        // Only the first such block counts; a short one has no usable addresses.
        if (!block.data || block.length < SERIAL_OFFSETS_SIZE)
            return false;
        serialNumberOffset = GetInt(block.data);
        descriptorOffset = GetInt(block.data + 4);
        Log::log(DEBUG_BirdFile, "BIRDFILE: Offsets: Serial number: %d, Descriptor: %d\n",
                 int(serialNumberOffset), int(descriptorOffset));
        return true;
    }
    return false;
}

bool BirdFile::ReplaceSerialNumber(uint32_t serial) {
    char text[9];
    snprintf(text, sizeof(text), "%08X", serial);

    bool anyFirmware = false;
    bool wordWritten = false;
    bool textWritten = false;
    for (const BirdBlock &block : blocks) {
        if (!sUsableFirmware(block))
            continue;
        anyFirmware = true;
        if (serialNumberOffset != 0 && sInImage(block, serialNumberOffset, 4)) {
            uint8_t *word = sImageAt(block, serialNumberOffset);
            Log::log(DEBUG_BirdFile, "BIRDFILE: updating serial number from %08X ==> %08X\n",
                     sGetLE(word), serial);
            sPutLE(word, serial);
            wordWritten = true;
        }
        if (descriptorOffset != 0 && sInImage(block, descriptorOffset, 16)) {
            // The low bytes of an 8-character UTF-16LE string.
            uint8_t *chars = sImageAt(block, descriptorOffset);
            for (int i = 0; i < 8; ++i)
                chars[2 * i] = uint8_t(text[i]);
            textWritten = true;
        }
    }
    if (!anyFirmware || (serialNumberOffset == 0 && descriptorOffset == 0))
        return false;
    // Firmware sent without the device's serial number would be a wrong image; every place
    // the file names must have been patched.
    if (serialNumberOffset != 0 && !wordWritten) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: serial number address %08X is in no firmware image\n",
                 serialNumberOffset);
        return false;
    }
    if (descriptorOffset != 0 && !textWritten) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: descriptor address %08X is in no firmware image\n",
                 descriptorOffset);
        return false;
    }
    return true;
}

bool BirdFile::ReplaceVectorChecksum() {
    // The boot ROM runs the code only when words 0 to 7 of the vector table add up to zero.
    static const uint32_t summed[] = {0x00, 0x04, 0x08, 0x0C, 0x10, 0x14, 0x18};
    bool updated = false;
    for (const BirdBlock &block : blocks) {
        if (!sUsableFirmware(block) || block.address != 0 ||
            block.length - IMAGE_ADDRESS_SIZE < 0x20)
            continue;
        uint8_t *image = block.data + IMAGE_ADDRESS_SIZE;
        uint32_t sum = 0;
        for (uint32_t offset : summed)
            sum += sGetLE(image + offset);
        uint32_t value = 0u - sum;
        Log::log(DEBUG_BirdFile, "BIRDFILE: updating vector checksum from %08X ==> %08X\n",
                 sGetLE(image + 0x1C), value);
        sPutLE(image + 0x1C, value);
        updated = true;
    }
    return updated;
}

bool BirdFile::DecodeFirmwareBlocks(const uint32_t key[4]) {
    uint8_t stream[16];
    for (int word = 0; word < 4; ++word)
        for (int byte = 0; byte < 4; ++byte)
            stream[word * 4 + byte] = uint8_t(key[word] >> (24 - 8 * byte));
    for (const BirdBlock &block : blocks) {
        if (!sUsableFirmware(block))
            continue;
        uint8_t *image = block.data + IMAGE_ADDRESS_SIZE;
        uint32_t size = block.length - IMAGE_ADDRESS_SIZE;
        uint8_t previous = 0;
        for (uint32_t i = 0; i < size; ++i) {
            uint8_t value = image[i] ^ stream[i % 16] ^ previous;
            image[i] = value;
            previous = value;
        }
    }
    return true;
}

bool BirdFile::ValidateData(const uint8_t *pattern, size_t length) const {
    Log::log(DEBUG_BirdFile, "BIRDFILE: looking for data pattern in [%s]\n", path.c_str());
    bool found = false;
    if (pattern && length > 0) {
        for (const BirdBlock &block : blocks) {
            if (!sUsableFirmware(block) || length > block.length)
                continue;
            // Every position, the last one included.
            for (size_t at = 0; at + length <= block.length; ++at) {
                if (memcmp(block.data + at, pattern, length) == 0) {
                    Log::log(DEBUG_BirdFile, "Found data at %d\n", int(at));
                    found = true;
                }
            }
        }
    }
    Log::log(DEBUG_BirdFile, "\n");
    return found;
}

const BirdBlock *BirdFile::identity() const {
    for (const BirdBlock &block : blocks) {
        if (block.type == BLOCK_IDENTITY)
            return block.length >= IDENTITY_SIZE ? &block : nullptr;
    }
    return nullptr;
}

std::string BirdFile::identityField(unsigned index, size_t count) const {
    const BirdBlock *block = identity();
    if (!block)
        return std::string();
    const char *field = reinterpret_cast<const char *>(block->data) + index * IDENTITY_FIELD_SIZE;
    size_t n = 0;
    while (n < count && n < IDENTITY_FIELD_SIZE && field[n] != '\0')
        ++n;
    return std::string(field, n);
}

uint32_t BirdFile::GetBuild() const {
    uint64_t value = 0;
    return sParseBuildField(identityField(0, 15), value) && value <= UINT32_MAX ? uint32_t(value)
                                                                                : 0;
}

std::string BirdFile::GetBuildField() const {
    return identityField(0, 15);
}

std::string BirdFile::GetVersion() const {
    std::string field = identityField(1, 15);
    size_t space = field.find(' ');
    return space == std::string::npos ? field : field.substr(0, space);
}

uint32_t BirdFile::GetSerialNumber() const {
    std::string field = identityField(2, 8);
    size_t i = 0;
    while (i < field.size() && isspace(static_cast<unsigned char>(field[i])))
        ++i;
    uint32_t value = 0;
    for (; i < field.size() && isxdigit(static_cast<unsigned char>(field[i])); ++i) {
        char c = field[i];
        uint32_t digit = isdigit(static_cast<unsigned char>(c)) ? uint32_t(c - '0')
                                                                : uint32_t(toupper(c) - 'A' + 10);
        value = value << 4 | digit;
    }
    return value;
}

bool BirdFile::ValidateSerialNumber(uint32_t serial) const {
    return GetSerialNumber() == serial;
}

bool BirdFile::ValidateModel(const char *model) const {
    const BirdBlock *block = identity();
    if (!block || !model)
        return false;
    char field[IDENTITY_FIELD_SIZE + 1];
    memcpy(field, block->data + 3 * IDENTITY_FIELD_SIZE, IDENTITY_FIELD_SIZE);
    field[IDENTITY_FIELD_SIZE] = '\0';
    size_t end = strlen(field);
    while (end > 0 && field[end - 1] == ' ')
        field[--end] = '\0';
    // The whole name: a file for "AnalogScope" is not one for "AnalogScope-anything".
    if (end == 0 || strcmp(field, model) != 0)
        return false;
    Log::log(DEBUG_BirdFile, "Model matches model number ([%s] == [%s])\n", field, model);
    return true;
}

bool BirdFile::DumpBlocks(uint8_t type) const {
    printf("BIRDFILE: BLOCK DUMP [%s]\n", path.c_str());
    for (const BirdBlock &block : blocks) {
        if (block.type != type)
            continue;
        std::string text;
        for (uint32_t i = 0; i < block.length; ++i) {
            if (i % 50 == 0) {
                printf(" %s\r\n%06d: ", text.c_str(), int(i));
                text.clear();
            }
            uint8_t byte = block.data[i];
            printf("%02X ", byte);
            text.push_back(isprint(byte) ? char(byte) : ' ');
        }
        printf(" %s\n", text.c_str());
    }
    printf("\n");
    return true;
}
