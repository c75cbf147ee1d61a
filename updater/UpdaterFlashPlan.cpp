/*
 * Turns the firmware blocks of a BIRD file into a flash plan. Block bytes are laid into 4096-byte
 * windows pre-filled with 0xFF, and each window records which of its 256-byte pages received data.
 * The window at address 0 gets its vector checksum word patched. Each window becomes one unit
 * trimmed to its first and last written pages, carrying the copy sizes the boot ROM takes. Window
 * sectors are merged into runs of consecutive sectors, and units below 4096 are placed last.
 */
#include "UpdaterFlashPlan.h"

#include <cstdio>
#include <map>

#include "recovery/NXPSerial.h"

namespace {

const uint32_t kPage = 256;
const uint32_t kWindow = 4096;
const uint32_t kPagesPerWindow = kWindow / kPage;
// 512 KiB; every block must lie fully below this address.
const uint32_t kFlashSize = 0x80000;
// A firmware block of this content size is the end mark of a recovery image.
const uint32_t kEndMarkContent = 4;
const uint32_t kVectorWords = 8;

struct Window {
    std::vector<uint8_t> bytes = std::vector<uint8_t>(kWindow, 0xFF);
    bool present[kPagesPerWindow] = {};
};

uint32_t sGetLE(const uint8_t *p) {
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

void sPutLE(uint8_t *p, uint32_t value) {
    for (int i = 0; i < 4; ++i)
        p[i] = (uint8_t)(value >> (8 * i));
}

// The copy sizes the boot ROM takes (in pages), each on a boundary of its own size.
std::vector<std::pair<uint32_t, uint32_t>> sCopies(uint32_t firstPage, uint32_t pages) {
    // Picks the largest size that fits and is aligned, and size 1 always fits, so the loop ends.
    // Pages 3 to 15 go as 1, 4, 4 and 4 pages, giving byte pairs (0,256), (256,1024), (1280,1024),
    // (2304,1024).
    static const uint32_t kSizes[] = {16, 4, 2, 1};
    std::vector<std::pair<uint32_t, uint32_t>> copies;
    uint32_t page = firstPage;
    while (page < firstPage + pages) {
        uint32_t left = firstPage + pages - page;
        for (uint32_t size : kSizes) {
            if (size <= left && page % size == 0) {
                copies.emplace_back((page - firstPage) * kPage, size * kPage);
                page += size;
                break;
            }
        }
    }
    return copies;
}

} // namespace

bool _plan_flash_image(const BirdFile &image, FlashPlan &plan, std::string &problem) {
    plan = FlashPlan();
    std::map<uint32_t, Window> windows;
    for (const BirdBlock &block : image.FindBlocks(BirdFile::BLOCK_FIRMWARE)) {
        const uint32_t content = block.length - BirdFile::IMAGE_ADDRESS_SIZE;
        // The end mark stops the scan, so blocks after it are ignored.
        if (content == kEndMarkContent)
            break;
        // Split into two tests so that address + content cannot overflow.
        if (block.address >= kFlashSize || content > kFlashSize - block.address) {
            char text[80];
            snprintf(text, sizeof(text), "the firmware block at 0x%08X does not fit the flash",
                     block.address);
            problem = text;
            return false;
        }
        plan.blocks.emplace_back(block.address, content);
        const uint8_t *bytes = block.data + BirdFile::IMAGE_ADDRESS_SIZE;
        for (uint32_t i = 0; i < content; ++i) {
            uint32_t address = block.address + i;
            // Windows are keyed by the address rounded down to 4096: byte 0x1234 lands in window
            // 0x1000 at offset 0x234, page 2.
            Window &window = windows[address - address % kWindow];
            window.bytes[address % kWindow] = bytes[i];
            window.present[(address % kWindow) / kPage] = true;
        }
    }

    auto boot = windows.find(0);
    if (boot != windows.end() && boot->second.present[0]) {
        // The boot ROM starts the code only when the eight vector words add up to zero.
        uint8_t *vectors = boot->second.bytes.data();
        uint32_t sum = 0;
        // Words 0 to 6 are summed and word 7 is set to their negation, so all eight add to zero
        // modulo 2^32.
        for (uint32_t word = 0; word + 1 < kVectorWords; ++word)
            sum += sGetLE(vectors + 4 * word);
        sPutLE(vectors + 4 * (kVectorWords - 1), 0u - sum);
        plan.hasVectorTable = true;
        plan.resetHandler = sGetLE(vectors + 4) & ~1u;
    }

    std::vector<FlashUnit> units;
    std::vector<int> sectors;
    for (const auto &entry : windows) {
        const Window &window = entry.second;
        uint32_t first = 0;
        // Each window was created by writing at least one byte, so both scans stop on a present
        // page.
        while (!window.present[first])
            ++first;
        uint32_t last = kPagesPerWindow - 1;
        while (!window.present[last])
            --last;
        FlashUnit unit;
        unit.target = entry.first + first * kPage;
        // Pages between blocks go in as 0xFF, which leaves them erased.
        unit.bytes.assign(window.bytes.begin() + first * kPage,
                          window.bytes.begin() + (last + 1) * kPage);
        unit.copies = sCopies(first, last - first + 1);
        // std::map iterates in ascending address order, so sectors arrive sorted and adjacent
        // duplicates collapse.
        int sector = (int)NXPSerialClass::SectorFromAddress(entry.first);
        if (sectors.empty() || sectors.back() != sector)
            sectors.push_back(sector);
        units.push_back(std::move(unit));
    }
    for (int sector : sectors) {
        // Sectors 3, 4, 5 and 7 become the runs (3,5) and (7,7).
        if (!plan.sectorRuns.empty() && plan.sectorRuns.back().second + 1 == sector)
            plan.sectorRuns.back().second = sector;
        else
            plan.sectorRuns.emplace_back(sector, sector);
    }
    // Sector 0 last.
    for (size_t i = 0; i < units.size(); ++i)
        if (units[i].target >= kWindow)
            plan.units.push_back(std::move(units[i]));
    for (size_t i = 0; i < units.size(); ++i)
        if (!units[i].bytes.empty() && units[i].target < kWindow)
            plan.units.push_back(std::move(units[i]));
    return true;
}
