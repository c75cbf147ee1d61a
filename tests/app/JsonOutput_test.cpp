// The JSON writer: any bytes in any text field still give one valid document.
#include <gtest/gtest.h>

#include "../fuzz/InputFuzzTargets.h"

namespace {

// Returns exactly what the console captured; with a failure text, that text is first reported as
// an error message and the document is emitted as failed, so it carries an "error" field.
std::string sEmit(const nlohmann::json &document, const char *failure) {
    inputfuzz::CaptureDisplay console;
    JsonDisplay display(console);
    if (failure)
        display.message(UpdaterDisplayInterface::Error, "%s", failure);
    display.emit(document, failure != nullptr);
    return console.captured;
}

TEST(JsonOutput, BytesThatAreNotUtf8BecomeReplacementCharacters) {
    StoredDeviceInfo info;
    info.storeMade = info.found = info.hasSettings = true;
    info.folder = "/tmp/\xff";
    info.settings.push_back({"KEY\xfe", "value \xc3\x28"});
    info.birdFiles.push_back({"1\x9b.bird", false, 0, ""});
    // Each invalid sequence becomes one U+FFFD: the truncated "\xe2\x82" gives a single
    // replacement, and in "\xc3\x28" only the lead byte is replaced while "(" stays.
    std::string text = sEmit(_json_stored_device(0x40F5849A, info), "Bad \xe2\x82 option");
    nlohmann::json parsed = nlohmann::json::parse(text);
    EXPECT_EQ(parsed["folder"], "/tmp/\xEF\xBF\xBD");
    EXPECT_EQ(parsed["settings"]["KEY\xEF\xBF\xBD"], "value \xEF\xBF\xBD(");
    EXPECT_EQ(parsed["bird_files"][0]["file"], "1\xEF\xBF\xBD.bird");
    EXPECT_EQ(parsed["error"], "Bad \xEF\xBF\xBD option");
}

TEST(JsonOutput, ValidTextIsKeptAsItIs) {
    std::map<std::string, std::string> builds{{"100", "2.0.1"}};
    nlohmann::json parsed = nlohmann::json::parse(sEmit(_json_builds(builds, 1, true), nullptr));
    // The map's string key "100" comes out as the number 100, and its version text under
    // version.text.
    EXPECT_EQ(parsed["builds"][0]["build"], 100);
    EXPECT_EQ(parsed["builds"][0]["version"]["text"], "2.0.1");
    EXPECT_FALSE(parsed.contains("error"));
}

TEST(JsonFuzz, ArbitraryBytesInEveryFieldGiveOneDocument) {
    EXPECT_EQ(inputfuzz::runBounded("json", 3000, 20261213), 0u);
}

} // namespace
