#include "zSysInterruptHandler.h"

#include <csignal>
#include <czmq.h>
#include <mutex>
#include <unistd.h>

namespace {
std::mutex sLock;
std::once_flag sInitOnce;
bool sRaised = false; // guarded by sLock: SIGINT is passed on once per process
} // namespace

void zSysInterruptHandler_process() {
    if (!zsys_interrupted)
        return;
    std::lock_guard<std::mutex> guard(sLock);
    if (sRaised)
        return;
    sRaised = true;
    // With CZMQ's handler out of the way the program's own disposition (by default: end the
    // process) sees the signal.
    zsys_handler_set(nullptr);
    kill(getpid(), SIGINT);
    zsys_handler_reset();
}

void zSysInterruptHandler_init() {
    std::call_once(sInitOnce, [] { zsys_init(); });
}
