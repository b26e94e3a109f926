// `cardset dump [DIR] INDEX`: every key of one index in key order, one line
// each: the key in hex, a tab, the record position. The leaves are read with
// the checks of the verification, so a damaged index is reported, not fatal.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <cstring>

#include "card_ext.h"
#include "cardset.h"
#include "cs_check.h"
#include "cs_transfer.h"
#include "isam_admin.h"

namespace {

// Four digits at most keep atoi within range and the result, 0 to 9999, within the int16_t that
// cs_dump casts it to. A sign or a space is refused, "0012" gives 12, and *out is set only on
// success.
bool parse_number(const std::string& s, int* out) {
  if (s.empty() || s.size() > 4) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  *out = std::atoi(s.c_str());
  return true;
}

// Every stored extended record: its card key and generation, its state,
// the card it was written with, and its items as "kind: value".
int dump_extended() {
  if (!card_ext_ready()) {
    std::printf("the set has no extended records (cardset upgrade gives it their files)\n");
    return CS_OK;
  }
  // Each record is printed as the survey hands it over, so a survey that fails part way leaves the
  // earlier ones printed before the error.
  int rc = card_ext_survey([](const CardExtStored& s) {
    std::printf("%s\t%s: %s; %ld chunk%s, %zu bytes\n", adm_hex(s.key, CARD_KEY_LENGTH).c_str(),
                card_ext_name(s.key, s.generation).c_str(), card_ext_state_text(s.state), s.chunks,
                s.chunks == 1 ? "" : "s", s.bytes);
    if (!s.problem.empty()) std::printf("  problem: %s\n", s.problem.c_str());
    if (s.has_head) {
      std::string names;
      // strnlen stops at 19 bytes, so a name field with no terminating NUL is not read past that.
      text_cp437_to_utf8(std::string(s.head.card.first_name, strnlen(s.head.card.first_name, 19)) +
                             "/" +
                             std::string(s.head.card.last_name, strnlen(s.head.card.last_name, 19)),
                         &names);
      cs_printf(stdout, "  written with the card: %s\n", names.c_str());
    }
    for (const CardExtItem& i : s.ext.items) {
      const char* name = card_ext_tag_name(i.tag);
      // A tag without a name is still listed, by its number: tag 42 shows as "item 42".
      std::string kind = name ? name : "item " + std::to_string(i.tag);
      if (!i.type.empty()) kind += " " + i.type;
      std::string value = i.value.size() > 200 ? i.value.substr(0, 200) + "..." : i.value;
      cs_printf(stdout, "  %s: %s\n", kind.c_str(), value.c_str());
    }
  });
  if (rc != 0) return cs_fail("the extended records cannot be read: " + cs_isam_text());
  return CS_OK;
}

}  // namespace

int cs_dump(const std::vector<std::string>& args) {
  int index = 0;
  // Tested before the index is parsed, as parse_number would refuse the word and end in the usage
  // error.
  if (!args.empty() && args.back() == "--extended" && args.size() <= 2) {
    std::string param = cs_param_path(args.size() == 2 ? args[0] : "");
    if (isam_open_read(param.c_str()) != 0) {
      cs_open_failed(args.size() == 2 ? args[0] : "", param);
      return CS_CANNOT_OPEN;
    }
    int result = dump_extended();
    std::fflush(stdout);
    if (isam_close() != 0 && result == CS_OK)
      result = cs_fail(param + ": closing the set failed: " + cs_isam_text());
    return result;
  }
  // The index is the last argument; a folder, if given, comes before it.
  if (args.empty() || args.size() > 2 || !parse_number(args.back(), &index))
    return cs_usage_error("dump");
  std::string param = cs_param_path(args.size() == 2 ? args[0] : "");
  if (isam_open_read(param.c_str()) != 0) {
    cs_open_failed(args.size() == 2 ? args[0] : "", param);
    return CS_CANNOT_OPEN;
  }
  int result = CS_OK;
  long problems = 0;
  std::string line;
  // The first callback counts and reports problems, the second prints keys. Problems go to stderr,
  // so stdout holds key lines alone.
  int verified = adm_verify_index(
      int16_t(index),
      [&](const char* text) {
        cs_printf(stderr, "cardset: file %d: %s\n", index, text);
        ++problems;
      },
      [&](const uint8_t* key, int length, int32_t position) {
        line = adm_hex(key, size_t(length));
        // The longest text, "\t-2147483648\n", takes 13 bytes and its NUL, so 16 are enough.
        char b[16];
        std::snprintf(b, sizeof b, "\t%ld\n", long(position));
        line += b;
        std::fputs(line.c_str(), stdout);
      });
  // A negative return means there was no index to walk; otherwise a single problem makes the
  // command fail, though the keys were printed.
  if (verified < 0) {
    result = cs_fail(param + ": file " + std::to_string(index) + " is not an open index");
  } else if (problems != 0) {
    result = CS_FAILED;
  }
  std::fflush(stdout);
  // A failed close is told only when nothing failed before it, so the first failure decides the
  // result.
  if (isam_close() != 0 && result == CS_OK)
    result = cs_fail(param + ": closing the set failed: " + cs_isam_text());
  return result;
}
