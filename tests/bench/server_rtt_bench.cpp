// A request and its echoed reply to the module peer over TCP: directly through a link of the
// link engine, and through a sharing server in front of the same kind of device (the client
// link of aLink_CreateServer; a second peer process, since the server takes every reply of
// the device it serves). Also, as the floor of any request that crosses a ZeroMQ connection,
// the same bytes to an echoing ROUTER socket over loopback TCP in this process. The three are
// measured in alternating rounds so that a busy machine slows all alike; the figure of each
// is the median of its rounds.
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

const uint32_t kSerial = 0x13572468;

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

bool sStartPeer(ModulePeerProcess &peer) {
    ModulePeerProcess::Options options;
    options.serial = kSerial;
    options.address = kEchoModule;
    options.extraArgs = {"--system"}; // answers the echo test and the model query
    return peer.start(options);
}

} // namespace

int main(int argc, char **argv) {
    const double seconds = argc > 1 ? atof(argv[1]) : 0.3;
    const int rounds = argc > 2 ? atoi(argv[2]) : 9;
    ModulePeerProcess directPeer, servedPeer;
    if (!sStartPeer(directPeer) || !sStartPeer(servedPeer)) {
        fprintf(stderr, "the module peers did not start\n");
        return 1;
    }
    aLinkRef direct = aLink_CreateTCPIP(kSerial, htonl(INADDR_LOOPBACK), directPeer.tcpPort);
    aLinkRef served = aLink_CreateTCPIP(kSerial, htonl(INADDR_LOOPBACK), servedPeer.tcpPort);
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
    struct Way {
        const char *name;
        RoundTrip exchange;
        std::vector<double> micros;
    } ways[] = {{"direct link", [direct](uint8_t v) { return linkEcho(direct, v); }, {}},
                {"through sharing server", [client](uint8_t v) { return linkEcho(client, v); }, {}},
                {"bare ZeroMQ echo", [&echo](uint8_t v) { return echo.exchange(v); }, {}}};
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
    aLink_Destroy(&client);
    aLink_Destroy(&served);
    aLink_Destroy(&direct);
    const double directUs = median(ways[0].micros);
    const double servedUs = median(ways[1].micros);
    const double zeromqUs = median(ways[2].micros);
    for (const Way &way : ways)
        printf("%-24s %7.1f us per round trip (median of %d rounds)\n", way.name,
               median(way.micros), rounds);
    printf("served / direct: %.2f (goal: at most 1.5)\n", servedUs / directUs);
    printf("served / (direct + bare ZeroMQ echo): %.2f\n", servedUs / (directUs + zeromqUs));
    benchRow("request/reply through the sharing server", benchFigure(servedUs, "us"),
             benchFigure(directUs, "us direct"), servedUs / directUs, "<=1.5");
    benchRow("request/reply through the sharing server, vs direct + bare ZeroMQ round trip",
             benchFigure(servedUs, "us"),
             benchFigure(directUs + zeromqUs, "us") + " (" + benchFigure(directUs, "us") + " + " +
                 benchFigure(zeromqUs, "us") + ")",
             servedUs / (directUs + zeromqUs), "-");
    return 0;
}
