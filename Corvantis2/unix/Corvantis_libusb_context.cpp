#include "Corvantis_libusb_context.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "Corvantis2/common/aDebug.h"

static const Corvantis_libusb_ops sRealOps = {
    libusb_init,
    libusb_exit,
    libusb_get_device_list,
    libusb_free_device_list,
    libusb_get_device_descriptor,
    libusb_open,
    libusb_close,
    libusb_get_device,
    libusb_get_string_descriptor_ascii,
    libusb_get_config_descriptor,
    libusb_free_config_descriptor,
    libusb_claim_interface,
    libusb_release_interface,
    libusb_bulk_transfer,
    libusb_clear_halt,
    libusb_get_bus_number,
    libusb_get_port_numbers,
};

static std::atomic<const Corvantis_libusb_ops *> sOps{&sRealOps};
static std::mutex sContextMutex;
static libusb_context *sContext = nullptr;

const Corvantis_libusb_ops *Corvantis_libusb() {
    return sOps.load();
}

void Corvantis_libusb_set_ops(const Corvantis_libusb_ops *ops) {
    std::lock_guard<std::mutex> hold(sContextMutex);
    if (sContext) {
        sOps.load()->exit(sContext);
        sContext = nullptr;
    }
    sOps.store(ops ? ops : &sRealOps);
}

// Starting libusb may fail for a moment: its event monitor binds a socket, and where several
// programs start at once the bind can find the address taken. A few tries, a little apart,
// keep such a moment from reading as "no module on USB".
static const int kInitTries = 5;
static const int kInitPauseMs = 10;

libusb_context *Corvantis_libusb_context() {
    std::lock_guard<std::mutex> hold(sContextMutex);
    for (int attempt = 1; !sContext && attempt <= kInitTries; ++attempt) {
        libusb_context *context = nullptr;
        int rc = sOps.load()->init(&context);
        if (rc == LIBUSB_SUCCESS) {
            sContext = context;
            break;
        }
        aDEBUG_TRACE(aDEBUG_USB, "libusb_init failed (%d), attempt %d\n", rc, attempt);
        if (attempt < kInitTries)
            std::this_thread::sleep_for(std::chrono::milliseconds(kInitPauseMs * attempt));
    }
    return sContext;
}

void Corvantis_libusb_init() {
    (void)Corvantis_libusb_context();
}

void Corvantis_libusb_exit() {
    std::lock_guard<std::mutex> hold(sContextMutex);
    if (sContext) {
        sOps.load()->exit(sContext);
        sContext = nullptr;
    }
}
