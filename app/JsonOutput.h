// --json: results as one JSON document on the standard output. While it is on, the lines
// the engine shows for information go to the error stream with its failures, so the
// standard output carries the document and nothing else.
#ifndef _JsonOutput_H_
#define _JsonOutput_H_

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "updater/Fingerprint.h"
#include "updater/Updater.h"
#include "updater/UpdaterDisplayInterface.h"

// The version of the documents' layout, in every document as "schema".
const int kJsonSchema = 1;

class JsonDisplay : public UpdaterDisplayInterface {
public:
    explicit JsonDisplay(UpdaterDisplayInterface &console) : console(console) {}

    // Progress drawing belongs to the terminal's standard output: none in this mode.
    void display_progress(bool) override {}
    void update_progress(double, const char *) override {}
    void update_spinner(bool, const char *) override {}
    void info_message(const char *text) override { console.error_message(text); }
    void error_message(const char *text) override {
        lastError = text;
        console.error_message(text);
    }

    // Writes the document, with an "error" member naming the last failure when `failed`.
    void emit(nlohmann::json document, bool failed);
    bool emitted() const { return documentWritten; }
    const std::string &lastErrorText() const { return lastError; }

private:
    UpdaterDisplayInterface &console;
    std::string lastError;
    bool documentWritten = false;
};

nlohmann::json _json_device_list(const std::vector<DeviceInfo> &list, int type);
nlohmann::json _json_builds(const std::map<std::string, std::string> &builds, unsigned serial,
                            bool local);
nlohmann::json _json_fingerprint(const Fingerprint &fingerprint);
nlohmann::json _json_jwt(const std::string &token, unsigned serial);
nlohmann::json _json_bird_check(const BirdCheck &check);
nlohmann::json _json_stored_device(unsigned serial, const StoredDeviceInfo &info);
// -G: the build stored (0: none).
nlohmann::json _json_download(unsigned serial, unsigned build);
nlohmann::json _json_app_version(const char *number, const char *date);
// A build number as a number; null for a text that is not one.
nlohmann::json _json_build(const std::string &text);
// {"code": number or null where only the name is known, "name": text}
nlohmann::json _json_model(int code, const std::string &name);

// "40F5849A"
std::string _json_serial(unsigned serial);
// {"text": "2.12.4", "major": 2, "minor": 12, "patch": 4}; numbers the text does not give
// are null.
nlohmann::json _json_version(const std::string &text);

#endif
