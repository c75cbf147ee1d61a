// The packet log of a Link against the module peer: the logger writes every packet of the
// link as a line, and what is left in the ring when the link goes still reaches the file.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <unistd.h>

#include "ObjectsPeer.h"
#include "aPacketDebug.h"

using namespace objects_test;
using Veltrona::Corvantis::Link;

namespace {

// Reads the file in binary mode, so the NUL inside the START line and the CR LF line endings stay
// in the returned string for the byte-exact comparisons below.
std::string sReadFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Each test gets its own empty temporary file as the log target, and the file is removed once the
// base fixture has been torn down.
class LinkPacketLogTest : public PeerTest {
protected:
    void SetUp() override {
        PeerTest::SetUp();
        // mkstemp writes the generated name into this array, so it must be a writable array and
        // not a string literal; the descriptor is closed at once because only the path is handed
        // to the link.
        char name[] = "/tmp/packetlogXXXXXX";
        int fd = mkstemp(name);
        ASSERT_GE(fd, 0);
        close(fd);
        path = name;
    }
    void TearDown() override {
        PeerTest::TearDown();
        std::remove(path.c_str());
    }
    std::string path;
};

} // namespace

// Both enable and disable answer aErrConfiguration on a Link that was never connected, and a
// Module that has not connected answers enable the same way.
TEST(LinkPacketLogNoLink, EnablingWithoutALinkIsAConfigurationError) {
    Link link("unconnected");
    EXPECT_EQ(link.enablePacketLog("/tmp/never-written.log"), aErrConfiguration);
    EXPECT_EQ(link.disablePacketLog(), aErrConfiguration);
    Module module(2, 0);
    EXPECT_EQ(module.enablePacketLog("/tmp/never-written.log"), aErrConfiguration);
}

TEST_F(LinkPacketLogTest, SentPacketLineAndTheRestAtDisconnect) {
    ASSERT_EQ(module->enablePacketLog(path.c_str()), aErrNone);
    const uint8_t get[2] = {0x48, 0x20}; // system option 8, index 0: the model query
    ASSERT_EQ(module->getLink()->sendPacket(2, 0x03, sizeof get, get), aErrNone);
    // Polls up to 200 times at 5 ms each, about one second, because the sent-packet line can
    // appear only after sendPacket has returned.
    for (int i = 0; i < 200 && sReadFile(path).find(">") == std::string::npos; ++i)
        usleep(5000);
    std::string text = sReadFile(path);
    // rfind at position 0 tests whether the text starts with this line; the explicit length of 12
    // keeps the NUL, which a plain literal would cut off.
    EXPECT_EQ(text.rfind(std::string("6 < START\0\r\n", 12), 0), 0u) << text;
    // The leading 5 counts the logged bytes: address 2, length 3 (the command plus two data
    // bytes), command 3, then 0x48 and 0x20.
    EXPECT_NE(text.find("5 > 0x2 0x3 0x3 0x48 0x20 \r\n"), std::string::npos) << text;
    // Whatever is still in the ring reaches the file when the link stops, so the read that follows
    // sees the closing line.
    module->disconnect();
    text = sReadFile(path);
    // Route control 0, written as the link stops, is the last line.
    const std::string last = "3 > 0xAF 0x1 0x0 \r\n";
    // Keeps substr from starting past the end of a log that is too short.
    ASSERT_GE(text.size(), last.size());
    EXPECT_EQ(text.substr(text.size() - last.size()), last) << text;
}

TEST_F(LinkPacketLogTest, DisabledLoggerStopsWritingAndALaterEnableCatchesUp) {
    ASSERT_EQ(module->enablePacketLog(path.c_str()), aErrNone);
    ASSERT_EQ(module->disablePacketLog(), aErrNone);
    // The size is taken after disable, so any growth from here on would come from a logger that
    // should be stopped.
    const size_t before = sReadFile(path).size();
    const uint8_t data[1] = {0x01};
    ASSERT_EQ(module->getLink()->sendPacket(6, 0x17, sizeof data, data), aErrNone);
    usleep(100000);
    EXPECT_EQ(sReadFile(path).size(), before);
    // Enabling a second time reuses the first file and never creates the new path, as the access
    // check below confirms; the packet sent while logging was off then shows up in the file.
    ASSERT_EQ(module->enablePacketLog("/tmp/ignored-path.log"), aErrNone);
    for (int i = 0; i < 200 && sReadFile(path).find("0x17") == std::string::npos; ++i)
        usleep(5000);
    // Four bytes: address 6, length 2 (command plus one data byte), command 0x17 and data 0x01.
    EXPECT_NE(sReadFile(path).find("4 > 0x6 0x2 0x17 0x1 \r\n"), std::string::npos);
    EXPECT_NE(access("/tmp/ignored-path.log", F_OK), 0);
}

TEST_F(LinkPacketLogTest, AReconnectedLinkLogsIntoTheSameFile) {
    // This only sets the path and does not enable logging; the test expects exactly two START
    // lines, one for each reconnect.
    module->setPacketLogPath(path.c_str());
    module->disconnect();
    ASSERT_EQ(module->reconnect(), aErrNone);
    module->disconnect();
    ASSERT_EQ(module->reconnect(), aErrNone);
    module->disconnect();
    const std::string text = sReadFile(path);
    size_t starts = 0;
    // Starting each search one byte past the previous hit counts every START exactly once.
    for (size_t at = text.find("START"); at != std::string::npos; at = text.find("START", at + 1))
        ++starts;
    EXPECT_EQ(starts, 2u) << text;
    // The address queries of auto-networking and their answers.
    EXPECT_NE(text.find("2 > 0xAD 0x0 \r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("2 < 0x6 0x0 \r\n"), std::string::npos) << text;
}

// Even for a path that cannot be opened, enable reports aErrNone; no logger is created, so disable
// has nothing to stop and answers aErrParam, and the link stays up.
TEST_F(LinkPacketLogTest, AFileThatCannotBeOpenedLeavesTheLinkWithoutLogger) {
    EXPECT_EQ(module->enablePacketLog("/nonexistent-dir/packets.log"), aErrNone);
    EXPECT_EQ(module->disablePacketLog(), aErrParam); // no logger to stop
    EXPECT_TRUE(module->isConnected());
}
