/*
 * Sends each update-server request as an HTTP GET with an "op" parameter, accepts only status 200
 * with a first answer line starting "ok", and then hands the remaining lines to a matching Parse
 * method. Each public request builds its parameter map, runs it through sRequest, then parses; the
 * Parse methods also work on lines obtained elsewhere. SetTransport writes the CA file and total
 * time-out into HTTPRequest's process-wide settings, which every later request reads. Build lists
 * come back keyed by build number and can be ordered by their three-part version with
 * SortBuildsByVersion.
 */
#include "UpdateServerRequest.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "HTTPRequest.h"
#include "log/Log.h"

#ifndef UPDATER_SERVER_HOST
#define UPDATER_SERVER_HOST "updates.veltrona.example"
#endif

namespace {

using Params = std::map<std::string, std::string>;

// The serial as eight upper-case hex digits, zero-padded: 0x1A2B gives "00001A2B".
std::string sHex8(unsigned value) {
    char text[16];
    snprintf(text, sizeof(text), "%08X", value);
    return text;
}

// Non-empty pieces of the text between any of the separator characters.
std::vector<std::string> sTokens(const std::string &text, const char *separators) {
    std::vector<std::string> pieces;
    size_t pos = 0;
    while (true) {
        size_t start = text.find_first_not_of(separators, pos);
        if (start == std::string::npos)
            break;
        size_t end = text.find_first_of(separators, start);
        // With no separator after start, substr(start, npos) takes the rest of the text; for
        // "a;;b;" and ";" the pieces are "a" and "b".
        pieces.push_back(text.substr(start, end == std::string::npos ? end : end - start));
        if (end == std::string::npos)
            break;
        pos = end;
    }
    return pieces;
}

// Decimal digits only, and a value that fits 32 bits.
bool sIsBuildNumber(const std::string &text) {
    // The ten-digit cap keeps stoull from seeing longer text, so it cannot throw here;
    // "4294967295" passes, "4294967296" fails the final comparison.
    if (text.empty() || text.size() > 10 ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    return std::stoull(text) <= 0xFFFFFFFFull;
}

// With neither CR nor LF, find_first_of returns npos and the whole line is kept.
std::string sCutLineEnd(const std::string &line) {
    return line.substr(0, line.find_first_of("\r\n"));
}

// Performs the request and checks status and the "ok" line. On success `lines` holds the
// answer's non-empty lines, "ok" line first.
bool sRequest(const char *name, const char *url, const Params &params,
              std::vector<std::string> &lines, std::string *why,
              size_t maxBytes = UpdateServerRequest::kMaxAnswerBytes) {
    // HTTPRequest::GET returns by value, so this empty response is only a placeholder that is
    // overwritten on success.
    HTTPResponse response("");
    // Cleared first so that a success, or a failure found below, leaves why empty.
    if (why)
        why->clear();
    try {
        response =
            HTTPRequest::GET(url ? url : UpdateServerRequest::DefaultURL(), params, maxBytes);
    } catch (const std::exception &e) {
        Log::log(DEBUG_ServerComm, "%s ==> [%s]\n", name, e.what());
        if (why)
            *why = e.what();
        return false;
    }
    // Any status other than 200 fails with why left empty; the body is only logged.
    if (response.get_status() != 200) {
        if (std::string(name) == "ping")
            Log::log(DEBUG_ServerComm, "PING ==> [%d] [%s]\n",
                     static_cast<int>(response.get_status()), response.get_response());
        else
            Log::log(DEBUG_ServerComm, "%s ==> [%d] [%s]\n", name,
                     static_cast<int>(response.get_status()), response.get_response());
        return false;
    }
    // SplitAnswer has already filled lines, so on this failure the caller's lines hold the
    // unusable answer.
    if (!UpdateServerRequest::SplitAnswer(response.get_response(), lines)) {
        Log::log(DEBUG_ServerComm, "ServerCommClass: %s failed [%s]\n", name,
                 response.get_request());
        return false;
    }
    return true;
}

// Decimal conversion with the rules of the standard string-to-integer conversion; the
// part is compared as a byte. Throws on a piece without digits or out of range.
uint8_t sVersionPart(const std::string &piece) {
    // std::stoi skips leading spaces and stops at the first non-digit, so "3a" reads as 3.
    return static_cast<uint8_t>(std::stoi(piece));
}

// Exactly three dot-separated numbers are needed: "1.2.3" gives {1, 2, 3}, while "1.2" fails
// before any conversion.
bool sParseVersion(const std::string &text, uint8_t parts[3]) {
    std::vector<std::string> pieces = UpdateServerRequest::SplitCorvantisVersion(text);
    if (pieces.size() != 3)
        return false;
    try {
        for (int i = 0; i < 3; i++)
            parts[i] = sVersionPart(pieces[i]);
    } catch (const std::exception &e) {
        Log::log(DEBUG_ServerComm, "%s: Exception converting version: %s\n", "_sortVersion",
                 e.what());
        return false;
    }
    return true;
}

// True when a's version is newer than b's.
bool _sortVersion(const std::pair<std::string, std::string> &a,
                  const std::pair<std::string, std::string> &b) {
    uint8_t va[3], vb[3];
    // When either side is unreadable, neither counts as newer.
    if (!sParseVersion(a.second, va) || !sParseVersion(b.second, vb))
        return false;
    // Parts compare in order major, minor, patch: 1.10.0 against 1.9.5 stops at 10 > 9 and is
    // newer. Equal versions return false, as a strict ordering needs.
    for (int i = 0; i < 3; i++)
        if (va[i] != vb[i])
            return va[i] > vb[i];
    return false;
}

} // namespace

const char *UpdateServerRequest::DefaultURL() {
    // The host macro and the path join into one literal at compile time.
    return "https://" UPDATER_SERVER_HOST "/cgi/u";
}

bool UpdateServerRequest::IsPlainHTTP(const std::string &url) {
    std::string scheme = url.substr(0, url.find("://") == std::string::npos ? 0 : url.find("://"));
    for (char &c : scheme)
        c = char(tolower(static_cast<unsigned char>(c)));
    return scheme != "https";
}

void UpdateServerRequest::SetTransport(const std::string &caFile, long timeoutSeconds) {
    // These settings are shared by every request in the process, so this is called before the
    // first request starts.
    HTTPRequest::SetCAFile(caFile);
    HTTPRequest::SetTotalTimeout(timeoutSeconds);
}

bool UpdateServerRequest::ping(const char *url, std::string *why) {
    std::vector<std::string> lines;
    // Only success matters here; the answer lines are discarded.
    return sRequest("ping", url, {{"op", "hi"}, {"rv", "2"}}, lines, why);
}

bool UpdateServerRequest::SplitAnswer(const std::string &body, std::vector<std::string> &lines) {
    // Only LF splits the lines, so a CRLF answer leaves "\r" at each line end for the parsers to
    // cut. A first line such as "ok\r" still passes, and an empty body fails.
    lines = sTokens(body, "\n");
    return !lines.empty() && lines[0].compare(0, 2, "ok") == 0;
}

bool UpdateServerRequest::QueryBuild(unsigned serial, std::string &build, std::string &firmware,
                                     const char *url, std::string *why) {
    std::vector<std::string> lines;
    if (!sRequest("QueryBuild", url, {{"op", "qu"}, {"sn", sHex8(serial)}}, lines, why))
        return false;
    return ParseQueryBuild(lines, build, firmware);
}

bool UpdateServerRequest::ParseQueryBuild(const std::vector<std::string> &lines, std::string &build,
                                          std::string &firmware) {
    // The answer also names the firmware identifier that a request for a chosen build needs,
    // so a latest build that is not a number ("NONE") does not make it unusable: only the
    // caller that wants the latest build needs the number, and reads it itself.
    if (lines.size() > 1 && !sIsBuildNumber(sCutLineEnd(lines[1])))
        Log::log(DEBUG_ServerComm, "%s: latest build [%.20s] is not a number\n", "QueryBuild",
                 sCutLineEnd(lines[1]).c_str());
    // Missing lines leave build and firmware as the caller had them, and the result is true either
    // way.
    if (lines.size() > 1)
        build = sCutLineEnd(lines[1]);
    if (lines.size() > 2)
        firmware = sCutLineEnd(lines[2]);
    return true;
}

bool UpdateServerRequest::GetBuild(unsigned serial, const std::string &firmware,
                                   const std::string &build, std::string &body, const char *url,
                                   bool noCalibration, std::string *why) {
    std::vector<std::string> lines;
    // The map orders the query by key, so the URL reads bld, fw, no_cal, op, sn.
    Params params{{"bld", build},
                  {"fw", firmware},
                  {"no_cal", noCalibration ? "true" : "false"},
                  {"op", "bird"},
                  {"sn", sHex8(serial)}};
    // An image answer uses its own, separate size bound rather than the default one.
    if (!sRequest("GetBuild", url, params, lines, why, kMaxBirdAnswerBytes))
        return false;
    return ParseGetBuild(lines, body);
}

bool UpdateServerRequest::ParseGetBuild(const std::vector<std::string> &lines, std::string &body) {
    body.clear();
    // The second line is taken as it stands, including any trailing "\r"; with no second line the
    // body stays empty.
    if (lines.size() > 1)
        body = lines[1];
    return true;
}

bool UpdateServerRequest::GetBuildList(unsigned serial, BuildMap &builds, const char *url,
                                       std::string *why) {
    // Cleared before the request, so a failed request leaves an empty map.
    builds.clear();
    std::vector<std::string> lines;
    if (!sRequest("GetBuildList", url, {{"op", "builds"}, {"sn", sHex8(serial)}}, lines, why))
        return false;
    return ParseGetBuildList(lines, builds);
}

bool UpdateServerRequest::ParseGetBuildList(const std::vector<std::string> &lines,
                                            BuildMap &builds) {
    for (size_t i = 1; i < lines.size(); i++) {
        const std::string &line = lines[i];
        // Lines shorter than three characters carry no entry and are skipped.
        if (line.size() < 3)
            continue;
        Log::log(DEBUG_ServerComm, "%s processing entry: [%s]\n", "GetBuildList", line.c_str());
        // "1234;1.2.3\r" gives the key "1234" and the version "1.2.3"; a line without ";" gets an
        // empty version.
        std::vector<std::string> pieces = sTokens(line, ";\r\n");
        if (pieces.empty())
            continue;
        std::string buildText = pieces[0];
        std::string version = pieces.size() > 1 ? pieces[1] : std::string();
        // The first line for a build number wins.
        builds.emplace(buildText, version);
        Log::log(DEBUG_ServerComm, "%s [%.10s][%.10s]\n", "GetBuildList", buildText.c_str(),
                 version.c_str());
    }
    return true;
}

bool UpdateServerRequest::GetRecoveryInfo(const uint32_t fingerprint[4], unsigned &serial,
                                          unsigned &build, const char *url, std::string *why) {
    // Four eight-digit words, three spaces and the terminator need 36 bytes, well within 64.
    char fp[64];
    // The spaces travel as "%20" once the query is encoded.
    snprintf(fp, sizeof(fp), "%08X %08X %08X %08X", fingerprint[0], fingerprint[1], fingerprint[2],
             fingerprint[3]);
    std::vector<std::string> lines;
    if (!sRequest("GetRecoveryInfo", url, {{"brief", "true"}, {"fp", fp}, {"op", "fix"}}, lines,
                  why))
        return false;
    return ParseGetRecoveryInfo(lines, serial, build);
}

bool UpdateServerRequest::ParseGetRecoveryInfo(const std::vector<std::string> &lines,
                                               unsigned &serial, unsigned &build) {
    // After a successful request there is always an "ok" line, but a direct call may pass none.
    if (lines.empty())
        return false;
    if (lines.size() > 1)
        serial = static_cast<unsigned>(strtoul(lines[1].c_str(), nullptr, 16));
    if (lines.size() > 2)
        build = static_cast<unsigned>(strtoul(lines[2].c_str(), nullptr, 0));
    Log::log(DEBUG_ServerComm, "%s [%.20s][%.20s][%.20s]\n", "GetRecoveryInfo", lines[0].c_str(),
             lines.size() > 1 ? lines[1].c_str() : "", lines.size() > 2 ? lines[2].c_str() : "");
    return true;
}

bool UpdateServerRequest::GetDeviceJWT(unsigned serial, std::string &token, const char *url,
                                       std::string *why) {
    std::vector<std::string> lines;
    if (!sRequest("GetDeviceJWT", url,
                  {{"json", "false"}, {"op", "ent_jwt"}, {"sn", sHex8(serial)}}, lines, why))
        return false;
    return ParseGetDeviceJWT(lines, token);
}

bool UpdateServerRequest::ParseGetDeviceJWT(const std::vector<std::string> &lines,
                                            std::string &token) {
    // A second line of two characters or fewer cannot hold a token.
    if (lines.size() < 2 || lines[1].size() <= 2) {
        Log::log(DEBUG_ServerComm, "%s: no token in answer\n", "GetDeviceJWT");
        return false;
    }
    Log::log(DEBUG_ServerComm, "%s processing entry: [%s]\n", "GetDeviceJWT", lines[1].c_str());
    std::string line = sCutLineEnd(lines[1]);
    // Header and payload end at the first two dots; the signature is the rest.
    size_t dot1 = line.find('.');
    size_t dot2 = dot1 == std::string::npos ? std::string::npos : line.find('.', dot1 + 1);
    // Each of the three parts needs at least two characters: "ab.cd.ef" passes, "a.bc.de" fails.
    // Any further dots stay in the signature.
    if (dot2 == std::string::npos || dot1 < 2 || dot2 - dot1 - 1 < 2 ||
        line.size() - dot2 - 1 < 2) {
        Log::log(DEBUG_ServerComm, "%s: token does not have three parts [%s]\n", "GetDeviceJWT",
                 line.c_str());
        return false;
    }
    token = line;
    return true;
}

std::vector<std::string> UpdateServerRequest::SplitCorvantisVersion(const std::string &text) {
    std::vector<std::string> pieces;
    size_t start = 0;
    while (true) {
        size_t dot = text.find('.', start);
        if (dot == std::string::npos) {
            pieces.push_back(text.substr(start));
            break;
        }
        pieces.push_back(text.substr(start, dot - start));
        start = dot + 1;
    }
    if (pieces.size() != 3)
        pieces.clear();
    return pieces;
}

UpdateServerRequest::BuildList UpdateServerRequest::SortBuildsByVersion(const BuildMap &builds) {
    // The comparison holds every unreadable version equal to every other entry, which is no
    // order at all; so only readable versions are sorted and the rest follow unchanged.
    BuildList readable, unreadable;
    for (const auto &entry : builds) {
        uint8_t parts[3];
        (sParseVersion(entry.second, parts) ? readable : unreadable).push_back(entry);
    }
    // stable_sort keeps the input's order among equal versions, and the unreadable entries are
    // appended in the order they were met.
    std::stable_sort(readable.begin(), readable.end(), _sortVersion);
    readable.insert(readable.end(), unreadable.begin(), unreadable.end());
    return readable;
}
