// The shell tool's inspection commands: check verifies a whole file set,
// dump lists one index in key order.
#pragma once

#include <string>
#include <vector>

// Exit status of check and dump when the set cannot be opened.
constexpr int CS_CANNOT_OPEN = 2;

int cs_check(const std::vector<std::string>& args);
int cs_dump(const std::vector<std::string>& args);

// A line or two on the file system dir lies on: its kind, and on a network
// file system what sharing the set there needs. "" when it cannot be told.
std::string cs_share_report(const std::string& dir);
