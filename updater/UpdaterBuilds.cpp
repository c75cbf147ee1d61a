// The read-only queries behind -B, -L and -J: server build list, local build list and the
// device features token.
#include <cstdio>
#include <stdexcept>

#include "Updater.h"
#include "log/Log.h"
#include "server/UpdateServerRequest.h"
#include "store/BirdFile.h"
#include "store/StoreFile.h"
#include "store/UpdaterStore.h"

std::map<std::string, std::string> Updater::Get_BuildList(unsigned serial) {
    std::map<std::string, std::string> builds;
    Get_BuildList(serial, builds);
    return builds;
}

// Clears the map first, so the caller gets an empty map on any failure. The server is pinged
// before the build request, so an unreachable server shows up as a server failure and not as a
// missing build list. Each failure sends one line to the display.
bool Updater::Get_BuildList(unsigned serial, std::map<std::string, std::string> &builds) {
    builds.clear();
    std::string why;
    if (!UpdateServerRequest::ping(serverUrl.c_str(), &why)) {
        _server_failure(display, "Server request failed for " + serverUrl, why);
        return false;
    }
    if (!UpdateServerRequest::GetBuildList(serial, builds, serverUrl.c_str(), &why)) {
        char message[64];
        // %08X pads the serial to eight hex digits, so 0x1A2B prints as 00001A2B.
        snprintf(message, sizeof(message), "Failed to retrieve builds for %08X", serial);
        _server_failure(display, message, why);
        return false;
    }
    return true;
}

// Drops the success flag: a failed request returns an empty token.
std::string Updater::Get_JWT(unsigned serial) {
    std::string token;
    Get_JWT(serial, token);
    return token;
}

bool Updater::Get_JWT(unsigned serial, std::string &token) {
    token.clear();
    std::string why;
    if (!UpdateServerRequest::ping(serverUrl.c_str(), &why)) {
        _server_failure(display, "Server request failed for " + serverUrl, why);
        return false;
    }
    if (!UpdateServerRequest::GetDeviceJWT(serial, token, serverUrl.c_str(), &why)) {
        char message[64];
        snprintf(message, sizeof(message), "Failed to retrieve jwt for %08X", serial);
        _server_failure(display, message, why);
        // Cleared again because the request may have partly filled the token before it failed.
        token.clear();
        return false;
    }
    return true;
}

std::map<std::string, std::string> Updater::Get_BuildListLocal(unsigned serial) {
    std::map<std::string, std::string> builds;
    // When no store can be created, the result is an empty map.
    std::unique_ptr<UpdaterStore> store =
        _createUpdaterStore(display, storageDirectory, "Get_BuildListLocal");
    if (!store)
        return builds;
    std::vector<UpdaterStoreItem> items;
    store->FindLocalBuilds(serial, items);
    for (const UpdaterStoreItem &item : items) {
        // The key is the name up to the first ".bird", so "1234.bird" gives "1234". A name without
        // ".bird" makes find return npos, and the whole name is kept.
        std::string key = item.name.substr(0, item.name.find(".bird"));
        std::string version;
        // An item that is not valid is still listed, with an empty version.
        if (item.IsValid()) {
            std::string path = item.basePath + "/" + item.name;
            // Only the folder's own regular files are read, never what a link points to.
            if (StoreFile::IsRegular(path) && BirdFile::VerifyFile(path)) {
                // A file that starts right but does not load is listed without a version.
                try {
                    BirdFile bird(path);
                    std::string found = bird.GetVersion();
                    if (!found.empty()) {
                        version = found;
                        Log::log(DEBUG_Updater, "Found VERSION in birdfile: %s - Version: \n",
                                 path.c_str());
                    }
                } catch (const std::runtime_error &e) {
                    Log::log(DEBUG_Updater, "Could not load birdfile: %s (%s)\n", path.c_str(),
                             e.what());
                }
            } else {
                Log::log(DEBUG_Updater, "Could NOT file VERSION in birdfile: %s\n", path.c_str());
            }
        }
        // emplace never overwrites. When two items give the same key, the first item's version
        // stays.
        builds.emplace(key, version);
    }
    return builds;
}
