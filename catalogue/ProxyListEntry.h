#pragma once
// CProxyListEntry: a copy of one server object of a node-list reply, kept
// by the agents whether or not the server became a node. Nothing reads it.
#include "foundation/json/Value.h"

struct CProxyListEntry {
    Json::Value object;
};
