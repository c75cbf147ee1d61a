// -U of several modules at once (-d with several serial numbers, or "all"). Each module is
// updated by a run of this program of its own, with the same options and that one module, so
// every module gets exactly what its own -U would do (build choice, checks, verify, record),
// and the display and each device's store stay with one thread of one process. At most -j
// runs go at once; modules behind a router go one at a time through it.
#ifndef _UpdateMany_H_
#define _UpdateMany_H_

#include <cstdint>
#include <string>
#include <vector>

#include "JsonOutput.h"
#include "Parameters.h"
#include "updater/Updater.h"
#include "updater/UpdaterDisplayInterface.h"

// The exit code of -U when the module was updated but the store could not record the
// transfer; a run of several modules reads it from each module's run and gives it too.
const int kUpdatedNotRecorded = 2;

// What became of one module's update.
struct ModuleOutcome {
    uint32_t serial = 0;
    int modelCode = -1; // -1: not found by discovery
    std::string modelName;
    uint32_t fromBuild = 0; // 0: not known
    uint32_t toBuild = 0;   // 0: not known (or a file given with -f)
    std::string result;     // "updated", "dry run" or "failed"
    std::string error;      // the failure's last line, empty on success
    double seconds = 0;
};

// What a module's run printed, read line by line: the phase it is in and how far it got.
class UpdateProgress {
public:
    // One line of the run's standard output.
    void outputLine(const std::string &line);
    // One line of its error stream: the last one names a failure.
    void errorLine(const std::string &line);

    std::string phase = "waiting";
    uint32_t toBuild = 0;
    std::string lastError;
    std::string dryRunText;
    // Share of the firmware written, 0 to 1, and the bytes of it.
    double fraction() const;
    uint64_t bytesWritten() const;

private:
    int block = 0;
    int blocks = 0;
    uint32_t blockBytes = 0;
    uint64_t doneBytes = 0;
    double blockFraction = 0;
};

// A steady clock in milliseconds, for the times the front end shows.
uint64_t _update_clock_ms();

// Runs the updates and shows them; the exit code is 0 only when every module succeeded.
int _update_many(UpdaterDisplayInterface &display, Updater &updater, const Parameters &parameters,
                 JsonDisplay *json);

// The table printed at the end, a line a module, header first.
std::vector<std::string> _update_table(const std::vector<ModuleOutcome> &outcomes);
nlohmann::json _json_update_many(const std::vector<ModuleOutcome> &outcomes);

#endif
