#include "HTTPRequest.h"

#include <cctype>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <stdexcept>

#include <curl/curl.h>

#include "log/Log.h"

namespace {

std::atomic<long> sLowSpeedTime{HTTPRequest::kLowSpeedTimeSeconds};
std::atomic<long> sTotalTimeout{HTTPRequest::kTotalTimeoutSeconds};
// The run's CA file: written on the main thread before a request starts, read by requests.
std::mutex sCAFileLock;
std::string sCAFile;

// Owns one easy handle for the length of one request.
class CurlHandle {
public:
    CurlHandle() : handle(curl_easy_init()) {}
    ~CurlHandle() { close(); }
    CurlHandle(const CurlHandle &) = delete;
    CurlHandle &operator=(const CurlHandle &) = delete;
    CurlHandle(CurlHandle &&other) noexcept : handle(other.handle) { other.handle = nullptr; }

    CURL *get() const { return handle; }
    void close() {
        if (handle) {
            curl_easy_cleanup(handle);
            handle = nullptr;
        }
    }

private:
    CURL *handle;
};

// Implicit initialisation inside curl_easy_init is not safe when the first request is
// made on a worker thread, so it is done once here.
void sGlobalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

size_t rcv_data(char *ptr, size_t size, size_t nmemb, void *userdata) {
    HTTPResponse *response = static_cast<HTTPResponse *>(userdata);
    size_t count = size * nmemb;
    std::string head(ptr, count < 100 ? count : 100);
    Log::log(DEBUG_ServerComm, "rcv_data called (..., %d, %d, %08X) [%100.100s]\n",
             static_cast<int>(size), static_cast<int>(nmemb),
             static_cast<unsigned>(reinterpret_cast<uintptr_t>(response) & 0xFFFFFFFFu),
             head.c_str());
    // Returning less than the count ends the transfer: an answer beyond its bound is never
    // held in memory.
    if (!response->process(ptr, count)) {
        Log::log(DEBUG_ServerComm, "rcv_data: answer exceeds %zu bytes\n", response->Limit());
        return 0;
    }
    Log::log(DEBUG_ServerComm, "rcv_data returns %d\n", static_cast<int>(count));
    return count;
}

} // namespace

void HTTPRequest::SetLowSpeedTime(long seconds) {
    sLowSpeedTime = seconds;
}

long HTTPRequest::LowSpeedTime() {
    return sLowSpeedTime;
}

void HTTPRequest::SetTotalTimeout(long seconds) {
    sTotalTimeout = seconds;
}

long HTTPRequest::TotalTimeout() {
    return sTotalTimeout;
}

void HTTPRequest::SetCAFile(const std::string &path) {
    std::lock_guard<std::mutex> hold(sCAFileLock);
    sCAFile = path;
}

std::string HTTPRequest::CAFile() {
    std::lock_guard<std::mutex> hold(sCAFileLock);
    return sCAFile;
}

namespace {

// The failure in the user's words where there is more to say than libcurl's text.
std::string sFailure(CURLcode rc, const HTTPResponse &response, const char *detail,
                     double seconds) {
    switch (rc) {
    case CURLE_PEER_FAILED_VERIFICATION:
#if LIBCURL_VERSION_NUM < 0x073e00
    case CURLE_SSL_CACERT:
#endif
        return std::string("certificate not trusted") + (detail[0] ? ": " : "") + detail;
    case CURLE_SSL_CACERT_BADFILE:
        return std::string("certificate file not usable") + (detail[0] ? ": " : "") + detail;
    case CURLE_WRITE_ERROR:
        if (response.Overflowed())
            return "the answer is larger than " + std::to_string(response.Limit()) + " bytes";
        break;
    case CURLE_OPERATION_TIMEDOUT:
        // The same code ends a transfer that stalled and one that ran out of its time.
        if (seconds + 0.5 >= double(HTTPRequest::TotalTimeout()))
            return "no complete answer within " + std::to_string(HTTPRequest::TotalTimeout()) +
                   " seconds";
        return "the answer stalled: less than one byte a second for " +
               std::to_string(HTTPRequest::LowSpeedTime()) + " seconds";
    default:
        break;
    }
    return curl_easy_strerror(rc);
}

} // namespace

std::string HTTPRequest::Encode(const std::string &value) {
    static const char hex[] = "0123456789ABCDEF";
    std::string encoded;
    encoded.reserve(value.size());
    for (unsigned char c : value) {
        // The unreserved characters travel as they are; everything else as %XX, so a value
        // from a server answer can never add a key, a path or a fragment to the query.
        if (isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            encoded += char(c);
        } else {
            encoded += '%';
            encoded += hex[c >> 4];
            encoded += hex[c & 0x0F];
        }
    }
    return encoded;
}

std::string HTTPRequest::BuildURL(const std::string &url,
                                  const std::map<std::string, std::string> &parameters) {
    std::string full = url;
    if (!parameters.empty()) {
        full += "?";
        for (const auto &entry : parameters)
            full += entry.first + "=" + Encode(entry.second) + "&";
    }
    return full;
}

HTTPResponse HTTPRequest::GET(const std::string &url,
                              const std::map<std::string, std::string> &parameters,
                              size_t maxBytes) {
    sGlobalInit();
    CurlHandle curl;
    HTTPResponse response(BuildURL(url, parameters), maxBytes);
    if (!curl.get())
        throw std::runtime_error("Could not create curl instance");

    CURL *h = curl.get();
    CURLcode rc = curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, rcv_data);
    if (rc == CURLE_OK)
        rc = curl_easy_setopt(h, CURLOPT_WRITEDATA, &response);
    if (rc == CURLE_OK)
        rc = curl_easy_setopt(h, CURLOPT_URL, response.get_request());
    // The server must prove who it is: its certificate must name the host and chain up to
    // the system's trusted authorities, since it hands out the firmware we install.
    if (rc == CURLE_OK)
        rc = curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (rc == CURLE_OK)
        rc = curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    if (rc == CURLE_OK)
        rc = curl_easy_setopt(h, CURLOPT_SSL_VERIFYSTATUS, 0L);
    // A site's own server certificate, trusted on top of the system's authorities.
    const std::string caFile = CAFile();
    if (rc == CURLE_OK && !caFile.empty())
        rc = curl_easy_setopt(h, CURLOPT_CAINFO, caFile.c_str());
    // The whole request has a budget: a server that trickles a byte now and then would
    // otherwise hold the tool for as long as it likes.
    if (rc == CURLE_OK)
        rc = curl_easy_setopt(h, CURLOPT_TIMEOUT, TotalTimeout());
    char detail[CURL_ERROR_SIZE] = "";
    if (rc == CURLE_OK)
        rc = curl_easy_setopt(h, CURLOPT_ERRORBUFFER, detail);
    // A server that cannot be reached, or that stops sending, must not hang the tool.
    if (rc == CURLE_OK)
        rc = curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
    if (rc == CURLE_OK)
        rc = curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    if (rc == CURLE_OK)
        rc = curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, LowSpeedTime());
    // Requests also run on a worker thread, where libcurl must not use signals for its
    // time-outs.
    if (rc == CURLE_OK)
        rc = curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    auto start = std::chrono::steady_clock::now();
    if (rc == CURLE_OK) {
        Log::log(DEBUG_ServerComm, "GET(%s)\n", response.get_request());
        rc = curl_easy_perform(h);
    }
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (rc == CURLE_OK) {
        long status = 0;
        rc = curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        if (rc == CURLE_OK)
            response.set_status(status);
    }
    curl.close();
    if (rc != CURLE_OK)
        throw std::runtime_error(sFailure(rc, response, detail, seconds));
    return response;
}
