// The local firmware store: one folder per device, named by its serial number as "%08X",
// holding the device's BIRD files (BUILD ".bird") and its ".settings" file.
#ifndef _UpdaterStore_H_
#define _UpdaterStore_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "BirdFile.h"
#include "Corvantis2/common/aError.h"
#include "KeyValueStore.h"

typedef enum {
    STORE_ITEM_FILE = 0,
    STORE_ITEM_DIRECTORY = 1,
    STORE_ITEM_NONE = 2,
} store_item_t;

// One entry of the store: a device folder or a file in one, with its settings.
class UpdaterStoreItem {
public:
    UpdaterStoreItem();
    // Loads settings from basePath/name/".settings", creating that file when its folder exists.
    UpdaterStoreItem(const std::string &basePath, const std::string &name, store_item_t type);

    bool IsValid() const { return !basePath.empty() && !name.empty(); }
    // Whether the item's folder holds an entry of exactly that name.
    bool FileExists(const std::string &fileName) const;
    // Creates or truncates basePath/name/fileName with the bytes; aErrNotFound without data
    // or when the file does not open.
    aErr WriteFile(const std::string &fileName, const uint8_t *data, size_t length) const;
    // Puts a downloaded BIRD file into the item's folder under fileName, whole or not at all:
    // the bytes go to a temporary created exclusively (no link followed), are loaded as an
    // update would load them and only then renamed into place. Temporaries left by earlier
    // runs are removed first. aErrNone; aErrParse with the reason when the bytes are not a
    // usable BIRD file or hold another build than fileName names; aErrWrite (or the open's
    // code) with the reason when writing failed. Without firmwareRequired a file of loader
    // blocks only is usable (a recovery loader).
    aErr StoreBirdFile(const std::string &fileName, const uint8_t *data, size_t length,
                       std::string &reason, bool firmwareRequired = true) const;
    // Removes the hidden temporaries that runs killed in their write window left behind
    // (".NAME.PID.part", ".settings.tmp.PID.N" of processes no longer running).
    void RemoveStaleTemporaries() const;
    // The BIRD file basePath/name/fileName; throws std::runtime_error "Invalid bird <path>"
    // when it is missing or fails the quick check, "Failed to load bird data" when it does
    // not load.
    BirdFile ReadBirdFile(const std::string &fileName) const;
    // Sets the keys in the settings file as it is now on disk and saves it, under the
    // settings lock lockPath, so that keys another run saved meanwhile are kept. The record
    // in `settings` then holds the file as saved. aErrBusy when the lock stayed taken.
    aErr UpdateSettings(const std::map<std::string, std::string> &changes,
                        const std::string &lockPath);

    std::string basePath;
    std::string name;
    store_item_t type;
    KeyValueStore settings;
};

class UpdaterStore {
public:
    // The settings key under which a device's settings keep the SHA-256 of a stored file
    // ("SHA256_99528558.bird").
    static std::string DigestKey(const std::string &fileName) { return "SHA256_" + fileName; }

    // Creates the base folder when needed; throws std::runtime_error when that fails.
    explicit UpdaterStore(const std::string &basePath);

    const std::string &BasePath() const { return basePath; }

    // Ensures the device folder (throws as the constructor) and returns its item.
    UpdaterStoreItem AddDevice(uint32_t serial);
    UpdaterStoreItem AddDevice(const std::string &name);
    // Finds the entry of the base folder named exactly "%08X" of the serial, or the text.
    bool FindDevice(uint32_t serial, UpdaterStoreItem *item);
    bool FindDevice(const std::string &text, UpdaterStoreItem *item);
    // Appends one item per non-hidden entry of the device's folder; always true.
    bool FindLocalBuilds(uint32_t serial, std::vector<UpdaterStoreItem> &items);

private:
    std::string basePath;
};

#endif
