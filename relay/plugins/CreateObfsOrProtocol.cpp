#include "relay/plugins/CreateObfsOrProtocol.h"

#include <strings.h>

#include "relay/plugins/Checksums.h"
#include "relay/plugins/ObfsHttpSimple.h"
#include "relay/plugins/ObfsPlain.h"
#include "relay/plugins/ObfsRandomHead.h"
#include "relay/plugins/ObfsTls12TickAuth.h"
#include "relay/plugins/ProtocolAuthAes128Md5.h"
#include "relay/plugins/ProtocolAuthChainA.h"
#include "relay/plugins/ProtocolAuthChainB.h"
#include "relay/plugins/ProtocolAuthSha1V4.h"
#include "relay/plugins/ProtocolOrigin.h"

namespace {

using Maker = std::unique_ptr<CObfs> (*)(const std::string& parameter, const char* name);

struct PluginRow {
  const char* name;
  Maker make;
};

template <typename T>
std::unique_ptr<CObfs> MakeFixed(const std::string&, const char*) {
  return std::make_unique<T>();
}

// Plug-ins whose class serves several names take the table's name.
template <typename T>
std::unique_ptr<CObfs> MakeNamed(const std::string& parameter, const char* name) {
  return std::make_unique<T>(name, parameter);
}

template <typename T>
std::unique_ptr<CObfs> MakeWithParameter(const std::string& parameter, const char*) {
  return std::make_unique<T>(parameter);
}

// A plug-in joins by adding its row here, in the order the names are tried.
const PluginRow kRows[] = {
    {"origin", MakeFixed<CProtocolOrigin>},
    {"plain", MakeFixed<CObfsPlain>},
    {"http_simple", MakeNamed<CObfsHttpSimple>},
    {"http_post", MakeNamed<CObfsHttpSimple>},
    {"random_head", MakeWithParameter<CObfsRandomHead>},
    {"tls1.2_ticket_auth", MakeNamed<CObfsTls12TickAuth>},
    {"tls1.2_ticket_fastauth", MakeNamed<CObfsTls12TickAuth>},
    {"auth_sha1_v4", MakeWithParameter<CProtocol_auth_sha1_v4>},
    {"auth_aes128_md5", MakeNamed<CProtocol_auth_aes128_md5>},
    {"auth_aes128_sha1", MakeNamed<CProtocol_auth_aes128_md5>},
    {"auth_chain_a", MakeWithParameter<CProtocolAuthChainA>},
    {"auth_chain_b", MakeWithParameter<CProtocolAuthChainB>},
};

}  // namespace

std::unique_ptr<CObfs> CreateObfsOrProtocol(const std::string& name, const std::string& parameter) {
  // The CRC-32 table is built before any plug-in is constructed.
  InitCrc32Table();
  for (const PluginRow& row : kRows) {
    // strcasecmp ignores ASCII case, so "HTTP_POST" matches "http_post".
    if (strcasecmp(row.name, name.c_str()) != 0) continue;
    try {
      // Only std::bad_alloc is caught; any other exception thrown by a constructor reaches the
      // caller.
      return row.make(parameter, row.name);
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
  }
  return nullptr;
}
