#pragma once
// CreateObfsOrProtocol: builds the protocol or obfuscation plug-in of that
// name (ASCII case ignored; the plug-in gets the table's lower-case name).
// Returns null for a name no plug-in serves. The caller owns the result.

#include <memory>
#include <string>

#include "relay/plugins/Obfs.h"

std::unique_ptr<CObfs> CreateObfsOrProtocol(const std::string& name, const std::string& parameter);
