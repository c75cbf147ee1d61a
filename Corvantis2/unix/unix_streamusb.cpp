/*
 * Wraps a driver transport handle as a byte stream to one module. aStream_CreateUSBAt picks kernel
 * or library mode, opens the device by its serial number written as hexadecimal text, and hands a
 * validated record to aStream_Create. Each callback checks the record's validity word and then
 * forwards to the driver. Delete closes the device only in the open or failed state, then destroys
 * the handle and frees the record.
 */
#include "unix_streamusb.h"

#include <cstdio>
#include <cstdlib>

#include "cvusb_driver.h"

// check holds aUSBSTREAM_CHECK while the record is live, and sRecord refuses any reference without
// it; usb is the driver handle that this record owns.
typedef struct {
    uint16_t check;
    uint32_t serial;
    cvusbRef usb;
} sUSBStream;

static sUSBStream *sRecord(void *reference) {
    sUSBStream *record = (sUSBStream *)reference;
    return record && record->check == aUSBSTREAM_CHECK ? record : nullptr;
}

static aErr sUSBStreamGet(uint8_t *byte, void *reference) {
    sUSBStream *record = sRecord(reference);
    if (!record)
        return aErrParam;
    return cvusb_get_from_device(record->usb, byte);
}

static aErr sUSBStreamPut(uint8_t byte, void *reference) {
    sUSBStream *record = sRecord(reference);
    if (!record)
        return aErrParam;
    return cvusb_write_to_device(record->usb, &byte, 1);
}

static aErr sUSBStreamWrite(const uint8_t *bytes, size_t length, void *reference) {
    sUSBStream *record = sRecord(reference);
    if (!record)
        return aErrParam;
    return cvusb_write_to_device(record->usb, bytes, length);
}

// The handle is destroyed whatever its state, and the result is that of the close, or aErrNone
// when no close was needed.
static aErr sUSBStreamDelete(void *reference) {
    sUSBStream *record = sRecord(reference);
    if (!record)
        return aErrParam;
    aErr result = aErrNone;
    if (cvusb_get_state(record->usb) == kCvusbStateOpen ||
        cvusb_get_state(record->usb) == kCvusbStateFailed)
        result = cvusb_close_corvantis_device(record->usb);
    cvusb_destroy(&record->usb);
    record->check = 0;
    free(record);
    return result;
}

aErr aStream_CreateUSB(uint32_t serial, aStream **stream) {
    return aStream_CreateUSBAt(serial, nullptr, stream);
}

aErr aStream_CreateUSBAt(uint32_t serial, const char *portPath, aStream **stream) {
    // The out pointer, when one is given, is nulled before any failure can return, so callers
    // never see a stale stream.
    if (serial == 0 || !stream) {
        if (stream)
            *stream = nullptr;
        return aErrParam;
    }
    *stream = nullptr;
    sUSBStream *record = (sUSBStream *)calloc(1, sizeof(sUSBStream));
    if (!record)
        return aErrMemory;
    record->check = aUSBSTREAM_CHECK;
    record->serial = serial;

    aErr result = aErrNone;
    // The driver's node names a serial number, not a port: a port path needs the library.
    const bool anyPort = portPath == nullptr || portPath[0] == '\0';
    // Kernel mode needs both no port path and an installed kernel driver for this serial; any port
    // path forces library mode.
    int mode =
        anyPort && cvusb_is_kernel_driver_installed(serial) ? kCvusbModeKernel : kCvusbModeLibusb;
    record->usb = cvusb_create_usb(mode);
    if (!record->usb) {
        result = aErrResource;
    } else if (!anyPort && cvusb_require_port_path(record->usb, portPath) != aErrNone) {
        result = aErrParam;
    } else {
        // Eight uppercase hexadecimal digits, padded with zeros: serial 0x1A2B gives "00001A2B".
        // Sixteen bytes hold the eight digits and the terminator.
        char text[16];
        snprintf(text, sizeof(text), "%08X", serial);
        result = cvusb_open_corvantis_device(record->usb, text);
    }
    if (result == aErrNone) {
        *stream =
            aStream_Create(sUSBStreamGet, sUSBStreamPut, sUSBStreamWrite, sUSBStreamDelete, record);
        if (!*stream)
            result = aErrMemory;
    }
    // On any failure the handle (if made) and the record are released here, and *stream stays
    // null.
    if (result != aErrNone) {
        if (record->usb)
            cvusb_destroy(&record->usb);
        record->check = 0;
        free(record);
    }
    return result;
}
