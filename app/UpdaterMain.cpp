#include "UpdaterMain.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "JsonOutput.h"
#include "Listings.h"
#include "Parameters.h"
#include "UpdateMany.h"
#include "Usage.h"
#include "log/Log.h"
#include "updater/Updater.h"

namespace {

const uint32_t kUnknownChipSerial = 0xDEADDEAD;

// While --json is on, `json` is the display and every result goes into its one document.
int sDiscover(UpdaterDisplayInterface &display, Updater &updater, const Parameters &parameters,
              JsonDisplay *json) {
    int transport = parameters.transportGiven && parameters.transport != kTransportRecover
                        ? parameters.transport
                        : 0;
    if (parameters.routerSerialNumber != 0) {
        display.message(UpdaterDisplayInterface::Error,
                        "Searching for Corvantis Network devices connected to %08X",
                        parameters.routerSerialNumber);
        auto devices =
            updater.Discover_CVNetwork_Devices(parameters.routerSerialNumber, (linkType)transport);
        if (json)
            json->emit(_json_device_list(devices, transport), false);
        else
            _display_device_list(display, devices, transport);
        return 0;
    }
    display.message(UpdaterDisplayInterface::Error, "Searching for Corvantis devices");
    // Without a transport option only USB is searched.
    int searched = transport == 0 ? (int)USB : transport;
    auto devices = updater.Discover_Devices((linkType)searched);
    if (json)
        json->emit(_json_device_list(devices, searched), false);
    else
        _display_device_list(display, devices, searched);
    return 0;
}

int sUpdate(UpdaterDisplayInterface &display, Updater &updater, const Parameters &parameters,
            JsonDisplay *json) {
    if (parameters.severalDevices() && parameters.transport != kTransportRecover)
        return _update_many(display, updater, parameters, json);
    const char *end = nullptr;
    // An empty or non-numeric build means the latest one.
    unsigned build = _get_int_arg(parameters.build.c_str(), &end);
    updater.Set_UEIBytes_Load(parameters.ueiBytes);
    updater.Set_DryRun(parameters.dryRun);
    updater.Set_Verify(!parameters.noVerify);
    updater.Set_PinnedDigest(parameters.sha256);
    bool ok;
    if (parameters.transport == kTransportRecover) {
        ok = updater.Recover_Firmware(parameters.serialPort, build, parameters.baudRate,
                                      parameters.serialNumber, parameters.birdFile,
                                      parameters.override);
    } else {
        if (parameters.serialNumber == 0) {
            display.message(UpdaterDisplayInterface::Error,
                            "Must specify the specific device to be updated");
            return 1;
        }
        const uint64_t start = _update_clock_ms();
        ok = updater.Update_Firmware(parameters.serialNumber, build, parameters.birdFile,
                                     parameters.moduleAddress, parameters.routerSerialNumber,
                                     parameters.override);
        const bool unrecorded = ok && !updater.Transfer_Recorded();
        // The same document as for several modules, with one row.
        if (json) {
            ModuleOutcome outcome;
            outcome.serial = parameters.serialNumber;
            outcome.toBuild = updater.Chosen_Build();
            outcome.result = !ok ? "failed" : parameters.dryRun ? "dry run" : "updated";
            outcome.error = ok && !unrecorded ? "" : json->lastErrorText();
            outcome.seconds = (double)(_update_clock_ms() - start) / 1000.0;
            json->emit(_json_update_many({outcome}), !ok);
        }
        // The module holds the new firmware, but the store does not know it: a script must
        // not take that for a plain success, nor for a failed update to be repeated.
        if (unrecorded)
            return kUpdatedNotRecorded;
    }
    return ok ? 0 : 1;
}

// -B, -L and -J need a device; without one the short usage follows the message.
bool sHaveSerial(UpdaterDisplayInterface &display, const Parameters &parameters,
                 const char *message) {
    if (parameters.serialNumber != 0)
        return true;
    display.message(UpdaterDisplayInterface::Error, "%s", message);
    _display_usage(false, false);
    return false;
}

// A fingerprint or download step that ends the run at once with exit code 1.
const int kEndRun = -1;

// -N: reads the chip's recovery fingerprint on the serial port.
int sFingerprint(UpdaterDisplayInterface &display, Updater &updater, const Parameters &parameters,
                 JsonDisplay *json) {
    if (parameters.serialPort.empty()) {
        display.message(UpdaterDisplayInterface::Error,
                        "Must specify the serial port used for connecting");
        return kEndRun;
    }
    Fingerprint fingerprint;
    if (!updater.Get_Fingerprint(fingerprint, parameters.serialPort, kUnknownChipSerial,
                                 parameters.birdFile, parameters.baudRate, true)) {
        // A port that does not open was named already, with its reason.
        if (!updater.Port_Failure_Shown())
            display.message(UpdaterDisplayInterface::Error, "Got no response from chip");
        if (json)
            json->emit({{"command", "fingerprint"}, {"fingerprint", nullptr}}, true);
        return 1;
    }
    if (json)
        json->emit(_json_fingerprint(fingerprint), false);
    else
        _display_fingerprint(display, fingerprint);
    return 0;
}

// -G: downloads a build into the store; a following update uses the build just stored.
int sDownload(UpdaterDisplayInterface &display, Updater &updater, Parameters &parameters,
              JsonDisplay *json) {
    if (parameters.serialNumber == 0) {
        display.message(UpdaterDisplayInterface::Error, "-G must specify a specific device via -d");
        display.message(UpdaterDisplayInterface::Error, "--help for usage information");
        return kEndRun;
    }
    display.message(UpdaterDisplayInterface::Info,
                    "Retrieving firmware for device with serial number %08X",
                    parameters.serialNumber);
    if (parameters.build.empty()) {
        display.message(UpdaterDisplayInterface::Info, "No build specified");
        display.message(UpdaterDisplayInterface::Info, "Using Latest build");
    } else {
        display.message(UpdaterDisplayInterface::Info, "Retrieving firmware build %s",
                        parameters.build.c_str());
    }
    uint32_t stored = updater.Download_Firmware(parameters.serialNumber, parameters.build,
                                                parameters.override, false);
    // With -U as well, the update's document is the one of the run.
    if (json && (stored == 0 || !parameters.commands.IsSet(CMD_UPDATE)))
        json->emit(_json_download(parameters.serialNumber, stored), stored == 0);
    if (stored == 0)
        return 1;
    parameters.build = std::to_string(stored);
    return 0;
}

// -B and -L: the server's or the store's build list of the device. -B ends with exit code 1
// when the server request failed.
int sBuildList(UpdaterDisplayInterface &display, Updater &updater, const Parameters &parameters,
               bool local, JsonDisplay *json) {
    if (!sHaveSerial(display, parameters,
                     local ? "Error must supply a serial number for the List Local Builds command"
                           : "Error must supply a serial number for the List Builds command"))
        return 1;
    std::map<std::string, std::string> builds;
    bool ok = true;
    if (local) {
        builds = updater.Get_BuildListLocal(parameters.serialNumber);
    } else {
        ok = updater.Get_BuildList(parameters.serialNumber, builds);
    }
    if (json)
        json->emit(_json_builds(builds, parameters.serialNumber, local), !ok);
    else
        _display_builds(display, builds, parameters.serialNumber);
    return ok ? 0 : 1;
}

// -J: the device's features token; no token line and exit code 1 when the request failed.
int sToken(UpdaterDisplayInterface &display, Updater &updater, const Parameters &parameters,
           JsonDisplay *json) {
    if (!sHaveSerial(display, parameters,
                     "Error must supply a serial number for the Get JWT command"))
        return 1;
    std::string token;
    bool ok = updater.Get_JWT(parameters.serialNumber, token);
    if (json)
        json->emit(_json_jwt(token, parameters.serialNumber), !ok);
    else if (ok)
        _display_jwt(display, token);
    return ok ? 0 : 1;
}

// -C: what a BIRD file holds.
int sCheckBird(UpdaterDisplayInterface &display, Updater &updater, const Parameters &parameters,
               JsonDisplay *json) {
    if (parameters.birdFile.empty()) {
        display.message(UpdaterDisplayInterface::Error, "-C must specify a BIRD file via -f");
        return 1;
    }
    BirdCheck check = updater.Check_BirdFile(parameters.birdFile);
    int code = _display_bird_check(display, check);
    if (json)
        json->emit(_json_bird_check(check), code != 0);
    return code;
}

// -I: what the store holds for the device.
int sStoredInfo(UpdaterDisplayInterface &display, Updater &updater, const Parameters &parameters,
                JsonDisplay *json) {
    if (parameters.serialNumber == 0) {
        display.message(UpdaterDisplayInterface::Error, "-I must specify a specific device via -d");
        return 1;
    }
    StoredDeviceInfo info = updater.Get_StoredDeviceInfo(parameters.serialNumber);
    int code = _display_stored_device(display, parameters.serialNumber, info);
    if (json)
        json->emit(_json_stored_device(parameters.serialNumber, info), code != 0);
    return code;
}

// The fingerprint, then the download, then the first of the other commands in their order.
// A failed fingerprint or download ends the run unless a later command decides the result.
// The packet log goes to a file the tool can write; one that cannot be opened is said once,
// and the commands run without it.
void sUsePacketLog(UpdaterDisplayInterface &display, Updater &updater, const std::string &path) {
    FILE *probe = fopen(path.c_str(), "a");
    if (probe == nullptr) {
        display.message(UpdaterDisplayInterface::Error, "Cannot open packet log file [%s]: %s",
                        path.c_str(), strerror(errno));
        return;
    }
    fclose(probe);
    updater.Set_PacketLog(path);
}

// Only an update takes several modules (each module's run downloads for itself with -G);
// a recovery, a fingerprint or a listing is about one device.
bool sRefuseSeveral(UpdaterDisplayInterface &display, const Parameters &parameters) {
    if (!parameters.severalDevices())
        return false;
    const CommandsClass &commands = parameters.commands;
    if (commands.IsSet(CMD_UPDATE) && !commands.IsSet(CMD_FINGERPRINT) &&
        parameters.transport != kTransportRecover)
        return false;
    display.message(UpdaterDisplayInterface::Error,
                    "Several modules (-d with more than one, or all) are taken only by -U");
    return true;
}

int sRun(UpdaterDisplayInterface &display, Parameters &parameters, JsonDisplay *json) {
    Updater::Set_ServerTransport(parameters.caFile, parameters.timeoutSeconds);
    if (sRefuseSeveral(display, parameters))
        return 1;
    Updater updater(parameters.serverUrl.c_str(), parameters.storageDirectory.c_str(), display);
    const CommandsClass &commands = parameters.commands;
    int result = 0;
    if (!parameters.packetLog.empty())
        sUsePacketLog(display, updater, parameters.packetLog);
    if (commands.IsSet(CMD_FINGERPRINT)) {
        result = sFingerprint(display, updater, parameters, json);
        if (result == kEndRun)
            return 1;
    }
    if (commands.IsSet(CMD_GET_BUILD) && !parameters.severalDevices()) {
        result = sDownload(display, updater, parameters, json);
        if (result == kEndRun)
            return 1;
    }
    if (commands.IsSet(CMD_DISCOVER))
        return sDiscover(display, updater, parameters, json);
    if (commands.IsSet(CMD_UPDATE))
        return sUpdate(display, updater, parameters, json);
    if (commands.IsSet(CMD_LIST_BUILDS))
        return sBuildList(display, updater, parameters, false, json);
    if (commands.IsSet(CMD_LIST_LOCAL_BUILDS))
        return sBuildList(display, updater, parameters, true, json);
    if (commands.IsSet(CMD_GET_JWT))
        return sToken(display, updater, parameters, json);
    if (commands.IsSet(CMD_CHECK_BIRD))
        return sCheckBird(display, updater, parameters, json);
    if (commands.IsSet(CMD_INFO))
        return sStoredInfo(display, updater, parameters, json);
    return result;
}

// A firmware write or download never runs on a command line with a word that was not
// understood: the word may have been meant to choose the device, the build or the file.
bool sRefuseDropped(UpdaterDisplayInterface &display, const Parameters &parameters) {
    if (parameters.droppedOptions.empty())
        return false;
    const char *what = nullptr;
    if (parameters.commands.IsSet(CMD_UPDATE))
        what = parameters.transport == kTransportRecover ? "recovery" : "-U";
    else if (parameters.commands.IsSet(CMD_GET_BUILD))
        what = "-G";
    if (!what)
        return false;
    std::string words;
    for (const std::string &word : parameters.droppedOptions)
        words += (words.empty() ? "[" : " [") + word + "]";
    display.message(UpdaterDisplayInterface::Error,
                    "Refusing to run %s with an option that was not understood: %s", what,
                    words.c_str());
    return true;
}

} // namespace

int _updater_main(UpdaterDisplayInterface &console, int argc, char *argv[]) {
    Parameters parameters;
    // The option messages are all Error lines: through the JSON display they reach the
    // console unchanged, and a --json run can still name them in its document.
    JsonDisplay jsonDisplay(console);

    if (_get_params(jsonDisplay, argc, argv, parameters) != 0) {
        if (parameters.jsonOutput) {
            jsonDisplay.emit({{"command", nullptr}}, true);
        } else {
            _display_app_version(console);
            _display_copyright(console);
        }
        _display_usage(false, false);
        _release_params(parameters);
        return 1;
    }

    if (parameters.versionRequested) {
        if (parameters.jsonOutput)
            jsonDisplay.emit(_json_app_version(_app_version_number(), _app_build_date()), false);
        else
            _display_app_version(console);
        _release_params(parameters);
        return 0;
    }

    JsonDisplay *json = parameters.jsonOutput ? &jsonDisplay : nullptr;
    UpdaterDisplayInterface &display =
        json ? static_cast<UpdaterDisplayInterface &>(jsonDisplay) : console;
    if (!json)
        _display_app_version(display);

    if (parameters.commands.IsSet(CMD_HELP) || !parameters.commands.IsSet(kCommandMask)) {
        _display_copyright(display);
        _display_usage(parameters.extendedUsage, parameters.helpRequested);
        _release_params(parameters);
        // Nothing ran; when that is because the command was not understood (-GU), a script
        // must not take it for success.
        bool nothingUnderstood =
            !parameters.commands.IsSet(CMD_HELP) && !parameters.droppedOptions.empty();
        return nothingUnderstood ? 1 : 0;
    }

    if (sRefuseDropped(display, parameters)) {
        _release_params(parameters);
        return 1;
    }

    int result = 1;
    if (Updater::Prepare_StorageDirectory(display, parameters.storageDirectory))
        result = sRun(display, parameters, json);
    // A JSON command that failed before it had a result still answers with a document.
    if (json && result != 0 && !json->emitted())
        json->emit({{"command", nullptr}}, true);
    _release_params(parameters);
    return result;
}
