// A fresh card file set made by `cardset init` in a directory of its own,
// which becomes the current directory while a test runs.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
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
  // options go to `cardset init` (--demo: the demonstration cards).
  std::string make(const std::string& options = "") {
    if (access(cardset_path().c_str(), X_OK) != 0 || tmp_.path.empty()) return "";
    std::string cmd =
        cardset_path() + " init " + tmp_.path + "/set " + options + " >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) return "";
    return tmp_.path + "/set";
  }

 private:
  TempDir tmp_{"orvane-card"};
};

}  // namespace card_test
