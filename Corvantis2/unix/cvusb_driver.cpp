/*
 * Carries bytes between the program and modules over USB by one of two paths, chosen by the
 * handle's mode at creation. In library mode it opens the device through the shared libusb table
 * and context, finds the vendor interface's endpoints, claims that interface and moves data by
 * bulk transfers. In kernel mode it opens a node under a settable folder and uses read and write
 * on the descriptor. A handle is created, optionally limited to a port path, opened by serial
 * text, used for writes and single-byte reads, then closed and destroyed. The dispatch functions
 * route each call by mode, and library-path results pass through an error filter that moves the
 * handle to the failed state.
 */
#include "cvusb_driver.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

#include "Corvantis2/common/aDebug.h"
#include "Corvantis_libusb_context.h"

// Marker written into every handle at creation; sValid accepts only pointers whose check field
// holds it, and cvusb_destroy clears it before the delete.
#define CVUSB_VALID 0xC05B
// Capacity of the stored serial text including its terminator; a longer serial is cut short by
// snprintf when it is stored.
#define CVUSB_SERIAL_TEXT 32
// Capacity of the node folder and of a whole node path; sNodePath returns false when a path would
// not fit.
#define CVUSB_NODE_PATH 4096

// One handle per link. Fields for both modes exist, and each path uses only its own: fd for the
// kernel path, device, endpoints and buffer for the library path.
struct cvusb_handle {
    uint16_t check;
    // Fixed at creation; every path function rejects a handle of the other mode with aErrMode.
    int mode;
    char serial[CVUSB_SERIAL_TEXT];
    // The port path the device must sit at (empty: any).
    char portPath[CVUSB_PORT_PATH];
    // -1 whenever no node is open; the kernel path treats fd >= 0 as open rather than looking at
    // state.
    int fd;
    // Null when no libusb device is open; close and destroy use it to decide whether there is
    // anything to release.
    libusb_device_handle *device;
    // Shared by the reading and the writing thread of a link.
    std::atomic<int> state;
    // Consecutive aErrIO results counted by _handleErrorTolerance.
    std::atomic<unsigned> errorCount;
    // -1 means no vendor interface was found, and close then skips releasing one.
    int interfaceNumber;
    uint8_t outEndpoint;
    uint8_t inEndpoint;
    // 0 means no limit, so a write sends the whole remainder in one transfer.
    uint16_t outMaxPacket;
    uint16_t inMaxPacket;
    // Touched by the reading thread only.
    uint8_t buffer[CVUSB_RECEIVE_BUFFER];
    // Index of the next byte to deliver from buffer; count is how many remain. A 10-byte read sets
    // 0 and 10, and three deliveries later they are 3 and 7.
    size_t position;
    size_t count;
};

// Held both while the folder is set and while a path is built, so a path never mixes two folder
// values.
static std::mutex sNodeDirMutex;
static char sNodeDir[CVUSB_NODE_PATH] = "/dev";

static bool sValid(cvusbRef handle) {
    return handle && handle->check == CVUSB_VALID;
}

// Builds "<folder>/corvantis.<serial>", e.g. "/dev/corvantis.0000ABCD". Returns false when
// snprintf fails or truncates.
static bool sNodePath(const char *serial, char *path, size_t size) {
    std::lock_guard<std::mutex> hold(sNodeDirMutex);
    int length = snprintf(path, size, "%s/corvantis.%s", sNodeDir, serial);
    // A length equal to size means the terminator would not fit, so that also counts as
    // truncation.
    return length > 0 && (size_t)length < size;
}

// A folder longer than sNodeDir is silently cut; null restores the default.
void cvusb_set_kernel_node_dir(const char *folder) {
    std::lock_guard<std::mutex> hold(sNodeDirMutex);
    snprintf(sNodeDir, sizeof(sNodeDir), "%s", folder ? folder : "/dev");
}

bool is_corvantis_device(libusb_device *device) {
    struct libusb_device_descriptor descriptor;
    if (!device || Corvantis_libusb()->get_device_descriptor(device, &descriptor) != 0)
        return false;
    // Product identifiers of 0x8000 and above are not treated as modules.
    return descriptor.idVendor == kCorvantisVendorId && descriptor.idProduct < 0x8000;
}

// Builds "bus-port.port...", e.g. bus 1 with ports {3, 2} gives "1-3.2".
bool cvusb_port_path(libusb_device *device, char *path, size_t capacity) {
    if (!path || capacity == 0)
        return false;
    // Cleared first, so every false return below leaves empty text.
    path[0] = '\0';
    const Corvantis_libusb_ops *usb = Corvantis_libusb();
    // Tables may leave these two calls out; the port path is then simply unknown.
    if (!device || !usb->get_bus_number || !usb->get_port_numbers)
        return false;
    // At most eight port numbers are read.
    uint8_t ports[8];
    int depth = usb->get_port_numbers(device, ports, (int)sizeof(ports));
    if (depth <= 0)
        return false;
    // at is the running total; snprintf returns the length it wanted, so once at reaches capacity
    // the text was cut and the loop stops.
    int at = snprintf(path, capacity, "%u-", usb->get_bus_number(device));
    for (int i = 0; i < depth && at > 0 && (size_t)at < capacity; ++i)
        at += snprintf(path + at, capacity - (size_t)at, i ? ".%u" : "%u", ports[i]);
    // A cut path is cleared and reported as unknown.
    if (at <= 0 || (size_t)at >= capacity) {
        path[0] = '\0';
        return false;
    }
    return true;
}

// The serial number the system lists for the device in sysfs ("/sys/bus/usb/devices/1-2.3").
static int sSysfsSerial(libusb_device *device, unsigned char *text, int capacity) {
    // Returns the byte count read from the serial attribute, with trailing newlines and NULs
    // stripped, or -1. The text is not terminated: "0000ABCD\n" gives 8.
    char where[CVUSB_PORT_PATH];
    if (!cvusb_port_path(device, where, sizeof(where)))
        return -1;
    char path[128];
    int at = snprintf(path, sizeof(path), "/sys/bus/usb/devices/%s/serial", where);
    if (at <= 0 || (size_t)at >= sizeof(path))
        return -1;
    // The "e" mode flag sets close-on-exec on the stream.
    FILE *file = fopen(path, "re");
    if (!file)
        return -1;
    int length = (int)fread(text, 1, (size_t)capacity, file);
    fclose(file);
    while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\0'))
        --length;
    return length;
}

libusb_device_handle *cvusb_open_with_serial(libusb_device *device,
                                             struct libusb_device_descriptor *descriptor,
                                             unsigned char *text, int capacity, int *length,
                                             aErr *openError) {
    *length = -1;
    *openError = aErrNone;
    // Devices outside the family return null and leave length at -1 and openError at aErrNone.
    if (!is_corvantis_device(device))
        return nullptr;
    const Corvantis_libusb_ops *usb = Corvantis_libusb();
    libusb_device_handle *opened = nullptr;
    int rc = usb->open(device, &opened);
    // On access denied the descriptor is still filled and the serial comes from sysfs, so the
    // caller can match the device and report aErrPermission instead of not found.
    if (rc == LIBUSB_ERROR_ACCESS) {
        *openError = aErrPermission;
        if (usb->get_device_descriptor(device, descriptor) == 0)
            *length = sSysfsSerial(device, text, capacity);
        return nullptr;
    }
    // Any other open failure leaves openError at aErrNone, so callers just skip the device.
    if (rc != 0 || !opened)
        return nullptr;
    // Without a serial index length stays -1. A libusb error code from the string read also lands
    // in length as a negative value, which callers treat as unreadable.
    if (usb->get_device_descriptor(device, descriptor) == 0 && descriptor->iSerialNumber)
        *length =
            usb->get_string_descriptor_ascii(opened, descriptor->iSerialNumber, text, capacity);
    return opened;
}

bool cvusb_is_kernel_driver_installed(uint32_t serial) {
    char text[CVUSB_SERIAL_TEXT];
    char path[CVUSB_NODE_PATH];
    // Eight uppercase hex digits: 0x1A2B gives "00001A2B", the same form the open functions
    // compare.
    snprintf(text, sizeof(text), "%08X", serial);
    struct stat info;
    // Only the node's existence is checked; nothing is opened.
    return sNodePath(text, path, sizeof(path)) && stat(path, &info) == 0;
}

cvusbRef cvusb_create_usb(int mode) {
    if (mode != kCvusbModeKernel && mode != kCvusbModeLibusb)
        return nullptr;
    // The () zero-fills every field, so portPath starts empty (any port) and the counters and
    // buffer indices start at zero.
    cvusbRef handle = new (std::nothrow) cvusb_handle();
    if (!handle)
        return nullptr;
    handle->check = CVUSB_VALID;
    handle->mode = mode;
    handle->fd = -1;
    handle->device = nullptr;
    handle->state = kCvusbStateCreated;
    handle->errorCount = 0;
    // The shared context is created early; a failure here is not reported, and the library open
    // later finds the null context and reports not found.
    if (mode == kCvusbModeLibusb)
        Corvantis_libusb_init();
    return handle;
}

int cvusb_get_state(cvusbRef handle) {
    return sValid(handle) ? handle->state.load() : 0;
}

// Copies into each non-null out pointer the values left by the last find_usb_endpoints or clear.
bool cvusb_get_endpoints(cvusbRef handle, int *interfaceNumber, uint8_t *outEndpoint,
                         uint8_t *inEndpoint, uint16_t *outMaxPacket, uint16_t *inMaxPacket) {
    if (!sValid(handle))
        return false;
    if (interfaceNumber)
        *interfaceNumber = handle->interfaceNumber;
    if (outEndpoint)
        *outEndpoint = handle->outEndpoint;
    if (inEndpoint)
        *inEndpoint = handle->inEndpoint;
    if (outMaxPacket)
        *outMaxPacket = handle->outMaxPacket;
    if (inMaxPacket)
        *inMaxPacket = handle->inMaxPacket;
    return true;
}

// -1 marks "no interface", which close relies on to skip release_interface.
static void sClearEndpoints(cvusbRef handle) {
    handle->interfaceNumber = -1;
    handle->outEndpoint = 0;
    handle->inEndpoint = 0;
    handle->outMaxPacket = 0;
    handle->inMaxPacket = 0;
}

aErr _handleErrorTolerance(cvusbRef handle, aErr result) {
    if (!sValid(handle))
        return result;
    // Any result other than aErrIO, success or not, resets the run of consecutive errors.
    if (result != aErrIO) {
        handle->errorCount = 0;
        return result;
    }
    // A failed handle stays failed, even when a transfer of the other direction that was
    // already under way succeeded and reset the count meanwhile.
    if (handle->state == kCvusbStateFailed)
        return aErrIO;
    // fetch_add returns the previous count, so with a limit of 4, counts 0 to 3 are forgiven and
    // the fifth consecutive aErrIO fails the handle. Two threads erring at once each get a
    // distinct count.
    unsigned before = handle->errorCount.fetch_add(1);
    if (before < CVUSB_TOLERATED_ERRORS)
        return aErrNone;
    handle->state = kCvusbStateFailed;
    return aErrIO;
}

// Scans configuration 0 across every interface and alternate setting. Each setting with the vendor
// class, subclass and protocol sets the interface number and the endpoints it lists, so a later
// match overwrites an earlier one.
aErr find_usb_endpoints(cvusbRef handle) {
    if (!sValid(handle) || !handle->device)
        return aErrParam;
    const Corvantis_libusb_ops *usb = Corvantis_libusb();
    libusb_device *device = usb->get_device(handle->device);
    struct libusb_device_descriptor descriptor;
    struct libusb_config_descriptor *config = nullptr;
    if (!device || usb->get_device_descriptor(device, &descriptor) != 0 ||
        usb->get_config_descriptor(device, 0, &config) != 0 || !config)
        return aErrConfiguration;

    // Cleared before the scan, so a device without the vendor interface ends at -1 and zeros
    // rather than at values from an earlier device.
    sClearEndpoints(handle);
    for (int i = 0; i < config->bNumInterfaces; ++i) {
        const struct libusb_interface *interface = &config->interface[i];
        for (int a = 0; a < interface->num_altsetting; ++a) {
            const struct libusb_interface_descriptor *setting = &interface->altsetting[a];
            if (setting->bInterfaceClass != kCorvantisInterfaceClass ||
                setting->bInterfaceSubClass != kCorvantisInterfaceSubClass ||
                setting->bInterfaceProtocol != kCorvantisInterfaceProtocol)
                continue;
            handle->interfaceNumber = setting->bInterfaceNumber;
            for (int e = 0; e < setting->bNumEndpoints; ++e) {
                const struct libusb_endpoint_descriptor *endpoint = &setting->endpoint[e];
                // Bit 1 of the attributes: bulk or interrupt.
                if (!(endpoint->bmAttributes & 0x02))
                    continue;
                // Bit 7 of the address gives the direction: set means IN, from device to host.
                if (endpoint->bEndpointAddress & LIBUSB_ENDPOINT_IN) {
                    handle->inEndpoint = endpoint->bEndpointAddress;
                    handle->inMaxPacket = endpoint->wMaxPacketSize;
                } else {
                    handle->outEndpoint = endpoint->bEndpointAddress;
                    handle->outMaxPacket = endpoint->wMaxPacketSize;
                }
            }
        }
    }
    // Freed on both outcomes, before the result is checked.
    usb->free_config_descriptor(config);
    aDEBUG_TRACE(aDEBUG_USB, "find_usb_endpoints: interface %d out 0x%02X (%d) in 0x%02X (%d)\n",
                 handle->interfaceNumber, handle->outEndpoint, handle->outMaxPacket,
                 handle->inEndpoint, handle->inMaxPacket);
    // Both directions and an interface are required; a device with only one endpoint is a
    // configuration error.
    if (handle->interfaceNumber < 0 || !handle->outEndpoint || !handle->inEndpoint)
        return aErrConfiguration;
    return aErrNone;
}

aErr cvusb_open_corvantis_USBlib_device(cvusbRef handle, const char *serial) {
    if (!sValid(handle) || !serial)
        return aErrParam;
    if (handle->mode != kCvusbModeLibusb)
        return aErrMode;
    // Only Created or Closed may open; Opening, Open and Failed all give aErrBusy, so a failed
    // handle must be closed first.
    int state = handle->state;
    if (state != kCvusbStateCreated && state != kCvusbStateClosed)
        return aErrBusy;

    const Corvantis_libusb_ops *usb = Corvantis_libusb();
    aErr result = aErrNotFound;
    libusb_context *context = Corvantis_libusb_context();
    libusb_device **list = nullptr;
    // Without a context count is -1, the loop does not run, and the result stays aErrNotFound.
    ssize_t count = context ? usb->get_device_list(context, &list) : -1;
    for (ssize_t i = 0; i < count; ++i) {
        struct libusb_device_descriptor descriptor;
        unsigned char text[256];
        int length = -1;
        aErr openError = aErrNone;
        libusb_device_handle *opened = cvusb_open_with_serial(
            list[i], &descriptor, text, sizeof(text) - 1, &length, &openError);
        // Needs the exact length and the same bytes: "0000ABCD" matches only 8-byte text of those
        // characters. A device whose serial could not be read (length -1) never matches.
        bool match = length >= 0 && strlen(serial) == (size_t)length &&
                     memcmp(text, serial, (size_t)length) == 0;
        // The port check also applies to devices that refused the open, so a refusal elsewhere is
        // not reported.
        if (match && handle->portPath[0] != '\0') {
            char where[CVUSB_PORT_PATH];
            match = cvusb_port_path(list[i], where, sizeof(where)) &&
                    strcmp(where, handle->portPath) == 0;
        }
        if (!opened) {
            // The module is there but refuses us: say so rather than "not found".
            if (match && openError != aErrNone) {
                result = openError;
                break;
            }
            // Devices that could not be opened and do not match are skipped, and the search goes
            // on.
            continue;
        }
        if (!match) {
            // Only the chosen device stays open; every other opened device is closed at once.
            usb->close(opened);
            continue;
        }

        // From here the first match ends the search (break below), whether the setup succeeds or
        // not.
        snprintf(handle->serial, sizeof(handle->serial), "%s", serial);
        handle->device = opened;
        // While in Opening, another open on this handle is refused with aErrBusy.
        handle->state = kCvusbStateOpening;
        result = find_usb_endpoints(handle);
        if (result == aErrNone) {
            int claim = usb->claim_interface(opened, handle->interfaceNumber);
            if (claim == LIBUSB_SUCCESS) {
                // The receive buffer is emptied so that no bytes from an earlier session are
                // delivered.
                handle->position = 0;
                handle->count = 0;
                handle->errorCount = 0;
                handle->state = kCvusbStateOpen;
            } else if (claim == LIBUSB_ERROR_BUSY || claim == LIBUSB_ERROR_NO_DEVICE) {
                result = aErrBusy;
            } else if (claim == LIBUSB_ERROR_ACCESS) {
                result = aErrPermission;
            } else {
                result = aErrUnknown;
            }
        }
        // On any setup failure the device handle is closed and the endpoints cleared, so the
        // handle holds nothing open.
        if (result != aErrNone) {
            handle->device = nullptr;
            usb->close(opened);
            sClearEndpoints(handle);
        }
        break;
    }
    if (list)
        usb->free_device_list(list, 1);
    // Any failure, not found included, leaves the handle Closed and ready for another open.
    if (result != aErrNone)
        handle->state = kCvusbStateClosed;
    aDEBUG_TRACE(aDEBUG_USB, "cvusb_open_corvantis_USBlib_device(%s) ==> %d\n", serial, result);
    return result;
}

// The result of a transfer attempt when the device is not open for transfers.
static aErr sStateResult(int state) {
    // Failed, and any state not named here, reports aErrIO, which the error filter counts.
    switch (state) {
    case kCvusbStateClosed:
        return aErrConnection;
    case kCvusbStateCreated:
    case kCvusbStateOpening:
        return aErrNotReady;
    default:
        return aErrIO;
    }
}

// Sends in chunks no larger than outMaxPacket: 150 bytes at 64 go as 64, 64 and 22. Gives up after
// CVUSB_WRITE_ATTEMPTS failed transfers in total, not in a row, and reports aErrWrite if anything
// is left unsent.
aErr cvusb_write_to_USBlib_device(cvusbRef handle, const uint8_t *bytes, size_t length) {
    if (!sValid(handle) || (!bytes && length))
        return aErrParam;
    if (handle->mode != kCvusbModeLibusb)
        return aErrMode;
    int state = handle->state;
    // Not open: Closed gives aErrConnection, which resets the count, while Failed gives aErrIO,
    // counted like any I/O error.
    if (state != kCvusbStateOpen)
        return _handleErrorTolerance(handle, sStateResult(state));

    const Corvantis_libusb_ops *usb = Corvantis_libusb();
    aErr result = aErrNone;
    size_t sent = 0;
    int failures = 0;
    while (sent < length && failures < CVUSB_WRITE_ATTEMPTS) {
        size_t chunk = length - sent;
        // A limit of 512 still leads to 511 below, so the packet size is not always the chunk
        // size.
        if (handle->outMaxPacket && chunk > handle->outMaxPacket)
            chunk = handle->outMaxPacket;
        // A transfer of exactly 512 bytes would need a zero-length packet to end it.
        if (chunk == 512)
            chunk = 511;
        int transferred = 0;
        int rc = usb->bulk_transfer(handle->device, handle->outEndpoint,
                                    const_cast<unsigned char *>(bytes + sent), (int)chunk,
                                    &transferred, CVUSB_WRITE_TIMEOUT_MS);
        // Bytes that went out before a time-out are not sent again.
        if (transferred > 0)
            sent += (size_t)transferred > chunk ? chunk : (size_t)transferred;
        // A call that reports success but moved nothing counts as a failure, so the loop cannot
        // spin without progress.
        if (rc == LIBUSB_SUCCESS && transferred > 0)
            continue;
        ++failures;
        aDEBUG_TRACE(aDEBUG_USB, "cvusb_write_to_USBlib_device: transfer failed %d (%d)\n", rc,
                     failures);
        // After a stall the halt is cleared and the chunk tried again. A failed clear sets aErrIO,
        // but a short send below replaces it with aErrWrite.
        if (rc == LIBUSB_ERROR_PIPE && usb->clear_halt(handle->device, handle->outEndpoint) != 0)
            result = aErrIO;
    }
    if (sent < length)
        result = aErrWrite;
    return _handleErrorTolerance(handle, result);
}

// Delivers one byte per call from buffer, refilling it with one bulk read of up to
// CVUSB_RECEIVE_BUFFER bytes when empty. A 10-byte read serves this call and the next nine without
// USB traffic.
aErr cvusb_get_from_USBlib_device(cvusbRef handle, uint8_t *byte) {
    if (!sValid(handle) || !byte)
        return aErrParam;
    if (handle->mode != kCvusbModeLibusb)
        return aErrMode;

    aErr result = aErrNone;
    int state = handle->state;
    // A failed handle delivers nothing, even with bytes still buffered.
    if (state == kCvusbStateFailed) {
        result = aErrIO;
    } else if (handle->count == 0) {
        if (state != kCvusbStateOpen) {
            result = sStateResult(state);
        } else {
            const Corvantis_libusb_ops *usb = Corvantis_libusb();
            int transferred = 0;
            int rc = usb->bulk_transfer(handle->device, handle->inEndpoint, handle->buffer,
                                        CVUSB_RECEIVE_BUFFER, &transferred, CVUSB_READ_TIMEOUT_MS);
            // Clamped so that count can never run past the end of buffer.
            if (transferred > CVUSB_RECEIVE_BUFFER)
                transferred = CVUSB_RECEIVE_BUFFER;
            // A time-out that still brought data counts as success, so those bytes are kept.
            if (rc == LIBUSB_SUCCESS || (rc == LIBUSB_ERROR_TIMEOUT && transferred > 0)) {
                handle->position = 0;
                handle->count = transferred > 0 ? (size_t)transferred : 0;
            } else if (rc == LIBUSB_ERROR_PIPE) {
                // A stalled IN endpoint is cleared and reported as not ready, which resets the
                // error count.
                usb->clear_halt(handle->device, handle->inEndpoint);
                result = aErrNotReady;
            } else if (rc == LIBUSB_ERROR_TIMEOUT) {
                // A time-out without data is ordinary silence, not an error.
                result = aErrNotReady;
            } else {
                aDEBUG_TRACE(aDEBUG_USB, "cvusb_get_from_USBlib_device: transfer failed %d\n", rc);
                result = aErrIO;
            }
        }
    }

    bool delivered = false;
    if (result == aErrNone && handle->count > 0) {
        *byte = handle->buffer[handle->position++];
        --handle->count;
        delivered = true;
    }
    result = _handleErrorTolerance(handle, result);
    // A tolerated error or an empty transfer brings no byte; the stream above needs a byte
    // or aErrNotReady to keep its framing.
    if (result == aErrNone && !delivered)
        result = aErrNotReady;
    return result;
}

// Returns aErrMode when no device is open, including after a failed open. Any state, Failed
// included, ends as Closed, which lets open run again.
aErr cvusb_close_USBlib_device(cvusbRef handle) {
    if (!sValid(handle))
        return aErrParam;
    if (handle->mode != kCvusbModeLibusb || !handle->device)
        return aErrMode;
    const Corvantis_libusb_ops *usb = Corvantis_libusb();
    // Released only if find_usb_endpoints found an interface.
    if (handle->interfaceNumber >= 0)
        usb->release_interface(handle->device, handle->interfaceNumber);
    usb->close(handle->device);
    handle->device = nullptr;
    sClearEndpoints(handle);
    handle->position = 0;
    handle->count = 0;
    handle->state = kCvusbStateClosed;
    return aErrNone;
}

// Refused with aErrBusy while a node is open. The serial text goes into the node name as given, so
// "0000ABCD" opens "<folder>/corvantis.0000ABCD".
aErr cvusb_open_corvantis_kernel_device(cvusbRef handle, const char *serial) {
    if (!sValid(handle) || !serial)
        return aErrParam;
    if (handle->mode != kCvusbModeKernel)
        return aErrMode;
    if (handle->fd >= 0)
        return aErrBusy;
    char path[CVUSB_NODE_PATH];
    aErr result = aErrNone;
    if (!sNodePath(serial, path, sizeof(path))) {
        result = aErrIO;
    } else {
        // O_NOCTTY keeps the node from becoming the controlling terminal; O_CLOEXEC keeps it out
        // of child programs.
        handle->fd = open(path, O_RDWR | O_CLOEXEC | O_NOCTTY);
        if (handle->fd < 0)
            result = errno == EBUSY ? aErrBusy : aErrIO;
    }
    if (result == aErrNone) {
        snprintf(handle->serial, sizeof(handle->serial), "%s", serial);
        // State is kept for cvusb_get_state; the other kernel functions look only at fd.
        handle->state = kCvusbStateOpen;
    } else {
        handle->state = kCvusbStateClosed;
    }
    return result;
}

aErr cvusb_write_to_kernel_device(cvusbRef handle, const uint8_t *bytes, size_t length) {
    if (!sValid(handle) || (!bytes && length))
        return aErrParam;
    if (handle->mode != kCvusbModeKernel)
        return aErrMode;
    if (handle->fd < 0)
        return aErrConnection;
    size_t sent = 0;
    // Partial writes go on from where they stopped, for at most 1000 calls: 100 bytes written as
    // 60 and then 40 take two calls. Writes that return 0 use up calls, so the loop always ends.
    for (int calls = 0; sent < length && calls < 1000; ++calls) {
        ssize_t written = write(handle->fd, bytes + sent, length - sent);
        // The first write error ends the call at once, even when part of the data has already gone
        // out.
        if (written < 0)
            return aErrIO;
        sent += (size_t)written;
    }
    return sent == length ? aErrNone : aErrIO;
}

aErr cvusb_get_from_kernel_device(cvusbRef handle, uint8_t *byte) {
    if (!sValid(handle) || !byte)
        return aErrParam;
    if (handle->mode != kCvusbModeKernel)
        return aErrMode;
    if (handle->fd < 0)
        return aErrConnection;
    // errno is looked at only when read did not return one byte, and not at all when it returned
    // 0.
    ssize_t got = read(handle->fd, byte, 1);
    if (got == 1)
        return aErrNone;
    // The driver reports "no byte ready" by reading nothing or by the bad-address error.
    if (got == 0 || errno == EFAULT || errno == EINTR)
        return aErrNotReady;
    // Any other read error becomes aErrIO; the kernel path has no error filter.
    return aErrIO;
}

aErr cvusb_close_kernel_device(cvusbRef handle) {
    if (!sValid(handle))
        return aErrParam;
    if (handle->mode != kCvusbModeKernel || handle->fd < 0)
        return aErrMode;
    // fd and state are reset even when close fails, so the handle can be opened again; aErrCancel
    // reports the failure.
    int rc = close(handle->fd);
    handle->fd = -1;
    handle->state = kCvusbStateClosed;
    return rc == 0 ? aErrNone : aErrCancel;
}

aErr cvusb_open_corvantis_device(cvusbRef handle, const char *serial) {
    if (!sValid(handle))
        return aErrParam;
    // Every handle not in library mode takes the kernel path; creation admits only these two
    // modes.
    return handle->mode == kCvusbModeLibusb ? cvusb_open_corvantis_USBlib_device(handle, serial)
                                            : cvusb_open_corvantis_kernel_device(handle, serial);
}

// A path must fit with its terminator (under CVUSB_PORT_PATH bytes). It stays in force for every
// later library open until changed; the kernel path ignores it.
aErr cvusb_require_port_path(cvusbRef handle, const char *path) {
    if (!sValid(handle))
        return aErrParam;
    if (path && strlen(path) >= sizeof(handle->portPath))
        return aErrParam;
    snprintf(handle->portPath, sizeof(handle->portPath), "%s", path ? path : "");
    return aErrNone;
}

// The dispatchers check only the handle; each path function checks its own arguments.
aErr cvusb_write_to_device(cvusbRef handle, const uint8_t *bytes, size_t length) {
    if (!sValid(handle))
        return aErrParam;
    return handle->mode == kCvusbModeLibusb ? cvusb_write_to_USBlib_device(handle, bytes, length)
                                            : cvusb_write_to_kernel_device(handle, bytes, length);
}

aErr cvusb_get_from_device(cvusbRef handle, uint8_t *byte) {
    if (!sValid(handle))
        return aErrParam;
    return handle->mode == kCvusbModeLibusb ? cvusb_get_from_USBlib_device(handle, byte)
                                            : cvusb_get_from_kernel_device(handle, byte);
}

aErr cvusb_close_corvantis_device(cvusbRef handle) {
    if (!sValid(handle))
        return aErrParam;
    return handle->mode == kCvusbModeLibusb ? cvusb_close_USBlib_device(handle)
                                            : cvusb_close_kernel_device(handle);
}

// Closes whatever is open for the handle's mode, frees the handle and nulls the caller's pointer,
// so a second destroy through that pointer returns aErrParam.
aErr cvusb_destroy(cvusbRef *handle) {
    if (!handle || !sValid(*handle))
        return aErrParam;
    cvusbRef self = *handle;
    // Close results are not used here; a close that fails still goes on to free the handle.
    if (self->mode == kCvusbModeLibusb && self->device)
        cvusb_close_USBlib_device(self);
    // A node left open would leak its descriptor.
    if (self->mode == kCvusbModeKernel && self->fd >= 0)
        cvusb_close_kernel_device(self);
    self->check = 0;
    delete self;
    *handle = nullptr;
    return aErrNone;
}
