// -U -t RECOVER and -N: bring back a device through its microcontroller's boot ROM. The
// fingerprint names the chip to the update server and, for LPC parts, is the key of the
// recovery image's firmware blocks.
#include "UpdaterRecovery.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <stdexcept>
#include <unistd.h>
#include <vector>

#include "Corvantis2/objects/Module.h"
#include "Corvantis2/objects/SystemClass.h"
#include "Corvantis2/unix/Corvantis_libusb_context.h"
#include "Corvantis2/unix/unix_time.h"
#include "UpdaterFlashPlan.h"
#include "UpdaterHelpers.h"
#include "log/Log.h"
#include "recovery/HID_SDPLoader.h"
#include "recovery/NXPSerial.h"
#include "recovery/SDPLoader.h"
#include "recovery/Serial_SDPLoader_unix.h"
#include "server/UpdateServerRequest.h"
#include "store/Sha256.h"
#include "store/UpdaterStore.h"

using Veltrona::Corvantis::Module;
using Veltrona::Corvantis::SystemClass;
using Level = UpdaterDisplayInterface::Level;

namespace {

// Serial number used when the caller passes 0: `_get_fingerprint_imx` then refuses a bird file
// given by path, and `_recover_firmware_imx` looks for it first when it connects to the live
// loader.
const uint32_t kUnknownChipSerial = 0xDEADDEAD;
// Values of `chipType`, set by `Get_Fingerprint` and read by `Recover_Firmware` to choose the
// recovery path.
const uint8_t kChipIMX = 1;
const uint8_t kChipLPC = 2;
// `Recover_Firmware` reads the fingerprint at this rate, and `sOpenBootLoader` reconnects at it
// before switching to the user's rate, so the two must agree.
const unsigned kFingerprintBaud = 115200;
// USB IDs the HID SDP loader opens when the port is "USB".
const uint16_t kBootRomVendor = 0x1FC9;
const uint16_t kBootRomProduct = 0x0130;
// Returned by `_recovery_start_address` when the image has no usable start-address block.
const uint32_t kDefaultStartAddress = 0x20000400;
// With the pause below, `_recover_firmware_imx` keeps looking for the live loader for about 15 s
// (15 attempts, 1000 ms apart).
const unsigned kConnectAttempts = 15;
const uint32_t kConnectPauseMs = 1000;
// The port name that selects the HID path: `Get_Fingerprint` skips the serial checks and the LPC
// probe for it.
const char *const kHidPort = "USB";
const int kProbeAttempts = 2;

} // namespace

// Connects, synchronises and reads the device ID, failing at the first step that errs. The ROM
// stays synchronised at `baud`, which `sOpenBootLoader` relies on when it reconnects.
bool _get_fingerprint_lpc(const std::string &port, unsigned baud, Fingerprint &out) {
    NXPSerialClass isp;
    aErr err = isp.Connect(port, baud);
    if (err != aErrNone) {
        Log::log(DEBUG_APP, "ERROR %d ==> Could not open serial port\n", (int)err);
        return false;
    }
    Log::log(DEBUG_APP, "\n\tSync to Device:\n");
    err = isp.Sync();
    if (err != aErrNone) {
        Log::log(DEBUG_APP, "ERROR %d ==> Could not communicate with device over serial port\n",
                 (int)err);
        return false;
    }
    Log::log(DEBUG_APP, "\n\tGet Info from Device:\n");
    if (isp.GetDeviceID() != aErrNone) {
        Log::log(DEBUG_APP, "\tERROR ==> Got no response from chip\n");
        return false;
    }
    // The words go in the ROM's order, `words[0]` first; the i.MX path stores its words reversed.
    for (int i = 0; i < 4; ++i)
        out.words[i] = isp.deviceID[i];
    return true;
}

// Only the first start-address block with at least four bytes counts, since `GetInt` reads a whole
// word; later blocks are ignored.
uint32_t _recovery_start_address(const BirdFile &image) {
    for (const BirdBlock &block : image.FindBlocks(BirdFile::BLOCK_START_ADDRESS))
        if (block.length > 3)
            return BirdFile::GetInt(block.data);
    return kDefaultStartAddress;
}

// Fails with `aErrNotReady` when the boot ROM does not initialise, and with `aErrConnection` at
// the first loader block it does not accept. Blocks already written stay in the ROM's RAM.
aErr _transfer_recovery_loader(UpdaterDisplayInterface &, BirdFile &image,
                               const std::string &port) {
    Log::log(DEBUG_Updater, "Transfer Loader via Serial Interface (iMX):\n");
    SDPLoader sdp;
    if (port == "USB")
        sdp.setLoader(new HID_SDPLoader(kBootRomVendor, kBootRomProduct));
    else
        sdp.setLoader(new Serial_SDPLoader(port));
    if (sdp.init() != SDPLoader::kOK)
        return aErrNotReady;

    int number = 0;
    for (const BirdBlock &block : image.FindBlocks(BirdFile::BLOCK_LOADER)) {
        // Each loader block begins with its address prefix; only the bytes after it are sent, to
        // `block.address`.
        size_t size = block.length - BirdFile::IMAGE_ADDRESS_SIZE;
        Log::log(DEBUG_Updater, "Writting Block: %d, size %zu, address: %d\b", number, size,
                 (int)block.address);
        if (sdp.writeLoader(block.data + BirdFile::IMAGE_ADDRESS_SIZE, size, block.address) !=
            SDPLoader::kOK)
            return aErrConnection;
        ++number;
    }
    // The jump comes only after every loader block is in place.
    sdp.startLoader(_recovery_start_address(image));
    return aErrNone;
}

// Gets an image holding a live loader (a given file, the latest download, or a fresh download),
// starts the loader through the boot ROM, then finds it over USB and reads the unique identifier
// from it.
bool _get_fingerprint_imx(UpdaterDisplayInterface &display, Updater &updater,
                          const std::string &port, unsigned serial, const std::string &birdFile,
                          Fingerprint &out, bool resetAfter) {
    std::unique_ptr<UpdaterStore> store =
        _createUpdaterStore(display, updater.storageDirectory, "_get_fingerprint_imx");
    if (!store)
        return false;
    // With no serial number the store and the USB search both use `kUnknownChipSerial`.
    if (serial == 0)
        serial = kUnknownChipSerial;
    UpdaterStoreItem item;
    // The result is not checked here; an item that was not found is caught by `IsValid` below.
    store->FindDevice(serial, &item);

    std::string name;
    if (!birdFile.empty()) {
        // A given bird file needs a real serial number, because the loader is found again over USB
        // by that number.
        if (serial == kUnknownChipSerial) {
            display.message(Level::Error, "Add serial number or remove the bird filename to use "
                                          "a default recovery image.");
            return false;
        }
    } else {
        if (item.IsValid())
            name = item.settings.GetString("LATEST_DOWNLOAD", "");
        // A folder left by a download that failed holds no image: ask the server again.
        if (name.empty() || !item.FileExists(name)) {
            // The download's progress stays off the console; a refusal still says why.
            display.mute_messages(true);
            Log::log(DEBUG_APP, "Existing loader device not found. Downloading.\n");
            // Returns the downloaded build, 0 on failure; build 1234 is then read as "1234.bird".
            uint32_t build = updater.Download_Image(serial, "", false, false, false);
            display.mute_messages(false);
            if (build == 0)
                return false;
            name = std::to_string(build) + ".bird";
            // Looked up again so that `item` refers to the device's entry that now holds the
            // download.
            store->FindDevice(serial, &item);
        }
    }

    BirdFile image;
    try {
        // Both readers throw `runtime_error` on a bad or missing file; that ends the reading with
        // false.
        image = birdFile.empty() ? item.ReadBirdFile(name) : BirdFile(birdFile);
    } catch (const std::runtime_error &e) {
        Log::log(DEBUG_APP, "%s\n", e.what());
        return false;
    }

    if (_transfer_recovery_loader(display, image, port) != aErrNone) {
        Log::log(DEBUG_APP, "Error loading liveloader.\n");
        return false;
    }

    Module module(0, 0);
    if (_disableFabric(module, display) != aErrNone)
        return false;
    // Each try that fails disconnects, so the next try starts without a half-open link. Between
    // tries the libusb context is dropped, so a fresh enumeration sees the loader once it appears.
    // A result of 0 is taken as never connected.
    unsigned found = _reenumerate_usb(
        [&] {
            if (module.discoverAndConnect(USB, serial) == aErrNone && module.isConnected())
                return true;
            module.disconnect();
            return false;
        },
        [] { Corvantis_libusb_exit(); }, [] { aTime_MSSleep(kConnectPauseMs); });
    if (found == 0) {
        Log::log(DEBUG_APP, "Could not connect to device.\n");
        return false;
    }

    SystemClass system;
    system.init(&module, 0);
    // Word j goes to `words[3 - j]`: identifier word 0 lands in `words[3]` and word 3 in
    // `words[0]`.
    for (uint8_t j = 0; j < 4; ++j) {
        uint32_t word = 0;
        if (system.getUEI32(systemUniqueIdentifier, j, &word) != aErrNone) {
            Log::log(DEBUG_APP, "Error getting Identifier %d.\n", (int)j);
            return false;
        }
        out.words[3 - j] = word;
    }
    // `Recover_Firmware` passes false, so the live loader keeps running for
    // `_recover_firmware_imx` to connect to it.
    if (resetAfter)
        system.reset();
    return true;
}

namespace {

// A recovery that stops before the image is in flash says so in one line.
bool sRecoveryFailed(UpdaterDisplayInterface &display, aErr err) {
    // Always returns false, so a failing step can end with `return sRecoveryFailed(...)`.
    display.message(Level::Error, "Recovery Error transfering data to device ==> [%d, %s]",
                    (int)err, aError_GetErrorText(err));
    return false;
}

// The boot loader as the fingerprint reading left it (synchronised at 115200 baud), then at
// the user's rate: it auto-bauds only once per reset, so "B" moves it.
aErr sOpenBootLoader(NXPSerialClass &isp, const std::string &port, unsigned baud) {
    aErr err = isp.Connect(port, kFingerprintBaud);
    if (err != aErrNone) {
        Log::log(DEBUG_Network, "Could not connect to %s\n", port.c_str());
        return err;
    }
    if ((err = isp.Sync()) != aErrNone) {
        Log::log(DEBUG_Network, "Could not synchronise with %s\n", port.c_str());
        return err;
    }
    // A failed switch is returned, so no erase is attempted at a rate the ROM may not be using.
    if ((err = isp.ChangeBaudRate(baud)) != aErrNone)
        Log::log(DEBUG_Network, "Could not switch to %u baud\n", baud);
    return err;
}

// Unlock, then prepare and erase every run of sectors the image touches.
aErr sEraseSectors(NXPSerialClass &isp, const FlashPlan &plan) {
    // Unlock must precede the first `Prepare`; each run is then prepared before it is erased, and
    // the first failure stops the sequence with sectors of later runs untouched.
    Log::log(DEBUG_Updater, "\n\tUnlock Memory:\n");
    aErr err = isp.Unlock();
    if (err != aErrNone) {
        Log::log(DEBUG_Network, "Could not unlock\n");
        return err;
    }
    for (const auto &run : plan.sectorRuns) {
        Log::log(DEBUG_Updater, "\n\tPrepare and erase sectors %d to %d:\n", run.first, run.second);
        if ((err = isp.Prepare(run.first, run.second)) != aErrNone) {
            Log::log(DEBUG_Network, "Could not prepare\n");
            return err;
        }
        if ((err = isp.Erase(run.first, run.second)) != aErrNone) {
            Log::log(DEBUG_Network, "Could not erase\n");
            return err;
        }
    }
    return aErrNone;
}

// The start of the code already in flash, when the image brings no vector table.
bool sResetHandlerOnChip(NXPSerialClass &isp, uint32_t &address) {
    // Reads vector words 0 and 1; only word 1, the reset vector, is used.
    uint8_t vectors[8] = {0};
    if (isp.Read(0, sizeof(vectors), vectors) != aErrNone)
        return false;
    // Little-endian word from bytes 4 to 7 with bit 0 cleared: bytes 41 02 00 00 give 0x241, then
    // 0x240.
    address = ((uint32_t)vectors[4] | (uint32_t)vectors[5] << 8 | (uint32_t)vectors[6] << 16 |
               (uint32_t)vectors[7] << 24) &
              ~1u;
    return true;
}

// Half-open ranges [first, first+length) and [target, target+size). A block at 0x1000 of 16 bytes
// meets a 256-byte unit at 0x1000 but not one at 0x1010. Zero-length blocks meet nothing.
bool sOverlaps(const std::pair<uint32_t, uint32_t> &block, const FlashUnit &unit) {
    return block.second > 0 && block.first < unit.target + unit.bytes.size() &&
           unit.target < block.first + block.second;
}

} // namespace

// The whole unit goes to RAM in one write, then every copy moves its slice from `WRITE_ADDRESS +
// offset` to `target + offset`. The first error returns, leaving earlier copies in flash.
aErr _write_flash_unit(NXPSerialClass &isp, const FlashUnit &unit) {
    const uint32_t ram = NXPSerialClass::WRITE_ADDRESS;
    const uint32_t length = (uint32_t)unit.bytes.size();
    Log::log(DEBUG_Updater, "Transferring firmware %d bytes to address 0x%08X\n", (int)length,
             unit.target);
    Log::log(DEBUG_Updater, "\t Write %d bytes to address 0x%08X\n", (int)length, ram);
    // The padding goes into RAM too: a copy takes exactly its count of bytes from there.
    aErr err = isp.Write(ram, length, unit.bytes.data());
    if (err != aErrNone) {
        Log::log(DEBUG_Updater, "\t Write to RAM failed\n");
        return err;
    }
    for (const auto &copy : unit.copies) {
        const uint32_t target = unit.target + copy.first;
        // The last sector is taken from the copy's last byte. A 256-byte copy at 0x1F00 therefore
        // prepares only the sector of 0x1F00 to 0x1FFF, not the one that starts at 0x2000.
        int first = (int)NXPSerialClass::SectorFromAddress(target);
        int last = (int)NXPSerialClass::SectorFromAddress(target + copy.second - 1);
        Log::log(DEBUG_Updater, "\t Prepare to copy to sector(s) %d to %d\n", first, last);
        // Each copy gets its own `Prepare` of exactly the sectors it writes, right before
        // `CopyToFlash`.
        if ((err = isp.Prepare(first, last)) != aErrNone) {
            Log::log(DEBUG_Updater, "\t Prepare failed\n");
            return err;
        }
        Log::log(DEBUG_Updater, "\t Copy %d bytes from %08X to %08X\n", (int)copy.second,
                 ram + copy.first, target);
        if ((err = isp.CopyToFlash(target, ram + copy.first, copy.second)) != aErrNone) {
            Log::log(DEBUG_Updater, "\t Transfer to flash failed\n");
            return err;
        }
    }
    return aErrNone;
}

// Plans the whole image before opening the port, then erases, writes the units in plan order with
// block announcements and progress, and starts the firmware. Returns true once every unit is in
// flash, even when restoring echo or starting the firmware fails afterwards.
bool _recover_firmware_lpc(UpdaterDisplayInterface &display, BirdFile &image,
                           const std::string &port, unsigned baud, const Fingerprint &) {
    // Images as linkers emit them leave the vector checksum out; without it the chip stays in
    // its boot ROM at reset.
    image.ReplaceVectorChecksum();
    FlashPlan plan;
    std::string problem;
    // A plan that fails ends the recovery before the chip is touched.
    if (!_plan_flash_image(image, plan, problem)) {
        Log::log(DEBUG_Updater, "Cannot place the image: %s\n", problem.c_str());
        return sRecoveryFailed(display, aErrParam);
    }
    NXPSerialClass isp;
    aErr err = sOpenBootLoader(isp, port, baud);
    if (err == aErrNone)
        err = sEraseSectors(isp, plan);
    if (err != aErrNone)
        return sRecoveryFailed(display, err);
    // Echo stays off for the bulk transfer and is turned back on after the last unit.
    isp.SetEcho(false);
    Log::log(DEBUG_Updater, "Updating device firmware: \n");
    Log::log(DEBUG_Updater, "Transferring firmware to device from [%s]\n", image.Path().c_str());

    // The "of N" count is one less than the image's firmware blocks, not taken from `plan.blocks`.
    const int announced = (int)image.FindBlocks(BirdFile::BLOCK_FIRMWARE).size() - 1;
    // Padding counts as well, so progress follows the bytes actually sent. With three 4096-byte
    // units it reads 1/3 after the first.
    uint64_t planned = 0;
    for (const FlashUnit &unit : plan.units)
        planned += unit.bytes.size();
    int total = 0;
    std::vector<bool> shown(plan.blocks.size(), false);
    // Adds the block to the total and marks it, so no block is announced twice.
    auto announce = [&](size_t n) {
        const auto &block = plan.blocks[n];
        display.message(Level::Info, "Transferring firmware block %d of %d, %d bytes", (int)n + 1,
                        announced, (int)block.second);
        Log::log(DEBUG_Updater, "Transferring firmware block: %d bytes to address 0x%08X\n",
                 (int)block.second, block.first);
        total += (int)block.second;
        shown[n] = true;
    };
    uint64_t written = 0;
    bool progress = false;
    for (const FlashUnit &unit : plan.units) {
        // Each block is named when the first of its pages goes out.
        for (size_t n = 0; n < plan.blocks.size(); ++n) {
            if (shown[n] || !sOverlaps(plan.blocks[n], unit))
                continue;
            // The open progress bar is closed before the Info line and reopened after it, so the
            // line does not land inside the bar.
            if (progress)
                display.display_progress(false);
            announce(n);
            display.display_progress(true);
            progress = true;
        }
        // Units run in plan order, so blocks of sector 0 are announced last, when their unit goes
        // out.
        if ((err = _write_flash_unit(isp, unit)) != aErrNone) {
            display.display_progress(false);
            return sRecoveryFailed(display, err);
        }
        written += unit.bytes.size();
        display.update_progress((double)written / (double)planned, nullptr);
    }
    if (progress)
        display.display_progress(false);
    // Blocks that met no unit, such as empty ones, are still announced, so the count and total
    // cover every block.
    for (size_t n = 0; n < plan.blocks.size(); ++n)
        if (!shown[n])
            announce(n);
    display.message(Level::Info, "Transferred %d blocks, %d total bytes", announced, total);

    err = isp.SetEcho(true);
    if (err != aErrNone) {
        display.message(Level::Error, "Recovery Error transfering data to device ==> [%d, %s]",
                        (int)err, aError_GetErrorText(err));
        return true;
    }
    // The firmware starts at its reset handler: address 0 holds the initial stack pointer.
    uint32_t start = plan.resetHandler;
    if (!plan.hasVectorTable && !sResetHandlerOnChip(isp, start)) {
        Log::log(DEBUG_Updater, "No vector table to start the firmware from\n");
        return true;
    }
    display.message(Level::Info, "Rebooting Device");
    // The result of the jump is not checked.
    isp.ExecuteFrom(start);
    return true;
}

// Finds the live loader over USB and sends the firmware through it.
bool _recover_firmware_imx(UpdaterDisplayInterface &display, BirdFile &image, unsigned serial,
                           bool ueiBytes) {
    Module module(0, 0);
    if (_disableFabric(module, display) != aErrNone) {
        display.message(Level::Error, "Failed to transfer firmware");
        return false;
    }
    bool connected = false;
    // Each attempt tries `kUnknownChipSerial` first, then the given serial, disconnecting after
    // each miss. The pause comes only after both fail.
    for (unsigned attempt = 0; attempt < kConnectAttempts && !connected; ++attempt) {
        connected =
            module.discoverAndConnect(USB, kUnknownChipSerial) == aErrNone && module.isConnected();
        if (!connected) {
            module.disconnect();
            connected = module.discoverAndConnect(USB, serial) == aErrNone && module.isConnected();
        }
        if (!connected) {
            module.disconnect();
            aTime_MSSleep(kConnectPauseMs);
        }
    }
    if (!connected) {
        display.message(Level::Error, "Could not connect to device");
        return false;
    }
    if (_transfer_firmware(display, module, image, false, ueiBytes) != aErrNone) {
        display.message(Level::Error, "Failed to transfer firmware");
        return false;
    }
    return true;
}

// Opens without blocking and without making the port the controlling terminal, then closes at
// once. `errno` is read before `close` can change it.
std::string _serial_port_problem(const std::string &port, int &error) {
    int fd = open(port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    error = fd >= 0 ? 0 : errno;
    if (fd >= 0) {
        close(fd);
        return std::string();
    }
    // Missing-device errors read as "no such port"; any other error keeps the system text. The raw
    // value goes to the caller, who checks it for `EACCES` and `EPERM`.
    if (error == ENOENT || error == ENODEV || error == ENXIO || error == ENOTDIR)
        return "no such port";
    return strerror(error);
}

bool _probe_sdp_serial(const std::string &port) {
    SDPLoader sdp;
    sdp.setLoader(new Serial_SDPLoader(port));
    // A boot ROM answers a status command at once; two tries leave room for one lost.
    return sdp.init() == SDPLoader::kOK && sdp.isAlive(kProbeAttempts);
}

// Resets `portFailureShown`, so `Recover_Firmware` prints its generic error only when no port
// message was shown on this call.
bool Updater::Get_Fingerprint(Fingerprint &out, std::string port, unsigned serial,
                              std::string birdFile, unsigned baud, bool resetAfter) {
    portFailureShown = false;
    if (port != kHidPort) {
        int error = 0;
        std::string problem = _serial_port_problem(port, error);
        if (!problem.empty()) {
            display.message(Level::Error, "Cannot open serial port %s: %s", port.c_str(),
                            problem.c_str());
            if (error == EACCES || error == EPERM)
                display.message(Level::Error,
                                "Serial ports belong to the dialout group: add your user to it "
                                "(sudo usermod -aG dialout $USER) and log in again");
            portFailureShown = true;
            return false;
        }
        // The i.MX ROM is asked first: its status command is a whole command, which an LPC
        // ROM waiting for "?" ignores, while the "?" would shift every later command of the
        // i.MX ROM by one byte.
        if (!_probe_sdp_serial(port)) {
            // Any serial port where the i.MX probe fails is taken as an LPC boot ROM; a failure
            // there comes from the LPC reading itself.
            chipType = kChipLPC;
            return _get_fingerprint_lpc(port, baud, out);
        }
    }
    chipType = kChipIMX;
    return _get_fingerprint_imx(display, *this, port, serial, birdFile, out, resetAfter);
}

// Reads the fingerprint at 115200 baud without a reset, then gets the image, checks it, and writes
// it by the detected chip type.
bool Updater::Recover_Firmware(std::string port, unsigned build, unsigned baud, unsigned serial,
                               std::string birdFile, bool) {
    const uint64_t start = aTime_GetMSTicks();
    Fingerprint fingerprint;
    if (!Get_Fingerprint(fingerprint, port, serial, birdFile, kFingerprintBaud, false)) {
        if (!portFailureShown)
            display.message(Level::Error, "Could not get Device Identifier");
        return false;
    }
    unsigned recoveryBuild = 0;
    if (birdFile.empty()) {
        // The fingerprint words go to the server only when no bird file is given. A nonzero
        // `build` then overrides the build the server names.
        if (!UpdateServerRequest::GetRecoveryInfo(fingerprint.words, serial, recoveryBuild,
                                                  serverUrl.c_str())) {
            display.message(Level::Error,
                            "Failed to retrieve recovery information from Veltrona server");
            return false;
        }
        if (build != 0)
            recoveryBuild = build;
    }

    BirdFile image;
    try {
        // `load_bird` throws `runtime_error` when the image cannot be had; nothing has been
        // written yet.
        image = load_bird("Recovering", birdFile, serial, recoveryBuild, true);
    } catch (const std::runtime_error &) {
        display.message(Level::Error, "Failed to load bird file");
        return false;
    }
    if (image.hasSerialNumberBlock) {
        display.message(Level::Error, "Updater does not support offline recovery");
        return false;
    }
    // A pinned release is the only image that goes in, by recovery as by an update.
    if (!pinnedDigest.empty() && Sha256::Normal(pinnedDigest) != image.Sha256()) {
        display.message(Level::Error, "BIRD file %s has SHA-256 %s, not %s; nothing was written",
                        image.Path().c_str(), image.Sha256().c_str(),
                        Sha256::Normal(pinnedDigest).c_str());
        return false;
    }

    bool ok = false;
    if (chipType == kChipIMX) {
        ok = _recover_firmware_imx(display, image, serial, ueiBytesLoad);
    } else if (chipType == kChipLPC) {
        // Decoding happens before `_recover_firmware_lpc` plans the image, since the plan is built
        // from the decoded blocks.
        image.DecodeFirmwareBlocks(fingerprint.words);
        ok = _recover_firmware_lpc(display, image, port, baud, fingerprint);
    } else {
        display.message(Level::Error, "Unknown device");
    }
    // The elapsed time is shown on every path that reaches the chip branch, failures and unknown
    // devices included.
    display.message(Level::Info, "Update time: %.4f sec",
                    (double)(aTime_GetMSTicks() - start) / 1000.0);
    return ok;
}
