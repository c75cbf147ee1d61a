// Soak of the sharing server: two client processes with two client links each (one thread a
// link) against one device that streams a value, all of them asking at once. The device sends
// an unasked packet after each answer, pools its writes, answers some requests late within the
// waits and one past the server's wait. Every reply must come back to the link that asked, in
// order; the answer that came too late reaches nobody; every client must see streamed samples.
// UPDATER_SOAK_SECONDS sets the length (default 3; the full soak is 30).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "ModulePeerProcess.h"
#include "aLink.h"
#include "aUEI.h"

namespace {

const uint32_t kSerial = 0x50AC50AC;
const uint8_t kModule = 6;

int soakSeconds() {
    const char *text = getenv("UPDATER_SOAK_SECONDS");
    int seconds = text ? atoi(text) : 0;
    return seconds > 0 ? seconds : 3;
}

struct Expect {
    uint8_t tag;
    uint8_t count;
};

// The reply to the echo request in flight, or any other echo (a misrouted or reordered one).
bool sIsEcho(const aPacket *p, void *) {
    return p->dataSize == 3 && p->data[0] == 0x17;
}

// The answer to the one request that the device answers too late.
bool sIsSlowEcho(const aPacket *p, void *) {
    return p->dataSize == 4 && p->data[0] == 0x17;
}

bool sIsStream(const aPacket *p, void *) {
    return aUEI_isStreamPacket(p);
}

// The echo request that the device answers 2.3 s late, after the server's 2 s wait.
const uint8_t kSlowTag = 0xEE;
// Long enough to see the slow answer, had the server passed it on.
const uint64_t kSlowWaitMS = 2600;
// Requests wait behind the slow one at the device: their clients wait that long as well.
const uint64_t kEchoWaitMS = 5000;

// One client link: streams on, then echo requests with its own tag until the time is up (the
// slow client sends the slow request once, early on). Returns an empty text on success, else
// what went wrong.
std::string runClient(uint32_t address, uint16_t port, uint8_t tag, int seconds, bool slow) {
    aLinkRef link = aLink_CreateClient(address, port, 0);
    if (link == 0)
        return "no client link";
    const uint8_t enable[] = {0x5D, 0x81, 0x20, kModule, 0x03, 22, 0};
    aPacket *p = aPacket_CreateWithData(kModule, sizeof enable, enable);
    aLink_PutPacket(link, p);
    aPacket_Destroy(&p);
    std::string failure;
    long trips = 0;
    size_t samples = 0;
    // Every client waits behind the slow request at the device once: it gets that time on top.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds) +
                     std::chrono::milliseconds(kSlowWaitMS);
    while (failure.empty() && std::chrono::steady_clock::now() < end) {
        if (slow && trips == 3) {
            uint8_t late[4] = {0x17, tag, kSlowTag, kSlowTag};
            p = aPacket_CreateWithData(kModule, 4, late);
            aLink_PutPacket(link, p);
            aPacket_Destroy(&p);
            aPacket *reply = aLink_AwaitFirst(link, sIsSlowEcho, nullptr, kSlowWaitMS);
            if (reply != nullptr)
                failure = "an answer after the server gave up came through";
            aPacket_Destroy(&reply);
        }
        uint8_t data[3] = {0x17, tag, static_cast<uint8_t>(trips)};
        p = aPacket_CreateWithData(kModule, 3, data);
        aLink_PutPacket(link, p);
        aPacket_Destroy(&p);
        aPacket *reply = aLink_AwaitFirst(link, sIsEcho, nullptr, kEchoWaitMS);
        if (reply == nullptr)
            failure = "lost reply " + std::to_string(trips);
        else if (reply->data[1] != tag || reply->data[2] != data[2])
            failure = "reply of another request after " + std::to_string(trips);
        aPacket_Destroy(&reply);
        ++trips;
        samples += aLink_DrainPackets(link, sIsStream, nullptr);
    }
    samples += aLink_DrainPackets(link, sIsStream, nullptr);
    aLink_Destroy(&link);
    if (failure.empty() && samples == 0)
        failure = "no streamed samples";
    if (failure.empty() && trips < 10)
        failure = "only " + std::to_string(trips) + " round trips";
    return failure;
}

// The client process: run with UPDATER_SOAK_PORT set, by the test below.
TEST(ServerSoakClient, TwoLinksAtOnce) {
    const char *port = getenv("UPDATER_SOAK_PORT");
    if (port == nullptr)
        GTEST_SKIP() << "a client process of ServerSoak.FourClients";
    const uint8_t base = static_cast<uint8_t>(atoi(getenv("UPDATER_SOAK_TAG")));
    std::string failures[2];
    std::thread a([&] {
        failures[0] = runClient(htonl(INADDR_LOOPBACK), (uint16_t)atoi(port), base, soakSeconds(),
                                base == 10);
    });
    std::thread b([&] {
        failures[1] =
            runClient(htonl(INADDR_LOOPBACK), (uint16_t)atoi(port), base + 1, soakSeconds(), false);
    });
    a.join();
    b.join();
    EXPECT_EQ(failures[0], "");
    EXPECT_EQ(failures[1], "");
}

pid_t spawnClient(uint16_t port, int tag) {
    char self[4096];
    ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0)
        return -1;
    self[length] = '\0';
    std::vector<std::string> env;
    for (char **e = environ; *e; ++e)
        env.push_back(*e);
    env.push_back("UPDATER_SOAK_PORT=" + std::to_string(port));
    env.push_back("UPDATER_SOAK_TAG=" + std::to_string(tag));
    std::vector<char *> envp;
    for (auto &e : env)
        envp.push_back(const_cast<char *>(e.c_str()));
    envp.push_back(nullptr);
    std::string filter = "--gtest_filter=ServerSoakClient.TwoLinksAtOnce";
    char *argv[] = {self, const_cast<char *>(filter.c_str()), nullptr};
    pid_t pid = 0;
    return posix_spawn(&pid, self, nullptr, nullptr, argv, envp.data()) == 0 ? pid : -1;
}

TEST(ServerSoak, FourClientsTwoProcessesWithStreaming) {
    ModulePeerProcess peer;
    ModulePeerProcess::Options options;
    options.serial = kSerial;
    options.address = kModule;
    options.heartbeatMs = 100;
    options.echo = true;
    options.extraArgs = {"--system", "--stream-ms", "5"};
    ASSERT_TRUE(peer.start(options));
    // Unasked packets between the answers, all written pooled; the first answers to the
    // links tagged 11 and 21 come 200 ms late; the slow request's answer 2.3 s late.
    ASSERT_TRUE(peer.ok("unasked 0604030C0007"));
    ASSERT_TRUE(peer.ok("pooled on"));
    ASSERT_TRUE(peer.ok("reply-delay 0603170B 200 2"));
    ASSERT_TRUE(peer.ok("reply-delay 06031715 200 2"));
    ASSERT_TRUE(peer.ok("reply-delay 060417 2300"));
    aLinkRef served = aLink_CreateTCPIP(kSerial, htonl(INADDR_LOOPBACK), peer.tcpPort);
    ASSERT_NE(served, 0u);
    uint16_t port = 0;
    uint32_t address = 0;
    aLinkRef client = aLink_CreateServer(served, &port, &address, 1);
    ASSERT_NE(client, 0u);
    pid_t one = spawnClient(port, 10), two = spawnClient(port, 20);
    ASSERT_GT(one, 0);
    ASSERT_GT(two, 0);
    int status = 0;
    ASSERT_EQ(waitpid(one, &status, 0), one);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ASSERT_EQ(waitpid(two, &status, 0), two);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // The serving program's own link still works, and everything stops within a second.
    uint8_t module = 0;
    EXPECT_EQ(_aLink_GetModuleAddress(client, &module), aErrNone);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(aLink_Destroy(&client), aErrNone);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
}

} // namespace
