// The messages the cardset commands share: a set that will not open, the
// engine's codes in words, and releasing locks without losing the code of
// the call that failed.
#include <sys/stat.h>

#include <cerrno>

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
