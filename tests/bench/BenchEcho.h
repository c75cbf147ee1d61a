// What the round-trip benchmarks share: the module peer's echo (command 0x17) through a link,
// timing a kind of exchange over a stretch of time, the median of rounds, and a bare TCP
// connection to a peer on the loopback.
#ifndef _BenchEcho_H_
#define _BenchEcho_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

#include "aLink.h"

// The module peer's default address.
const uint8_t kEchoModule = 6;

// One exchange; false when the reply is lost.
typedef std::function<bool(uint8_t tag)> RoundTrip;

struct EchoTag {
    uint8_t value;
};

inline bool isEchoReply(const aPacket *p, void *reference) {
    return p->dataSize == 2 && p->data[0] == 0x17 &&
           p->data[1] == static_cast<const EchoTag *>(reference)->value;
}

// A 2-byte echo request through the link and its reply.
inline bool linkEcho(aLinkRef link, uint8_t value) {
    EchoTag tag{value};
    uint8_t data[2] = {0x17, tag.value};
    aPacket *request = aPacket_CreateWithData(kEchoModule, 2, data);
    aLink_PutPacket(link, request);
    aPacket_Destroy(&request);
    aPacket *reply = aLink_AwaitFirst(link, isEchoReply, &tag, 1000);
    const bool answered = reply != nullptr;
    aPacket_Destroy(&reply);
    return answered;
}

// Microseconds per round trip over the given time, or a negative number on a lost reply.
inline double microsPerTrip(const RoundTrip &exchange, double seconds) {
    using Clock = std::chrono::steady_clock;
    long trips = 0;
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration<double>(seconds);
    while (Clock::now() < end) {
        if (!exchange(static_cast<uint8_t>(trips)))
            return -1;
        ++trips;
    }
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / trips;
}

inline double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// A TCP connection to a port on the loopback with TCP_NODELAY, as the link opens its own;
// -1 on a failure.
inline int connectLoopback(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

#endif
