// A 4-byte request and its echoed reply to the module peer, through a link of the link engine
// and, as the baseline, over a bare descriptor to the same peer carrying the same bytes: first
// over TCP, then over a COBS-framed pseudo-terminal (a serial link at 230400 baud). The two
// ways are measured in alternating rounds so that a busy machine slows both alike; the figure
// of each is the median of its rounds. Also the processor time an idle running link costs.
//   link_rtt_bench [seconds per round, default 0.4] [rounds, default 7]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <thread>
#include <vector>

#include "../common/ModulePeerProcess.h"
#include "BenchEcho.h"
#include "BenchRow.h"
#include "aLink.h"
#include "cobs.h"
#include "crc8.h"

namespace {

using Clock = std::chrono::steady_clock;
const char *kGoal = "<=1.25";

// Median round trip in microseconds of exchanges made after the link sat idle for 20 ms each.
double sLatencyAfterIdle(aLinkRef link) {
    std::vector<double> samples;
    for (int i = 0; i < 25; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const auto start = Clock::now();
        if (!linkEcho(link, static_cast<uint8_t>(0x80 + i)))
            return -1;
        samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

bool sReadAll(int fd, uint8_t *bytes, size_t count) {
    size_t got = 0;
    while (got < count) {
        ssize_t n = read(fd, bytes + got, count - got);
        if (n <= 0)
            return false;
        got += static_cast<size_t>(n);
    }
    return true;
}

bool sSocketExchange(int fd, uint8_t value) {
    uint8_t request[4] = {kEchoModule, 2, 0x17, value};
    if (send(fd, request, sizeof request, MSG_NOSIGNAL) != 4)
        return false;
    uint8_t reply[4];
    return sReadAll(fd, reply, sizeof reply);
}

// The serial line's framing: COBS over the packet and its CRC-8, then a zero byte.
bool sPtyExchange(int fd, uint8_t value) {
    uint8_t image[5] = {kEchoModule, 2, 0x17, value, 0};
    image[4] = crc8_create(image, 4);
    uint8_t frame[16];
    size_t length = cobs_encode(image, sizeof image, frame);
    frame[length++] = 0;
    if (write(fd, frame, length) != static_cast<ssize_t>(length))
        return false;
    // The reply frame ends with the first zero byte; take whatever has arrived at once.
    for (;;) {
        uint8_t bytes[64];
        ssize_t n = read(fd, bytes, sizeof bytes);
        if (n <= 0)
            return false;
        if (std::find(bytes, bytes + n, 0) != bytes + n)
            return true;
    }
}

int sOpenPty(const std::string &path) {
    int fd = open(path.c_str(), O_RDWR | O_NOCTTY);
    if (fd < 0)
        return -1;
    termios t{};
    tcgetattr(fd, &t);
    cfmakeraw(&t);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    cfsetspeed(&t, B230400);
    tcsetattr(fd, TCSANOW, &t);
    tcflush(fd, TCIOFLUSH);
    return fd;
}

double sProcessCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

// Processor time of this process per second of wall time while the link sits idle.
double sIdleCpuShare(double seconds) {
    const double cpuStart = sProcessCpuSeconds();
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    return (sProcessCpuSeconds() - cpuStart) / wall;
}

// Median wall time in milliseconds of `cycles` runs of one cycle (connect, one exchange, close).
double sMedianCycleMs(const std::function<bool()> &cycle, int cycles) {
    std::vector<double> samples;
    for (int i = 0; i < cycles; ++i) {
        const auto start = Clock::now();
        if (!cycle())
            return -1;
        samples.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    return median(samples);
}

bool sReport(const char *what, const std::vector<double> &link, const std::vector<double> &bare,
             const char *bareName) {
    if (link.empty() || bare.empty() || *std::min_element(link.begin(), link.end()) < 0 ||
        *std::min_element(bare.begin(), bare.end()) < 0) {
        fprintf(stderr, "%s: a reply was lost\n", what);
        return false;
    }
    const double l = median(link), b = median(bare);
    printf("%s (median of %zu rounds)\n", what, link.size());
    printf("  link engine:  %8.1f us per round trip (%.0f/s)\n", l, 1e6 / l);
    printf("  %-12s  %8.1f us per round trip (%.0f/s)\n", bareName, b, 1e6 / b);
    printf("  link / bare:  %8.2f\n", l / b);
    benchRow(what, benchFigure(l, "us"), benchFigure(b, "us") + " " + bareName, l / b, kGoal);
    return true;
}

// The process's processor time per round trip, in microseconds, while `count` links to the
// peer each make round trips on a thread of their own for `seconds`; -1 when a reply was lost.
double sCpuPerTripWithLinks(uint32_t serial, uint16_t port, int count, double seconds) {
    std::vector<aLinkRef> links;
    for (int i = 0; i < count; ++i)
        links.push_back(aLink_CreateTCPIP(serial, htonl(INADDR_LOOPBACK), port));
    bool lost = false;
    for (aLinkRef link : links)
        lost = lost || link == 0 ||
               microsPerTrip([&](uint8_t t) { return linkEcho(link, t); }, 0.05) < 0;
    std::vector<long> trips(links.size(), 0);
    std::vector<std::thread> threads;
    const double cpuStart = sProcessCpuSeconds();
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    for (size_t i = 0; i < links.size() && !lost; ++i)
        threads.emplace_back([&, i] {
            uint8_t tag = 0;
            while (Clock::now() < end && linkEcho(links[i], tag++))
                ++trips[i];
        });
    for (std::thread &thread : threads)
        thread.join();
    const double cpu = sProcessCpuSeconds() - cpuStart;
    long total = 0;
    for (long n : trips)
        total += n;
    for (aLinkRef &link : links)
        aLink_Destroy(&link);
    if (lost || total == 0)
        return -1;
    printf("  %2d links at once: %ld round trips, %.0f us of processor time each\n", count, total,
           cpu * 1e6 / total);
    return cpu * 1e6 / total;
}

} // namespace

int main(int argc, char **argv) {
    const double seconds = argc > 1 ? atof(argv[1]) : 0.4;
    const int rounds = argc > 2 ? std::max(1, atoi(argv[2])) : 7;
    int failures = 0;

    ModulePeerProcess peer;
    ModulePeerProcess::Options options;
    options.echo = true;
    options.address = kEchoModule;
    if (!peer.start(options)) {
        fprintf(stderr, "the module peer did not start\n");
        return 1;
    }
    aLinkRef link = aLink_CreateTCPIP(options.serial, htonl(INADDR_LOOPBACK), peer.tcpPort);
    int fd = connectLoopback(peer.tcpPort);
    if (link == 0 || fd < 0) {
        fprintf(stderr, "no link or socket to the peer\n");
        return 1;
    }
    RoundTrip viaLink = [&](uint8_t t) { return linkEcho(link, t); };
    RoundTrip viaSocket = [&](uint8_t t) { return sSocketExchange(fd, t); };
    microsPerTrip(viaLink, 0.2); // warm up
    microsPerTrip(viaSocket, 0.2);
    std::vector<double> linkTimes, bareTimes;
    for (int i = 0; i < rounds; ++i) {
        linkTimes.push_back(microsPerTrip(viaLink, seconds));
        bareTimes.push_back(microsPerTrip(viaSocket, seconds));
    }
    close(fd);
    if (!sReport("link request/reply, TCP", linkTimes, bareTimes, "bare socket"))
        ++failures;
    printf("  idle link:    %8.1f %% of one processor\n", sIdleCpuShare(1.0) * 100);
    printf("  after idle:   %8.0f us round trip (median of 25)\n", sLatencyAfterIdle(link));
    aLink_Destroy(&link);

    // A program that asks a module one thing (a search that asks every module it found, one
    // link each) makes a link, exchanges once and closes it: against a bare socket that
    // connects, exchanges the same bytes and closes.
    uint8_t tag = 0;
    const double linkCycle = sMedianCycleMs(
        [&] {
            aLinkRef once = aLink_CreateTCPIP(options.serial, htonl(INADDR_LOOPBACK), peer.tcpPort);
            const bool ok = once != 0 && linkEcho(once, tag++);
            aLink_Destroy(&once);
            return ok;
        },
        21);
    const double bareCycle = sMedianCycleMs(
        [&] {
            int once = connectLoopback(peer.tcpPort);
            const bool ok = once >= 0 && sSocketExchange(once, tag++);
            if (once >= 0)
                close(once);
            return ok;
        },
        21);
    if (linkCycle <= 0 || bareCycle <= 0) {
        fprintf(stderr, "link made, one exchange, closed: a reply was lost\n");
        ++failures;
    } else {
        benchRow("link made, one exchange, closed, TCP", benchFigure(linkCycle, "ms"),
                 benchFigure(bareCycle, "ms") + " bare socket", linkCycle / bareCycle, "-");
    }

    // Many links waiting for their replies at once must not spend the processors that the
    // replies need: the processor time of a round trip against that of a single link.
    const int kManyLinks = 16;
    const double one = sCpuPerTripWithLinks(options.serial, peer.tcpPort, 1, seconds * 2);
    const double many = sCpuPerTripWithLinks(options.serial, peer.tcpPort, kManyLinks, seconds * 2);
    if (one <= 0 || many <= 0) {
        fprintf(stderr, "many links: a reply was lost\n");
        ++failures;
    } else {
        benchRow("processor time a round trip, 16 links at once, TCP", benchFigure(many, "us"),
                 benchFigure(one, "us") + " one link", many / one, "<=1.5");
    }

    // The same exchange over a COBS-framed pseudo-terminal. The link and the bare descriptor
    // cannot share the terminal, so each round opens its own.
    ModulePeerProcess serialPeer;
    options.tcp = false;
    options.pty = true;
    options.serial += 1;
    if (!serialPeer.start(options)) {
        fprintf(stderr, "the serial module peer did not start\n");
        return 1;
    }
    linkTimes.clear();
    bareTimes.clear();
    double serialIdle = -1, serialAfterIdle = -1;
    for (int i = 0; i < rounds; ++i) {
        link = aLink_CreateSerial(options.serial, serialPeer.ptyPath.c_str(), 230400);
        if (link == 0) {
            fprintf(stderr, "no serial link to the peer\n");
            return 1;
        }
        viaLink = [&](uint8_t t) { return linkEcho(link, t); };
        microsPerTrip(viaLink, 0.05);
        linkTimes.push_back(microsPerTrip(viaLink, seconds));
        if (i == 0) {
            serialIdle = sIdleCpuShare(1.0);
            serialAfterIdle = sLatencyAfterIdle(link);
        }
        aLink_Destroy(&link);
        fd = sOpenPty(serialPeer.ptyPath);
        if (fd < 0) {
            fprintf(stderr, "cannot open %s\n", serialPeer.ptyPath.c_str());
            return 1;
        }
        RoundTrip viaPty = [&](uint8_t t) { return sPtyExchange(fd, t); };
        microsPerTrip(viaPty, 0.05);
        bareTimes.push_back(microsPerTrip(viaPty, seconds));
        close(fd);
    }
    if (!sReport("link request/reply, serial pty", linkTimes, bareTimes, "bare pty"))
        ++failures;
    printf("  idle serial:  %8.1f %% of one processor\n", serialIdle * 100);
    printf("  after idle:   %8.0f us round trip (median of 25)\n", serialAfterIdle);
    return failures == 0 ? 0 : 1;
}
