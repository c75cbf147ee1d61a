// The bare cost of a firmware transfer in data packets over TCP/IP, without the device library:
// one connection a module, each a thread of its own, that writes an upgrade data packet of 26
// bytes and reads until the module's answer to it before writing the next, as the transfer
// does. All connections start together. The baseline of tests/bench/update_many_bench.py: how
// much longer a bare client takes with many modules at once than with one.
//   tcp_data_probe ROUND_TRIPS PORT [PORT...]
// Prints "wall_s=W cpu_s=C" (the time until the last connection finished, and the processor
// time of this process); exit 1 on a failure.
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "BenchEcho.h"

namespace {

const uint8_t kUpgradeCommand = 0x5F;
const uint8_t kUpgradeData = 1;
const size_t kPiece = 26;
const int kReadTimeoutMs = 5000;

// Reads packets (address, length, data) off the connection until the answer to a data
// packet of kPiece bytes has come; other packets (heartbeats) are skipped.
class PacketReader {
public:
    explicit PacketReader(int descriptor) : fd(descriptor) {}

    bool awaitDataAnswer() {
        for (;;) {
            while (count - start >= 2 && count - start >= 2u + buffer[start + 1]) {
                const uint8_t *p = buffer + start;
                start += 2u + p[1];
                if (p[0] == kEchoModule && p[1] == 3 && p[2] == kUpgradeCommand &&
                    p[3] == kUpgradeData)
                    return p[4] == kPiece;
            }
            if (start > 0) {
                std::copy(buffer + start, buffer + count, buffer);
                count -= start;
                start = 0;
            }
            ssize_t n = recv(fd, buffer + count, sizeof buffer - count, 0);
            if (n <= 0)
                return false;
            count += static_cast<size_t>(n);
        }
    }

private:
    int fd;
    uint8_t buffer[4096];
    size_t start = 0, count = 0;
};

struct StartLine {
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;
};

bool sTransfer(int fd, long roundTrips, StartLine &line) {
    timeval timeout{kReadTimeoutMs / 1000, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    {
        std::unique_lock<std::mutex> lock(line.mutex);
        line.cv.wait(lock, [&] { return line.open; });
    }
    PacketReader reader(fd);
    uint8_t packet[2 + 2 + kPiece] = {kEchoModule, 2 + kPiece, kUpgradeCommand, kUpgradeData};
    for (long i = 0; i < roundTrips; ++i) {
        for (size_t j = 0; j < kPiece; ++j)
            packet[4 + j] = static_cast<uint8_t>(i + j);
        if (send(fd, packet, sizeof packet, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof packet))
            return false;
        if (!reader.awaitDataAnswer())
            return false;
    }
    return true;
}

double sProcessorSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: tcp_data_probe ROUND_TRIPS PORT [PORT...]\n");
        return 2;
    }
    const long roundTrips = atol(argv[1]);
    std::vector<int> connections;
    for (int i = 2; i < argc; ++i) {
        int fd = connectLoopback(static_cast<uint16_t>(atoi(argv[i])));
        if (fd < 0) {
            fprintf(stderr, "tcp_data_probe: cannot connect to port %s\n", argv[i]);
            return 1;
        }
        connections.push_back(fd);
    }
    StartLine line;
    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    for (int fd : connections)
        threads.emplace_back([&, fd] {
            if (!sTransfer(fd, roundTrips, line))
                failed++;
        });
    const double cpuBefore = sProcessorSeconds();
    const auto started = std::chrono::steady_clock::now();
    {
        std::lock_guard<std::mutex> lock(line.mutex);
        line.open = true;
    }
    line.cv.notify_all();
    for (auto &t : threads)
        t.join();
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const double cpu = sProcessorSeconds() - cpuBefore;
    for (int fd : connections)
        close(fd);
    if (failed) {
        fprintf(stderr, "tcp_data_probe: %d transfers lost an answer\n", failed.load());
        return 1;
    }
    printf("wall_s=%.4f cpu_s=%.4f\n", wall, cpu);
    return 0;
}
