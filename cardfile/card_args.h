// The command line the card programs share: the folder of the card file set,
// or none for the current folder.
#pragma once

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "card_record.h"

// The folder that holds a parameter file, as the programs name it to the
// user: "." for CARD_PARAM_FILE alone.
inline std::string card_folder_of(const std::string& param) {
  std::string::size_type slash = param.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : param.substr(0, slash);
}

// A folder name as a shell takes it back: quoted unless it is plain.
inline std::string card_shell_word(const std::string& s) {
  bool plain = !s.empty() && s.find_first_not_of(
                                 "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                 "0123456789_./+-") == std::string::npos;
  if (plain) return s;
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// After --help and --version: "[--] DIR" or nothing. Returns -1 with *param
// the parameter file to open (CARD_PARAM_FILE, or DIR's), or the exit code 1
// once the usage line or why DIR is no folder is on standard error.
inline int card_folder_argument(int argc, char** argv, const char* program, const char* usage,
                                std::string* param) {
  *param = CARD_PARAM_FILE;
  if (argc < 2) return -1;
  int first = std::strcmp(argv[1], "--") == 0 ? 2 : 1;  // "--": a folder whose name starts with -
  if (argc - first != 1 || (first == 1 && argv[1][0] == '-')) {
    std::fputs(usage, stderr);
    return 1;
  }
  const char* dir = argv[first];
  struct stat st;
  const char* why = stat(dir, &st) != 0    ? std::strerror(errno)
                    : !S_ISDIR(st.st_mode) ? "not a folder"
                                           : nullptr;
  if (why) {
    std::fprintf(stderr, "%s: %s: %s\n", program, dir, why);
    return 1;
  }
  *param = card_param_file_in(dir);
  return -1;
}
