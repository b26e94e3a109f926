// Key comparison by key type, and the default case-fold table.
#include <array>

#include "engine.h"
#include "index.h"

namespace {

constexpr std::array<uint16_t, 256> make_default_fold() {
  std::array<uint16_t, 256> t{};
  for (int i = 0; i < 256; ++i) t[size_t(i)] = uint16_t(i >= 'a' && i <= 'z' ? i - 'a' + 'A' : i);
  return t;
}

}  // namespace

const uint16_t* fold_table = nullptr;
const std::array<uint16_t, 256> idx_default_fold = make_default_fold();

// Negative when a sorts before b, 0 when equal, positive after. For the
// forward types the magnitude minus 1 is the number of equal leading bytes.
int16_t idx_compare_keys(const uint8_t* a, const uint8_t* b, const FileControl* member) {
  const FileHeader& h = member->header;
  int length = h.key_length;
  switch (h.key_type & ~KEY_FOLDED) {
    case KEY_PLAIN:
    case KEY_LEADING:
    case KEY_TRAILING:
    case KEY_LEADING | KEY_TRAILING: {
      int k = 0;
      if (h.key_type & KEY_FOLDED) {
        const uint16_t* w = fold_table ? fold_table : idx_default_fold.data();
        // The record position ending a duplicates key is a number, not text.
        int folded = h.duplicates == 1 ? length - IDX_SUFFIX_SIZE : length;
        for (; k < folded; ++k) {
          int16_t d = int16_t(uint16_t(w[a[k]] - w[b[k]]));
          if (d != 0) return int16_t(d < 0 ? -(k + 1) : k + 1);
        }
      }
      for (; k < length; ++k)
        if (a[k] != b[k]) return int16_t(a[k] < b[k] ? -(k + 1) : k + 1);
      return 0;
    }
    case KEY_NUMERIC:
      for (int k = length - 1; k >= 0; --k)
        if (a[k] != b[k]) return int16_t(int(a[k]) - int(b[k]));
      return 0;
    default:
      eng_fatal(FATAL_KEY_TYPE);
  }
}
