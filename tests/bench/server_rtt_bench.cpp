// Round trips per second of a request and its echoed reply to the module peer over TCP:
// directly through a link of the link engine, and through a sharing server in front of the
// same device (the client link of aLink_CreateServer), side by side in one run, with their
// ratio.
//   server_rtt_bench [seconds per measurement, default 3]
#include <arpa/inet.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "../common/ModulePeerProcess.h"
#include "BenchRow.h"
#include "aLink.h"

namespace {

using Clock = std::chrono::steady_clock;
const uint8_t kModule = 6;
const uint32_t kSerial = 0x13572468;

struct Tag {
    uint8_t value;
};

bool sIsReply(const aPacket *p, void *reference) {
    return p->dataSize == 2 && p->data[0] == 0x17 &&
           p->data[1] == static_cast<const Tag *>(reference)->value;
}

// Round trips per second through the link, or a negative number on a lost reply.
double sRate(aLinkRef link, double seconds) {
    long trips = 0;
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration<double>(seconds);
    while (Clock::now() < end) {
        Tag tag{static_cast<uint8_t>(trips)};
        uint8_t data[2] = {0x17, tag.value};
        aPacket *request = aPacket_CreateWithData(kModule, 2, data);
        aLink_PutPacket(link, request);
        aPacket_Destroy(&request);
        aPacket *reply = aLink_AwaitFirst(link, sIsReply, &tag, 1000);
        if (reply == nullptr)
            return -1;
        aPacket_Destroy(&reply);
        ++trips;
    }
    return trips / std::chrono::duration<double>(Clock::now() - start).count();
}

} // namespace

int main(int argc, char **argv) {
    const double seconds = argc > 1 ? atof(argv[1]) : 3.0;
    ModulePeerProcess peer;
    ModulePeerProcess::Options options;
    options.serial = kSerial;
    options.address = kModule;
    options.extraArgs = {"--system"}; // answers the echo test and the model query
    if (!peer.start(options)) {
        fprintf(stderr, "the module peer did not start\n");
        return 1;
    }
    aLinkRef direct = aLink_CreateTCPIP(kSerial, htonl(INADDR_LOOPBACK), peer.tcpPort);
    if (direct == 0) {
        fprintf(stderr, "no link to the module peer\n");
        return 1;
    }
    const double directRate = sRate(direct, seconds);
    uint16_t port = 0;
    uint32_t address = 0;
    aLinkRef client = aLink_CreateServer(direct, &port, &address, 1);
    if (client == 0) {
        fprintf(stderr, "no sharing server\n");
        aLink_Destroy(&direct);
        return 1;
    }
    const double servedRate = sRate(client, seconds);
    aLink_Destroy(&client);
    if (directRate <= 0 || servedRate <= 0) {
        fprintf(stderr, "a reply was lost\n");
        return 1;
    }
    printf("direct link:            %8.0f round trips/s (%6.1f us)\n", directRate,
           1e6 / directRate);
    printf("through sharing server: %8.0f round trips/s (%6.1f us)\n", servedRate,
           1e6 / servedRate);
    printf("served round trip / direct round trip: %.2f (goal: at most 1.5)\n",
           directRate / servedRate);
    benchRow("request/reply through the sharing server", benchFigure(1e6 / servedRate, "us"),
             benchFigure(1e6 / directRate, "us direct"), directRate / servedRate, "<=1.5");
    return 0;
}
