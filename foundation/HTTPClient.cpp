/*
 * Wraps one libcurl easy handle for GET and POST requests. The constructor runs the shared library
 * initialisation and installs callbacks, TLS verification and the deployment's CA bytes.
 * Per-request settings such as URL, headers, form fields and download target accumulate through
 * setters; Perform consumes them, runs Transfer, then resets everything that applies to one
 * request and parses the response headers. The static callbacks fill the body, header and error
 * buffers through the sinks or the this pointer. The abort_ flag is checked once before a transfer
 * and again from the progress callback; POST redirects are followed by hand, only within one https
 * origin.
 */
#include "foundation/HTTPClient.h"

#include <unistd.h>

#include <strings.h>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "foundation/Deployment.h"
#include "foundation/NamedLock.h"
#include "foundation/TextHelpers.h"
#include "platform/files/WriteAll.h"

namespace {

// Serialises the one-time global initialisation, since curl_global_init must not run on two
// threads at once.
CNamedLock gInitLock;
std::atomic<bool> gInitialised{false};

void GlobalInit() {
    CNamedLockGuard guard(gInitLock);
    if (gInitialised.load()) return;
    curl_global_init(CURL_GLOBAL_ALL);
    // A static object instead of atexit: its clean-up belongs to the module
    // that holds this code, so a shared library that is unloaded early takes
    // it along (the thread sanitizer's atexit would call it after unmapping).
    static struct Cleanup {
        ~Cleanup() { curl_global_cleanup(); }
    } cleanup;
    gInitialised = true;
}

std::string Trim(const std::string& s) {
    const char* set = " \t\r\n";
    size_t b = s.find_first_not_of(set);
    if (b == std::string::npos) return "";
    // find_last_not_of cannot return npos here, because b already found a character outside the
    // set.
    return s.substr(b, s.find_last_not_of(set) - b + 1);
}

// Percent-encodes everything but letters, digits and "-_.~": a space becomes "%20" and UTF-8 "é"
// (C3 A9) becomes "%C3%A9".
std::string UrlEncode(const std::string& text) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
            c == '_' || c == '.' || c == '~') {
            out += char(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// Both https, same host and same port: the only redirect a request that
// carries credentials may follow.
bool SameHttpsOrigin(const char* from, const char* to) {
    auto parts = [](const char* url, std::string out[3]) {
        CURLU* u = curl_url();
        bool ok = u && curl_url_set(u, CURLUPART_URL, url, 0) == CURLUE_OK;
        const CURLUPart which[3] = {CURLUPART_SCHEME, CURLUPART_HOST, CURLUPART_PORT};
        for (int i = 0; ok && i < 3; ++i) {
            char* part = nullptr;
            ok = curl_url_get(u, which[i], &part, i == 2 ? CURLU_DEFAULT_PORT : 0) == CURLUE_OK;
            if (ok) out[i] = part;
            curl_free(part);
        }
        curl_url_cleanup(u);
        return ok;
    };
    std::string a[3], b[3];
    if (!from || !to || !parts(from, a) || !parts(to, b)) return false;
    // The host is compared case-insensitively, the port exactly, and both schemes must be https.
    return strcasecmp(a[0].c_str(), "https") == 0 && strcasecmp(b[0].c_str(), "https") == 0 &&
           strcasecmp(a[1].c_str(), b[1].c_str()) == 0 && a[2] == b[2];
}

constexpr int kMaxRedirects = 10;

}  // namespace

CHTTPClient::CHTTPClient() {
    GlobalInit();
    const CDeployment& d = CDeployment::GetInstance();
    caBundle_ = DeploymentCaBundle();
    // allowInsecure_ only decides whether SetOption may switch verification off; the constructor
    // always turns it on.
    allowInsecure_ = !d.GetBool(deployment::kTlsVerify);
    handle_ = curl_easy_init();
    if (handle_ == nullptr) return;
    // An empty cookie list starts the cookie engine without reading a file, so cookies carry over
    // between requests on this handle.
    curl_easy_setopt(handle_, CURLOPT_COOKIELIST, "");
    // One callback serves both body and headers; each sink's isHeader flag tells them apart.
    curl_easy_setopt(handle_, CURLOPT_WRITEFUNCTION, &CHTTPClient::WriteCallback);
    curl_easy_setopt(handle_, CURLOPT_WRITEDATA, &bodySink_);
    curl_easy_setopt(handle_, CURLOPT_HEADERFUNCTION, &CHTTPClient::WriteCallback);
    curl_easy_setopt(handle_, CURLOPT_HEADERDATA, &headerSink_);
    curl_easy_setopt(handle_, CURLOPT_ERRORBUFFER, errorBuffer_);
    curl_easy_setopt(handle_, CURLOPT_XFERINFOFUNCTION, &CHTTPClient::ProgressCallback);
    // The transfer-info callback is only called while progress is enabled, and it is the only way
    // abort_ is seen mid-transfer.
    curl_easy_setopt(handle_, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(handle_, CURLOPT_XFERINFODATA, this);
    curl_easy_setopt(handle_, CURLOPT_FOLLOWLOCATION, 1L);
    // An empty string offers every encoding the library supports, and the library decodes the
    // response itself.
    curl_easy_setopt(handle_, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(handle_, CURLOPT_SOCKOPTFUNCTION, &CHTTPClient::SocketCallback);
    curl_easy_setopt(handle_, CURLOPT_SOCKOPTDATA, this);
    if (caBundle_->Taken()) {
        // Bytes, not a path: the library would open a path again at each
        // request, by name, where the file may no longer be the one checked.
        curl_blob blob{const_cast<char*>(caBundle_->pem.data()), caBundle_->pem.size(), CURL_BLOB_COPY};
        // CURL_BLOB_COPY has the library copy the bytes, so the stack-held blob may go out of
        // scope.
        curl_easy_setopt(handle_, CURLOPT_CAINFO_BLOB, &blob);
    }
    curl_easy_setopt(handle_, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(handle_, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(handle_, CURLOPT_AUTOREFERER, 1L);
    curl_easy_setopt(handle_, CURLOPT_BUFFERSIZE, 32768L);
    curl_easy_setopt(handle_, CURLOPT_VERBOSE, 0L);
    curl_easy_setopt(handle_, CURLOPT_TIMEOUT, long(timeout_));
    curl_easy_setopt(handle_, CURLOPT_NOSIGNAL, 1L);  // worker threads: no SIGALRM for DNS time-outs
}

CHTTPClient::~CHTTPClient() {
    if (handle_) {
        curl_easy_setopt(handle_, CURLOPT_XFERINFOFUNCTION, nullptr);
        curl_easy_cleanup(handle_);
    }
    if (downloadFile_) fclose(downloadFile_);
    curl_slist_free_all(headerList_);
}

void CHTTPClient::SetUrl(const std::string& url) {
    url_ = url;
    if (handle_) curl_easy_setopt(handle_, CURLOPT_URL, url_.c_str());
}

void CHTTPClient::SetOption(CURLoption option, long value) {
    if (handle_ == nullptr) return;
    // Verification stays on unless the deployment says otherwise.
    if ((option == CURLOPT_SSL_VERIFYPEER || option == CURLOPT_SSL_VERIFYHOST) && value == 0 &&
        !allowInsecure_)
        return;
    curl_easy_setopt(handle_, option, value);
}

void CHTTPClient::SetPointerOption(CURLoption option, const void* value) {
    if (handle_) curl_easy_setopt(handle_, option, value);
}

void CHTTPClient::AddHeader(const std::string& name, const std::string& value) {
    requestHeaders_.emplace_back(name, value);
}

void CHTTPClient::AddFormField(const std::string& name, const std::string& value) {
    formFields_.emplace_back(name, value);
}

// Returning anything other than size * count bytes makes the library stop with a write error.
size_t CHTTPClient::WriteCallback(char* data, size_t size, size_t count, void* userdata) {
    Sink* sink = static_cast<Sink*>(userdata);
    CHTTPClient* self = sink->owner;
    size_t n = size * count;
    if (sink->isHeader) {
        self->rawHeaders_.append(data, n);
        return n;
    }
    // bodySize_ counts every chunk, so maxBodySize_ holds whatever length the server announces;
    // Perform and Transfer reset it for each request.
    self->bodySize_ += n;
    if (self->maxBodySize_ != 0 && self->bodySize_ > self->maxBodySize_)
        return 0;  // the library aborts with a write error
    // The destinations are tried in order: descriptor, then path, then memory.
    if (self->downloadFd_ >= 0)
        return WriteAll(self->downloadFd_, data, n) ? n : 0;  // 0: the library aborts with a write error
    if (self->downloadPath_.empty()) {
        self->body_.append(data, n);
        return n;
    }
    if (self->downloadFile_ == nullptr) {
        // The file is opened on the first body chunk, so a response without a body creates none;
        // "e" sets close-on-exec.
        self->downloadFile_ = fopen(self->downloadPath_.c_str(), "wbe");
        if (self->downloadFile_ == nullptr) return 0;  // the library aborts with a write error
    }
    return fwrite(data, 1, n, self->downloadFile_) == n ? n : 0;
}

int CHTTPClient::ProgressCallback(void* clientp, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    // Non-zero makes the library abort with CURLE_ABORTED_BY_CALLBACK.
    return static_cast<CHTTPClient*>(clientp)->abort_.load() ? 1 : 0;
}

int CHTTPClient::SocketCallback(void* clientp, curl_socket_t fd, curlsocktype) {
    int size = static_cast<CHTTPClient*>(clientp)->sendBufferBase_ + 32;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    return CURL_SOCKOPT_OK;
}

bool CHTTPClient::Get(const std::string& url) {
    // An empty url keeps the one set before.
    if (!url.empty()) SetUrl(url);
    return Perform(false, std::string());
}

bool CHTTPClient::Post(const std::string& body) {
    // A non-empty body wins and the form fields are not sent; fields a=1 and b="x y" give
    // "a=1&b=x%20y".
    if (!body.empty()) return Perform(true, body);
    std::string form;
    for (const auto& [name, value] : formFields_) {
        if (!form.empty()) form += '&';
        form += UrlEncode(name) + "=" + UrlEncode(value);
    }
    return Perform(true, form);
}

bool CHTTPClient::Perform(bool post, const std::string& body) {
    if (handle_ == nullptr) return false;
    // Prepare: an empty Expect line keeps the library from adding its own.
    requestHeaders_.emplace_back("Expect", "");
    responseHeaders_.clear();
    body_.clear();
    rawHeaders_.clear();
    curl_easy_setopt(handle_, CURLOPT_USERAGENT, userAgent_.c_str());
    for (const auto& [name, value] : requestHeaders_) {
        std::string line = value == "\n" ? name + ";" + value : name + ": " + value;
        // curl_slist_append copies the line, so the local string may go.
        headerList_ = curl_slist_append(headerList_, line.c_str());
    }
    curl_easy_setopt(handle_, CURLOPT_HTTPHEADER, headerList_);

    // Clears a custom method or upload mode that an earlier SetOption left on the handle.
    curl_easy_setopt(handle_, CURLOPT_CUSTOMREQUEST, nullptr);
    curl_easy_setopt(handle_, CURLOPT_UPLOAD, 0L);
    if (post) {
        // The library does not copy POSTFIELDS, so the bytes live in postBody_ until the next
        // POST.
        postBody_ = body;
        curl_easy_setopt(handle_, CURLOPT_POST, 1L);
        curl_easy_setopt(handle_, CURLOPT_POSTFIELDS, postBody_.c_str());
        curl_easy_setopt(handle_, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(postBody_.size()));
    } else {
        curl_easy_setopt(handle_, CURLOPT_HTTPGET, 1L);
    }

    bodySize_ = 0;
    // 0 means no limit, both here and in WriteCallback.
    curl_easy_setopt(handle_, CURLOPT_MAXFILESIZE_LARGE, curl_off_t(maxBodySize_));
    // An Abort that came before this point still counts: the caller may
    // have cancelled while we were getting ready.
    noResponse_ = abort_.load();
    if (noResponse_) {
        lastResult_ = CURLE_ABORTED_BY_CALLBACK;
        snprintf(errorBuffer_, sizeof errorBuffer_, "%s", curl_easy_strerror(CURLE_ABORTED_BY_CALLBACK));
    } else {
        lastResult_ = int(Transfer(post));
    }

    // Reset what applies to one request only.
    requestHeaders_.clear();
    formFields_.clear();
    if (downloadFile_) {
        fclose(downloadFile_);
        downloadFile_ = nullptr;
    }
    downloadPath_.clear();
    downloadFd_ = -1;
    // Undoes an upload size a caller may have set for this request.
    curl_easy_setopt(handle_, CURLOPT_INFILESIZE_LARGE, curl_off_t(-1));
    // The handle must stop pointing at the list before the list is freed.
    curl_easy_setopt(handle_, CURLOPT_HTTPHEADER, nullptr);
    curl_slist_free_all(headerList_);
    headerList_ = nullptr;

    // Header lines of every response of the chain, split at the first ':'.
    size_t pos = 0;
    // Status lines and blank separators have no colon and are skipped; "Content-Type: text/html\r"
    // gives ("Content-Type", "text/html"), as Trim drops the '\r'.
    while (pos < rawHeaders_.size()) {
        size_t nl = rawHeaders_.find('\n', pos);
        if (nl == std::string::npos) nl = rawHeaders_.size();
        std::string line = rawHeaders_.substr(pos, nl - pos);
        pos = nl + 1;
        size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        responseHeaders_.emplace_back(Trim(line.substr(0, colon)), Trim(line.substr(colon + 1)));
    }
    return lastResult_ == CURLE_OK;
}

CURLcode CHTTPClient::Transfer(bool post) {
    // A GET lets the library follow redirects itself, as the constructor set.
    if (!post) return curl_easy_perform(handle_);
    // The library would re-send the body of a 307/308 to any host and
    // scheme the server names, e-mail and password included.
    curl_easy_setopt(handle_, CURLOPT_FOLLOWLOCATION, 0L);
    CURLcode result = curl_easy_perform(handle_);
    std::string target;
    for (int hop = 0; result == CURLE_OK && hop < kMaxRedirects; ++hop) {
        long code = 0;
        char* location = nullptr;
        char* current = nullptr;
        curl_easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &code);
        curl_easy_getinfo(handle_, CURLINFO_REDIRECT_URL, &location);
        curl_easy_getinfo(handle_, CURLINFO_EFFECTIVE_URL, &current);
        // REDIRECT_URL is only filled when a Location is present; a 3xx without one ends the
        // chain.
        if (code < 300 || code > 399 || location == nullptr) break;
        if (!SameHttpsOrigin(current, location)) {
            snprintf(errorBuffer_, sizeof errorBuffer_, "redirect to another origin not followed: %.200s",
                     location);
            break;
        }
        // Copied because location points into the handle's memory, which the next perform
        // replaces.
        target = location;
        // 307 and 308 repeat the request; the others turn it into a GET.
        if (code != 307 && code != 308) curl_easy_setopt(handle_, CURLOPT_HTTPGET, 1L);
        curl_easy_setopt(handle_, CURLOPT_URL, target.c_str());
        body_.clear();
        bodySize_ = 0;
        result = curl_easy_perform(handle_);
    }
    curl_easy_setopt(handle_, CURLOPT_FOLLOWLOCATION, 1L);
    // Puts the handle back on url_, so a repeated Post starts at the original address rather than
    // the last hop.
    if (!target.empty()) curl_easy_setopt(handle_, CURLOPT_URL, url_.c_str());
    return result;
}

std::string CHTTPClient::GetErrorText() const {
    std::string text = errorBuffer_;
    // The CA bundle's refusal reason is added only to certificate verification failures.
    if (lastResult_ == CURLE_PEER_FAILED_VERIFICATION && !caBundle_->refusal.empty())
        text += " (" + caBundle_->refusal + ")";
    return text;
}

long CHTTPClient::GetResponseCode() const {
    long code = 0;
    // A request aborted before it started has no response, so the previous request's code is not
    // reported.
    if (noResponse_) return 0;
    if (handle_ == nullptr || curl_easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &code) != CURLE_OK)
        return -1;
    return code;
}
