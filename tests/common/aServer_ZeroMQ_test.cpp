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
        // The route-control packet of the link's start reaches the device first, so that what
        // the device sees from here on is what the test sends.
        for (int i = 0; i < 200 && peerCount("route") == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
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

// --- a module that answers late, sends unasked packets, pools its writes --------------------

// A packet the module sends unasked: a value of system option 12 nobody asked for.
const char *kUnasked = "0604030C0007";

struct TrafficCase {
    const char *name;
    std::vector<std::string> controls; // device traffic switches of the peer
};

class ServerTraffic : public ServerTest, public ::testing::WithParamInterface<TrafficCase> {};

// A request that the device answers after the server gave up draws nothing, and its late
// answer never goes to a later request; with unasked packets between the answers every
// request still gets its own.
TEST_P(ServerTraffic, EveryRequestGetsItsOwnReply) {
    startPeer({"--echo"});
    for (const std::string &control : GetParam().controls)
        ASSERT_TRUE(peer.ok(control)) << control;
    RawClient a(port), b(port);
    for (uint8_t i = 0; i < 4; ++i) {
        RawClient &client = i % 2 ? b : a;
        client.send(echoRequest('T', i));
        Bytes reply = client.receive(i == 0 ? 2500 : 2000);
        if (i == 0 && GetParam().controls[0].rfind("reply-delay", 0) == 0) {
            EXPECT_TRUE(reply.empty()); // answered 2.3 s late: the server gave up after 2 s
            continue;
        }
        EXPECT_EQ(reply, echoRequest('T', i)) << (int)i;
    }
    EXPECT_TRUE(a.receive(300).empty());
    EXPECT_TRUE(b.receive(10).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Server, ServerTraffic,
    ::testing::Values(TrafficCase{"LateReply", {"reply-delay 06031754 2300 1"}},
                      TrafficCase{"UnaskedAfterEachReply", {std::string("unasked ") + kUnasked}},
                      TrafficCase{"UnaskedBeforeEachReply",
                                  {std::string("unasked ") + kUnasked + " before"}},
                      TrafficCase{"UnaskedInPooledWrites",
                                  {std::string("unasked ") + kUnasked + " before", "pooled on"}}),
    [](const ::testing::TestParamInfo<TrafficCase> &info) { return info.param.name; });

// The server waits as long as a program on a direct link would: 3 s for opening a store slot,
// 4 s for the acknowledgment of a long byte string.
TEST_F(ServerTest, SlowAnswersWithinTheDirectLinksWaitArrive) {
    startPeer({"--system"});
    ASSERT_TRUE(peer.ok("slot-define 1 2 100"));
    RawClient a(port);
    ASSERT_TRUE(peer.ok("reply-delay 0604040401 2500 1"));
    a.send(packet(kAddress, {0x04, 0x04, 0x01, 0x02}));
    Bytes opened = a.receive(3500);
    ASSERT_EQ(opened.size(), 7u);
    EXPECT_EQ(Bytes(opened.begin(), opened.begin() + 6), Bytes({kAddress, 5, 0x04, 0x04, 1, 2}));

    const std::string name(50, 's');
    std::vector<Bytes> pieces = nameSetPackets(name);
    ASSERT_TRUE(peer.ok("reply-delay 060603A020 3000 1")); // the last piece: 3 + 2 + 1 bytes
    for (const Bytes &piece : pieces)
        a.send(piece);
    EXPECT_EQ(a.receive(4500), packet(kAddress, {0x03, 0xC0 | 32, 0}));
    EXPECT_EQ(peer.control("sys-get name"), "OK " + hex(name));
}

// A client link that pools its writes sends several packets in one frame.
TEST_F(ServerTest, EveryPacketOfAPooledFrameReachesTheDeviceInOrder) {
    startPeer({"--system"});
    RawClient a(port);
    const std::string name(50, 'p');
    Bytes frame;
    for (const Bytes &piece : nameSetPackets(name))
        frame.insert(frame.end(), piece.begin(), piece.end());
    ASSERT_GT(frame.size(), 30u);
    ASSERT_TRUE(peer.ok("log-clear"));
    a.send(frame);
    EXPECT_EQ(a.receive(), packet(kAddress, {0x03, 0xC0 | 32, 0}));
    EXPECT_EQ(peer.control("sys-get name"), "OK " + hex(name));
    // Two requests in one short frame: two replies, in order.
    Bytes two = echoRequest('P', 1);
    Bytes second = echoRequest('P', 2);
    two.insert(two.end(), second.begin(), second.end());
    a.send(two);
    EXPECT_EQ(a.receive(), echoRequest('P', 1));
    EXPECT_EQ(a.receive(), echoRequest('P', 2));
    // A frame that does not split into whole packets is dropped as a whole.
    Bytes broken = echoRequest('P', 3);
    broken.push_back(kAddress);
    a.send(broken);
    EXPECT_TRUE(a.receive(300).empty());
}

// A client that gave up on a byte string after its first packet starts the next one afresh:
// the device gets the new string whole, and nothing of the old one.
TEST_F(ServerTest, AbandonedByteStringIsNeverSplicedIntoTheNext) {
    startPeer({"--system"});
    RawClient a(port);
    a.send(nameSetPackets(std::string(50, 'A'))[0]);
    const std::string name(50, 'B');
    for (const Bytes &piece : nameSetPackets(name))
        a.send(piece);
    EXPECT_EQ(a.receive(), packet(kAddress, {0x03, 0xC0 | 32, 0}));
    EXPECT_EQ(peer.control("sys-get name"), "OK " + hex(name));
    // A transfer that lost a packet never reaches the device.
    std::vector<Bytes> pieces = nameSetPackets(std::string(80, 'C'));
    a.send(pieces[0]);
    a.send(pieces[2]);
    a.send(pieces[3]);
    // The last piece alone reaches the device, which refuses it.
    Bytes refused = a.receive();
    ASSERT_EQ(refused.size(), 6u);
    EXPECT_EQ(refused[4] & 0x80, 0x80);
    EXPECT_EQ(peer.control("sys-get name"), "OK " + hex(name));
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

// A server that is not local-only and names no interface serves on the first interface that
// is up besides the loopback, and is found there by the beacon search; its start prints nothing.
TEST_F(ServerTest, NetworkServerIsFoundByTheBeaconOnTheFirstInterfaceThatIsUp) {
    RUN_IN_PRIVATE_NETWORK(true);
    ModulePeerProcess::Options options;
    options.serial = kSerial;
    options.address = kAddress;
    options.extraArgs = {"--echo"};
    ASSERT_TRUE(peer.start(options));
    served = aLink_CreateTCPIP(kSerial, htonl(INADDR_LOOPBACK), peer.tcpPort);
    ASSERT_NE(served, 0u);
    server = aServer_Create(served, 0, 0);
    ASSERT_NE(server, nullptr);
    ::testing::internal::CaptureStderr();
    aErr started = aServer_Start(server);
    std::this_thread::sleep_for(std::chrono::milliseconds(200)); // the beacon's own start
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    ASSERT_EQ(started, aErrNone);
    uint32_t address = 0;
    ASSERT_EQ(aServer_GetInterface(server, &address), aErrNone);
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &address, text, sizeof text);
    EXPECT_TRUE(std::string(text) == "10.77.0.1" || std::string(text) == "10.77.0.2") << text;
    ASSERT_EQ(aServer_GetPort(server, &port), aErrNone);
    ASSERT_EQ(aServer_SetModuleAddress(server, kAddress), aErrNone);
    ASSERT_EQ(aServer_SetModel(server, kModel), aErrNone);
    linkSpec found;
    memset(&found, 0, sizeof found);
    EXPECT_EQ(aDiscovery_Enumerate_aFabricModules(sKeepFirst, &found, address), 1);
    EXPECT_EQ(found.type, (uint32_t)AFABRIC_TCPIP);
    EXPECT_EQ(found.serial_num, kSerial);
    EXPECT_EQ(found.ip_address, address);
    EXPECT_EQ(found.ip_port, port);
    // Reached at the address it announces.
    zsock_t *client = zsock_new(ZMQ_DEALER);
    ASSERT_EQ(zsock_connect(client, "tcp://%s:%d", text, port), 0);
    zsock_set_rcvtimeo(client, 2000);
    Bytes request = echoRequest('N', 1);
    zframe_t *f = zframe_new(request.data(), request.size());
    zframe_send(&f, client, 0);
    zframe_t *reply = zframe_recv(client);
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(Bytes(zframe_data(reply), zframe_data(reply) + zframe_size(reply)), request);
    zframe_destroy(&reply);
    zsock_destroy(&client);
}

// A discovery responder that cannot start (no beacon on a loopback address) fails the start,
// and says nothing on the standard error stream.
TEST_F(ServerTest, ResponderThatCannotStartFailsTheStartQuietly) {
    RUN_IN_PRIVATE_NETWORK(false);
    ModulePeerProcess::Options options;
    options.serial = kSerial;
    options.address = kAddress;
    ASSERT_TRUE(peer.start(options));
    served = aLink_CreateTCPIP(kSerial, htonl(INADDR_LOOPBACK), peer.tcpPort);
    ASSERT_NE(served, 0u);
    uint32_t other = 0;
    inet_pton(AF_INET, "127.0.0.2", &other);
    server = aServer_Create(served, other, 0);
    ASSERT_NE(server, nullptr);
    ::testing::internal::CaptureStderr();
    aErr started = aServer_Start(server);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(started, aErrResource);
}

} // namespace
