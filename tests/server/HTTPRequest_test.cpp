/*
 * Tests HTTPRequest against a local UpdateServerPeer: query building and percent-encoding, the
 * status, body and URL a GET returns, and the runtime_error text raised for transport failures,
 * stalls, overall timeouts, oversized answers and untrusted certificates. Misbehaving peers are
 * started with --misbehave options. The low-speed time, total timeout and CA file are set
 * process-wide, so each test that changes one restores it before it finishes.
 */
#include "HTTPRequest.h"

#include <chrono>
#include <cstdio>
#include <stdexcept>

#include <gtest/gtest.h>

#include "Log.h"
#include "UpdateServerPeer.h"

namespace {

// Device data served by the peer; the query for serial 40F5849A answers "ok", latest build 7 and
// firmware CVT-HUB8.
const char *kData = R"({"devices": {"40F5849A": {"firmware": "CVT-HUB8", "latest": "7",
    "builds": {"7": "1.2.3"}}}})";

// A port on which nothing listens: bind one, note it, close it.
int ClosedPort() {
    TempDir dir;
    UpdateServerPeer peer(dir, kData);
    return peer.port; // the peer is stopped when it goes out of scope
}

} // namespace

TEST(HTTPRequest, BuildsSortedQueryWithTrailingAmpersand) {
    // Keys come out sorted and every pair ends with '&'; an empty map leaves the base untouched.
    // Byte order puts "Z" before "fp".
    EXPECT_EQ(HTTPRequest::BuildURL("http://h/cgi/u", {{"b", "2"}, {"a", "1"}}),
              "http://h/cgi/u?a=1&b=2&");
    EXPECT_EQ(HTTPRequest::BuildURL("http://h/cgi/u", {}), "http://h/cgi/u");
    // Values are percent-encoded; the unreserved characters travel unchanged.
    EXPECT_EQ(HTTPRequest::BuildURL("u", {{"fp", "1 2"}, {"Z", "x%y"}}), "u?Z=x%25y&fp=1%202&");
    EXPECT_EQ(HTTPRequest::BuildURL("u", {{"fw", "CVT-HUB8_v2.12~rc.1"}, {"sn", "40F5849A"}}),
              "u?fw=CVT-HUB8_v2.12~rc.1&sn=40F5849A&");
}

TEST(HTTPRequest, ValuesCannotAddKeysPathsOrFragments) {
    // Slashes, '&', '=' and '#' are escaped, so a value stays inside its own key.
    EXPECT_EQ(HTTPRequest::BuildURL("u", {{"bld", "100"}, {"fw", "../../x&op=evil#"}}),
              "u?bld=100&fw=..%2F..%2Fx%26op%3Devil%23&");
    struct {
        std::string value, encoded;
    } cases[] = {{"a b", "a%20b"},
                 {"?", "%3F"},
                 {"=", "%3D"},
                 {"+", "%2B"},
                 {"\r\n", "%0D%0A"},
                 {"\xff\x80", "%FF%80"},
                 {std::string("\0", 1), "%00"},
                 {"", ""}};
    // Bytes are escaped with uppercase hex, including CR, LF, NUL and bytes at 0x80 and above; an
    // empty value stays empty.
    for (const auto &c : cases)
        EXPECT_EQ(HTTPRequest::Encode(c.value), c.encoded) << c.value;
}

TEST(HTTPRequest, ReturnsStatusBodyAndRequestedURL) {
    TempDir dir;
    UpdateServerPeer peer(dir, kData);
    ASSERT_GT(peer.port, 0);
    HTTPResponse r = HTTPRequest::GET(peer.URL(), {{"op", "qu"}, {"sn", "40F5849A"}});
    EXPECT_EQ(r.get_status(), 200);
    EXPECT_STREQ(r.get_response(), "ok\n7\nCVT-HUB8\n");
    // get_request gives the full URL that was requested, and the peer logs the matching path and
    // query.
    EXPECT_EQ(std::string(r.get_request()), peer.URL() + "?op=qu&sn=40F5849A&");
    EXPECT_EQ(peer.Requests(), std::vector<std::string>{"/cgi/u?op=qu&sn=40F5849A&"});
}

TEST(HTTPRequest, EmptyMapRequestsTheBaseURLExactly) {
    TempDir dir;
    UpdateServerPeer peer(dir, kData);
    HTTPResponse r = HTTPRequest::GET(peer.URL(), {});
    // With no parameters, no '?' is added.
    EXPECT_STREQ(r.get_request(), peer.URL().c_str());
    EXPECT_EQ(peer.Requests(), std::vector<std::string>{"/cgi/u"});
}

TEST(HTTPRequest, ErrorStatusIsReturnedNotThrown) {
    TempDir dir;
    UpdateServerPeer peer(dir, kData, {"--misbehave", "*=404"});
    HTTPResponse r = HTTPRequest::GET(peer.URL(), {{"op", "hi"}});
    // A 404 comes back as the status with its body; only transport failures throw.
    EXPECT_EQ(r.get_status(), 404);
    EXPECT_STREQ(r.get_response(), "not here\n");
}

TEST(HTTPRequest, BodyInPiecesArrivesInOrderAndEachPieceIsLogged) {
    TempDir dir;
    UpdateServerPeer peer(dir, kData, {"--misbehave", "*=pieces"});
    FILE *log = tmpfile();
    ASSERT_NE(log, nullptr);
    // Debug output goes to a temporary file and is switched off again before the checks, so later
    // tests do not write to it.
    Log::SetOutput(log);
    Log::ActivatePackage(DEBUG_ServerComm);
    HTTPResponse r = HTTPRequest::GET(peer.URL(), {{"op", "qu"}, {"sn", "40F5849A"}});
    Log::DeactivatePackage(DEBUG_ServerComm);
    Log::SetOutput(nullptr);
    EXPECT_STREQ(r.get_response(), "ok\n7\nCVT-HUB8\n");

    rewind(log);
    std::string text;
    char line[512];
    int calls = 0, returns = 0;
    while (fgets(line, sizeof(line), log)) {
        text += line;
        // Counts the lines that begin each receive call and each return. At least two calls show
        // the body came in pieces, and equal counts show every call was paired with its return.
        calls += std::string(line).rfind("rcv_data called (..., 1, ", 0) == 0;
        returns += std::string(line).rfind("rcv_data returns ", 0) == 0;
    }
    fclose(log);
    EXPECT_NE(text.find("GET(" + peer.URL() + "?op=qu&sn=40F5849A&)\n"), std::string::npos) << text;
    EXPECT_GE(calls, 2) << text;
    EXPECT_EQ(calls, returns) << text;
}

TEST(HTTPRequest, NoServerThrowsWithTransportText) {
    std::string url = "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/cgi/u";
    try {
        HTTPRequest::GET(url, {{"op", "hi"}});
        FAIL() << "no exception";
    } catch (const std::runtime_error &e) {
        // The message carries the transport library's own text.
        EXPECT_STREQ(e.what(), "Couldn't connect to server");
    }
}

TEST(HTTPRequest, StalledTransferIsAbandoned) {
    TempDir dir;
    UpdateServerPeer peer(dir, kData, {"--misbehave", "*=stall", "--stall-seconds", "20"});
    // A one-second low-speed limit ends the 20-second stall early; the default is restored on both
    // paths before the timing check.
    HTTPRequest::SetLowSpeedTime(1);
    auto start = std::chrono::steady_clock::now();
    try {
        HTTPRequest::GET(peer.URL(), {{"op", "hi"}});
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "the answer stalled: less than one byte a second for 1 seconds");
    }
    HTTPRequest::SetLowSpeedTime(HTTPRequest::kLowSpeedTimeSeconds);
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(seconds, 0.9);
    EXPECT_LT(seconds, 10.0);
}

TEST(HTTPRequest, UntrustedCertificateIsRefused) {
    TempDir dir;
    std::string command = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
                          "-addext subjectAltName=IP:127.0.0.1 -keyout '" +
                          dir.File("key.pem") + "' -out '" + dir.File("cert.pem") +
                          "' >/dev/null 2>&1";
    if (system(command.c_str()) != 0)
        GTEST_SKIP() << "openssl cannot make a test certificate here";
    UpdateServerPeer peer(dir, kData,
                          {"--tls-cert", dir.File("cert.pem"), "--tls-key", dir.File("key.pem")});
    ASSERT_GT(peer.port, 0);
    try {
        HTTPRequest::GET(peer.URL("https"), {{"op", "hi"}});
        FAIL() << "a self-signed certificate was accepted";
    } catch (const std::runtime_error &e) {
        // The reason says what is wrong, not only that the request failed.
        EXPECT_EQ(std::string(e.what()).rfind("certificate not trusted: ", 0), 0u) << e.what();
    }
    // The refusal happens before any request reaches the server.
    EXPECT_TRUE(peer.Requests().empty());

    // The same certificate named as the site's own is trusted, for this process's requests.
    HTTPRequest::SetCAFile(dir.File("cert.pem"));
    HTTPResponse response = HTTPRequest::GET(peer.URL("https"), {{"op", "hi"}});
    // Clearing the CA file with an empty string restores the default trust for later requests.
    HTTPRequest::SetCAFile("");
    EXPECT_EQ(response.get_status(), 200);
    EXPECT_STREQ(response.get_response(), "ok\n");
}

TEST(HTTPRequest, AnswerBeyondItsBoundIsAbandoned) {
    TempDir dir;
    UpdateServerPeer peer(dir, kData, {"--misbehave", "*=endless"});
    try {
        HTTPRequest::GET(peer.URL(), {{"op", "hi"}}, 100000);
        FAIL() << "an endless answer was taken";
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "the answer is larger than 100000 bytes");
    }
    // An answer within the bound arrives whole.
    UpdateServerPeer good(dir, kData);
    // The bound is inclusive: "ok\n" is exactly 3 bytes and arrives under a bound of 3.
    EXPECT_STREQ(HTTPRequest::GET(good.URL(), {{"op", "hi"}}, 3).get_response(), "ok\n");
}

TEST(HTTPRequest, RequestEndsWhenItsTimeIsUp) {
    // A byte every half second never trips the stall rule; the request's own budget ends it.
    TempDir dir;
    UpdateServerPeer peer(dir, kData, {"--misbehave", "*=trickle"});
    // The peer keeps sending a byte every half second, so only the 2-second total budget ends the
    // request; the timing allows 1.9 to 6 seconds.
    HTTPRequest::SetTotalTimeout(2);
    auto start = std::chrono::steady_clock::now();
    try {
        HTTPRequest::GET(peer.URL(), {{"op", "qu"}, {"sn", "40F5849A"}});
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "no complete answer within 2 seconds");
    }
    HTTPRequest::SetTotalTimeout(HTTPRequest::kTotalTimeoutSeconds);
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(seconds, 1.9);
    EXPECT_LT(seconds, 6.0);
}
