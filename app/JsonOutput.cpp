/*
 * Turns each command's result into one nlohmann::json object and writes it through
 * JsonDisplay::emit. Every builder sets "command" to the command's name and relies on shared
 * shapes: _json_serial for eight-digit hex serials, _json_version for version texts split into
 * numbers, _json_build for build texts and _json_model for a model's code and name. Members
 * without a value are mostly present as null rather than left out. emit stamps the schema number
 * and, on failure, the last error text, then prints the indented document as a single message on
 * the console.
 */
#include "JsonOutput.h"

#include <cstdio>

using nlohmann::json;

namespace {

// Any transport code other than the three named ones yields "unknown".
const char *sTransportName(uint32_t type) {
    switch (type) {
    case USB:
        return "USB";
    case TCPIP:
        return "TCPIP";
    case SERIAL:
        return "serial";
    default:
        return "unknown";
    }
}

// Builds one discovered device's entry; module, router and model are cut to their low byte, and
// the version appears both as "major.minor.patch" text and as the three numbers.
json sDevice(const DeviceInfo &device) {
    const linkSpec &spec = device.spec;
    char versionText[48];
    snprintf(versionText, sizeof(versionText), "%d.%d.%u", (int)device.versionMajor,
             (int)device.versionMinor, (unsigned)device.versionPatch);
    json entry = {
        {"serial", _json_serial(spec.serial_num)},
        {"module", spec.module & 0xFF},
        {"router", spec.router & 0xFF},
        {"model", _json_model(spec.model & 0xFF, Updater::ModelName(spec.model))},
        {"version",
         {{"text", versionText},
          {"major", device.versionMajor},
          {"minor", device.versionMinor},
          {"patch", device.versionPatch}}},
        {"build", device.build},
        {"transport", sTransportName(spec.type)},
        {"address", nullptr},
        {"name", device.deviceName},
        {"loader", device.loader},
        {"error", {{"code", (unsigned)device.error}, {"name", Updater::ErrorName(device.error)}}},
    };
    // "address" stays null for other transports, and only TCPIP devices get a "port" member,
    // masked to 16 bits.
    if (spec.type == TCPIP) {
        // The address lies in the record most significant byte first (network order).
        const unsigned char *a = reinterpret_cast<const unsigned char *>(&spec.ip_address);
        char ip[20];
        snprintf(ip, sizeof(ip), "%d.%d.%d.%d", a[0], a[1], a[2], a[3]);
        entry["address"] = ip;
        entry["port"] = spec.ip_port & 0xFFFF;
    }
    return entry;
}

} // namespace

// `document` arrives by value, so adding "schema" and "error" leaves the caller's object
// untouched; the error text is whatever error_message last received, or "failed" when none was
// shown.
void JsonDisplay::emit(json document, bool failed) {
    // Readers check this before they read further; it grows when a member changes meaning.
    document["schema"] = kJsonSchema;
    if (failed)
        document["error"] = lastError.empty() ? std::string("failed") : lastError;
    // Texts come from the command line, the store, BIRD files and the server, in any bytes;
    // a byte that is not UTF-8 becomes U+FFFD, so the document is always valid JSON.
    console.info_message(document.dump(2, ' ', false, json::error_handler_t::replace).c_str());
    // Set after the write, so emitted() tells the caller a document is already out.
    documentWritten = true;
}

std::string _json_serial(unsigned serial) {
    char text[12];
    // Eight hex digits and the terminator fit in the 12-byte buffer.
    snprintf(text, sizeof(text), "%08X", serial);
    return text;
}

// Splits at dots into at most three numbers. For "2.12.4": "2" ends at index 1, "12" at index 4,
// and the last part runs to the end, giving 2, 12 and 4. The first part that is empty, not all
// digits or longer than nine digits stops the walk, so "2.x" gives major 2 with minor and patch
// null, and an empty text leaves all three null. Nine digits keep stoul from overflowing; anything
// after a third number is ignored.
json _json_version(const std::string &text) {
    json version = {{"text", text}, {"major", nullptr}, {"minor", nullptr}, {"patch", nullptr}};
    const char *keys[] = {"major", "minor", "patch"};
    size_t start = 0;
    for (const char *key : keys) {
        size_t end = text.find('.', start);
        // With `end` at npos the length passed is npos, which takes the rest of the text.
        std::string part = text.substr(start, end == std::string::npos ? end : end - start);
        if (part.empty() || part.size() > 9 ||
            part.find_first_not_of("0123456789") != std::string::npos)
            break;
        version[key] = std::stoul(part);
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return version;
}

json _json_device_list(const std::vector<DeviceInfo> &list, int type) {
    json devices = json::array();
    for (const DeviceInfo &device : list)
        devices.push_back(sDevice(device));
    return {{"command", "discover"},
            {"transport", type == USB     ? "USB"
                          : type == TCPIP ? "TCPIP"
                                          : "Unknown"},
            {"devices", devices}};
}

// At most ten digits cannot overflow stoull; a value above 32 bits, such as "9999999999", still
// comes back null, as do an empty text and any non-digit.
json _json_build(const std::string &text) {
    if (text.empty() || text.size() > 10 ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return nullptr;
    unsigned long long value = std::stoull(text);
    return value > 0xFFFFFFFFull ? json(nullptr) : json(value);
}

// A negative code stands for "name only" and becomes null; _json_bird_check passes -1.
json _json_model(int code, const std::string &name) {
    return {{"code", code < 0 ? json(nullptr) : json(code)}, {"name", name}};
}

// Builds follow the order of Updater::SortBuilds; each keeps its build text as a number or null
// and its version parsed by _json_version.
json _json_builds(const std::map<std::string, std::string> &builds, unsigned serial, bool local) {
    json list = json::array();
    for (const auto &entry : Updater::SortBuilds(builds))
        list.push_back(
            {{"build", _json_build(entry.first)}, {"version", _json_version(entry.second)}});
    return {{"command", local ? "list-local" : "list-builds"},
            {"serial", _json_serial(serial)},
            {"builds", list}};
}

json _json_fingerprint(const Fingerprint &fingerprint) {
    json words = json::array(), texts = json::array();
    // Each word goes out twice at the same index: as a number in "words" and as its eight-digit
    // hex text in "fingerprint".
    for (uint32_t word : fingerprint.words) {
        words.push_back(word);
        texts.push_back(_json_serial(word));
    }
    return {{"command", "fingerprint"}, {"fingerprint", texts}, {"words", words}};
}

json _json_jwt(const std::string &token, unsigned serial) {
    json document = {{"command", "jwt"}, {"serial", _json_serial(serial)}, {"token", nullptr}};
    // An empty token leaves "token" null.
    if (!token.empty())
        document["token"] = token;
    return document;
}

// Members grow with how far the check got: "size" only after the file opened, "format_version"
// only once verified, and the block details only once loaded. "usable" stays false on the early
// return and becomes true only when the loaded file has no problem text.
json _json_bird_check(const BirdCheck &check) {
    json document = {{"command", "check"},         {"file", check.path},     {"size", nullptr},
                     {"verified", check.verified}, {"loaded", check.loaded}, {"usable", false}};
    if (check.opened)
        document["size"] = check.size;
    if (check.verified)
        document["format_version"] =
            std::to_string(check.formatMajor) + "." + std::to_string(check.formatMinor);
    if (!check.loaded)
        return document;
    document["data_size"] = check.dataSize;
    document["identity"] = nullptr;
    if (check.hasIdentity)
        document["identity"] = {{"build", check.build},
                                {"version", _json_version(check.version)},
                                {"serial", _json_serial(check.serial)},
                                {"model", _json_model(-1, check.model)}};
    document["block_count"] = check.blockCount;
    json blocks = json::array();
    for (const BirdCheckBlock &block : check.blocks)
        blocks.push_back({{"type", {{"code", block.type}, {"name", block.typeName}}},
                          {"flags", block.flags},
                          {"length", block.length},
                          {"detail", block.detail}});
    document["blocks"] = blocks;
    document["checksum"] = _json_serial(check.checksum);
    document["sha256"] = check.sha256;
    document["usable"] = check.problem.empty();
    return document;
}

json _json_stored_device(unsigned serial, const StoredDeviceInfo &info) {
    json document = {{"command", "info"}, {"serial", _json_serial(serial)}};
    // An unknown device gives only the command and serial, without "folder" or "bird_files".
    if (!info.found)
        return document;
    document["folder"] = info.folder;
    document["settings"] = nullptr;
    // Three settings cases: a read failure adds "settings_error" and leaves "settings" null,
    // readable settings become an object, and no settings file leaves null.
    if (!info.settingsFailure.empty()) {
        document["settings_error"] = info.settingsFailure;
    } else if (info.hasSettings) {
        document["settings"] = json::object();
        for (const auto &entry : info.settings)
            document["settings"][entry.first] = entry.second;
    }
    json files = json::array();
    for (const StoredBirdFile &file : info.birdFiles) {
        json entry = {
            {"file", file.name}, {"valid", file.valid}, {"build", nullptr}, {"version", nullptr}};
        // Invalid files keep null build and version.
        if (file.valid) {
            entry["build"] = file.build;
            entry["version"] = _json_version(file.version);
        }
        files.push_back(entry);
    }
    document["bird_files"] = files;
    return document;
}

// Build 0 means nothing was stored and becomes null.
json _json_download(unsigned serial, unsigned build) {
    return {{"command", "download"},
            {"serial", _json_serial(serial)},
            {"build", build ? json(build) : json(nullptr)}};
}

json _json_app_version(const char *number, const char *date) {
    return {{"command", "version"}, {"version", _json_version(number)}, {"date", date}};
}
