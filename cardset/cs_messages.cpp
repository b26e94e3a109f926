// The messages the cardset commands share: a set that will not open, the
// engine's codes in words, releasing locks without losing the code of the
// call that failed, and printing with control characters escaped.
#include <sys/stat.h>

#include <cerrno>
#include <cstdarg>
#include <vector>

#include "card_record.h"
#include "cardset.h"
#include "isam.h"
#include "messages.h"

std::string cs_isam_text(int code, int file) { return xtr_isam_text(code, file); }

int cs_open_failed(const std::string& dir, const std::string& param) {
  struct stat st;
  if (isam_error == ERR_PARAM_OPEN && lstat(param.c_str(), &st) != 0 && errno == ENOENT) {
    std::string d = dir.empty() ? "." : dir;
    return cs_fail(d + " holds no card file set (no " + CARD_PARAM_FILE +
                   "); make one with: cardset init " + d);
  }
  // Where locks stay on each machine the set can still be read, not changed.
  const char* what = isam_error_cause == ISAM_CAUSE_LOCKS_LOCAL ? "change" : "open";
  return cs_fail(param + ": cannot " + what +
                 " the card file set: " + cs_isam_text(isam_error, isam_error_file));
}

void cs_release_locks() {
  int16_t code = isam_error, file = isam_error_file;
  isam_lock(ISAM_LOCK_OFF);
  isam_error = code;
  isam_error_file = file;
}

bool cs_print(std::FILE* out, std::string_view text) {
  std::string shown = xtr_printable(text);
  return std::fwrite(shown.data(), 1, shown.size(), out) == shown.size();
}

bool cs_printf(std::FILE* out, const char* format, ...) {
  va_list args, again;
  va_start(args, format);
  va_copy(again, args);
  int n = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::vector<char> text(n < 0 ? 1 : size_t(n) + 1);
  if (n >= 0) std::vsnprintf(text.data(), text.size(), format, again);
  va_end(again);
  return n >= 0 && cs_print(out, std::string_view(text.data(), size_t(n)));
}
