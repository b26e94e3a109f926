// One contact's file read as the card and extended record the set would
// hold for it: the import's own reading of a vCard entry.
#include "card_text.h"
#include "cs_sync.h"
#include "cs_transfer.h"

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
  if (!rec.refused.empty() || !rec.skipped.empty()) {
    *why = rec.refused.empty() ? rec.skipped : rec.refused;
    return -1;
  }
  std::vector<std::string> warnings;
  *why = cs_import_contact(rec, date, time, card, ext, &warnings);
  if (!why->empty()) return -1;
  // What the import left out for its size: "warning: NAME of line N is longer
  // than 1 MiB; left out", "... holds a value longer than 64 KiB; left out",
  // "warning: NAME left out: the contact is over the 1 MiB ...".
  for (const std::string& w : warnings) {
    if (w.compare(0, 9, "warning: ") != 0) continue;
    bool size = w.find(" longer than ") != std::string::npos ||
                w.find(" left out: the contact is over") != std::string::npos;
    if (size && w.find("left out") != std::string::npos)
      dropped->push_back(w.substr(9, w.find(' ', 9) - 9));
  }
  return 0;
}
