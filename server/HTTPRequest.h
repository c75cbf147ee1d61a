// One HTTP(S) GET with its parameters in the query string: the thin layer under the
// update server requests.
#ifndef _HTTPRequest_H_
#define _HTTPRequest_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

class HTTPResponse {
public:
    explicit HTTPResponse(std::string request, size_t limit = SIZE_MAX)
        : request(std::move(request)), limit(limit) {}

    // Texts stay valid while the response lives.
    const char *get_request() const { return request.c_str(); }
    const char *get_response() const { return response.c_str(); }
    long get_status() const { return status; }

    void set_status(long code) { status = code; }
    // Appends the bytes; false, keeping nothing more, once the body would exceed the limit.
    bool process(const char *bytes, size_t count) {
        if (count > limit - response.size()) {
            overflowed = true;
            return false;
        }
        response.append(bytes, count);
        return true;
    }
    bool Overflowed() const { return overflowed; }
    size_t Limit() const { return limit; }

private:
    std::string request;
    size_t limit;
    long status = 0;
    bool overflowed = false;
    std::string response;
};

class HTTPRequest {
public:
    // Any HTTP status is a normal return; a transport failure (no connection, TLS
    // refusal, time-out) throws std::runtime_error with libcurl's text, or with the reason in
    // the user's words for an untrusted certificate ("certificate not trusted: ..."), an
    // answer beyond maxBytes ("the answer is larger than N bytes") and a request that ran
    // out of its time ("no complete answer within N seconds").
    static HTTPResponse GET(const std::string &url,
                            const std::map<std::string, std::string> &parameters,
                            size_t maxBytes = kMaxAnswerBytes);

    // base?k1=v1&k2=v2& in key order; the base alone for an empty map. Values are used as
    // given (already in URL form).
    // The value percent-encoded: letters, digits and "-._~" unchanged, every other byte %XX.
    static std::string Encode(const std::string &value);
    static std::string BuildURL(const std::string &url,
                                const std::map<std::string, std::string> &parameters);

    // A transfer that moves less than one byte per second for this long is abandoned
    // (30 s). Tests shorten it; the program itself never changes it.
    static void SetLowSpeedTime(long seconds);
    static long LowSpeedTime();

    // Each request as a whole, connection included, ends after this many seconds (120);
    // --timeout changes it for a run.
    static void SetTotalTimeout(long seconds);
    static long TotalTimeout();
    // A file of certificates (PEM) trusted for HTTPS besides the system's (--cacert);
    // empty: the system's store alone. Set before the first request of a run.
    static void SetCAFile(const std::string &path);
    static std::string CAFile();

    static constexpr long kConnectTimeoutSeconds = 10;
    static constexpr long kLowSpeedTimeSeconds = 30;
    static constexpr long kTotalTimeoutSeconds = 120;
    // The largest answer kept: build lists, tokens and the other short answers stay far
    // below it; a BIRD file travels under its own bound (see UpdateServerRequest).
    static constexpr size_t kMaxAnswerBytes = 1u << 20;
};

#endif
