/*
 * Sets up the update engine's surroundings rather than running an update: where its store lives,
 * how server requests are made and how codes are named. The constructor turns null strings into
 * empty ones. Prepare_StorageDirectory resolves and creates the folder the store is later opened
 * on through _createUpdaterStore. That helper turns a store constructor's runtime_error into one
 * Error line and an empty pointer. The name and sort helpers pass straight through to the common
 * library and UpdateServerRequest.
 */
#include "Updater.h"

#include <stdexcept>

#include "Corvantis2/common/aDefs.h"
#include "Corvantis2/common/aDirectory.h"
#include "log/Log.h"
#include "server/UpdateServerRequest.h"
#include "store/UpdaterStore.h"
#include "store/path.h"

namespace {
// Permissions for directories that aDirectory_Ensure has to create.
const uint16_t kStorageMode = 0755;
// The store's folders are walked with paths of at most 2047 characters: the storage directory
// leaves room for a device folder ("/" and 8 digits) and a file name of up to 255 characters.
const size_t kMaxStoragePath = 2047 - 9 - 1 - 255;
} // namespace

Updater::Updater(const char *serverUrl, const char *storageDirectory,
                 UpdaterDisplayInterface &display)
    : serverUrl(serverUrl ? serverUrl : ""),
      storageDirectory(storageDirectory ? storageDirectory : ""), display(display) {}

Updater::~Updater() = default;

// "updater" is appended to the given directory as well, not only to the home fallback. The length
// check therefore sees the final path, capped at 2047 - 9 - 1 - 255 = 1782 characters. The
// directory argument is rewritten even when the call fails.
bool Updater::Prepare_StorageDirectory(UpdaterDisplayInterface &display, std::string &directory) {
    if (directory.empty()) {
        char home[2048];
        aErr err = aDirectory_GetHomeDirectory(home, sizeof(home));
        if (err != aErrNone) {
            Log::log(DEBUG_APP, "Updater: FailedaDirectory_GetHomeDirectory()==> %d\n", (int)err);
            return false;
        }
        directory = BuildPath(home, ".veltrona", nullptr);
    }
    directory = BuildPath(directory, "updater", nullptr);
    if (directory.size() > kMaxStoragePath) {
        display.message(
            UpdaterDisplayInterface::Error,
            "Storage directory path is too long (%zu characters, at most %zu): %.60s...",
            directory.size(), kMaxStoragePath, directory.c_str());
        return false;
    }
    if (aDirectory_Ensure(directory.c_str(), kStorageMode) != aErrNone) {
        display.message(UpdaterDisplayInterface::Error, "Could not find updater directory at %s",
                        directory.c_str());
        return false;
    }
    return true;
}

void Updater::Set_ServerTransport(const std::string &caFile, long timeoutSeconds) {
    // Any timeout of zero or below, not only 0, falls back to the default.
    UpdateServerRequest::SetTransport(
        caFile, timeoutSeconds > 0 ? timeoutSeconds : UpdateServerRequest::kDefaultTimeoutSeconds);
}

void _server_failure(UpdaterDisplayInterface &display, const std::string &message,
                     const std::string &why) {
    // Without a reason, the message stands alone and gets no trailing colon.
    if (why.empty())
        display.message(UpdaterDisplayInterface::Error, "%s", message.c_str());
    else
        display.message(UpdaterDisplayInterface::Error, "%s: %s", message.c_str(), why.c_str());
}

const char *Updater::ModelName(uint32_t model) {
    return aDefs_GetModelName(model);
}

const char *Updater::ErrorName(aErr code) {
    return aError_GetErrorText(code);
}

std::vector<std::pair<std::string, std::string>>
Updater::SortBuilds(const std::map<std::string, std::string> &builds) {
    return UpdateServerRequest::SortBuildsByVersion(builds);
}

// Only runtime_error is turned into a message; any other exception leaves this function. Callers
// must check for a null result.
std::unique_ptr<UpdaterStore> _createUpdaterStore(UpdaterDisplayInterface &display,
                                                  const std::string &path, const char *caller) {
    try {
        return std::unique_ptr<UpdaterStore>(new UpdaterStore(path));
    } catch (const std::runtime_error &e) {
        display.message(UpdaterDisplayInterface::Error,
                        "Failed to Create UpdaterStore in: %s - Exception: %s", caller, e.what());
        return nullptr;
    }
}
