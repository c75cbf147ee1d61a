// The fixed text forms of results: the identification lines shown at every start, the
// device table, build lists, fingerprints and feature tokens. All lines are Info messages.
#ifndef _Listings_H_
#define _Listings_H_

#include <map>
#include <string>
#include <vector>

#include "updater/Fingerprint.h"
#include "updater/Updater.h"
#include "updater/UpdaterDisplayInterface.h"

// "Updater (Version: 2.12.4 <build date>)"
void _display_app_version(UpdaterDisplayInterface &display);
// The tool's version number ("2.12.4") and build date ("Dec 13 2026").
const char *_app_version_number();
const char *_app_build_date();
void _display_copyright(UpdaterDisplayInterface &display);
// `type` is the transport the search used: 1 USB, 2 TCP/IP, anything else "Unknown".
void _display_device_list(UpdaterDisplayInterface &display, const std::vector<DeviceInfo> &list,
                          int type);
void _display_builds(UpdaterDisplayInterface &display,
                     const std::map<std::string, std::string> &builds, unsigned serial);
void _display_fingerprint(UpdaterDisplayInterface &display, const Fingerprint &fingerprint);
void _display_jwt(UpdaterDisplayInterface &display, const std::string &token);
// -C and -I: the lines of the result, and the command's exit code.
int _display_bird_check(UpdaterDisplayInterface &display, const BirdCheck &check);
int _display_stored_device(UpdaterDisplayInterface &display, unsigned serial,
                           const StoredDeviceInfo &info);

#endif
