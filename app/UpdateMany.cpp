/*
 * Updates several modules at once by starting, for each module, a separate run of this same
 * executable that carries this run's options and that one module. sTargets picks the modules from
 * discovery. sRunAll keeps up to the job limit of runs going and polls their output pipes.
 * sService hands each line to UpdateProgress, which works out the phase and the firmware share,
 * while LiveView shows them. Once both of a run's pipes have ended, the child is waited for and
 * its exit code becomes that module's ModuleOutcome. _update_many then prints a table or a JSON
 * document and picks the exit code.
 */
#include "UpdateMany.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>

// Passed to posix_spawn so that each run gets this process's environment.
extern char **environ;

using Level = UpdaterDisplayInterface::Level;

namespace {

// A file descriptor, closed when it goes.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd(fd) {}
    // The source is left at -1, so its destructor closes nothing.
    Fd(Fd &&other) noexcept : fd(other.release()) {}
    Fd &operator=(Fd &&other) noexcept {
        // Without this guard, a self-move would close the descriptor and then keep -1.
        if (this != &other) {
            close();
            fd = other.release();
        }
        return *this;
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    ~Fd() { close(); }
    int get() const { return fd; }
    // Gives up ownership without closing; the caller must close the returned descriptor.
    int release() {
        int f = fd;
        fd = -1;
        return f;
    }
    void close() {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }

private:
    int fd = -1;
};

// One update run: this program started with its own command line, its two output streams
// read through pipes. A run still going when this goes is stopped and waited for.
class UpdateRun {
public:
    // False when a pipe or the spawn fails; pipes made before the failure are closed by their Fd
    // wrappers on return.
    bool start(const std::vector<std::string> &words) {
        int outPipe[2], errPipe[2];
        // O_CLOEXEC keeps these ends out of every spawned run; the dup2 copies on 1 and 2 lose the
        // flag, so only they survive into the child.
        if (pipe2(outPipe, O_CLOEXEC) != 0)
            return false;
        Fd outRead(outPipe[0]), outWrite(outPipe[1]);
        if (pipe2(errPipe, O_CLOEXEC) != 0)
            return false;
        Fd errRead(errPipe[0]), errWrite(errPipe[1]);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The run's standard input is /dev/null, so it reads nothing from this program's input.
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, outWrite.get(), 1);
        posix_spawn_file_actions_adddup2(&actions, errWrite.get(), 2);
        std::vector<char *> argv;
        for (const std::string &word : words)
            argv.push_back(const_cast<char *>(word.c_str()));
        argv.push_back(nullptr);
        // /proc/self/exe is this same executable on Linux; words[0] only sets argv[0]. posix_spawn
        // returns its error number instead of setting errno.
        int failed = posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (failed != 0) {
            // Keeps the destructor from signalling or waiting on a child that does not exist.
            pid = -1;
            return false;
        }
        // The reading side never waits: one run's silence must not hold the others.
        fcntl(outRead.get(), F_SETFL, O_NONBLOCK);
        fcntl(errRead.get(), F_SETFL, O_NONBLOCK);
        // The write ends are closed when start returns, so the read ends see end of stream once
        // the child and its copies exit.
        out = std::move(outRead);
        err = std::move(errRead);
        return true;
    }
    // SIGTERM, then a blocking wait, so a run dropped early leaves no unreaped child.
    ~UpdateRun() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            wait();
        }
    }
    // The exit code once the run has ended (-1 when it ended by a signal).
    int wait() {
        int status = 0;
        // Retries only when a signal interrupts the wait.
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    Fd out;
    Fd err;
    // Bytes after the last newline, kept until the next read completes the line.
    std::string outText; // what has come but is not a whole line yet
    std::string errText;

private:
    pid_t pid = -1;
};

bool sStartsWith(const std::string &text, const char *prefix) {
    // compare clamps the length to the text, so a text shorter than the prefix compares unequal.
    return text.compare(0, strlen(prefix), prefix) == 0;
}

// One module to update and how its run goes.
struct Slot {
    ModuleOutcome outcome;
    UpdateProgress progress;
    std::unique_ptr<UpdateRun> run;
    // Taken at start, for the outcome's seconds.
    uint64_t startMs = 0;
    // 0 until the firmware phase is first seen; sRateText measures from here.
    uint64_t firmwareStartMs = 0;
    std::string shownPhase; // what the plain output said last
    // -1 so that quarter 0 (the 0% line) is printed first.
    int shownQuarter = -1;
    bool done = false;
};

// True when each serial has a found device without error; an empty list gives true.
bool sAllFound(const std::vector<DeviceInfo> &found, const std::vector<uint32_t> &serials) {
    for (uint32_t serial : serials) {
        bool seen = false;
        for (const DeviceInfo &device : found)
            seen = seen || (device.spec.serial_num == serial && device.error == aErrNone);
        if (!seen)
            return false;
    }
    return true;
}

// The modules -d names (or every one that discovery finds for "all"), with their model and
// build from discovery where it found them, kept to --model when that is given.
std::vector<Slot> sTargets(Updater &updater, const Parameters &parameters) {
    std::vector<DeviceInfo> found;
    if (parameters.routerSerialNumber != 0) {
        // Through a router, only the router's network is searched.
        found = updater.Discover_CVNetwork_Devices(parameters.routerSerialNumber, (linkType)0);
    } else {
        const bool tcp = parameters.transportGiven && parameters.transport == TCPIP;
        // A search for named modules ends once it found them; "all" waits for every answer.
        const std::vector<uint32_t> wanted =
            parameters.allDevices ? std::vector<uint32_t>() : parameters.serialNumbers;
        found = updater.Discover_Devices(tcp ? TCPIP : USB, wanted);
        // Named modules that USB did not find may be on the network, as for one -U.
        if (!parameters.transportGiven && !sAllFound(found, parameters.serialNumbers)) {
            std::vector<uint32_t> missing;
            for (uint32_t serial : wanted)
                if (!sAllFound(found, {serial}))
                    missing.push_back(serial);
            std::vector<DeviceInfo> more = updater.Discover_Devices(TCPIP, missing);
            found.insert(found.end(), more.begin(), more.end());
        }
    }
    std::vector<uint32_t> serials = parameters.serialNumbers;
    if (parameters.allDevices)
        for (const DeviceInfo &device : found)
            if (device.error == aErrNone) {
                bool listed = false;
                for (uint32_t serial : serials)
                    listed = listed || serial == device.spec.serial_num;
                if (!listed)
                    serials.push_back(device.spec.serial_num);
            }
    std::vector<Slot> slots;
    for (uint32_t serial : serials) {
        Slot slot;
        slot.outcome.serial = serial;
        // When a serial was found more than once, the last good match sets the model and build.
        for (const DeviceInfo &device : found)
            if (device.spec.serial_num == serial && device.error == aErrNone) {
                slot.outcome.modelCode = device.spec.model & 0xFF;
                slot.outcome.modelName = Updater::ModelName(device.spec.model);
                slot.outcome.fromBuild = device.build;
            }
        // A module that discovery did not find has an empty model name, so any --model drops it.
        if (!parameters.modelFilter.empty() && slot.outcome.modelName != parameters.modelFilter)
            continue;
        slots.push_back(std::move(slot));
    }
    return slots;
}

// The command line of one module's run: every option given, but for the module choice, the
// number of runs at once and the document form, and that one module.
std::vector<std::string> sRunWords(const Parameters &parameters, uint32_t serial) {
    std::vector<std::string> words = {
        parameters.applicationName.empty() ? std::string("Updater") : parameters.applicationName};
    for (const Parameters::GivenOption &given : parameters.givenOptions) {
        if (given.option == "-d" || given.option == "-j" || given.option == "--model" ||
            given.option == "--json")
            continue;
        words.push_back(given.option);
        if (given.hasValue)
            words.push_back(given.value);
    }
    char text[12];
    // Eight hex digits and the terminator fit in 12 bytes.
    snprintf(text, sizeof text, "%08X", serial);
    words.push_back("-d");
    words.push_back(text);
    return words;
}

// Hands each whole line that came on `fd` to `take`; false once the stream has ended.
template <typename Take> bool sReadLines(Fd &fd, std::string &pending, Take take) {
    char buffer[4096];
    ssize_t n = read(fd.get(), buffer, sizeof buffer);
    // Nothing there yet on a non-blocking pipe is not the end.
    if (n < 0 && (errno == EINTR || errno == EAGAIN))
        return true;
    // End of stream or a read error: an unfinished last line is still handed over, and the
    // descriptor is closed so callers see it at -1.
    if (n <= 0) {
        if (!pending.empty())
            take(pending);
        pending.clear();
        fd.close();
        return false;
    }
    pending.append(buffer, (size_t)n);
    size_t end;
    while ((end = pending.find('\n')) != std::string::npos) {
        take(pending.substr(0, end));
        pending.erase(0, end + 1);
    }
    return true;
}

std::string sPercentText(double fraction) {
    char text[8];
    // Rounded: 0.456 gives " 46%"; "100%" fits the eight bytes.
    snprintf(text, sizeof text, "%3d%%", (int)(fraction * 100.0 + 0.5));
    return text;
}

// Empty until the firmware phase has begun and some time has passed.
std::string sRateText(const Slot &slot, uint64_t now) {
    if (slot.firmwareStartMs == 0 || now <= slot.firmwareStartMs)
        return "";
    double seconds = (double)(now - slot.firmwareStartMs) / 1000.0;
    double rate = (double)slot.progress.bytesWritten() / seconds;
    double fraction = slot.progress.fraction();
    char text[64];
    // Below 1% the estimate is left out, since dividing by a tiny share gives wild numbers.
    if (fraction > 0.01 && fraction < 1.0) {
        // Example: 20 s spent at 0.25 gives 20 × 0.75 / 0.25 = 60 s left.
        double left = seconds * (1.0 - fraction) / fraction;
        snprintf(text, sizeof text, "%.1f KiB/s, %.0f s left", rate / 1024.0, left);
    } else {
        snprintf(text, sizeof text, "%.1f KiB/s", rate / 1024.0);
    }
    return text;
}

// The live view: on a terminal one line a module, drawn again in place; elsewhere a plain
// line when a module enters a phase and at each quarter of its firmware.
class LiveView {
public:
    // Quiet when JSON output is on; redrawing in place only when standard output is a terminal.
    LiveView(UpdaterDisplayInterface &display, bool quiet)
        : display(display), terminal(!quiet && isatty(STDOUT_FILENO)), quiet(quiet) {}

    void show(std::vector<Slot> &slots, bool force) {
        if (quiet)
            return;
        const uint64_t now = _update_clock_ms();
        if (terminal) {
            // At most one redraw every 100 ms unless forced.
            if (!force && now - lastDraw < 100)
                return;
            lastDraw = now;
            std::string text;
            // Moves the cursor back up over the lines drawn last time; each line is then cleared
            // before it is written again.
            if (drawn > 0)
                text += "\033[" + std::to_string(drawn) + "A";
            for (const Slot &slot : slots)
                text += "\r\033[K" + sLine(slot, now) + "\n";
            fputs(text.c_str(), stdout);
            fflush(stdout);
            drawn = slots.size();
            return;
        }
        for (Slot &slot : slots)
            plainLines(slot);
    }

    // Off a terminal every phase a run goes through gets its line, however quickly it passes.
    void noteLine(Slot &slot) {
        if (!quiet && !terminal)
            plainLines(slot);
    }

private:
    static std::string sLine(const Slot &slot, uint64_t now) {
        char head[64];
        snprintf(head, sizeof head, "%08X  %-13.13s  %-10.10s", slot.outcome.serial,
                 slot.outcome.modelName.empty() ? "?" : slot.outcome.modelName.c_str(),
                 slot.progress.phase.c_str());
        std::string line = head;
        // Percent and rate only while the firmware is being written; after the end, the result.
        if (slot.firmwareStartMs != 0 && !slot.done)
            line += "  " + sPercentText(slot.progress.fraction()) + "  " + sRateText(slot, now);
        else if (slot.done)
            line += "  " + slot.outcome.result;
        return line;
    }

    void plainLines(Slot &slot) {
        const std::string &phase = slot.progress.phase;
        // One line each time the phase changes.
        if (phase != slot.shownPhase) {
            slot.shownPhase = phase;
            display.message(Level::Info, "[%08X] %s", slot.outcome.serial, phase.c_str());
        }
        if (phase != "firmware")
            return;
        // Example: 0.6 gives quarter 2, printed as " 50%"; a share of 1.0 gives 100%. Quarters are
        // only printed going up.
        int quarter = (int)(slot.progress.fraction() * 4.0);
        if (quarter > slot.shownQuarter) {
            slot.shownQuarter = quarter;
            display.message(Level::Info, "[%08X] firmware %s", slot.outcome.serial,
                            sPercentText(quarter / 4.0).c_str());
        }
    }

    UpdaterDisplayInterface &display;
    bool terminal;
    bool quiet;
    size_t drawn = 0;
    uint64_t lastDraw = 0;
};

// When the spawn fails, the slot ends at once as failed with no run, so sRunAll counts it as not
// running.
void sStart(Slot &slot, const Parameters &parameters) {
    slot.startMs = _update_clock_ms();
    slot.run.reset(new UpdateRun);
    slot.progress.phase = "starting";
    if (!slot.run->start(sRunWords(parameters, slot.outcome.serial))) {
        slot.run.reset();
        slot.progress.lastError = std::string("Cannot start the update: ") + strerror(errno);
        slot.done = true;
        slot.outcome.result = "failed";
        slot.outcome.error = slot.progress.lastError;
    }
}

// Reads what a run printed; once both of its streams have ended, its outcome.
void sService(Slot &slot, LiveView &view) {
    UpdateRun &run = *slot.run;
    if (run.out.get() >= 0)
        sReadLines(run.out, run.outText, [&](const std::string &line) {
            slot.progress.outputLine(line);
            if (slot.progress.phase == "firmware" && slot.firmwareStartMs == 0)
                slot.firmwareStartMs = _update_clock_ms();
            view.noteLine(slot);
        });
    if (run.err.get() >= 0)
        sReadLines(run.err, run.errText,
                   [&](const std::string &line) { slot.progress.errorLine(line); });
    if (run.out.get() >= 0 || run.err.get() >= 0)
        return;
    // Blocks until the child exits; its streams have already ended.
    const int code = run.wait();
    slot.run.reset();
    slot.done = true;
    slot.outcome.seconds = (double)(_update_clock_ms() - slot.startMs) / 1000.0;
    slot.outcome.toBuild = slot.progress.toBuild;
    if (code == 0) {
        // A dry run also exits 0; its "Dry run: " line is what tells it apart.
        slot.outcome.result = slot.progress.dryRunText.empty() ? "updated" : "dry run";
        slot.progress.phase = "done";
    } else if (code == kUpdatedNotRecorded) {
        // The module was updated; only the store could not record it, and the line says why.
        slot.outcome.result = "updated";
        slot.outcome.error = slot.progress.lastError;
        slot.progress.phase = "done";
    } else {
        slot.outcome.result = "failed";
        // With nothing on the error stream, the exit code is reported instead.
        slot.outcome.error = slot.progress.lastError.empty()
                                 ? "the update ended with exit code " + std::to_string(code)
                                 : slot.progress.lastError;
        slot.progress.phase = "failed";
    }
}

// Runs the updates, at most `jobs` at once, until every one has ended.
void sRunAll(std::vector<Slot> &slots, const Parameters &parameters, size_t jobs, LiveView &view) {
    size_t next = 0;
    for (;;) {
        // Counted again on each pass, since sService drops the run of each module that has ended.
        size_t running = 0;
        for (const Slot &slot : slots)
            running += slot.run ? 1 : 0;
        while (running < jobs && next < slots.size()) {
            sStart(slots[next++], parameters);
            // A failed start does not count, so another module can start in the same pass.
            running += slots[next - 1].run ? 1 : 0;
        }
        // Ends when no run is left and every slot has been started.
        if (running == 0 && next >= slots.size())
            break;
        std::vector<pollfd> fds;
        for (const Slot &slot : slots)
            if (slot.run)
                for (int fd : {slot.run->out.get(), slot.run->err.get()})
                    if (fd >= 0)
                        fds.push_back({fd, POLLIN, 0});
        // Its result is not checked: each running slot is serviced anyway, and the non-blocking
        // reads return at once when idle. The 100 ms limit also keeps the rates redrawn.
        poll(fds.data(), fds.size(), 100);
        for (Slot &slot : slots)
            if (slot.run)
                sService(slot, view);
        view.show(slots, false);
    }
    // A last forced draw shows every final result.
    view.show(slots, true);
}

std::string sBuildText(uint32_t build) {
    return build == 0 ? std::string("?") : std::to_string(build);
}

} // namespace

uint64_t _update_clock_ms() {
    return (uint64_t)std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Lines are tested in this order; the first match wins, and a line that matches nothing changes
// nothing.
void UpdateProgress::outputLine(const std::string &line) {
    unsigned a = 0, b = 0, c = 0;
    if (sscanf(line.c_str(), "Updating firmware with build: %u", &a) == 1) {
        toBuild = a;
        phase = "preparing";
    } else if (sStartsWith(line, "Updating from Birdfile: ")) {
        phase = "preparing";
    } else if (sStartsWith(line, "Transferring loader")) {
        phase = "loader";
    } else if (sStartsWith(line, "Starting Load on Device")) {
        phase = "restarting";
    } else if (sscanf(line.c_str(), "Transferring firmware block %u of %u, %u bytes", &a, &b, &c) ==
               3) {
        // A block tried again shows its line once more; it adds nothing new.
        if ((int)a != block) {
            if (block > 0)
                doneBytes += blockBytes;
            block = (int)a;
            blocks = (int)b;
            blockBytes = c;
        }
        // A repeated block also starts again from 0.
        blockFraction = 0;
        phase = "firmware";
    } else if (sStartsWith(line, "Progress") && phase == "firmware") {
        // The percent is taken after the last colon: "...: 40%" gives 0.4.
        size_t colon = line.rfind(':');
        if (colon != std::string::npos && sscanf(line.c_str() + colon + 1, " %u%%", &a) == 1)
            blockFraction = a / 100.0;
    } else if (sStartsWith(line, "Transferred ") && phase == "firmware") {
        blockFraction = 1.0;
    } else if (sStartsWith(line, "Verifying Update")) {
        phase = "verifying";
    } else if (sStartsWith(line, "Dry run: ")) {
        dryRunText = line;
        phase = "dry run";
    }
}

void UpdateProgress::errorLine(const std::string &line) {
    // Empty lines are skipped, so the last line with text names the failure.
    if (!line.empty())
        lastError = line;
}

double UpdateProgress::fraction() const {
    if (blocks == 0)
        return 0;
    // Example: block 3 of 4 half written gives (2 + 0.5) / 4 = 0.625.
    return ((double)(block - 1) + blockFraction) / (double)blocks;
}

uint64_t UpdateProgress::bytesWritten() const {
    return doneBytes + (uint64_t)(blockFraction * blockBytes);
}

// Columns are padded but not cut, so a longer model name widens its row.
std::vector<std::string> _update_table(const std::vector<ModuleOutcome> &outcomes) {
    std::vector<std::string> lines;
    char line[512];
    snprintf(line, sizeof line, "%-8s  %-13s  %-10s  %-10s  %-7s  %8s", "Serial", "Model", "From",
             "To", "Result", "Time");
    lines.push_back(line);
    for (const ModuleOutcome &o : outcomes) {
        snprintf(line, sizeof line, "%08X  %-13s  %-10s  %-10s  %-7s  %6.1f s", o.serial,
                 o.modelName.empty() ? "?" : o.modelName.c_str(), sBuildText(o.fromBuild).c_str(),
                 sBuildText(o.toBuild).c_str(), o.result.c_str(), o.seconds);
        std::string text = line;
        if (!o.error.empty())
            text += "  " + o.error;
        lines.push_back(text);
    }
    return lines;
}

nlohmann::json _json_update_many(const std::vector<ModuleOutcome> &outcomes) {
    nlohmann::json rows = nlohmann::json::array();
    for (const ModuleOutcome &o : outcomes) {
        nlohmann::json model = nullptr;
        // A model code of -1 (not found) becomes null; a build of 0 and an empty error do too.
        if (o.modelCode >= 0)
            model = {{"code", o.modelCode}, {"name", o.modelName}};
        rows.push_back({
            {"serial", _json_serial(o.serial)},
            {"model", model},
            {"from_build", o.fromBuild ? nlohmann::json(o.fromBuild) : nlohmann::json(nullptr)},
            {"to_build", o.toBuild ? nlohmann::json(o.toBuild) : nlohmann::json(nullptr)},
            {"result", o.result},
            {"error", o.error.empty() ? nlohmann::json(nullptr) : nlohmann::json(o.error)},
            {"seconds", o.seconds},
        });
    }
    return {{"command", "update"}, {"modules", rows}};
}

int _update_many(UpdaterDisplayInterface &display, Updater &updater, const Parameters &parameters,
                 JsonDisplay *json) {
    std::vector<Slot> slots = sTargets(updater, parameters);
    // Nothing to update counts as a failure, with an empty JSON module list.
    if (slots.empty()) {
        display.message(Level::Error, "No module to update");
        if (json)
            json->emit(_json_update_many({}), true);
        return 1;
    }
    // Through a router one module at a time: they share the router's link.
    size_t jobs = parameters.routerSerialNumber != 0 ? 1 : slots.size();
    if (parameters.jobs != 0 && parameters.jobs < jobs)
        jobs = parameters.jobs;
    display.message(Level::Info, "Updating %u modules, %u at once", (unsigned)slots.size(),
                    (unsigned)jobs);
    // With JSON output the live view shows nothing.
    LiveView view(display, json != nullptr);
    sRunAll(slots, parameters, jobs, view);

    std::vector<ModuleOutcome> outcomes;
    int failed = 0;
    int unrecorded = 0;
    for (const Slot &slot : slots) {
        outcomes.push_back(slot.outcome);
        failed += slot.outcome.result == "failed" ? 1 : 0;
        // The module was updated, but an error line is kept: its store did not record the
        // transfer.
        unrecorded += slot.outcome.result == "updated" && !slot.outcome.error.empty() ? 1 : 0;
    }
    if (!json)
        for (const std::string &line : _update_table(outcomes))
            display.message(Level::Info, "%s", line.c_str());
    if (failed)
        display.message(Level::Error, "%d of %u module updates failed", failed,
                        (unsigned)outcomes.size());
    if (json)
        json->emit(_json_update_many(outcomes), failed != 0);
    // As for one module: 2 when every module was updated but some store could not record it.
    return failed ? 1 : unrecorded ? kUpdatedNotRecorded : 0;
}
