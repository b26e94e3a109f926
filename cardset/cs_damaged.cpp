// Reads for cardset export that name, or step over, a card whose record
// cannot be read though its key is in the index.
#include "cs_damaged.h"

#include <cstdio>
#include <cstring>

#include "cardset.h"
#include "extract.h"
#include "isam_admin.h"

CsDamaged cs_damaged;

namespace {

// A key in the index whose record is gone, unreadable, or not the key's.
bool is_damage(int code) {
  return code == ERR_READ || code == ERR_BEYOND_END || code == ERR_NULL_POSITION ||
         code == ERR_SEEK || code == ERR_RECORD_CHANGED;
}

// "record 684 (key "SMITJOHN" card 3305): WORDS", from the key the failed
// read found.
std::string describe(const uint8_t* key, int code, int file) {
  std::string names;
  for (int i = 0; i < 8; ++i) names += key[i] >= 0x20 && key[i] < 0x7F ? char(key[i]) : '?';
  unsigned number = unsigned(key[8]) | unsigned(key[9]) << 8;
  int32_t position = adm_key_position(CARD_INDEX, key);
  return "the card at record " + std::to_string(position) + " (key \"" + names + "\" card " +
         std::to_string(number) + ") cannot be read: " + cs_isam_text(code, file);
}

// After a read that failed on a damaged card: that card noted, and, when
// skipping, the cards after it read until one reads or the index ends.
int past_damage(int r, CardRecord* card) {
  while (is_damage(r)) {
    static_assert(CARD_KEY_LENGTH == 10, "the card key: 4 + 4 name bytes, a card number");
    uint8_t key[ADM_MAX_KEY];
    std::memcpy(key, adm_read_key(), CARD_KEY_LENGTH);
    std::string what = describe(key, r, isam_error_file);
    if (!cs_damaged.skip) {
      cs_damaged.stopped_at = what;
      isam_error = int16_t(r);
      return r;
    }
    cs_damaged.skipped.push_back(what);
    // The scan goes on after the card it reported.
    r = isam_scan_next(CARD_INDEX, card);
  }
  return r;
}

}  // namespace

int cs_read_first_card(CardRecord* card) {
  int r = past_damage(xtr_read_first(card), card);
  cs_release_locks();
  return r;
}

int cs_read_next_card(CardRecord* card) {
  int r = past_damage(xtr_read_next(card), card);
  cs_release_locks();
  return r;
}

int cs_read_card_ext(CardRecord* card, CardExt* ext) {
  int r = card_ext_read(card, ext);
  if (r == 0 && ext->damaged) {
    char key[CARD_KEY_LENGTH];
    card_key_of(*card, key);
    cs_damaged.skipped.push_back(
        "the extended record of " + card_ext_name(key, ext->generation).substr(14) +
        ": it is damaged; the card went out with its own fields (cardset check names it)");
  }
  return r;
}
