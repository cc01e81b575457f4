// The logic behind the SOCKS and SS/SSR node dialogs and the link dialogs,
// kept apart from the widgets: the checks of Save in their order, the node
// description built from the fields, the add or update with its additional
// route, the group list, the country lookup and the batch-link splitting.
//
// CheckNodeForm resolves the route name (through the relay's host cache,
// whose resolver tests replace) and may block; the dialogs call it on the
// UI thread as Save always did. LookupCountry blocks on the network and runs
// on the job runner with its own copy of the server text. CommitNodeForm
// touches the node manager and the additional-route manager and runs on the
// UI thread.
#pragma once

#include <string>
#include <vector>

#include "node/NodeDescription.h"

// The type combo of the SOCKS dialog: rows "HTTP", "SOCKS 4/4a", "SOCKS 5".
int SocksTypeForRow(int row);
int SocksRowForType(int type);

// What the user typed, as the dialog read it (wide texts as shown).
struct NodeFormInput {
    int type = 6;         // node type; for the SOCKS dialog -1 when no row is selected
    std::wstring server;  // trimmed by the dialog
    std::wstring portText;
    std::wstring user;
    std::wstring password;
    std::wstring remarks;
    std::wstring group;
    std::wstring route;
    int countryIndex = -1;
    std::wstring method, protocol, obfs;  // empty when no row is selected
    std::wstring protocolParam, obfsParam;
};

struct NodeFormCheck {
    std::string message;  // translated; empty when the form is good
    CNodeDescription description;
};

// The port edit's integer transfer: "Enter an integer." for anything but a
// whole number, the range prompt for one outside 0..65535.
bool ParsePortText(const std::wstring& text, int& port, std::string& message);

// An IP literal unchanged; a name through the host cache (a fresh entry, else
// the resolver, whose answer is then cached); empty when it does not resolve.
std::string ResolveRouteAddress(const std::string& text);

// The checks of Save in order, then the description.
NodeFormCheck CheckNodeForm(const NodeFormInput& input);

// Adds (editNodeId -1) or updates the node, registers its route as a direct
// additional route when new and saves the route file. The id of the node
// added or edited, -1 when the manager refused it.
int CommitNodeForm(const CNodeDescription& description, int editNodeId);

// The distinct group names of the node manager's nodes (empty counts as the
// translated "Default Group"), each once, in ascending byte order of UTF-8.
std::vector<std::wstring> CollectGroupNames();
// The group shown for a node's group text.
std::wstring GroupDisplayName(const std::string& group);

// Whether leaving the server edit with this text starts a country lookup:
// not empty and not a local host.
bool ShouldLookUpOnLeave(const std::wstring& serverText);
// Whether StartGeolocation may start for this (trimmed) server text: not
// empty, and an IP literal only when it is dotted IPv4.
bool CanStartLookup(const std::wstring& serverText);

enum class CountryLookupOutcome { kFound, kUnresolved, kNoAnswer };
// Resolves the server and asks the geolocation service for its country.
// Blocks; any thread.
CountryLookupOutcome LookupCountry(const std::string& server, int& countryIndex);

// The batch dialog's text split into links: CR LF, spaces and commas
// separate; runs of separators count as one.
std::vector<std::string> SplitBatchLinks(const std::wstring& text);
// The link popup's text: trimmed, CR LF made LF, UTF-8 (never cut).
std::string PrepareSingleLink(const std::wstring& text);
