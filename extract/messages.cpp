// Engine result codes in words.
#include "messages.h"

#include "isam.h"

namespace {

struct CodeWords {
  int code;
  const char* words;
};

const CodeWords code_words[] = {
    {ERR_PARAM_OPEN, "the parameter file cannot be opened"},
    {ERR_OPEN_FAILED, "a file of the set cannot be opened"},
    {ERR_LOCK_DATA, "the card is locked by another user"},
    {ERR_WRITE, "a write failed (the disk may be full)"},
    {ERR_READ, "a read failed or ran past the end of the file"},
    {ERR_RECORD_CHANGED, "the record does not match its key (changed by another user, or damaged)"},
    {ERR_DUPLICATE_KEY, "a card with the same key exists"},
    {ERR_NOT_FOUND, "no such card"},
};

}  // namespace

std::string xtr_isam_text(int code, int file) {
  std::string numbers = "isam error " + std::to_string(code);
  std::string where = "file " + std::to_string(file);
  const char* words = nullptr;
  for (const CodeWords& c : code_words)
    if (c.code == code) words = c.words;
  // What the file system said comes first: it is what the user can act on.
  if (code == isam_error && file == isam_error_file && isam_error_cause != 0)
    return std::string(isam_cause_text(isam_error_cause)) + " (" +
           (words ? std::string(words) + ": " : "") + numbers + ", " + where + ")";
  if (words) return std::string(words) + " (" + numbers + ", " + where + ")";
  return numbers + " (" + where + ")";
}
