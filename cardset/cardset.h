// The cardset shell tool: its commands and the helpers they share.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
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
  const char* example;  // one command line, for the help
};

// The whole program: `cardset COMMAND ARGS...`, --help and --version; the
// exit status.
int cs_main(int argc, char** argv);

int cs_init(const std::vector<std::string>& args);
int cs_upgrade(const std::vector<std::string>& args);
// The parameter file of a set made by init: with the extended record's files,
// or as sets were made before them.
std::string cs_param_text(bool extended);
int cs_make(const std::vector<std::string>& args);

// Prints "cardset: MESSAGE" to stderr; returns CS_FAILED.
int cs_fail(const std::string& message);
// What the commands print that may hold text of a file or a card: text (or
// the printf format filled in) to out, with control characters shown
// escaped (xtr_printable). False when the write failed.
bool cs_print(std::FILE* out, std::string_view text);
bool cs_printf(std::FILE* out, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Whether address is a plain local@domain e-mail address, the only kind
// that query and the alias layout hand to mail clients: ASCII letters,
// digits and . _ % + - = ' before the @ (no dot first, last or twice in a
// row), host names of letters, digits and inner hyphens joined by dots
// after it.
bool cs_plain_address(std::string_view address);
// The engine's code in words (see xtr_isam_text), for messages.
std::string cs_isam_text(int code, int file);
// After isam_open failed for the set in dir (param its parameter file): says
// why, in words, and how to make a set where there is none; CS_FAILED.
int cs_open_failed(const std::string& dir, const std::string& param);
// isam_lock(ISAM_LOCK_OFF), keeping isam_error and isam_error_file of the call before it,
// so the message about a failed read or lock names the real code.
void cs_release_locks();
// Prints the usage of one command to stderr; returns CS_USAGE.
int cs_usage_error(const char* command);

// Opens the input file path for reading into *fd, its size in *size. Only a
// regular file is taken (a folder, a pipe or a device is refused without
// waiting on it). CS_OK, or CS_FAILED after a message naming the file.
int cs_open_input_file(const std::string& path, int* fd, long long* size);
// True when path names a folder (through links too).
bool cs_is_folder(const std::string& path);

// The node size that new index files get unless --node-size says otherwise.
constexpr uint16_t CS_DEFAULT_NODE_SIZE = 2048;

// Makes, empty, every data and index file the parameter file names. Paths in
// it are relative to the directory that holds it. Refuses (and makes nothing)
// when any of them exists. node_size 0: the largest that node_sectors allows,
// at most CS_DEFAULT_NODE_SIZE. Files made are added to `made`.
int cs_make_files(const std::string& param_path, uint16_t node_size,
                  std::vector<std::string>* made);
// The file an index file number of the parameter file belongs to (resolved
// from the parameter file's folder) and the bytes of that index file when
// empty, with the default node size. 0, or -1 when the number is no index's.
int cs_empty_index_of(const std::string& param_path, int16_t file, std::string* path,
                      std::vector<uint8_t>* bytes);
// fsync of the directory that holds path (".": the working directory), so
// that the entries made in it survive a power cut; 0 or -errno.
int cs_sync_parent(const std::string& path);

// Adds the CS_DEMO_CARDS demonstration cards to the open card file set; 0 or isam_error.
constexpr int CS_DEMO_CARDS = 36;
int cs_add_demo_cards();
