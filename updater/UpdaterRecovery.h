// Steps of the recovery flow and the fingerprint reading. Private to the engine.
#ifndef _UpdaterRecovery_H_
#define _UpdaterRecovery_H_

#include <cstdint>
#include <string>

#include "Corvantis2/common/aError.h"
#include "Fingerprint.h"
#include "Updater.h"
#include "UpdaterDisplayInterface.h"
#include "store/BirdFile.h"

class NXPSerialClass;

// The chip's four serial words through an LPC boot ROM on the port.
bool _get_fingerprint_lpc(const std::string &port, unsigned baud, Fingerprint &out);
// The unique identifier read from the live loader an i.MX boot ROM was made to start.
bool _get_fingerprint_imx(UpdaterDisplayInterface &display, Updater &updater,
                          const std::string &port, unsigned serial, const std::string &birdFile,
                          Fingerprint &out, bool resetAfter);
// Every loader block of the image into the i.MX boot ROM ("USB": HID, else the serial port),
// then a jump to the start address.
aErr _transfer_recovery_loader(UpdaterDisplayInterface &display, BirdFile &image,
                               const std::string &port);
bool _recover_firmware_lpc(UpdaterDisplayInterface &display, BirdFile &image,
                           const std::string &port, unsigned baud, const Fingerprint &fingerprint);
bool _recover_firmware_imx(UpdaterDisplayInterface &display, BirdFile &image, unsigned serial,
                           bool ueiBytes);

// The start address of the live loader: the first start-address block of more than three
// bytes, else 0x20000400.
uint32_t _recovery_start_address(const BirdFile &image);

struct FlashUnit;
// Stages one unit in RAM and copies it into flash, preparing the sectors of each copy.
aErr _write_flash_unit(NXPSerialClass &isp, const FlashUnit &unit);

// Why the serial port does not open ("no such port", or the system's reason), empty when it
// does.
std::string _serial_port_problem(const std::string &port, int &error);
// Whether an i.MX boot ROM answers the status command on the serial port.
bool _probe_sdp_serial(const std::string &port);

#endif
