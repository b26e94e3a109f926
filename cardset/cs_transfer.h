// The shell tool's commands for moving cards in and out of a set and for its
// indexes: import, export, rebuild and stats.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "card_record.h"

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
  long added = 0, updated = 0, present = 0, refused = 0, warnings = 0, cut = 0;
};
// Where imported cards go: the set's cards to compare with, and the two changes.
struct ImportTarget {
  std::vector<CardRecord> cards;                            // every card of the set; added to
  int (*add)(CardRecord* card);                             // 0 or isam_error
  int (*rewrite)(const CardRecord& old, CardRecord* card);  // card replaces old; 0 or isam_error
};
// Reads the cards of text (the contents of file) and stores them: a card
// identical in every imported field to one of the set is only counted, with
// --update a card of the same names (and company, when the line has one) is
// rewritten. Refusals and warnings go to stderr. CS_OK, or CS_FAILED when
// the file cannot be read as its format or a change fails (the import stops).
int cs_import_cards(const std::string& file, std::string_view text, const ImportOptions& options,
                    ImportTarget* target, ImportCounts* counts);
// The file's text as UTF-8 (a UTF-16 file with its byte-order mark converted,
// a UTF-8 one without its mark); false when a UTF-16 file is damaged.
bool cs_import_decode(std::string* text);

// `cardset export --layout vcard --dir FOLDER`: one vCard file per card from
// *card (already read, when have_card) on, each named after the card's UID;
// files of that name pattern that no card has any more are removed. CS_OK
// or CS_FAILED (with its message).
int cs_export_vcard_folder(const std::string& folder, CardRecord* card, bool have_card,
                           int version);
