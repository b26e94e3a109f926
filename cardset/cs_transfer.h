// The shell tool's commands for moving cards in and out of a set and for its
// indexes: import, export, rebuild and stats.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "card_record.h"
#include "card_text.h"

int cs_import(const std::vector<std::string>& args);
int cs_export(const std::vector<std::string>& args);
int cs_rebuild(const std::vector<std::string>& args);
int cs_stats(const std::vector<std::string>& args);
int cs_query(const std::vector<std::string>& args);

// DIR/ORVANE.DDL, or ORVANE.DDL for an empty DIR.
std::string cs_param_path(const std::string& dir);
// "isam error N (file M)" for the last failed engine call.
std::string cs_isam_text();

// The import with its defaults over an empty set: reads text (the contents
// of file, in any format the import knows) and hands each card to store,
// which returns 0 or isam_error. Refused lines are reported on stderr and
// counted. CS_OK, or CS_FAILED when the file cannot be read as its format or
// store fails (the import stops there).
int cs_import_text(const std::string& file, std::string_view text, int (*store)(CardRecord*),
                   long* added, long* refused);

// What an import reads and how it treats what does not fit.
enum ImportFormat { IMPORT_AUTO, IMPORT_VCARD, IMPORT_LDIF, IMPORT_CSV, IMPORT_COMMA };
struct ImportOptions {
  int format = IMPORT_AUTO;  // IMPORT_AUTO: recognised from the content
  bool strict = false;       // refuse unknown columns and characters outside the code page
  bool truncate = false;     // cut too long values instead of refusing the line
  bool update = false;       // rewrite the card of the same names instead of adding
};
struct ImportCounts {
  long added = 0, updated = 0, present = 0, skipped = 0, refused = 0, warnings = 0, cut = 0;
  long held = 0;         // values the card's fields hold cut or not at all, kept whole beside them
  long lost = 0;         // values left out: an unknown column's, one over the limit, or what a set
                         // without the extended record's files cannot keep
  long line = 0;         // the last line read
  bool stopped = false;  // the import ended before the end of the file
};
// The summary line of an import: what was added, updated, ... and where it
// stopped when it did.
std::string cs_import_summary(const ImportCounts& counts);

// What ImportTarget::update gives when the card found is gone or is no
// longer the card meant.
constexpr int IMPORT_CARD_GONE = -1;
// Where imported cards go: the set (or what stands for it in a test).
struct ImportTarget {
  // Keeps other imports from the names of card (every name when all) until
  // release_names, so that no two of them add the same card; 0 or a code.
  std::function<int(const CardRecord& card, bool all)> hold_names;
  std::function<void()> release_names;
  // Visits the stored cards with the names of card (every card when all),
  // in key order, each with its extended record, until visit returns false;
  // 0, or the code of a card that could not be read.
  using Visit = std::function<bool(const CardRecord&, const CardExt&)>;
  std::function<int(const CardRecord& card, bool all, const Visit& visit)> find;
  // Adds card with its extended record (a UID of the card's own names may
  // give its card number), read from the line of that number; 0 or
  // isam_error. The card may wait in a batch, which store_waiting stores.
  std::function<int(CardRecord* card, const CardExt& ext, long line)> add;
  // Stores the cards that add took and that wait in a batch: all of them
  // when all, else only when the batch is due. 0, or the code of a failure
  // (isam_error): *lost of those cards did not reach the set, the first of
  // them from line *line. Null when add stores each card at once.
  std::function<int(bool all, long* lost, long* line)> store_waiting;
  // True when the import is to stop before the next line, its cards stored
  // (a signal asked it to); null for never.
  std::function<bool()> interrupted;
  // Reads the card found again as it is stored now, with its extended
  // record, and lets change edit those copies (false: it is no longer the
  // card meant), then rewrites both as one change. 0, IMPORT_CARD_GONE, or
  // isam_error.
  using Change = std::function<bool(CardRecord*, CardExt*)>;
  std::function<int(const CardRecord& found, const Change& change)> update;
};
// Reads the cards of in (the contents of file, size bytes, for the progress
// bar) one by one and stores each before the next is read: a card identical
// in every imported field to one of the set is only counted, with --update a
// card of the same names (and company, when the line has one) is updated.
// Refusals and warnings go to stderr. CS_OK, or CS_FAILED when the file
// cannot be read as its format or a change fails (the import stops there).
int cs_import_cards(const std::string& file, InputLines* in, long long size,
                    const ImportOptions& options, ImportTarget* target, ImportCounts* counts);

// `cardset export --layout vcard --dir FOLDER`: one vCard file per card from
// *card (already read, when have_card) on, each named after the card's UID;
// files of that name pattern that no card has any more are removed. CS_OK
// or CS_FAILED (with its message).
int cs_export_vcard_folder(const std::string& folder, CardRecord* card, bool have_card,
                           int version);
