#include "UpdaterFlashPlan.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "../store/BirdTestSupport.h"

namespace {

using birdtest::runBuilder;
using birdtest::TempDir;

using Copies = std::vector<std::pair<uint32_t, uint32_t>>;

struct PlanCase {
    const char *name;
    // Python list of (address, size) firmware blocks; the bytes are a synthetic image.
    const char *blocks;
    std::vector<std::pair<int, int>> sectorRuns;
    // Each unit in writing order: target, length, copies.
    struct Unit {
        uint32_t target;
        size_t length;
        Copies copies;
    };
    std::vector<Unit> units;
};

class FlashPlanTest : public ::testing::TestWithParam<PlanCase> {
protected:
    BirdFile make(const std::string &blocks) {
        runBuilder(dir.path(), "b.make_bird('plan.bird', firmware=[(a, b.synthetic_image(n, a + "
                               "1)) for a, n in " +
                                   blocks + "])");
        return BirdFile(dir / "plan.bird");
    }
    TempDir dir;
};

TEST_P(FlashPlanTest, UnitsCopiesAndSectors) {
    const PlanCase &c = GetParam();
    BirdFile image = make(c.blocks);
    FlashPlan plan;
    std::string problem;
    ASSERT_TRUE(_plan_flash_image(image, plan, problem)) << problem;
    EXPECT_EQ(plan.sectorRuns, c.sectorRuns);
    ASSERT_EQ(plan.units.size(), c.units.size());
    for (size_t i = 0; i < c.units.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(plan.units[i].target, c.units[i].target);
        EXPECT_EQ(plan.units[i].bytes.size(), c.units[i].length);
        EXPECT_EQ(plan.units[i].copies, c.units[i].copies);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, FlashPlanTest,
    ::testing::Values(
        // 10000 bytes from 0: the tail of 1808 bytes is staged as 8 pages and copied as two
        // 1024-byte copies, never as 4096 bytes of whatever RAM held; sector 0 goes last.
        PlanCase{"tail",
                 "[(0, 10000)]",
                 {{0, 2}},
                 {{0x1000, 4096, {{0, 4096}}},
                  {0x2000, 2048, {{0, 1024}, {1024, 1024}}},
                  {0x0, 4096, {{0, 4096}}}}},
        // 2048 bytes at 0x2800 stay inside sector 2: sector 3 is neither erased nor copied to.
        PlanCase{"mid sector",
                 "[(0x2800, 2048)]",
                 {{2, 2}},
                 {{0x2800, 2048, {{0, 1024}, {1024, 1024}}}}},
        // Odd lengths and blocks sharing a page: one unit, whole pages, copies on boundaries
        // of their own size.
        PlanCase{"odd lengths",
                 "[(0x1003, 77), (0x1100, 1001)]",
                 {{1, 1}},
                 {{0x1000, 1280, {{0, 1024}, {1024, 256}}}}},
        // The 32 KB sectors: two units in sector 17, sectors 0 and 17 erased apart.
        PlanCase{
            "big sector",
            "[(0, 256), (0x18000, 5000)]",
            {{0, 0}, {17, 17}},
            {{0x18000, 4096, {{0, 4096}}}, {0x19000, 1024, {{0, 1024}}}, {0x0, 256, {{0, 256}}}}},
        // An end mark (4 bytes of content) ends the image: what follows is not written.
        PlanCase{"end mark",
                 "[(0, 256), (0x20000, 4), (0x8000, 256)]",
                 {{0, 0}},
                 {{0x0, 256, {{0, 256}}}}}),
    [](const ::testing::TestParamInfo<PlanCase> &info) {
        std::string name = info.param.name;
        for (char &ch : name)
            if (!isalnum((unsigned char)ch))
                ch = '_';
        return name;
    });

// The boot ROM runs the code only when the eight vector words add up to zero; the firmware
// starts at its reset handler.
TEST(FlashPlan, VectorChecksumAndResetHandler) {
    TempDir dir;
    runBuilder(dir.path(), "import struct\n"
                           "v = struct.pack('<8I', 0x10008000, 0x1C1, 2, 3, 4, 5, 6, 0)\n"
                           "b.make_bird('v.bird', firmware=[(0, v + b.synthetic_image(300, 2))])");
    BirdFile image(dir / "v.bird");
    FlashPlan plan;
    std::string problem;
    ASSERT_TRUE(_plan_flash_image(image, plan, problem));
    ASSERT_TRUE(plan.hasVectorTable);
    EXPECT_EQ(plan.resetHandler, 0x1C0u);
    const std::vector<uint8_t> &bytes = plan.units.back().bytes;
    uint32_t sum = 0;
    for (int word = 0; word < 8; ++word)
        sum += (uint32_t)bytes[4 * word] | (uint32_t)bytes[4 * word + 1] << 8 |
               (uint32_t)bytes[4 * word + 2] << 16 | (uint32_t)bytes[4 * word + 3] << 24;
    EXPECT_EQ(sum, 0u);
    // The padding after the block is erased flash.
    EXPECT_EQ(bytes.size(), 512u);
    EXPECT_EQ(bytes[511], 0xFF);
}

TEST(FlashPlan, BlockBeyondTheFlashIsRefused) {
    TempDir dir;
    runBuilder(dir.path(),
               "b.make_bird('big.bird', firmware=[(0x7FF00, b.synthetic_image(512, 1))])");
    BirdFile image(dir / "big.bird");
    FlashPlan plan;
    std::string problem;
    EXPECT_FALSE(_plan_flash_image(image, plan, problem));
    EXPECT_EQ(problem, "the firmware block at 0x0007FF00 does not fit the flash");
}

} // namespace
