/*
 * Keeps settings as a sorted map of text keys to text values, stored as a key=value file. Load
 * reads the whole file through StoreFile and feeds it to ParseText and parseLine; the setters go
 * through set, which marks the record changed only when a value differs. Save stamps the update
 * time when changed and writes through a temporary file renamed over the old one. A file that
 * exists but cannot be read sets unreadable_, which blocks Save until a later Load succeeds.
 */
#include "KeyValueStore.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "Corvantis2/unix/unix_file.h"
#include "StoreFile.h"
#include "log/Log.h"

namespace {

// Owns a file descriptor; closes it on every path.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() { close(); }
    FileDescriptor(const FileDescriptor &) = delete;
    FileDescriptor &operator=(const FileDescriptor &) = delete;
    int get() const { return fd_; }
    // Returns the close result so Save can report an error that appears only at close; fd_ becomes
    // -1 so the destructor does not close it again.
    int close() {
        int rc = 0;
        if (fd_ >= 0)
            rc = ::close(fd_);
        fd_ = -1;
        return rc;
    }

private:
    int fd_;
};

bool sWriteAll(int fd, const std::string &text) {
    const char *data = text.data();
    size_t left = text.size();
    while (left > 0) {
        ssize_t n = write(fd, data, left);
        // A write interrupted by a signal is retried; a return of 0 counts as failure so the loop
        // cannot spin forever.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}

std::string sTrimRight(const char *begin, const char *end) {
    while (end > begin && isspace(static_cast<unsigned char>(end[-1])))
        --end;
    return std::string(begin, end);
}
} // namespace

KeyValueStore::KeyValueStore(const char *path) {
    if (path)
        Load(path);
}

std::string KeyValueStore::TimeText() {
    static const char *const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char *const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    time_t now = time(nullptr);
    struct tm local;
    if (!localtime_r(&now, &local))
        return std::string();
    char text[64];
    // The modulo keeps the table indexes in range; %3d right-aligns the day in three columns, so a
    // one-digit day follows two spaces.
    snprintf(text, sizeof(text), "%.3s %.3s%3d %.2d:%.2d:%.2d %d", days[local.tm_wday % 7],
             months[local.tm_mon % 12], local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
             1900 + local.tm_year);
    return text;
}

bool KeyValueStore::set(const char *key, const std::string &value) {
    if (!key)
        return true;
    auto it = entries_.find(key);
    // An absent key compares as empty, so setting a new key to "" enters the key without marking
    // the record changed.
    const std::string &old = it == entries_.end() ? std::string() : it->second;
    if (old != value)
        changed_ = true;
    entries_[key] = value;
    return true;
}

const char *KeyValueStore::operator[](const char *key) const {
    if (!key)
        return nullptr;
    auto it = entries_.find(key);
    return it == entries_.end() ? nullptr : it->second.c_str();
}

int KeyValueStore::GetInt(const char *key, int defaultValue) {
    if (!key)
        return defaultValue;
    // strtol is used without an end check: "12abc" gives 12 and "abc" gives 0.
    const std::string &value = entries_[key];
    if (value.empty())
        return defaultValue;
    return static_cast<int>(strtol(value.c_str(), nullptr, 10));
}

uint32_t KeyValueStore::GetHex(const char *key, uint32_t defaultValue) {
    if (!key)
        return defaultValue;
    const std::string &value = entries_[key];
    if (value.empty())
        return defaultValue;
    // Base 16 accepts an optional 0x prefix, so the "0x0000002A" that AddHex writes reads back as
    // 42.
    return static_cast<uint32_t>(strtoul(value.c_str(), nullptr, 16));
}

bool KeyValueStore::GetBOOL(const char *key, bool defaultValue) {
    if (!key)
        return defaultValue;
    const std::string &value = entries_[key];
    if (value.empty())
        return defaultValue;
    // Any non-zero number is true: "0" is false, "2" is true, and text without digits such as
    // "yes" reads as 0, so false.
    return strtol(value.c_str(), nullptr, 10) != 0;
}

double KeyValueStore::GetDouble(const char *key, double defaultValue) {
    if (!key)
        return defaultValue;
    const std::string &value = entries_[key];
    if (value.empty())
        return defaultValue;
    return strtod(value.c_str(), nullptr);
}

std::string KeyValueStore::GetString(const char *key, const char *defaultValue) const {
    const char *value = (*this)[key];
    if (value)
        return value;
    return defaultValue ? defaultValue : "";
}

bool KeyValueStore::Add(const char *key, int value) {
    return set(key, std::to_string(value));
}

bool KeyValueStore::Add(const char *key, double value) {
    char text[512];
    // %f keeps six decimals: 1.5 is stored as "1.500000", and 1e-7 becomes "0.000000".
    snprintf(text, sizeof(text), "%f", value);
    return set(key, text);
}

bool KeyValueStore::Add(const char *key, const char *value) {
    return set(key, value ? value : "");
}

bool KeyValueStore::Add(const char *key, const std::string &value) {
    return set(key, value);
}

bool KeyValueStore::AddHex(const char *key, uint32_t value) {
    char text[16];
    snprintf(text, sizeof(text), "0x%08X", value);
    return set(key, text);
}

bool KeyValueStore::Add(const KeyValueStore &other) {
    if (&other == this) {
        // Merging the record into itself changes no value, but still counts as a change when there
        // are entries.
        changed_ = changed_ || !entries_.empty();
        return true;
    }
    for (const auto &entry : other.entries_) {
        entries_[entry.first] = entry.second;
        changed_ = true;
    }
    return true;
}

bool KeyValueStore::Clear() {
    entries_.clear();
    changed_ = true;
    return true;
}

void KeyValueStore::parseLine(const char *line) {
    const char *p = line;
    // Leading blanks before the key are skipped. Only the first '=' splits the line, so "a=b=c"
    // stores key "a" with value "b=c", and "=x" stores an empty key.
    while (*p && isspace(static_cast<unsigned char>(*p)))
        ++p;
    const char *equals = strchr(p, '=');
    if (!equals) {
        // The writer never produces such a line; keep the trimmed text as a key without value.
        entries_[sTrimRight(p, p + strlen(p))] = std::string();
        return;
    }
    std::string key = sTrimRight(p, equals);
    const char *v = equals + 1;
    while (*v && isspace(static_cast<unsigned char>(*v)))
        ++v;
    // Blanks around the value are dropped, so "k =  v " stores "v" under "k".
    entries_[key] = sTrimRight(v, v + strlen(v));
}

aErr KeyValueStore::Load(const char *path) {
    if (!path)
        return aErrParam;
    // Only a regular file is read, never through a link and never waiting on a FIFO; the
    // whole file is read at once, so a line of any length stays whole.
    std::vector<uint8_t> bytes;
    std::string reason;
    int error = 0;
    bool loaded = StoreFile::ReadAll(path, StoreFile::Links::Refuse,
                                     StoreFile::kMaxSettingsFileSize, bytes, reason, &error);
    failure_.clear();
    unreadable_ = false;
    if (!loaded) {
        Log::log(DEBUG_Attributes, "Attibutes: Error - cannot open attributes file: '%s' (%d)\n",
                 path, error);
        // Only a missing file is created; something else of that name is left alone, and is
        // never replaced by a record that lacks its keys.
        if (!StoreFile::Exists(path)) {
            set(KEY_CREATED_TIME, TimeText());
            // The creation stamp has set the changed flag, so the new file also gets an update
            // time. If this save fails, its reason stays in failure_, and Load still returns
            // aErrNotFound.
            Save(path);
        } else {
            // Exists does not follow links, so a dangling symbolic link also lands here and is
            // never replaced.
            unreadable_ = true;
            failure_ = reason;
        }
    }
    filename_ = path;
    // Cleared because the record now matches the file: parsed entries bypass set and never mark it
    // changed.
    changed_ = false;
    if (!loaded)
        return aErrNotFound;

    ParseText(reinterpret_cast<const char *>(bytes.data()), bytes.size());
    return aErrNone;
}

void KeyValueStore::ParseText(const char *text, size_t size) {
    size_t start = 0;
    while (start < size) {
        const void *found = memchr(text + start, '\n', size - start);
        size_t end = found ? size_t(static_cast<const char *>(found) - text) : size;
        // The length counts the line end, as a line read with its line feed.
        size_t length = end - start + (found ? 1 : 0);
        // Counting its line feed, a line needs three characters: "a=\n" is parsed, while a final
        // "a=" without one is skipped. Only a '#' in the first column marks a comment.
        if (length >= 3 && text[start] != '#') {
            // A NUL ends the line's text, as it would in a C string.
            std::string line(text + start, end - start);
            parseLine(line.c_str());
        }
        start = end + 1;
    }
}

aErr KeyValueStore::Save(const char *path) {
    // A given path becomes the file name for later saves. A record that was never loaded or saved
    // falls back to DEFAULT_FILENAME in the working directory.
    if (path) {
        filename_ = path;
    } else if (filename_.empty()) {
        filename_ = DEFAULT_FILENAME;
        Log::log(DEBUG_Attributes,
                 "Attibutes: no filename given for attributes, using default:[%s]\n",
                 filename_.c_str());
    }
    if (changed_)
        entries_[KEY_UPDATED_TIME] = TimeText();

    const char *shownPath = path ? path : filename_.c_str();
    auto fail = [&](int error) {
        Log::log(DEBUG_Attributes,
                 "Attibutes: Error - cannot open attributes file for writting: '%s' (%d)\n",
                 shownPath, error);
        failure_ = strerror(error);
        return error == EACCES || error == EPERM || error == EROFS ? aErrPermission : aErrIO;
    };
    if (unreadable_) {
        Log::log(DEBUG_Attributes, "Attibutes: '%s' could not be read, not overwritten\n",
                 shownPath);
        // The check keeps the reason from being wrapped again on each refused save.
        if (failure_.find("could not be read") == std::string::npos)
            failure_ = "it could not be read (" + failure_ + "), so it was left as it is";
        return aErrIO;
    }
    failure_.clear();

    // A file that may not be written stays as it is, even though its folder would let a
    // replacement in.
    struct stat old;
    bool exists = stat(filename_.c_str(), &old) == 0;
    if (exists && access(filename_.c_str(), W_OK) != 0)
        return fail(errno);

    std::string text;
    for (const auto &entry : entries_) {
        text += entry.first;
        text += '=';
        text += entry.second;
        text += '\n';
    }

    // Write a sibling file and rename it over the old one: an interrupted or failed save
    // leaves the previous settings whole.
    static std::atomic<unsigned> counter{0};
    std::string temporary =
        filename_ + ".tmp." + std::to_string(getpid()) + "." + std::to_string(++counter);
    FileDescriptor fd(open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (fd.get() < 0)
        return fail(errno);
    if (exists)
        (void)fchmod(fd.get(), old.st_mode & 07777);
    int error = 0;
    // errno is zeroed so that a write which stops without setting it is reported as EIO.
    errno = 0;
    if (!sWriteAll(fd.get(), text) || fsync(fd.get()) != 0)
        error = errno ? errno : EIO;
    if (fd.close() != 0 && error == 0)
        error = errno;
    // rename swaps the file in one step, so a reader sees either the old settings or the new ones.
    if (error == 0 && rename(temporary.c_str(), filename_.c_str()) != 0)
        error = errno;
    if (error != 0) {
        unlink(temporary.c_str());
        return fail(error);
    }
    changed_ = false;
    return aErrNone;
}
