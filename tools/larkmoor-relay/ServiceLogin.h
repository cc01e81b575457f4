#pragma once
// --login EMAIL: logs in to the service with the password read from
// standard input (one line) and returns the first node of the account, or
// null after printing why not.
#include <string>

class CNodeInfo;

CNodeInfo* LoginAndTakeFirstNode(const std::string& email);
