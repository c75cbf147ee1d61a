#include "UpdaterStore.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

#include "Corvantis2/common/aDirectory.h"
#include "Corvantis2/unix/unix_file.h"
#include "DeviceLock.h"
#include "StoreFile.h"
#include "log/Log.h"
#include "path.h"

namespace {

// The search record of a folder search.
struct result_t {
    bool found = false;
    std::string search;
    UpdaterStoreItem *item = nullptr;
};

// The builds listing of one device folder.
struct listing_t {
    std::string folder;
    std::vector<UpdaterStoreItem> *items = nullptr;
};

const char *sEntryName(const char *path) {
    const char *slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

std::string sSerialText(uint32_t serial) {
    char text[9];
    snprintf(text, sizeof(text), "%08X", serial);
    return text;
}

bool sIsLink(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// A device folder that is a symbolic link would lead every write of the store elsewhere.
void sEnsure(const std::string &path, bool refuseLink = false) {
    if (refuseLink && sIsLink(path))
        throw std::runtime_error("UpdaterStore: " + path + " is a symbolic link");
    if (aDirectory_Exists(path.c_str())) {
        Log::log(DEBUG_Updater, "UpdaterStore: [%s] already exists.\n", path.c_str());
        return;
    }
    if (aFile_Exists(path.c_str()))
        throw std::runtime_error("UpdaterStore: " + path + " exists and is a file");
    aErr err = aDirectory_Ensure(path.c_str(), 0755);
    if (err != aErrNone)
        throw std::runtime_error("UpdaterStore: Could not create directory " + path + " error " +
                                 std::to_string(err));
    Log::log(DEBUG_Updater, "UpdaterStore: Created directory [%s].\n", path.c_str());
}

// Device folders and store files are found by their exact entry name; a match anywhere in
// the full path would let the store's own path select an unrelated first entry.
bool _find_item(const aDirectoryListData *data, void *reference) {
    result_t *result = static_cast<result_t *>(reference);
    Log::log(DEBUG_Updater, "%s([%s], %d, %d) searching for %s\n", "_find_item", data->path,
             int(data->isDirectory), int(data->size), result->search.c_str());
    const char *name = sEntryName(data->path);
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
        return true;
    if (result->search != name)
        return true;
    // An entry that is a link may point out of the store: it is not the store's own.
    if (sIsLink(data->path)) {
        Log::log(DEBUG_Updater, "UpdaterStore: %s is a symbolic link, not used\n", data->path);
        return true;
    }
    result->found = true;
    if (result->item) {
        UpdaterStoreItem &item = *result->item;
        std::string full(data->path);
        size_t slash = full.rfind('/');
        item.basePath = slash == std::string::npos ? std::string() : full.substr(0, slash);
        item.name = name;
        item.type = data->isDirectory ? STORE_ITEM_DIRECTORY : STORE_ITEM_FILE;
        item.settings.Load(
            BuildPath(item.basePath, item.name, KeyValueStore::DEFAULT_FILENAME, nullptr).c_str());
    }
    return false;
}

bool _find_items(const aDirectoryListData *data, void *reference) {
    listing_t *listing = static_cast<listing_t *>(reference);
    Log::log(DEBUG_Updater, "%s([%s], %d, %d)\n", "_find_items", data->path, int(data->isDirectory),
             int(data->size));
    const char *name = sEntryName(data->path);
    // Also skips "." and "..", ".settings" and every hidden file.
    if (name[0] == '.')
        return true;
    // Listed entries carry no settings: loading them would create a ".settings" file in
    // every subfolder, and in whatever a linked subfolder points to.
    UpdaterStoreItem item;
    item.basePath = listing->folder;
    item.name = name;
    item.type = data->isDirectory ? STORE_ITEM_DIRECTORY : STORE_ITEM_FILE;
    listing->items->push_back(item);
    return true;
}

bool sSearch(const std::string &folder, const std::string &text, UpdaterStoreItem *item) {
    result_t result;
    result.search = text;
    result.item = item;
    aDirectory_List(folder.c_str(), _find_item, &result);
    Log::log(DEBUG_Updater, "UpdaterStore: FindDevice %s %s.\n",
             result.found ? "Found" : "Not Found", text.c_str());
    return result.found;
}

} // namespace

UpdaterStoreItem::UpdaterStoreItem() : type(STORE_ITEM_NONE) {}

UpdaterStoreItem::UpdaterStoreItem(const std::string &base, const std::string &itemName,
                                   store_item_t itemType)
    : basePath(base), name(itemName), type(itemType),
      settings(BuildPath(base, itemName, KeyValueStore::DEFAULT_FILENAME, nullptr).c_str()) {}

aErr UpdaterStoreItem::UpdateSettings(const std::map<std::string, std::string> &changes,
                                      const std::string &lockPath) {
    // Another run may hold it for one save; it never holds it while talking to a device.
    const uint32_t kSettingsLockWaitMs = 5000;
    DeviceLock lock;
    if (!lock.Acquire(lockPath, kSettingsLockWaitMs))
        return aErrBusy;
    KeyValueStore current;
    std::string path = settings.FileName();
    if (path.empty())
        path = BuildPath(basePath, name, KeyValueStore::DEFAULT_FILENAME, nullptr);
    aErr err = current.Load(path.c_str());
    // A missing file was made afresh; one that cannot be read is never overwritten.
    if (err != aErrNone && current.Unreadable()) {
        // The refused save names the reason and that the file is left as it is.
        current.Save();
        settings = current;
        return err;
    }
    for (const auto &change : changes)
        current.Add(change.first.c_str(), change.second);
    err = current.Save();
    // The record as saved, or with the reason the save failed.
    settings = current;
    return err;
}

bool UpdaterStoreItem::FileExists(const std::string &fileName) const {
    return sSearch(BuildPath(basePath, name, nullptr), fileName, nullptr);
}

aErr UpdaterStoreItem::WriteFile(const std::string &fileName, const uint8_t *data,
                                 size_t length) const {
    aErr result = aErrNotFound;
    if (!data || length == 0)
        return result;
    std::string path = BuildPath(basePath, name, fileName, nullptr);
    aFileRef file = aFile_Open(path.c_str(), aFileModeWriteOnly);
    if (!file)
        return aErrNotFound;
    result = aFile_Write(file, data, length, nullptr);
    aFile_Close(&file);
    return result;
}

namespace {

// The process id a temporary name carries after the given prefix, 0 when there is none.
long sTemporaryOwner(const std::string &name, size_t from) {
    size_t end = from;
    while (end < name.size() && isdigit(static_cast<unsigned char>(name[end])))
        ++end;
    if (end == from || end - from > 9)
        return 0;
    return strtol(name.substr(from, end - from).c_str(), nullptr, 10);
}

// Whether another run may still be writing the temporary: its owner is a live process other
// than this one (a temporary with this process's own id can only be left from a dead run).
bool sRunning(long pid) {
    return pid > 0 && pid != long(getpid()) && (kill(pid_t(pid), 0) == 0 || errno == EPERM);
}

bool sEndsWith(const std::string &text, const std::string &suffix) {
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Whether a hidden entry is a temporary of a run that is gone: a download part
// (".NAME.PID.part") or a settings save (".settings.tmp.PID.N").
bool sStaleTemporary(const std::string &name) {
    static const std::string settings = std::string(KeyValueStore::DEFAULT_FILENAME) + ".tmp.";
    if (name.compare(0, settings.size(), settings) == 0)
        return !sRunning(sTemporaryOwner(name, settings.size()));
    if (name.size() > 1 && name[0] == '.' && sEndsWith(name, ".part")) {
        std::string stem = name.substr(0, name.size() - 5);
        size_t dot = stem.rfind('.');
        long owner = dot == std::string::npos ? 0 : sTemporaryOwner(stem, dot + 1);
        if (dot != std::string::npos && dot + 1 + std::to_string(owner).size() != stem.size())
            owner = 0;
        return !sRunning(owner);
    }
    return false;
}

bool sWriteAll(int fd, const uint8_t *data, size_t length) {
    while (length > 0) {
        ssize_t n = write(fd, data, length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        length -= size_t(n);
    }
    return true;
}

} // namespace

void UpdaterStoreItem::RemoveStaleTemporaries() const {
    std::string folder = BuildPath(basePath, name, nullptr);
    // Read directly: the folder walk passes over entries it cannot stat, dangling links too.
    DIR *dir = opendir(folder.c_str());
    if (!dir)
        return;
    std::vector<std::string> stale;
    while (struct dirent *entry = readdir(dir)) {
        std::string entryName = entry->d_name;
        if (entryName != "." && entryName != ".." && sStaleTemporary(entryName))
            stale.push_back(BuildPath(folder, entryName, nullptr));
    }
    closedir(dir);
    for (const std::string &path : stale) {
        Log::log(DEBUG_Updater, "UpdaterStore: removing stale temporary %s\n", path.c_str());
        unlink(path.c_str());
    }
}

aErr UpdaterStoreItem::StoreBirdFile(const std::string &fileName, const uint8_t *data,
                                     size_t length, std::string &reason,
                                     bool firmwareRequired) const {
    std::string folder = BuildPath(basePath, name, nullptr);
    RemoveStaleTemporaries();
    std::string temporary =
        BuildPath(folder, "." + fileName + "." + std::to_string(getpid()) + ".part", nullptr);
    // Exclusive creation: whatever already has that name, a link included, is never written.
    int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        reason = temporary + ": " + strerror(errno);
        return aErrWrite;
    }
    bool written = sWriteAll(fd, data, length);
    int error = written ? 0 : (errno ? errno : EIO);
    if (error == 0 && fsync(fd) != 0)
        error = errno;
    if (close(fd) != 0 && error == 0)
        error = errno;
    if (error != 0) {
        unlink(temporary.c_str());
        reason = temporary + ": " + strerror(error);
        return aErrWrite;
    }

    // Loaded from the disk exactly as the update will load it.
    BirdFile bird;
    std::string problem;
    if (!BirdFile::VerifyFile(temporary))
        problem = "it is not a BIRD file";
    else if (!bird.Open(temporary))
        problem = "it does not load: " + bird.Failure();
    else
        problem = bird.Unusable(firmwareRequired);
    if (problem.empty())
        problem = bird.NameMismatch(fileName);
    if (!problem.empty()) {
        unlink(temporary.c_str());
        reason = problem;
        return aErrParse;
    }
    std::string target = BuildPath(folder, fileName, nullptr);
    if (rename(temporary.c_str(), target.c_str()) != 0) {
        error = errno;
        unlink(temporary.c_str());
        reason = target + ": " + strerror(error);
        return aErrWrite;
    }
    return aErrNone;
}

BirdFile UpdaterStoreItem::ReadBirdFile(const std::string &fileName) const {
    std::string path = BuildPath(basePath, name, fileName, nullptr);
    // A store file is used only as the regular file it is, never through a link.
    if (!StoreFile::IsRegular(path) || !BirdFile::VerifyFile(path))
        throw std::runtime_error("Invalid bird " + path);
    return BirdFile(path);
}

UpdaterStore::UpdaterStore(const std::string &base) : basePath(base) {
    sEnsure(basePath);
}

UpdaterStoreItem UpdaterStore::AddDevice(uint32_t serial) {
    return AddDevice(sSerialText(serial));
}

UpdaterStoreItem UpdaterStore::AddDevice(const std::string &deviceName) {
    sEnsure(BuildPath(basePath, deviceName, nullptr), true);
    return UpdaterStoreItem(basePath, deviceName, STORE_ITEM_DIRECTORY);
}

bool UpdaterStore::FindDevice(uint32_t serial, UpdaterStoreItem *item) {
    return FindDevice(sSerialText(serial), item);
}

bool UpdaterStore::FindDevice(const std::string &text, UpdaterStoreItem *item) {
    return sSearch(basePath, text, item);
}

bool UpdaterStore::FindLocalBuilds(uint32_t serial, std::vector<UpdaterStoreItem> &items) {
    UpdaterStoreItem device;
    if (!FindDevice(serial, &device))
        return true;
    listing_t listing;
    listing.folder = BuildPath(device.basePath, device.name, nullptr);
    listing.items = &items;
    aDirectory_List(listing.folder.c_str(), _find_items, &listing);
    return true;
}
