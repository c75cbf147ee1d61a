// -G: fetches one BIRD file from the update server into the device's store folder. The
// request runs on a worker thread while the main thread keeps the console spinner turning.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <stdexcept>
#include <thread>

#include "BuildNumber.h"
#include "Updater.h"
#include "log/Log.h"
#include "server/UpdateServerRequest.h"
#include "server/base64.h"
#include "store/DeviceLock.h"
#include "store/Sha256.h"
#include "store/UpdaterStore.h"

namespace {

struct Freer {
    void operator()(void *p) const { free(p); }
};

} // namespace

bool _valid_build(unsigned serial, unsigned build, const char *url) {
    std::map<std::string, std::string> builds;
    if (!UpdateServerRequest::GetBuildList(serial, builds, url))
        return false;
    for (const auto &entry : builds) {
        uint32_t value = 0;
        if (!_parse_build(entry.first, value)) {
            Log::log(DEBUG_Updater, "Error: Could not convert %s to int.\n", entry.first.c_str());
            continue;
        }
        if (value == build)
            return true;
    }
    return false;
}

namespace {

// The device's item in the store, added when the store does not know it yet.
bool sStoreItem(UpdaterDisplayInterface &display, UpdaterStore &store, unsigned serial,
                UpdaterStoreItem &item) {
    if (!store.FindDevice(serial, &item)) {
        Log::log(DEBUG_APP, "Could not find device in our update history.\n");
        try {
            item = store.AddDevice(serial);
        } catch (const std::runtime_error &) {
            display.message(UpdaterDisplayInterface::Error,
                            "Could not create directory for storing BIRD file");
            return false;
        }
    }
    // Whatever a run killed in its write window left behind goes now, whether or not this
    // download gets that far.
    item.RemoveStaleTemporaries();
    return true;
}

// The build to fetch (the given one, else the server's latest) and the firmware identifier
// the file request needs; validated with the server unless overridden. False when there is
// none to fetch.
bool sChooseBuild(UpdaterDisplayInterface &display, unsigned serial, uint32_t &buildNumber,
                  bool override, const char *url, std::string &firmware) {
    using Level = UpdaterDisplayInterface::Level;
    // Asked even when the build is given: the answer also names the firmware identifier.
    std::string latest, why;
    if (!UpdateServerRequest::QueryBuild(serial, latest, firmware, url, &why)) {
        _server_failure(display, "No build information for device", why);
        return false;
    }
    // Only the choice of the latest build needs the server's latest build to be a number.
    if (buildNumber == 0)
        buildNumber = _build_from_text(latest);
    if (buildNumber == 0) {
        display.message(Level::Error, "No build information for device");
        return false;
    }

    display.message(Level::Info, "Retrieving build %u", buildNumber);
    if (override) {
        display.message(Level::Info, "Override specified, skipping validation of build %u",
                        buildNumber);
        return true;
    }
    display.message(Level::Info, "Validating build %u with server", buildNumber);
    if (!_valid_build(serial, buildNumber, url)) {
        display.message(Level::Error, "No valid build %u", buildNumber);
        return false;
    }
    display.message(Level::Info, "Build %u is valid", buildNumber);
    return true;
}

// Runs the file request on a worker while the spinner turns. False, with its Error line, when
// the worker cannot start or the request failed: whatever the answer held is not the file.
bool sFetch(UpdaterDisplayInterface &display, unsigned serial, const std::string &firmware,
            const std::string &buildText, bool noCalibration, const std::string &url,
            std::string &encoded) {
    using Level = UpdaterDisplayInterface::Level;
    // The worker only runs the request and fills `encoded`; the main thread reads it after
    // the future is ready and the worker is joined.
    std::promise<bool> done;
    std::future<bool> result = done.get_future();
    std::thread worker;
    // Written by the worker before it sets the promise, read here after the join.
    std::string why;
    try {
        worker =
            std::thread([serial, firmware, buildText, noCalibration, url, &encoded, &done, &why]() {
                done.set_value(UpdateServerRequest::GetBuild(serial, firmware, buildText, encoded,
                                                             url.c_str(), noCalibration, &why));
            });
    } catch (const std::system_error &) {
        display.message(Level::Error, "Download failed");
        return false;
    }
    display.update_spinner(true, "Downloading");
    while (result.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready)
        display.update_spinner(true, "Downloading");
    display.update_spinner(false, "Downloading");
    bool received = result.get();
    worker.join();
    if (!received) {
        _server_failure(display, "Download failed", why);
        return false;
    }
    return true;
}

// Decodes the answer strictly and stores it as <build>.bird, whole and loadable as an update
// would load it, or not at all; the settings record it only once the file is there. False,
// with one Error line, otherwise.
bool sStoreDownload(UpdaterDisplayInterface &display, UpdaterStoreItem &item,
                    const std::string &buildText, uint32_t buildNumber, const std::string &encoded,
                    bool firmwareRequired, const std::string &settingsLock) {
    using Level = UpdaterDisplayInterface::Level;
    size_t length = 0;
    std::unique_ptr<unsigned char, Freer> data(
        base64_decode(encoded.data(), encoded.size(), &length));
    if (!data) {
        display.message(Level::Error,
                        "Failed to retrieve a valid BIRD file: the server's answer for build %u "
                        "is not Base64",
                        buildNumber);
        return false;
    }
    std::string fileName = buildText + ".bird";
    std::string when = KeyValueStore::TimeText();
    std::string reason;
    const std::string digest = Sha256::Of(data.get(), length);
    aErr err = item.StoreBirdFile(fileName, data.get(), length, reason, firmwareRequired);
    data.reset();
    if (err == aErrParse) {
        display.message(Level::Error,
                        "Failed to retrieve a valid BIRD file: build %u from the server is not "
                        "usable: %s",
                        buildNumber, reason.c_str());
        return false;
    }
    if (err != aErrNone) {
        display.message(Level::Error, "Failed to write file with %d: %s", static_cast<int>(err),
                        reason.c_str());
        return false;
    }
    // Another run on the device may save its own keys meanwhile: only these change. An update
    // checks the file against the digest before it writes a byte of it.
    aErr saved = item.UpdateSettings({{"LATEST_DOWNLOAD", fileName},
                                      {"LAST_DOWNLOAD_DATE", when},
                                      {UpdaterStore::DigestKey(fileName), digest}},
                                     settingsLock);
    if (saved != aErrNone) {
        // The file is there, but an update would not know it as the latest download.
        display.message(Level::Error, "Stored %s but could not record the download in %s: %s",
                        fileName.c_str(), item.settings.FileName().c_str(),
                        item.settings.Failure().c_str());
        return false;
    }
    display.message(UpdaterDisplayInterface::Info, "Stored %zu bytes in %s", length,
                    (item.basePath + "/" + item.name + "/" + fileName).c_str());
    return true;
}

// Firmware that came over plain HTTP may have been supplied by anyone on the way.
void sWarnPlainHTTP(UpdaterDisplayInterface &display, const std::string &url, uint32_t build) {
    if (UpdateServerRequest::IsPlainHTTP(url))
        display.message(UpdaterDisplayInterface::Error,
                        "Warning: build %u was fetched over plain HTTP from %s and is not "
                        "authenticated",
                        build, url.c_str());
}

} // namespace

uint32_t Updater::Download_Firmware(unsigned serial, std::string build, bool override,
                                    bool noCalibration) {
    return Download_Image(serial, build, override, noCalibration, true);
}

uint32_t Updater::Download_Image(unsigned serial, std::string build, bool override,
                                 bool noCalibration, bool firmwareRequired) {
    using Level = UpdaterDisplayInterface::Level;
    uint32_t buildNumber = 0;
    if (!build.empty() && !_parse_build(build, buildNumber)) {
        display.message(Level::Error, "Build number '%s' must be an number", build.c_str());
        return 0;
    }
    if (serial == 0) {
        display.message(Level::Error, "Serial Number must be non-zero");
        return 0;
    }
    const char *url = serverUrl.c_str();
    std::string why;
    if (!UpdateServerRequest::ping(url, &why)) {
        _server_failure(display, ("Server request failed for " + serverUrl).c_str(), why);
        return 0;
    }
    std::unique_ptr<UpdaterStore> store =
        _createUpdaterStore(display, storageDirectory, "Download_Firmware");
    UpdaterStoreItem item;
    if (!store || !sStoreItem(display, *store, serial, item))
        return 0;

    std::string firmware;
    if (!sChooseBuild(display, serial, buildNumber, override, url, firmware))
        return 0;

    std::string buildText = std::to_string(buildNumber);
    std::string encoded;
    if (!sFetch(display, serial, firmware, buildText, noCalibration, serverUrl, encoded))
        return 0;
    if (encoded.empty()) {
        display.message(Level::Error, "Failed to retrieve a valid BIRD file");
        return 0;
    }
    if (!sStoreDownload(display, item, buildText, buildNumber, encoded, firmwareRequired,
                        DeviceLock::SettingsPath(storageDirectory, serial)))
        return 0;
    sWarnPlainHTTP(display, serverUrl, buildNumber);
    return buildNumber;
}

uint32_t Updater::Download_Firmware(const Fingerprint &fingerprint, std::string build,
                                    bool override) {
    unsigned serial = 0, recoveryBuild = 0;
    if (!UpdateServerRequest::GetRecoveryInfo(fingerprint.words, serial, recoveryBuild,
                                              serverUrl.c_str())) {
        display.message(UpdaterDisplayInterface::Error,
                        "Failed to retrieve recovery information from Veltrona update server");
        return 0;
    }
    uint32_t chosen = build.empty() ? 0 : _build_from_text(build);
    if (chosen != 0)
        recoveryBuild = chosen;
    return Download_Firmware(serial, std::to_string(recoveryBuild), override, false);
}
