// `cardset dump [DIR] INDEX`: every key of one index in key order, one line
// each: the key in hex, a tab, the record position. The leaves are read with
// the checks of the verification, so a damaged index is reported, not fatal.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cardset.h"
#include "cs_check.h"
#include "cs_transfer.h"
#include "isam_admin.h"

namespace {

bool parse_number(const std::string& s, int* out) {
  if (s.empty() || s.size() > 4) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  *out = std::atoi(s.c_str());
  return true;
}

}  // namespace

int cs_dump(const std::vector<std::string>& args) {
  int index = 0;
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
  int verified = adm_verify_index(
      int16_t(index),
      [&](const char* text) {
        cs_printf(stderr, "cardset: file %d: %s\n", index, text);
        ++problems;
      },
      [&](const uint8_t* key, int length, int32_t position) {
        line = adm_hex(key, size_t(length));
        char b[16];
        std::snprintf(b, sizeof b, "\t%ld\n", long(position));
        line += b;
        std::fputs(line.c_str(), stdout);
      });
  if (verified < 0) {
    result = cs_fail(param + ": file " + std::to_string(index) + " is not an open index");
  } else if (problems != 0) {
    result = CS_FAILED;
  }
  std::fflush(stdout);
  if (isam_close() != 0 && result == CS_OK)
    result = cs_fail(param + ": closing the set failed: " + cs_isam_text());
  return result;
}
