/*
 * Tests the settings store as seen from outside. A missing file is created holding CREATED_TIME
 * and UPDATED_TIME stamps, and lines are parsed into trimmed key/value pairs. The tests also cover
 * typed getters and setters, the changed flag, saving in key order, and refusing to overwrite a
 * file that could not be read. Helpers read and write whole files, check the C library time text
 * form, and split text into lines. LogCapture sends the store's diagnostic log into a pipe so each
 * test can compare the exact messages. Each test works in its own TempDir.
 */
#include "KeyValueStore.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "../unix/TempDir.h"
#include "Log.h"

namespace {
// A missing file gives an empty string, because the failed stream hands over no bytes.
std::string readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Any existing file is replaced, and the stream flushes and closes when it leaves scope, so the
// file is complete when the call returns.
void writeFile(const std::string &path, const std::string &content) {
    std::ofstream out(path, std::ios::binary);
    out << content;
}

// access follows symbolic links, so a dangling link counts as missing.
bool exists(const std::string &path) {
    return access(path.c_str(), F_OK) == 0;
}

// A time text of the C library form, e.g. "Thu Dec  9 17:59:03 2021": it reads as a time
// and reads back the same, character for character.
bool isTimeText(const std::string &text) {
    struct tm time {};
    // strptime must consume the whole text; anything left over makes end point at a nonzero
    // character and the check fails.
    const char *end = strptime(text.c_str(), "%a %b %e %H:%M:%S %Y", &time);
    if (end == nullptr || *end != '\0')
        return false;
    char again[64];
    // Formatting again and comparing rejects texts that strptime accepts loosely, e.g. "Thu Dec 9
    // ..." parses, but %e pads the day to "Dec  9", so the round trip differs.
    const size_t length = strftime(again, sizeof again, "%a %b %e %H:%M:%S %Y", &time);
    return std::string(again, length) == text;
}

// getline splits on '\n': a last line without a newline is still returned, a trailing newline adds
// no empty entry, and a '\r' stays in its line.
std::vector<std::string> lines(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        out.push_back(line);
    return out;
}

// Captures the diagnostic log on the settings package for one test. A pipe, not a file, so a
// file size limit set by a test does not cut the log.
class LogCapture {
public:
    // The packages active before the capture are remembered so the destructor can restore exactly
    // that set.
    LogCapture() : saved_(Log::ActivePackages()) {
        int fds[2] = {-1, -1};
        if (pipe(fds) == 0) {
            read_ = fds[0];
            // The read end is non-blocking so text() stops when the pipe is empty instead of
            // waiting on a writer that stays open.
            fcntl(read_, F_SETFL, O_NONBLOCK);
            file_ = fdopen(fds[1], "w");
            // Unbuffered, so every message is in the pipe as soon as it is logged and text() sees
            // it.
            setvbuf(file_, nullptr, _IONBF, 0);
        }
        Log::SetOutput(file_);
        Log::ActivatePackage(DEBUG_Attributes);
    }
    ~LogCapture() {
        // The log is detached before the stream is closed, so no message goes to a closed FILE.
        Log::SetOutput(nullptr);
        // Turning every bit off and then back on the saved mask restores the earlier set, dropping
        // the package the constructor added.
        Log::DeactivatePackage(~0u);
        Log::ActivatePackage(saved_);
        if (file_)
            fclose(file_);
        if (read_ >= 0)
            close(read_);
    }
    // Drains whatever the pipe holds into text_, so repeated calls return everything captured so
    // far.
    std::string text() {
        char buffer[512];
        ssize_t n;
        while (read_ >= 0 && (n = read(read_, buffer, sizeof(buffer))) > 0)
            text_.append(buffer, static_cast<size_t>(n));
        return text_;
    }

private:
    // Bit mask of the log packages active before construction.
    unsigned saved_;
    FILE *file_ = nullptr;
    // Stays -1 if the pipe could not be made, which makes text() return only what was already
    // collected.
    int read_ = -1;
    std::string text_;
};
} // namespace

TEST(KeyValueStore, TimeTextForm) {
    std::string text = KeyValueStore::TimeText();
    // 24 characters is the ctime form without its trailing newline.
    EXPECT_EQ(24u, text.size());
    EXPECT_TRUE(isTimeText(text)) << text;
    // The same fields as the C library's own text.
    time_t now = time(nullptr);
    char reference[32];
    ctime_r(&now, reference);
    // Only the first 11 characters are compared, so seconds passing between the two calls do not
    // matter.
    EXPECT_EQ(std::string(reference, 11), text.substr(0, 11)); // weekday, month, day
}

TEST(KeyValueStore, LoadingAMissingFileCreatesIt) {
    TempDir dir;
    std::string path = dir.file(".settings");
    LogCapture log;
    KeyValueStore store(path.c_str());
    ASSERT_TRUE(exists(path));
    std::vector<std::string> written = lines(readFile(path));
    ASSERT_EQ(2u, written.size());
    EXPECT_EQ(0u, written[0].find("CREATED_TIME="));
    EXPECT_EQ(0u, written[1].find("UPDATED_TIME="));
    // "CREATED_TIME=" and "UPDATED_TIME=" are both 13 characters, so substr(13) is the time text
    // alone.
    EXPECT_TRUE(isTimeText(written[0].substr(13))) << written[0];
    EXPECT_TRUE(isTimeText(written[1].substr(13))) << written[1];
    EXPECT_EQ(2u, store.Entries().size());
    EXPECT_EQ(written[0].substr(13), store.GetString("CREATED_TIME"));
    // A file the store has just created and written counts as saved, so the record is unchanged.
    EXPECT_FALSE(store.Changed());
    EXPECT_EQ(path, store.FileName());
    // The 2 in parentheses is errno ENOENT from the first attempt to open the file for reading.
    EXPECT_EQ("Attibutes: Error - cannot open attributes file: '" + path + "' (2)\n", log.text());
    // No temporary file stays behind.
    int count = 0;
    for (auto &e : std::filesystem::directory_iterator(dir.path())) {
        (void)e;
        ++count;
    }
    // Only .settings remains; no temporary used for the write stays behind.
    EXPECT_EQ(1, count);
}

TEST(KeyValueStore, LoadingInAMissingFolder) {
    TempDir dir;
    std::string path = dir.file("none/.settings");
    LogCapture log;
    KeyValueStore store;
    // Load reports failure, yet the record below still holds both stamps and counts as unchanged,
    // and the log shows the read failure followed by the write failure.
    EXPECT_NE(aErrNone, store.Load(path.c_str()));
    EXPECT_FALSE(exists(path));
    EXPECT_NE(nullptr, store["CREATED_TIME"]);
    EXPECT_NE(nullptr, store["UPDATED_TIME"]);
    EXPECT_EQ(2u, store.Entries().size());
    EXPECT_FALSE(store.Changed());
    EXPECT_EQ("Attibutes: Error - cannot open attributes file: '" + path +
                  "' (2)\nAttibutes: Error - cannot open attributes file for writting: '" + path +
                  "' (2)\n",
              log.text());
}

TEST(KeyValueStore, Reader) {
    TempDir dir;
    std::string path = dir.file("s");
    // Traced expectations: spaces, tabs and the '\r' around keys and values are trimmed.
    // "KEY2=a=b" splits at the first '=' but the later "KEY2=second" replaces it. "#HIDDEN" at
    // column 0 is skipped while " #KEY" with a leading space becomes key "#KEY". "AB" without '='
    // becomes a key with an empty value, the one-character line "B" and the blank line add
    // nothing, and the unterminated last line is still read.
    writeFile(path, "  KEY  =  some value  \r\n"
                    "KEY2=a=b\n"
                    "#HIDDEN=1\n"
                    " #KEY=1\n"
                    "A=\n"
                    "AB\n"
                    "B\n"
                    "\n"
                    "SPACED = x  y \n"
                    "KEY2=second\n"
                    "TAB\t=\tvalue\t\n"
                    "LAST=no line end");
    KeyValueStore store(path.c_str());
    const std::map<std::string, std::string> expected = {
        {"KEY", "some value"}, {"KEY2", "second"}, {"#KEY", "1"},           {"A", ""}, {"AB", ""},
        {"SPACED", "x  y"},    {"TAB", "value"},   {"LAST", "no line end"},
    };
    EXPECT_EQ(expected, store.Entries());
    EXPECT_FALSE(store.Changed());
    EXPECT_EQ(nullptr, store["HIDDEN"]);
    EXPECT_EQ(nullptr, store["#HIDDEN"]);
    EXPECT_EQ(nullptr, store["B"]);
}

TEST(KeyValueStore, ReaderKeepsLinesOfAnyLength) {
    TempDir dir;
    std::string path = dir.file("s");
    // Lines around and far beyond 2048 bytes are read whole and do not end the reading.
    std::string fits = "FIT=" + std::string(2042, 'v');
    std::string tooLong = "LONG=" + std::string(2042, 'v');
    std::string huge = "HUGE=" + std::string(100000, 'h');
    writeFile(path, "FIRST=1\n" + fits + "\n" + tooLong + "\n" + huge + "\nAFTER=2\n");
    KeyValueStore store(path.c_str());
    EXPECT_STREQ("1", store["FIRST"]);
    ASSERT_NE(nullptr, store["FIT"]);
    EXPECT_EQ(2042u, strlen(store["FIT"]));
    ASSERT_NE(nullptr, store["LONG"]);
    EXPECT_EQ(2042u, strlen(store["LONG"]));
    ASSERT_NE(nullptr, store["HUGE"]);
    EXPECT_EQ(100000u, strlen(store["HUGE"]));
    EXPECT_STREQ("2", store["AFTER"]);
    // And a save keeps every one of them.
    store.Add("NEW", "x");
    // The save rewrites every loaded key, so reading again finds the 100000-byte value and the key
    // after it.
    EXPECT_EQ(aErrNone, store.Save());
    KeyValueStore again(path.c_str());
    EXPECT_STREQ("2", again["AFTER"]);
    EXPECT_EQ(100000u, strlen(again["HUGE"]));
}

TEST(KeyValueStore, LoadMergesIntoTheRecord) {
    TempDir dir;
    std::string path = dir.file("s");
    writeFile(path, "B=file\nC=3\n");
    KeyValueStore store;
    store.Add("A", "mine");
    store.Add("B", "mine");
    EXPECT_TRUE(store.Changed());
    // Loading merges: A, which is only in memory, stays; the file's B wins over the in-memory B;
    // and a successful load clears the changed flag.
    EXPECT_EQ(aErrNone, store.Load(path.c_str()));
    EXPECT_FALSE(store.Changed());
    EXPECT_STREQ("mine", store["A"]);
    EXPECT_STREQ("file", store["B"]);
    EXPECT_STREQ("3", store["C"]);
}

TEST(KeyValueStore, TypedValues) {
    KeyValueStore store;
    // AddHex writes "0x" and eight upper-case hex digits; GetInt reads only the leading decimal
    // "0" of that text and stops at the 'x'.
    EXPECT_TRUE(store.AddHex("HEX", 255));
    EXPECT_STREQ("0x000000FF", store["HEX"]);
    EXPECT_EQ(255u, store.GetHex("HEX", 7));
    EXPECT_EQ(0, store.GetInt("HEX", 7));

    store.Add("BUILD", "12345.bird");
    // GetInt takes the leading digits, so "12345.bird" gives 12345. A text with no digits gives 0,
    // not the default, because the default is only for an empty or absent value.
    EXPECT_EQ(12345, store.GetInt("BUILD", 0));
    store.Add("WORD", "abc");
    EXPECT_EQ(0, store.GetInt("WORD", 9));
    store.Add("PLAINHEX", "DEADDEAD");
    // GetHex reads hex digits without needing a "0x" prefix.
    EXPECT_EQ(0xDEADDEADu, store.GetHex("PLAINHEX", 0));

    store.Add("NEG", -42);
    EXPECT_STREQ("-42", store["NEG"]);
    EXPECT_EQ(-42, store.GetInt("NEG", 0));
    // GetBOOL is true for any nonzero number, including -42.
    EXPECT_TRUE(store.GetBOOL("NEG", false));
    store.Add("ZERO", 0);
    EXPECT_FALSE(store.GetBOOL("ZERO", true));

    store.Add("PI", 3.25);
    // Doubles are written with six decimals.
    EXPECT_STREQ("3.250000", store["PI"]);
    EXPECT_DOUBLE_EQ(3.25, store.GetDouble("PI", 0));

    store.Add("EMPTY", "");
    // An empty value makes every numeric getter return its default. GetString returns the empty
    // text, because the key is present, and uses its default only for an absent key.
    EXPECT_EQ(5, store.GetInt("EMPTY", 5));
    EXPECT_EQ(6u, store.GetHex("EMPTY", 6));
    EXPECT_TRUE(store.GetBOOL("EMPTY", true));
    EXPECT_DOUBLE_EQ(1.5, store.GetDouble("EMPTY", 1.5));
    EXPECT_EQ("", store.GetString("EMPTY", "default"));
    EXPECT_EQ("default", store.GetString("ABSENT", "default"));
    EXPECT_EQ("", store.GetString("ABSENT"));
    std::string text = "from string";
    store.Add("STR", text);
    EXPECT_EQ(text, store.GetString("STR"));
}

TEST(KeyValueStore, TypedGettersEnterAbsentKeys) {
    TempDir dir;
    std::string path = dir.file("s");
    writeFile(path, "");
    KeyValueStore store(path.c_str());
    EXPECT_EQ(17, store.GetInt("INT", 17));
    EXPECT_EQ(3u, store.GetHex("HEX", 3));
    EXPECT_TRUE(store.GetBOOL("BOOL", true));
    EXPECT_DOUBLE_EQ(2.5, store.GetDouble("DOUBLE", 2.5));
    EXPECT_EQ("x", store.GetString("STRING", "x"));
    EXPECT_EQ(nullptr, store["LOOKUP"]);
    // The typed getters entered absent keys with empty values without setting the changed flag;
    // GetString and operator[] entered nothing, so STRING and LOOKUP are missing from the saved
    // text.
    EXPECT_FALSE(store.Changed());
    ASSERT_EQ(aErrNone, store.Save());
    // Unchanged record: no UPDATED_TIME stamp; the getters' keys are written empty.
    EXPECT_EQ("BOOL=\nDOUBLE=\nHEX=\nINT=\n", readFile(path));
}

TEST(KeyValueStore, ChangedFlag) {
    TempDir dir;
    std::string path = dir.file("s");
    writeFile(path, "");
    KeyValueStore store(path.c_str());
    EXPECT_FALSE(store.Changed());
    // Adding an empty value for an absent key creates the entry but sets no change, since absent
    // and empty are treated alike.
    store.Add("EMPTY", ""); // absent counts as empty: no change
    EXPECT_FALSE(store.Changed());
    EXPECT_STREQ("", store["EMPTY"]);
    store.Add("N", 5);
    EXPECT_TRUE(store.Changed());
    // A null name saves to the file the record was loaded from, and a changed record gets an
    // UPDATED_TIME stamp, which sorts after N.
    ASSERT_EQ(aErrNone, store.Save(nullptr));
    EXPECT_FALSE(store.Changed());
    std::vector<std::string> written = lines(readFile(path));
    ASSERT_EQ(3u, written.size());
    EXPECT_EQ("EMPTY=", written[0]);
    EXPECT_EQ("N=5", written[1]);
    EXPECT_EQ(0u, written[2].find("UPDATED_TIME="));
    EXPECT_TRUE(isTimeText(written[2].substr(13)));

    store.Add("N", 5); // same text again
    EXPECT_FALSE(store.Changed());
    store.Add("N", 6);
    EXPECT_TRUE(store.Changed());

    KeyValueStore other;
    other.Add("N", 6);
    ASSERT_EQ(aErrNone, store.Save());
    // Adding a whole record sets the flag without comparing values.
    store.Add(other); // marks changed even though nothing differs
    EXPECT_TRUE(store.Changed());
    EXPECT_STREQ("6", store["N"]);

    ASSERT_EQ(aErrNone, store.Save());
    // Clear reports success, empties every entry including the stamps, and marks the record
    // changed.
    EXPECT_TRUE(store.Clear());
    EXPECT_TRUE(store.Changed());
    EXPECT_TRUE(store.Entries().empty());
}

TEST(KeyValueStore, WriterOrderAndCopy) {
    TempDir dir;
    std::string path = dir.file("s");
    KeyValueStore store;
    store.Add("B", "1");
    store.Add("a", "2");
    store.Add("_", "3");
    store.Add("CREATED_TIME", "t0");
    store.Add("LAST_DOWNLOAD_DATE", "t1");
    KeyValueStore copy(store);
    ASSERT_EQ(aErrNone, copy.Save(path.c_str()));
    std::vector<std::string> written = lines(readFile(path));
    // Keys are written in byte order: upper case, then '_', then lower case. The UPDATED_TIME
    // added by the save lands between LAST_DOWNLOAD_DATE and '_'.
    ASSERT_EQ(6u, written.size());
    EXPECT_EQ("B=1", written[0]);
    EXPECT_EQ("CREATED_TIME=t0", written[1]);
    EXPECT_EQ("LAST_DOWNLOAD_DATE=t1", written[2]);
    EXPECT_EQ(0u, written[3].find("UPDATED_TIME="));
    EXPECT_EQ("_=3", written[4]);
    EXPECT_EQ("a=2", written[5]);
    // The copy saved; the original is untouched.
    EXPECT_TRUE(store.Changed());
    EXPECT_TRUE(store.FileName().empty());
    EXPECT_EQ(nullptr, store["UPDATED_TIME"]);

    KeyValueStore assigned;
    assigned = copy;
    // Assignment carries the entries, the file name and the cleared flag.
    EXPECT_EQ(copy.Entries(), assigned.Entries());
    EXPECT_EQ(path, assigned.FileName());
    EXPECT_FALSE(assigned.Changed());

    // What was written reads back the same.
    KeyValueStore reread(path.c_str());
    EXPECT_EQ(copy.Entries(), reread.Entries());
}

TEST(KeyValueStore, SaveWithoutAnyNameUsesTheDefault) {
    TempDir dir;
    LogCapture log;
    {
        // While `in` exists, relative names resolve in dir, which the read of
        // dir.file(".settings") after the block relies on.
        WorkIn in(dir.path());
        ASSERT_TRUE(in.moved);
        KeyValueStore store;
        store.Add("K", "v");
        // With no name given and none loaded, Save falls back to the relative name ".settings" and
        // logs that it did.
        EXPECT_EQ(aErrNone, store.Save());
        EXPECT_EQ(".settings", store.FileName());
    }
    EXPECT_EQ(0u, readFile(dir.file(".settings")).find("K=v\nUPDATED_TIME="));
    EXPECT_EQ("Attibutes: no filename given for attributes, using default:[.settings]\n",
              log.text());
}

TEST(KeyValueStore, FailedSaveLeavesTheOldFile) {
    TempDir dir;
    std::string path = dir.file("s");
    const std::string old = "OLD=1\n";
    writeFile(path, old);
    KeyValueStore store(path.c_str());
    store.Add("BIG", std::string(4096, 'x'));

    // Let the process write no more than 64 bytes into any file: the save fails mid-way.
    struct rlimit saved;
    ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &saved));
    // SIGXFSZ is ignored so that going past the limit makes the write fail with an error instead
    // of ending the test process.
    struct sigaction ignore = {}, previous = {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &ignore, &previous);
    struct rlimit small = saved;
    // 64 bytes is far below the 4096-byte BIG value, so the write must fail partway.
    small.rlim_cur = 64;
    ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &small));
    LogCapture log;
    aErr err = store.Save();
    // Limit and handler are restored right after the save, before any assertion, so later file
    // writes in this test and the runner's own output work again.
    setrlimit(RLIMIT_FSIZE, &saved);
    sigaction(SIGXFSZ, &previous, nullptr);

    EXPECT_NE(aErrNone, err);
    // The old content is intact and the record still counts as changed, so a later save can retry.
    EXPECT_EQ(old, readFile(path));
    EXPECT_TRUE(store.Changed());
    EXPECT_EQ(0u, log.text().find("Attibutes: Error - cannot open attributes file for writting: '" +
                                  path + "' ("));
    int count = 0;
    for (auto &e : std::filesystem::directory_iterator(dir.path())) {
        (void)e;
        ++count;
    }
    // Only the settings file remains after the failed write.
    EXPECT_EQ(1, count) << "the temporary file was left behind";

    // Once writing works again the same record saves.
    EXPECT_EQ(aErrNone, store.Save());
    EXPECT_EQ(0u, readFile(path).find("BIG=xxxx"));
}

TEST(KeyValueStore, SaveIntoAMissingFolderFails) {
    TempDir dir;
    std::string path = dir.file("none/s");
    KeyValueStore store;
    store.Add("K", 1);
    LogCapture log;
    // The save fails, the flag stays set, and the given path is still taken as the record's file
    // name.
    EXPECT_NE(aErrNone, store.Save(path.c_str()));
    EXPECT_TRUE(store.Changed());
    EXPECT_EQ(path, store.FileName());
    EXPECT_FALSE(exists(path));
}

TEST(KeyValueStore, SettingsThatCannotBeReadAreNeverOverwritten) {
    TempDir dir;
    LogCapture log;
    // Too large to be settings: every key it holds would be lost by a save.
    std::string large = dir.file("large");
    // 16u << 20 is 16777216 '#' characters; with "KEEP=1\n" and the final newline the file is
    // 16777224 bytes, 8 over the loadable size.
    writeFile(large, "KEEP=1\n" + std::string(16u << 20, '#') + "\n");
    std::string before = readFile(large);
    KeyValueStore store(large.c_str());
    EXPECT_TRUE(store.Unreadable());
    store.Add("LATEST_DOWNLOAD", "1.bird");
    EXPECT_NE(store.Save(), aErrNone);
    EXPECT_EQ(store.Failure(), "it could not be read (it is " + std::to_string(before.size()) +
                                   " bytes long, more than the 16777216 bytes that can be "
                                   "loaded), so it was left as it is");
    // The Failure text above names the actual size, and the large file is byte for byte as before.
    EXPECT_TRUE(readFile(large) == before);
    // A directory of that name: the reason is the system's.
    std::string folder = dir.file("folder");
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    KeyValueStore other(folder.c_str());
    other.Add("A", "1");
    EXPECT_NE(other.Save(), aErrNone);
    // For a directory the reason in parentheses is the system's text, not a size.
    EXPECT_EQ(other.Failure(), "it could not be read (it is a directory), so it was left as it is");
    // A file that reads saves as before.
    std::string good = dir.file("good");
    writeFile(good, "A=1\n");
    KeyValueStore fine(good.c_str());
    EXPECT_FALSE(fine.Unreadable());
    fine.Add("B", "2");
    EXPECT_EQ(fine.Save(), aErrNone);
    // A successful save leaves Failure empty.
    EXPECT_EQ(fine.Failure(), "");
}

TEST(KeyValueStore, FailedSaveNamesTheSystemsReason) {
    TempDir dir;
    LogCapture log;
    KeyValueStore store;
    store.Add("A", "1");
    // A missing folder gives aErrIO, and Failure holds the system's text for ENOENT.
    EXPECT_EQ(store.Save(dir.file("missing/.settings").c_str()), aErrIO);
    EXPECT_EQ(store.Failure(), "No such file or directory");
}
