// The two restarts of an update: after LOAD the module goes down into its loader and must be
// found again, and only a module proven to be the one that was sent LOAD gets the firmware;
// after REBOOT it must come back running the build that was written.
#include <arpa/inet.h>

#include <cstring>
#include <string>
#include <vector>

#include "Corvantis2/common/aVersion.h"
#include "Corvantis2/objects/Module.h"
#include "Corvantis2/objects/SystemClass.h"
#include "Corvantis2/unix/Corvantis_libusb_context.h"
#include "Corvantis2/unix/unix_time.h"
#include "UpdaterHelpers.h"
#include "log/Log.h"

using Veltrona::Corvantis::Link;
using Veltrona::Corvantis::Module;
using Veltrona::Corvantis::SystemClass;
using Level = UpdaterDisplayInterface::Level;

namespace {

// A module may answer LOAD and run its application for up to about 2 s before it leaves.
const uint32_t kLeaveWaitMs = 3000;
const uint32_t kLeavePollMs = 20;
// The wait for the loader once the application has left.
const uint32_t kLoaderReturnMs = 15000;
const uint32_t kSearchPauseMs = 200;
// The wait for the module to come back running after REBOOT.
const uint32_t kRunningReturnMs = 20000;
const uint32_t kRunningPollMs = 250;
// A module that keeps answering from its loader this long after it restarted stays there.
const uint32_t kLoaderVerdictMs = 3000;

struct UsbSeen {
    std::vector<linkSpec> modules;
};

bool sCollectUsb(const linkSpec *spec, bool *accepted, void *reference) {
    static_cast<UsbSeen *>(reference)->modules.push_back(*spec);
    *accepted = true;
    return true;
}

// The USB modules on the bus now. A fresh context sees modules that appeared since the last.
std::vector<linkSpec> sUsbModules() {
    Corvantis_libusb_exit();
    UsbSeen seen;
    aDiscovery_EnumerateModules(USB, sCollectUsb, &seen, htonl(INADDR_LOOPBACK));
    return seen.modules;
}

std::string sPortText(const linkSpec &spec) {
    char path[sizeof spec.usb_port_path + 1] = {0};
    std::memcpy(path, spec.usb_port_path, sizeof spec.usb_port_path);
    return path;
}

// "[DEADDEAD] on USB port 1-2": what a search found, for the line that says why it stopped.
std::string sDescribe(const linkSpec &spec) {
    char text[96];
    std::string port = sPortText(spec);
    snprintf(text, sizeof text, "[%08X] on USB port %s", (unsigned)spec.serial_num,
             port.empty() ? "?" : port.c_str());
    return text;
}

// The serial number the connected module reports; 0 when it does not answer.
uint32_t sReportedSerial(Module &module) {
    SystemClass system;
    system.init(&module, 0);
    uint32_t serial = 0;
    return system.getSerialNumber(&serial) == aErrNone ? serial : 0;
}

// A serial number reported at the module's own endpoint that may be the module: its own, a
// loader's default one, or none (not answered).
bool sIsItOrItsLoader(uint32_t reported, uint32_t serial) {
    return reported == serial || reported == kDefaultLoaderSerial || reported == 0;
}

// Whether the link still carries the application that was sent LOAD: the link runs and the
// module answers the address query.
bool sStillThere(Module &module) {
    if (!module.isConnected())
        return false;
    Link *link = module.getLink();
    // A link that lost its connection (a TCP/IP module closes its connections as it restarts)
    // has seen the module go, even once it is connected again.
    if (link == nullptr || link->getStatus() != kLinkStatusRunning)
        return false;
    uint8_t address = 0;
    return link->getModuleAddress(&address) == aErrNone;
}

// One look for the module over USB. True when connected to a module proven to be it.
bool sFindOnUsb(Module &module, const ModuleOrigin &origin, std::vector<linkSpec> &others) {
    others.clear();
    // The context is renewed for the search: no handle of the old link may stay open.
    module.disconnect();
    std::vector<linkSpec> modules = sUsbModules();
    const linkSpec *chosen = nullptr;
    for (const linkSpec &spec : modules) {
        if (spec.serial_num == origin.serial) {
            chosen = &spec;
            break;
        }
        if (spec.serial_num == kDefaultLoaderSerial && !origin.usbPort.empty() &&
            sPortText(spec) == origin.usbPort)
            chosen = &spec;
    }
    for (const linkSpec &spec : modules)
        if (&spec != chosen)
            others.push_back(spec);
    if (chosen == nullptr)
        return false;
    linkSpec wanted = *chosen;
    if (module.connectFromSpec(wanted) != aErrNone || !module.isConnected()) {
        module.disconnect();
        return false;
    }
    // A module that reports a serial number must report the one it was found by.
    uint32_t reported = sReportedSerial(module);
    if (reported != 0 && reported != wanted.serial_num) {
        Log::log(DEBUG_Updater, "Module on USB port %s reports [%08X], not [%08X]\n",
                 origin.usbPort.c_str(), reported, (unsigned)wanted.serial_num);
        module.disconnect();
        return false;
    }
    Log::log(DEBUG_Updater, "Found the module again as %s\n", sDescribe(wanted).c_str());
    return true;
}

// One look for the module at the address and port it left (TCP/IP).
bool sFindOnNetwork(Module &module, const ModuleOrigin &origin) {
    module.disconnect();
    if (module.reconnect() != aErrNone || !module.isConnected()) {
        module.disconnect();
        return false;
    }
    // The same endpoint, and the module's own serial number or a loader's default one.
    uint32_t reported = sReportedSerial(module);
    if (sIsItOrItsLoader(reported, origin.serial))
        return true;
    Log::log(DEBUG_Updater, "The module's address answers as [%08X], not [%08X]\n", reported,
             origin.serial);
    module.disconnect();
    return false;
}

} // namespace

ModuleOrigin _module_origin(Module &module, unsigned serial) {
    ModuleOrigin origin;
    origin.serial = serial;
    std::memset(&origin.spec, 0, sizeof origin.spec);
    origin.spec.type = USB;
    origin.spec.serial_num = serial;
    origin.spec.usb_serial_num = serial;
    linkSpec spec;
    if (module.getLinkSpecifier(&spec) != aErrNone)
        return origin;
    origin.spec = spec;
    origin.type = static_cast<linkType>(spec.type);
    if (origin.type == USB)
        origin.usbPort = sPortText(spec);
    return origin;
}

LoadOutcome _follow_to_loader(UpdaterDisplayInterface &display, Module &module,
                              const ModuleOrigin &origin) {
    // The application that answered LOAD is not the loader: wait until it has left, or until
    // the loader answers on the same link (a serial line, or a TCP/IP module back before the
    // link noticed it had gone).
    const uint64_t start = aTime_GetMSTicks();
    bool left = false;
    bool applicationAnswered = false;
    while (aTime_GetMSTicks() - start < kLeaveWaitMs) {
        if (!sStillThere(module)) {
            left = true;
            break;
        }
        uint32_t build = 0;
        applicationAnswered = false;
        if (module.getBuild(&build) == aErrNone) {
            if (build == 0 && sIsItOrItsLoader(sReportedSerial(module), origin.serial)) {
                Log::log(DEBUG_Updater, "Loader answered on the same link %u ms after LOAD\n",
                         (unsigned)(aTime_GetMSTicks() - start));
                return LoadOutcome::Restarted;
            }
            applicationAnswered = build != 0;
        }
        aTime_MSSleep(kLeavePollMs);
    }
    if (!left && applicationAnswered) {
        // Firmware sent now would go to the running application, which is not the loader.
        display.message(Level::Error,
                        "Module [%08X] did not start its loader within %u s after LOAD and still "
                        "runs its old firmware: no firmware written",
                        origin.serial, (unsigned)(kLeaveWaitMs / 1000));
        return LoadOutcome::StillRunning;
    }
    if (!left) {
        // A module that restarts without leaving its link and does not say what it runs
        // carries on as it is.
        Log::log(DEBUG_Updater, "Module did not leave its link within %u ms after LOAD\n",
                 (unsigned)kLeaveWaitMs);
        return LoadOutcome::Unconfirmed;
    }
    Log::log(DEBUG_Updater, "Module left %u ms after LOAD\n",
             (unsigned)(aTime_GetMSTicks() - start));

    const uint64_t found = aTime_GetMSTicks();
    std::vector<linkSpec> others;
    while (aTime_GetMSTicks() - found < kLoaderReturnMs) {
        bool back = origin.type == USB ? sFindOnUsb(module, origin, others)
                                       : sFindOnNetwork(module, origin);
        if (back) {
            Log::log(DEBUG_Updater, "Loader answered %u ms after LOAD\n",
                     (unsigned)(aTime_GetMSTicks() - start));
            return LoadOutcome::Restarted;
        }
        aTime_MSSleep(kSearchPauseMs);
    }
    module.disconnect();
    std::string seen;
    for (const linkSpec &spec : others)
        seen += (seen.empty() ? "" : ", ") + sDescribe(spec);
    if (origin.type == USB)
        display.message(Level::Error,
                        "Module [%08X] did not come back after starting its loader (USB port %s); "
                        "%s%s: no firmware written",
                        origin.serial, origin.usbPort.empty() ? "?" : origin.usbPort.c_str(),
                        seen.empty() ? "no other module found" : "found only ", seen.c_str());
    else
        display.message(Level::Error,
                        "Module [%08X] did not come back after starting its loader: no firmware "
                        "written",
                        origin.serial);
    return LoadOutcome::Lost;
}

bool _find_waiting_loader(Module &module, const ModuleOrigin &origin) {
    std::vector<linkSpec> others;
    return !origin.usbPort.empty() && sFindOnUsb(module, origin, others);
}

bool _in_loader(Module &module, const ModuleOrigin &origin) {
    linkSpec spec;
    if (module.getLinkSpecifier(&spec) == aErrNone && spec.serial_num == kDefaultLoaderSerial &&
        spec.serial_num != origin.serial)
        return true;
    // A loader runs no firmware build; a module that does not answer is taken as it claims.
    uint32_t build = 1;
    return module.getBuild(&build) == aErrNone && build == 0;
}

bool _verify_running(UpdaterDisplayInterface &display, Module &module, bool routed,
                     const ModuleOrigin &origin, unsigned expectedBuild) {
    const unsigned serial = origin.serial;
    const uint64_t start = aTime_GetMSTicks();
    bool answered = false;
    bool loader = false;
    uint64_t loaderSince = 0;
    DeviceInfo info;
    while (aTime_GetMSTicks() - start < kRunningReturnMs) {
        display.update_spinner(true, "Verifying Update");
        // A module behind a router is asked through the router's link, which stays up.
        // A direct module is looked for where it was before the update, under its own serial
        // number (the link may still point at its loader).
        linkSpec now;
        const bool ownLink = module.getLinkSpecifier(&now) == aErrNone && now.serial_num == serial;
        if (!routed && (!module.isConnected() || !ownLink)) {
            module.disconnect();
            if (origin.type == USB)
                Corvantis_libusb_exit();
            linkSpec spec = origin.spec;
            if (module.connectFromSpec(spec) != aErrNone)
                module.disconnect();
        }
        uint32_t reported = 0;
        if ((routed || module.isConnected()) && (reported = sReportedSerial(module)) == serial) {
            answered = true;
            info.build = _get_build_number(module);
            loader = _in_loader(module, origin);
            if (!loader && _get_version(module, info) == aErrNone)
                break;
            // A module still on its way out of the loader may answer once more from it.
            if (loader && loaderSince == 0)
                loaderSince = aTime_GetMSTicks();
            if (loader && aTime_GetMSTicks() - loaderSince >= kLoaderVerdictMs)
                break;
        }
        aTime_MSSleep(kRunningPollMs);
    }
    display.update_spinner(false, "Verifying Update");
    if (!answered) {
        display.message(Level::Error,
                        "Module [%08X] did not come back within %u s after the update", serial,
                        (unsigned)(kRunningReturnMs / 1000));
        return false;
    }
    if (loader) {
        display.message(Level::Error,
                        "Module [%08X] came back in its loader, not running the new firmware",
                        serial);
        return false;
    }
    if (expectedBuild != 0 && info.build != expectedBuild) {
        display.message(Level::Error,
                        "Module [%08X] runs build %u (%d.%d.%u), not the build %u that was written",
                        serial, (unsigned)info.build, info.versionMajor, info.versionMinor,
                        (unsigned)info.versionPatch, expectedBuild);
        return false;
    }
    display.message(Level::Info, "Module [%08X] runs build %u (%d.%d.%u)", serial,
                    (unsigned)info.build, info.versionMajor, info.versionMinor,
                    (unsigned)info.versionPatch);
    return true;
}
