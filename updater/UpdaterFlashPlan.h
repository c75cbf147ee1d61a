// The whole flash image of an LPC recovery, planned before the chip is touched: the firmware
// blocks merged into 256-byte pages padded with 0xFF, grouped into units that are staged in
// RAM once and copied to flash in the sizes the boot ROM accepts.
#ifndef _UpdaterFlashPlan_H_
#define _UpdaterFlashPlan_H_

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "store/BirdFile.h"

// One staging of RAM: the bytes of consecutive pages of one 4 KB window of flash, and the
// copies that take them into flash.
struct FlashUnit {
    uint32_t target = 0;
    std::vector<uint8_t> bytes;
    // (offset into bytes, count): each count 256, 512, 1024 or 4096.
    std::vector<std::pair<uint32_t, uint32_t>> copies;
};

struct FlashPlan {
    // In writing order; the unit of sector 0, whose vector table makes the chip start the
    // code at reset, comes last, so that a transfer cut short leaves a chip that stays in
    // its boot ROM.
    std::vector<FlashUnit> units;
    // Runs of consecutive sectors that units touch, each prepared and erased as one.
    std::vector<std::pair<int, int>> sectorRuns;
    // The firmware blocks written, in file order (up to the end mark): address and length.
    std::vector<std::pair<uint32_t, uint32_t>> blocks;
    bool hasVectorTable = false;
    // Where the code starts: vector word 1 without its Thumb bit.
    uint32_t resetHandler = 0;
};

// Plans the firmware blocks of the image; false with the reason when a block does not fit
// the flash.
bool _plan_flash_image(const BirdFile &image, FlashPlan &plan, std::string &problem);

#endif
