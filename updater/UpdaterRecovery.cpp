// -U -t RECOVER and -N: bring back a device through its microcontroller's boot ROM. The
// fingerprint names the chip to the update server and, for LPC parts, is the key of the
// recovery image's firmware blocks.
#include "UpdaterRecovery.h"

#include <memory>
#include <stdexcept>
#include <vector>

#include "Corvantis2/objects/Module.h"
#include "Corvantis2/objects/SystemClass.h"
#include "Corvantis2/unix/Corvantis_libusb_context.h"
#include "Corvantis2/unix/unix_time.h"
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

const uint32_t kUnknownChipSerial = 0xDEADDEAD;
const uint8_t kChipIMX = 1;
const uint8_t kChipLPC = 2;
const unsigned kFingerprintBaud = 115200;
const uint16_t kBootRomVendor = 0x1FC9;
const uint16_t kBootRomProduct = 0x0130;
const uint32_t kDefaultStartAddress = 0x20000400;
const unsigned kConnectAttempts = 15;
const uint32_t kConnectPauseMs = 1000;
const int kFirstSector = 0;
const int kLastSector = 29;
const uint32_t kPieceSize = 4096;
// A firmware block of this content size is the end mark of a recovery image.
const uint32_t kEndMarkContent = 4;
const uint32_t kBootSectorEnd = 0x1000;

} // namespace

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
    for (int i = 0; i < 4; ++i)
        out.words[i] = isp.deviceID[i];
    return true;
}

uint32_t _recovery_start_address(const BirdFile &image) {
    for (const BirdBlock &block : image.FindBlocks(BirdFile::BLOCK_START_ADDRESS))
        if (block.length > 3)
            return BirdFile::GetInt(block.data);
    return kDefaultStartAddress;
}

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
        size_t size = block.length - BirdFile::IMAGE_ADDRESS_SIZE;
        Log::log(DEBUG_Updater, "Writting Block: %d, size %zu, address: %d\b", number, size,
                 (int)block.address);
        if (sdp.writeLoader(block.data + BirdFile::IMAGE_ADDRESS_SIZE, size, block.address) !=
            SDPLoader::kOK)
            return aErrConnection;
        ++number;
    }
    sdp.startLoader(_recovery_start_address(image));
    return aErrNone;
}

bool _get_fingerprint_imx(UpdaterDisplayInterface &display, Updater &updater,
                          const std::string &port, unsigned serial, const std::string &birdFile,
                          Fingerprint &out, bool resetAfter) {
    std::unique_ptr<UpdaterStore> store =
        _createUpdaterStore(display, updater.storageDirectory, "_get_fingerprint_imx");
    if (!store)
        return false;
    if (serial == 0)
        serial = kUnknownChipSerial;
    UpdaterStoreItem item;
    store->FindDevice(serial, &item);

    std::string name;
    if (!birdFile.empty()) {
        if (serial == kUnknownChipSerial) {
            display.message(Level::Error, "Add serial number or remove the bird filename to use "
                                          "a default recovery image.");
            return false;
        }
    } else if (item.IsValid()) {
        name = item.settings.GetString("LATEST_DOWNLOAD", "");
    } else {
        display.mute_messages(true);
        Log::log(DEBUG_APP, "Existing loader device not found. Downloading.\n");
        uint32_t build = updater.Download_Firmware(serial, "", false, false);
        if (build != 0) {
            name = std::to_string(build) + ".bird";
            store->FindDevice(serial, &item);
        }
        display.mute_messages(false);
    }

    BirdFile image;
    try {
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
    for (uint8_t j = 0; j < 4; ++j) {
        uint32_t word = 0;
        if (system.getUEI32(systemUniqueIdentifier, j, &word) != aErrNone) {
            Log::log(DEBUG_APP, "Error getting Identifier %d.\n", (int)j);
            return false;
        }
        out.words[3 - j] = word;
    }
    if (resetAfter)
        system.reset();
    return true;
}

bool _overlaps_boot_sector(const FlashPiece &piece) {
    return piece.length > 0 && piece.target < kBootSectorEnd;
}

aErr _write_flash_piece(NXPSerialClass &isp, const FlashPiece &piece) {
    const uint32_t ram = NXPSerialClass::WRITE_ADDRESS;
    Log::log(DEBUG_Updater, "Transferring firmware %d bytes to address 0x%08X\n", (int)piece.length,
             piece.target);
    Log::log(DEBUG_Updater, "\t Write %d bytes to address 0x%08X\n", (int)piece.length, ram);
    aErr err = isp.Write(ram, piece.length, piece.data);
    if (err != aErrNone) {
        Log::log(DEBUG_Updater, "\t Write to RAM failed\n");
        return err;
    }
    int first = (int)NXPSerialClass::SectorFromAddress(piece.target);
    int last = (int)NXPSerialClass::SectorFromAddress(piece.target + piece.length - 1);
    Log::log(DEBUG_Updater, "\t Prepare to copy to sector(s) %d to %d\n", first, last);
    err = isp.Prepare(first, last);
    if (err != aErrNone) {
        Log::log(DEBUG_Updater, "\t Prepare failed\n");
        return err;
    }
    uint32_t copy = NXPSerialClass::CopyLength(piece.length);
    Log::log(DEBUG_Updater, "\t Copy %d bytes from %08X to %08X\n", (int)copy, ram, piece.target);
    err = isp.CopyToFlash(piece.target, ram, copy);
    if (err != aErrNone)
        Log::log(DEBUG_Updater, "\t Transfer to flash failed\n");
    return err;
}

namespace {

// A recovery that stops before the image is in flash says so in one line.
bool sRecoveryFailed(UpdaterDisplayInterface &display, aErr err) {
    display.message(Level::Error, "Recovery Error transfering data to device ==> [%d, %s]",
                    (int)err, aError_GetErrorText(err));
    return false;
}

// Connect, unlock, prepare and erase every sector.
aErr sEraseChip(NXPSerialClass &isp, const std::string &port, unsigned baud) {
    aErr err = isp.Connect(port, baud);
    if (err != aErrNone) {
        Log::log(DEBUG_Network, "Could not connect to %s\n", port.c_str());
        return err;
    }
    Log::log(DEBUG_Updater, "\n\tUnlock Memory:\n");
    if ((err = isp.Unlock()) != aErrNone) {
        Log::log(DEBUG_Network, "Could not unlock\n");
        return err;
    }
    Log::log(DEBUG_Updater, "\n\tPrepare ALL memory for update:\n");
    if ((err = isp.Prepare(kFirstSector, kLastSector)) != aErrNone) {
        Log::log(DEBUG_Network, "Could not prepare\n");
        return err;
    }
    Log::log(DEBUG_Updater, "\n\tErase all memory before update:\n");
    if ((err = isp.Erase(kFirstSector, kLastSector)) != aErrNone)
        Log::log(DEBUG_Network, "Could not erase\n");
    return err;
}

} // namespace

bool _recover_firmware_lpc(UpdaterDisplayInterface &display, BirdFile &image,
                           const std::string &port, unsigned baud, const Fingerprint &) {
    NXPSerialClass isp;
    aErr err = sEraseChip(isp, port, baud);
    if (err != aErrNone)
        return sRecoveryFailed(display, err);
    isp.SetEcho(false);
    Log::log(DEBUG_Updater, "Updating device firmware: \n");
    Log::log(DEBUG_Updater, "Transferring firmware to device from [%s]\n", image.Path().c_str());

    std::vector<BirdBlock> blocks = image.FindBlocks(BirdFile::BLOCK_FIRMWARE);
    const int announced = (int)blocks.size() - 1;
    // Sector 0 goes in last: a transfer cut short before then leaves a chip without valid code,
    // which starts in its boot ROM again.
    std::vector<FlashPiece> bootPieces;
    int total = 0;
    int number = 0;
    for (const BirdBlock &block : blocks) {
        ++number;
        const uint32_t content = block.length - BirdFile::IMAGE_ADDRESS_SIZE;
        if (content == kEndMarkContent)
            break;
        const uint8_t *bytes = block.data + BirdFile::IMAGE_ADDRESS_SIZE;
        display.message(Level::Info, "Transferring firmware block %d of %d, %d bytes", number,
                        announced, (int)content);
        display.display_progress(true);
        Log::log(DEBUG_Updater, "Transferring firmware block: %d bytes to address 0x%08X\n",
                 (int)content, block.address);
        uint32_t target = block.address;
        uint32_t written = 0;
        while (written < content) {
            uint32_t length = content - written < kPieceSize ? content - written : kPieceSize;
            FlashPiece piece{target, bytes + written, length};
            if (_overlaps_boot_sector(piece)) {
                bootPieces.push_back(piece);
            } else if ((err = _write_flash_piece(isp, piece)) != aErrNone) {
                display.display_progress(false);
                return sRecoveryFailed(display, err);
            }
            target += length;
            written += length;
            display.update_progress((double)written / content, nullptr);
        }
        display.display_progress(false);
        total += (int)content;
    }
    for (const FlashPiece &piece : bootPieces)
        if ((err = _write_flash_piece(isp, piece)) != aErrNone)
            return sRecoveryFailed(display, err);
    display.message(Level::Info, "Transferred %d blocks, %d total bytes", announced, total);

    err = isp.SetEcho(true);
    if (err != aErrNone) {
        display.message(Level::Error, "Recovery Error transfering data to device ==> [%d, %s]",
                        (int)err, aError_GetErrorText(err));
    } else {
        display.message(Level::Info, "Rebooting Device");
        isp.ExecuteFrom(0);
    }
    return true;
}

bool _recover_firmware_imx(UpdaterDisplayInterface &display, BirdFile &image, unsigned serial,
                           bool ueiBytes) {
    Module module(0, 0);
    if (_disableFabric(module, display) != aErrNone) {
        display.message(Level::Error, "Failed to transfer firmware");
        return false;
    }
    bool connected = false;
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

bool Updater::Get_Fingerprint(Fingerprint &out, std::string port, unsigned serial,
                              std::string birdFile, unsigned baud, bool resetAfter) {
    if (_get_fingerprint_lpc(port, baud, out)) {
        chipType = kChipLPC;
        return true;
    }
    chipType = kChipIMX;
    return _get_fingerprint_imx(display, *this, port, serial, birdFile, out, resetAfter);
}

bool Updater::Recover_Firmware(std::string port, unsigned build, unsigned baud, unsigned serial,
                               std::string birdFile, bool) {
    const uint64_t start = aTime_GetMSTicks();
    Fingerprint fingerprint;
    if (!Get_Fingerprint(fingerprint, port, serial, birdFile, kFingerprintBaud, false)) {
        display.message(Level::Error, "Could not get Device Identifier");
        return false;
    }
    unsigned recoveryBuild = 0;
    if (birdFile.empty()) {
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
        image.DecodeFirmwareBlocks(fingerprint.words);
        ok = _recover_firmware_lpc(display, image, port, baud, fingerprint);
    } else {
        display.message(Level::Error, "Unknown device");
    }
    display.message(Level::Info, "Update time: %.4f sec",
                    (double)(aTime_GetMSTicks() - start) / 1000.0);
    return ok;
}
