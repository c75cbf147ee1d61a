// Bounded mutation runs of the input readers (the drivers in tests/fuzz run millions).
#include <gtest/gtest.h>

#include "../fuzz/InputFuzzTargets.h"

namespace {

TEST(DecoderFuzz, PacketInputsKeepTheReadersRules) {
    // Every diagnostic line is formatted too, as with -X.
    FILE *null = fopen("/dev/null", "w");
    Log::SetOutput(null);
    Log::ActivatePackage(0xFFFFFFFFu);
    EXPECT_EQ(inputfuzz::runBounded("packet", 20000, 20261211), 0u);
    Log::DeactivatePackage(0xFFFFFFFFu);
    Log::SetOutput(nullptr);
    fclose(null);
}

TEST(DecoderFuzz, CobsInputsKeepTheReadersRules) {
    // Every diagnostic line is formatted too, as with -X.
    FILE *null = fopen("/dev/null", "w");
    Log::SetOutput(null);
    Log::ActivatePackage(0xFFFFFFFFu);
    EXPECT_EQ(inputfuzz::runBounded("cobs", 20000, 20261211), 0u);
    Log::DeactivatePackage(0xFFFFFFFFu);
    Log::SetOutput(nullptr);
    fclose(null);
}

} // namespace
