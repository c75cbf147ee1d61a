/*
 * Exercises the update-server client against a local test peer that serves the device and recovery
 * table in kData, checking both what each static call returns and the exact request paths the peer
 * records. Each fixture test calls Start first, which launches the peer over a temporary directory
 * and takes its URL; every later call passes that URL explicitly. The expected paths show the
 * request format: '/cgi/u?' followed by keys in alphabetical order, each ending in '&', with
 * serials as eight uppercase hex digits. When a call returns false its outputs are expected to
 * keep their old values, except the build map, which is emptied either way. The last tests check
 * version sorting and splitting, with no peer.
 */
#include "UpdateServerRequest.h"

#include <cstdio>

#include <gtest/gtest.h>

#include "HTTPRequest.h"
#include "Log.h"
#include "UpdateServerPeer.h"

namespace {

// Devices are keyed by eight-hex-digit serial: 00000001 to 00000007 differ only in token or build
// lines, 00000008 to 0000000C hold latest values that are not plain numbers, and 0000000D holds a
// firmware string with reserved URL characters. Recovery keys are four space-separated words; one
// entry has a lowercase hex serial with a prefixed build, the other a zero-padded serial with a
// decimal build.
const char *kData = R"({
  "devices": {
    "40F5849A": {"firmware": "CVT-HUB8-A", "latest": "99528558",
                 "builds": {"99528558": "2.12.4", "99500000": "2.10.3"}, "jwt": "aa.bb.cc"},
    "00000001": {"firmware": "F", "latest": "1", "jwt": "aa.bb.cc.dd",
                 "build_lines": ["100;2.0.1", "100;9.9.9", "x", "200", "300;1.2;junk", "  "]},
    "00000002": {"firmware": "F", "latest": "1", "jwt": "a.bb.cc", "build_lines": []},
    "00000003": {"firmware": "F", "latest": "1", "jwt": "aabbcc"},
    "00000004": {"firmware": "F", "latest": "1", "jwt": "aa.bb.c"},
    "00000005": {"firmware": "F", "latest": "1", "jwt": "aa.bb"},
    "00000006": {"firmware": "F", "latest": "1", "jwt": "aa.bb.cc\r"},
    "00000007": {"firmware": "F", "latest": "1", "jwt": "ab"},
    "00000008": {"firmware": "F", "latest": "../../x"},
    "00000009": {"firmware": "F", "latest": "12345678901234567890"},
    "0000000A": {"firmware": "F", "latest": "4294967296"},
    "0000000B": {"firmware": "F", "latest": "12abc"},
    "0000000C": {"firmware": "F", "latest": "4294967295"},
    "0000000D": {"firmware": "../../x&op=evil#", "latest": "100", "builds": {"100": "1.0.0"}}
  },
  "recovery": {
    "00000001 00000002 00000003 00000004": {"serial": "40f5849a", "build": "0x10"},
    "DEADBEEF 00000000 FFFFFFFF 0000ABCD": {"serial": "0000ABCD", "build": "99528558"}
  }
})";

// Holds the peer for one test. Start must run before url is used, and resetting peer stops the
// server, which the transport and misbehave tests rely on.
class UpdateServerRequestTest : public ::testing::Test {
protected:
    // extra goes to the peer as option pairs such as '--misbehave', which lets one test restart
    // the peer in another mode. The assertion fails the test when the peer reports no port.
    void Start(const std::vector<std::string> &extra = {}) {
        peer.reset(new UpdateServerPeer(dir, kData, extra));
        ASSERT_GT(peer->port, 0);
        url = peer->URL();
    }
    // The peer serves build files from this directory, which is why the GetBuild test writes into
    // it before asking.
    TempDir dir;
    std::unique_ptr<UpdateServerPeer> peer;
    std::string url;
};

} // namespace

// A ping is one op=hi request carrying rv=2, and it succeeds against a healthy peer.
TEST_F(UpdateServerRequestTest, PingSendsHiAndVersion) {
    Start();
    EXPECT_TRUE(UpdateServerRequest::ping(url.c_str()));
    EXPECT_EQ(peer->Requests(), std::vector<std::string>{"/cgi/u?op=hi&rv=2&"});
}

// Both outputs are overwritten, build from the device's latest field and firmware from its
// firmware field. Exactly one op=qu request is sent, with the serial zero-padded to eight digits.
TEST_F(UpdateServerRequestTest, QueryBuildReturnsBuildAndFirmware) {
    Start();
    std::string build = "old", firmware = "old";
    EXPECT_TRUE(UpdateServerRequest::QueryBuild(0x40F5849A, build, firmware, url.c_str()));
    EXPECT_EQ(build, "99528558");
    EXPECT_EQ(firmware, "CVT-HUB8-A");
    EXPECT_EQ(peer->Requests(), std::vector<std::string>{"/cgi/u?op=qu&sn=40F5849A&"});
}

TEST_F(UpdateServerRequestTest, QueryBuildPassesALatestBuildThatIsNotANumber) {
    // The firmware identifier is what a request for a chosen build needs; the caller that
    // wants the latest build reads the number itself (and finds none here).
    Start();
    struct {
        unsigned serial;
        const char *build;
    } cases[] = {{8, "../../x"},
                 {9, "12345678901234567890"},
                 {0xA, "4294967296"},
                 {0xB, "12abc"},
                 {0xC, "4294967295"}};
    // Each latest value comes back verbatim in build, including 4294967296, which needs more than
    // 32 bits, and the 32-bit maximum 4294967295. QueryBuild does no number check.
    for (const auto &c : cases) {
        std::string build = "kept", firmware = "kept";
        EXPECT_TRUE(UpdateServerRequest::QueryBuild(c.serial, build, firmware, url.c_str()))
            << c.serial;
        EXPECT_EQ(build, c.build) << c.serial;
        EXPECT_EQ(firmware, "F") << c.serial;
    }
}

// QueryBuild returns the firmware string unchanged. GetBuild must percent-encode '/', '&', '=' and
// '#' so that the whole string stays the single fw value and no second op key reaches the peer.
TEST_F(UpdateServerRequestTest, AFirmwareIdentifierTravelsEncoded) {
    Start();
    std::string build, firmware, body;
    ASSERT_TRUE(UpdateServerRequest::QueryBuild(0xD, build, firmware, url.c_str()));
    EXPECT_EQ(firmware, "../../x&op=evil#");
    // The result is ignored; only the second recorded request matters here.
    UpdateServerRequest::GetBuild(0xD, firmware, build, body, url.c_str(), false);
    ASSERT_EQ(peer->Requests().size(), 2u);
    EXPECT_EQ(peer->Requests()[1],
              "/cgi/u?bld=100&fw=..%2F..%2Fx%26op%3Devil%23&no_cal=false&op=bird&sn=0000000D&");
}

// The peer answers with the base64 text of the file named after the build. Both no_cal settings
// return the same body, so only the recorded requests show the flag, spelled false or true.
TEST_F(UpdateServerRequestTest, GetBuildSendsKeysInOrderAndReturnsTheBase64Line) {
    Start();
    // The seven bytes include NULs, so the body must carry binary data intact. The explicit length
    // keeps the string from stopping at the first NUL.
    dir.Write("99528558.bird", std::string("BIRD\0\1\2", 7));
    std::string body = "old";
    EXPECT_TRUE(UpdateServerRequest::GetBuild(0x40F5849A, "CVT-HUB8-A", "99528558", body,
                                              url.c_str(), false));
    EXPECT_EQ(body, "QklSRAABAg==");
    body = "old";
    EXPECT_TRUE(UpdateServerRequest::GetBuild(0x40F5849A, "CVT-HUB8-A", "99528558", body,
                                              url.c_str(), true));
    EXPECT_EQ(body, "QklSRAABAg==");
    EXPECT_EQ(peer->Requests(),
              (std::vector<std::string>{
                  "/cgi/u?bld=99528558&fw=CVT-HUB8-A&no_cal=false&op=bird&sn=40F5849A&",
                  "/cgi/u?bld=99528558&fw=CVT-HUB8-A&no_cal=true&op=bird&sn=40F5849A&"}));
}

TEST_F(UpdateServerRequestTest, GetBuildKeepsBodyOnRefusal) {
    Start();
    std::string body = "old";
    // The peer refuses a build it has no file for.
    EXPECT_FALSE(
        UpdateServerRequest::GetBuild(0x40F5849A, "CVT-HUB8-A", "1", body, url.c_str(), false));
    EXPECT_EQ(body, "old");
}

// Traced through device 00000001's lines: of the two '100' lines the first keeps 2.0.1; 'x' and
// the blank line add nothing; '200' with no separator maps to an empty version; '300;1.2;junk'
// keeps only its second field. The stale entry is gone, so the map is replaced rather than merged.
TEST_F(UpdateServerRequestTest, GetBuildListFirstLineForABuildWinsAndShortLinesAreSkipped) {
    Start();
    UpdateServerRequest::BuildMap builds{{"stale", "1.1.1"}};
    EXPECT_TRUE(UpdateServerRequest::GetBuildList(1, builds, url.c_str()));
    EXPECT_EQ(builds,
              (UpdateServerRequest::BuildMap{{"100", "2.0.1"}, {"200", ""}, {"300", "1.2"}}));
    EXPECT_EQ(peer->Requests(), std::vector<std::string>{"/cgi/u?op=builds&sn=00000001&"});
}

// Device 00000002 has no build lines. An emptied map together with true tells 'no builds' apart
// from a failed request.
TEST_F(UpdateServerRequestTest, GetBuildListWithOnlyOkIsAnEmptySuccess) {
    Start();
    UpdateServerRequest::BuildMap builds{{"stale", "1.1.1"}};
    EXPECT_TRUE(UpdateServerRequest::GetBuildList(2, builds, url.c_str()));
    EXPECT_TRUE(builds.empty());
}

// Each word goes out as eight uppercase hex digits, joined by spaces sent as %20, along with
// brief=true. The serial in the reply is read as hex, so 40f5849a and 0000ABCD give 0x40F5849A and
// 0xABCD, while the build 99528558 reads as decimal.
TEST_F(UpdateServerRequestTest, GetRecoveryInfoSendsTheFingerprintWithEncodedSpaces) {
    Start();
    const uint32_t words[4] = {1, 2, 3, 4};
    unsigned serial = 0, build = 0;
    EXPECT_TRUE(UpdateServerRequest::GetRecoveryInfo(words, serial, build, url.c_str()));
    EXPECT_EQ(serial, 0x40F5849Au);
    EXPECT_EQ(build, 16u); // "0x10", read with automatic base
    const uint32_t other[4] = {0xDEADBEEF, 0, 0xFFFFFFFF, 0xABCD};
    EXPECT_TRUE(UpdateServerRequest::GetRecoveryInfo(other, serial, build, url.c_str()));
    EXPECT_EQ(serial, 0xABCDu);
    EXPECT_EQ(build, 99528558u);
    EXPECT_EQ(peer->Requests(),
              (std::vector<std::string>{
                  "/cgi/u?brief=true&fp=00000001%2000000002%2000000003%2000000004&op=fix&",
                  "/cgi/u?brief=true&fp=DEADBEEF%2000000000%20FFFFFFFF%200000ABCD&op=fix&"}));
}

// The cases show the token rules: a.bb.cc, aabbcc, aa.bb.c, aa.bb and ab fail; a four-part token
// passes; a trailing carriage return after aa.bb.cc is stripped before the token is returned. Each
// failure leaves token at 'keep'. Requests carry json=false.
TEST_F(UpdateServerRequestTest, GetDeviceJWTNeedsThreePartsOfTwoCharacters) {
    Start();
    struct Case {
        unsigned serial;
        bool ok;
        const char *token;
    } cases[] = {
        {0x40F5849A, true, "aa.bb.cc"},
        {1, true, "aa.bb.cc.dd"},
        {2, false, "keep"},
        {3, false, "keep"},
        {4, false, "keep"},
        {5, false, "keep"},
        {6, true, "aa.bb.cc"},
        {7, false, "keep"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.serial);
        std::string token = "keep";
        EXPECT_EQ(UpdateServerRequest::GetDeviceJWT(c.serial, token, url.c_str()), c.ok);
        EXPECT_EQ(token, c.token);
    }
    // The first recorded request belongs to the first case, serial 0x40F5849A.
    EXPECT_EQ(peer->Requests()[0], "/cgi/u?json=false&op=ent_jwt&sn=40F5849A&");
}

// The peer is restarted for each mode, and '*' applies the mode to every op. Modes 500, 404, nook,
// empty and OK must make every call fail with its outputs untouched, while okay and pieces must
// behave like a normal answer.
TEST_F(UpdateServerRequestTest, RefusedAnswersFailAndLeaveOutputs) {
    struct Case {
        const char *mode;
        bool ok;
    } cases[] = {{"500", false}, {"404", false}, {"nook", false}, {"empty", false},
                 {"OK", false},  {"okay", true}, {"pieces", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mode);
        Start({"--misbehave", std::string("*=") + c.mode});
        std::string build = "b", firmware = "f";
        EXPECT_EQ(UpdateServerRequest::QueryBuild(0x40F5849A, build, firmware, url.c_str()), c.ok);
        EXPECT_EQ(build, c.ok ? "99528558" : "b");
        EXPECT_EQ(firmware, c.ok ? "CVT-HUB8-A" : "f");
        EXPECT_EQ(UpdateServerRequest::ping(url.c_str()), c.ok);
        UpdateServerRequest::BuildMap builds{{"stale", "1.1.1"}};
        // Device 40F5849A lists two builds in kData, hence the expected size of 2 on success.
        EXPECT_EQ(UpdateServerRequest::GetBuildList(0x40F5849A, builds, url.c_str()), c.ok);
        EXPECT_EQ(builds.size(), c.ok ? 2u : 0u); // cleared even when the request fails
        // Stops this peer before the next mode starts a new one.
        peer.reset();
    }
}

// The URL belongs to a peer already stopped, so no HTTP answer ever arrives. With the ServerComm
// package active, the failure text is logged under each method's name, and the outputs keep their
// values.
TEST_F(UpdateServerRequestTest, TransportFailureIsLoggedAndFalse) {
    Start();
    std::string dead = url;
    peer.reset(); // nothing listens there any more
    // tmpfile gives an anonymous file that is removed when closed. It is read back with rewind
    // once logging has stopped.
    FILE *log = tmpfile();
    Log::SetOutput(log);
    Log::ActivatePackage(DEBUG_ServerComm);
    std::string build = "b", firmware = "f";
    EXPECT_FALSE(UpdateServerRequest::QueryBuild(0x40F5849A, build, firmware, dead.c_str()));
    EXPECT_FALSE(UpdateServerRequest::ping(dead.c_str()));
    // Logging is switched off and its output reset before the file is read and closed, so later
    // tests do not write into a closed stream.
    Log::DeactivatePackage(DEBUG_ServerComm);
    Log::SetOutput(nullptr);
    EXPECT_EQ(build, "b");
    rewind(log);
    std::string text;
    char line[512];
    while (fgets(line, sizeof(line), log))
        text += line;
    fclose(log);
    EXPECT_NE(text.find("QueryBuild ==> [Couldn't connect to server]\n"), std::string::npos)
        << text;
    EXPECT_NE(text.find("ping ==> [Couldn't connect to server]\n"), std::string::npos) << text;
}

// Logging is switched on before Start, and each --misbehave pair targets one op by name. The
// expected lines show three outcomes: a status failure logs the code and the body, even when the
// 500 answer says 'ok'; a refused answer logs the full request URL; and the 404 logs its body 'not
// here'.
TEST_F(UpdateServerRequestTest, StatusAndRefusalLogLines) {
    FILE *log = tmpfile();
    Log::SetOutput(log);
    Log::ActivatePackage(DEBUG_ServerComm);
    Start({"--misbehave", "hi=500", "--misbehave", "qu=nook", "--misbehave", "builds=404"});
    std::string build, firmware;
    UpdateServerRequest::BuildMap builds;
    UpdateServerRequest::ping(url.c_str());
    UpdateServerRequest::QueryBuild(0x40F5849A, build, firmware, url.c_str());
    UpdateServerRequest::GetBuildList(0x40F5849A, builds, url.c_str());
    Log::DeactivatePackage(DEBUG_ServerComm);
    Log::SetOutput(nullptr);
    rewind(log);
    std::string text;
    char line[512];
    while (fgets(line, sizeof(line), log))
        text += line;
    fclose(log);
    EXPECT_NE(text.find("PING ==> [500] [ok\n]\n"), std::string::npos) << text;
    // The logged URL is the base from peer->URL() followed by the query, in the same key order as
    // the recorded requests.
    EXPECT_NE(text.find("ServerCommClass: QueryBuild failed [" + url + "?op=qu&sn=40F5849A&]\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("GetBuildList ==> [404] [not here\n]\n"), std::string::npos) << text;
}

// --- ordering --------------------------------------------------------------------------

TEST(SortBuildsByVersion, NewestFirst) {
    // Versions compare part by part as numbers, newest first, so 1.10.0 outranks 1.2.4 even though
    // it is lower as text.
    auto sorted = UpdateServerRequest::SortBuildsByVersion(
        {{"1", "1.2.3"}, {"2", "1.10.0"}, {"3", "2.0.0"}, {"4", "1.2.4"}, {"5", "0.99.99"}});
    EXPECT_EQ(
        sorted,
        (UpdateServerRequest::BuildList{
            {"3", "2.0.0"}, {"2", "1.10.0"}, {"4", "1.2.4"}, {"1", "1.2.3"}, {"5", "0.99.99"}}));
}

// The sort is stable, so the two 1.1.0 builds keep 10 before 12. Since 256 reads as 0 in a part,
// 1.256.0 sorts as 1.0.0, below both. ' +1.2.7x' reads as 1.2.7 and comes first.
TEST(SortBuildsByVersion, EqualVersionsKeepBuildOrderAndPartsCompareAsBytes) {
    auto sorted = UpdateServerRequest::SortBuildsByVersion(
        {{"10", "1.1.0"}, {"11", "1.256.0"}, {"12", "1.1.0"}, {"13", " +1.2.7x"}});
    // 256 counts as 0; leading blanks, a sign and trailing text are the conversion's own rules.
    EXPECT_EQ(sorted,
              (UpdateServerRequest::BuildList{
                  {"13", " +1.2.7x"}, {"10", "1.1.0"}, {"12", "1.1.0"}, {"11", "1.256.0"}}));
}

TEST(SortBuildsByVersion, UnreadableVersionsComeLastInBuildOrder) {
    auto sorted = UpdateServerRequest::SortBuildsByVersion({{"1", "1.2"},
                                                            {"2", "1.0.0"},
                                                            {"3", ""},
                                                            {"4", "1.x.3"},
                                                            {"5", "3.0.0"},
                                                            {"6", "1.2.3.4"},
                                                            {"7", "2.0.0"},
                                                            {"8", ".."}});
    EXPECT_EQ(sorted, (UpdateServerRequest::BuildList{{"5", "3.0.0"},
                                                      {"7", "2.0.0"},
                                                      {"2", "1.0.0"},
                                                      {"1", "1.2"},
                                                      {"3", ""},
                                                      {"4", "1.x.3"},
                                                      {"6", "1.2.3.4"},
                                                      {"8", ".."}}));
    EXPECT_TRUE(UpdateServerRequest::SortBuildsByVersion({}).empty());
}

// Splitting only cuts at dots and needs exactly three pieces, keeping any text inside them. '..'
// gives three empty pieces, which the sort above still ranks as unreadable.
TEST(SplitCorvantisVersion, ThreePiecesOrNothing) {
    using V = std::vector<std::string>;
    EXPECT_EQ(UpdateServerRequest::SplitCorvantisVersion("1.2.3"), (V{"1", "2", "3"}));
    EXPECT_EQ(UpdateServerRequest::SplitCorvantisVersion("10.x.3-rc"), (V{"10", "x", "3-rc"}));
    EXPECT_EQ(UpdateServerRequest::SplitCorvantisVersion(".."), (V{"", "", ""}));
    EXPECT_TRUE(UpdateServerRequest::SplitCorvantisVersion("1.2").empty());
    EXPECT_TRUE(UpdateServerRequest::SplitCorvantisVersion("1.2.3.4").empty());
    EXPECT_TRUE(UpdateServerRequest::SplitCorvantisVersion("").empty());
}
