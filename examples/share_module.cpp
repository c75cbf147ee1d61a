// share_module: two processes use one module at the same time. The first connects to the
// module directly; the device library puts a sharing server in front of the link (loopback
// only). The second, started once the first is connected, asks for the same serial number
// with the sharing-server kind of link, finds the first one's server by the local discovery
// query and reaches the module through it.
//
//   share_module -s SERIAL [-a ADDRESS:PORT]
//
//   -s SERIAL        serial number, hexadecimal
//   -a ADDRESS:PORT  the module's TCP/IP address (without it: USB)
//
// The second process is forked before the first touches the library, so each has a library
// of its own, exactly like two separate programs.
#include <arpa/inet.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Corvantis2/common/aError.h"
#include "Corvantis2/objects/Module.h"
#include "Corvantis2/objects/SystemClass.h"

using namespace Veltrona::Corvantis;

namespace {

aErr connectDirectly(Module &module, uint32_t serial, const char *address) {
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

// Reads the module's serial number and uptime and prints them with the process's role.
int report(Module &module, const char *role) {
    SystemClass system;
    system.init(&module, 0);
    uint32_t serial = 0;
    uint32_t uptime = 0;
    aErr err = system.getSerialNumber(&serial);
    if (err == aErrNone)
        err = system.getUptime(&uptime);
    if (err != aErrNone) {
        fprintf(stderr, "%s: could not read the module: %s\n", role, aError_GetErrorText(err));
        return 1;
    }
    linkSpec spec;
    module.getLinkSpecifier(&spec);
    if (isAFABRIC(spec.type))
        printf("%s: %08X through the sharing server on port %u\n", role, serial,
               (unsigned)spec.ip_port);
    else
        printf("%s: %08X directly\n", role, serial);
    return 0;
}

// The second process: waits until the first one is connected, then shares its module.
int second(int ready, uint32_t serial) {
    char byte = 0;
    if (read(ready, &byte, 1) != 1 || byte != 'c')
        return 1;
    Module module(0, 0);
    aFabricConfig config;
    module.getConfig(&config);
    config.fallback = false; // only through the server, never a second direct link
    module.setConfig(config);
    aErr err = module.connect(AFABRIC, serial);
    if (err != aErrNone) {
        fprintf(stderr, "second: no sharing server for %08X: %s\n", serial,
                aError_GetErrorText(err));
        return 1;
    }
    int result = report(module, "second");
    module.disconnect();
    return result;
}

} // namespace

int main(int argc, char **argv) {
    uint32_t serial = 0;
    const char *address = nullptr;
    int c;
    while ((c = getopt(argc, argv, "s:a:")) != -1) {
        if (c == 's')
            serial = static_cast<uint32_t>(strtoul(optarg, nullptr, 16));
        else if (c == 'a')
            address = optarg;
        else
            serial = 0;
    }
    if (serial == 0) {
        fprintf(stderr, "usage: share_module -s SERIAL [-a ADDRESS:PORT]\n");
        return 2;
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);
    int pipeEnds[2];
    if (pipe(pipeEnds) != 0)
        return 1;
    pid_t child = fork();
    if (child < 0)
        return 1;
    if (child == 0) {
        close(pipeEnds[1]);
        _exit(second(pipeEnds[0], serial));
    }
    close(pipeEnds[0]);

    Module module(0, 0);
    aErr err = connectDirectly(module, serial, address);
    if (err != aErrNone) {
        fprintf(stderr, "first: could not connect to %08X: %s\n", serial, aError_GetErrorText(err));
        close(pipeEnds[1]);
        waitpid(child, nullptr, 0);
        return 1;
    }
    int result = report(module, "first");
    // Tell the second process to connect, and serve the module until it is done.
    if (write(pipeEnds[1], "c", 1) != 1)
        result = 1;
    close(pipeEnds[1]);
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        result = 1;
    if (result == 0 && report(module, "first") != 0)
        result = 1;
    module.disconnect();
    return result;
}
