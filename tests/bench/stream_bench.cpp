// Streaming and packet log costs against the module peer over TCP.
//   stream_bench [samples]
// Prints samples per second delivered to a callback, the median and 99th percentile time from
// a sample's arrival at the link's reader thread to its callback, and the cost of the packet
// log per packet: the same exchange of echo packets with and without the log.
#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "../common/ModulePeerProcess.h"
#include "BenchRow.h"
#include "Corvantis2/objects/Module.h"

using Veltrona::Corvantis::aFabricConfig;
using Veltrona::Corvantis::Link;
using Veltrona::Corvantis::Module;

namespace {

using Clock = std::chrono::steady_clock;

long long sNowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

// Per sample value: when the reader thread stored it in the stream table, and when its
// callback ran.
struct Timing {
    std::vector<long long> arrival;
    std::vector<long long> callback;
    std::atomic<long> calls{0};
};

bool sConnect(Module &module, uint32_t serial, uint16_t port) {
    aFabricConfig config;
    config.enabled = false;
    config.fallback = false;
    module.setConfig(config);
    linkSpec spec{};
    spec.type = TCPIP;
    spec.serial_num = serial;
    spec.ip_address = htonl(INADDR_LOOPBACK);
    spec.ip_port = port;
    return module.connectFromSpec(spec) == aErrNone;
}

double sEchoRun(Module &module, int count) {
    Link *link = module.getLink();
    const uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
        link->sendPacket(6, 0x17, sizeof data, data);
        uint8_t match[1] = {0x17}, length = 1, reply[28];
        link->receivePacket(6, match, &length, reply);
    }
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / count;
}

} // namespace

int main(int argc, char **argv) {
    const int samples = argc > 1 ? std::atoi(argv[1]) : 100000;
    ModulePeerProcess peer;
    ModulePeerProcess::Options options;
    options.serial = 0x5E4C0001;
    options.echo = true;
    if (!peer.start(options)) {
        std::fprintf(stderr, "the module peer did not start\n");
        return 1;
    }
    Module module(2, 0);
    if (!sConnect(module, options.serial, peer.tcpPort)) {
        std::fprintf(stderr, "no connection to the peer\n");
        return 1;
    }
    Link *link = module.getLink();

    // Samples to a callback: the value of sample i is i + 1 (32-bit).
    Timing timing;
    timing.arrival.assign(samples + 2, 0);
    timing.callback.assign(samples + 2, 0);
    struct Ref {
        Timing *timing;
        int samples;
    } ref{&timing, samples};
    auto callback = [](const aPacket *packet, void *reference) -> uint8_t {
        Ref *r = static_cast<Ref *>(reference);
        uint32_t value = 0;
        if (Link::getStreamSample(packet, nullptr, &value, nullptr) == aErrNone &&
            value <= static_cast<uint32_t>(r->samples))
            r->timing->callback[value] = sNowNs();
        r->timing->calls++;
        return 0;
    };
    // The reader thread's arrival stamp: a thread of the benchmark polls the stream table and
    // sees each new value as the reader thread stores it (an upper bound of the arrival time,
    // so the latency is a lower bound within the 20 us polling step).
    if (link->registerStreamCallback(6, 0x10, 5, 1, true, callback, &ref) != aErrNone) {
        std::fprintf(stderr, "subscription refused\n");
        return 1;
    }
    std::atomic<bool> polling{true};
    std::thread poller([&] {
        uint32_t last = 0;
        while (polling.load()) {
            uint32_t value = 0;
            if (link->getStreamValue(6, 0x10, 5, 1, 0, &value) == aErrNone && value != last &&
                value <= static_cast<uint32_t>(samples)) {
                timing.arrival[value] = sNowNs();
                last = value;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(20));
        }
    });
    const auto start = Clock::now();
    peer.control("stream-start " + std::to_string(samples) + " 0 0x10:5:1:3");
    peer.control("stream-wait 600000");
    // Until the last sample's callback ran, or nothing moved for 2 s.
    auto lastMove = Clock::now();
    long previous = -1;
    auto end = Clock::now();
    while (timing.callback[samples] == 0 && Clock::now() - lastMove < std::chrono::seconds(2)) {
        if (timing.calls.load() != previous) {
            previous = timing.calls.load();
            lastMove = end = Clock::now();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (timing.callback[samples] != 0)
        end = Clock::now();
    const double seconds = std::chrono::duration<double>(end - start).count();
    polling = false;
    poller.join();
    link->registerStreamCallback(6, 0x10, 5, 1, false, nullptr, nullptr);

    std::vector<double> latencies;
    for (int i = 1; i <= samples; ++i)
        if (timing.arrival[i] != 0 && timing.callback[i] != 0 &&
            timing.callback[i] >= timing.arrival[i])
            latencies.push_back((timing.callback[i] - timing.arrival[i]) / 1000.0);
    std::sort(latencies.begin(), latencies.end());
    std::printf("samples sent %d, callbacks %ld, %.0f samples/s to the callback\n", samples,
                timing.calls.load(), timing.calls.load() / seconds);
    if (!latencies.empty()) {
        std::printf("arrival to callback (%zu measured): median %.1f us, p99 %.1f us\n",
                    latencies.size(), latencies[latencies.size() / 2],
                    latencies[latencies.size() * 99 / 100]);
        benchRow("streamed samples to a callback", benchFigure(timing.calls.load() / seconds, "/s"),
                 benchFigure(samples / seconds, "/s sent"), timing.calls.load() / (double)samples,
                 "-");
        benchRow("streamed sample, arrival to callback (median, p99)",
                 benchFigure(latencies[latencies.size() / 2], "us"),
                 benchFigure(latencies[latencies.size() * 99 / 100], "us p99"),
                 latencies[latencies.size() / 2] / latencies[latencies.size() * 99 / 100], "-");
    }

    // The packet log's cost: echo round trips (one packet sent, one received) over a link
    // without the log and one with it, to two peers, alternating so that both see the same
    // load of the machine; the medians of the runs are compared.
    ModulePeerProcess logged;
    options.serial = 0x5E4C0002;
    Module other(2, 0);
    if (!logged.start(options) || !sConnect(other, options.serial, logged.tcpPort)) {
        std::fprintf(stderr, "no second peer\n");
        return 1;
    }
    char logPath[] = "/tmp/stream_bench_logXXXXXX";
    int fd = mkstemp(logPath);
    if (fd >= 0)
        close(fd);
    other.enablePacketLog(logPath);
    const int rounds = 500, runs = 9;
    sEchoRun(module, 100);
    sEchoRun(other, 100);
    std::vector<double> without, with;
    for (int run = 0; run < runs; ++run) {
        without.push_back(sEchoRun(module, rounds));
        with.push_back(sEchoRun(other, rounds));
    }
    std::sort(without.begin(), without.end());
    std::sort(with.begin(), with.end());
    const double a = without[runs / 2], b = with[runs / 2];
    other.disconnect();
    module.disconnect();
    std::remove(logPath);
    std::printf("echo round trip (median of %d runs of %d): %.1f us without the packet log, "
                "%.1f us with it (%+.2f us per packet)\n",
                runs, rounds, a, b, (b - a) / 2);
    benchRow("echo round trip with the packet log", benchFigure(b, "us"),
             benchFigure(a, "us without"), b / a, "-");
    logged.stop();
    peer.stop();
    return 0;
}
