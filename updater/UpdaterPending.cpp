// Operations the engine does not carry: IsAvailable names them, and main tells the user
// instead of calling them.
#include <cstring>

#include "Updater.h"

namespace {
const char *const sPending[] = {
    "Recover_Firmware",
    "Get_Fingerprint",
};
} // namespace

bool Updater::IsAvailable(const char *operation) {
    for (const char *name : sPending)
        if (std::strcmp(name, operation) == 0)
            return false;
    return true;
}

bool Updater::Recover_Firmware(std::string, unsigned, unsigned, unsigned, std::string, bool) {
    return false;
}
bool Updater::Get_Fingerprint(Fingerprint &, std::string, unsigned, std::string, unsigned, bool) {
    return false;
}
