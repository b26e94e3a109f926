// A fresh card file set made by `cardset init` in a directory of its own,
// which becomes the current directory while a test runs.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>
#include <unistd.h>

#include "test_support.h"

namespace card_test {

inline std::string build_dir() {
  const char* dir = std::getenv("ORVANE_BUILD_DIR");
  return dir ? dir : ".";
}

inline std::string cardset_path() { return build_dir() + "/cardset"; }

class CardSetDir {
 public:
  // Empty string when cardset is missing or fails; the test then skips.
  // option goes to `cardset init` when given (--demo: the demonstration cards).
  std::string make(const std::string& option = "") {
    if (access(cardset_path().c_str(), X_OK) != 0 || tmp_.path.empty()) return "";
    std::vector<std::string> argv{cardset_path(), "init", tmp_.path + "/set"};
    if (!option.empty()) argv.push_back(option);
    if (ts_run_program(argv).status != 0) return "";
    return tmp_.path + "/set";
  }

 private:
  TempDir tmp_{"orvane-card"};
};

}  // namespace card_test
