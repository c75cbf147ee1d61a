// The sharing server in front of a TCP link to the module peer, driven by raw ZeroMQ clients
// that send packet frames and read what comes back.
#include "aServer_ZeroMQ.h"

#include <arpa/inet.h>
#include <czmq.h>
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ListeningPorts.h"
#include "ModulePeerProcess.h"
#include "PrivateNetwork.h"
#include "aLinkManagerInternal.h"
#include "discover.h"

namespace {

const uint32_t kSerial = 0x12345678;
const uint8_t kAddress = 6;
const uint8_t kModel = 0x13;

using Bytes = std::vector<uint8_t>;

// One client of the server: a DEALER on its frontend.
struct RawClient {
    zsock_t *sock = nullptr;
    explicit RawClient(uint16_t port) {
        sock = zsock_new(ZMQ_DEALER);
        zsock_connect(sock, "tcp://127.0.0.1:%d", port);
    }
    ~RawClient() { zsock_destroy(&sock); }
    void send(const Bytes &frame) {
        zframe_t *f = zframe_new(frame.data(), frame.size());
        zframe_send(&f, sock, 0);
    }
    // The next frame, or empty after timeoutMS.
    Bytes receive(int timeoutMS = 2000) {
        zsock_set_rcvtimeo(sock, timeoutMS);
        zframe_t *f = zframe_recv(sock);
        if (!f)
            return {};
        Bytes bytes(zframe_data(f), zframe_data(f) + zframe_size(f));
        zframe_destroy(&f);
        return bytes;
    }
};

// A packet image to the module.
Bytes packet(uint8_t address, const Bytes &data) {
    Bytes image(data.size() + 2);
    image[0] = address;
    image[1] = static_cast<uint8_t>(data.size());
    std::copy(data.begin(), data.end(), image.begin() + 2);
    return image;
}

// The pieces of a byte-string set of system option 32 (the name): 24 value bytes a packet, each
// followed by its sequence byte.
std::vector<Bytes> nameSetPackets(const std::string &text) {
    std::vector<Bytes> packets;
    size_t offset = 0;
    uint8_t number = 0;
    do {
        size_t n = std::min<size_t>(24, text.size() - offset);
        bool more = offset + n < text.size();
        Bytes data = {0x03, 0x80 | 32, 0x20};
        data.insert(data.end(), text.begin() + offset, text.begin() + offset + n);
        data.push_back(static_cast<uint8_t>(number++ | (more ? 0x80 : 0)));
        packets.push_back(packet(kAddress, data));
        offset += n;
    } while (offset < text.size());
    return packets;
}

std::string hex(const std::string &text) {
    std::string out;
    char two[3];
    for (unsigned char ch : text) {
        snprintf(two, sizeof two, "%02X", ch);
        out += two;
    }
    return out;
}

Bytes echoRequest(uint8_t tag, uint8_t count) {
    return packet(kAddress, {0x17, tag, count});
}

class ServerTest : public ::testing::Test {
protected:
    void startPeer(std::vector<std::string> extra, int heartbeatMs = 0) {
        ModulePeerProcess::Options options;
        options.serial = kSerial;
        options.address = kAddress;
        options.heartbeatMs = heartbeatMs;
        options.extraArgs = std::move(extra);
        ASSERT_TRUE(peer.start(options));
        served = aLink_CreateTCPIP(kSerial, htonl(INADDR_LOOPBACK), peer.tcpPort);
        ASSERT_NE(served, 0u);
        server = aServer_Create(served, 0, 1);
        ASSERT_NE(server, nullptr);
        ASSERT_EQ(aServer_Start(server), aErrNone);
        ASSERT_EQ(aServer_GetPort(server, &port), aErrNone);
        ASSERT_NE(port, 0);
    }
    void TearDown() override {
        if (server)
            aServer_Destroy(&server);
        if (served)
            aLink_Destroy(&served);
    }
    long peerCount(const std::string &key) { return peer.status()[key]; }

    ModulePeerProcess peer;
    aLinkRef served = 0;
    aServer *server = nullptr;
    uint16_t port = 0;
};

TEST_F(ServerTest, CreateRefusesUnknownLinksAndNullArguments) {
    EXPECT_EQ(aServer_Create(987654, 0, 1), nullptr);
    EXPECT_EQ(aServer_Start(nullptr), aErrParam);
    EXPECT_EQ(aServer_Destroy(nullptr), aErrParam);
    uint16_t p;
    uint32_t a;
    EXPECT_EQ(aServer_GetPort(nullptr, &p), aErrParam);
    EXPECT_EQ(aServer_GetInterface(nullptr, &a), aErrParam);
    EXPECT_EQ(aServer_SetModel(nullptr, 1), aErrParam);
    EXPECT_EQ(aServer_SetModuleAddress(nullptr, 1), aErrParam);
    EXPECT_EQ(aServer_FlushFIFO(nullptr), aErrParam);
}

TEST_F(ServerTest, LocalServerBindsTheLoopback) {
    startPeer({"--echo"});
    uint32_t address = 0;
    ASSERT_EQ(aServer_GetInterface(server, &address), aErrNone);
    EXPECT_EQ(address, htonl(INADDR_LOOPBACK));
}

// The server's inner pairs join its own threads; the frontend is the one port other programs
// can reach, so nothing on the host can hand packets to the device past the broker.
TEST_F(ServerTest, FrontendIsTheOnlyPortTheServerListensOn) {
    ModulePeerProcess::Options options;
    options.serial = kSerial;
    options.address = kAddress;
    options.extraArgs = {"--echo"};
    ASSERT_TRUE(peer.start(options));
    served = aLink_CreateTCPIP(kSerial, htonl(INADDR_LOOPBACK), peer.tcpPort);
    ASSERT_NE(served, 0u);
    const std::set<int> before = listeningPorts();
    server = aServer_Create(served, 0, 1);
    ASSERT_NE(server, nullptr);
    ASSERT_EQ(aServer_Start(server), aErrNone);
    ASSERT_EQ(aServer_GetPort(server, &port), aErrNone);
    std::set<int> added;
    for (int p : listeningPorts())
        if (!before.count(p))
            added.insert(p);
    EXPECT_EQ(std::set<int>{port}, added);
}

TEST_F(ServerTest, TwoClientsAskingAtOnceEachGetTheirOwnRepliesInOrder) {
    startPeer({"--echo"});
    RawClient a(port), b(port);
    const int kCount = 100;
    auto run = [](RawClient *client, uint8_t tag, std::vector<Bytes> *got) {
        for (int i = 0; i < kCount; ++i)
            client->send(echoRequest(tag, static_cast<uint8_t>(i)));
        for (int i = 0; i < kCount; ++i)
            got->push_back(client->receive());
    };
    std::vector<Bytes> gotA, gotB;
    std::thread ta(run, &a, 'A', &gotA), tb(run, &b, 'B', &gotB);
    ta.join();
    tb.join();
    for (int i = 0; i < kCount; ++i) {
        EXPECT_EQ(gotA[i], echoRequest('A', static_cast<uint8_t>(i))) << i;
        EXPECT_EQ(gotB[i], echoRequest('B', static_cast<uint8_t>(i))) << i;
    }
    EXPECT_TRUE(a.receive(200).empty());
}

TEST_F(ServerTest, ByteStringSetIsPooledUntilItsLastPacketAndAnsweredOnce) {
    startPeer({"--system"});
    RawClient a(port), b(port);
    const std::string name(50, 'n');
    std::vector<Bytes> pieces = nameSetPackets(name);
    ASSERT_EQ(pieces.size(), 3u);
    ASSERT_EQ(pieces[0][1], 28);
    ASSERT_TRUE(peer.ok("log-clear"));
    a.send(pieces[0]);
    a.send(pieces[1]);
    // Another client is served meanwhile; the device has seen nothing of the string yet.
    b.send(packet(kAddress, {0x03, 0x40 | 8, 0x20}));
    EXPECT_EQ(b.receive(), packet(kAddress, {0x03, 8, 0, kModel}));
    ASSERT_TRUE(peer.ok("wait-rx 1 1000"));
    EXPECT_EQ(peerCount("logged"), 1);
    a.send(pieces[2]);
    EXPECT_EQ(a.receive(), packet(kAddress, {0x03, 0xC0 | 32, 0}));
    EXPECT_TRUE(a.receive(300).empty());
    EXPECT_EQ(peerCount("logged"), 4);
    EXPECT_EQ(peer.control("sys-get name"), "OK " + hex(name));
}

TEST_F(ServerTest, SinglePacketByteStringIsNotPooled) {
    startPeer({"--system"});
    RawClient a(port);
    std::vector<Bytes> pieces = nameSetPackets("short");
    ASSERT_EQ(pieces.size(), 1u);
    a.send(pieces[0]);
    EXPECT_EQ(a.receive(), packet(kAddress, {0x03, 0xC0 | 32, 0}));
    EXPECT_EQ(peer.control("sys-get name"), "OK " + hex("short"));
}

TEST_F(ServerTest, ReplySpanningSeveralByteStringPacketsArrivesComplete) {
    startPeer({"--system"});
    const std::string name(60, 'x');
    ASSERT_TRUE(peer.ok("sys-set name " + name));
    RawClient a(port);
    a.send(packet(kAddress, {0x03, 0x40 | 32, 0x20}));
    std::string got;
    for (int i = 0; i < 3; ++i) {
        Bytes reply = a.receive();
        ASSERT_GE(reply.size(), 6u) << i;
        got.append(reply.begin() + 5, reply.end() - 1);
        EXPECT_EQ((reply.back() & 0x80) != 0, i < 2) << i;
    }
    EXPECT_EQ(got, name);
}

TEST_F(ServerTest, ForceRouteWithOneByteIsBlockedAndLongerOnesForwardedWithoutReply) {
    startPeer({"--echo"});
    RawClient a(port), b(port);
    long routes = peerCount("route");
    a.send(packet(0xAF, {0x01}));
    b.send(echoRequest('B', 1));
    EXPECT_EQ(b.receive(), echoRequest('B', 1));
    EXPECT_EQ(peerCount("route"), routes);
    a.send(packet(0xAF, {0x01, 0x02}));
    b.send(echoRequest('B', 2));
    EXPECT_EQ(b.receive(), echoRequest('B', 2));
    EXPECT_EQ(peerCount("route"), routes + 1);
    EXPECT_TRUE(a.receive(300).empty());
}

TEST_F(ServerTest, UnpooledInnerChunkDrawsNoReplyAndDoesNotTakeAnotherClientsReply) {
    startPeer({"--system"});
    RawClient a(port), b(port);
    // A full chunk with the continue bit that opens no pool (27 data bytes).
    Bytes data = {0x03, 0x80 | 32, 0x20};
    data.resize(26, 'c');
    data.push_back(0x80);
    a.send(packet(kAddress, data));
    for (int i = 0; i < 5; ++i) {
        b.send(packet(kAddress, {0x03, 0x40 | 8, 0x20}));
        EXPECT_EQ(b.receive(), packet(kAddress, {0x03, 8, 0, kModel})) << i;
    }
    EXPECT_TRUE(a.receive(300).empty());
}

TEST_F(ServerTest, ReplyWithOneDataByteReachesTheClient) {
    startPeer({"--echo"});
    RawClient a(port);
    for (int i = 0; i < 3; ++i) {
        a.send(packet(kAddress, {0x17}));
        EXPECT_EQ(a.receive(), packet(kAddress, {0x17})) << i;
    }
}

TEST_F(ServerTest, MalformedFramesAreDroppedWithoutHarm) {
    startPeer({"--echo"});
    RawClient a(port);
    a.send({});
    a.send({0x06});
    a.send(Bytes(31, 0x06));
    a.send({0x06, 0x05, 0x17});     // announces more bytes than it has
    a.send({0x06, 29, 0x17, 0x01}); // a data size above 28
    zsock_send(a.sock, "bb", "\x06\x01\x17", (size_t)3, "\x06\x01\x17", (size_t)3); // two frames
    a.send(echoRequest('A', 7));
    EXPECT_EQ(a.receive(), echoRequest('A', 7));
    EXPECT_TRUE(a.receive(300).empty());
}

bool isStreamBatch(const Bytes &frame) {
    // Packet images back to back, each a 17-byte sample (32-bit value).
    if (frame.empty() || frame.size() % 19 != 0)
        return false;
    for (size_t i = 0; i < frame.size(); i += 19)
        if (frame[i] != kAddress || frame[i + 1] != 17 || (frame[i + 4] & 0x40) == 0)
            return false;
    return true;
}

TEST_F(ServerTest, StreamedSamplesReachEveryStreamingClientOnceInHeartbeatBatches) {
    startPeer({"--stream-ms", "10"}, 200);
    RawClient a(port), b(port), quiet(port);
    const Bytes enable = packet(kAddress, {0x5D, 0x81, 0x20, kAddress, 0x03, 22, 0});
    const Bytes ack = packet(kAddress, {0x5D, 0xC1, 0x00});
    a.send(enable);
    EXPECT_EQ(a.receive(), ack);
    a.send(enable); // registers once
    EXPECT_EQ(a.receive(), ack);
    b.send(enable);
    EXPECT_EQ(b.receive(), ack);
    // Skip what was batched before b registered.
    Bytes first = b.receive();
    ASSERT_TRUE(isStreamBatch(first));
    std::vector<Bytes> gotA, gotB;
    for (int i = 0; i < 3; ++i)
        gotB.push_back(b.receive());
    for (Bytes f = a.receive(500); !f.empty(); f = a.receive(500)) {
        gotA.push_back(f);
        if (f == gotB.back())
            break;
    }
    ASSERT_FALSE(gotA.empty());
    size_t samples = 0;
    for (const Bytes &f : gotB) {
        EXPECT_TRUE(isStreamBatch(f));
        samples += f.size() / 19;
    }
    // Batches a heartbeat apart hold many samples, not one each (about 20 at this pace; a
    // loaded machine may delay a sample or a heartbeat, so the three are counted together).
    EXPECT_GT(samples, 3u * 3);
    // Each batch reached a exactly once (twice if it were registered twice).
    for (size_t i = 1; i < gotA.size(); ++i)
        EXPECT_NE(gotA[i], gotA[i - 1]);
    EXPECT_EQ(gotA.back(), gotB.back());
    EXPECT_TRUE(quiet.receive(300).empty());
}

TEST_F(ServerTest, StopsWithinASecond) {
    startPeer({"--echo"});
    RawClient a(port);
    a.send(echoRequest('A', 1));
    EXPECT_EQ(a.receive(), echoRequest('A', 1));
    ASSERT_TRUE(peer.ok("silent on"));
    a.send(echoRequest('A', 2)); // the sync worker now waits for a reply that never comes
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(aServer_Destroy(&server), aErrNone);
    EXPECT_EQ(server, nullptr);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
}

TEST_F(ServerTest, ClientLinkThroughTheServerLearnsTheDevice) {
    startPeer({"--system", "--echo"});
    aServer_Destroy(&server);
    uint16_t p = 0;
    uint32_t address = 0;
    size_t before = aLinkManager_Count();
    aLinkRef client = aLink_CreateServer(served, &p, &address, 1);
    ASSERT_NE(client, 0u);
    EXPECT_NE(p, 0);
    EXPECT_EQ(address, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(aLink_GetStatus(client), kLinkStatusRunning);
    uint8_t module = 0, model = 0;
    EXPECT_EQ(_aLink_GetModuleAddress(client, &module), aErrNone);
    EXPECT_EQ(module, kAddress);
    EXPECT_EQ(_aLink_GetModel(client, module, &model), aErrNone);
    EXPECT_EQ(model, kModel);
    // A second server for the same device is refused and leaves the first one working.
    aLinkRef second = aLink_CreateServer(served, &p, &address, 1);
    EXPECT_EQ(second, 0u);
    EXPECT_EQ(_aLink_GetModel(client, module, &model), aErrNone);
    // The client link holds the served link: one destroy ends both, within a second.
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(aLink_Destroy(&client), aErrNone);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
    served = 0;
    EXPECT_EQ(aLinkManager_Count(), before - 1);
}

TEST(ServerBeaconRule, LocalOnlyServerIgnoresOtherHosts) {
    const uint32_t host = htonl(0x0A4D0001), other = htonl(0x0A4D0002);
    struct Case {
        bool localOnly;
        uint32_t sender;
        bool publishing;
        aServerBeaconAction action;
    } cases[] = {
        {true, other, false, kBeaconQueryIgnored},  {true, other, true, kBeaconQueryIgnored},
        {true, host, false, kBeaconQueryPublish},   {true, host, true, kBeaconQueryPublishing},
        {false, other, false, kBeaconQueryPublish}, {false, other, true, kBeaconQueryPublishing},
    };
    for (const Case &c : cases)
        EXPECT_EQ(aServer_BeaconQueryAction(c.localOnly, c.sender, host, c.publishing), c.action)
            << c.localOnly << " " << c.sender << " " << c.publishing;
}

bool sKeepFirst(const linkSpec *spec, bool *accepted, void *reference) {
    *static_cast<linkSpec *>(reference) = *spec;
    *accepted = true;
    return false;
}

TEST_F(ServerTest, MulticastQueryIsAnsweredOnlyOnceTheModelIsKnown) {
    int run = private_network::sRunInNamespace();
    if (run == private_network::kSkipped)
        GTEST_SKIP() << private_network::sSkipReason;
    if (run != private_network::kInside) {
        EXPECT_EQ(run, 0);
        return;
    }
    startPeer({"--echo"});
    linkSpec found;
    memset(&found, 0, sizeof found);
    EXPECT_EQ(aDiscovery_Enumerate_aFabricModules(sKeepFirst, &found, 0), 0);
    ASSERT_EQ(aServer_SetModuleAddress(server, kAddress), aErrNone);
    ASSERT_EQ(aServer_SetModel(server, kModel), aErrNone);
    EXPECT_EQ(aDiscovery_Enumerate_aFabricModules(sKeepFirst, &found, 0), 1);
    EXPECT_EQ(found.type, (uint32_t)AFABRIC_TCPIP);
    EXPECT_EQ(found.serial_num, kSerial);
    EXPECT_EQ(found.module, kAddress);
    EXPECT_EQ(found.model, kModel);
    EXPECT_EQ(found.ip_address, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(found.ip_port, port);
}

} // namespace
