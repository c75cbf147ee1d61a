// Helpers the engine's operations share (discovery, update, recovery). Private to the engine.
#ifndef _UpdaterHelpers_H_
#define _UpdaterHelpers_H_

#include <cstdint>
#include <string>

#include "Corvantis2/common/aError.h"
#include "Corvantis2/common/discover.h"
#include "Corvantis2/objects/Module.h"
#include "Updater.h"
#include "UpdaterDisplayInterface.h"

// Gives a fresh Module a configuration without sharing server and without fallback, so the
// tool always talks to devices directly. A failure is shown and returned.
aErr _disableFabric(Veltrona::Corvantis::Module &module, UpdaterDisplayInterface &display);
// The firmware build of the connected module; 0 on any failure.
uint32_t _get_build_number(Veltrona::Corvantis::Module &module);
// Version, module address and router address into info; the first error ends the step.
aErr _get_version(Veltrona::Corvantis::Module &module, DeviceInfo &info);
// The name stored in the device (firmware 2.10.4 or later; older firmware keeps it empty).
aErr _get_device_name(Veltrona::Corvantis::Module &module, DeviceInfo &info);
// The transport (USB first, then TCP/IP) by which serial can be reached; 0 when none.
linkType _discover_link_type(unsigned serial);

// Where a module was reached before it restarted, to know it again afterwards.
struct ModuleOrigin {
    unsigned serial = 0;
    linkType type = INVALID;
    // The module's link specifier then (a USB one by serial number when unknown).
    linkSpec spec{};
    // The USB port path it sat at; empty when it was not reached over USB or it is unknown.
    std::string usbPort;
};
ModuleOrigin _module_origin(Veltrona::Corvantis::Module &module, unsigned serial);
// How a module took LOAD.
enum class LoadOutcome {
    Restarted,    // it runs its loader, found again or answering on the same link
    Unconfirmed,  // it kept its link and does not say what it runs
    StillRunning, // it still runs its application (one Error line said so)
    Lost,         // it left and did not come back (one Error line said so)
};
// After LOAD on a direct link: waits until the application has left (it may answer LOAD and
// run on for a while) or the loader answers on the same link, then finds the module again:
// under its own serial number, or as a loader under the default serial number on the USB
// port it left, nothing else. The Error line of a failure names what was found instead.
LoadOutcome _follow_to_loader(UpdaterDisplayInterface &display, Veltrona::Corvantis::Module &module,
                              const ModuleOrigin &origin);
// A loader under the default serial number waiting on origin's USB port: connected when true.
bool _find_waiting_loader(Veltrona::Corvantis::Module &module, const ModuleOrigin &origin);
// Whether the connected module runs its loader rather than a firmware: it came up under the
// default serial number, or reports no firmware build (0).
bool _in_loader(Veltrona::Corvantis::Module &module, const ModuleOrigin &origin);
// After REBOOT: waits for the module to come back under its serial number and shows the
// build and version it runs. False after one Error line when it did not come back, came back
// in its loader, or runs another build than expectedBuild (0: any).
bool _verify_running(UpdaterDisplayInterface &display, Veltrona::Corvantis::Module &module,
                     bool routed, const ModuleOrigin &origin, unsigned expectedBuild);

#endif
