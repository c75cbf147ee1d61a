// A request and its echoed reply to the module peer over TCP: directly through a link of the
// link engine, and through a sharing server in front of the same kind of device (the client
// link of aLink_CreateServer; a second peer process, since the server takes every reply of
// the device it serves). Also, as the floor of any request that crosses a ZeroMQ connection,
// the same bytes to an echoing ROUTER socket over loopback TCP in this process. And, to show
// what the server's own code costs, the same client link through a bare ZeroMQ broker that
// makes the same hops (ROUTER front end, DEALER to a worker thread that puts the request on the
// same served link and takes the next packet) and nothing else. The four are measured in
// alternating rounds so that a busy machine slows all alike; the figure of each is the median
// of its rounds.
//   server_rtt_bench [seconds per round, default 0.3] [rounds, default 9]
#include <arpa/inet.h>
#include <czmq.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>
#include <vector>

#include "../common/ModulePeerProcess.h"
#include "BenchEcho.h"
#include "BenchRow.h"
#include "aLink.h"

namespace {

// Two devices: the link engine shares one link among all that ask for the same serial number.
const uint32_t kDirectSerial = 0x13572468;
const uint32_t kServedSerial = 0x13572469;

// A ROUTER that sends every message back to its sender, on a thread of its own.
class ZeroMQEcho {
public:
    bool start() {
        router = zsock_new(ZMQ_ROUTER);
        port = router ? zsock_bind(router, "tcp://127.0.0.1:*") : -1;
        if (port <= 0)
            return false;
        thread = std::thread([this] { serve(); });
        dealer = zsock_new(ZMQ_DEALER);
        poller = zpoller_new(dealer, nullptr);
        return dealer && poller && zsock_connect(dealer, "tcp://127.0.0.1:%d", port) == 0;
    }
    ~ZeroMQEcho() {
        stopping = true;
        if (thread.joinable())
            thread.join();
        zpoller_destroy(&poller);
        zsock_destroy(&dealer);
        zsock_destroy(&router);
    }
    bool exchange(uint8_t value) {
        uint8_t image[4] = {kEchoModule, 2, 0x17, value};
        zframe_t *frame = zframe_new(image, sizeof image);
        if (zframe_send(&frame, dealer, 0) != 0)
            return false;
        if (zpoller_wait(poller, 1000) != dealer)
            return false;
        zframe_t *reply = zframe_recv(dealer);
        bool same = reply && zframe_size(reply) == 4 && zframe_data(reply)[3] == value;
        zframe_destroy(&reply);
        return same;
    }

private:
    void serve() {
        zpoller_t *wait = zpoller_new(router, nullptr);
        while (!stopping.load()) {
            if (zpoller_wait(wait, 100) != router)
                continue;
            zmsg_t *message = zmsg_recv(router);
            if (message)
                zmsg_send(&message, router);
        }
        zpoller_destroy(&wait);
    }

    zsock_t *router = nullptr;
    zsock_t *dealer = nullptr;
    zpoller_t *poller = nullptr;
    int port = -1;
    std::atomic<bool> stopping{false};
    std::thread thread;
};

// The hops of the sharing server without its code: a ROUTER front end on loopback TCP and a
// DEALER pair to a worker thread, which puts each request on the device link and sends back
// the next packet that arrives.
class BareBroker {
public:
    bool start(aLinkRef device) {
        link = device;
        frontend = zsock_new(ZMQ_ROUTER);
        port = frontend ? zsock_bind(frontend, "tcp://127.0.0.1:*") : -1;
        toWorker = zsock_new(ZMQ_DEALER);
        if (port <= 0 || toWorker == nullptr ||
            zsock_bind(toWorker, "inproc://bare-broker-%p", (void *)this) != 0)
            return false;
        fromBroker = zsock_new(ZMQ_DEALER);
        if (fromBroker == nullptr ||
            zsock_connect(fromBroker, "inproc://bare-broker-%p", (void *)this) != 0)
            return false;
        broker = std::thread([this] { route(); });
        worker = std::thread([this] { serve(); });
        return true;
    }
    ~BareBroker() {
        stopping = true;
        if (broker.joinable())
            broker.join();
        if (worker.joinable())
            worker.join();
        zsock_destroy(&fromBroker);
        zsock_destroy(&toWorker);
        zsock_destroy(&frontend);
    }
    int port = -1;

private:
    void route() {
        zpoller_t *poller = zpoller_new(frontend, toWorker, nullptr);
        while (!stopping.load()) {
            void *which = zpoller_wait(poller, 100);
            zsock_t *from = which == frontend ? frontend : which == toWorker ? toWorker : nullptr;
            zmsg_t *message = from ? zmsg_recv(from) : nullptr;
            if (message)
                zmsg_send(&message, from == frontend ? toWorker : frontend);
        }
        zpoller_destroy(&poller);
    }
    void serve() {
        zpoller_t *poller = zpoller_new(fromBroker, nullptr);
        while (!stopping.load()) {
            if (zpoller_wait(poller, 100) != fromBroker)
                continue;
            zmsg_t *message = zmsg_recv(fromBroker);
            zframe_t *identity = message ? zmsg_pop(message) : nullptr;
            zframe_t *frame = message ? zmsg_pop(message) : nullptr;
            aPacket *request =
                frame && zframe_size(frame) >= 2
                    ? aPacket_CreateWithData(zframe_data(frame)[0], zframe_data(frame)[1],
                                             zframe_data(frame) + 2)
                    : nullptr;
            aPacket *reply = nullptr;
            if (request && aLink_PutPacket(link, request) == aErrNone)
                reply = aLink_AwaitPacket(link, 1000);
            uint8_t image[aPACKET_MAXWIRE];
            size_t count = 0;
            if (reply && identity && aPacket_GetBytes(reply, image, sizeof image, &count) == 0) {
                zmsg_t *out = zmsg_new();
                zmsg_append(out, &identity);
                zmsg_addmem(out, image, count);
                zmsg_send(&out, fromBroker);
            }
            aPacket_Destroy(&request);
            aPacket_Destroy(&reply);
            zframe_destroy(&identity);
            zframe_destroy(&frame);
            zmsg_destroy(&message);
        }
        zpoller_destroy(&poller);
    }

    aLinkRef link = 0;
    zsock_t *frontend = nullptr;
    zsock_t *toWorker = nullptr;
    zsock_t *fromBroker = nullptr;
    std::atomic<bool> stopping{false};
    std::thread broker, worker;
};

bool sStartPeer(ModulePeerProcess &peer, uint32_t serial) {
    ModulePeerProcess::Options options;
    options.serial = serial;
    options.address = kEchoModule;
    options.extraArgs = {"--system"}; // answers the echo test and the model query
    return peer.start(options);
}

} // namespace

int main(int argc, char **argv) {
    const double seconds = argc > 1 ? atof(argv[1]) : 0.3;
    const int rounds = argc > 2 ? atoi(argv[2]) : 9;
    ModulePeerProcess directPeer, servedPeer;
    if (!sStartPeer(directPeer, kDirectSerial) || !sStartPeer(servedPeer, kServedSerial)) {
        fprintf(stderr, "the module peers did not start\n");
        return 1;
    }
    aLinkRef direct = aLink_CreateTCPIP(kDirectSerial, htonl(INADDR_LOOPBACK), directPeer.tcpPort);
    aLinkRef served = aLink_CreateTCPIP(kServedSerial, htonl(INADDR_LOOPBACK), servedPeer.tcpPort);
    if (direct == 0 || served == 0) {
        fprintf(stderr, "no link to the module peers\n");
        return 1;
    }
    uint16_t port = 0;
    uint32_t address = 0;
    aLinkRef client = aLink_CreateServer(served, &port, &address, 1);
    ZeroMQEcho echo;
    if (client == 0 || !echo.start()) {
        fprintf(stderr, "no sharing server or no echo socket\n");
        return 1;
    }
    // The bare broker serves the same link; the rounds never overlap, so the sharing server's
    // worker and the bare one never wait on it at once.
    BareBroker bare;
    aLinkRef bareClient =
        bare.start(served) ? aLink_CreateClient(htonl(INADDR_LOOPBACK), (uint16_t)bare.port, 0) : 0;
    if (bareClient == 0) {
        fprintf(stderr, "no bare broker\n");
        return 1;
    }
    struct Way {
        const char *name;
        RoundTrip exchange;
        std::vector<double> micros;
    } ways[] = {{"direct link", [direct](uint8_t v) { return linkEcho(direct, v); }, {}},
                {"through sharing server", [client](uint8_t v) { return linkEcho(client, v); }, {}},
                {"bare ZeroMQ echo", [&echo](uint8_t v) { return echo.exchange(v); }, {}},
                {"through bare ZeroMQ broker",
                 [bareClient](uint8_t v) { return linkEcho(bareClient, v); },
                 {}}};
    for (Way &way : ways) // warm-up
        microsPerTrip(way.exchange, 0.1);
    for (int round = 0; round < rounds; ++round) {
        for (Way &way : ways) {
            double us = microsPerTrip(way.exchange, seconds);
            if (us < 0) {
                fprintf(stderr, "%s: a reply was lost\n", way.name);
                return 1;
            }
            way.micros.push_back(us);
        }
    }
    aLink_Destroy(&bareClient);
    aLink_Destroy(&client);
    aLink_Destroy(&served);
    aLink_Destroy(&direct);
    const double directUs = median(ways[0].micros);
    const double servedUs = median(ways[1].micros);
    const double zeromqUs = median(ways[2].micros);
    const double bareUs = median(ways[3].micros);
    for (const Way &way : ways)
        printf("%-28s %7.1f us per round trip (median of %d rounds)\n", way.name,
               median(way.micros), rounds);
    printf("served / direct: %.2f (goal: at most 1.5)\n", servedUs / directUs);
    printf("served / (direct + bare ZeroMQ echo): %.2f\n", servedUs / (directUs + zeromqUs));
    printf("served / bare ZeroMQ broker: %.2f\n", servedUs / bareUs);
    benchRow("request/reply through the sharing server", benchFigure(servedUs, "us"),
             benchFigure(directUs, "us direct"), servedUs / directUs, "<=1.5");
    benchRow("request/reply through the sharing server, vs direct + bare ZeroMQ round trip",
             benchFigure(servedUs, "us"),
             benchFigure(directUs + zeromqUs, "us") + " (" + benchFigure(directUs, "us") + " + " +
                 benchFigure(zeromqUs, "us") + ")",
             servedUs / (directUs + zeromqUs), "-");
    benchRow("request/reply through the sharing server, vs a bare ZeroMQ broker with the same "
             "hops",
             benchFigure(servedUs, "us"), benchFigure(bareUs, "us bare broker"), servedUs / bareUs,
             "-");
    return 0;
}
