// The bare costs of a module on a USB bus, through libusb alone, without the device library:
// a round trip (a 26-byte echo request written with one bulk transfer and its answer read back
// with bulk transfers) and a write of a packet that draws no answer (route control). The
// baseline of tests/bench/usb_update_bench.py on the simulated bus.
//   usb_echo_probe VENDOR_ID SERIAL [ROUNDS, default 300] [ADDRESS, default 6]
// Prints "bare_us=N write_us=M write_reading_us=R" (mean microseconds of each; the last is a
// write while another thread keeps a read pending); exit 1 on a failure.
#include <libusb-1.0/libusb.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

namespace {

const uint8_t kDebugCommand = 0x17;
const unsigned kTimeoutMS = 2000;

struct Endpoints {
    int interface = -1;
    uint8_t out = 0, in = 0;
};

// The first interface with a bulk endpoint each way.
Endpoints sFindEndpoints(libusb_device *device) {
    Endpoints found;
    libusb_config_descriptor *config = nullptr;
    if (libusb_get_active_config_descriptor(device, &config) != 0)
        return found;
    for (int i = 0; i < config->bNumInterfaces && found.interface < 0; ++i) {
        if (config->interface[i].num_altsetting < 1)
            continue;
        const libusb_interface_descriptor &setting = config->interface[i].altsetting[0];
        Endpoints here;
        for (int e = 0; e < setting.bNumEndpoints; ++e) {
            const libusb_endpoint_descriptor &endpoint = setting.endpoint[e];
            if ((endpoint.bmAttributes & 3) != LIBUSB_TRANSFER_TYPE_BULK)
                continue;
            if (endpoint.bEndpointAddress & LIBUSB_ENDPOINT_IN)
                here.in = endpoint.bEndpointAddress;
            else
                here.out = endpoint.bEndpointAddress;
        }
        if (here.in && here.out) {
            here.interface = setting.bInterfaceNumber;
            found = here;
        }
    }
    libusb_free_config_descriptor(config);
    return found;
}

// The module with the vendor identifier and serial number text, opened; null when absent.
libusb_device_handle *sOpen(libusb_context *usb, int vendor, const char *serial) {
    libusb_device **list = nullptr;
    ssize_t count = libusb_get_device_list(usb, &list);
    libusb_device_handle *match = nullptr;
    for (ssize_t i = 0; i < count && match == nullptr; ++i) {
        libusb_device_descriptor descriptor;
        if (libusb_get_device_descriptor(list[i], &descriptor) != 0 ||
            descriptor.idVendor != vendor)
            continue;
        libusb_device_handle *handle = nullptr;
        if (libusb_open(list[i], &handle) != 0)
            continue;
        unsigned char text[64] = "";
        if (descriptor.iSerialNumber &&
            libusb_get_string_descriptor_ascii(handle, descriptor.iSerialNumber, text,
                                               sizeof text) > 0 &&
            strcasecmp(reinterpret_cast<char *>(text), serial) == 0)
            match = handle;
        else
            libusb_close(handle);
    }
    libusb_free_device_list(list, 1);
    return match;
}

bool sEcho(libusb_device_handle *handle, const Endpoints &ends, uint8_t address, int round) {
    uint8_t request[29] = {address, 27, kDebugCommand};
    for (int i = 0; i < 26; ++i)
        request[3 + i] = static_cast<uint8_t>(i * 13 + round);
    int sent = 0;
    if (libusb_bulk_transfer(handle, ends.out, request, sizeof request, &sent, kTimeoutMS) != 0 ||
        sent != (int)sizeof request)
        return false;
    // Packets (address, length, data) until the echo; a module's heartbeats may come first.
    uint8_t reply[256];
    int got = 0;
    for (;;) {
        while (got >= 2 && got >= 2 + reply[1]) {
            const int length = 2 + reply[1];
            if (length == (int)sizeof request)
                return memcmp(reply, request, sizeof request) == 0;
            memmove(reply, reply + length, got - length);
            got -= length;
        }
        int n = 0;
        int rc = libusb_bulk_transfer(handle, ends.in, reply + got, 64, &n, kTimeoutMS);
        if (rc != 0 && !(rc == LIBUSB_ERROR_TIMEOUT && n > 0))
            return false;
        got += n;
    }
}

// A route control packet: the module takes it without an answer.
bool sWrite(libusb_device_handle *handle, const Endpoints &ends) {
    uint8_t packet[3] = {0xAF, 1, 0};
    int sent = 0;
    return libusb_bulk_transfer(handle, ends.out, packet, sizeof packet, &sent, kTimeoutMS) == 0 &&
           sent == (int)sizeof packet;
}

double sMicrosSince(std::chrono::steady_clock::time_point start, int count) {
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
               .count() /
           count;
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: usb_echo_probe VENDOR_ID SERIAL [ROUNDS] [ADDRESS]\n");
        return 2;
    }
    const int vendor = (int)strtol(argv[1], nullptr, 16);
    const int rounds = argc > 3 ? atoi(argv[3]) : 300;
    const uint8_t address = static_cast<uint8_t>(argc > 4 ? atoi(argv[4]) : 6);
    libusb_context *usb = nullptr;
    if (libusb_init(&usb) != 0) {
        fprintf(stderr, "no USB\n");
        return 1;
    }
    std::unique_ptr<libusb_context, void (*)(libusb_context *)> context(usb, libusb_exit);
    libusb_device_handle *handle = sOpen(usb, vendor, argv[2]);
    if (handle == nullptr) {
        fprintf(stderr, "no module %s on the bus\n", argv[2]);
        return 1;
    }
    std::unique_ptr<libusb_device_handle, void (*)(libusb_device_handle *)> open(handle,
                                                                                 libusb_close);
    const Endpoints ends = sFindEndpoints(libusb_get_device(handle));
    if (ends.interface < 0 || libusb_claim_interface(handle, ends.interface) != 0) {
        fprintf(stderr, "no bulk interface\n");
        return 1;
    }
    for (int i = 0; i < 20; ++i) // warm-up
        if (!sEcho(handle, ends, address, i)) {
            fprintf(stderr, "the module does not echo\n");
            return 1;
        }
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; ++i)
        if (!sEcho(handle, ends, address, i)) {
            fprintf(stderr, "echo %d failed\n", i);
            return 1;
        }
    const double echoUs = sMicrosSince(start, rounds);
    start = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; ++i)
        if (!sWrite(handle, ends)) {
            fprintf(stderr, "write %d failed\n", i);
            return 1;
        }
    const double writeUs = sMicrosSince(start, rounds);
    // The same writes while another thread keeps a read pending, as the device library's
    // reader does.
    std::atomic<bool> reading{true};
    std::thread reader([&] {
        uint8_t in[64];
        while (reading.load()) {
            int n = 0;
            libusb_bulk_transfer(handle, ends.in, in, sizeof in, &n, 100);
        }
    });
    start = std::chrono::steady_clock::now();
    bool written = true;
    for (int i = 0; i < rounds && written; ++i)
        written = sWrite(handle, ends);
    const double writeReadingUs = sMicrosSince(start, rounds);
    reading = false;
    reader.join();
    if (!written) {
        fprintf(stderr, "write with a pending read failed\n");
        return 1;
    }
    libusb_release_interface(handle, ends.interface);
    printf("bare_us=%.1f write_us=%.1f write_reading_us=%.1f\n", echoUs, writeUs, writeReadingUs);
    return 0;
}
