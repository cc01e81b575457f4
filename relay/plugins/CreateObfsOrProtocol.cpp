#include "relay/plugins/CreateObfsOrProtocol.h"

#include <strings.h>

#include "relay/plugins/Checksums.h"
#include "relay/plugins/ObfsPlain.h"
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

// A plug-in joins by adding its row here, in the order the names are tried.
const PluginRow kRows[] = {
    {"origin", MakeFixed<CProtocolOrigin>},
    {"plain", MakeFixed<CObfsPlain>},
};

}  // namespace

std::unique_ptr<CObfs> CreateObfsOrProtocol(const std::string& name, const std::string& parameter) {
  InitCrc32Table();
  for (const PluginRow& row : kRows) {
    if (strcasecmp(row.name, name.c_str()) != 0) continue;
    try {
      return row.make(parameter, row.name);
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
  }
  return nullptr;
}
