/*
 * Disguises a connection as an HTTP exchange. The first ClientEncode puts the leading iv_len +
 * head_len bytes, percent-encoded, in a request path that BuildRequest wraps with headers taken
 * from the parameter or host; the rest of the data follows the request, and later calls pass
 * through. ClientDecode gathers the first response in held_ until the blank line that ends its
 * header, then delivers only what follows. has_sent_header and has_recv_header gate the two
 * directions, and SetIvAndKey resets them, held_ and the user agent before the object serves a new
 * connection.
 */
#include "relay/plugins/ObfsHttpSimple.h"

#include <pthread.h>
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "foundation/TextHelpers.h"
#include "relay/ciphers/CryptoHelpers.h"
#include "relay/plugins/PluginTestHooks.h"

namespace {

const char* const kUserAgents[12] = {
    "Mozilla/5.0 (Windows NT 6.3; WOW64; rv:40.0) Gecko/20100101 Firefox/40.0",
    "Mozilla/5.0 (Windows NT 6.3; WOW64; rv:40.0) Gecko/20100101 Firefox/44.0",
    "Mozilla/5.0 (Windows NT 6.1) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/41.0.2228.0 Safari/537.36",
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/535.11 (KHTML, like Gecko) Ubuntu/11.10 Chromium/27.0.1453.93 "
    "Chrome/27.0.1453.93 Safari/537.36",
    "Mozilla/5.0 (X11; Ubuntu; Linux x86_64; rv:35.0) Gecko/20100101 Firefox/35.0",
    "Mozilla/5.0 (compatible; WOW64; MSIE 10.0; Windows NT 6.2)",
    "Mozilla/5.0 (Windows; U; Windows NT 6.1; en-US) AppleWebKit/533.20.25 (KHTML, like Gecko) Version/5.0.4 "
    "Safari/533.20.27",
    "Mozilla/4.0 (compatible; MSIE 7.0; Windows NT 6.3; Trident/7.0; .NET4.0E; .NET4.0C)",
    "Mozilla/5.0 (Windows NT 6.3; Trident/7.0; rv:11.0) like Gecko",
    "Mozilla/5.0 (Linux; Android 4.4; Nexus 5 Build/BuildID) AppleWebKit/537.36 (KHTML, like Gecko) Version/4.0 "
    "Chrome/30.0.0.0 Mobile Safari/537.36",
    "Mozilla/5.0 (iPad; CPU OS 5_0 like Mac OS X) AppleWebKit/534.46 (KHTML, like Gecko) Version/5.1 Mobile/9A334 "
    "Safari/7534.48.3",
    "Mozilla/5.0 (iPhone; CPU iPhone OS 5_0 like Mac OS X) AppleWebKit/534.46 (KHTML, like Gecko) Version/5.1 "
    "Mobile/9A334 Safari/7534.48.3",
};

// 62 characters; each boundary character is PluginCRand() % 62 into this table.
const char kBoundaryChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// Used when neither the parameter nor the server information names a host.
const char kDefaultHost[] = "www.example.com";

// The host field is a 128-byte text.
constexpr size_t kMaxHostField = 127;

// A "%s" with no argument left is copied literally, and surplus arguments are ignored.
std::string Format(const char* format, std::initializer_list<const std::string*> args) {
  // Fills the "%s" slots in order; the templates hold no other conversion.
  std::string out;
  auto arg = args.begin();
  for (const char* p = format; *p; ++p) {
    if (p[0] == '%' && p[1] == 's' && arg != args.end()) {
      out += **arg++;
      ++p;
    } else {
      out.push_back(*p);
    }
  }
  return out;
}

// Milliseconds from the monotonic clock, truncated to 32 bits; it only feeds the seed in
// BuildRequest.
unsigned TickCount() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<unsigned>(ts.tv_sec * 1000 + ts.tv_nsec / 1000000);
}

}  // namespace

CObfsHttpSimple::CObfsHttpSimple(const std::string& method, const std::string& param) : CObfs(method, param) {
  // Index 0..11 into kUserAgents; it is used only when the parameter has no custom header part.
  user_agent_index = static_cast<int32_t>(DrawRandomInt(12) % 12);
}

void CObfsHttpSimple::SetIvAndKey(const uint8_t* iv, int iv_len, const uint8_t* key, int key_len) {
  CObfs::SetIvAndKey(iv, iv_len, key, key_len);
  has_sent_header = 0;
  has_recv_header = 0;
  held_.clear();
  user_agent_index = static_cast<int32_t>(DrawRandomInt(12) % 12);
}

std::string CObfsHttpSimple::BuildRequest(const uint8_t* head, size_t n) {
  // Both names share this class; only a case-insensitive "http_post" switches to POST and adds the
  // multipart Content-Type line.
  const bool post = strcasecmp(method_name.c_str(), "http_post") == 0;
  // The node parameter wins over the host; e.g. "a.com,b.com#X-Y: z" gives hosts a.com and b.com
  // and the custom header text "X-Y: z".
  std::string text = !server_info.param.empty() ? server_info.param : server_info.host;
  if (text.empty()) text = kDefaultHost;

  std::vector<std::string> pieces;
  SplitString(text, "#", pieces, false);
  std::string host_list = text;
  std::string custom;
  bool has_custom = false;
  // Only pieces[1] becomes custom headers: the literal two-character sequence backslash-r is
  // removed and backslash-n becomes CRLF.
  if (pieces.size() >= 2) {
    host_list = pieces[0];
    custom = pieces[1];
    has_custom = true;
    TrimString(custom, " ");
    ReplaceAll(custom, "\\r", "");
    ReplaceAll(custom, "\\n", "\r\n");
  }

  std::vector<std::string> hosts;
  SplitString(host_list, ",", hosts, false);
  std::string host = server_info.host;
  // With several hosts one is drawn at random for each request; with none the server's host is
  // kept.
  if (hosts.size() >= 2) {
    host = hosts[DrawRandomInt(static_cast<uint32_t>(hosts.size())) % hosts.size()];
  } else if (hosts.size() == 1) {
    host = hosts[0];
  }
  TrimString(host, " ");
  std::string host_field = host;
  // Port 80 stays implicit; e.g. host a.com with port 8080 gives "a.com:8080", and the result is
  // cut to 127 bytes.
  if (server_info.port != 80) host_field += ":" + std::to_string(server_info.port);
  if (host_field.size() > kMaxHostField) host_field.resize(kMaxHostField);

  std::string content_type;
  if (post) {
    // The C generator is reseeded before each boundary from wall seconds, thread id and tick count
    // mixed together.
    PluginCSeed(PluginNow() + static_cast<unsigned>(pthread_self()) + TickCount());
    std::string boundary(32, 'A');
    for (char& c : boundary) c = kBoundaryChars[PluginCRand() % 62];
    content_type = "Content-Type: multipart/form-data; boundary=" + boundary + "\r\n";
  }

  // Each head byte becomes three characters, e.g. 0x3A gives "%3a", so the path is exactly 3n
  // bytes.
  static const char kHex[] = "0123456789abcdef";
  std::string path;
  path.reserve(n * 3);
  for (size_t i = 0; i < n; ++i) {
    path.push_back('%');
    path.push_back(kHex[head[i] >> 4]);
    path.push_back(kHex[head[i] & 15]);
  }
  const std::string method = post ? "POST" : "GET";
  // Without custom headers, a full browser-like header set with this connection's user agent is
  // sent; with them, only Host, the optional Content-Type and the custom text.
  if (!has_custom) {
    const std::string agent = kUserAgents[user_agent_index];
    return Format(
        "%s /%s HTTP/1.1\r\nHost: %s\r\nUser-Agent: %s\r\nAccept: "
        "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\nAccept-Language: "
        "en-US,en;q=0.8\r\nAccept-Encoding: gzip, deflate\r\nDNT: 1\r\n%sConnection: keep-alive\r\n\r\n",
        {&method, &path, &host_field, &agent, &content_type});
  }
  return Format("%s /%s HTTP/1.1\r\nHost: %s\r\n%s%s\r\n\r\n", {&method, &path, &host_field, &content_type, &custom});
}

int CObfsHttpSimple::ClientEncode(ByteBuffer& buffer, int) {
  // Only the first call wraps data; every later call leaves the buffer as it is.
  if (has_sent_header) return 1;
  const size_t len = buffer.size();
  const int head = server_info.iv_len + server_info.head_len;
  // n is the head size clamped to 0..len; e.g. iv_len 16, head_len 7 and a 100-byte buffer put 23
  // bytes in the path and append the other 77 raw.
  const size_t n = std::min(len, static_cast<size_t>(head > 0 ? head : 0));
  // The request is sized from what it holds, so no parameter text is too long.
  const std::string request = BuildRequest(buffer.data(), n);
  out_.clear();
  out_.append(reinterpret_cast<const uint8_t*>(request.data()), request.size());
  out_.append(buffer.data() + n, len - n);
  // The swap hands out_ to the caller and keeps the caller's old storage as the next scratch, so
  // nothing is copied.
  buffer.swap(out_);
  has_sent_header = 1;
  return 1;
}

int CObfsHttpSimple::ClientDecode(ByteBuffer& buffer, size_t, bool& send_back) {
  send_back = false;
  if (has_recv_header) return 1;
  // The terminator may straddle the previous read: search from 3 bytes back.
  const size_t from = held_.size() >= 3 ? held_.size() - 3 : 0;
  held_.append(buffer.data(), buffer.size());
  const uint8_t* p = held_.data();
  const size_t size = held_.size();
  // e.g. a previous read ending in "\r\n\r" and a new one starting with "\n" match at i == from.
  for (size_t i = from; i + 4 <= size; ++i) {
    if (p[i] == '\r' && p[i + 1] == '\n' && p[i + 2] == '\r' && p[i + 3] == '\n') {
      has_recv_header = 1;
      // Only the bytes after the terminator are delivered; the header itself is dropped.
      buffer.assign(p + i + 4, size - i - 4);
      held_.clear();
      return 1;
    }
  }
  // Until the terminator arrives nothing is delivered; more than kMaxHeldHeader held bytes ends
  // the connection with result 0.
  buffer.clear();
  if (held_.size() > kMaxHeldHeader) {
    held_.clear();
    return 0;
  }
  return 1;
}
