// module_info: connects to one module by serial number with the device library's default
// networking, prints what the module says about itself, and tells whether it reached the
// module directly or through another program's sharing server.
//
//   module_info -s SERIAL [-a ADDRESS:PORT] [-r COUNT] [-t SECONDS] [-S SECONDS] [-R]
//
//   -s SERIAL        serial number, hexadecimal
//   -a ADDRESS:PORT  the module's TCP/IP address (without it: USB)
//   -r COUNT         read serial number, model, version and name COUNT times more and check
//                    that every answer is the same as the first
//   -t SECONDS       stay connected that long (other programs can share the module meanwhile)
//   -S SECONDS       subscribe to the module's uptime stream that long and print the samples
//   -R               when the connection is lost during -r, connect again and go on
#include <arpa/inet.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "Corvantis2/common/aError.h"
#include "Corvantis2/common/aUEI.h"
#include "Corvantis2/common/discover.h"
#include "Corvantis2/objects/Module.h"
#include "Corvantis2/objects/SystemClass.h"

using namespace Veltrona::Corvantis;

namespace {

struct Options {
    uint32_t serial = 0;
    bool tcp = false;
    uint32_t address = 0; // network order
    uint16_t port = 0;
    long reads = 0;
    int holdSeconds = 0;
    int streamSeconds = 0;
    bool reconnect = false;
};

struct Identity {
    uint32_t serial = 0;
    uint8_t model = 0;
    uint32_t version = 0;
    std::string name;
    bool operator==(const Identity &o) const {
        return serial == o.serial && model == o.model && version == o.version && name == o.name;
    }
};

bool parseOptions(int argc, char **argv, Options *o) {
    int c;
    while ((c = getopt(argc, argv, "s:a:r:t:S:R")) != -1) {
        switch (c) {
        case 's':
            o->serial = static_cast<uint32_t>(strtoul(optarg, nullptr, 16));
            break;
        case 'a': {
            std::string text = optarg;
            size_t colon = text.find(':');
            if (colon == std::string::npos ||
                inet_pton(AF_INET, text.substr(0, colon).c_str(), &o->address) != 1)
                return false;
            o->port = static_cast<uint16_t>(atoi(text.c_str() + colon + 1));
            o->tcp = true;
            break;
        }
        case 'r':
            o->reads = atol(optarg);
            break;
        case 't':
            o->holdSeconds = atoi(optarg);
            break;
        case 'S':
            o->streamSeconds = atoi(optarg);
            break;
        case 'R':
            o->reconnect = true;
            break;
        default:
            return false;
        }
    }
    return o->serial != 0;
}

// First a sharing server that another program runs for this module; else the module itself
// (and this program then serves it to others).
aErr connectModule(Module &module, const Options &o) {
    aFabricConfig config;
    module.getConfig(&config);
    aFabricConfig noFallback = config;
    noFallback.fallback = false;
    module.setConfig(noFallback);
    aErr err = module.connect(AFABRIC, o.serial);
    module.setConfig(config);
    if (err == aErrNone)
        return err;
    if (!o.tcp)
        return module.connect(USB, o.serial);
    linkSpec spec;
    memset(&spec, 0, sizeof spec);
    spec.type = TCPIP;
    spec.serial_num = o.serial;
    spec.ip_address = o.address;
    spec.ip_port = o.port;
    return module.connectFromSpec(spec);
}

aErr readIdentity(Module &module, Identity *id) {
    SystemClass system;
    system.init(&module, 0);
    aErr err = system.getSerialNumber(&id->serial);
    if (err == aErrNone)
        err = system.getModel(&id->model);
    if (err == aErrNone)
        err = system.getVersion(&id->version);
    uint8_t name[256];
    size_t count = 0;
    if (err == aErrNone)
        err = system.getName(name, sizeof name, &count);
    if (err == aErrNone)
        id->name.assign(reinterpret_cast<char *>(name), count);
    return err;
}

void printRoute(Module &module) {
    linkSpec spec;
    if (module.getLinkSpecifier(&spec) != aErrNone)
        return;
    if (isAFABRIC(spec.type)) {
        char text[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &spec.ip_address, text, sizeof text);
        printf("route: through another program's sharing server at %s:%u\n", text,
               (unsigned)spec.ip_port);
    } else {
        printf("route: direct\n");
    }
}

// Asks the module to stream its uptime and prints the samples that arrive meanwhile.
void streamUptime(Module &module, int seconds) {
    const uint8_t address = module.getModuleAddress();
    const uint8_t enable[] = {0x81, 0x20, address, 0x03, 22, 0};
    module.getLink()->sendPacket(address, 0x5D, sizeof enable, enable);
    long samples = 0;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
        uint8_t match[3] = {0x03, 22, 0x40};
        uint8_t length = sizeof match;
        uint8_t data[28];
        if (module.getLink()->receivePacket(address, match, &length, data) != aErrNone ||
            length != 17)
            continue;
        if (samples++ < 3)
            printf("uptime sample: %u\n", aUEI_RetrieveInt(data + 12));
    }
    const uint8_t disable[] = {0x82, 0x20, address, 0x03, 22, 0};
    module.getLink()->sendPacket(address, 0x5D, sizeof disable, disable);
    printf("stream samples: %ld\n", samples);
}

} // namespace

int main(int argc, char **argv) {
    Options o;
    if (!parseOptions(argc, argv, &o)) {
        fprintf(stderr, "usage: module_info -s SERIAL [-a ADDRESS:PORT] [-r COUNT] [-t SECONDS] "
                        "[-S SECONDS] [-R]\n");
        return 2;
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);
    Module module(0, 0);
    aErr err = connectModule(module, o);
    if (err != aErrNone) {
        fprintf(stderr, "Could not connect to %08X: %s\n", o.serial, aError_GetErrorText(err));
        return 1;
    }
    Identity first;
    err = readIdentity(module, &first);
    if (err != aErrNone) {
        fprintf(stderr, "Could not read the system entity: %s\n", aError_GetErrorText(err));
        return 1;
    }
    printf("serial: %08X\nmodel: %u\nversion: %08X\nname: %s\n", first.serial, first.model,
           first.version, first.name.c_str());
    printRoute(module);
    long good = 0;
    for (long i = 0; i < o.reads; ++i) {
        Identity again;
        err = readIdentity(module, &again);
        if (err == aErrNone && !(again == first)) {
            fprintf(stderr, "read %ld: a different answer\n", i);
            return 1;
        }
        if (err == aErrNone) {
            ++good;
            continue;
        }
        printf("connection lost after %ld reads: %s\n", good, aError_GetErrorText(err));
        if (!o.reconnect)
            return 1;
        module.disconnect();
        err = connectModule(module, o);
        if (err != aErrNone) {
            fprintf(stderr, "Could not connect again: %s\n", aError_GetErrorText(err));
            return 1;
        }
        printf("connected again\n");
        printRoute(module);
        o.reconnect = false;
    }
    if (o.reads > 0)
        printf("reads: %ld correct\n", good);
    if (o.streamSeconds > 0)
        streamUptime(module, o.streamSeconds);
    if (o.holdSeconds > 0)
        std::this_thread::sleep_for(std::chrono::seconds(o.holdSeconds));
    printf("done\n");
    return 0;
}
