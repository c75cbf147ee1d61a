// The command line of the tool: the commands asked for and the parameters they use.
#ifndef _Parameters_H_
#define _Parameters_H_

#include <cstdint>
#include <string>
#include <vector>

#include "updater/UpdaterDisplayInterface.h"

enum COMMANDS : uint32_t {
    CMD_DISCOVER = 0x1,
    CMD_UPDATE = 0x2,
    CMD_LIST_BUILDS = 0x4,
    CMD_GET_BUILD = 0x8,
    CMD_INFO = 0x10,
    CMD_CHECK_BIRD = 0x20,
    CMD_FINGERPRINT = 0x40,
    CMD_OPTION_Z = 0x80,
    CMD_GET_JWT = 0x100,
    CMD_LIST_LOCAL_BUILDS = 0x200,
    CMD_HELP = 0x80000000,
};

// Any of these bits means a command was given.
const uint32_t kCommandMask = 0x307FF;

// Transport value that asks for recovery through the boot ROM.
const int kTransportRecover = 0xFF;

class CommandsClass {
public:
    void Set(uint32_t bit) { bits |= bit; }
    bool IsSet(uint32_t mask) const { return (bits & mask) != 0; }

private:
    uint32_t bits = 0;
};

// Filled by _get_params, which also sets the defaults.
struct Parameters {
    CommandsClass commands;
    uint32_t serialNumber = 0;
    uint32_t routerSerialNumber = 0;
    int transport = 0;
    bool transportGiven = false;
    std::string serialPort;
    uint32_t baudRate = 0;
    uint8_t moduleAddress = 0;
    std::string birdFile;
    std::string historyMessage;
    std::string build;
    bool echo = false;
    std::string serverUrl;
    bool optionN = false;
    std::string storageDirectory;
    std::string applicationName;
    std::string logMode;
    std::string logFileName;
    bool override = false;
    bool ueiBytes = false;
    // --no-verify: an update ends with the reboot, without waiting for the module to come
    // back running the new build.
    bool noVerify = false;
    uint32_t debugMask = 0;
    bool extendedUsage = false;
    bool helpRequested = false;
    // File that receives the packet log of every device link (--packet-log).
    std::string packetLog;
    bool versionRequested = false; // --version
    bool jsonOutput = false;       // --json
    std::string caFile;            // --cacert: certificates trusted for HTTPS besides the system's
    std::string sha256;            // --sha256: the only image -U may write (64 hex digits)
    long timeoutSeconds = 0;       // --timeout: time budget of one server request; 0 the default
    // Words the option scanner rejected, as typed; each was named on the error stream.
    std::vector<std::string> droppedOptions;
    // -U of several modules: every serial number -d named (repeated, or a comma list), in
    // order and without repeats; "all" stands for every module discovery finds.
    std::vector<uint32_t> serialNumbers;
    bool allDevices = false;
    std::string modelFilter; // --model: only modules of this model
    unsigned jobs = 0;       // -j: updates at once, 0 for as many as there are modules
    bool dryRun = false;     // --dry-run: every step up to the first write, then stop
    // Every option understood, in order, as its short form (or its only form) with its value
    // when it takes one: what the update of one module of several is run with.
    struct GivenOption {
        std::string option;
        std::string value;
        bool hasValue;
    };
    std::vector<GivenOption> givenOptions;

    // True when -d named more than one module, or "all".
    bool severalDevices() const { return allDevices || serialNumbers.size() > 1; }
};

// The default update server: scheme "http" or "https", the configured host, path "/cgi/u".
// Without an option the tool uses the HTTPS one.
std::string _default_server_url(bool https);

// Fills `parameters` from the command line (argv is reordered: non-option words last).
// 0 when the command line is acceptable, 1 when an option was rejected; the reasons go
// to `display` as Error lines.
int _get_params(UpdaterDisplayInterface &display, int argc, char *argv[], Parameters &parameters);
int _validate_params(Parameters &parameters);
int _release_params(Parameters &parameters);

// The value of `text` when it is all hexadecimal (or decimal) digits, else 0. `end` is
// set to the end of the text on success and left alone otherwise; with a null `end` the
// result is 0. A value that does not fit in 32 bits counts as not a number.
uint32_t _get_hex_arg(const char *text, const char **end);
uint32_t _get_int_arg(const char *text, const char **end);

#endif
