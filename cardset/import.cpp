// `cardset import [DIR] FILE`: adds the cards of a vCard, LDIF or CSV file
// (or the Comma layout of the export tool) to a set.
#include <unistd.h>

#include <cstdio>
#include <ctime>

#include "card_text.h"
#include "cardset.h"
#include "cs_transfer.h"
#include "isam.h"
#include "screen.h"

std::string cs_param_path(const std::string& dir) {
  if (dir.empty()) return CARD_PARAM_FILE;
  return dir + (dir.back() == '/' ? "" : "/") + CARD_PARAM_FILE;
}

std::string cs_isam_text() { return cs_isam_text(isam_error, isam_error_file); }

namespace {

// Runs one locked step (isam_lock(ISAM_LOCK_ON_CHECKED), then step(), which returns 0 or the
// code) and releases the locks; a record that another program holds locked
// is tried again for up to about two seconds. 0 or the step's code, which
// isam_error and isam_error_file still hold afterwards.
template <typename Step>
int locked_step(Step step) {
  int result = 0;
  for (int tries = 0;; ++tries) {
    isam_lock(ISAM_LOCK_OFF);
    result = isam_lock(ISAM_LOCK_ON_CHECKED) == 0 ? step() : isam_error;
    cs_release_locks();
    if (result != ERR_LOCK_DATA || tries == 2000) return result;
    usleep(1000);
  }
}

// Adds the card as the card program does: card numbers r + 1, r + 2, ...
// until the key is unique. 0 or isam_error.
int store_card(CardRecord* card) {
  uint16_t n = uint16_t(card_next_number() + 1);
  int result = ERR_DUPLICATE_KEY;
  for (long tries = 0; result == ERR_DUPLICATE_KEY && tries < 65536; ++tries, ++n) {
    card->card_number = n;
    result = locked_step([&] { return isam_add_record(CARD_DATA_FILE, card); });
  }
  return result;
}

// Rewrites the stored card old (read again by its key) with card, which
// keeps old's key. 0 or isam_error.
int rewrite_card(const CardRecord& old, CardRecord* card) {
  char key[CARD_KEY_LENGTH];
  card_key_of(old, key);
  card->card_number = old.card_number;
  static CardRecord current;  // outlives the call, as the engine keeps its address
  return locked_step([&] {
    if (isam_read_eq(CARD_INDEX, key, &current) != 0) return int(isam_error);
    current = *card;
    return int(isam_rewrite_record(CARD_DATA_FILE, &current));
  });
}

// Every card of the open set, to compare the imported ones with: the export
// scan, which never waits on a card another program is editing.
int load_cards(std::vector<CardRecord>* cards) {
  static CardRecord card;  // outlives the call, as the engine keeps its address
  int r = isam_scan_first(CARD_INDEX, &card);
  for (; r == 0; r = isam_scan_next(CARD_INDEX, &card)) cards->push_back(card);
  return r == ERR_NOT_FOUND ? 0 : r;
}

int format_by_name(const std::string& name) {
  if (name == "vcard") return IMPORT_VCARD;
  if (name == "ldif") return IMPORT_LDIF;
  if (name == "csv") return IMPORT_CSV;
  if (name == "comma") return IMPORT_COMMA;
  return -1;
}

}  // namespace

int cs_import(const std::vector<std::string>& args) {
  ImportOptions options;
  std::vector<std::string> names;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--format" && i + 1 < args.size()) {
      if ((options.format = format_by_name(args[++i])) < 0) return cs_usage_error("import");
    } else if (a.compare(0, 9, "--format=") == 0) {
      if ((options.format = format_by_name(a.substr(9))) < 0) return cs_usage_error("import");
    } else if (a == "--strict") {
      options.strict = true;
    } else if (a == "--truncate") {
      options.truncate = true;
    } else if (a == "--update") {
      options.update = true;
    } else if (!a.empty() && a[0] == '-' && a != "-") {
      return cs_usage_error("import");
    } else {
      names.push_back(a);
    }
  }
  // A lone folder is the set without the file to import.
  if (names.empty() || names.size() > 2 || (names.size() == 1 && cs_is_folder(names[0])))
    return cs_usage_error("import");
  std::string dir = names.size() == 2 ? names[0] : "";
  const std::string& file = names.back();

  std::string text;
  if (cs_read_input_file(file, &text) != CS_OK) return CS_FAILED;
  if (!cs_import_decode(&text))
    return cs_fail(file + ": is not valid UTF-16 after its byte-order mark");

  std::string param = cs_param_path(dir);
  if (isam_open(param.c_str()) != 0) return cs_open_failed(dir, param);
  // Seeded from the clock and the process, so that a run after a killed
  // one does not draw the same card numbers again.
  card_seed_numbers(uint32_t(std::time(nullptr)) ^ (uint32_t(getpid()) << 16) ^ uint32_t(clock()));

  ImportTarget target;
  target.add = store_card;
  target.rewrite = rewrite_card;
  ImportCounts counts;
  int result = load_cards(&target.cards) == 0
                   ? cs_import_cards(file, text, options, &target, &counts)
                   : cs_fail(param + ": cannot read the cards of the set: " + cs_isam_text());
  if (isam_close() != 0) result = cs_fail(param + ": closing the set failed: " + cs_isam_text());
  std::string summary =
      std::to_string(counts.added) + (counts.added == 1 ? " card" : " cards") + " added, " +
      std::to_string(counts.updated) + " updated, " + std::to_string(counts.present) +
      " already present, " + std::to_string(counts.refused) + " refused, " +
      std::to_string(counts.warnings) + (counts.warnings == 1 ? " warning" : " warnings");
  if (counts.cut > 0)
    summary +=
        ", " + std::to_string(counts.cut) + (counts.cut == 1 ? " value" : " values") + " cut";
  cs_printf(stderr, "cardset: %s: %s\n", file.c_str(), summary.c_str());
  return result != CS_OK || counts.refused > 0 ? CS_FAILED : CS_OK;
}

namespace {

int (*plain_store)(CardRecord*);
int plain_add(CardRecord* card) { return plain_store(card); }
int no_rewrite(const CardRecord&, CardRecord*) { return ERR_NO_CURRENT; }

}  // namespace

int cs_import_text(const std::string& file, std::string_view text, int (*store)(CardRecord*),
                   long* added, long* refused) {
  plain_store = store;
  ImportTarget target;
  target.add = plain_add;
  target.rewrite = no_rewrite;
  ImportCounts counts;
  std::string decoded(text);
  int r = cs_import_decode(&decoded)
              ? cs_import_cards(file, decoded, ImportOptions(), &target, &counts)
              : CS_FAILED;
  *added = counts.added;
  *refused = counts.refused;
  return r;
}
