// -I: what the local store holds for one device; it only reads.
#include "Updater.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "Corvantis2/common/aDirectory.h"
#include "Corvantis2/unix/unix_file.h"
#include "store/BirdFile.h"
#include "store/KeyValueStore.h"
#include "store/StoreFile.h"
#include "store/UpdaterStore.h"

namespace {

// Callback for aDirectory_List. It keeps only the last path component of each entry that is not a
// directory and whose name does not start with a dot, and appends it to the vector passed as
// reference. It returns true for every entry.
bool sCollect(const aDirectoryListData *data, void *reference) {
    const char *slash = strrchr(data->path, '/');
    const char *name = slash ? slash + 1 : data->path;
    if (!data->isDirectory && name[0] != '.')
        static_cast<std::vector<std::string> *>(reference)->push_back(name);
    return true;
}

// For example, "a.bird" against ".bird" has size 6 >= 5, so its last 5 characters are compared. A
// text shorter than the suffix returns false before any compare.
bool sEndsWith(const std::string &text, const char *suffix) {
    size_t n = strlen(suffix);
    return text.size() >= n && text.compare(text.size() - n, n, suffix) == 0;
}

} // namespace

// Each flag marks how far the lookup got: storeMade, then found, then hasSettings. A caller can
// tell a missing store from an unknown device.
StoredDeviceInfo Updater::Get_StoredDeviceInfo(unsigned serial) {
    StoredDeviceInfo info;
    std::unique_ptr<UpdaterStore> store =
        _createUpdaterStore(display, storageDirectory, "_show_device_info");
    if (!store)
        return info;
    info.storeMade = true;
    // Looked up without an item so that a folder lacking its settings file stays as it is.
    if (!store->FindDevice(serial, nullptr))
        return info;
    info.found = true;
    char name[16];
    // Eight uppercase hex digits, so serial 0x1A2B gives "00001A2B". The 16-byte buffer fits these
    // plus the terminator.
    snprintf(name, sizeof(name), "%08X", serial);
    info.folder = store->BasePath() + "/" + name;

    std::string settingsPath = info.folder + "/" + KeyValueStore::DEFAULT_FILENAME;
    if (aFile_Exists(settingsPath.c_str())) {
        info.hasSettings = true;
        KeyValueStore settings(settingsPath.c_str());
        // An unreadable settings file still counts as present. Its failure text is kept, and
        // whatever entries it yielded are copied.
        if (settings.Unreadable())
            info.settingsFailure = settings.Failure();
        for (const auto &entry : settings.Entries())
            info.settings.push_back(entry);
    }

    std::vector<std::string> files;
    aDirectory_List(info.folder.c_str(), sCollect, &files);
    // Sorting lists the .bird files in name order, whatever order the directory returned.
    std::sort(files.begin(), files.end());
    for (const std::string &file : files) {
        if (!sEndsWith(file, ".bird"))
            continue;
        StoredBirdFile stored;
        stored.name = file;
        std::string path = info.folder + "/" + file;
        // Only the folder's own regular files are read, never what a link points to.
        if (StoreFile::IsRegular(path) && BirdFile::VerifyFile(path)) {
            // A file that passed both checks but whose parse throws stays listed with valid left
            // false.
            try {
                BirdFile bird(path);
                stored.valid = true;
                stored.build = bird.GetBuild();
                stored.version = bird.GetVersion();
            } catch (const std::runtime_error &) {
            }
        }
        // Every .bird name is listed, whether valid or not.
        info.birdFiles.push_back(stored);
    }
    return info;
}
