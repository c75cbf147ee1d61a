// USB stream: a byte stream over the USB transport to one module. It uses the kernel-driver
// node when the node for the serial number exists, and the USB library otherwise.
#ifndef _unix_streamusb_H_
#define _unix_streamusb_H_

#include <cstdint>

#include "Corvantis2/common/aExport.h"
#include "Corvantis2/common/aStream.h"

// Validity word of a USB stream record.
#define aUSBSTREAM_CHECK 0xDEAD

// Opens the module with that serial number. aErrParam for serial 0 or a null out pointer,
// aErrMemory when memory is short, aErrResource if no transport handle can be made, else the
// transport's open result. *stream is set on success and nulled otherwise (given a pointer).
aEXPORT aErr aStream_CreateUSB(uint32_t serial, aStream **stream);
// The same, limited to the device at a USB port path ("1-3.2"; null or empty: any port).
aEXPORT aErr aStream_CreateUSBAt(uint32_t serial, const char *portPath, aStream **stream);

// A link to the USB module with that serial number (also declared in aLink.h): an existing
// link gains a holder; a new one is started and synced. 0 on failure, or when the device
// already has a sharing server in front of it.
aEXPORT uint32_t aLink_CreateUSB(uint32_t serial);
// The same for the device at a USB port path (the link remembers the path for its restarts).
aEXPORT uint32_t aLink_CreateUSBAt(uint32_t serial, const char *portPath);

#endif
