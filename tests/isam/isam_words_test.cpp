// The engine's codes in words: every code the public header declares has
// its sentence and its few words, and the few words fit a message line.
#include "isam.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <map>
#include <regex>
#include <string>

namespace {

// Every ERR_ code of the header, read from its source, so a code added
// without words is caught.
std::map<std::string, int> declared_codes() {
  const char* src = std::getenv("ORVANE_SOURCE_DIR");
  std::string header = ts_read_file(std::string(src ? src : ".") + "/isam/isam.h");
  std::map<std::string, int> codes;
  std::regex decl(R"(constexpr int16_t (ERR_\w+) = (-?\d+);)");
  for (std::sregex_iterator it(header.begin(), header.end(), decl), end; it != end; ++it)
    codes[(*it)[1]] = std::stoi((*it)[2]);
  return codes;
}

TEST(IsamWords, EveryCodeHasASentenceAndAShortFormThatFits) {
  std::map<std::string, int> codes = declared_codes();
  ASSERT_GT(codes.size(), 40u) << "the header was not read";
  const std::string unknown_long = isam_strerror(9999), unknown_short = isam_strerror_short(9999);
  std::map<std::string, std::string> short_owner;
  for (const auto& [name, code] : codes) {
    SCOPED_TRACE(name);
    std::string sentence = isam_strerror(code), words = isam_strerror_short(code);
    EXPECT_NE(sentence, unknown_long);
    EXPECT_NE(words, unknown_short);
    EXPECT_FALSE(words.empty());
    EXPECT_LE(words.size(), static_cast<std::size_t>(ISAM_SHORT_WORDS)) << words;
    EXPECT_TRUE(std::isupper(static_cast<unsigned char>(words[0]))) << words;
    EXPECT_TRUE(std::islower(static_cast<unsigned char>(sentence[0]))) << sentence;
    EXPECT_NE(sentence.back(), '.') << sentence;
    // Two codes with the same words would hide which one happened.
    auto [it, fresh] = short_owner.emplace(words, name);
    EXPECT_TRUE(fresh) << words << " is also the words of " << it->second;
  }
  EXPECT_STREQ(isam_strerror_short(ERR_RECORD_CHANGED), "Changed by another user");
  EXPECT_STREQ(isam_strerror_short(ERR_LOCK_DATA), "Locked by another user");
  EXPECT_EQ(unknown_long, "an unknown engine code");
}

}  // namespace
