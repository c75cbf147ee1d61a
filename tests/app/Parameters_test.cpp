/*
 * Tests _get_params, the command-line parser that fills a Parameters record, along with the hex
 * and decimal readers and the validate and release hooks. The GetParams fixture rebuilds argv from
 * strings on each parse call, with a fixed program path as the first word, and clears the recorded
 * display first. It also sends Log output into a temporary file that logText reads back. Debug
 * packages are switched off before and after each test because -X changes that process-wide mask.
 * Parameterised cases pin the return code and exact error lines, while the other tests check the
 * fields set by short and long options, abbreviations, dropped words, server options and device
 * lists.
 */
#include "Parameters.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "Log.h"
#include "RecordingDisplay.h"

namespace {

// The expected URLs are built from the same host macro the parser uses, so the tests do not depend
// on its value.
const std::string kHttp = std::string("http://") + UPDATER_SERVER_HOST + "/cgi/u";
const std::string kHttps = std::string("https://") + UPDATER_SERVER_HOST + "/cgi/u";

class GetParams : public ::testing::Test {
protected:
    // Log state is process-wide, so clearing every package first keeps an earlier test's -X from
    // leaking in; tmpfile gives an anonymous file that logText can rewind and read.
    void SetUp() override {
        Log::DeactivatePackage(0xFFFFFFFFu);
        logFile = tmpfile();
        Log::SetOutput(logFile);
    }
    void TearDown() override {
        // The logger is detached from the file before fclose, so no log write can reach a closed
        // stream.
        Log::SetOutput(nullptr);
        Log::DeactivatePackage(0xFFFFFFFFu);
        fclose(logFile);
    }

    // argv holds pointers into the strings of storage, so storage must not change while
    // _get_params runs. params is not reset between calls, which is why the defaults test checks
    // that the parser sets every field itself.
    int parse(std::vector<std::string> words) {
        storage = {"/usr/local/bin/Updater"};
        storage.insert(storage.end(), words.begin(), words.end());
        argv.clear();
        for (auto &w : storage)
            argv.push_back(&w[0]);
        display.lines.clear();
        return _get_params(display, (int)argv.size(), argv.data(), params);
    }

    std::string logText() {
        // A flush and rewind make the read start at the top and include buffered writes, so the
        // result is everything logged since SetUp, not just the last call.
        fflush(logFile);
        rewind(logFile);
        std::string text;
        char buf[512];
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), logFile)) > 0)
            text.append(buf, n);
        return text;
    }

    RecordingDisplay display;
    Parameters params;
    std::vector<std::string> storage;
    std::vector<char *> argv;
    FILE *logFile = nullptr;
};

TEST_F(GetParams, DefaultsWithoutOptions) {
    // A record full of junk shows that _get_params sets every default itself.
    params.transport = 7;
    params.baudRate = 1;
    params.ueiBytes = false;
    params.serverUrl = "junk";
    params.build = "12";
    ASSERT_EQ(parse({}), 0);
    EXPECT_TRUE(display.lines.empty());
    // IsSet over all 32 bits being false means no command bit at all is set.
    EXPECT_FALSE(params.commands.IsSet(0xFFFFFFFFu));
    EXPECT_EQ(params.serialNumber, 0u);
    EXPECT_EQ(params.routerSerialNumber, 0u);
    // Transport 1 is the value that "-t USB" gives, per TransportValues.
    EXPECT_EQ(params.transport, 1);
    EXPECT_FALSE(params.transportGiven);
    EXPECT_EQ(params.baudRate, 115200u);
    EXPECT_EQ(params.build, "");
    // The default server is reached over HTTPS unless --http says otherwise.
    EXPECT_EQ(params.serverUrl, kHttps);
    EXPECT_EQ(params.applicationName, "Updater");
    EXPECT_EQ(params.logMode, "a+");
    EXPECT_EQ(params.logFileName, "Updater.log");
    EXPECT_TRUE(params.ueiBytes);
    EXPECT_FALSE(params.override);
    EXPECT_FALSE(params.extendedUsage);
    EXPECT_FALSE(params.helpRequested);
}

TEST_F(GetParams, ApplicationNameAfterEitherSeparator) {
    // The name is taken after the last separator of either kind, so "Upd.exe" survives the mixed
    // '\\' and '/' path; this test passes argc 1 directly, bypassing parse.
    storage = {"C:\\tools\\bin/x\\Upd.exe"};
    argv = {&storage[0][0]};
    ASSERT_EQ(_get_params(display, 1, argv.data(), params), 0);
    EXPECT_EQ(params.applicationName, "Upd.exe");
}

TEST_F(GetParams, CommandBits) {
    // Each short option sets its own command bit; -h is absent, so CMD_HELP stays clear, and no
    // option here touches override.
    ASSERT_EQ(parse({"-B", "-L", "-D", "-G", "-I", "-U", "-N", "-C", "-J", "-Z", "x"}), 0);
    for (uint32_t bit :
         {CMD_LIST_BUILDS, CMD_LIST_LOCAL_BUILDS, CMD_DISCOVER, CMD_GET_BUILD, CMD_INFO, CMD_UPDATE,
          CMD_FINGERPRINT, CMD_CHECK_BIRD, CMD_GET_JWT, CMD_OPTION_Z})
        EXPECT_TRUE(params.commands.IsSet(bit)) << std::hex << bit;
    EXPECT_FALSE(params.commands.IsSet(CMD_HELP));
    EXPECT_FALSE(params.override);
}

TEST_F(GetParams, OverrideSetsNoCommand) {
    // The single-dash word -OVER sets only override and no bit inside kCommandMask.
    ASSERT_EQ(parse({"-OVER"}), 0);
    EXPECT_TRUE(params.override);
    EXPECT_FALSE(params.commands.IsSet(kCommandMask));
}

TEST_F(GetParams, HelpStopsTheWalk) {
    // Words after -h are never handled: the unhandled -Y and the invalid serial "0" print nothing,
    // and "-X 1" leaves the debug mask at 0 and extendedUsage off.
    ASSERT_EQ(parse({"-h", "-X", "1", "-Y", "-d", "0"}), 0);
    EXPECT_TRUE(params.commands.IsSet(CMD_HELP));
    EXPECT_TRUE(params.helpRequested);
    EXPECT_FALSE(params.extendedUsage);
    EXPECT_TRUE(display.lines.empty());
    EXPECT_EQ(Log::ActivePackages(), 0u);
}

TEST_F(GetParams, ExtendedUsageBeforeHelp) {
    // An -X met before the help word is processed, and even a zero mask turns extended usage on.
    ASSERT_EQ(parse({"-X", "0", "--help"}), 0);
    EXPECT_TRUE(params.extendedUsage);
    EXPECT_TRUE(params.helpRequested);
}

// One parser run: its words, the expected return code, and the expected error lines in order,
// where an empty list means no output.
struct MessageCase {
    std::vector<std::string> words;
    int result;
    std::vector<std::string> errors; // all at level Error
};

// gtest calls this to name a failing parameter by its bracketed words instead of raw bytes.
void PrintTo(const MessageCase &c, std::ostream *os) {
    for (const auto &w : c.words)
        *os << "[" << w << "]";
}

class GetParamsMessages : public GetParams, public ::testing::WithParamInterface<MessageCase> {};

TEST_P(GetParamsMessages, ExactText) {
    const MessageCase &c = GetParam();
    EXPECT_EQ(parse(c.words), c.result);
    EXPECT_EQ(display.texts(), c.errors);
    // Every line must be at Error level, including the scanner's "Ignoring" lines.
    for (const auto &line : display.lines)
        EXPECT_EQ(line.level, UpdaterDisplayInterface::Error);
}

// The same message follows any two server choices: -u twice, --http with --https, or -u with
// --https.
const char kMultiple[] = "Multiple update server URLs specified. Choose one of: --https, --http, "
                         "or -U <host:port>.";

// The text after a 0x or 0X prefix is what the message shows, so "0x" reports "[]" and "0XZZ"
// reports "[ZZ]"; zero is refused as a serial. A bad -X format prints a message but still returns
// 0, as do scanner rejections: -b5 with an attached value, --ht as ambiguous, and -d followed by
// an option, which is not taken as its value while -D still counts. A trailing -U is not an error.
INSTANTIATE_TEST_SUITE_P(
    Options, GetParamsMessages,
    ::testing::Values(
        MessageCase{{"-Y"}, 1, {"Unhandled command: [-Y]"}},
        MessageCase{{"-d", "0"}, 1, {"Invalid serial number obtained from argument [0]"}},
        MessageCase{{"-d", "0x0"}, 1, {"Invalid serial number obtained from argument [0]"}},
        MessageCase{
            {"-d", "40F5849G"}, 1, {"Invalid serial number obtained from argument [40F5849G]"}},
        MessageCase{{"-d", "0x"}, 1, {"Invalid serial number obtained from argument []"}},
        // More than 32 bits would silently name another device.
        MessageCase{
            {"-d", "140F5849A"}, 1, {"Invalid serial number obtained from argument [140F5849A]"}},
        MessageCase{
            {"-r", "0XZZ"}, 1, {"Invalid router serial number obtained from argument [ZZ]"}},
        MessageCase{{"-t", "tcp"},
                    1,
                    {"Invalid transport type:[tcp]\nMust be one of the following: USB, TCPIP, "
                     "RECOVER"}},
        MessageCase{{"-u", "http://127.0.0.1:1/cgi/u", "--https"}, 1, {kMultiple}},
        MessageCase{{"--http", "--https"}, 1, {kMultiple}},
        MessageCase{{"-u", "a", "-u", "b"}, 1, {kMultiple}}, MessageCase{{"--https"}, 0, {}},
        MessageCase{{"-X", "0x41G"},
                    0,
                    {"Invalid format for \"-X\" parameter, unprocessed characters [G]"}},
        MessageCase{{"-X", "12abc"},
                    0,
                    {"Invalid format for \"-X\" parameter, unprocessed characters [abc]"}},
        // Rejected by the scanner: each word named with its reason, the rest still counts.
        MessageCase{{"-b5", "--ht", "-Q", "-d", "-D"},
                    0,
                    {"Ignoring unrecognised option [-b5]", "Ignoring ambiguous option [--ht]",
                     "Ignoring unrecognised option [-Q]",
                     "Ignoring option [-d]: it needs a value"}},
        MessageCase{
            {"-D=1", "--htps", "-U"},
            0,
            {"Ignoring option [-D=1]: it takes no value", "Ignoring unrecognised option [--htps]"}},
        // Several failures are all reported.
        MessageCase{{"-Y", "-d", "0", "-t", "x"},
                    1,
                    {"Unhandled command: [-Y]", "Invalid serial number obtained from argument [0]",
                     "Invalid transport type:[x]\nMust be one of the following: USB, TCPIP, "
                     "RECOVER"}}));

TEST_F(GetParams, SerialWithAndWithoutPrefixAgree) {
    // The 0x or 0X prefix is optional and hex digits may be either case; the second call
    // overwrites the fields set by the first.
    ASSERT_EQ(parse({"-d", "0x40F5849A", "-r", "D272031D"}), 0);
    EXPECT_EQ(params.serialNumber, 0x40F5849Au);
    EXPECT_EQ(params.routerSerialNumber, 0xD272031Du);
    ASSERT_EQ(parse({"-d", "40f5849a", "-r", "0XD272031D"}), 0);
    EXPECT_EQ(params.serialNumber, 0x40F5849Au);
    EXPECT_EQ(params.routerSerialNumber, 0xD272031Du);
}

TEST_F(GetParams, PrefixDropIsLoggedOnUpdaterPackage) {
    // With DEBUG_Updater off nothing is logged, so after the second call the log holds only its
    // two lines, the device's then the router's.
    ASSERT_EQ(parse({"-d", "0x40F5849A"}), 0);
    EXPECT_EQ(logText().find("Discarding"), std::string::npos);
    Log::ActivatePackage(DEBUG_Updater);
    ASSERT_EQ(parse({"-d", "0x40F5849A", "-r", "0xD272031D"}), 0);
    EXPECT_EQ(logText(), "Discarding '0x' serial number prefix\n"
                         "Discarding '0x' router serial number prefix\n");
}

TEST_F(GetParams, TransportValues) {
    struct {
        const char *value;
        int transport;
    } cases[] = {{"USB", 1},   {"USBX", 1},       {"TCP", 2},
                 {"TCPIP", 2}, {"RECOVER", 0xFF}, {"RECOVERY", 0xFF}};
    for (auto &c : cases) {
        ASSERT_EQ(parse({"-t", c.value}), 0) << c.value;
        EXPECT_EQ(params.transport, c.transport) << c.value;
        EXPECT_TRUE(params.transportGiven);
    }
    // A refused transport returns 1 and leaves transport at 0.
    ASSERT_EQ(parse({"-t", "RECOVE"}), 1);
    EXPECT_EQ(params.transport, 0);
}

TEST_F(GetParams, DebugMaskActivatesPackages) {
    // Repeated -X values are ORed into the active mask, 0x400 | 1 giving 0x401, and hex with 0x or
    // plain decimal are both read, 65536 giving 0x10000.
    ASSERT_EQ(parse({"-X", "0x400", "-X", "1"}), 0);
    EXPECT_EQ(Log::ActivePackages(), 0x401u);
    EXPECT_TRUE(params.extendedUsage);
    Log::DeactivatePackage(0xFFFFFFFFu);
    // Unread characters: the mask stays as it was.
    ASSERT_EQ(parse({"-X", "0x41G"}), 0);
    EXPECT_EQ(Log::ActivePackages(), 0u);
    ASSERT_EQ(parse({"-X", "65536"}), 0);
    EXPECT_EQ(Log::ActivePackages(), 0x10000u);
}

TEST_F(GetParams, ValuesOfParameters) {
    // Values are stored as given, and the -u value is kept verbatim even with no scheme.
    ASSERT_EQ(parse({"-b", "99528558", "-o", "9600", "-s", "/dev/ttyS0", "-f", "x.bird", "-i",
                     "/tmp/store", "-l", "msg", "-k", "f.log", "-n", "-e", "-u", "127.0.0.1:9"}),
              0);
    EXPECT_EQ(params.build, "99528558");
    EXPECT_EQ(params.baudRate, 9600u);
    EXPECT_EQ(params.serialPort, "/dev/ttyS0");
    EXPECT_EQ(params.birdFile, "x.bird");
    EXPECT_EQ(params.storageDirectory, "/tmp/store");
    EXPECT_EQ(params.historyMessage, "msg");
    EXPECT_EQ(params.logFileName, "f.log");
    EXPECT_TRUE(params.optionN);
    EXPECT_TRUE(params.echo);
    EXPECT_EQ(params.serverUrl, "127.0.0.1:9");
    // A baud rate that is not a number is 0, without a message.
    ASSERT_EQ(parse({"-o", "fast"}), 0);
    EXPECT_EQ(params.baudRate, 0u);
    EXPECT_TRUE(display.lines.empty());
    // --https, unlike the -u before it in the earlier call, resets the URL to the default HTTPS
    // server.
    ASSERT_EQ(parse({"--https"}), 0);
    EXPECT_EQ(params.serverUrl, kHttps);
}

TEST_F(GetParams, BuildThatIsNotADecimalBuildNumberIsRefused) {
    // Each would otherwise become "the latest build" for -G and -U.
    for (const char *value :
         {"latest", "12abc", "0x64", "+5", " 5", "", "12345678901234567890", "4294967296", "=5"}) {
        SCOPED_TRACE(value);
        EXPECT_EQ(parse({"-U", "-d", "40F5849A", "-b", value}), 1);
        EXPECT_EQ(display.lines,
                  (std::vector<RecordingDisplay::Line>{
                      {UpdaterDisplayInterface::Error,
                       std::string("Build number '") + value + "' must be an number"}}));
    }
    // "-G" is a command of its own; "-5" is no option either, so it is named as well.
    EXPECT_EQ(parse({"-U", "-d", "40F5849A", "-b", "-G"}), 1);
    EXPECT_EQ(display.lines,
              (std::vector<RecordingDisplay::Line>{
                  {UpdaterDisplayInterface::Error, "Option -b needs a build number"}}));
    EXPECT_EQ(parse({"-U", "-d", "40F5849A", "-b", "-5"}), 1);
    EXPECT_EQ(display.lines,
              (std::vector<RecordingDisplay::Line>{
                  {UpdaterDisplayInterface::Error, "Option -b needs a build number"},
                  {UpdaterDisplayInterface::Error, "Ignoring unrecognised option [-5]"}}));
    // -b as the last word also fails.
    EXPECT_EQ(parse({"-U", "-d", "40F5849A", "-b"}), 1);
    // Accepted builds are stored normalised, so "007" becomes "7", and 4294967295 is the largest
    // accepted.
    for (const char *value : {"0", "100", "99528558", "4294967295", "007"}) {
        SCOPED_TRACE(value);
        EXPECT_EQ(parse({"-G", "-d", "40F5849A", "-b", value}), 0);
        EXPECT_EQ(params.build, std::to_string(strtoul(value, nullptr, 10)));
        EXPECT_TRUE(display.lines.empty());
    }
}

TEST_F(GetParams, UeiBytesValue) {
    // The cases show "true" matched case-sensitively by prefix ("trueish" on, "TRUE" and "tru"
    // off), numbers other than 0 on, and "yes" off.
    struct {
        const char *value;
        bool on;
    } cases[] = {{"1", true},  {"10", true},    {"true", true}, {"trueish", true},
                 {"0", false}, {"TRUE", false}, {"tru", false}, {"yes", false}};
    for (auto &c : cases) {
        ASSERT_EQ(parse({"-m", c.value}), 0);
        EXPECT_EQ(params.ueiBytes, c.on) << c.value;
    }
}

// Every long name does what its short option does, also abbreviated or with "=value"; the
// abbreviations that worked before keep their meaning.
TEST_F(GetParams, LongNamesActAsTheirShortOptions) {
    // Each long command name sets the same bit as its short option.
    ASSERT_EQ(parse({"--discover", "--update", "--get", "--list-builds", "--list-local", "--jwt",
                     "--fingerprint", "--check", "--info"}),
              0);
    for (uint32_t bit :
         {CMD_DISCOVER, CMD_UPDATE, CMD_GET_BUILD, CMD_LIST_BUILDS, CMD_LIST_LOCAL_BUILDS,
          CMD_GET_JWT, CMD_FINGERPRINT, CMD_CHECK_BIRD, CMD_INFO})
        EXPECT_TRUE(params.commands.IsSet(bit)) << std::hex << bit;
    // "--build=99528558" shows the inline value form, and an empty droppedOptions confirms every
    // word here was understood.
    ASSERT_EQ(parse({"--device", "0x40F5849A", "--build=99528558", "--file", "x.bird",
                     "--transport", "TCPIP", "--router", "D272031D", "--serial-port", "/dev/ttyS1",
                     "--baud", "9600", "--store", "/tmp/s", "--url", "http://127.0.0.1:1/cgi/u"}),
              0);
    EXPECT_EQ(params.serialNumber, 0x40F5849Au);
    EXPECT_EQ(params.build, "99528558");
    EXPECT_EQ(params.birdFile, "x.bird");
    EXPECT_EQ(params.transport, 2);
    EXPECT_EQ(params.routerSerialNumber, 0xD272031Du);
    EXPECT_EQ(params.serialPort, "/dev/ttyS1");
    EXPECT_EQ(params.baudRate, 9600u);
    EXPECT_EQ(params.storageDirectory, "/tmp/s");
    EXPECT_EQ(params.serverUrl, "http://127.0.0.1:1/cgi/u");
    EXPECT_TRUE(params.droppedOptions.empty());
    // The long names count as server choices and report invalid values as the short ones.
    EXPECT_EQ(parse({"--url", "x", "--https"}), 1);
    EXPECT_EQ(parse({"--device", "zz"}), 1);
    EXPECT_EQ(display.lines.back().text, "Invalid serial number obtained from argument [zz]");
    // Old abbreviations.
    ASSERT_EQ(parse({"--he"}), 0);
    EXPECT_TRUE(params.helpRequested);
    // --dev is taken as an abbreviation of --device.
    ASSERT_EQ(parse({"-OVER", "--dev", "40F5849A"}), 0);
    EXPECT_TRUE(params.override);
    EXPECT_EQ(params.serialNumber, 0x40F5849Au);
    ASSERT_EQ(parse({"--ht"}), 0);
    // --ht matches both --http and --https, so it is dropped and recorded.
    EXPECT_EQ(params.droppedOptions, std::vector<std::string>{"--ht"});
}

TEST_F(GetParams, DroppedWordsAreKeptAsTyped) {
    // Rejected words are kept in order as typed: a misspelled long name, combined short flags, and
    // a value given to a flag.
    ASSERT_EQ(parse({"-U", "-d", "40F5849A", "--buld", "99528558", "-GU", "-D=x"}), 0);
    EXPECT_EQ(params.droppedOptions, (std::vector<std::string>{"--buld", "-GU", "-D=x"}));
    EXPECT_TRUE(params.commands.IsSet(CMD_UPDATE));
    EXPECT_EQ(params.serialNumber, 0x40F5849Au);
    EXPECT_EQ(params.build, ""); // the stray value never becomes the build
    // Each parse starts with an empty droppedOptions.
    ASSERT_EQ(parse({"-D"}), 0);
    EXPECT_TRUE(params.droppedOptions.empty());
}

TEST_F(GetParams, VersionStopsTheWalkAndJsonIsAFlag) {
    // --version stops the walk as help does, so the later -Y reports nothing.
    ASSERT_EQ(parse({"--version", "-Y"}), 0);
    EXPECT_TRUE(params.versionRequested);
    EXPECT_TRUE(display.lines.empty());
    ASSERT_EQ(parse({"--vers"}), 0);
    EXPECT_TRUE(params.versionRequested);
    // --json is a plain flag that does not request the version, and it does not carry over to the
    // next parse.
    ASSERT_EQ(parse({"-D", "--json"}), 0);
    EXPECT_TRUE(params.jsonOutput);
    EXPECT_FALSE(params.versionRequested);
    ASSERT_EQ(parse({"-D"}), 0);
    EXPECT_FALSE(params.jsonOutput);
}

TEST_F(GetParams, ParametersLoggedInScannerOrder) {
    Log::ActivatePackage(DEBUG_APP);
    ASSERT_EQ(parse({"stray", "-D", "-d", "1"}), 0);
    // The log lists the application name, then the program path, then the words in scanner order,
    // where the non-option "stray" moves after the options.
    EXPECT_EQ(logText(), "\nApplication parameters:[Updater]\n"
                         "\t[/usr/local/bin/Updater]\n\t[-D]\n\t[-d]\n\t[1]\n\t[stray]\n");
}

// _get_hex_arg reads hex without a prefix and _get_int_arg reads decimal, both only within 32
// bits. On failure each returns 0 and leaves *end as it was; on success *end points at the
// terminating NUL. An empty string reads as 0 with success, while a trailing space, a sign or a 0x
// prefix fails.
TEST(ArgReaders, HexAndDecimal) {
    struct {
        const char *text;
        uint32_t hex;
        bool hexOk;
        uint32_t dec;
        bool decOk;
    } cases[] = {
        {"40F5849A", 0x40F5849A, true, 0, false},
        {"ffffffff", 0xFFFFFFFF, true, 0, false},
        {"123", 0x123, true, 123, true},
        {"4294967295", 0, false, 4294967295u, true},
        {"4294967296", 0, false, 0, false}, // neither fits in 32 bits
        {"", 0, true, 0, true},
        {"12 ", 0, false, 0, false},
        {"-1", 0, false, 0, false},
        {"0x10", 0, false, 0, false},
    };
    for (auto &c : cases) {
        // The sentinel is compared as a pointer, so any write to end shows.
        const char *end = "unchanged";
        const char *before = end;
        EXPECT_EQ(_get_hex_arg(c.text, &end), c.hex) << c.text;
        EXPECT_EQ(end, c.hexOk ? c.text + strlen(c.text) : before) << c.text;
        end = before;
        EXPECT_EQ(_get_int_arg(c.text, &end), c.dec) << c.text;
        EXPECT_EQ(end, c.decOk ? c.text + strlen(c.text) : before) << c.text;
    }
    // With a null end pointer both readers return 0, even for the valid "12".
    EXPECT_EQ(_get_hex_arg("12", nullptr), 0u);
    EXPECT_EQ(_get_int_arg("12", nullptr), 0u);
}

TEST(Hooks, ValidateAndReleaseAcceptEverything) {
    Parameters p;
    // A default-constructed record passes both hooks with 0.
    EXPECT_EQ(_validate_params(p), 0);
    EXPECT_EQ(_release_params(p), 0);
}

TEST_F(GetParams, ServerTransportAndPinnedDigestOptions) {
    std::string digest(64, 'a');
    // The timeout must lie from 1 to 86400 seconds and the digest must be exactly 64 hex digits;
    // the CA file must be readable, and its error line carries the system's reason.
    ASSERT_EQ(parse({"--cacert", "/dev/null", "--timeout", "30", "--sha256", digest}), 0);
    EXPECT_EQ(params.caFile, "/dev/null");
    EXPECT_EQ(params.timeoutSeconds, 30);
    EXPECT_EQ(params.sha256, digest);
    // --http stays the explicit choice of plain HTTP.
    ASSERT_EQ(parse({"--http"}), 0);
    EXPECT_EQ(params.serverUrl, kHttp);
    struct {
        std::vector<std::string> words;
        std::string line;
    } refused[] = {
        {{"--cacert", "/no/such/file.pem"},
         "Cannot read certificate file [/no/such/file.pem]: No such file or directory"},
        {{"--timeout", "0"}, "Timeout '0' must be a number of seconds from 1 to 86400"},
        {{"--timeout", "2x"}, "Timeout '2x' must be a number of seconds from 1 to 86400"},
        {{"--timeout", "86401"}, "Timeout '86401' must be a number of seconds from 1 to 86400"},
        {{"--sha256", "abc"}, "SHA-256 'abc' must be 64 hexadecimal digits"},
        {{"--sha256", std::string(63, 'a') + "g"},
         "SHA-256 '" + std::string(63, 'a') + "g' must be 64 hexadecimal digits"},
        // An empty -i would silently mean the home directory's store.
        {{"-i", ""}, "Option -i needs a directory"},
        {{"--store="}, "Option -i needs a directory"},
    };
    for (const auto &c : refused) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(parse(c.words), 1);
        // The ASSERT guards the index read on the next line.
        ASSERT_FALSE(display.lines.empty());
        EXPECT_EQ(display.lines[0].text, c.line);
    }
}

} // namespace

// -d takes a list, repeats and "all"; the first serial number stays the one of single-device
// commands; every understood option is kept for the run of each module.
TEST_F(GetParams, SeveralDevicesAndTheirOptions) {
    // -d takes comma lists and repeats; the repeated serial in lowercase with a prefix is dropped,
    // first-seen order is kept, and serialNumber is the first entry.
    ASSERT_EQ(parse({"-U", "-d", "40F5849A,11112222", "-d", "0x40f5849a", "-d", "33334444", "-j",
                     "2", "--model", "AnalogScope", "--dry-run", "-b", "99528558"}),
              0);
    EXPECT_EQ(params.serialNumbers, (std::vector<uint32_t>{0x40F5849A, 0x11112222, 0x33334444}));
    EXPECT_EQ(params.serialNumber, 0x40F5849Au);
    EXPECT_FALSE(params.allDevices);
    EXPECT_TRUE(params.severalDevices());
    EXPECT_EQ(params.jobs, 2u);
    EXPECT_EQ(params.modelFilter, "AnalogScope");
    EXPECT_TRUE(params.dryRun);
    std::vector<std::string> given;
    for (const Parameters::GivenOption &o : params.givenOptions)
        given.push_back(o.option + (o.hasValue ? "=" + o.value : ""));
    // givenOptions records each understood option with its value exactly as typed, keeping
    // "0x40f5849a" lowercase.
    EXPECT_EQ(given, (std::vector<std::string>{"-U", "-d=40F5849A,11112222", "-d=0x40f5849a",
                                               "-d=33334444", "-j=2", "--model=AnalogScope",
                                               "--dry-run", "-b=99528558"}));

    // "all" sets allDevices and leaves the list empty, and severalDevices is true for that as well
    // as for a list.
    ASSERT_EQ(parse({"-U", "--device", "all", "--jobs", "3"}), 0);
    EXPECT_TRUE(params.allDevices);
    EXPECT_TRUE(params.serialNumbers.empty());
    EXPECT_TRUE(params.severalDevices());
    EXPECT_EQ(params.jobs, 3u);

    ASSERT_EQ(parse({"-U", "-d", "40F5849A"}), 0);
    EXPECT_FALSE(params.severalDevices());

    // One bad entry fails the whole list, and -j refuses 0.
    EXPECT_EQ(parse({"-U", "-d", "40F5849A,xyz"}), 1);
    EXPECT_EQ(parse({"-U", "-d", "all", "-j", "0"}), 1);
    EXPECT_EQ(display.texts().back(), "Option -j needs a number of updates at once, not [0]");
}
