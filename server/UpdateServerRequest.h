// The update server's query protocol: one static operation per request. Every request is
// a GET on the base URL with sorted query keys; every answer is lines of text whose first
// line begins with "ok". Nothing here throws; every failure is one log line and false.
#ifndef _UpdateServerRequest_H_
#define _UpdateServerRequest_H_

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

class UpdateServerRequest {
public:
    using BuildMap = std::map<std::string, std::string>;
    using BuildList = std::vector<std::pair<std::string, std::string>>;

    // A null url means the default server. When the request itself failed (no connection,
    // certificate not trusted, answer too large, out of time), `why`, when given, receives the
    // reason; it stays empty for a refusal by the server.
    static bool ping(const char *url, std::string *why = nullptr);
    static bool QueryBuild(unsigned serial, std::string &build, std::string &firmware,
                           const char *url, std::string *why = nullptr);
    static bool GetBuild(unsigned serial, const std::string &firmware, const std::string &build,
                         std::string &body, const char *url, bool noCalibration,
                         std::string *why = nullptr);
    static bool GetBuildList(unsigned serial, BuildMap &builds, const char *url,
                             std::string *why = nullptr);
    // fingerprint: the four words of a chip's recovery fingerprint, word 0 first.
    static bool GetRecoveryInfo(const uint32_t fingerprint[4], unsigned &serial, unsigned &build,
                                const char *url, std::string *why = nullptr);
    static bool GetDeviceJWT(unsigned serial, std::string &token, const char *url,
                             std::string *why = nullptr);

    // How every request of the run reaches the server: a file of certificates trusted for
    // HTTPS besides the system's (empty: none) and the time budget of one request in seconds.
    static void SetTransport(const std::string &caFile, long timeoutSeconds);
    static constexpr long kDefaultTimeoutSeconds = 120;
    // A BIRD file answer is bounded well above the largest real image in Base64 (a few MiB);
    // every other answer is a few lines.
    static constexpr size_t kMaxBirdAnswerBytes = 64u << 20;
    static constexpr size_t kMaxAnswerBytes = 1u << 20;

    // The answer body split into its non-empty lines; false unless the first begins "ok".
    static bool SplitAnswer(const std::string &body, std::vector<std::string> &lines);
    // The outputs of an accepted answer's lines ("ok" line first), as the requests above take
    // them; false where the content is not usable.
    static bool ParseQueryBuild(const std::vector<std::string> &lines, std::string &build,
                                std::string &firmware);
    static bool ParseGetBuild(const std::vector<std::string> &lines, std::string &body);
    static bool ParseGetBuildList(const std::vector<std::string> &lines, BuildMap &builds);
    static bool ParseGetRecoveryInfo(const std::vector<std::string> &lines, unsigned &serial,
                                     unsigned &build);
    static bool ParseGetDeviceJWT(const std::vector<std::string> &lines, std::string &token);

    // Newest version first. Entries whose version is not three numbers come last, in
    // build-number order.
    static BuildList SortBuildsByVersion(const BuildMap &builds);
    // The three dot-separated parts of a version text, or an empty list.
    static std::vector<std::string> SplitCorvantisVersion(const std::string &text);

    // The server asked when a caller passes no url.
    static const char *DefaultURL();
    // Whether the url reaches its server over plain HTTP (no scheme means HTTP).
    static bool IsPlainHTTP(const std::string &url);
};

#endif
