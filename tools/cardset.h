// The cardset shell tool: its commands and the helpers they share.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Exit statuses of every command.
constexpr int CS_OK = 0;
constexpr int CS_FAILED = 1;
constexpr int CS_USAGE = 2;

// One command of the tool: `cardset NAME ARGS...`.
struct CsCommand {
  const char* name;
  const char* usage;  // arguments, for the usage text
  const char* summary;
  int (*run)(const std::vector<std::string>& args);
};

int cs_init(const std::vector<std::string>& args);
int cs_make(const std::vector<std::string>& args);

// Prints "cardset: MESSAGE" to stderr; returns CS_FAILED.
int cs_fail(const std::string& message);
// Prints the usage of one command to stderr; returns CS_USAGE.
int cs_usage_error(const char* command);

// The node size that new index files get unless --node-size says otherwise.
constexpr uint16_t CS_DEFAULT_NODE_SIZE = 2048;

// Makes, empty, every data and index file the parameter file names. Paths in
// it are relative to the directory that holds it. Refuses (and makes nothing)
// when any of them exists. node_size 0: the largest that node_sectors allows,
// at most CS_DEFAULT_NODE_SIZE. Files made are added to `made`.
int cs_make_files(const std::string& param_path, uint16_t node_size,
                  std::vector<std::string>* made);
// fsync of the directory that holds path (".": the working directory), so
// that the entries made in it survive a power cut; 0 or -errno.
int cs_sync_parent(const std::string& path);

// Adds the demonstration cards to the open card file set; 0 or isam_error.
int cs_add_demo_cards();
