// Module and Link against the module peer over TCP: connection, discovery with fallback,
// auto-networking, raw packets, the echo test and the module queries.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "I2CClass.h"
#include "ObjectsPeer.h"
#include "SystemClass.h"
#include "aLinkManagerInternal.h"

using namespace objects_test;
using Veltrona::Corvantis::Link;
using Veltrona::Corvantis::Link_SetDiscoveryOps;
using Veltrona::Corvantis::LinkDiscoveryOps;
using Veltrona::Corvantis::SystemClass;

namespace {

// Counts the log lines that begin with prefix. rfind from position 0 can only match at the start,
// so a line that merely contains the prefix further in is not counted.
size_t countLines(const std::vector<std::string> &log, const std::string &prefix) {
    return std::count_if(log.begin(), log.end(),
                         [&](const std::string &line) { return line.rfind(prefix, 0) == 0; });
}

// Scripted discovery: records every call and finds what the test put in `devices`.
struct FakeDiscovery {
    // find and enumerate take this lock before they touch the two shared vectors.
    static std::mutex lock;
    // The link type of every find and enumerate call, in order. The fallback tests compare it with
    // the sequence of families they expect.
    static std::vector<uint32_t> calls;
    // Specifiers the test makes discoverable. find matches on type and serial, while enumerate
    // matches on type alone.
    static std::vector<linkSpec> devices;

    // Returns an aLinkSpec_Copy of the first device with the same type and serial, or nullptr when
    // none matches. The third argument is ignored.
    static linkSpec *find(uint32_t type, uint32_t serial, uint32_t) {
        std::lock_guard<std::mutex> guard(lock);
        calls.push_back(type);
        for (const linkSpec &spec : devices)
            if (spec.type == type && spec.serial_num == serial)
                return aLinkSpec_Copy(&spec);
        return nullptr;
    }
    // Collects the matching specs under the lock and releases it before calling back, so a
    // callback that reaches find or enumerate again cannot block on this non-recursive mutex. It
    // counts each spec the callback marks accepted and stops after the first callback that returns
    // false. For example, with two matches where the first is accepted and its callback returns
    // false, the result is 1 and the second spec is never offered.
    static uint8_t enumerate(uint32_t type, aDiscoveryModuleFoundProc callback, void *reference,
                             uint32_t) {
        std::vector<linkSpec> found;
        {
            std::lock_guard<std::mutex> guard(lock);
            calls.push_back(type);
            for (const linkSpec &spec : devices)
                if (spec.type == type)
                    found.push_back(spec);
        }
        uint8_t count = 0;
        for (const linkSpec &spec : found) {
            bool accepted = false;
            bool more = callback(&spec, &accepted, reference);
            count += accepted ? 1 : 0;
            if (!more)
                break;
        }
        return count;
    }
};
// Out-of-class definitions of the static members, shared by every test in this file.
std::mutex FakeDiscovery::lock;
std::vector<uint32_t> FakeDiscovery::calls;
std::vector<linkSpec> FakeDiscovery::devices;
// Brace order follows the members of LinkDiscoveryOps: find first, then enumerate.
const LinkDiscoveryOps sFakeOps = {FakeDiscovery::find, FakeDiscovery::enumerate};

// Installs sFakeOps for the lifetime of the object and passes nullptr to Link_SetDiscoveryOps on
// destruction, so the scripted discovery lasts only as long as the scope.
class FakeDiscoveryScope {
public:
    // The vectors are static, so they are cleared first; otherwise calls would still hold the
    // discovery calls of earlier tests.
    FakeDiscoveryScope() {
        FakeDiscovery::calls.clear();
        FakeDiscovery::devices.clear();
        Link_SetDiscoveryOps(&sFakeOps);
    }
    ~FakeDiscoveryScope() { Link_SetDiscoveryOps(nullptr); }
};

} // namespace

// --- without a device --------------------------------------------------------------------

TEST(ModuleNoDevice, ConnectWithSerialZeroIsParamWithoutDiscovery) {
    FakeDiscoveryScope fake;
    Module module(2, 0);
    // Serial 0 is refused with aErrParam. The empty call log shows that the check runs before any
    // discovery is tried.
    EXPECT_EQ(module.connect(USB, 0), aErrParam);
    EXPECT_TRUE(FakeDiscovery::calls.empty());
}

// One fallback case: the type asked for, whether config.fallback is set, and the exact types
// discovery should see, in order.
struct FallbackCase {
    linkType type;
    bool fallback;
    std::vector<uint32_t> tried;
};

class Fallback : public ::testing::TestWithParam<FallbackCase> {};

// No devices are scripted, so every lookup fails and the result is aErrNotFound. calls then shows
// which families were searched; fallback adds at most one more family.
TEST_P(Fallback, TriesTheOtherFamilyOnce) {
    FakeDiscoveryScope fake;
    Link link("Link");
    aFabricConfig config;
    config.fallback = GetParam().fallback;
    ASSERT_EQ(link.setConfig(config), aErrNone);
    EXPECT_EQ(link.discoverAndConnect(GetParam().type, 0x1234, 0), aErrNotFound);
    EXPECT_EQ(FakeDiscovery::calls, GetParam().tried);
    EXPECT_FALSE(link.isConnected());
}

// USB and TCPIP fall back to AFABRIC, and AFABRIC_TCPIP falls back to USB. With fallback off only
// one search is made, and SERIAL searches only itself even with fallback on.
INSTANTIATE_TEST_SUITE_P(Link, Fallback,
                         ::testing::Values(FallbackCase{USB, true, {USB, AFABRIC}},
                                           FallbackCase{TCPIP, true, {TCPIP, AFABRIC}},
                                           FallbackCase{AFABRIC_TCPIP, true, {AFABRIC_TCPIP, USB}},
                                           FallbackCase{USB, false, {USB}},
                                           FallbackCase{SERIAL, true, {SERIAL}}),
                         [](const ::testing::TestParamInfo<FallbackCase> &info) {
                             // Builds names such as "Type<n>On" from the numeric type value; the
                             // On/Off suffix keeps the two USB cases apart.
                             return "Type" + std::to_string(info.param.type) +
                                    (info.param.fallback ? "On" : "Off");
                         });

// A module that never connected fails each call with its own code rather than one shared error,
// and the test pins those codes.
TEST(ModuleNoDevice, UnconnectedOperationsReportTheirCodes) {
    Module module(2, 0);
    EXPECT_FALSE(module.isConnected());
    EXPECT_EQ(module.getStatus(), kLinkStatusPacketError);
    uint8_t address = 0x55;
    EXPECT_EQ(module.getLink()->getModuleAddress(&address), aErrNotReady);
    // getModuleAddress writes 0 to its output even when it returns aErrNotReady, so the preset
    // 0x55 is overwritten.
    EXPECT_EQ(address, 0);
    const uint8_t data[2] = {1, 2};
    EXPECT_EQ(module.getLink()->sendPacket(6, 0x17, 2, data), aErrConnection);
    EXPECT_EQ(module.debug(data, 2), aErrConnection);
    uint32_t build = 0;
    EXPECT_EQ(module.getBuild(&build), aErrConnection);
    // A null output is checked before the connection, so it gives aErrParam rather than
    // aErrConnection.
    EXPECT_EQ(module.getBuild(nullptr), aErrParam);
    linkSpec spec;
    EXPECT_EQ(module.getLinkSpecifier(&spec), aErrNotFound);
    EXPECT_EQ(module.getLink()->connect(), aErrConfiguration); // no specifier
    // disconnect on a link that never connected still reports aErrNone.
    EXPECT_EQ(module.disconnect(), aErrNone);
}

TEST(ModuleNoDevice, NameIsCopiedAndCut) {
    std::string longName(1500, 'n');
    Link link(longName.c_str());
    // The name is copied and cut to 1024 characters: 1500 'n's come back as 1024.
    EXPECT_EQ(std::string(link.getName()), std::string(1024, 'n'));
    Link unnamed(static_cast<const char *>(nullptr));
    // A null name stays null; it does not become an empty string.
    EXPECT_EQ(unnamed.getName(), nullptr);
}

// --- connection ----------------------------------------------------------------------------

class ModuleConnect : public PeerTest {
protected:
    // Every test here starts the peer but connects its own modules.
    void SetUp() override { startPeer(); }
};

TEST_F(ModuleConnect, NetworkingOnPutsASharingServerInFront) {
    Module module(2, 0); // default configuration: a sharing server in front of the device
    // Baseline for the link manager count. The default connection adds two links, and disconnect
    // must remove both.
    const size_t links = aLinkManager_Count();
    ASSERT_EQ(module.connectFromSpec(tcpSpec(serial, peer.tcpPort)), aErrNone);
    EXPECT_TRUE(module.isConnected());
    EXPECT_EQ(module.getModuleAddress(), 6);
    aFabricConfig config;
    ASSERT_EQ(module.getConfig(&config), aErrNone);
    // A nonzero assignedPort after connecting shows the server was given a port. The interface is
    // compared with loopback in network byte order.
    EXPECT_NE(config.assignedPort, 0);
    EXPECT_EQ(config.networkInterface, htonl(INADDR_LOOPBACK));
    // The link is the client link of the server, which holds the one connection to the device.
    EXPECT_EQ(aLinkManager_Count(), links + 2);
    EXPECT_EQ(peer.status()["sessions"], 1);
    EXPECT_EQ(module.disconnect(), aErrNone);
    EXPECT_EQ(aLinkManager_Count(), links);
    // The peer notices the closed session on its own schedule, so the status is polled for up to a
    // second (100 tries of 10 ms) before the final check.
    for (int i = 0; i < 100 && peer.status()["sessions"] != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(peer.status()["sessions"], 0);
}

// Two objects of one program sharing one device is what the sharing server is for: a second
// Module with the default configuration joins the server of the first.
TEST_F(ModuleConnect, SecondModuleWithTheDefaultConfigurationSharesTheFirstOnesServer) {
    const size_t links = aLinkManager_Count();
    // Held in unique_ptr so each object can be destroyed at a chosen point, the first before the
    // second.
    std::unique_ptr<Module> first(new Module(2, 0)), second(new Module(2, 0));
    ASSERT_EQ(first->connectFromSpec(tcpSpec(serial, peer.tcpPort)), aErrNone);
    ASSERT_EQ(second->connectFromSpec(tcpSpec(serial, peer.tcpPort)), aErrNone);
    EXPECT_EQ(second->getModuleAddress(), 6);
    aFabricConfig a, b;
    ASSERT_EQ(first->getConfig(&a), aErrNone);
    ASSERT_EQ(second->getConfig(&b), aErrNone);
    // Equal assigned ports show the second module joined the first one's server instead of
    // starting its own.
    EXPECT_EQ(b.assignedPort, a.assignedPort);
    SystemClass one, two;
    one.init(first.get(), 0);
    two.init(second.get(), 0);
    uint32_t number = 0;
    EXPECT_EQ(one.getSerialNumber(&number), aErrNone);
    EXPECT_EQ(number, serial);
    number = 0;
    EXPECT_EQ(two.getSerialNumber(&number), aErrNone);
    EXPECT_EQ(number, serial);
    // Both objects' queries went over a single TCP connection to the peer.
    EXPECT_EQ(peer.status()["connections"], 1);
    // The device stays served while either object is connected.
    first.reset();
    number = 0;
    EXPECT_EQ(two.getSerialNumber(&number), aErrNone);
    EXPECT_EQ(number, serial);
    second.reset();
    // Once both objects are gone, the link count is back at the baseline.
    EXPECT_EQ(aLinkManager_Count(), links);
}

// A device that another object uses directly cannot be put behind a server (the server would
// take that object's replies): the second connection says so, and the first keeps working.
TEST_F(ModuleConnect, DeviceInDirectUseIsBusyForADefaultModule) {
    Module direct(2, 0), shared(2, 0);
    // directConfig connects without a sharing server, so this module holds the device itself.
    ASSERT_EQ(direct.setConfig(directConfig()), aErrNone);
    ASSERT_EQ(direct.connectFromSpec(tcpSpec(serial, peer.tcpPort)), aErrNone);
    EXPECT_EQ(shared.connectFromSpec(tcpSpec(serial, peer.tcpPort)), aErrBusy);
    EXPECT_FALSE(shared.isConnected());
    SystemClass system;
    system.init(&direct, 0);
    // Three rounds check that the direct link still gets its replies after the refused attempt.
    for (int i = 0; i < 3; ++i) {
        uint32_t number = 0;
        EXPECT_EQ(system.getSerialNumber(&number), aErrNone) << i;
        EXPECT_EQ(number, serial) << i;
    }
}

// A client link that pools its writes hands the server several packets in one frame.
TEST_F(ModuleConnect, PooledByteStringThroughTheSharingServerReachesTheDevice) {
    Module module(2, 0);
    ASSERT_EQ(module.connectFromSpec(tcpSpec(serial, peer.tcpPort)), aErrNone);
    // Pooling is enabled after connecting; PooledPacketsNeedALink shows an unconnected Link
    // refuses it with aErrParam.
    ASSERT_EQ(module.getLink()->enablePooledPackets(true), aErrNone);
    SystemClass system;
    system.init(&module, 0);
    // Five different 50-byte names, each read back into a 64-byte buffer, so any mix-up of pooled
    // packets shows as a wrong name.
    for (char fill : {'a', 'b', 'c', 'd', 'e'}) {
        const std::string name(50, fill);
        EXPECT_EQ(system.setName(reinterpret_cast<const uint8_t *>(name.data()), name.size()),
                  aErrNone)
            << fill;
        uint8_t buffer[64] = {};
        size_t count = 0;
        EXPECT_EQ(system.getName(buffer, sizeof buffer, &count), aErrNone);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(buffer), count), name);
    }
}

TEST_F(ModuleConnect, AutoNetworkingLearnsTheAddress) {
    Module module(2, 0);
    ASSERT_EQ(module.setConfig(directConfig()), aErrNone);
    ASSERT_EQ(module.connectFromSpec(tcpSpec(serial, peer.tcpPort)), aErrNone);
    EXPECT_TRUE(module.isConnected());
    EXPECT_EQ(module.getStatus(), kLinkStatusRunning);
    EXPECT_EQ(module.getModuleAddress(), 6);
    // A second connect while connected gives aErrBusy.
    EXPECT_EQ(module.connectFromSpec(tcpSpec(serial, peer.tcpPort)), aErrBusy);
    // A held identifier is refused until it is released.
    EXPECT_EQ(module.getLink()->connect(), aErrConnection);
    EXPECT_EQ(module.disconnect(), aErrNone);
    EXPECT_FALSE(module.isConnected());
    // reconnect uses the specifier kept from the earlier connect.
    EXPECT_EQ(module.reconnect(), aErrNone);
    EXPECT_TRUE(module.isConnected());
}

TEST_F(ModuleConnect, WithoutNetworkingModeTheAddressStays) {
    // The middle argument turns networking mode off. The module keeps 0x22 and sends no address
    // query.
    Module module(0x22, false, 0);
    ASSERT_EQ(module.setConfig(directConfig()), aErrNone);
    ASSERT_EQ(module.connectFromSpec(tcpSpec(serial, peer.tcpPort)), aErrNone);
    EXPECT_EQ(module.getModuleAddress(), 0x22);
    // The peer's receive log has no line starting with "AD 00", the query counted four times in
    // the silent-device test.
    EXPECT_EQ(countLines(peer.rxLog(), "AD 00"), 0u);
}

TEST_F(ModuleConnect, DeviceIgnoringAddressQueryGivesNotReadyAfterFourTries) {
    // The peer stops answering, so each address query goes unanswered.
    ASSERT_TRUE(peer.ok("silent on"));
    Module module(0x22, 0);
    ASSERT_EQ(module.setConfig(directConfig()), aErrNone);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(module.connectFromSpec(tcpSpec(serial, peer.tcpPort)), aErrNotReady);
    long elapsed = msSince(start);
    // The window from 3900 to 6000 ms allows for four tries of roughly a second each, with some
    // slack.
    EXPECT_GE(elapsed, 3900);
    EXPECT_LT(elapsed, 6000);
    // Four address queries, and no address from a silent device ever replaces ours.
    EXPECT_EQ(countLines(peer.rxLog(), "AD 00"), 4u);
    EXPECT_EQ(module.getModuleAddress(), 0x22);
}

TEST_F(ModuleConnect, SetConfigWhileConnectedIsModeAndKeepsTheConfiguration) {
    Module module(2, 0);
    aFabricConfig config = directConfig();
    // A distinctive port lets the test show later that the stored configuration survived the
    // refused setConfig.
    config.assignedPort = 4321;
    ASSERT_EQ(module.setConfig(config), aErrNone);
    ASSERT_EQ(module.connectFromSpec(tcpSpec(serial, peer.tcpPort)), aErrNone);
    aFabricConfig other;
    other.assignedPort = 999;
    // Changing the configuration while connected is refused with aErrMode.
    EXPECT_EQ(module.setConfig(other), aErrMode);
    aFabricConfig now;
    ASSERT_EQ(module.getConfig(&now), aErrNone);
    // The values read back are the ones set before connecting, not those of other.
    EXPECT_FALSE(now.enabled);
    EXPECT_FALSE(now.fallback);
    EXPECT_EQ(now.assignedPort, 4321);
    EXPECT_EQ(module.getConfig(nullptr), aErrParam);
    linkSpec spec{};
    // The specifier cannot be replaced while connected: aErrBusy.
    EXPECT_EQ(module.getLink()->setLinkSpecifier(spec), aErrBusy);
}

TEST_F(ModuleConnect, DiscoveryTakesTheFirstDeviceOfTheWantedModel) {
    FakeDiscoveryScope fake;
    linkSpec other = tcpSpec(0x0BADBAD0, 1); // nothing listens there
    other.model = 5;
    linkSpec wanted = tcpSpec(serial, peer.tcpPort);
    wanted.model = 0x13;
    // The model-5 device comes first, so a match on type alone would pick it; the Module asks for
    // model 0x13.
    FakeDiscovery::devices = {other, wanted};
    Module module(2, true, 0x13);
    ASSERT_EQ(module.setConfig(directConfig()), aErrNone);
    // Discovery by model with serial 0 must end on the peer's serial.
    ASSERT_EQ(module.discoverAndConnect(TCPIP, 0), aErrNone);
    linkSpec used;
    ASSERT_EQ(module.getLinkSpecifier(&used), aErrNone);
    EXPECT_EQ(used.serial_num, serial);
    EXPECT_EQ(module.getModuleAddress(), 6);
}

TEST_F(ModuleConnect, DiscoveryBySerialNumberConnects) {
    FakeDiscoveryScope fake;
    FakeDiscovery::devices = {tcpSpec(serial, peer.tcpPort)};
    Module module(2, 0);
    ASSERT_EQ(module.setConfig(directConfig()), aErrNone);
    // A nonzero serial makes connect use discovery. The single TCPIP call shows no fallback search
    // followed once the device was found.
    EXPECT_EQ(module.connect(TCPIP, serial), aErrNone);
    EXPECT_EQ(FakeDiscovery::calls, std::vector<uint32_t>{TCPIP});
    EXPECT_TRUE(module.isConnected());
}

// --- through a router -------------------------------------------------------------------------

TEST_F(ModuleConnect, ConnectThroughLinkModuleSharesTheRoutersLink) {
    // The peer acts as a router, with a module at address 0x0A and serial 0xCAFE0001 behind it, as
    // the later checks confirm.
    ASSERT_TRUE(peer.ok("router on"));
    ASSERT_TRUE(peer.ok("router-add 0x0A 0xCAFE0001"));
    Module router(2, 0);
    ASSERT_EQ(router.setConfig(directConfig()), aErrNone);
    ASSERT_EQ(router.connectFromSpec(tcpSpec(serial, peer.tcpPort)), aErrNone);
    SystemClass routerSystem;
    routerSystem.init(&router, 0);
    // routeToMe(1) goes through the router module before the module behind it connects.
    ASSERT_EQ(routerSystem.routeToMe(1), aErrNone);

    Module behind(0x0A, false, 0);
    ASSERT_EQ(behind.setConfig(directConfig()), aErrNone);
    ASSERT_EQ(behind.connectThroughLinkModule(&router), aErrNone);
    // The module behind reuses the router's link rather than opening its own, so the link refs are
    // equal.
    EXPECT_EQ(behind.getLink()->getLinkRef(), router.getLink()->getLinkRef());
    EXPECT_EQ(behind.getModuleAddress(), 0x0A);
    // Connected already: nothing changes.
    EXPECT_EQ(behind.connectThroughLinkModule(&router), aErrNone);

    SystemClass system;
    system.init(&behind, 0);
    uint32_t behindSerial = 0;
    EXPECT_EQ(system.getSerialNumber(&behindSerial), aErrNone);
    EXPECT_EQ(behindSerial, 0xCAFE0001u);
    // Dropping the module behind leaves the router's link running.
    EXPECT_EQ(behind.disconnect(), aErrNone);
    EXPECT_TRUE(router.isConnected());
    uint32_t routerSerial = 0;
    EXPECT_EQ(routerSystem.getSerialNumber(&routerSerial), aErrNone);
    EXPECT_EQ(routerSerial, serial);
}

TEST_F(ModuleConnect, FailedConnectThroughLeavesTheRoutersLinkAlone) {
    Module router(2, 0);
    ASSERT_EQ(router.setConfig(directConfig()), aErrNone);
    ASSERT_EQ(router.connectFromSpec(tcpSpec(serial, peer.tcpPort)), aErrNone);
    {
        Link behind("Link"); // no specifier: the connection fails before taking a hold
        // A Link without a specifier fails with aErrConfiguration. A link ref of 0 shows it took
        // no hold on the router's link.
        EXPECT_EQ(behind.connectThroughLinkModule(router.getLink()), aErrConfiguration);
        EXPECT_EQ(behind.getLinkRef(), 0u);
    }
    // The Link was destroyed when the block ended, and the router's link still answers an echo
    // afterwards.
    EXPECT_TRUE(router.isConnected());
    const uint8_t data[1] = {7};
    EXPECT_EQ(router.debug(data, 1), aErrNone);
}

TEST(ModuleNoDevice, ConnectThroughAnUnconnectedRouterWithoutSpecifierIsNotFound) {
    Module router(2, 0);
    Module behind(4, false, 0);
    // An unconnected router and no specifier give aErrNotFound; a null router gives
    // aErrInitialization.
    EXPECT_EQ(behind.connectThroughLinkModule(&router), aErrNotFound);
    EXPECT_EQ(behind.connectThroughLinkModule(nullptr), aErrInitialization);
}

// --- raw packets, echo and module queries ----------------------------------------------------

using ModuleQueries = PeerTest;

// ModuleQueries is PeerTest unchanged. These tests rely on the fixture's module being connected to
// the peer.
TEST_F(ModuleQueries, RawPacketChecks) {
    Link *link = module->getLink();
    uint8_t data[28] = {};
    // 28 data bytes are too many (aErrParam), while the 27 bytes below pass. Addresses 7 and 0 are
    // refused with aErrPacket.
    EXPECT_EQ(link->sendPacket(6, 0x17, 28, data), aErrParam);
    EXPECT_EQ(link->sendPacket(7, 0x17, 1, data), aErrPacket);
    EXPECT_EQ(link->sendPacket(0, 0x17, 1, data), aErrPacket);
    uint8_t length = 1;
    const uint8_t match[1] = {0x17};
    EXPECT_EQ(link->receivePacket(5, match, &length, data), aErrPacket);

    const uint8_t payload[27] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14,
                                 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27};
    ASSERT_EQ(link->sendPacket(6, 0x17, 27, payload), aErrNone);
    length = 1;
    // length goes in as the size of match (1) and comes back as the full packet length: the 0x17
    // byte plus 27 data bytes makes 28.
    ASSERT_EQ(link->receivePacket(6, match, &length, data), aErrNone);
    EXPECT_EQ(length, 28);
    EXPECT_EQ(data[0], 0x17);
    EXPECT_EQ(std::memcmp(data + 1, payload, 27), 0);
    // Nothing more comes.
    length = 1;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(link->receivePacket(6, match, &length, data), aErrTimeout);
    // The wait ends after about one second; the 950 ms bound leaves room for timer jitter.
    EXPECT_GE(msSince(start), 950);
}

TEST_F(ModuleQueries, EchoTest) {
    const uint8_t data[3] = {0xA1, 0xB2, 0xC3};
    EXPECT_EQ(module->debug(data, 3), aErrNone);
    // An empty echo is accepted. 28 bytes, one over the 27 seen in RawPacketChecks, gives
    // aErrParam.
    EXPECT_EQ(module->debug(data, 0), aErrNone);
    uint8_t big[28] = {};
    EXPECT_EQ(module->debug(big, 28), aErrParam);
    // One byte of the echo differs.
    ASSERT_TRUE(peer.ok("reply 060417A1B2C3 060417A1B2C4"));
    EXPECT_EQ(module->debug(data, 3), aErrIO);
    // An echo one byte short.
    ASSERT_TRUE(peer.ok("reply-clear"));
    ASSERT_TRUE(peer.ok("reply 060417A1B2C3 060317A1B2"));
    EXPECT_EQ(module->debug(data, 3), aErrIO);
}

TEST_F(ModuleQueries, GetBuild) {
    uint32_t build = 0;
    EXPECT_EQ(module->getBuild(&build), aErrNone);
    // The peer reports build 1000 until sys-set changes it.
    EXPECT_EQ(build, 1000u);
    ASSERT_TRUE(peer.ok("sys-set build 0xA1B2C3D4"));
    EXPECT_EQ(module->getBuild(&build), aErrNone);
    EXPECT_EQ(build, 0xA1B2C3D4u);
    ASSERT_TRUE(peer.ok("reply 060249FF 060549FF000001"));
    build = 7;
    // A reply of the wrong length gives aErrSize and leaves build untouched, so 7 remains.
    EXPECT_EQ(module->getBuild(&build), aErrSize);
    EXPECT_EQ(build, 7u);
}

TEST_F(ModuleQueries, HasUEIChecksItsFlagsBeforeSending) {
    // 0x40 and 0x00 pass for class 0x03 option 9. Flag 0x80 passes for option 32 but not option 9,
    // and class 0x5F fails too, so those answers depend on the entity and not on the flag alone.
    EXPECT_EQ(module->hasUEI(0x03, 9, 0, 0x40), aErrNone);
    EXPECT_EQ(module->hasUEI(0x03, 9, 0, 0x00), aErrNone);
    EXPECT_EQ(module->hasUEI(0x03, 32, 0, 0x80), aErrNone);
    EXPECT_EQ(module->hasUEI(0x03, 9, 0, 0x80), aErrInvalidOption); // serial is read-only
    EXPECT_EQ(module->hasUEI(0x5F, 1, 0, 0x80), aErrInvalidOption);
    // The log is cleared before the flag checks, so anything they sent would appear ahead of the
    // marker.
    clearLog();
    // Flags 0xC0, 0x01 and 0x20 are refused with aErrParam.
    EXPECT_EQ(module->hasUEI(0x03, 9, 0, 0xC0), aErrParam);
    EXPECT_EQ(module->hasUEI(0x03, 9, 0, 0x01), aErrParam);
    EXPECT_EQ(module->hasUEI(0x03, 9, 0, 0x20), aErrParam);
    // A marker packet shows that nothing went out before it.
    const uint8_t marker[1] = {0x5A};
    ASSERT_EQ(module->debug(marker, 1), aErrNone);
    // Only the marker is in the log, so the three refused calls sent nothing.
    std::vector<std::string> log = received(1);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0], "06 02 17 5A");
    // A reply that does not echo the question.
    ASSERT_TRUE(peer.ok("reply 060649010309 0606490103080000"));
    // A reply that does not match the question gives aErrUnknown.
    EXPECT_EQ(module->hasUEI(0x03, 9, 0, 0x40), aErrUnknown);
}

TEST_F(ModuleQueries, EntityCountsAndGroups) {
    // Preset to 0xEE so a query that writes nothing would show.
    uint8_t value = 0xEE;
    EXPECT_EQ(module->classQuantity(0x03, &value), aErrNone);
    EXPECT_EQ(value, 1);
    EXPECT_EQ(module->subClassQuantity(0x03, 0, &value), aErrNone);
    EXPECT_EQ(value, 0);
    EXPECT_EQ(module->entityGroup(0x03, 0, &value), aErrNone);
    EXPECT_EQ(value, 0x03);
    EXPECT_EQ(module->classQuantity(0x03, nullptr), aErrParam);
    ASSERT_TRUE(peer.ok("reply 0603490403 06054904030101"));
    value = 0xEE;
    // A wrong reply gives aErrUnknown and also sets value to 0.
    EXPECT_EQ(module->classQuantity(0x03, &value), aErrUnknown);
    EXPECT_EQ(value, 0);
    ASSERT_TRUE(peer.ok("reply 0604490503 06054905040001"));
    // subClassQuantity fails the same way when the reply answers a different question.
    EXPECT_EQ(module->subClassQuantity(0x03, 0, &value), aErrUnknown);
}

TEST_F(ModuleQueries, PooledPacketsNeedALink) {
    EXPECT_EQ(module->getLink()->enablePooledPackets(true), aErrNone);
    const uint8_t data[1] = {1};
    EXPECT_EQ(module->debug(data, 1), aErrNone);
    // A Link that never connected refuses pooling with aErrParam.
    Link unconnected("Link");
    EXPECT_EQ(unconnected.enablePooledPackets(true), aErrParam);
}
