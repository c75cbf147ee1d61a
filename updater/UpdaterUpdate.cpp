// -U: writes a firmware build into a running device. Chooses and loads the image, patches
// the device's serial number into it, connects directly or through a router module, checks
// image against device, sends loader and firmware with the upgrade exchange and records the
// transfer in the device's settings.
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "BuildNumber.h"
#include "Corvantis2/common/aDefs.h"
#include "Corvantis2/objects/Module.h"
#include "Corvantis2/objects/SystemClass.h"
#include "Corvantis2/unix/unix_time.h"
#include "Updater.h"
#include "UpdaterEntity.h"
#include "UpdaterHelpers.h"
#include "log/Log.h"
#include "server/UpdateServerRequest.h"
#include "store/BirdFile.h"
#include "store/DeviceLock.h"
#include "store/Sha256.h"
#include "store/UpdaterStore.h"

using Veltrona::Corvantis::Module;
using Veltrona::Corvantis::SystemClass;
using Level = UpdaterDisplayInterface::Level;

namespace {

const unsigned kEnumerationAttempts = 15;
const unsigned kEnumerationRefresh = 3;
const unsigned kFirmwareBlockAttempts = 5;
// The wait for a device to come back before a PREPARE is asked again.
const uint32_t kPrepareWaitMs = 2000;

// A build number kept in the settings ("99528558.bird" reads as 99528558).
unsigned sSettingsBuild(UpdaterStoreItem &item, const char *key) {
    int value = item.settings.GetInt(key, 0);
    return value > 0 ? static_cast<unsigned>(value) : 0;
}

// Whether the store holds a loadable file of the build for this item. An item that was not
// found names no folder, so nothing is read anywhere else.
bool sStoreHasBuild(const UpdaterStoreItem &item, unsigned build) {
    if (!item.IsValid())
        return false;
    try {
        item.ReadBirdFile(std::to_string(build) + ".bird");
        return true;
    } catch (const std::runtime_error &) {
        return false;
    }
}

// USB first, TCP/IP when no USB device has the serial number.
aErr sConnect(Module &module, unsigned serial) {
    aErr err = module.connect(USB, serial);
    if (err == aErrNotFound)
        err = module.connect(TCPIP, serial);
    return err;
}

// A second run on the device waits this long for the first one to finish.
const uint32_t kDeviceLockWaitMs = 2000;
// The settings key of the USB port path the module sat at when it was last sent LOAD.
const char *const kUsbPortKey = "USB_PORT";

// A module on USB that the user may not open: no other transport is tried for it.
void sNoPermission(UpdaterDisplayInterface &display, unsigned serial) {
    display.message(
        UpdaterDisplayInterface::Error,
        "No permission to open module [%08X] over USB. Install the udev rule " UPDATER_UDEV_RULE
        ".",
        serial);
}

} // namespace

bool _validate_birdfile(UpdaterDisplayInterface &display, BirdFile &image, Module &module,
                        unsigned serial) {
    if (image.blockCount == 0)
        return false;
    if (!image.hasSerialNumberBlock && !image.ValidateSerialNumber(serial))
        return false;

    Log::log(DEBUG_Updater, "UpdateFirmware() Connecting to device\n");
    SystemClass system;
    system.init(&module, 0);
    uint32_t deviceSerial = 0;
    aErr err = system.getSerialNumber(&deviceSerial);
    if (err != aErrNone || deviceSerial != serial) {
        Log::log(DEBUG_Updater, "Bird serial number and connected device don't match (%d).\n",
                 (int)err);
        return false;
    }
    uint8_t model = 0;
    err = system.getModel(&model);
    const char *name = aDefs_GetModelName(model);
    if (err != aErrNone || !image.ValidateModel(name)) {
        display.message(Level::Error,
                        "Connected device model and Bird file model do not match [%s] (%d)", name,
                        (int)err);
        return false;
    }
    return true;
}

unsigned _reenumerate_usb(const std::function<bool()> &connect, const std::function<void()> &renew,
                          const std::function<void()> &pause) {
    for (unsigned attempt = 0; attempt < kEnumerationAttempts; ++attempt) {
        if ((attempt + 1) % kEnumerationRefresh == 0) {
            Log::log(DEBUG_APP, "Failed enumeration after 3 tries, refreshing libusb context.\n");
            renew();
        }
        if (connect())
            return attempt + 1;
        pause();
    }
    return 0;
}

aErr _transfer_loader(UpdaterDisplayInterface &display, Module &module, BirdFile &image) {
    UpdaterEntity entity;
    entity.init(&module, 0, true, false);
    aErr err = entity.LoaderInit();
    if (err != aErrNone) {
        Log::log(DEBUG_Updater, "Error starting loader [%d, %s].\n", (int)err,
                 aError_GetErrorText(err));
        return err;
    }

    display.message(Level::Info, "Transferring loader to device");
    std::vector<BirdBlock> blocks = image.FindBlocks(BirdFile::BLOCK_LOADER);
    display.display_progress(true);
    unsigned loaderBytes = 0;
    for (const BirdBlock &block : blocks)
        loaderBytes += block.length;
    display.progress_bytes(loaderBytes);
    unsigned sent = 0;
    int transferred = 0;
    int total = 0;
    // A loader with a block that did not arrive intact must not be started.
    aErr failed = aErrNone;
    for (const BirdBlock &block : blocks) {
        display.message(Level::Info, "Transferring loader block %d of %d, %d bytes",
                        transferred + 1, (int)blocks.size(), (int)block.length);
        uint16_t blockSize = 0;
        err = entity.TransferPrepare(block.data, block.length, block.flags, blockSize);
        if (err != aErrNone && err != aErrTimeout) {
            Log::log(DEBUG_Updater, "Error Preparing transfer [%d, %s].\n", (int)err,
                     aError_GetErrorText(err));
            break;
        }
        err = entity.LoaderTransfer(block.data, block.length);
        if (err != aErrNone) {
            Log::log(DEBUG_Updater, "Error loader transfer [%d, %s].\n", (int)err,
                     aError_GetErrorText(err));
            if (failed == aErrNone)
                failed = err;
            continue;
        }
        total += (int)block.length;
        ++transferred;
        sent += block.length;
        display.update_progress(loaderBytes ? (double)sent / loaderBytes : 1.0, nullptr);
    }
    display.message(Level::Info, "Transferred %d blocks, %d total bytes", transferred, total);
    display.display_progress(false);

    if (err == aErrNone && failed != aErrNone)
        err = failed;
    if (err == aErrNone) {
        display.message(Level::Info, "Starting Load on Device");
        err = entity.LoaderStart();
        if (err == aErrTimeout) {
            Log::log(DEBUG_Updater,
                     "Timeout on LoaderStart. Usually indicates this is an iMX Load ignore err.\n");
            err = aErrNone;
        } else if (err != aErrNone) {
            display.message(Level::Error, "Error starting loader [%d, %s]", (int)err,
                            aError_GetErrorText(err));
        }
    }
    return err;
}

aErr _transfer_firmware(UpdaterDisplayInterface &display, Module &module, BirdFile &image,
                        bool routed, bool ueiBytes) {
    UpdaterEntity entity;
    entity.init(&module, 0, true, routed);
    if (ueiBytes && entity.CheckUEIDataSupport() == aErrNone)
        entity.CheckPooledPacketsSupport();

    Log::log(DEBUG_Updater, "Transferring firmware to device %s\n", image.Path().c_str());
    std::vector<BirdBlock> blocks = image.FindBlocks(BirdFile::BLOCK_FIRMWARE);
    aErr err = aErrNone;
    int transferred = 0;
    int total = 0;
    unsigned number = 0;
    for (const BirdBlock &block : blocks) {
        ++number;
        for (unsigned attempt = 0; attempt < kFirmwareBlockAttempts; ++attempt) {
            // A device that went away (unplugged, gone from the bus) gets no further attempts.
            if (!module.isConnected()) {
                err = aErrConnection;
                break;
            }
            display.message(Level::Info, "Transferring firmware block %u of %u, %d bytes", number,
                            (unsigned)blocks.size(), (int)block.length);
            if (attempt > 0)
                display.message(Level::Info, "  Retry %d", (int)attempt);
            uint16_t blockSize = 0;
            err = entity.TransferPrepare(block.data, block.length, block.flags, blockSize);
            if (err != aErrNone) {
                Log::log(DEBUG_Updater, "Error firmware transfer init: [%d, %s].\n", (int)err,
                         aError_GetErrorText(err));
                // Before the first block went in, a PREPARE without an answer most likely met
                // the device still restarting into its loader (a device behind a router is out
                // of reach meanwhile): ask again once it is back.
                if (transferred == 0 && (err == aErrTimeout || err == aErrConnection) &&
                    attempt + 1 < kFirmwareBlockAttempts) {
                    Log::log(DEBUG_Updater, "Waiting for device before retrying.\n");
                    entity.AwaitLoader(0, kPrepareWaitMs);
                    continue;
                }
                break;
            }
            err = entity.FirmwareTransfer(block.data, block.length, blockSize, display);
            if (err == aErrNone)
                break;
            Log::log(DEBUG_Updater, "Error firmware transfer [%d, %s].\n", (int)err,
                     aError_GetErrorText(err));
        }
        if (err != aErrNone) {
            Log::log(DEBUG_Updater, "Error firmware transfer block failed.\n");
            break;
        }
        total += (int)block.length;
        ++transferred;
    }
    display.message(Level::Info, "Transferred %d blocks, %d total bytes", transferred, total);
    if (err == aErrNone)
        err = entity.LoaderReboot(display);
    return err;
}

BirdFile Updater::load_bird(const char *action, std::string birdFile, unsigned serial,
                            unsigned build, bool download) {
    std::unique_ptr<UpdaterStore> store =
        _createUpdaterStore(display, storageDirectory, "load_bird");
    if (!store)
        return BirdFile();
    if (!birdFile.empty()) {
        display.message(Level::Info, "%s from Birdfile: %s", action, birdFile.c_str());
        return BirdFile(birdFile);
    }
    UpdaterStoreItem item;
    try {
        item = store->AddDevice(serial);
    } catch (const std::runtime_error &) {
        throw std::runtime_error("Error reading birdfile");
    }
    display.message(Level::Info, "%s firmware with build: %u", action, build);
    const std::string fileName = std::to_string(build) + ".bird";
    try {
        return item.ReadBirdFile(fileName);
    } catch (const std::runtime_error &) {
        if (!download)
            throw std::runtime_error("Error reading birdfile");
    }
    display.message(Level::Info, "Downloading firmware build %u", build);
    Download_Firmware(serial, std::to_string(build), false, false);
    return item.ReadBirdFile(fileName);
}

namespace {

// The build to write when no file is given: the server's latest when it is stored, else the
// latest download, else the latest transfer. 0 (shown) when there is none.
unsigned sChooseBuild(UpdaterDisplayInterface &display, UpdaterStoreItem &item, unsigned serial,
                      unsigned build, const std::string &serverUrl) {
    if (build == 0) {
        std::string latest, firmware;
        UpdateServerRequest::QueryBuild(serial, latest, firmware, serverUrl.c_str());
        build = _build_from_text(latest);
        if (build != 0 && !sStoreHasBuild(item, build)) {
            build = 0;
            display.message(Level::Info, "New firmware is available.  Updater will proceed "
                                         "if valid firmware is found locally.");
        }
    }
    if (build == 0) {
        build = sSettingsBuild(item, "LATEST_DOWNLOAD");
        if (build != 0)
            display.message(Level::Info, "Updating with the Latest Download");
    }
    if (build == 0) {
        build = sSettingsBuild(item, "LATEST_TRANSFER");
        if (build != 0)
            display.message(Level::Info, "Updating with the Latest Transfer");
    }
    if (build == 0) {
        display.message(Level::Error, "Could not find valid build for this device.");
        display.message(Level::Info,
                        "To download the latest build and write it: Updater -G -U -d %08X", serial);
    }
    return build;
}

// Writes the device's serial number into an image that has a place for it.
bool sPatchSerial(UpdaterDisplayInterface &display, BirdFile &image, unsigned serial) {
    if (!image.hasSerialNumberBlock)
        return true;
    Log::log(DEBUG_Updater, "Setting serial number into firmware... ");
    if (!image.ReplaceSerialNumber(serial)) {
        Log::log(DEBUG_Updater, "Error: Unable to modify serial number in bird.\n");
        // Firmware that goes out without the device's serial number is a wrong image, so the
        // update stops here rather than counting a place outside every image as patched.
        display.message(Level::Error, "Unable to write the serial number into %s",
                        image.Path().c_str());
        return false;
    }
    Log::log(DEBUG_Updater, " Serial Number inserted into firmware.\n");
    return true;
}

// Reaches the target through the router module; without a module address it is looked up on
// the router's network. `ended` is set when the update stops here.
aErr sConnectThroughRouter(UpdaterDisplayInterface &display, Updater &updater, Module &router,
                           Module &target, unsigned serial, unsigned char moduleAddress,
                           unsigned routerSerial, const std::string &packetLog, bool &ended) {
    if (moduleAddress == 0) {
        std::vector<DeviceInfo> devices = updater.Discover_CVNetwork_Devices(routerSerial, INVALID);
        if (devices.empty()) {
            display.message(Level::Error, "Unable to find modules on Network");
            ended = true;
            return aErrNotFound;
        }
        uint16_t address = 0;
        for (const DeviceInfo &info : devices)
            if (info.spec.serial_num == serial)
                address = info.networkAddress;
        if (address == 0) {
            display.message(Level::Error,
                            "Module address required for indirect firmware update, could "
                            "not find serial number [0x%08X] on network",
                            serial);
            ended = true;
            return aErrNotFound;
        }
        target.setModuleAddress(static_cast<uint8_t>(address));
    }
    // The router lends its link to the target and writes its packet log.
    aErr err = _disableFabric(router, display);
    if (err != aErrNone)
        return err;
    router.setPacketLogPath(packetLog.c_str());
    aErr routerErr = sConnect(router, routerSerial);
    if (routerErr == aErrPermission)
        sNoPermission(display, routerSerial);
    else if (routerErr != aErrNone)
        display.message(Level::Error, "Failed to connect to link module [%08X]", routerSerial);
    if (routerErr != aErrNone) {
        ended = true;
        return aErrConnection;
    }
    err = target.connectThroughLinkModule(&router);
    if (err != aErrNone)
        display.message(Level::Error, "Failed to connect to module [%08X]", serial);
    return err;
}

// Connects the target directly, or through the router module when one is named.
aErr sConnectTarget(UpdaterDisplayInterface &display, Updater &updater, Module &router,
                    Module &target, unsigned serial, unsigned char moduleAddress,
                    unsigned routerSerial, const std::string &packetLog, bool &ended) {
    aErr err = _disableFabric(target, display);
    if (err != aErrNone)
        return err;
    if (routerSerial != 0)
        return sConnectThroughRouter(display, updater, router, target, serial, moduleAddress,
                                     routerSerial, packetLog, ended);
    target.setPacketLogPath(packetLog.c_str());
    err = sConnect(target, serial);
    if (err == aErrPermission)
        sNoPermission(display, serial);
    // A module that is not found may still wait in its loader: the caller looks for it.
    else if (err != aErrNone && err != aErrNotFound)
        display.message(Level::Error, "Failed to connect to module [%08X]", serial);
    return err;
}

// The device's store item, made when the store did not know the device yet, so that its
// settings are kept with it rather than in the working directory. False, with the reason,
// when it cannot be made.
bool sEnsureItem(UpdaterStore &store, UpdaterStoreItem &item, unsigned serial,
                 std::string &reason) {
    if (!item.IsValid()) {
        try {
            item = store.AddDevice(serial);
        } catch (const std::runtime_error &e) {
            Log::log(DEBUG_Updater, "Could not make the device's store folder: %s\n", e.what());
            reason = e.what();
            return false;
        }
    }
    return item.IsValid();
}

// Sets keys in the device's settings, keeping what other runs saved meanwhile. False, with
// the reason, when the store could not record them.
bool sSaveSettings(UpdaterStore &store, UpdaterStoreItem &item, unsigned serial,
                   const std::string &storageDirectory,
                   const std::map<std::string, std::string> &changes, std::string &reason) {
    if (!sEnsureItem(store, item, serial, reason))
        return false;
    aErr saved = item.UpdateSettings(changes, DeviceLock::SettingsPath(storageDirectory, serial));
    if (saved != aErrNone) {
        Log::log(DEBUG_Updater, "Could not save the settings (%d)\n", (int)saved);
        const std::string &failure = item.settings.Failure();
        reason = item.settings.FileName() + ": " +
                 (!failure.empty()    ? failure
                  : saved == aErrBusy ? std::string("another run holds its settings")
                                      : std::string(aError_GetErrorText(saved)));
        return false;
    }
    return true;
}

// Why the loaded image must not be written into the device, or empty when it may: its blocks
// must add up, a store file must hold the build it is named after and be the file that was
// downloaded, and a pinned digest must match.
std::string sImageProblem(const BirdFile &image, const UpdaterStoreItem &item,
                          const std::string &storeName, const std::string &pinned) {
    std::string problem = image.Unusable();
    if (problem.empty() && !storeName.empty())
        problem = image.NameMismatch(storeName);
    if (!problem.empty())
        return "BIRD file " + image.Path() + " is not usable: " + problem;
    if (!storeName.empty() && item.IsValid()) {
        std::string recorded = item.settings.GetString(UpdaterStore::DigestKey(storeName).c_str());
        if (!recorded.empty() && Sha256::Normal(recorded) != image.Sha256())
            return "Stored file " + image.Path() + " changed since it was downloaded (SHA-256 " +
                   image.Sha256() + ", recorded " + recorded + "); nothing was written";
        if (recorded.empty())
            Log::log(DEBUG_Updater, "No SHA-256 recorded for %s\n", image.Path().c_str());
    }
    if (!pinned.empty() && Sha256::Normal(pinned) != image.Sha256())
        return "BIRD file " + image.Path() + " has SHA-256 " + image.Sha256() + ", not " +
               Sha256::Normal(pinned) + "; nothing was written";
    return std::string();
}

// --dry-run: what the update would write, after every step that writes nothing.
void sShowDryRun(UpdaterDisplayInterface &display, const BirdFile &image, unsigned serial) {
    unsigned loaderBytes = 0;
    unsigned firmwareBytes = 0;
    std::vector<BirdBlock> loader = image.FindBlocks(BirdFile::BLOCK_LOADER);
    std::vector<BirdBlock> firmware = image.FindBlocks(BirdFile::BLOCK_FIRMWARE);
    for (const BirdBlock &block : loader)
        loaderBytes += block.length;
    for (const BirdBlock &block : firmware)
        firmwareBytes += block.length;
    display.message(Level::Info,
                    "Dry run: would write %u loader blocks (%u bytes) and %u firmware blocks (%u "
                    "bytes) into module [%08X]; nothing was written",
                    (unsigned)loader.size(), loaderBytes, (unsigned)firmware.size(), firmwareBytes,
                    serial);
}

// An image for a module that already waits in its loader: the device cannot be asked who it
// is (its port or serial number proved that), only the image's own fit is checked.
bool sImageFitsLoader(BirdFile &image, unsigned serial) {
    return image.blockCount != 0 &&
           (image.hasSerialNumberBlock || image.ValidateSerialNumber(serial));
}

} // namespace

bool Updater::Update_Firmware(unsigned serial, unsigned build, std::string birdFile,
                              unsigned char moduleAddress, unsigned routerSerial, bool override) {
    transferRecorded = true;
    if (serial == 0) {
        display.message(Level::Error, "Update command must specify the specific device");
        return false;
    }
    std::unique_ptr<UpdaterStore> store =
        _createUpdaterStore(display, storageDirectory, "Update_Firmware");
    if (!store)
        return false;
    // One run at a time writes a device: a second one waits briefly, then leaves the device
    // alone. The lock is held until the settings are saved.
    DeviceLock deviceLock;
    bool busy = false;
    if (!deviceLock.Acquire(DeviceLock::DevicePath(storageDirectory, serial), kDeviceLockWaitMs,
                            &busy)) {
        if (busy) {
            display.message(Level::Error,
                            "Module [%08X] is being updated by another run of Updater", serial);
            return false;
        }
        // A store where no lock file can be made (read-only) still allows an update.
        Log::log(DEBUG_Updater, "No lock file for the device in %s\n", storageDirectory.c_str());
    }
    UpdaterStoreItem item;
    store->FindDevice(serial, &item);
    const uint64_t start = aTime_GetMSTicks();

    if (birdFile.empty()) {
        build = sChooseBuild(display, item, serial, build, serverUrl);
        if (build == 0)
            return false;
        chosenBuild = build;
    }

    BirdFile image;
    try {
        image = load_bird("Updating", birdFile, serial, build, false);
    } catch (const std::runtime_error &) {
        display.message(Level::Error, "Failed to load bird file");
        return false;
    }
    // A file whose blocks do not add up would be written into the device only in part, or
    // with bytes that were never meant for it.
    const std::string storeName = birdFile.empty() ? std::to_string(build) + ".bird" : "";
    std::string problem = sImageProblem(image, item, storeName, pinnedDigest);
    if (!problem.empty()) {
        display.message(Level::Error, "%s", problem.c_str());
        return false;
    }
    if (!sPatchSerial(display, image, serial))
        return false;

    // The router goes after the target that shares its link, so that the link's last packets
    // still reach the packet log the router writes.
    Module router(0, 0);
    Module target(moduleAddress, 0);
    bool ended = false;
    aErr err = sConnectTarget(display, *this, router, target, serial, moduleAddress, routerSerial,
                              packetLog, ended);
    if (ended)
        return false;
    const bool routed = routerSerial != 0;
    ModuleOrigin origin = _module_origin(target, serial);
    if (!routed && err == aErrNotFound) {
        // A module left waiting in its loader under the default serial number is known by the
        // USB port it sat at when it was sent LOAD.
        origin.type = USB;
        origin.usbPort = item.settings.GetString(kUsbPortKey);
        if (!origin.usbPort.empty() && _find_waiting_loader(target, origin)) {
            display.message(Level::Info, "Module [%08X] waits in its loader on USB port %s", serial,
                            origin.usbPort.c_str());
            err = aErrNone;
        } else {
            display.message(Level::Error, "Failed to connect to module [%08X]", serial);
        }
    }
    // A module that already waits in its loader gets the firmware without a new loader.
    const bool inLoader = err == aErrNone && !routed && _in_loader(target, origin);

    if (err == aErrNone && !override) {
        bool fits = inLoader ? sImageFitsLoader(image, serial)
                             : _validate_birdfile(display, image, target, serial);
        if (!fits) {
            display.message(Level::Error, "Birdfile failed validation");
            return false;
        }
    }
    if (err == aErrNone && dryRun) {
        sShowDryRun(display, image, serial);
        return true;
    }
    // From here on a failure may come from a device that went away.
    const bool reached = err == aErrNone;
    // Whether the module is known to run its loader once LOAD was sent.
    LoadOutcome load = LoadOutcome::Restarted;
    if (err == aErrNone && !inLoader) {
        // Where the module sits, so that a later run can finish the job should it be left in
        // its loader under the default serial number.
        if (origin.type == USB && !origin.usbPort.empty()) {
            // Not being able to keep the port only matters should the module stay in its
            // loader; the log says so.
            std::string ignored;
            sSaveSettings(*store, item, serial, storageDirectory, {{kUsbPortKey, origin.usbPort}},
                          ignored);
        }
        err = _transfer_loader(display, target, image);
        if (err == aErrNone) {
            if (routed) {
                // Only the module behind the router restarts; what it misses meanwhile is asked
                // again.
                aTime_MSSleep(UpdaterEntity::kLoaderSettleMs);
            } else {
                load = _follow_to_loader(display, target, origin);
                if (load == LoadOutcome::StillRunning || load == LoadOutcome::Lost)
                    return false;
            }
        }
    }
    const bool loaderStarted = err == aErrNone;
    if (err == aErrNone)
        err = _transfer_firmware(display, target, image, routed, ueiBytesLoad);
    if (err != aErrNone) {
        Log::log(DEBUG_Updater, "Failed _transfer_firmware(): %d\n", (int)err);
        // A device that went away mid-update: one line says so. Any other failure: the
        // progress lines show how far it went, this line that it failed and where the device
        // was left.
        if (reached && !target.isConnected())
            display.message(Level::Error, "Lost the connection to module [%08X]", serial);
        else if (reached)
            display.message(Level::Error, "Firmware update of device [%08X] failed: %s (%s)%s",
                            serial, aError_GetErrorDescription(err), aError_GetErrorText(err),
                            !loaderStarted ? ""
                            : load == LoadOutcome::Unconfirmed
                                ? " (the device may wait in its loader for a new update)"
                                : " (the device waits in its loader for a new update)");
        return false;
    }
    // The module must come back running what was written before the transfer counts.
    const unsigned written = birdFile.empty() ? build : image.GetBuild();
    if (verifyUpdate && !_verify_running(display, target, routed, origin, written))
        return false;

    if (birdFile.empty())
        birdFile = std::to_string(build) + ".bird";
    std::string reason;
    transferRecorded = sSaveSettings(
        *store, item, serial, storageDirectory,
        {{"LATEST_TRANSFER", birdFile}, {"LAST_TRANSFER_DATE", KeyValueStore::TimeText()}}, reason);
    Log::log(DEBUG_Updater, "Updating device firmware: \n");
    display.message(Level::Info, "Update time: %.4f sec",
                    (double)(aTime_GetMSTicks() - start) / 1000.0);
    if (!transferRecorded)
        display.message(Level::Error,
                        "Module [%08X] was updated, but the store could not record the transfer: "
                        "%s",
                        serial, reason.c_str());
    return true;
}
