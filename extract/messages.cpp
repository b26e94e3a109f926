// Engine result codes in words.
#include "messages.h"

#include "isam.h"

std::string xtr_isam_text(int code, int file) {
  std::string numbers = "isam error " + std::to_string(code);
  std::string where = "file " + std::to_string(file);
  std::string words = isam_strerror(code);
  // What the file system said comes first: it is what the user can act on.
  if (code == isam_error && file == isam_error_file && isam_error_cause != 0)
    return std::string(isam_cause_text(isam_error_cause)) + " (" + words + ": " + numbers + ", " +
           where + ")";
  return words + " (" + numbers + ", " + where + ")";
}

namespace {

// The length of the well-formed UTF-8 sequence at text[i] (no overlong
// form, surrogate or code point beyond U+10FFFF), or 0.
size_t utf8_length(std::string_view text, size_t i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char c = byte(i);
  size_t n = c >= 0xC2 && c <= 0xDF   ? 2
             : c >= 0xE0 && c <= 0xEF ? 3
             : c >= 0xF0 && c <= 0xF4 ? 4
                                      : 0;
  if (n == 0 || text.size() - i < n) return 0;
  for (size_t k = 1; k < n; ++k)
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
  unsigned char d = byte(i + 1);
  if ((c == 0xE0 && d < 0xA0) || (c == 0xED && d > 0x9F) || (c == 0xF0 && d < 0x90) ||
      (c == 0xF4 && d > 0x8F))
    return 0;
  return n;
}

void put_escaped(std::string* out, unsigned char c) {
  static const char digits[] = "0123456789abcdef";
  out->append("\\x");
  out->push_back(digits[c >> 4]);
  out->push_back(digits[c & 0xF]);
}

}  // namespace

std::string xtr_printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // One character: an ASCII byte, a UTF-8 sequence, or a stray byte.
    size_t n = c < 0x80 ? 1 : utf8_length(text, i);
    bool shown = c < 0x80
                     ? (c >= 0x20 || c == '\t' || c == '\n') && c != 0x7F
                     // U+0080 to U+009F, the C1 controls, are C2 80 to C2 9F.
                     : n != 0 && !(c == 0xC2 && static_cast<unsigned char>(text[i + 1]) <= 0x9F);
    if (n == 0) n = 1;
    if (shown)
      out.append(text.substr(i, n));
    else
      for (size_t k = 0; k < n; ++k) put_escaped(&out, static_cast<unsigned char>(text[i + k]));
    i += n;
  }
  return out;
}
