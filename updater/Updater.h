// The update engine: one object per run, one operation per command. It owns no device
// state; every operation makes and drops its own store, files and modules.
#ifndef _Updater_H_
#define _Updater_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Corvantis2/common/aError.h"
#include "Corvantis2/common/discover.h"
#include "Fingerprint.h"
#include "UpdaterDisplayInterface.h"

// The udev rule the project ships (packaging/) that lets users open the modules over USB.
#define UPDATER_UDEV_RULE "70-corvantis.rules"

class BirdFile;
class UpdaterStore;
namespace Veltrona {
namespace Corvantis {
class Module;
}
} // namespace Veltrona

// One discovered device.
struct DeviceInfo {
    linkSpec spec{};
    uint16_t networkAddress = 0;
    uint32_t build = 0;
    uint8_t versionMajor = 0;
    uint8_t versionMinor = 0;
    uint32_t versionPatch = 0;
    std::string modelName;
    std::string deviceName;
    aErr error = aErrNone;
    // The module runs its loader (no firmware build, or the default serial number): an
    // update was interrupted and -U can finish it.
    bool loader = false;
};

// What -C found in a BIRD file, step by step: each step is only filled when the one before it
// succeeded.
struct BirdCheckBlock {
    std::string typeName;
    unsigned type = 0;
    unsigned flags = 0;
    unsigned length = 0;
    std::string detail; // load address or contents
};
struct BirdCheck {
    std::string path;
    bool opened = false;
    size_t size = 0;
    bool verified = false;
    std::string verifyFailure; // why the quick check refused the file
    unsigned formatMajor = 0;
    unsigned formatMinor = 0;
    bool loaded = false;
    std::string loadFailure; // why the file does not load
    size_t dataSize = 0;
    bool hasIdentity = false;
    uint32_t build = 0;
    std::string buildField; // the build as written, for a number beyond 32 bits
    std::string version;
    uint32_t serial = 0;
    std::string model;
    unsigned blockCount = 0;
    std::vector<BirdCheckBlock> blocks;
    uint32_t checksum = 0;
    std::string sha256;  // of the file's bytes, once it loaded
    std::string problem; // why the file should not be sent to a device; empty when usable
};

// What -I found in the local store for one device.
struct StoredBirdFile {
    std::string name;
    bool valid = false;
    uint32_t build = 0;
    std::string version;
};
struct StoredDeviceInfo {
    bool storeMade = false; // false: the store could not be made, and that was shown
    bool found = false;
    std::string folder;
    bool hasSettings = false;
    std::string settingsFailure; // why the settings file could not be read; empty when it was
    std::vector<std::pair<std::string, std::string>> settings;
    std::vector<StoredBirdFile> birdFiles; // every *.bird file, by name
};

class Updater {
public:
    // The storage directory of a run: the home directory (or `directory` when given) with
    // "updater" inside it, made when missing. False, shown as one Error line when it cannot
    // be made.
    static bool Prepare_StorageDirectory(UpdaterDisplayInterface &display, std::string &directory);
    // How every server request of the process is made: certificates trusted for HTTPS besides
    // the system's (empty: none) and each request's time budget (0: the default, 120 s).
    static void Set_ServerTransport(const std::string &caFile, long timeoutSeconds);

    Updater(const char *serverUrl, const char *storageDirectory, UpdaterDisplayInterface &display);
    ~Updater();
    Updater(const Updater &) = delete;
    Updater &operator=(const Updater &) = delete;

    void Set_UEIBytes_Load(bool on) { ueiBytesLoad = on; }
    // An update stops after choosing, loading, patching, connecting and validating, and says
    // what it would write (--dry-run).
    void Set_DryRun(bool on) { dryRun = on; }
    // The build the last update chose (0 before one chose, or for a file given by path).
    unsigned Chosen_Build() const { return chosenBuild; }
    // Off: an update ends with the reboot, without waiting for the module to come back
    // running the new build.
    void Set_Verify(bool on) { verifyUpdate = on; }
    // -U and recovery write only an image whose SHA-256 is this (64 hexadecimal digits;
    // empty: any).
    void Set_PinnedDigest(const std::string &hex) { pinnedDigest = hex; }
    // After a successful Update_Firmware: false when the module was updated but the store
    // could not record the transfer (that was shown).
    bool Transfer_Recorded() const { return transferRecorded; }
    // Every device link the operations make writes its packet log into path (empty: none).
    void Set_PacketLog(const std::string &path) { packetLog = path; }

    // Discovery
    // Every module found on the transport; with `wanted`, only those modules, and the search
    // ends as soon as it has found them all.
    std::vector<DeviceInfo> Discover_Devices(linkType type,
                                             const std::vector<uint32_t> &wanted = {});
    std::vector<DeviceInfo> Discover_CVNetwork_Devices(unsigned routerSerial, linkType type);

    // Firmware update
    bool Update_Firmware(unsigned serial, unsigned build, std::string birdFile,
                         unsigned char moduleAddress, unsigned routerSerial, bool override);
    BirdFile load_bird(const char *action, std::string birdFile, unsigned serial, unsigned build,
                       bool download);

    // Build lists and features token
    std::map<std::string, std::string> Get_BuildList(unsigned serial);
    // The same, telling a failed server request (false) from an empty list.
    bool Get_BuildList(unsigned serial, std::map<std::string, std::string> &builds);
    std::map<std::string, std::string> Get_BuildListLocal(unsigned serial);
    std::string Get_JWT(unsigned serial);
    // False when the server request failed; `token` is then empty.
    bool Get_JWT(unsigned serial, std::string &token);

    // The local store and BIRD files
    BirdCheck Check_BirdFile(const std::string &path);
    StoredDeviceInfo Get_StoredDeviceInfo(unsigned serial);

    // Download
    uint32_t Download_Firmware(unsigned serial, std::string build, bool override,
                               bool noCalibration);
    uint32_t Download_Firmware(const Fingerprint &fingerprint, std::string build, bool override);
    // Download_Firmware; without firmwareRequired an image of loader blocks only is taken too
    // (the default recovery image of an i.MX chip).
    uint32_t Download_Image(unsigned serial, std::string build, bool override, bool noCalibration,
                            bool firmwareRequired);

    // Recovery
    bool Recover_Firmware(std::string port, unsigned build, unsigned baud, unsigned serial,
                          std::string birdFile, bool override);
    bool Get_Fingerprint(Fingerprint &out, std::string port, unsigned serial, std::string birdFile,
                         unsigned baud, bool resetAfter);
    // Whether the last fingerprint reading failed on a port that would not open and said so.
    bool Port_Failure_Shown() const { return portFailureShown; }

    // The display name of a model code.
    static const char *ModelName(uint32_t model);
    // The name of an error code ("aErrTimeout").
    static const char *ErrorName(aErr code);
    // A build list newest version first; versions that are not three numbers last, in build
    // order.
    static std::vector<std::pair<std::string, std::string>>
    SortBuilds(const std::map<std::string, std::string> &builds);

private:
    friend bool _get_fingerprint_imx(UpdaterDisplayInterface &display, Updater &updater,
                                     const std::string &port, unsigned serial,
                                     const std::string &birdFile, Fingerprint &out,
                                     bool resetAfter);

    std::string serverUrl;
    std::string storageDirectory;
    UpdaterDisplayInterface &display;
    uint8_t chipType = 0;
    bool portFailureShown = false;
    bool ueiBytesLoad = false;
    bool dryRun = false;
    unsigned chosenBuild = 0;
    bool verifyUpdate = true;
    std::string packetLog;
    std::string pinnedDigest;
    bool transferRecorded = true;
};

// Makes the store on `path`; a store that cannot be made is shown as one Error line
// naming `caller`, and the result is empty.
std::unique_ptr<UpdaterStore> _createUpdaterStore(UpdaterDisplayInterface &display,
                                                  const std::string &path, const char *caller);

// One Error line for a failed server request: the message, and the transport's reason when
// there is one ("certificate not trusted: ...").
void _server_failure(UpdaterDisplayInterface &display, const std::string &message,
                     const std::string &why);

// Whether the server's build list for the device holds the build; false when the list
// cannot be had.
bool _valid_build(unsigned serial, unsigned build, const char *url);

// Steps of a firmware update, shared by the update and the recovery flows.
// Whether the image fits the connected device (serial number and model).
bool _validate_birdfile(UpdaterDisplayInterface &display, BirdFile &image,
                        Veltrona::Corvantis::Module &module, unsigned serial);
// INIT, every loader block, LOAD.
aErr _transfer_loader(UpdaterDisplayInterface &display, Veltrona::Corvantis::Module &module,
                      BirdFile &image);
// Every firmware block (five attempts each), then REBOOT.
aErr _transfer_firmware(UpdaterDisplayInterface &display, Veltrona::Corvantis::Module &module,
                        BirdFile &image, bool routed, bool ueiBytes);
// After LOAD, finds a device that left the USB bus: up to 15 calls of `connect` (true when
// connected), `pause` after each failed one, `renew` (a fresh USB context) before the 3rd,
// 6th, 9th, 12th and 15th. The number of the attempt that connected, 0 when none did.
unsigned _reenumerate_usb(const std::function<bool()> &connect, const std::function<void()> &renew,
                          const std::function<void()> &pause);

#endif
