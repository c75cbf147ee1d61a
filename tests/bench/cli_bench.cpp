// The tool as a whole process: `Updater -h` and `Updater -D` with nothing attached, each next
// to the start of a process that does nothing (/bin/true), timed in alternation; the figures
// are medians. Run it inside a private network namespace (scripts/bench does): -D may look for
// modules on the network.
//   cli_bench [runs, default 21]
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "BenchEcho.h"
#include "BenchRow.h"

extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds from spawn to exit, or a negative number when the program failed.
double sRunMs(const std::vector<std::string> &args) {
    std::vector<char *> argv;
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const auto start = Clock::now();
    pid_t pid = 0;
    int err = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (err != 0)
        return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return -1;
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

} // namespace

int main(int argc, char **argv) {
    const int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 21;
    char dirTemplate[] = "/tmp/clibenchXXXXXX";
    if (!mkdtemp(dirTemplate))
        return 1;
    const std::string dir = dirTemplate;
    const std::vector<std::string> nothing = {"/bin/true"};
    struct Case {
        const char *what;
        std::vector<std::string> args;
    } cases[] = {{"Updater -h, whole process", {UPDATER_BIN, "-h", "-i", dir}},
                 {"Updater -D, nothing attached, whole process", {UPDATER_BIN, "-D", "-i", dir}}};
    int failures = 0;
    for (const Case &c : cases) {
        std::vector<double> ours, base;
        sRunMs(c.args); // warm the page cache
        for (int i = 0; i < runs; ++i) {
            ours.push_back(sRunMs(c.args));
            base.push_back(sRunMs(nothing));
        }
        if (*std::min_element(ours.begin(), ours.end()) < 0 ||
            *std::min_element(base.begin(), base.end()) < 0) {
            fprintf(stderr, "%s: a run failed\n", c.what);
            ++failures;
            continue;
        }
        const double o = median(ours), b = median(base);
        printf("%s: %.2f ms (median of %d), /bin/true %.2f ms\n", c.what, o, runs, b);
        benchRow(c.what, benchFigure(o, "ms"), benchFigure(b, "ms") + " /bin/true", o / b, "-");
    }
    std::string cleanup = "rm -rf '" + dir + "'";
    if (system(cleanup.c_str()) != 0)
        ++failures;
    return failures == 0 ? 0 : 1;
}
