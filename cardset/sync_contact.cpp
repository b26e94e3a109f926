// One contact's file read as the card and extended record the set would
// hold for it.
#include <cstring>

#include "card_text.h"
#include "cs_sync.h"

int cs_sync_read_contact(std::string_view text, const char* date, const char* time,
                         CardRecord* card, CardExt* ext, std::vector<std::string>* dropped,
                         std::string* why) {
  InputLines in;
  input_from_text(&in, text);
  SkippedNames skipped;
  VcardReader reader;
  reader.lines = &in;
  reader.skipped = &skipped;
  ImportRecord rec;
  if (vcard_next(&reader, &rec) != 1) {
    *why = in.failure.empty() ? "holds no vCard" : in.failure;
    return -1;
  }
  if (!rec.refused.empty()) {
    *why = rec.refused;
    return -1;
  }
  CardValues values;
  for (int f = 0; f < CARD_FIELD_COUNT; ++f) {
    values.given[f] = rec.values.given[f];
    bool changed = false;
    std::string cp437;
    if (text_to_cp437(rec.values.value[f], true, &cp437, &changed, why) != 0) cp437.clear();
    values.value[f] = cp437;
  }
  int cut = 0;
  if (card_from_values(values, date, time, true, card, &cut, why) != 0) return -1;
  *ext = CardExt();
  for (int f = 0; f < CARD_FIELD_COUNT; ++f) {
    static const struct {
      int field;
      uint8_t tag;
    } full[] = {{CF_FIRST, CX_FIRST},
                {CF_LAST, CX_LAST},
                {CF_COMPANY, CX_COMPANY},
                {CF_CITY, CX_CITY},
                {CF_EMAIL, CX_EMAIL}};
    for (const auto& t : full)
      if (t.field == f && !rec.values.value[f].empty())
        card_ext_set_value(card, ext, t.tag, rec.values.value[f]);
  }
  card_ext_fit_limit(ext, dropped);
  return 0;
}
