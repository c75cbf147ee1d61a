// A scripted stand-in for the libusb calls of the USB transport and of USB discovery. Devices
// are plain records; bulk transfers take their results from per-direction scripts and are
// recorded, so tests see exactly which transfers the transport made.
#ifndef _FakeLibusb_H_
#define _FakeLibusb_H_

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "Corvantis_libusb_context.h"
#include "cvusb_driver.h"

// One device on the scripted bus; the libusb_device and libusb_device_handle pointers handed out
// are both this record's address, and devices is a deque, whose emplace_back keeps earlier records
// in place, so adding a device never moves one already handed out.
struct FakeDevice {
    uint16_t vendor = kCorvantisVendorId;
    uint16_t product = 0x0005;
    std::string serial;
    // A non-zero openResult makes sOpen return it without counting an open; claimResult is what
    // sClaim returns, after it has counted the claim.
    int openResult = 0;
    int claimResult = 0;
    uint8_t interfaceClass = 0xFF;
    uint8_t interfaceSubClass = 0x88;
    uint8_t interfaceProtocol = 0x10;
    uint8_t interfaceNumber = 2;
    // The constructor puts one bulk IN endpoint (0x81) and one bulk OUT endpoint (0x02) here, both
    // with the same packet size; tests may edit this list before the configuration is read.
    std::vector<libusb_endpoint_descriptor> endpoints;
    // Descriptor storage handed out by get_config_descriptor.
    libusb_interface_descriptor setting{};
    // sGetConfig rebuilds setting, interface and config on every call and points setting at
    // endpoints.data(), so growing endpoints while a configuration is held would leave that
    // pointer aimed at old storage.
    libusb_interface interface {};
    libusb_config_descriptor config{};

    FakeDevice(const std::string &serialText, uint16_t packetSize = 512) : serial(serialText) {
        endpoints.push_back(sEndpoint(0x81, LIBUSB_TRANSFER_TYPE_BULK, packetSize));
        endpoints.push_back(sEndpoint(0x02, LIBUSB_TRANSFER_TYPE_BULK, packetSize));
    }
    // attributes carries the transfer type bits, so passing LIBUSB_TRANSFER_TYPE_BULK marks a bulk
    // endpoint.
    static libusb_endpoint_descriptor sEndpoint(uint8_t address, uint8_t attributes,
                                                uint16_t size) {
        libusb_endpoint_descriptor endpoint{};
        endpoint.bLength = LIBUSB_DT_ENDPOINT_SIZE;
        endpoint.bDescriptorType = LIBUSB_DT_ENDPOINT;
        endpoint.bEndpointAddress = address;
        endpoint.bmAttributes = attributes;
        endpoint.wMaxPacketSize = size;
        return endpoint;
    }
};

// One record per bulk call, in call order; length is the buffer size asked for, while data holds
// only the bytes reported as transferred.
struct FakeTransfer {
    unsigned char endpoint;
    int length;
    unsigned int timeout;
    std::vector<uint8_t> data; // bytes that went out (OUT) or came in (IN)
};

// rc is returned from the bulk call even when bytes moved; for IN, data is copied in, cut to the
// length asked for; transferred is read only for OUT.
struct FakeReply {
    int rc;
    int transferred; // -1: the whole length asked for
    std::vector<uint8_t> data;
};

// The callbacks are static and reach their state through sCurrent, so only one instance should be
// alive at a time.
class FakeLibusb {
public:
    std::deque<FakeDevice> devices;
    std::deque<FakeReply> outReplies; // empty: every OUT transfer succeeds in full
    std::deque<FakeReply> inReplies;  // empty: every IN transfer times out with nothing
    // Every bulk call appends here, including those whose scripted rc is an error.
    std::vector<FakeTransfer> transfers;
    // Each clear_halt call appends its endpoint, and each of them returns clearHaltResult.
    std::vector<unsigned char> clearedEndpoints;
    int clearHaltResult = 0;
    int initFailures = 0; // this many inits fail before one succeeds
    // UsbBus's TearDown checks opens against closes and lists against freedLists, so every
    // successful open and every list must be paired by the code under test.
    int inits = 0, exits = 0, opens = 0, closes = 0, lists = 0, freedLists = 0;
    int configs = 0, freedConfigs = 0, claims = 0, releases = 0;

    // sCurrent is set before the table is installed, so any call made through the table finds this
    // instance; the destructor undoes both steps in reverse order.
    FakeLibusb() {
        sCurrent = this;
        Corvantis_libusb_set_ops(&sOps);
    }
    ~FakeLibusb() {
        Corvantis_libusb_set_ops(nullptr);
        sCurrent = nullptr;
    }
    // Example: add("1234567", 0x0007) appends a device with that serial and product, 512-byte
    // endpoints and the default vendor, and returns it so a test can change one more field.
    FakeDevice &add(const std::string &serial, uint16_t product = 0x0005,
                    uint16_t packetSize = 512) {
        devices.emplace_back(serial, packetSize);
        devices.back().product = product;
        return devices.back();
    }
    // The same pointer that sGetDeviceList puts in its list for this index.
    libusb_device *device(size_t index) { return (libusb_device *)&devices[index]; }
    // Lengths come from the recorded data, that is the transferred count: an OUT reply with
    // transferred 10 on a 64-byte request adds 10, not 64.
    std::vector<int> outLengths() const {
        std::vector<int> lengths;
        for (const FakeTransfer &t : transfers)
            if (!(t.endpoint & LIBUSB_ENDPOINT_IN))
                lengths.push_back((int)t.data.size());
        return lengths;
    }

private:
    static inline FakeLibusb *sCurrent = nullptr;
    // A handle is the device's own address, so casting either kind of pointer back gives the same
    // FakeDevice.
    static FakeDevice *sDevice(libusb_device *d) { return (FakeDevice *)d; }
    static FakeDevice *sDevice(libusb_device_handle *h) { return (FakeDevice *)h; }

    // With initFailures = 2, the first two calls return LIBUSB_ERROR_OTHER and the third succeeds
    // with context 0x1000 + 3; each success gets a distinct non-null value that the scripted table
    // never dereferences.
    static int sInit(libusb_context **context) {
        ++sCurrent->inits;
        if (sCurrent->initFailures > 0) {
            --sCurrent->initFailures;
            return LIBUSB_ERROR_OTHER;
        }
        *context = (libusb_context *)(uintptr_t)(0x1000 + sCurrent->inits);
        return 0;
    }
    static void sExit(libusb_context *) { ++sCurrent->exits; }
    // The array holds n device pointers plus a terminating nullptr, and the return value counts
    // only the devices; with no devices it is a one-slot array holding nullptr and the result is
    // 0.
    static ssize_t sGetDeviceList(libusb_context *, libusb_device ***list) {
        ++sCurrent->lists;
        size_t n = sCurrent->devices.size();
        *list = new libusb_device *[n + 1];
        for (size_t i = 0; i < n; ++i)
            (*list)[i] = (libusb_device *)&sCurrent->devices[i];
        (*list)[n] = nullptr;
        return (ssize_t)n;
    }
    // delete[] matches the new[] in sGetDeviceList; the unref flag is ignored.
    static void sFreeDeviceList(libusb_device **list, int) {
        ++sCurrent->freedLists;
        delete[] list;
    }
    // Only vendor, product, a non-zero serial string index and one configuration are filled; every
    // other field is zero.
    static int sGetDeviceDescriptor(libusb_device *d, libusb_device_descriptor *out) {
        memset(out, 0, sizeof(*out));
        out->idVendor = sDevice(d)->vendor;
        out->idProduct = sDevice(d)->product;
        out->iSerialNumber = 3;
        out->bNumConfigurations = 1;
        return 0;
    }
    // A refused open leaves *handle untouched and is not counted, so the opens == closes check
    // still holds when a device cannot be opened.
    static int sOpen(libusb_device *d, libusb_device_handle **handle) {
        if (sDevice(d)->openResult)
            return sDevice(d)->openResult;
        ++sCurrent->opens;
        *handle = (libusb_device_handle *)d;
        return 0;
    }
    static void sClose(libusb_device_handle *) { ++sCurrent->closes; }
    static libusb_device *sGetDevice(libusb_device_handle *h) { return (libusb_device *)h; }
    // The string index is ignored and the serial is copied with no terminator, cut to the buffer:
    // "123456789" into an 8-byte buffer returns 8.
    static int sGetString(libusb_device_handle *h, uint8_t, unsigned char *data, int length) {
        const std::string &text = sDevice(h)->serial;
        int n = (int)text.size() < length ? (int)text.size() : length;
        memcpy(data, text.data(), (size_t)n);
        return n;
    }
    // Only configuration 0 exists; it always has one interface with one alternate setting built
    // from the device's fields.
    static int sGetConfig(libusb_device *d, uint8_t index, libusb_config_descriptor **config) {
        if (index != 0)
            return LIBUSB_ERROR_NOT_FOUND;
        ++sCurrent->configs;
        FakeDevice *device = sDevice(d);
        device->setting = libusb_interface_descriptor{};
        device->setting.bInterfaceNumber = device->interfaceNumber;
        device->setting.bInterfaceClass = device->interfaceClass;
        device->setting.bInterfaceSubClass = device->interfaceSubClass;
        device->setting.bInterfaceProtocol = device->interfaceProtocol;
        device->setting.bNumEndpoints = (uint8_t)device->endpoints.size();
        device->setting.endpoint = device->endpoints.data();
        device->interface.altsetting = &device->setting;
        device->interface.num_altsetting = 1;
        device->config = libusb_config_descriptor{};
        device->config.bNumInterfaces = 1;
        device->config.interface = &device->interface;
        *config = &device->config;
        return 0;
    }
    // Only counted, since the descriptor storage belongs to the FakeDevice.
    static void sFreeConfig(libusb_config_descriptor *) { ++sCurrent->freedConfigs; }
    static int sClaim(libusb_device_handle *h, int) {
        ++sCurrent->claims;
        return sDevice(h)->claimResult;
    }
    static int sRelease(libusb_device_handle *, int) {
        ++sCurrent->releases;
        return 0;
    }
    // Takes the front reply from the script for the transfer's direction, or the default when that
    // script is empty. Example: an IN reply carrying 100 bytes on a 64-byte request copies 64,
    // reports 64 and returns the reply's rc; an OUT reply with transferred 10 on 64 reports 10 and
    // records the first 10 bytes sent.
    static int sBulk(libusb_device_handle *, unsigned char endpoint, unsigned char *data,
                     int length, int *transferred, unsigned int timeout) {
        bool in = endpoint & LIBUSB_ENDPOINT_IN;
        std::deque<FakeReply> &script = in ? sCurrent->inReplies : sCurrent->outReplies;
        FakeReply reply = in ? FakeReply{LIBUSB_ERROR_TIMEOUT, 0, {}} : FakeReply{0, -1, {}};
        if (!script.empty()) {
            reply = script.front();
            script.pop_front();
        }
        FakeTransfer record{endpoint, length, timeout, {}};
        if (in) {
            int n = (int)reply.data.size() < length ? (int)reply.data.size() : length;
            if (n > 0)
                memcpy(data, reply.data.data(), (size_t)n);
            *transferred = n;
            record.data.assign(data, data + n);
        } else {
            int n = reply.transferred < 0 ? length : reply.transferred;
            *transferred = n;
            record.data.assign(data, data + n);
        }
        sCurrent->transfers.push_back(record);
        return reply.rc;
    }
    static int sClearHalt(libusb_device_handle *, unsigned char endpoint) {
        sCurrent->clearedEndpoints.push_back(endpoint);
        return sCurrent->clearHaltResult;
    }

    // Positional initialisation, so the entries must stay in the field order of
    // Corvantis_libusb_ops.
    static inline const Corvantis_libusb_ops sOps = {
        sInit,       sExit,   sGetDeviceList, sFreeDeviceList, sGetDeviceDescriptor,
        sOpen,       sClose,  sGetDevice,     sGetString,      sGetConfig,
        sFreeConfig, sClaim,  sRelease,       sBulk,           sClearHalt,
        nullptr,     nullptr, // no sysfs behind the scripted table
    };
};

#endif
