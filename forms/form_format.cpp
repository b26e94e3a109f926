// Layout of numeric fields: merges a value's digits into a numeric picture
// with fill characters, literals between digits, signs and overflow.
#include "forms.h"
#include "form_internal.h"

#include <cstring>

using namespace form_detail;

int16_t form_format_number(char* out, const char* value, const char* picture) {
  // The text is built in a fixed area; a longer picture is cut to fit it.
  const int plen = static_cast<int>(strnlen(picture, FORM_NUMBER_TEXT - 1));
  const int vlen = static_cast<int>(std::strlen(value));
  const char* vdot = std::strchr(value, '.');
  const void* pdot_found = std::memchr(picture, '.', plen);
  const int vd = vdot ? static_cast<int>(vdot - value) : vlen;
  const int pd =
      pdot_found ? static_cast<int>(static_cast<const char*>(pdot_found) - picture) : plen;

  int lo = 0;
  char fill = ' ';
  bool doubled = false;
  if (plen > 0 && picture[0] != '#' && picture[0] != '-') {
    lo = 1;
    fill = picture[0];
    doubled = plen > 1 && picture[1] == fill;
  }

  // Integer part, right to left.
  int vi = vd - 1;
  int pi = pd - 1;
  while (vi >= 0 && pi >= lo) {
    const char v = value[vi];
    if (!is_digit(v) && !is_sign(v)) break;
    if (is_digit_slot(picture[pi])) {
      out[pi--] = v;
      --vi;
    } else if (is_sign(v)) {
      // A sign takes a literal's place and ends the number.
      out[pi--] = v;
      --vi;
      break;
    } else {
      out[pi] = picture[pi];
      --pi;
    }
  }

  const bool overflow = pi < lo && vi >= 0 && (is_digit(value[vi]) || is_sign(value[vi]));
  const int16_t full = pi < lo ? 1 : 0;
  if (overflow) {
    if (pd > 0) out[0] = fill;
    for (int i = lo; i < pd; ++i) out[i] = '*';
  } else {
    for (int i = pi; i >= 0; --i) out[i] = (doubled || i == pi) ? fill : ' ';
  }

  // Decimal places: the value's digits after its ".", then zeros.
  if (pd < plen) {
    out[pd] = '.';
    int vj = vdot ? vd + 1 : vlen;
    for (int pj = pd + 1; pj < plen; ++pj) out[pj] = vj < vlen ? value[vj++] : '0';
  }
  out[plen] = '\0';
  return full;
}
