// Replays every saved fuzz input (tests/fuzz/corpus/<target>/) through its
// target's entry function: inputs that once crashed must now pass.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fuzz_targets.h"

namespace {

struct Target {
  const char* name;
  int (*entry)(const uint8_t*, size_t);
};
const Target targets[] = {{"fuzz_param", fuzz_param},
                          {"fuzz_check", fuzz_check},
                          {"fuzz_import", fuzz_import},
                          {"fuzz_records", fuzz_records}};

// Runs the inputs of tests/fuzz/<folder>/<target>/; returns how many there were.
size_t replay(const char* folder, const Target& t) {
  const char* source = std::getenv("ORVANE_SOURCE_DIR");
  if (source == nullptr) {
    ADD_FAILURE() << "ORVANE_SOURCE_DIR is not set";
    return 0;
  }
  std::filesystem::path dir = std::filesystem::path(source) / "tests/fuzz" / folder / t.name;
  size_t inputs = 0;
  if (!std::filesystem::is_directory(dir)) return 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    SCOPED_TRACE(e.path().string());
    std::ifstream in(e.path(), std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
    EXPECT_EQ(t.entry(bytes.data(), bytes.size()), 0);
    ++inputs;
  }
  return inputs;
}

TEST(FuzzCorpus, EverySavedInputRunsClean) {
  for (const Target& t : targets) EXPECT_GT(replay("corpus", t), 0u) << t.name;
}

// Inputs kept apart from the corpus: an index key type that the comparison
// does not know once made check stop (fatal 210) instead of reporting it.
TEST(FuzzCorpus, KnownCrashesRunClean) {
  size_t inputs = 0;
  for (const Target& t : targets) inputs += replay("known", t);
  EXPECT_GT(inputs, 0u) << "no inputs under tests/fuzz/known";
}

}  // namespace
