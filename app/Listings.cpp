#include "Listings.h"

#include <cstring>

namespace {

const char kApplicationName[] = "Updater";
const char kVersionNumber[] = "2.12.4";
// __DATE__ is the compile date in the fixed "Mmm dd yyyy" form, which sBuildYear relies on.
const char kBuildDate[] = __DATE__; // "Mmm dd yyyy"

// The copyright runs to the year the tool was built.
std::string sBuildYear() {
    // In that form the year is the last four characters.
    const char *year = kBuildDate + strlen(kBuildDate) - 4;
    return std::string(year);
}

// A text that must stay on its line of a table (a store file name may hold a line feed): its
// line feeds and tabs are shown as "?" like the other control characters.
std::string sOneLine(const std::string &text) {
    // Works on a copy; only line feeds and tabs are replaced.
    std::string line = text;
    for (char &c : line)
        if (c == '\n' || c == '\t')
            c = '?';
    return line;
}

} // namespace

const char *_app_version_number() {
    return kVersionNumber;
}

const char *_app_build_date() {
    return kBuildDate;
}

void _display_app_version(UpdaterDisplayInterface &display) {
    // Gives one line: the application name, then "(Version: <number> <build date>)".
    std::string version = std::string("Version: ") + kVersionNumber + " " + kBuildDate;
    display.message(UpdaterDisplayInterface::Info, "%s (%s)", kApplicationName, version.c_str());
}

void _display_copyright(UpdaterDisplayInterface &display) {
    display.message(UpdaterDisplayInterface::Info,
                    "Copyright (c) 2014-%s Veltrona Instruments. All rights reserved.",
                    sBuildYear().c_str());
}

void _display_device_list(UpdaterDisplayInterface &display, const std::vector<DeviceInfo> &list,
                          int type) {
    // Any type other than USB and TCPIP is titled "Unknown" and gets the header with the IP
    // address column.
    const char *typeName = type == USB ? "USB" : type == TCPIP ? "TCPIP" : "Unknown";
    display.message(UpdaterDisplayInterface::Info, "Discovered Devices: (%s)", typeName);
    if (list.empty()) {
        display.message(UpdaterDisplayInterface::Info, "    No devices found.");
        return;
    }
    if (type == USB)
        display.message(UpdaterDisplayInterface::Info,
                        "    Device    Module   Router  Model          Firmware Version (Build)"
                        "    Device Name");
    else
        display.message(UpdaterDisplayInterface::Info,
                        "    Device    Module   Router  Model          Firmware Version (Build)"
                        "   [IP address]       Device Name");

    for (const DeviceInfo &device : list) {
        const linkSpec &spec = device.spec;
        const char *model = Updater::ModelName(spec.model);
        // Branch order decides each row: loaders come first whatever their transport, then TCPIP
        // devices, which are shown in full without looking at `error`; only the remaining devices
        // go on to the permission and in-use error rows before the normal row.
        if (device.loader) {
            // Where it waits matters: a loader under the default serial number is known only
            // by its place.
            char where[64];
            if (spec.type == TCPIP) {
                const unsigned char *a = reinterpret_cast<const unsigned char *>(&spec.ip_address);
                snprintf(where, sizeof(where), "at [%d.%d.%d.%d]", a[0], a[1], a[2], a[3]);
            } else {
                // The buffer is one byte longer than the port path field and zeroed, so a path
                // that fills the field still ends in a terminator; an empty path is shown as "?".
                char port[sizeof spec.usb_port_path + 1] = {0};
                memcpy(port, spec.usb_port_path, sizeof spec.usb_port_path);
                snprintf(where, sizeof(where), "on USB port %s", port[0] ? port : "?");
            }
            display.message(UpdaterDisplayInterface::Info,
                            "    %08X  [Loader: waiting for firmware %s]", spec.serial_num, where);
        } else if (spec.type == TCPIP) {
            // The address lies in the record most significant byte first (network order).
            const unsigned char *a = reinterpret_cast<const unsigned char *>(&spec.ip_address);
            char ip[32];
            // The bracketed address fills the column between the build and the device name, padded
            // to 17 characters.
            snprintf(ip, sizeof(ip), "[%d.%d.%d.%d]", a[0], a[1], a[2], a[3]);
            display.message(
                UpdaterDisplayInterface::Info,
                "    %08X  %02X       %02X      %-12s %3d.%d.%d (%10u)        %-17s  %s",
                spec.serial_num, spec.module, spec.router, model, (int)device.versionMajor,
                (int)device.versionMinor, (int)device.versionPatch, device.build, ip,
                device.deviceName.c_str());
        } else if (device.error == aErrPermission) {
            // aErrPermission gets its own hint naming the udev rule; every other non-zero error is
            // reported as the device being in use.
            display.message(UpdaterDisplayInterface::Info,
                            "    %08X  [Error (%d): No permission to open the device. Install "
                            "the udev rule " UPDATER_UDEV_RULE ".]",
                            spec.serial_num, (int)device.error);
        } else if (device.error != aErrNone) {
            display.message(UpdaterDisplayInterface::Info,
                            "    %08X  [Error (%d): Device in use. Close all other Veltrona "
                            "associated applications.]",
                            spec.serial_num, (int)device.error);
        } else {
            display.message(UpdaterDisplayInterface::Info,
                            "    %08X  %02X       %02X      %-12s %3d.%d.%d (%10u)         %s",
                            spec.serial_num, spec.module, spec.router, model,
                            (int)device.versionMajor, (int)device.versionMinor,
                            (int)device.versionPatch, device.build, device.deviceName.c_str());
        }
    }
}

void _display_builds(UpdaterDisplayInterface &display,
                     const std::map<std::string, std::string> &builds, unsigned serial) {
    // An empty map prints a single line and no table.
    if (builds.empty()) {
        display.message(UpdaterDisplayInterface::Info, "No builds found for device [%08X]", serial);
        return;
    }
    display.message(UpdaterDisplayInterface::Info, "Build List for device [%08X]:\n", serial);
    display.message(UpdaterDisplayInterface::Info, "%-15.15s\t%-15.15s", "Build", "Version");
    // "%-15.15s" pads and cuts each column to 15 characters, and sOneLine keeps a stray line feed
    // or tab from breaking the row.
    for (const auto &entry : Updater::SortBuilds(builds))
        display.message(UpdaterDisplayInterface::Info, "%-15.15s\t%-15.15s",
                        sOneLine(entry.first).c_str(), sOneLine(entry.second).c_str());
}

void _display_fingerprint(UpdaterDisplayInterface &display, const Fingerprint &fingerprint) {
    // Reads words 0 to 3, so the fingerprint must hold at least four words.
    display.message(UpdaterDisplayInterface::Info, "[ %08X %08X %08X %08X ]", fingerprint.words[0],
                    fingerprint.words[1], fingerprint.words[2], fingerprint.words[3]);
}

void _display_jwt(UpdaterDisplayInterface &display, const std::string &token) {
    display.message(UpdaterDisplayInterface::Info, "%s", token.c_str());
}

// Reports the check in stages: open, verify and load failures each print what is known, one error
// line, and return 1. After a load, the identity, blocks, checksum and SHA-256 follow, and the
// last step turns a non-empty problem text into an error and 1, or else into "usable" and 0.
int _display_bird_check(UpdaterDisplayInterface &display, const BirdCheck &check) {
    using Level = UpdaterDisplayInterface::Level;
    const char *path = check.path.c_str();
    display.message(Level::Info, "Checking BIRD file %s", path);
    if (!check.opened) {
        display.message(Level::Error, "BIRD file check failed: cannot open %s", path);
        return 1;
    }
    display.message(Level::Info, "File size:     %zu bytes", check.size);
    if (!check.verified) {
        display.message(Level::Info, "Verified:      no");
        display.message(Level::Error, "BIRD file check failed: %s is not a BIRD file: %s", path,
                        check.verifyFailure.c_str());
        return 1;
    }
    display.message(Level::Info, "Verified:      yes (signature \"bird\", format version %u.%u)",
                    check.formatMajor, check.formatMinor);
    if (!check.loaded) {
        display.message(Level::Info, "Loaded:        no");
        display.message(Level::Error, "BIRD file check failed: %s does not load: %s", path,
                        check.loadFailure.c_str());
        return 1;
    }
    display.message(Level::Info, "Loaded:        yes (%zu bytes of block data)", check.dataSize);

    if (check.hasIdentity) {
        std::string field = check.buildField;
        // A zero build with a non-zero digit in the raw field means the field held a number that
        // did not fit; the field is then shown with trailing spaces trimmed.
        if (check.build == 0 && field.find_first_of("123456789") != std::string::npos) {
            // Shown as written rather than cut to 32 bits, which would name another build.
            field.erase(field.find_last_not_of(' ') + 1);
            display.message(Level::Info, "Build:         none (%s is not a 32-bit build number)",
                            field.c_str());
        } else {
            display.message(Level::Info, "Build:         %u", check.build);
        }
        display.message(Level::Info, "Version:       %s", check.version.c_str());
        display.message(Level::Info, "Serial number: %08X", check.serial);
        display.message(Level::Info, "Model:         %s", check.model.c_str());
    } else {
        display.message(Level::Info, "Identity:      none in this file");
    }

    display.message(Level::Info, "Blocks:        %u", check.blockCount);
    if (!check.blocks.empty())
        display.message(Level::Info, "  %5s  %-18s  %5s  %10s  %s", "Block", "Type", "Flags",
                        "Length", "Load address / contents");
    // Blocks are numbered from 1 in the order of check.blocks.
    unsigned n = 0;
    for (const BirdCheckBlock &block : check.blocks) {
        char type[32];
        snprintf(type, sizeof(type), "%s (%u)", block.typeName.c_str(), block.type);
        // Lines longer than 256 bytes are cut by snprintf; trailing spaces, such as the column gap
        // left before an empty detail, are trimmed before the line is shown.
        char line[256];
        snprintf(line, sizeof(line), "  %5u  %-18s  %5u  %10u  %s", ++n, type, block.flags,
                 block.length, block.detail.c_str());
        std::string text(line);
        text.erase(text.find_last_not_of(' ') + 1);
        display.message(Level::Info, "%s", text.c_str());
    }
    // The stored checksum is printed as read; nothing here compares it with the data.
    display.message(Level::Info, "Checksum:      %08X (stored, not checked)", check.checksum);
    display.message(Level::Info, "SHA-256:       %s", check.sha256.c_str());

    if (!check.problem.empty()) {
        display.message(Level::Error, "BIRD file check failed: %s: %s", path,
                        check.problem.c_str());
        return 1;
    }
    display.message(Level::Info, "Result:        usable");
    return 0;
}

// Text form of the stored-device record, in the layout of _show_device_info but taken from a
// prepared StoredDeviceInfo. When the store could not be made, it returns 1 without a message of
// its own.
int _display_stored_device(UpdaterDisplayInterface &display, unsigned serial,
                           const StoredDeviceInfo &info) {
    using Level = UpdaterDisplayInterface::Level;
    if (!info.storeMade)
        return 1;
    if (!info.found) {
        display.message(Level::Error, "No stored information for device [%08X]", serial);
        return 1;
    }
    display.message(Level::Info, "Stored information for device [%08X]", serial);
    display.message(Level::Info, "Folder: %s", info.folder.c_str());
    // A settings read failure is shown as information, not as an error, and does not change the
    // exit code.
    if (!info.settingsFailure.empty()) {
        display.message(Level::Info, "Settings: cannot be read: %s", info.settingsFailure.c_str());
    } else if (info.hasSettings) {
        display.message(Level::Info, "Settings:");
        for (const auto &entry : info.settings)
            display.message(Level::Info, "    %s=%s", sOneLine(entry.first).c_str(),
                            sOneLine(entry.second).c_str());
    } else {
        display.message(Level::Info, "Settings: none");
    }
    if (info.birdFiles.empty()) {
        display.message(Level::Info, "BIRD files: none");
        return 0;
    }
    display.message(Level::Info, "BIRD files:");
    for (const StoredBirdFile &file : info.birdFiles) {
        if (file.valid)
            display.message(Level::Info, "    %-20s build %u, version %s",
                            sOneLine(file.name).c_str(), file.build, file.version.c_str());
        else
            display.message(Level::Info, "    %-20s not a valid BIRD file",
                            sOneLine(file.name).c_str());
    }
    return 0;
}
