/*
 * Turns the command line into a Parameters record. _get_params first resets every field, then lets
 * CSimpleOpt walk argv against kOptions. A rejected word is reported and kept in droppedOptions.
 * An accepted one has any long name mapped to its short row through kLongNames, then goes by its
 * short text through kHandlers to a handler that edits the record through the shared OptionWalk.
 * Each accepted option is also appended to givenOptions. The result is 1 when a handler set failed
 * or more than one server was chosen, otherwise _validate_params.
 */
#include "Parameters.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "CSimpleOpt.h"
#include "log/Log.h"

namespace {

// Row ids for kOptions. Only OPT_LONG is ever tested, in sResolveLongName; every handler is found
// by the option's text, not by its id.
enum {
    OPT_HELP = 0,
    OPT_COMMAND = 1,
    OPT_PARAMETER = 2,
    OPT_HTTPS = 3,
    OPT_HTTP = 4,
    OPT_PACKET_LOG = 5,
    OPT_VERSION = 6,
    OPT_JSON = 7,
    OPT_LONG = 8, // a long name of one of the rows above, see kLongNames
    OPT_MANY = 9, // the options of an update of several modules
    OPT_SERVER = 10,
};

// Rows with SO_REQ take a value and rows with SO_NONE take none. The {-1, nullptr} row ends the
// table, and sResolveLongName's scan stops at its null pszArg.
const CSimpleOpt::SOption kOptions[] = {
    {OPT_COMMAND, "-B", SO_NONE},
    {OPT_COMMAND, "-L", SO_NONE},
    {OPT_COMMAND, "-D", SO_NONE},
    {OPT_COMMAND, "-G", SO_NONE},
    {OPT_COMMAND, "-I", SO_NONE},
    {OPT_COMMAND, "-U", SO_NONE},
    {OPT_COMMAND, "-OVERRIDE", SO_NONE},
    {OPT_COMMAND, "-N", SO_NONE},
    {OPT_COMMAND, "-Y", SO_NONE},
    {OPT_COMMAND, "-C", SO_NONE},
    {OPT_COMMAND, "-J", SO_NONE},
    {OPT_HELP, "-h", SO_NONE},
    {OPT_HELP, "-H", SO_NONE},
    {OPT_PARAMETER, "-n", SO_NONE},
    {OPT_PARAMETER, "-X", SO_REQ},
    {OPT_PARAMETER, "-Z", SO_REQ},
    {OPT_PARAMETER, "-m", SO_REQ},
    {OPT_PARAMETER, "-i", SO_REQ},
    {OPT_PARAMETER, "-b", SO_REQ},
    {OPT_PARAMETER, "-d", SO_REQ},
    {OPT_PARAMETER, "-t", SO_REQ},
    {OPT_PARAMETER, "-f", SO_REQ},
    {OPT_PARAMETER, "-r", SO_REQ},
    {OPT_PARAMETER, "-s", SO_REQ},
    {OPT_PARAMETER, "-o", SO_REQ},
    {OPT_PARAMETER, "-e", SO_NONE},
    {OPT_PARAMETER, "-l", SO_REQ},
    {OPT_PARAMETER, "-k", SO_REQ},
    {OPT_PARAMETER, "-u", SO_REQ},
    {OPT_HELP, "--help", SO_NONE},
    {OPT_HTTP, "--http", SO_NONE},
    {OPT_HTTPS, "--https", SO_NONE},
    // Unique from its first letter after "--": no abbreviation of another option changes.
    {OPT_PACKET_LOG, "--packet-log", SO_REQ},
    {OPT_PARAMETER, "--no-verify", SO_NONE},
    // Long names come after the short rows. None starts with "he" or "ht", so the
    // abbreviations of --help, --http and --https mean what they always meant.
    {OPT_VERSION, "--version", SO_NONE},
    {OPT_JSON, "--json", SO_NONE},
    {OPT_LONG, "--discover", SO_NONE},
    {OPT_LONG, "--update", SO_NONE},
    {OPT_LONG, "--get", SO_NONE},
    {OPT_LONG, "--list-builds", SO_NONE},
    {OPT_LONG, "--list-local", SO_NONE},
    {OPT_LONG, "--jwt", SO_NONE},
    {OPT_LONG, "--fingerprint", SO_NONE},
    {OPT_LONG, "--check", SO_NONE},
    {OPT_LONG, "--info", SO_NONE},
    {OPT_LONG, "--device", SO_REQ},
    {OPT_LONG, "--build", SO_REQ},
    {OPT_LONG, "--file", SO_REQ},
    {OPT_LONG, "--transport", SO_REQ},
    {OPT_LONG, "--router", SO_REQ},
    {OPT_LONG, "--serial-port", SO_REQ},
    {OPT_LONG, "--baud", SO_REQ},
    {OPT_LONG, "--store", SO_REQ},
    {OPT_LONG, "--url", SO_REQ},
    {OPT_MANY, "-j", SO_REQ},
    {OPT_MANY, "--model", SO_REQ},
    {OPT_MANY, "--dry-run", SO_NONE},
    {OPT_LONG, "--jobs", SO_REQ},
    // How the update server is reached and which image -U may write.
    {OPT_SERVER, "--cacert", SO_REQ},
    {OPT_SERVER, "--sha256", SO_REQ},
    {OPT_SERVER, "--timeout", SO_REQ},
    {-1, nullptr, SO_NONE},
};

// Each long name stands for a short row and is handled exactly as that row.
const struct {
    // Each shortName must match a row of kOptions. Otherwise the long text stays unresolved,
    // sHandlerOf finds nothing, and the option is only recorded in givenOptions.
    const char *longName;
    const char *shortName;
} kLongNames[] = {
    {"--discover", "-D"},   {"--update", "-U"}, {"--get", "-G"},         {"--list-builds", "-B"},
    {"--list-local", "-L"}, {"--jwt", "-J"},    {"--fingerprint", "-N"}, {"--check", "-C"},
    {"--info", "-I"},       {"--device", "-d"}, {"--build", "-b"},       {"--file", "-f"},
    {"--transport", "-t"},  {"--router", "-r"}, {"--serial-port", "-s"}, {"--baud", "-o"},
    {"--store", "-i"},      {"--url", "-u"},    {"--jobs", "-j"},
};

// The id and text of the short row a long name stands for; other rows are left as they are.
void sResolveLongName(int &id, const char *&text) {
    // Rows other than OPT_LONG already carry their own text, so they pass through unchanged.
    if (id != OPT_LONG)
        return;
    for (const auto &name : kLongNames) {
        if (strcmp(name.longName, text) != 0)
            continue;
        // Example: "--jobs" maps to "-j", whose row has id OPT_MANY, so id becomes OPT_MANY and
        // text becomes "-j".
        for (const CSimpleOpt::SOption *row = kOptions; row->pszArg; ++row)
            if (strcmp(row->pszArg, name.shortName) == 0) {
                id = row->nId;
                // text now points at the string literal in kOptions, so it stays valid after the
                // scanner moves on.
                text = row->pszArg;
                return;
            }
    }
}

// One line naming a word the scanner rejected, and why.
void sReportRejected(UpdaterDisplayInterface &display, const CSimpleOpt &scanner,
                     std::vector<std::string> &dropped) {
    // A null word becomes empty text, so both the dropped list and the %s argument get a real
    // string.
    const char *word = scanner.OptionWord() ? scanner.OptionWord() : "";
    dropped.push_back(word);
    switch (scanner.LastError()) {
    case SO_OPT_MULTIPLE:
        display.message(UpdaterDisplayInterface::Error, "Ignoring ambiguous option [%s]", word);
        break;
    case SO_ARG_INVALID:
        display.message(UpdaterDisplayInterface::Error, "Ignoring option [%s]: it takes no value",
                        word);
        break;
    case SO_ARG_MISSING:
        display.message(UpdaterDisplayInterface::Error, "Ignoring option [%s]: it needs a value",
                        word);
        break;
    // Covers unknown options and any other scanner error not named above.
    default:
        display.message(UpdaterDisplayInterface::Error, "Ignoring unrecognised option [%s]", word);
        break;
    }
}

// Reads `text` in `base` when every character is a digit of that base and the value fits
// in 32 bits; a longer number would otherwise name a different device or build silently.
uint32_t sGetArg(const char *text, const char **end, unsigned base) {
    // With a null text or end the result is 0 and end is left untouched.
    if (!end || !text)
        return 0;
    // The 64-bit accumulator lets overflow be seen before it can wrap. Example: "4294967296" in
    // base 10 exceeds 0xFFFFFFFF, so the result is 0.
    uint64_t value = 0;
    const char *p = text;
    for (; *p; ++p) {
        unsigned digit;
        if (*p >= '0' && *p <= '9')
            digit = (unsigned)(*p - '0');
        else if (base == 16 && *p >= 'A' && *p <= 'F')
            digit = (unsigned)(*p - 'A' + 10);
        else if (base == 16 && *p >= 'a' && *p <= 'f')
            digit = (unsigned)(*p - 'a' + 10);
        else
            return 0;
        value = value * base + digit;
        // Checked after each digit, so value never goes beyond 0xFFFFFFFF * 16 + 15 and cannot
        // wrap. An empty text skips the loop, sets end and returns 0, the same value a literal "0"
        // gives.
        if (value > 0xFFFFFFFFull)
            return 0;
    }
    *end = p;
    return (uint32_t)value;
}

bool sHasHexPrefix(const char *text) {
    // Short-circuit evaluation means text[1] is never read when text is empty.
    return text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
}

// -X: "0x..." in base 16, else base 10. Returns the unread rest (empty when all was read).
const char *sParseMask(const char *text, uint32_t &value) {
    unsigned base = 10;
    const char *p = text;
    // The prefix counts only when a hex digit follows. "0x" alone is read in base 10: the '0' is
    // taken, and "x" is returned as the unread rest.
    if (sHasHexPrefix(p) && isxdigit((unsigned char)p[2])) {
        base = 16;
        p += 2;
    }
    uint32_t v = 0;
    for (; *p; ++p) {
        unsigned digit;
        if (*p >= '0' && *p <= '9')
            digit = (unsigned)(*p - '0');
        else if (base == 16 && isxdigit((unsigned char)*p))
            digit = (unsigned)(tolower((unsigned char)*p) - 'a' + 10);
        else
            break;
        v = v * base + digit;
    }
    // value gets the leading digits even when text is left over. Example: "0x1fz" stores 0x1f and
    // returns "z".
    value = v;
    return p;
}

// -d and -r: an optional "0x" prefix, then hexadecimal digits; 0 is no serial number.
bool sParseSerial(UpdaterDisplayInterface &display, const char *value, uint32_t &serial,
                  const char *prefixLog, const char *invalidMessage) {
    // The prefix is removed before parsing, so an error message shows only the digits after it.
    // Example: "0x12G4" is reported as "12G4".
    if (sHasHexPrefix(value)) {
        Log::log(DEBUG_Updater, "%s", prefixLog);
        value += 2;
    }
    const char *end = nullptr;
    serial = _get_hex_arg(value, &end);
    // Zero covers a non-hex text, a value too large for 32 bits, an empty text after the prefix,
    // and a literal zero.
    if (serial == 0) {
        display.message(UpdaterDisplayInterface::Error, invalidMessage, value);
        return false;
    }
    return true;
}

// What the walk over the command line carries besides the record.
struct OptionWalk {
    UpdaterDisplayInterface &display;
    Parameters &p;
    // Incremented by --https, --http and -u for each occurrence. More than one fails the command
    // line after the walk.
    int serverChoices = 0;
    // Handlers set this and the walk carries on, so every bad option gets its own message.
    bool failed = false;
    bool stop = false; // -h and --version end the walk
};

// text is the short form after long-name resolution. arg is the option's value, or null for rows
// that take none.
typedef void (*OptionHandlerProc)(OptionWalk &walk, const char *text, const char *arg);

// Bits accumulate, so several commands can be asked for in one run.
template <uint32_t command> void sCommand(OptionWalk &w, const char *, const char *) {
    w.p.commands.Set(command);
}

void sHelp(OptionWalk &w, const char *, const char *) {
    w.p.commands.Set(CMD_HELP);
    w.p.helpRequested = true;
    w.stop = true;
}

void sVersion(OptionWalk &w, const char *, const char *) {
    w.p.versionRequested = true;
    w.stop = true;
}

void sUnhandled(OptionWalk &w, const char *text, const char *) {
    w.display.message(UpdaterDisplayInterface::Error, "Unhandled command: [%s]", text);
    w.failed = true;
}

template <bool https> void sDefaultServer(OptionWalk &w, const char *, const char *) {
    // Overwrites any server chosen earlier; the count makes such a conflict fail later.
    w.p.serverUrl = _default_server_url(https);
    ++w.serverChoices;
}

void sServerUrl(OptionWalk &w, const char *, const char *arg) {
    w.p.serverUrl = arg;
    ++w.serverChoices;
}

void sPacketLog(OptionWalk &w, const char *, const char *arg) {
    w.p.packetLog = arg;
}

void sDebugMask(OptionWalk &w, const char *text, const char *arg) {
    // Set even when the mask has unread characters.
    w.p.extendedUsage = true;
    const char *rest = sParseMask(arg, w.p.debugMask);
    if (*rest)
        w.display.message(UpdaterDisplayInterface::Error,
                          "Invalid format for \"%s\" parameter, unprocessed characters [%s]", text,
                          rest);
    else
        Log::ActivatePackage(w.p.debugMask);
}

void sUeiBytes(OptionWalk &w, const char *, const char *arg) {
    // strncmp compares only four characters, so "trueish" counts as true. Every other text,
    // including "0" and "false", gives false.
    w.p.ueiBytes = arg[0] == '1' || strncmp(arg, "true", 4) == 0;
}

// A build that is not a decimal number would silently mean "the latest build", and -U would
// write whatever that is.
void sBuild(OptionWalk &w, const char *, const char *arg) {
    const char *end = nullptr;
    uint32_t number = _get_int_arg(arg, &end);
    // The empty check is needed because sGetArg reports success for "" with value 0. Storing the
    // number rather than arg normalises the text: "0012" becomes "12".
    if (end == nullptr || arg[0] == '\0') {
        w.display.message(UpdaterDisplayInterface::Error, "Build number '%s' must be an number",
                          arg);
        w.failed = true;
        return;
    }
    w.p.build = std::to_string(number);
}

// -d: one serial number, several separated by commas (and -d repeated), or "all".
void sDevice(OptionWalk &w, const char *, const char *arg) {
    std::string list = arg;
    size_t start = 0;
    do {
        size_t comma = list.find(',', start);
        // A length of npos takes the rest of the text. A trailing comma, as in "12,", yields an
        // empty last word, which sParseSerial rejects.
        std::string word = list.substr(start, comma == std::string::npos ? comma : comma - start);
        start = comma == std::string::npos ? comma : comma + 1;
        if (word == "all") {
            w.p.allDevices = true;
            // In a do-while, continue jumps to the condition; start has already advanced, so the
            // next word is still read.
            continue;
        }
        uint32_t serial = 0;
        if (!sParseSerial(w.display, word.c_str(), serial, "Discarding '0x' serial number prefix\n",
                          "Invalid serial number obtained from argument [%s]")) {
            w.failed = true;
            continue;
        }
        // serialNumber keeps the first valid serial across every -d on the line.
        if (w.p.serialNumbers.empty())
            w.p.serialNumber = serial;
        // A linear scan keeps the first order and drops repeats, so "-d 5,5 -d 5" stores 5 once.
        bool seen = false;
        for (uint32_t known : w.p.serialNumbers)
            seen = seen || known == serial;
        if (!seen)
            w.p.serialNumbers.push_back(serial);
    } while (start != std::string::npos);
}

// -j: how many modules are updated at once.
void sJobs(OptionWalk &w, const char *, const char *arg) {
    const char *end = nullptr;
    w.p.jobs = _get_int_arg(arg, &end);
    // Both a non-number and 0 are refused, so the value 0 ("as many as there are modules") can
    // only come from the default.
    if (end == nullptr || w.p.jobs == 0) {
        w.display.message(UpdaterDisplayInterface::Error,
                          "Option -j needs a number of updates at once, not [%s]", arg);
        w.failed = true;
    }
}

void sRouter(OptionWalk &w, const char *, const char *arg) {
    if (!sParseSerial(w.display, arg, w.p.routerSerialNumber,
                      "Discarding '0x' router serial number prefix\n",
                      "Invalid router serial number obtained from argument [%s]"))
        w.failed = true;
}

void sTransport(OptionWalk &w, const char *, const char *arg) {
    w.p.transportGiven = true;
    // These are prefix matches: "USBX" selects 1, "TCP" and "TCPIP" select 2, and "RECOVERY"
    // selects recovery. transportGiven is set even when the text is refused.
    if (strncmp(arg, "USB", 3) == 0) {
        w.p.transport = 1;
    } else if (strncmp(arg, "TCP", 3) == 0) {
        w.p.transport = 2;
    } else if (strncmp(arg, "RECOVER", 7) == 0) {
        w.p.transport = kTransportRecover;
    } else {
        w.display.message(UpdaterDisplayInterface::Error,
                          "Invalid transport type:[%s]\nMust be one of the following: USB, "
                          "TCPIP, RECOVER",
                          arg);
        w.p.transport = 0;
        w.failed = true;
    }
}

// -i "" would silently mean the home directory's store.
void sStorage(OptionWalk &w, const char *text, const char *arg) {
    if (arg[0] == '\0') {
        w.display.message(UpdaterDisplayInterface::Error, "Option %s needs a directory", text);
        w.failed = true;
        return;
    }
    w.p.storageDirectory = arg;
}

// A certificate file that cannot be read would make every HTTPS request fail later with a
// less clear reason.
void sCAFile(OptionWalk &w, const char *, const char *arg) {
    // The file is opened only to prove it can be read, and is closed at once. An empty name skips
    // fopen, so errno would not describe it.
    FILE *file = arg[0] ? fopen(arg, "r") : nullptr;
    if (!file) {
        w.display.message(UpdaterDisplayInterface::Error, "Cannot read certificate file [%s]: %s",
                          arg, arg[0] ? strerror(errno) : "no file named");
        w.failed = true;
        return;
    }
    fclose(file);
    w.p.caFile = arg;
}

void sDigest(OptionWalk &w, const char *, const char *arg) {
    size_t n = strlen(arg);
    // Exactly 64 characters, all hex digits; the text is kept with the letter case as typed.
    bool hex = n == 64;
    for (size_t i = 0; hex && i < n; ++i)
        hex = isxdigit(static_cast<unsigned char>(arg[i])) != 0;
    if (!hex) {
        w.display.message(UpdaterDisplayInterface::Error,
                          "SHA-256 '%s' must be 64 hexadecimal digits", arg);
        w.failed = true;
        return;
    }
    w.p.sha256 = arg;
}

// One day, in seconds.
const long kMaxTimeoutSeconds = 86400;

void sTimeout(OptionWalk &w, const char *, const char *arg) {
    const char *end = nullptr;
    uint32_t seconds = _get_int_arg(arg, &end);
    // A value above 32 bits already fails through end being null. Examples: "0" and "86401" are
    // refused, and "86400" is accepted.
    if (end == nullptr || arg[0] == '\0' || seconds == 0 || seconds > kMaxTimeoutSeconds) {
        w.display.message(UpdaterDisplayInterface::Error,
                          "Timeout '%s' must be a number of seconds from 1 to %ld", arg,
                          kMaxTimeoutSeconds);
        w.failed = true;
        return;
    }
    w.p.timeoutSeconds = long(seconds);
}

void sBaudRate(OptionWalk &w, const char *, const char *arg) {
    const char *end = nullptr;
    // A text that is not a number, or is too large, yields 0, which replaces the 115200 default.
    w.p.baudRate = _get_int_arg(arg, &end);
}

// One template instance per bool member; the member pointer picks which field an option turns on.
template <bool Parameters::*field> void sFlag(OptionWalk &w, const char *, const char *) {
    w.p.*field = true;
}

template <std::string Parameters::*field> void sText(OptionWalk &w, const char *, const char *arg) {
    w.p.*field = arg;
}

// What each option (by its short text) does to the record.
struct OptionHandler {
    const char *option;
    OptionHandlerProc handle;
};

// Lookup is by exact short text, so order does not matter. Long names reach these rows only after
// sResolveLongName.
const OptionHandler kHandlers[] = {
    {"-B", sCommand<CMD_LIST_BUILDS>},
    {"-L", sCommand<CMD_LIST_LOCAL_BUILDS>},
    {"-D", sCommand<CMD_DISCOVER>},
    {"-G", sCommand<CMD_GET_BUILD>},
    {"-I", sCommand<CMD_INFO>},
    {"-U", sCommand<CMD_UPDATE>},
    {"-N", sCommand<CMD_FINGERPRINT>},
    {"-C", sCommand<CMD_CHECK_BIRD>},
    {"-J", sCommand<CMD_GET_JWT>},
    {"-OVERRIDE", sFlag<&Parameters::override>},
    {"-Y", sUnhandled},
    {"-h", sHelp},
    {"-H", sHelp},
    {"--help", sHelp},
    {"--version", sVersion},
    {"--json", sFlag<&Parameters::jsonOutput>},
    {"--https", sDefaultServer<true>},
    {"--http", sDefaultServer<false>},
    {"--packet-log", sPacketLog},
    {"--no-verify", sFlag<&Parameters::noVerify>},
    {"-X", sDebugMask},
    {"-Z", sCommand<CMD_OPTION_Z>},
    {"-m", sUeiBytes},
    {"-i", sStorage},
    {"--cacert", sCAFile},
    {"--sha256", sDigest},
    {"--timeout", sTimeout},
    {"-b", sBuild},
    {"-d", sDevice},
    {"-t", sTransport},
    {"-f", sText<&Parameters::birdFile>},
    {"-r", sRouter},
    {"-s", sText<&Parameters::serialPort>},
    {"-o", sBaudRate},
    {"-e", sFlag<&Parameters::echo>},
    {"-l", sText<&Parameters::historyMessage>},
    {"-k", sText<&Parameters::logFileName>},
    {"-n", sFlag<&Parameters::optionN>},
    {"-u", sServerUrl},
    {"-j", sJobs},
    {"--model", sText<&Parameters::modelFilter>},
    {"--dry-run", sFlag<&Parameters::dryRun>},
};

// Returns the first exact match, or null for text no row names.
const OptionHandler *sHandlerOf(const char *text) {
    for (const OptionHandler &handler : kHandlers)
        if (strcmp(handler.option, text) == 0)
            return &handler;
    return nullptr;
}

} // namespace

std::string _default_server_url(bool https) {
    return std::string(https ? "https://" : "http://") + UPDATER_SERVER_HOST + "/cgi/u";
}

uint32_t _get_hex_arg(const char *text, const char **end) {
    return sGetArg(text, end, 16);
}

uint32_t _get_int_arg(const char *text, const char **end) {
    return sGetArg(text, end, 10);
}

// Returns 0 without reading the record, so _get_params succeeds whenever the walk itself did not
// fail.
int _validate_params(Parameters &) {
    return 0;
}

int _release_params(Parameters &) {
    return 0;
}

// Every field as it is when no option says otherwise.
static void sSetDefaults(Parameters &p, int argc, char *argv[]) {
    // Each field is reset explicitly, so a record reused from an earlier call starts clean.
    p.commands = CommandsClass();
    p.serialNumber = 0;
    p.routerSerialNumber = 0;
    p.transport = 1;
    p.transportGiven = false;
    p.serialPort.clear();
    p.baudRate = 115200;
    p.moduleAddress = 0;
    p.birdFile.clear();
    p.historyMessage.clear();
    p.build.clear();
    p.echo = false;
    // The default server is asked over HTTPS: its certificate proves who sends the firmware.
    p.serverUrl = _default_server_url(true);
    p.optionN = false;
    p.storageDirectory.clear();
    p.applicationName.clear();
    if (argc > 0 && argv[0]) {
        const char *name = argv[0];
        // Keeps what follows the last '/' or '\\'. Example: "C:\\tools\\Updater.exe" gives
        // "Updater.exe".
        for (const char *c = argv[0]; *c; ++c)
            if (*c == '/' || *c == '\\')
                name = c + 1;
        p.applicationName = name;
    }
    // The log file is opened in append mode, so earlier runs' lines are kept.
    p.logMode = "a+";
    p.logFileName = "Updater.log";
    p.override = false;
    p.ueiBytes = true;
    p.debugMask = 0;
    p.extendedUsage = false;
    p.helpRequested = false;
    p.versionRequested = false;
    p.jsonOutput = false;
    p.caFile.clear();
    p.sha256.clear();
    p.timeoutSeconds = 0;
    p.droppedOptions.clear();
    p.serialNumbers.clear();
    p.allDevices = false;
    p.modelFilter.clear();
    p.jobs = 0;
    p.dryRun = false;
    p.givenOptions.clear();
}

int _get_params(UpdaterDisplayInterface &display, int argc, char *argv[], Parameters &p) {
    // Defaults come first so that each handler can overwrite them.
    sSetDefaults(p, argc, argv);
    OptionWalk walk{display, p};
    CSimpleOpt scanner(argc, argv, kOptions);
    while (scanner.Next()) {
        // A -b without its build number ("-b -5") is refused: dropping it would mean "the
        // latest build".
        if (scanner.LastError() == SO_ARG_MISSING && strcmp(scanner.OptionText(), "-b") == 0) {
            display.message(UpdaterDisplayInterface::Error, "Option -b needs a build number");
            walk.failed = true;
            continue;
        }
        // A rejected word is named and dropped; the commands that write firmware or fetch it
        // refuse to run when any word was dropped.
        if (scanner.LastError() != SO_SUCCESS) {
            sReportRejected(display, scanner, p.droppedOptions);
            continue;
        }
        const char *text = scanner.OptionText();
        int id = scanner.OptionId();
        // After this call text is always the short form when a mapping exists.
        sResolveLongName(id, text);
        // The handler runs before the option is recorded; text with no handler is still recorded.
        if (const OptionHandler *handler = sHandlerOf(text))
            handler->handle(walk, text, scanner.OptionArg());
        const char *value = scanner.OptionArg();
        // A flag is stored with an empty value and hasValue false, which tells it apart from an
        // option given an empty value.
        p.givenOptions.push_back({text, value ? value : "", value != nullptr});
        // Help and --version return 0 at once. This skips the server check and _validate_params,
        // even when an earlier handler failed: "-t BAD -h" returns 0.
        if (walk.stop) {
            // --version ends the walk, but its document form may follow it.
            for (int i = 1; p.versionRequested && i < argc; ++i)
                p.jsonOutput = p.jsonOutput || (argv[i] && strcmp(argv[i], "--json") == 0);
            return 0;
        }
    }

    // Counts every occurrence, so even "--https --https" is refused.
    if (walk.serverChoices > 1) {
        display.message(UpdaterDisplayInterface::Error,
                        "Multiple update server URLs specified. Choose one of: --https, --http, "
                        "or -U <host:port>.");
        walk.failed = true;
    }

    Log::log(DEBUG_APP, "\nApplication parameters:[%s]\n", p.applicationName.c_str());
    for (int i = 0; i < argc; ++i)
        Log::log(DEBUG_APP, "\t[%s]\n", argv[i] ? argv[i] : "");

    // A failed walk returns 1 before validation runs.
    return walk.failed ? 1 : _validate_params(p);
}
