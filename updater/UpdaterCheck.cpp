// -C: what a BIRD firmware file holds and whether it can be sent to a device.
#include "Updater.h"

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

#include "Corvantis2/unix/unix_file.h"
#include "store/BirdFile.h"
#include "store/StoreFile.h"

namespace {

const char *sTypeName(uint8_t type) {
    return BirdFile::TypeName(type);
}

// The first bytes and the size of the file, read without interpreting them.
struct Head {
    bool opened = false;
    size_t size = 0;
    uint8_t bytes[6] = {0};
    size_t count = 0;
};

// Only a regular file is opened: a FIFO or a device would block the check or never end.
Head sReadHead(const std::string &path) {
    Head head;
    uint64_t size = 0;
    std::string reason;
    head.opened = StoreFile::ReadHead(path, StoreFile::Links::Follow, head.bytes,
                                      sizeof(head.bytes), head.count, size, reason);
    head.size = size_t(size);
    return head;
}

// Why the quick check refused the file, in the user's words.
std::string sVerifyFailure(const Head &head) {
    if (head.count < sizeof(head.bytes))
        return "it is only " + std::to_string(head.size) +
               " bytes long, too short for a BIRD file header";
    if (BirdFile::GetInt(head.bytes) != BirdFile::BIRD_FILE_SIGNATURE)
        return "it does not begin with the BIRD signature \"bird\"";
    return "its format version bytes are not valid";
}

std::string sDetail(const BirdBlock &block) {
    char text[96] = "";
    if (BirdFile::IsShortBlock(block)) {
        snprintf(text, sizeof(text), "too short to use");
    } else if (block.type == BirdFile::BLOCK_LOADER || block.type == BirdFile::BLOCK_FIRMWARE) {
        snprintf(text, sizeof(text), "0x%08X", block.address);
    } else if (block.type == BirdFile::BLOCK_SERIAL_OFFSETS) {
        snprintf(text, sizeof(text), "serial number at 0x%08X, descriptor text at 0x%08X",
                 BirdFile::GetInt(block.data), BirdFile::GetInt(block.data + 4));
    } else if (block.type == BirdFile::BLOCK_START_ADDRESS) {
        snprintf(text, sizeof(text), "starts at 0x%08X", BirdFile::GetInt(block.data));
    }
    return text;
}

// The model field of the first identity block without its padding.
std::string sModel(const BirdFile &bird) {
    std::vector<BirdBlock> identity = bird.FindBlocks(BirdFile::BLOCK_IDENTITY);
    if (identity.empty() || identity[0].length < BirdFile::IDENTITY_SIZE)
        return std::string();
    const char *field =
        reinterpret_cast<const char *>(identity[0].data) + 3 * BirdFile::IDENTITY_FIELD_SIZE;
    size_t n = strnlen(field, BirdFile::IDENTITY_FIELD_SIZE);
    while (n > 0 && field[n - 1] == ' ')
        --n;
    return std::string(field, n);
}

void sReadIdentity(const BirdFile &bird, BirdCheck &check) {
    std::vector<BirdBlock> identity = bird.FindBlocks(BirdFile::BLOCK_IDENTITY);
    if (identity.empty() || identity[0].length < BirdFile::IDENTITY_SIZE)
        return;
    check.hasIdentity = true;
    check.build = bird.GetBuild();
    check.buildField = bird.GetBuildField();
    check.version = bird.GetVersion();
    check.serial = bird.GetSerialNumber();
    check.model = sModel(bird);
}

void sReadBlocks(const BirdFile &bird, BirdCheck &check) {
    check.blockCount = bird.blockCount;
    for (const BirdBlock &block : bird.blocks)
        check.blocks.push_back(
            {sTypeName(block.type), block.type, block.flags, block.length, sDetail(block)});
}

} // namespace

BirdCheck Updater::Check_BirdFile(const std::string &path) {
    BirdCheck check;
    check.path = path;
    Head head = sReadHead(path);
    check.opened = head.opened;
    if (!head.opened)
        return check;
    check.size = head.size;
    if (!BirdFile::VerifyFile(path)) {
        check.verifyFailure = sVerifyFailure(head);
        return check;
    }
    check.verified = true;
    check.formatMajor = head.bytes[4];
    check.formatMinor = head.bytes[5];

    BirdFile bird;
    if (!bird.Open(path)) {
        check.loadFailure = bird.Failure();
        return check;
    }
    check.loaded = true;
    check.dataSize = bird.DataSize();
    sReadIdentity(bird, check);
    sReadBlocks(bird, check);
    check.checksum = bird.checksum;
    check.sha256 = bird.Sha256();
    // The same refusals as an update's before it writes: -C calls usable only what -U sends.
    check.problem = bird.Unusable();
    return check;
}
