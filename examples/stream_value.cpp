// stream_value: subscribes to one value of a module (the system entity's uptime) and lets the
// device library hand every sample to a callback for a number of seconds.
//
//   stream_value -s SERIAL [-a ADDRESS:PORT] [-t SECONDS]
//
//   -s SERIAL        serial number, hexadecimal
//   -a ADDRESS:PORT  the module's TCP/IP address (without it: USB)
//   -t SECONDS       how long to listen (default 2)
//
// The callback runs on the link's callback thread, never on the caller's: it only counts and
// keeps the last value, which the main thread reads when the time is up.
#include <arpa/inet.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "Corvantis2/common/aError.h"
#include "Corvantis2/objects/Module.h"
#include "Corvantis2/objects/SystemClass.h"

using namespace Veltrona::Corvantis;

namespace {

struct Samples {
    std::atomic<long> count{0};
    std::atomic<uint32_t> last{0};
};

// Runs on the link's callback thread with a copy of each stream packet.
uint8_t onSample(const aPacket *packet, void *reference) {
    auto *samples = static_cast<Samples *>(reference);
    uint32_t value = 0;
    if (Link::getStreamSample(packet, nullptr, &value, nullptr) != aErrNone)
        return 0;
    if (samples->count++ < 3)
        printf("sample: %u\n", value);
    samples->last = value;
    return 0;
}

aErr connectModule(Module &module, uint32_t serial, const char *address) {
    if (!address)
        return module.connect(USB, serial);
    std::string text = address;
    size_t colon = text.find(':');
    linkSpec spec;
    memset(&spec, 0, sizeof spec);
    if (colon == std::string::npos ||
        inet_pton(AF_INET, text.substr(0, colon).c_str(), &spec.ip_address) != 1)
        return aErrParam;
    spec.type = TCPIP;
    spec.serial_num = serial;
    spec.ip_port = static_cast<uint32_t>(atoi(text.c_str() + colon + 1));
    return module.connectFromSpec(spec);
}

} // namespace

int main(int argc, char **argv) {
    uint32_t serial = 0;
    const char *address = nullptr;
    int seconds = 2;
    int c;
    while ((c = getopt(argc, argv, "s:a:t:")) != -1) {
        if (c == 's')
            serial = static_cast<uint32_t>(strtoul(optarg, nullptr, 16));
        else if (c == 'a')
            address = optarg;
        else if (c == 't')
            seconds = atoi(optarg);
        else
            serial = 0;
    }
    if (serial == 0) {
        fprintf(stderr, "usage: stream_value -s SERIAL [-a ADDRESS:PORT] [-t SECONDS]\n");
        return 2;
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);

    Module module(0, 0);
    aErr err = connectModule(module, serial, address);
    if (err != aErrNone) {
        fprintf(stderr, "Could not connect to %08X: %s\n", serial, aError_GetErrorText(err));
        return 1;
    }
    SystemClass system;
    system.init(&module, 0);
    Samples samples;
    err = system.registerOptionCallback(systemUptime, true, onSample, &samples);
    if (err != aErrNone) {
        fprintf(stderr, "Could not subscribe: %s\n", aError_GetErrorText(err));
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    // Unsubscribing stops the callbacks before it returns.
    system.registerOptionCallback(systemUptime, false, nullptr, nullptr);
    printf("samples: %ld\nlast: %u\n", samples.count.load(), samples.last.load());
    module.disconnect();
    return samples.count > 0 ? 0 : 1;
}
