#pragma once
// CHTTPClient: one HTTP(S) request object over a libcurl easy handle,
// reused for successive requests by one thread at a time.
//
// Defaults: 30 s whole-transfer time-out, redirects followed with automatic
// referer (a POST, which carries the service's e-mail and password, follows
// a redirect only to the same https origin: same host and port; any other
// target ends the request with the redirect's status), user agent
// "Mozilla/5.0", every content encoding, an in-memory cookie engine
// (cookies of one response go with later requests of the same object),
// 32 KB receive buffer, SO_SNDBUF 65568, TLS peer and host
// verification against the bytes of the deployment's `ca_bundle` as
// CaBundle.h reads them (else, or when that file was refused, the system
// store; a failed verification's error text then ends with the refusal).
//
// Verification cannot be turned off through SetOption: requests to switch
// CURLOPT_SSL_VERIFYPEER/VERIFYHOST off are ignored unless the deployment
// value `tls_verify` is 0.
//
// Get/Post return true when the transfer completed (any HTTP status). The
// request headers, form fields and download path apply to the next request
// only; the URL, options, cookies and user agent stay for the object's life.
// Abort() may be called from any thread. It makes a running transfer fail
// and stays in force, so a request that starts after it fails at once too,
// until ResetAbort(). A body larger than SetMaxBodySize() fails the transfer
// as a write error (counted after content decoding, in memory or to a file).

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <curl/curl.h>

#include "foundation/CaBundle.h"

class CHTTPClient {
public:
    CHTTPClient();
    ~CHTTPClient();
    CHTTPClient(const CHTTPClient&) = delete;
    CHTTPClient& operator=(const CHTTPClient&) = delete;

    void SetUrl(const std::string& url);

    // One integer or pointer option straight to curl_easy_setopt; both
    // argument orders are accepted.
    void SetOption(CURLoption option, long value);
    void SetOption(long value, CURLoption option) { SetOption(option, value); }
    template <class P, class = std::enable_if_t<std::is_pointer_v<P>>>
    void SetOption(CURLoption option, P value) {
        SetPointerOption(option, reinterpret_cast<const void*>(value));
    }
    template <class P, class = std::enable_if_t<std::is_pointer_v<P>>>
    void SetOption(P value, CURLoption option) {
        SetPointerOption(option, reinterpret_cast<const void*>(value));
    }

    void AddHeader(const std::string& name, const std::string& value);
    // A name=value pair for the next Post with an empty body (URL-encoded).
    void AddFormField(const std::string& name, const std::string& value);
    // The next request's body goes to this file (created "wb" on the first
    // body data) instead of memory.
    void SetDownloadPath(const std::string& utf8Path) { downloadPath_ = utf8Path; }
    // The next request's body goes to this open descriptor, which stays the
    // caller's (written at its offset, never closed here). The caller opens
    // it as it must, so nothing follows a path it did not check.
    void SetDownloadDescriptor(int fd) { downloadFd_ = fd; }
    void SetUserAgent(const std::string& agent) { userAgent_ = agent; }

    bool Get(const std::string& url = std::string());
    bool Post(const std::string& body);

    // The HTTP status of the last response; 0 when none arrived, -1 when the
    // library cannot tell.
    long GetResponseCode() const;
    std::string GetResponseBody() const { return body_; }
    const std::vector<std::pair<std::string, std::string>>& GetResponseHeaders() const {
        return responseHeaders_;
    }
    const std::string& GetRawHeaders() const { return rawHeaders_; }
    // The library's message for the last failure (not cleared in between).
    std::string GetErrorText() const;
    int GetLastResult() const { return lastResult_; }

    void Abort() { abort_ = true; }
    void ResetAbort() { abort_ = false; }
    bool IsAborted() const { return abort_.load(); }
    // Largest body accepted, in bytes; 0 (the default) sets no limit. Stays
    // for the object's life.
    void SetMaxBodySize(size_t bytes) { maxBodySize_ = bytes; }

private:
    struct Sink {
        int isHeader;
        CHTTPClient* owner;
    };
    static size_t WriteCallback(char* data, size_t size, size_t count, void* userdata);
    static int ProgressCallback(void* clientp, curl_off_t, curl_off_t, curl_off_t, curl_off_t);
    static int SocketCallback(void* clientp, curl_socket_t fd, curlsocktype purpose);
    void SetPointerOption(CURLoption option, const void* value);
    bool Perform(bool post, const std::string& body);
    // Runs the transfer; a POST follows same-origin https redirects itself.
    CURLcode Transfer(bool post);

    int sendBufferBase_ = 65536;
    CURL* handle_ = nullptr;
    FILE* downloadFile_ = nullptr;
    std::string downloadPath_;
    int downloadFd_ = -1;  // the next request's body sink; -1: none
    Sink bodySink_{0, this};
    Sink headerSink_{1, this};
    std::string url_;
    int lastResult_ = 0;
    std::vector<std::pair<std::string, std::string>> requestHeaders_;
    std::vector<std::pair<std::string, std::string>> formFields_;
    std::vector<std::pair<std::string, std::string>> responseHeaders_;
    std::string body_;
    size_t bodySize_ = 0;      // body bytes of the transfer under way
    size_t maxBodySize_ = 0;   // 0: no limit
    bool noResponse_ = false;  // the last request was refused before it started
    std::string rawHeaders_;
    std::string postBody_;  // alive until the transfer ends
    std::string userAgent_ = "Mozilla/5.0";
    std::shared_ptr<const CaBundle> caBundle_;  // its bytes are copied into the handle
    bool allowInsecure_ = false;                // deployment tls_verify=0
    char errorBuffer_[CURL_ERROR_SIZE + 1] = {};
    curl_slist* headerList_ = nullptr;
    int timeout_ = 30;
    std::atomic<bool> abort_{false};
};
