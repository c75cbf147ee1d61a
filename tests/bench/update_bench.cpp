// Firmware transfer speed into the module peer over TCP, three ways: data packets (26 bytes
// per round trip), UEI byte strings (one string per chunk of the device's block size) and
// UEI byte strings with pooled packets; then a 4 MiB image with pooled byte strings, and the
// peak memory of that update.
//
// Each way is compared with the same exchange replayed on a bare socket to the same peer, so
// that the peer's own work (a byte-string round trip carries about 40 packets, which the peer
// takes apart one by one) weighs on both sides. A recording run goes through a small TCP
// proxy inside the benchmark that logs every packet in the order it relays them; the log is
// grouped into round trips (the host's packets, then the device's packets up to the next host
// packet). A replay puts the peer into the state the transfer started from (the same control
// commands, then the entity's set-up queries, untimed), writes each round trip's host packets
// on a socket of its own (one write per packet, or one per round trip where the link pools
// packets), and reads until that round trip's device packets are in, checking them byte for
// byte against the recording. The proxy is never in a measured path: transfers run on the
// module's direct link and replays on a bare socket, in alternation, and each side's best time
// counts. Each way also keeps a row against the peer's bare round trip (a 26-byte echo on a
// bare socket, measured right before and after the transfer) times the round trips the peer
// answered.
//
//   update_bench [IMAGE_KIB] [LARGE_IMAGE_KIB]      (defaults 256 and 4096)
//
// The time covers PREPARE, data, SUM and WRITE of every firmware block; the reboot wait
// that follows an update is not part of it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../common/ModulePeerProcess.h"
#include "BenchEcho.h"
#include "BenchRow.h"
#include "BirdFile.h"
#include "Link.h"
#include "Log.h"
#include "Module.h"
#include "UpdaterEntity.h"

using Veltrona::Corvantis::aFabricConfig;
using Veltrona::Corvantis::Link;
using Veltrona::Corvantis::Module;
using clock_type = std::chrono::steady_clock;

namespace {

const uint32_t kSerial = 0x0BE7C400;
const uint16_t kBlockSize = 1024;
const int kEchoRounds = 2000;
const int kAdjacentRounds = 1000;
const uint8_t kModuleAddress = 6; // the module peer's default address
const uint8_t kDebugCommand = 0x17;
const uint8_t kMaxData = 28;      // largest data size of a packet
const int kReplyTimeoutMs = 5000; // a replay that waits longer for an answer has failed

class QuietDisplay : public UpdaterDisplayInterface {
public:
    void display_progress(bool) override {}
    void update_progress(double, const char *) override {}
    void update_spinner(bool, const char *) override {}
    void info_message(const char *) override {}
    void error_message(const char *) override {}
};

long procStatusKiB(const char *key) {
    FILE *f = fopen("/proc/self/status", "r");
    if (!f)
        return -1;
    char line[256];
    long value = -1;
    std::string format = std::string(key) + ": %ld kB";
    while (fgets(line, sizeof(line), f))
        if (sscanf(line, format.c_str(), &value) == 1)
            break;
    fclose(f);
    return value;
}

// Linux starts a new peak (VmHWM) at the current size.
void resetPeak() {
    FILE *f = fopen("/proc/self/clear_refs", "w");
    if (f) {
        fputs("5", f);
        fclose(f);
    }
}

double secondsSince(clock_type::time_point start) {
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

// Processor time of this process (all its threads) and its threads' switches: how much of
// the machine the host side takes while the peer works, how often its threads sleep
// (voluntary) and how often they are pushed off a processor (involuntary).
struct HostUse {
    double cpuMs = 0;
    long sleeps = 0, preempted = 0;
};

HostUse hostUse() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    HostUse use;
    use.cpuMs = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
                (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
    use.sleeps = usage.ru_nvcsw;
    use.preempted = usage.ru_nivcsw;
    return use;
}

HostUse hostUseSince(const HostUse &start) {
    HostUse now = hostUse();
    now.cpuMs -= start.cpuMs;
    now.sleeps -= start.sleeps;
    now.preempted -= start.preempted;
    return now;
}

std::string describe(const HostUse &use) {
    char text[128];
    snprintf(text, sizeof text, "host processor %6.1f ms, %6ld sleeps, %5ld preempted", use.cpuMs,
             use.sleeps, use.preempted);
    return text;
}

bool makeBird(const std::string &path, unsigned kib) {
    std::string command = "python3 '" + std::string(PEERS_DIR) + "/birdfile.py' make '" + path +
                          "' --build 1 --version 2.12.4 --serial 0BE7C400 --model AnalogScope "
                          "--firmware-random " +
                          std::to_string(kib * 1024) + "@0";
    return std::system(command.c_str()) == 0;
}

std::map<std::string, std::string> words(const std::string &answer) {
    std::map<std::string, std::string> out;
    std::istringstream in(answer);
    std::string word;
    while (in >> word) {
        auto eq = word.find('=');
        if (eq != std::string::npos)
            out[word.substr(0, eq)] = word.substr(eq + 1);
    }
    return out;
}

long peerReplies(ModulePeerProcess &peer) {
    return std::atol(words(peer.control("upgrade-status"))["replies"].c_str());
}

std::string hexImage(const uint8_t *image, size_t length) {
    std::string text;
    char byte[4];
    for (size_t i = 0; i < length; ++i) {
        snprintf(byte, sizeof byte, i ? " %02X" : "%02X", image[i]);
        text += byte;
    }
    return text;
}

// Whether the peer's flash holds the image's firmware blocks byte for byte.
bool flashMatches(ModulePeerProcess &peer, const BirdFile &image, const std::string &dump) {
    auto answer = words(peer.control("flash-dump " + dump));
    std::ifstream in(dump, std::ios::binary);
    std::string flash((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::remove(dump.c_str());
    unsigned long base = std::strtoul(answer["base"].c_str(), nullptr, 16);
    for (const BirdBlock &block : image.FindBlocks(BirdFile::BLOCK_FIRMWARE)) {
        size_t offset = block.address - base;
        size_t length = block.length - 4;
        if (offset + length > flash.size() ||
            flash.compare(offset, length, reinterpret_cast<const char *>(block.data + 4), length) !=
                0)
            return false;
    }
    return true;
}

// Mean time of one echo round trip in microseconds; negative when an echo fails.
double bareRoundTripUs(Module &module, int rounds) {
    uint8_t echo[26];
    for (size_t i = 0; i < sizeof echo; ++i)
        echo[i] = static_cast<uint8_t>(i * 13 + 1);
    auto start = clock_type::now();
    for (int i = 0; i < rounds; ++i)
        if (module.debug(echo, sizeof echo) != aErrNone)
            return -1;
    return secondsSince(start) * 1e6 / rounds;
}

bool sendAll(int fd, const uint8_t *data, size_t length) {
    while (length > 0) {
        ssize_t n = send(fd, data, length, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

// The same echo on a bare socket of its own to the peer: the wire and the peer without the
// host's link engine. Mean microseconds per round trip; negative on a failure.
double bareSocketRoundTripUs(uint16_t port, int rounds) {
    int fd = connectLoopback(port);
    if (fd < 0)
        return -1;
    uint8_t request[29] = {kModuleAddress, 27, kDebugCommand};
    for (size_t i = 0; i < 26; ++i)
        request[3 + i] = static_cast<uint8_t>(i * 13 + 1);
    auto start = clock_type::now();
    for (int i = 0; i < rounds; ++i) {
        if (!sendAll(fd, request, sizeof request)) {
            close(fd);
            return -1;
        }
        uint8_t reply[sizeof request];
        size_t got = 0;
        while (got < sizeof reply) {
            ssize_t n = recv(fd, reply + got, sizeof reply - got, 0);
            if (n <= 0) {
                close(fd);
                return -1;
            }
            got += static_cast<size_t>(n);
        }
    }
    double us = secondsSince(start) * 1e6 / rounds;
    close(fd);
    return us;
}

// --- Recording and replaying the exchange of a transfer ------------------------------------

// Part of a transfer's exchange as round trips: each is a run of packets from the host and the
// device's packets up to the next host packet. Packet images (address, data size, data) lie
// back to back per side.
struct Exchange {
    struct Trip {
        size_t hostEnd = 0, deviceEnd = 0; // where the trip's images end in host / device
        unsigned hostPackets = 0, devicePackets = 0;
    };
    std::vector<uint8_t> host, device;
    std::vector<Trip> trips;
};

// What a recording run leaves for the replays: the set-up exchange of the upgrade entity
// (UEI and pooled-packet queries), untimed, and the timed part.
struct Recording {
    Exchange setup, timed;
    long peerReplies = 0; // answers the peer counted in the timed part
};

// A TCP proxy on the loopback between one link and the peer. Its thread relays both byte
// streams and splits them into packets (the sync packets at connect and their empty answers
// are packets like any other); it logs each complete packet before relaying the bytes that
// complete it, so an answer is always logged after the request it answers.
class RecordingProxy {
public:
    RecordingProxy() = default;
    RecordingProxy(const RecordingProxy &) = delete;
    RecordingProxy &operator=(const RecordingProxy &) = delete;
    ~RecordingProxy() { stop(); }

    bool start(uint16_t peerPort) {
        m_peerPort = peerPort;
        m_listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof addr;
        if (m_listener < 0 || bind(m_listener, reinterpret_cast<sockaddr *>(&addr), length) != 0 ||
            listen(m_listener, 2) != 0 ||
            getsockname(m_listener, reinterpret_cast<sockaddr *>(&addr), &length) != 0 ||
            pipe(m_wake) != 0)
            return false;
        m_port = ntohs(addr.sin_port);
        m_thread = std::thread([this] { run(); });
        return true;
    }

    void stop() {
        if (m_thread.joinable()) {
            const char byte = 0;
            ssize_t woken = write(m_wake[1], &byte, 1);
            (void)woken; // a fresh pipe takes one byte
            m_thread.join();
        }
        closePair();
        for (int *fd : {&m_listener, &m_wake[0], &m_wake[1]})
            if (*fd >= 0) {
                close(*fd);
                *fd = -1;
            }
    }

    uint16_t port() const { return m_port; }

    // The number of packets logged so far: where one part of the exchange ends.
    size_t mark() {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_log.size();
    }

    // The packets logged between two marks as round trips; false with the reason when they
    // cannot be replayed.
    bool cut(size_t from, size_t to, Exchange &out, std::string &error) {
        std::lock_guard<std::mutex> hold(m_lock);
        if (!m_failure.empty()) {
            error = m_failure;
            return false;
        }
        out = Exchange();
        for (size_t i = from; i < to && i < m_log.size(); ++i) {
            const Logged &packet = m_log[i];
            const uint8_t *image = &m_bytes[packet.offset];
            const size_t length = 2u + image[1];
            if (packet.fromHost) {
                if (out.trips.empty() || out.trips.back().devicePackets > 0) {
                    out.trips.emplace_back();
                    out.trips.back().deviceEnd = out.device.size();
                }
                out.host.insert(out.host.end(), image, image + length);
                out.trips.back().hostEnd = out.host.size();
                ++out.trips.back().hostPackets;
            } else {
                if (out.trips.empty()) {
                    error = "the device sent " + hexImage(image, length) +
                            " before the host sent anything";
                    return false;
                }
                out.device.insert(out.device.end(), image, image + length);
                out.trips.back().deviceEnd = out.device.size();
                ++out.trips.back().devicePackets;
            }
        }
        return true;
    }

    void clear() {
        std::lock_guard<std::mutex> hold(m_lock);
        m_log.clear();
        m_bytes.clear();
    }

private:
    struct Logged {
        size_t offset; // of the image in m_bytes
        bool fromHost;
    };
    enum Side { kHost = 0, kDevice = 1 };

    void run() {
        for (;;) {
            pollfd fds[4] = {{m_wake[0], POLLIN, 0}, {m_listener, POLLIN, 0}};
            nfds_t count = 2;
            if (m_host >= 0) {
                fds[count++] = {m_host, POLLIN, 0};
                fds[count++] = {m_device, POLLIN, 0};
            }
            if (poll(fds, count, -1) < 0)
                continue;
            if (fds[0].revents)
                return;
            if (fds[1].revents & POLLIN) {
                acceptLink(); // the events below belong to the pair it may have replaced
                continue;
            }
            if (count > 2 && fds[2].revents && !relay(m_host, m_device, kHost))
                closePair();
            else if (count > 2 && fds[3].revents && !relay(m_device, m_host, kDevice))
                closePair();
        }
    }

    // A link connects: the proxy opens its own connection to the peer. A new link replaces
    // the one before.
    void acceptLink() {
        int host = accept(m_listener, nullptr, nullptr);
        if (host < 0)
            return;
        closePair();
        int one = 1;
        setsockopt(host, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        int device = connectLoopback(m_peerPort);
        if (device < 0) {
            close(host);
            return;
        }
        m_host = host;
        m_device = device;
    }

    void closePair() {
        for (int *fd : {&m_host, &m_device})
            if (*fd >= 0) {
                close(*fd);
                *fd = -1;
            }
        m_partial[kHost].clear();
        m_partial[kDevice].clear();
    }

    bool relay(int from, int to, Side side) {
        ssize_t n = recv(from, m_buffer, sizeof m_buffer, 0);
        if (n <= 0)
            return false;
        logPackets(side, m_buffer, static_cast<size_t>(n));
        return sendAll(to, m_buffer, static_cast<size_t>(n));
    }

    // Splits a side's bytes into packets, keeping an incomplete packet for its next bytes.
    void logPackets(Side side, const uint8_t *data, size_t length) {
        std::vector<uint8_t> &partial = m_partial[side];
        partial.insert(partial.end(), data, data + length);
        std::lock_guard<std::mutex> hold(m_lock);
        size_t at = 0;
        while (partial.size() - at >= 2) {
            const size_t size = partial[at + 1];
            if (size > kMaxData) {
                if (m_failure.empty())
                    m_failure =
                        std::string(side == kHost ? "host" : "device") +
                        " bytes that are no packet: " +
                        hexImage(&partial[at], partial.size() - at < 8 ? partial.size() - at : 8);
                at = partial.size();
                break;
            }
            if (partial.size() - at < size + 2)
                break;
            m_log.push_back({m_bytes.size(), side == kHost});
            m_bytes.insert(m_bytes.end(), partial.begin() + at, partial.begin() + at + size + 2);
            at += size + 2;
        }
        partial.erase(partial.begin(), partial.begin() + at);
    }

    uint16_t m_peerPort = 0, m_port = 0;
    int m_listener = -1, m_host = -1, m_device = -1;
    int m_wake[2] = {-1, -1};
    std::thread m_thread;
    uint8_t m_buffer[65536];
    std::vector<uint8_t> m_partial[2];
    std::mutex m_lock; // guards what follows: the main thread marks and cuts the log
    std::vector<Logged> m_log;
    std::vector<uint8_t> m_bytes;
    std::string m_failure;
};

// Plays the host's side of an exchange on a socket and checks that the device answers each
// round trip with the recorded packets. Packets are counted by their length bytes, whatever
// the pieces the socket delivers them in.
bool replay(int fd, const Exchange &exchange, bool oneWritePerTrip, std::string &error) {
    std::vector<uint8_t> in(65536);
    size_t have = 0, used = 0;
    size_t hostAt = 0, deviceAt = 0;
    for (size_t t = 0; t < exchange.trips.size(); ++t) {
        const Exchange::Trip &trip = exchange.trips[t];
        const uint8_t *host = exchange.host.data();
        if (oneWritePerTrip) {
            if (!sendAll(fd, host + hostAt, trip.hostEnd - hostAt)) {
                error = "send failed";
                return false;
            }
        } else {
            for (size_t at = hostAt; at < trip.hostEnd; at += 2u + host[at + 1])
                if (!sendAll(fd, host + at, 2u + host[at + 1])) {
                    error = "send failed";
                    return false;
                }
        }
        hostAt = trip.hostEnd;
        for (unsigned k = 0; k < trip.devicePackets; ++k) {
            while (have - used < 2 || have - used < 2u + in[used + 1]) {
                if (used > 0 && have == in.size()) {
                    std::memmove(in.data(), in.data() + used, have - used);
                    have -= used;
                    used = 0;
                }
                ssize_t n = recv(fd, in.data() + have, in.size() - have, 0);
                if (n <= 0) {
                    error = "no answer in round trip " + std::to_string(t + 1) + " of " +
                            std::to_string(exchange.trips.size());
                    return false;
                }
                have += static_cast<size_t>(n);
            }
            const size_t length = 2u + in[used + 1];
            if (deviceAt + length > trip.deviceEnd ||
                std::memcmp(&in[used], &exchange.device[deviceAt], length) != 0) {
                const size_t recorded = trip.deviceEnd - deviceAt;
                error = "round trip " + std::to_string(t + 1) + " of " +
                        std::to_string(exchange.trips.size()) + ": the device answered " +
                        hexImage(&in[used], length) + ", recorded " +
                        hexImage(&exchange.device[deviceAt], recorded < length ? recorded : length);
                return false;
            }
            used += length;
            deviceAt += length;
        }
        if (used == have)
            used = have = 0;
    }
    return true;
}

struct Run {
    aErr err = aErrNone;
    double seconds = 0;
    HostUse host; // the host side during the timed part
    long roundTrips = 0;
};

// Where a recording run's parts begin and end in the proxy's log.
struct Marks {
    size_t setup = 0, timed = 0, end = 0;
};

// The peer's state before every transfer of a way: an empty flash, a live loader.
void preparePeer(ModulePeerProcess &peer, bool uei, bool pooled) {
    peer.ok("flash-clear");
    peer.ok("upgrade-mode loader");
    peer.ok(std::string("upgrade-uei ") + (uei ? "on" : "off"));
    peer.ok(std::string("upgrade-pooled ") + (pooled ? "on" : "off"));
}

// One firmware phase without the reboot: PREPARE and the chunks of every firmware block. With
// a recorder, marks where the set-up and the timed part begin and end in its log.
Run transfer(ModulePeerProcess &peer, Module &module, const BirdFile &image, bool uei, bool pooled,
             RecordingProxy *recorder = nullptr, Marks *marks = nullptr) {
    Run run;
    preparePeer(peer, uei, pooled);
    // A link keeps pooled packets on from an earlier transfer that switched them on.
    if (Link *link = module.getLink())
        link->enablePooledPackets(false);
    QuietDisplay display;
    UpdaterEntity entity;
    if (recorder)
        marks->setup = recorder->mark();
    entity.init(&module, 0, true, false);
    if (uei && entity.CheckUEIDataSupport() == aErrNone && pooled)
        entity.CheckPooledPacketsSupport();
    peer.ok("upgrade-clear");
    if (recorder)
        marks->timed = recorder->mark();
    const HostUse use = hostUse();
    auto start = clock_type::now();
    for (const BirdBlock &block : image.FindBlocks(BirdFile::BLOCK_FIRMWARE)) {
        uint16_t size = 0;
        run.err = entity.TransferPrepare(block.data, block.length, block.flags, size);
        if (run.err == aErrNone)
            run.err = entity.FirmwareTransfer(block.data, block.length, size, display);
        if (run.err != aErrNone)
            break;
    }
    run.seconds = secondsSince(start);
    run.host = hostUseSince(use);
    if (recorder)
        marks->end = recorder->mark();
    run.roundTrips = peerReplies(peer);
    return run;
}

// A transfer through the proxy; its exchange goes into out.
bool record(RecordingProxy &proxy, ModulePeerProcess &peer, Module &module, const BirdFile &image,
            bool uei, bool pooled, const std::string &dump, Recording &out, std::string &error) {
    proxy.clear();
    Marks marks;
    Run run = transfer(peer, module, image, uei, pooled, &proxy, &marks);
    if (run.err != aErrNone || !flashMatches(peer, image, dump)) {
        error = "the recorded transfer failed (error " + std::to_string(run.err) + ")";
        return false;
    }
    out.peerReplies = run.roundTrips;
    bool ok = proxy.cut(marks.setup, marks.timed, out.setup, error) &&
              proxy.cut(marks.timed, marks.end, out.timed, error);
    proxy.clear();
    return ok;
}

struct Replay {
    bool ok = false;
    double seconds = 0;
    HostUse host;
    std::string error;
};

// The recorded exchange on a bare socket to the peer, from the state the transfer started
// in; only the timed part is timed. Fails on an answer that differs from the recording, a
// different number of answers, or a flash without the image.
Replay replayTransfer(ModulePeerProcess &peer, const Recording &recording, const BirdFile &image,
                      bool uei, bool pooled, const std::string &dump) {
    Replay result;
    preparePeer(peer, uei, pooled);
    int fd = connectLoopback(peer.tcpPort);
    if (fd < 0) {
        result.error = "cannot connect to the peer";
        return result;
    }
    timeval timeout{kReplyTimeoutMs / 1000, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    // The set-up went out before the link pooled any packets.
    if (!replay(fd, recording.setup, false, result.error)) {
        result.error = "set-up: " + result.error;
        close(fd);
        return result;
    }
    peer.ok("upgrade-clear");
    const HostUse use = hostUse();
    auto start = clock_type::now();
    bool ok = replay(fd, recording.timed, pooled, result.error);
    result.seconds = secondsSince(start);
    result.host = hostUseSince(use);
    close(fd);
    if (!ok)
        return result;
    const long replies = peerReplies(peer);
    if (replies != recording.peerReplies) {
        result.error = "the peer answered " + std::to_string(replies) + " times, " +
                       std::to_string(recording.peerReplies) + " times to the recorded transfer";
        return result;
    }
    if (!flashMatches(peer, image, dump)) {
        result.error = "the flash does not hold the image after the replay";
        return result;
    }
    result.ok = true;
    return result;
}

// The better of the transfers and the better of the replays of one way.
struct Outcome {
    Run best;
    double echoUs = 0; // bare echo round trip around the best transfer
    double replaySeconds = 0;
    int transfers = 0, replays = 0;
};

// A measured transfer on the module's own link, with bare echoes right before and after it.
bool measureTransfer(ModulePeerProcess &peer, Module &module, const BirdFile &image, bool uei,
                     bool pooled, const std::string &dump, const char *name, Outcome &outcome) {
    const double echo0 = bareSocketRoundTripUs(peer.tcpPort, kAdjacentRounds);
    Run run = transfer(peer, module, image, uei, pooled);
    const double echo1 = bareSocketRoundTripUs(peer.tcpPort, kAdjacentRounds);
    const bool same = run.err == aErrNone && flashMatches(peer, image, dump);
    printf("  %-26s transfer %7.1f ms (%s), %ld round trips, flash %s\n", name, run.seconds * 1e3,
           describe(run.host).c_str(), run.roundTrips, same ? "ok" : "WRONG");
    if (!same || echo0 < 0 || echo1 < 0) {
        fprintf(stderr, "%s: transfer error %d%s\n", name, (int)run.err,
                echo0 < 0 || echo1 < 0 ? ", bare echo failed" : "");
        return false;
    }
    if (outcome.transfers++ == 0 || run.seconds < outcome.best.seconds) {
        outcome.best = run;
        outcome.echoUs = (echo0 + echo1) / 2;
    }
    return true;
}

bool measureReplay(ModulePeerProcess &peer, const Recording &recording, const BirdFile &image,
                   bool uei, bool pooled, const std::string &dump, const char *name,
                   Outcome &outcome) {
    Replay replayed = replayTransfer(peer, recording, image, uei, pooled, dump);
    if (!replayed.ok) {
        fprintf(stderr, "%s: replay: %s\n", name, replayed.error.c_str());
        return false;
    }
    printf("  %-26s replay   %7.1f ms (%s), %zu round trips\n", name, replayed.seconds * 1e3,
           describe(replayed.host).c_str(), recording.timed.trips.size());
    if (outcome.replays++ == 0 || replayed.seconds < outcome.replaySeconds)
        outcome.replaySeconds = replayed.seconds;
    return true;
}

void printRows(const std::string &what, const Outcome &outcome, const Recording &recording,
               const char *goal) {
    const double ours = outcome.best.seconds;
    const double replayed = outcome.replaySeconds;
    const double echoes = outcome.best.roundTrips * outcome.echoUs / 1e6;
    printf("%-50s %9.1f ms  replay %9.1f ms (x %.2f)  echoes %9.1f ms (x %.2f)\n", what.c_str(),
           ours * 1e3, replayed * 1e3, ours / replayed, echoes * 1e3, ours / echoes);
    benchRow(what, benchFigure(ours * 1e3, "ms"),
             benchFigure(replayed * 1e3, "ms") + " (" +
                 std::to_string(recording.timed.trips.size()) +
                 " round trips replayed on a bare socket)",
             replayed > 0 ? ours / replayed : 0, goal);
    benchRow(what + ", vs 26-byte echo", benchFigure(ours * 1e3, "ms"),
             benchFigure(echoes * 1e3, "ms") + " (" + std::to_string(outcome.best.roundTrips) +
                 " x " + benchFigure(outcome.echoUs, "us") + ")",
             echoes > 0 ? ours / echoes : 0, "-");
}

} // namespace

int main(int argc, char **argv) {
    const unsigned imageKiB = argc > 1 ? (unsigned)std::atoi(argv[1]) : 256;
    const unsigned largeKiB = argc > 2 ? (unsigned)std::atoi(argv[2]) : 4096;
    // Only the final failure lines of a transfer, as without -X.
    Log::SetOutput(stderr);

    char dirTemplate[] = "/tmp/updbenchXXXXXX";
    if (!mkdtemp(dirTemplate))
        return 1;
    const std::string dir = dirTemplate;
    const std::string small = dir + "/small.bird", large = dir + "/large.bird";
    const std::string dump = dir + "/flash.bin";
    if (!makeBird(small, imageKiB) || !makeBird(large, largeKiB)) {
        fprintf(stderr, "could not build the BIRD files\n");
        return 1;
    }

    ModulePeerProcess peer;
    ModulePeerProcess::Options options;
    options.serial = kSerial;
    if (!peer.start(options) || !peer.ok("system on") || !peer.ok("upgrade on") ||
        !peer.ok("upgrade-block-size " + std::to_string(kBlockSize))) {
        fprintf(stderr, "could not start the module peer\n");
        return 1;
    }
    Module module(2, 0);
    aFabricConfig config;
    config.enabled = false;
    config.fallback = false;
    linkSpec spec{};
    spec.type = TCPIP;
    spec.serial_num = kSerial;
    spec.ip_address = htonl(INADDR_LOOPBACK);
    spec.ip_port = peer.tcpPort;
    if (module.setConfig(config) != aErrNone || module.connectFromSpec(spec) != aErrNone) {
        fprintf(stderr, "could not connect to the module peer\n");
        return 1;
    }

    // The peer's bare round trip on this link: an echo of 26 bytes (a full data piece) and
    // its answer, after a warm-up.
    if (bareRoundTripUs(module, 200) < 0) {
        fprintf(stderr, "echo failed\n");
        return 1;
    }
    const double linkEchoUs = bareRoundTripUs(module, kEchoRounds);
    bareSocketRoundTripUs(peer.tcpPort, 200);
    const double bareBefore = bareSocketRoundTripUs(peer.tcpPort, kEchoRounds);
    if (bareBefore < 0) {
        fprintf(stderr, "bare echo failed\n");
        return 1;
    }
    printf("Firmware transfer of a %u KiB image into the module peer over TCP (block size %u)\n",
           imageKiB, kBlockSize);
    printf("peer's bare round trip (26-byte echo, %d rounds): %.1f us on a bare socket, "
           "%.1f us through the link\n\n",
           kEchoRounds, bareBefore, linkEchoUs);

    struct Way {
        const char *name;
        bool uei, pooled;
        bool large;
    } ways[] = {{"data packets", false, false, false},
                {"UEI byte strings", true, false, false},
                {"UEI byte strings + pooled", true, true, false},
                {"UEI byte strings + pooled", true, true, true}};
    const size_t kWays = sizeof ways / sizeof ways[0];
    Outcome outcomes[kWays];
    int failures = 0;

    // Peak memory of one update of the large image: load, serial-number patch, transfer. It
    // runs first, before the recordings fill the heap, and is the large image's first
    // measured transfer.
    const long before = procStatusKiB("VmRSS");
    resetPeak();
    {
        BirdFile big(large);
        big.ReplaceSerialNumber(kSerial);
        printf("%u KiB image, first transfer (peak memory):\n", largeKiB);
        if (!measureTransfer(peer, module, big, true, true, dump, ways[3].name, outcomes[3]))
            ++failures;
    }
    const long peak = procStatusKiB("VmHWM");
    printf("resident memory before: %ld KiB, peak during the update: %ld KiB (+%ld KiB)\n\n",
           before, peak, peak - before);

    // The recording runs: the same module through the proxy.
    BirdFile image(small);
    BirdFile big(large);
    big.ReplaceSerialNumber(kSerial);
    Recording recordings[kWays];
    {
        // The link table knows one link per device: the module leaves its direct link for
        // the recording and comes back to it afterwards.
        RecordingProxy proxy;
        module.disconnect();
        bool proxied = proxy.start(peer.tcpPort);
        if (proxied) {
            linkSpec through = spec;
            through.ip_port = proxy.port();
            proxied = module.connectFromSpec(through) == aErrNone;
        }
        if (!proxied) {
            fprintf(stderr, "could not connect through the recording proxy\n");
            ++failures;
        } else {
            printf("recorded through the proxy:\n");
        }
        for (size_t i = 0; i < kWays && failures == 0; ++i) {
            const Way &way = ways[i];
            std::string error;
            if (!record(proxy, peer, module, way.large ? big : image, way.uei, way.pooled, dump,
                        recordings[i], error)) {
                fprintf(stderr, "%s: recording: %s\n", way.name, error.c_str());
                ++failures;
                break;
            }
            const Exchange &timed = recordings[i].timed;
            unsigned long hostPackets = 0, devicePackets = 0;
            for (const Exchange::Trip &trip : timed.trips) {
                hostPackets += trip.hostPackets;
                devicePackets += trip.devicePackets;
            }
            printf("  %-26s %6zu round trips: %lu host packets (%zu bytes), %lu device packets; "
                   "set-up %zu round trips; peer answers %ld\n",
                   way.name, timed.trips.size(), hostPackets, timed.host.size(), devicePackets,
                   recordings[i].setup.trips.size(), recordings[i].peerReplies);
        }
        module.disconnect();
        proxy.stop();
    }
    if (module.connectFromSpec(spec) != aErrNone || bareRoundTripUs(module, 200) < 0) {
        fprintf(stderr, "could not connect to the module peer again\n");
        ++failures;
    }

    // Transfers and replays in alternation, so that a change of the machine's load weighs on
    // both sides alike: five of each for the small image, two for the large one (its first
    // transfer was the one above).
    printf("\ntransfers on the link, replays on a bare socket:\n");
    for (size_t i = 0; i < kWays && failures == 0; ++i) {
        const Way &way = ways[i];
        const BirdFile &file = way.large ? big : image;
        const char *plan = way.large ? "rtr" : "trtrtrtrtr";
        for (const char *step = plan; *step && failures == 0; ++step) {
            bool ok = *step == 't' ? measureTransfer(peer, module, file, way.uei, way.pooled, dump,
                                                     way.name, outcomes[i])
                                   : measureReplay(peer, recordings[i], file, way.uei, way.pooled,
                                                   dump, way.name, outcomes[i]);
            if (!ok)
                ++failures;
        }
    }
    if (failures == 0) {
        printf("\n");
        for (size_t i = 0; i < kWays; ++i) {
            const unsigned kib = ways[i].large ? largeKiB : imageKiB;
            printRows(std::to_string(kib) + " KiB update, TCP, " + ways[i].name, outcomes[i],
                      recordings[i], i == 1 ? "<=1.25" : "-");
        }
        benchRow(std::to_string(largeKiB) + " KiB update, peak memory above the process",
                 benchFigure(peak - before, "KiB"), benchFigure(largeKiB, "KiB") + " image",
                 double(peak - before) / largeKiB, "-");
    }

    module.disconnect();
    peer.stop();
    std::remove(small.c_str());
    std::remove(large.c_str());
    rmdir(dir.c_str());
    return failures == 0 ? 0 : 1;
}
