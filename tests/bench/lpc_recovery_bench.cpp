// LPC recovery speed: writes an image of IMAGE_KIB (default 256) into the ISP boot-ROM peer
// pacing its line at 115200 baud (tests/peers/lpc_isp_rom.py --baud), and prints the time of
// the flash writing (unlock, prepare, erase, every piece staged and copied, run) next to the
// time the bytes it moved need on the wire at that rate, both directions, as the peer counted
// them (UU-encoded data, commands, checksums, return codes and verdicts; 10 bits a byte), plus
// the time the chip itself works on erases and copies (data-sheet times, which no host can
// shorten). The goal is at most 1.15 times that baseline; the ratio to the wire time alone is
// printed as well.
//
//   lpc_recovery_bench [IMAGE_KIB]
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "BenchRow.h"
#include "BirdFile.h"
#include "UpdaterRecovery.h"

namespace {

const unsigned kBaud = 115200;
const double kGoal = 1.15;

class QuietDisplay : public UpdaterDisplayInterface {
public:
    void display_progress(bool) override {}
    void update_progress(double, const char *) override {}
    void update_spinner(bool, const char *) override {}
    void info_message(const char *) override {}
    void error_message(const char *text) override { fprintf(stderr, "%s\n", text); }
};

// The peer as a child process; its first line names the terminal.
struct RomPeer {
    pid_t pid = -1;
    std::string port;

    bool start(const std::string &log) {
        int out[2];
        if (pipe(out) != 0)
            return false;
        pid = fork();
        if (pid == 0) {
            dup2(out[1], 1);
            close(out[0]);
            std::string script = std::string(PEERS_DIR) + "/lpc_isp_rom.py";
            std::string baud = std::to_string(kBaud);
            execlp("python3", "python3", script.c_str(), "--baud", baud.c_str(), "--log",
                   log.c_str(), (char *)nullptr);
            _exit(127);
        }
        close(out[1]);
        FILE *f = fdopen(out[0], "r");
        char line[512] = {0};
        bool ok = f && fgets(line, sizeof(line), f) && strncmp(line, "PTY ", 4) == 0;
        if (ok) {
            port = std::string(line + 4);
            port.erase(port.find_last_not_of("\r\n") + 1);
        }
        if (f)
            fclose(f);
        return ok;
    }
    void stop() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
            pid = -1;
        }
    }
    ~RomPeer() { stop(); }
};

} // namespace

int main(int argc, char **argv) {
    unsigned kib = argc > 1 ? (unsigned)atoi(argv[1]) : 256;
    char dir[] = "/tmp/lpc-bench-XXXXXX";
    if (!mkdtemp(dir))
        return 1;
    std::string image = std::string(dir) + "/image.bird";
    std::string log = std::string(dir) + "/rom.log";
    std::string make = "python3 " + std::string(PEERS_DIR) + "/birdfile.py make " + image +
                       " --firmware-random " + std::to_string(kib * 1024) + "@0";
    if (system(make.c_str()) != 0) {
        fprintf(stderr, "could not build the image\n");
        return 1;
    }

    RomPeer peer;
    if (!peer.start(log)) {
        fprintf(stderr, "the boot-ROM peer did not start\n");
        return 1;
    }
    QuietDisplay display;
    BirdFile bird(image);
    Fingerprint fingerprint;
    // The boot ROM answers commands once synchronised, as in a recovery.
    if (!_get_fingerprint_lpc(peer.port, kBaud, fingerprint)) {
        fprintf(stderr, "no fingerprint from the peer\n");
        return 1;
    }
    // Only the flash writing counts: the peer notes its byte counters now and at its end.
    kill(peer.pid, SIGUSR1);
    long syncIn = -1, syncOut = -1;
    double syncWork = 0, work = 0;
    std::string line;
    for (int i = 0; i < 500 && syncIn < 0; ++i) {
        usleep(10 * 1000);
        std::ifstream notes(log);
        while (std::getline(notes, line))
            sscanf(line.c_str(), "WIRE %ld %ld %lf", &syncIn, &syncOut, &syncWork);
    }

    auto started = std::chrono::steady_clock::now();
    bool ok = _recover_firmware_lpc(display, bird, peer.port, kBaud, fingerprint);
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // The tool does not wait for an answer to G; let the peer take it in before counting.
    usleep(200 * 1000);
    peer.stop();

    long in = 0, out = 0;
    std::ifstream counted(log);
    while (std::getline(counted, line))
        sscanf(line.c_str(), "WIRE %ld %ld %lf", &in, &out, &work);
    in -= syncIn;
    out -= syncOut;
    work -= syncWork;
    double wire = (double)(in + out) * 10.0 / kBaud;
    double baseline = wire + work;
    printf("LPC recovery of %u KiB at %u baud: %s\n", kib, kBaud, ok ? "written" : "FAILED");
    printf("  total time %.3f s, wire time %.3f s (host to chip %ld bytes, chip to host %ld "
           "bytes), chip work %.3f s\n",
           seconds, wire, in, out, work);
    printf("  ratio %.3f to wire and chip work (goal <= %.2f), %.3f to the wire alone\n",
           seconds / baseline, kGoal, seconds / wire);
    if (ok)
        benchRow("LPC recovery of " + std::to_string(kib) + " KiB at 115200 baud",
                 benchFigure(seconds, "s"),
                 benchFigure(wire, "s on the wire") + " + " + benchFigure(work, "s chip work"),
                 seconds / baseline, "<=1.15");
    std::string cleanup = std::string("rm -rf ") + dir;
    if (system(cleanup.c_str()) != 0)
        return 1;
    return ok ? 0 : 1;
}
