// Rebuild's repair of the extended records: what no card picks is kept in a
// recovery file of whole contacts and removed, once the indexes are sound.
#include <cstdio>
#include <vector>

#include "card_ext.h"
#include "card_text.h"
#include "isam.h"
#include "rebuild_recover.h"

// Surveys the stored extended records first, sorting copies into lists by state, and changes
// nothing until the survey has succeeded. Records whose state is neither current nor unmarked go
// to the recovery file as contacts before they are removed; the others stay and have their mark
// restored or surplus chunks cut off. The result is empty on success, also when the extended
// records are not ready, and otherwise a message that makes the caller fail.
std::string rebuild_extended(const std::string& param) {
  if (!card_ext_ready()) return "";
  std::vector<CardExtStored> removed, unmarked, beyond;
  int rc = card_ext_survey([&](const CardExtStored& s) {
    if (s.state == CardExtState::unmarked) unmarked.push_back(s);
    // An unmarked record with chunks beyond its end lands in two lists and gets both repairs.
    if ((s.state == CardExtState::current || s.state == CardExtState::unmarked) && s.beyond > 0)
      beyond.push_back(s);
    if (s.state != CardExtState::current && s.state != CardExtState::unmarked) removed.push_back(s);
  });
  if (rc != 0)
    return param + ": the extended records cannot be read: " + isam_strerror(rc) + " (isam error " +
           std::to_string(rc) + "); left as they are";
  // What can be read of each, as a contact: the card it was written with,
  // and its items when they are whole.
  std::string text;
  long contacts = 0;
  for (const CardExtStored& s : removed) {
    // Without a head there is no card to write, but the record is still removed below: of three
    // removed, one headless, the report says 2 contacts kept.
    if (!s.has_head) continue;
    vcard_put_contact(&text, s.head.card, s.ext, 4);
    ++contacts;
  }
  std::string path;
  // Must come before the first removal, since a failed write returns here with every record still
  // in place.
  if (contacts > 0)
    if (std::string why = rebuild_write_contacts(text, param, &path); !why.empty())
      return why + "; the extended records are left as they are";
  long failed = 0;
  for (const CardExtStored& s : removed) {
    std::printf("%s: %s: %s%s\n", CARD_EXT_DATA_NAME, card_ext_name(s.key, s.generation).c_str(),
                card_ext_state_text(s.state),
                s.problem.empty() ? "" : (" (" + s.problem + ")").c_str());
    // The comparison adds 1 for a failure and 0 otherwise, so one failure does not stop the
    // remaining repairs.
    failed += card_ext_remove_generation(s.key, s.generation) != 0;
  }
  for (const CardExtStored& s : unmarked) failed += card_ext_restore_mark(s.key, s.generation) != 0;
  for (const CardExtStored& s : beyond) failed += card_ext_remove_beyond(s.key, s.generation) != 0;
  if (!removed.empty()) {
    std::string kept = contacts == 0 ? ""
                                     : "kept as " + std::to_string(contacts) +
                                           (contacts == 1 ? " contact in " : " contacts in ") +
                                           path + " and ";
    std::printf("%zu extended record%s that no card picks: %sremoved\n", removed.size(),
                removed.size() == 1 ? "" : "s", kept.c_str());
  }
  if (!unmarked.empty())
    std::printf("%zu extended record%s of a change cut off after its card: marked as the card's\n",
                unmarked.size(), unmarked.size() == 1 ? "" : "s");
  if (!beyond.empty())
    std::printf(
        "%zu extended record%s with chunks past %s end that a change cut off left: removed\n",
        beyond.size(), beyond.size() == 1 ? "" : "s", beyond.size() == 1 ? "its" : "their");
  if (failed > 0)
    return param + ": " + std::to_string(failed) + " extended records could not be repaired";
  return "";
}
