/*
 * Lists what the store holds for one device serial: its folder, the entries of the folder's
 * settings file and every ".bird" file there with its build and version. The store comes from
 * _createUpdaterStore and is only asked whether the device exists, so nothing is created. The
 * folder is then read directly: sCollect gathers the file names, which are sorted, narrowed to the
 * ".bird" suffix and each checked with BirdFile::VerifyFile before it is loaded. The result is 1
 * when no store can be made or the device is unknown, otherwise 0, even when some files are not
 * valid.
 */
#include "DeviceInfoCommand.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "store/BirdFile.h"
#include "store/KeyValueStore.h"
#include "updater/Updater.h"
#include "store/UpdaterStore.h"
#include "Corvantis2/common/aDirectory.h"
#include "Corvantis2/unix/unix_file.h"

namespace {

// Directory-listing callback: appends to the vector passed as `reference` the last path component
// of each entry that is not a directory and whose name does not start with '.'; it returns true
// for every entry.
bool sCollect(const aDirectoryListData *data, void *reference) {
    const char *slash = strrchr(data->path, '/');
    const char *name = slash ? slash + 1 : data->path;
    if (!data->isDirectory && name[0] != '.')
        static_cast<std::vector<std::string> *>(reference)->push_back(name);
    return true;
}

// The size test comes first, so a text shorter than the suffix yields false instead of a compare
// from before its start; "a.bird" against ".bird" compares from offset 1.
bool sEndsWith(const std::string &text, const char *suffix) {
    size_t n = strlen(suffix);
    return text.size() >= n && text.compare(text.size() - n, n, suffix) == 0;
}

} // namespace

int _show_device_info(UpdaterDisplayInterface &display, const std::string &storageDirectory,
                      unsigned serial) {
    using Level = UpdaterDisplayInterface::Level;
    std::unique_ptr<UpdaterStore> store =
        _createUpdaterStore(display, storageDirectory, "_show_device_info");
    if (!store)
        return 1;
    // Looked up without an item so that a folder lacking its settings file stays as it is:
    // this command only reads.
    if (!store->FindDevice(serial, nullptr)) {
        display.message(Level::Error, "No stored information for device [%08X]", serial);
        return 1;
    }
    // "%08X" gives eight upper-case hex digits, so serial 0x40F5849A names the folder "40F5849A"
    // under the store's base path.
    char name[16];
    snprintf(name, sizeof(name), "%08X", serial);
    std::string folder = store->BasePath() + "/" + name;

    display.message(Level::Info, "Stored information for device [%08X]", serial);
    display.message(Level::Info, "Folder: %s", folder.c_str());

    std::string settingsPath = folder + "/" + KeyValueStore::DEFAULT_FILENAME;
    if (aFile_Exists(settingsPath.c_str())) {
        KeyValueStore settings(settingsPath.c_str());
        display.message(Level::Info, "Settings:");
        for (const auto &entry : settings.Entries())
            display.message(Level::Info, "    %s=%s", entry.first.c_str(), entry.second.c_str());
    } else {
        display.message(Level::Info, "Settings: none");
    }

    std::vector<std::string> files;
    aDirectory_List(folder.c_str(), sCollect, &files);
    // Sorting before the filter is enough, because remove_if keeps the order of the names it
    // keeps.
    std::sort(files.begin(), files.end());
    files.erase(std::remove_if(files.begin(), files.end(),
                               [](const std::string &f) { return !sEndsWith(f, ".bird"); }),
                files.end());
    if (files.empty()) {
        display.message(Level::Info, "BIRD files: none");
        return 0;
    }
    display.message(Level::Info, "BIRD files:");
    for (const std::string &file : files) {
        std::string path = folder + "/" + file;
        // `shown` stays false both when verification fails and when loading throws runtime_error,
        // so either way the file gets the "not a valid BIRD file" line; other exception types are
        // not caught here.
        bool shown = false;
        if (BirdFile::VerifyFile(path)) {
            try {
                BirdFile bird(path);
                display.message(Level::Info, "    %-20s build %u, version %s", file.c_str(),
                                bird.GetBuild(), bird.GetVersion().c_str());
                shown = true;
            } catch (const std::runtime_error &) {
            }
        }
        if (!shown)
            display.message(Level::Info, "    %-20s not a valid BIRD file", file.c_str());
    }
    return 0;
}
