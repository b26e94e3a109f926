// The import proper, one entry at a time: an input file's format recognised
// from its content, its next entry read (vCard, LDIF, CSV with a header, the
// Comma layout), its values brought to the card's code page and to the form
// the card program's forms leave them in, looked for among the cards of the
// set, and the card added or updated, before the next entry is read.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "card_text.h"
#include "cardset.h"
#include "cs_transfer.h"
#include "screen.h"

namespace {

// A bar on stderr while it is a terminal, redrawn when the percentage moves.
struct Progress {
  bool shown = isatty(STDERR_FILENO) == 1;
  int percent = -1;
  void update(long long done, long long total) {
    if (!shown || total <= 0) return;
    int p = int(std::min(done, total) * 100 / total);
    if (p == percent) return;
    percent = p;
    char bar[41];
    int filled = p * 40 / 100;
    std::memset(bar, '#', size_t(filled));
    std::memset(bar + filled, '.', size_t(40 - filled));
    bar[40] = '\0';
    std::fprintf(stderr, "\rcardset: importing [%s] %3d%%", bar, p);
    std::fflush(stderr);
  }
  void end() {
    if (shown && percent >= 0) std::fputs("\r\033[K", stderr);
    percent = -1;
  }
};

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && text_same_nocase(text.substr(0, prefix.size()), prefix);
}

// A line of the Comma layout in the code page, or (as `--encoding utf-8`
// writes it) in UTF-8; 0 and its values, or -1.
int comma_line(std::string_view line, CardValues* values) {
  if (comma_parse_line(line, values) == 0) return 0;
  std::string cp437, why;
  if (line.size() <= COMMA_LINE_SIZE || text_utf8_to_cp437(line, &cp437, &why) != 0) return -1;
  return comma_parse_line(cp437, values);
}

// The format from the first lines of the file, which is then read again
// from its start; -1 when it cannot be read.
int detect_format(InputLines* in) {
  InputLine line;
  int format = IMPORT_CSV;
  CardValues values;
  bool first = true;
  bool comma = false;  // the first line is one of the Comma layout
  int r;
  while ((r = input_next(in, &line)) == INPUT_LINE) {
    if (first) comma = comma_line(line.text, &values) == 0;
    first = false;
    size_t at = line.text.find_first_not_of(" \t");
    if (at == std::string::npos) continue;
    std::string_view rest = std::string_view(line.text).substr(at);
    if (starts_with_nocase(rest, "BEGIN:VCARD")) {
      format = IMPORT_VCARD;
    } else if (rest[0] == '#') {
      continue;  // LDIF opens with comments, "version:" or "dn:"
    } else if (starts_with_nocase(rest, "DN:") || starts_with_nocase(rest, "VERSION:")) {
      format = IMPORT_LDIF;
    } else if (comma) {
      format = IMPORT_COMMA;
    }
    break;
  }
  if (r == INPUT_FAILED || input_rewind(in) == INPUT_FAILED) return -1;
  return format;
}

struct Column {
  int field;  // -1: skipped
  int rank;
};

// The entries of the file one by one, whatever its format.
struct EntryReader {
  int format = IMPORT_CSV;
  InputLines* in = nullptr;
  SkippedNames skipped;
  VcardReader vcard;
  LdifReader ldif;
  CsvReader csv;
  std::vector<Column> columns;
  CsvFields fields;
  InputLine line;
  long entries = 0;  // entries read
};

// The header row of a CSV file and what each column fills; the columns
// skipped are told in one warning, counted in *notices. CS_OK, or CS_FAILED
// (with its message) when it cannot be used; *empty when the file holds
// nothing.
constexpr size_t LISTED_COLUMNS = 40;

int read_csv_header(const std::string& file, const ImportOptions& options, EntryReader* r,
                    bool* empty, long* notices) {
  CsvReader& csv = r->csv;
  csv.lines = r->in;
  *empty = false;
  // The first line that holds anything is the header, and says the delimiter.
  int got;
  while ((got = input_next(r->in, &csv.line)) == INPUT_LINE && csv.line.length == 0) {
  }
  if (got == INPUT_FAILED) return cs_fail(file + ": " + r->in->failure);
  if (got == INPUT_END) {
    *empty = true;
    return CS_OK;
  }
  csv.have_line = true;
  csv.delimiter = csv_guess_delimiter(csv.line.text);
  long line = 0;
  int result = csv_next(&csv, &r->fields, &line);
  const std::string where = file + ": line " + std::to_string(line) + ": ";
  if (result == CSV_FAILED) return cs_fail(file + ": " + r->in->failure);
  if (result == CSV_BAD_QUOTE) return cs_fail(where + "the header row has a badly quoted field");
  if (result == CSV_TOO_LONG) return cs_fail(where + "the header row is longer than 1 MiB");
  if (result == CSV_FIELD_TOO_LONG)
    return cs_fail(where + "a column name of the header row is longer than 64 KiB");

  std::string unknown;
  size_t unknowns = 0;
  bool known = false, own_seen[CARD_FIELD_COUNT] = {};
  for (size_t i = 0; i < r->fields.size(); ++i) {
    std::string name(r->fields[i]);
    Column c;
    c.field = csv_alias_find(name, &c.rank);
    if (c.field < 0 && name.find_first_not_of(" ") == std::string::npos) {
      // an unnamed column (a trailing delimiter) holds nothing to skip
    } else if (c.field < 0) {
      if (options.strict)
        return cs_fail(where + "unknown column \"" + name + "\"; the accepted columns are " +
                       csv_known_columns());
      // Listed as they stand, in the order of the header: the user finds them there.
      if (++unknowns <= LISTED_COLUMNS) unknown += (unknown.empty() ? "\"" : ", \"") + name + "\"";
    } else if (c.rank < 0 && own_seen[c.field]) {
      return cs_fail(where + "column \"" + name + "\" named twice");
    } else {
      own_seen[c.field] = own_seen[c.field] || c.rank < 0;
      known = true;
    }
    r->columns.push_back(c);
  }
  if (!known)
    return cs_fail(where +
                   "no column of the header row names a card field; the accepted columns are " +
                   csv_known_columns());
  if (unknowns > LISTED_COLUMNS) unknown += ", ...";
  if (!unknown.empty())
    cs_printf(stderr, "cardset: %s: warning: columns skipped: %s\n", file.c_str(), unknown.c_str());
  *notices += !unknown.empty();
  csv.keep = r->columns.size();
  return CS_OK;
}

// One row of a CSV file as the values of its columns. false for a blank line.
bool csv_row(EntryReader* r, int result, ImportRecord* rec) {
  const CsvFields& fields = r->fields;
  const std::vector<Column>& columns = r->columns;
  if (result == CSV_BAD_QUOTE) {
    rec->refused = "a quoted field is not closed, or text follows its closing quote";
    return true;
  }
  if (result == CSV_TOO_LONG) {
    rec->refused = "the line is longer than 1 MiB";
    return true;
  }
  if (result == CSV_FIELD_TOO_LONG) {
    rec->refused = "a field is longer than 64 KiB";
    return true;
  }
  if (fields.count == 1 && fields[0].empty()) return false;
  if (fields.count != columns.size()) {
    rec->refused = std::to_string(fields.count) + " fields where the header names " +
                   std::to_string(columns.size());
    return true;
  }
  CardValues& v = rec->values;
  int rank[CARD_FIELD_COUNT];
  for (int& k : rank) k = 1 << 30;
  for (size_t i = 0; i < fields.size(); ++i) {
    const Column& c = columns[i];
    if (c.field < 0) continue;
    v.given[c.field] = true;
    if (fields[i].empty() || c.rank >= rank[c.field]) continue;
    v.value[c.field] = fields[i];
    rank[c.field] = c.rank;
  }
  // Another program's one notes column fills both notes lines.
  if (v.given[CF_NOTES_1] && !v.given[CF_NOTES_2] && rank[CF_NOTES_1] >= 0) {
    std::string note = v.value[CF_NOTES_1];
    notes_split(note, &v.value[CF_NOTES_1], &v.value[CF_NOTES_2]);
    v.given[CF_NOTES_2] = true;
  }
  return true;
}

// The next entry: 1 with it in *rec, 0 at the end of the file, -1 when the
// file cannot be read further.
int next_entry(EntryReader* r, ImportRecord* rec) {
  *rec = ImportRecord();
  int got = 0;
  switch (r->format) {
    case IMPORT_VCARD:
      got = vcard_next(&r->vcard, rec);
      break;
    case IMPORT_LDIF:
      got = ldif_next(&r->ldif, rec);
      break;
    case IMPORT_COMMA:
      // Read by its fixed widths, so that a comma inside a name stays in its field.
      while ((got = input_next(r->in, &r->line)) == INPUT_LINE && r->line.length == 0) {
      }
      if (got != INPUT_LINE) return got == INPUT_END ? 0 : -1;
      rec->line = r->line.number;
      if (r->line.too_long() || comma_line(r->line.text, &rec->values) != 0)
        rec->refused = "not a line of the Comma layout (" + std::to_string(r->line.length) +
                       " bytes; 17 fields of fixed width make " + std::to_string(COMMA_LINE_SIZE) +
                       ")";
      got = 1;
      break;
    default:
      do {
        *rec = ImportRecord();
        got = csv_next(&r->csv, &r->fields, &rec->line);
        if (got == CSV_END) return 0;
        if (got == CSV_FAILED) return -1;
      } while (!csv_row(r, got, rec));
      got = 1;
      break;
  }
  if (got == 1) ++r->entries;
  return got;
}

bool same_field(const CardRecord& a, const CardRecord& b, int field) {
  const CardField& f = card_fields[field];
  return std::memcmp(reinterpret_cast<const char*>(&a) + f.offset,
                     reinterpret_cast<const char*>(&b) + f.offset, f.width) == 0;
}

void copy_field(const CardRecord& from, CardRecord* to, int field) {
  const CardField& f = card_fields[field];
  std::memcpy(reinterpret_cast<char*>(to) + f.offset,
              reinterpret_cast<const char*>(&from) + f.offset, f.width);
}

std::string utf8(std::string_view cp437) {
  std::string out;
  text_cp437_to_utf8(cp437, &out);
  return out;
}

// A card with nothing to find it by: no name, company, address, number or
// e-mail address.
bool blank_card(const CardRecord& card) {
  for (int f : {CF_FIRST, CF_LAST, CF_COMPANY, CF_STREET_1, CF_STREET_2, CF_STREET_3, CF_CITY,
                CF_PROVINCE, CF_POSTAL, CF_NUMBER_1, CF_NUMBER_2, CF_EMAIL})
    if (!card_field_utf8(card, f).empty()) return false;
  return true;
}

// One entry as a card, with the warnings it gives; "" or why it is refused.
struct MappedCard {
  CardRecord card;
  CardValues values;  // code page 437
  std::vector<std::string> warnings;
  int cut = 0;
};
std::string map_entry(const ImportRecord& rec, int format, const ImportOptions& options,
                      const char* date, const char* time, MappedCard* out) {
  for (const std::string& w : rec.warnings) out->warnings.push_back("warning: " + w);
  std::string why;
  for (int f = 0; f < CARD_FIELD_COUNT; ++f) {
    out->values.given[f] = rec.values.given[f];
    if (format == IMPORT_COMMA) {
      out->values.value[f] = rec.values.value[f];
      continue;
    }
    bool changed = false;
    if (text_to_cp437(rec.values.value[f], !options.strict, &out->values.value[f], &changed,
                      &why) != 0)
      return std::string(card_fields[f].name) + " " + why;
    if (changed)
      out->warnings.push_back(std::string("warning: ") + card_fields[f].name + " \"" +
                              rec.values.value[f] + "\" stored as \"" + utf8(out->values.value[f]) +
                              "\"");
  }
  if (card_from_values(out->values, date, time, options.truncate, &out->card, &out->cut, &why) != 0)
    return why;
  std::string mail = card_field_utf8(out->card, CF_EMAIL);
  if (!mail.empty() && !cs_plain_address(mail))
    out->warnings.push_back(
        "warning: e-mail \"" + mail +
        "\" is not a plain local@domain address; mail clients are not given it");
  return "";
}

// Keeps other imports from the names of a card while it is looked for and stored.
struct NamesHeld {
  ImportTarget* target;
  int result;
  NamesHeld(ImportTarget* t, const CardRecord& card, bool all)
      : target(t), result(t->hold_names(card, all)) {}
  ~NamesHeld() {
    if (result == 0) target->release_names();
  }
};

constexpr int UPDATE_TRIES = 3;

// What became of a card.
constexpr int CARD_STORED = 0;
constexpr int CARD_PRESENT = 1;
constexpr int CARD_REFUSED = 2;  // *why says why
constexpr int CARD_STOP = 3;     // the import must stop; *why says why

// Stores one card: counted when a card of the set holds every field the
// line gives, else (with --update) the card of the same names updated, else
// added.
int store_card(const MappedCard& m, long line, const ImportOptions& options, ImportTarget* target,
               ImportCounts* counts, std::string* why) {
  const CardRecord& card = m.card;
  // The fields this line speaks for; a stamp it leaves blank is not one.
  bool compared[CARD_FIELD_COUNT];
  for (int f = 0; f < CARD_FIELD_COUNT; ++f)
    compared[f] =
        m.values.given[f] && ((f != CF_DATE && f != CF_TIME) ||
                              m.values.value[f].find_first_not_of(' ') != std::string::npos);
  auto same_card = [&](const CardRecord& c) {
    for (int f = 0; f < CARD_FIELD_COUNT; ++f)
      if (compared[f] && !same_field(c, card, f)) return false;
    return true;
  };
  bool with_company = !card_field_text(card, CF_COMPANY).empty();
  auto same_names = [&](const CardRecord& c) {
    return same_field(c, card, CF_FIRST) && same_field(c, card, CF_LAST) &&
           (!with_company || same_field(c, card, CF_COMPANY));
  };
  // A line without both names may match a card of any names.
  bool all = !(compared[CF_FIRST] && compared[CF_LAST]);
  for (int attempt = 1;; ++attempt) {
    NamesHeld held(target, card, all);
    if (held.result != 0) {
      *why = "the names are held by another import for too long";
      return CARD_STOP;
    }
    bool present = false, matched = false;
    CardRecord match;
    int found = target->find(card, all, [&](const CardRecord& c) {
      if (same_card(c)) {
        present = true;
        return false;
      }
      if (options.update && !matched && same_names(c)) {
        match = c;
        matched = true;
      }
      return true;
    });
    if (found != 0) {
      *why = "a card of these names cannot be read (" + cs_isam_text() + ")";
      return CARD_REFUSED;
    }
    if (present) {
      ++counts->present;
      return CARD_PRESENT;
    }
    if (!matched) {
      CardRecord added = card;
      if (target->add(&added, line) != 0) {
        *why = "the card could not be stored: " + cs_isam_text();
        return CARD_STOP;
      }
      ++counts->added;
      return CARD_STORED;
    }
    // Only the fields the line gives change: whatever another program
    // changed in the others since stays.
    int result = target->update(match, [&](CardRecord* current) {
      if (!same_names(*current)) return false;
      for (int f = 0; f < CARD_FIELD_COUNT; ++f)
        if (m.values.given[f] || f == CF_DATE || f == CF_TIME) copy_field(card, current, f);
      return true;
    });
    if (result == 0) {
      ++counts->updated;
      return CARD_STORED;
    }
    if (result != IMPORT_CARD_GONE) {
      *why = "the card could not be stored: " + cs_isam_text();
      return CARD_STOP;
    }
    if (attempt == UPDATE_TRIES) {
      *why = "the card of " + utf8(card_field_text(card, CF_FIRST)) + " " +
             utf8(card_field_text(card, CF_LAST)) + " kept changing while it was updated";
      return CARD_REFUSED;
    }
  }
}

}  // namespace

std::string cs_import_summary(const ImportCounts& counts) {
  std::string summary =
      std::to_string(counts.added) + (counts.added == 1 ? " card" : " cards") + " added, " +
      std::to_string(counts.updated) + " updated, " + std::to_string(counts.present) +
      " already present, " +
      (counts.skipped > 0 ? std::to_string(counts.skipped) + " skipped, " : std::string()) +
      std::to_string(counts.refused) + " refused, " + std::to_string(counts.warnings) +
      (counts.warnings == 1 ? " warning" : " warnings");
  if (counts.cut > 0)
    summary +=
        ", " + std::to_string(counts.cut) + (counts.cut == 1 ? " value" : " values") + " cut";
  if (counts.stopped)
    summary += counts.line > 0 ? "; stopped at line " + std::to_string(counts.line)
                               : std::string("; stopped before its first line");
  return summary;
}

int cs_import_cards(const std::string& file, InputLines* in, long long size,
                    const ImportOptions& options, ImportTarget* target, ImportCounts* counts) {
  char date[9], time[12];
  fmt_date_stamp(date);
  fmt_time_stamp(time);
  time[8] = '\0';

  EntryReader reader;
  reader.in = in;
  reader.format = options.format == IMPORT_AUTO ? detect_format(in) : options.format;
  if (reader.format < 0) return cs_fail(file + ": " + in->failure);
  reader.vcard.lines = reader.ldif.lines = in;
  reader.vcard.skipped = reader.ldif.skipped = &reader.skipped;
  Progress progress;
  auto say = [&](long line, const std::string& what) {
    progress.end();
    cs_printf(stderr, "cardset: %s: line %ld: %s\n", file.c_str(), line, what.c_str());
  };
  auto notice = [&](const char* what) {
    if (reader.skipped.names.empty()) return;
    progress.end();
    cs_printf(stderr, "cardset: %s: warning: %s%s\n", file.c_str(), what,
              reader.skipped.text().c_str());
    ++counts->warnings;
    reader.skipped = SkippedNames();
  };
  if (reader.format == IMPORT_CSV) {
    bool empty = false;
    if (read_csv_header(file, options, &reader, &empty, &counts->warnings) != CS_OK)
      return CS_FAILED;
    if (empty) return CS_OK;
  }
  // Stores the cards waiting in a batch (all of them, or only when it is
  // due); false when some did not reach the set, *why then says why.
  auto store_waiting = [&](bool all, std::string* why) {
    long lost = 0, line = 0;
    if (!target->store_waiting || target->store_waiting(all, &lost, &line) == 0) return true;
    counts->added -= lost;
    *why = "line " + std::to_string(line) + ": the card could not be stored: " + cs_isam_text();
    if (lost > 1) *why += "; nor could the " + std::to_string(lost - 1) + " cards after it";
    counts->line = line;
    return false;
  };
  auto halt = [&](const std::string& why) {
    counts->stopped = true;
    progress.end();
    return cs_fail(file + ": " + why + "; the import stops here");
  };
  // The cards before the one that stops the import are stored.
  auto stop = [&](const std::string& why) {
    std::string also;
    bool stored = store_waiting(true, &also);
    halt(why);
    if (!stored) cs_fail(file + ": " + also);
    return CS_FAILED;
  };

  ImportRecord rec;
  for (;;) {
    if (target->interrupted && target->interrupted())
      return stop("interrupted after line " + std::to_string(counts->line));
    int got = next_entry(&reader, &rec);
    counts->line = in->number;
    if (got == 0) break;
    if (got < 0) return stop(in->failure);
    progress.update(in->consumed, size);
    auto refuse = [&](const std::string& why) {
      say(rec.line, why + "; line refused");
      ++counts->refused;
    };
    if (!rec.refused.empty()) {
      refuse(rec.refused);
      continue;
    }
    if (!rec.skipped.empty()) {
      say(rec.line, "warning: " + rec.skipped + "; skipped");
      ++counts->skipped;
      continue;
    }
    MappedCard mapped;
    std::string why = map_entry(rec, reader.format, options, date, time, &mapped);
    if (!why.empty()) {
      refuse(why);
      continue;
    }
    if (blank_card(mapped.card)) {
      say(rec.line, "warning: no name, company, address, number or e-mail; skipped");
      ++counts->skipped;
      continue;
    }
    counts->cut += mapped.cut;
    int stored = store_card(mapped, rec.line, options, target, counts, &why);
    if (stored == CARD_STOP) return stop("line " + std::to_string(rec.line) + ": " + why);
    if (stored == CARD_REFUSED) refuse(why);
    if (stored != CARD_STORED) continue;
    // Warnings are told only for a card that is stored.
    for (const std::string& w : mapped.warnings) say(rec.line, w);
    counts->warnings += long(mapped.warnings.size());
    if (!store_waiting(false, &why)) return halt(why);
  }
  if (std::string why; !store_waiting(true, &why)) return halt(why);
  progress.end();
  if (reader.format == IMPORT_VCARD && reader.entries == 0)
    return cs_fail(file + ": holds no vCard (BEGIN:VCARD ... END:VCARD)");
  notice(reader.format == IMPORT_VCARD ? "properties skipped: " : "attributes skipped: ");
  return CS_OK;
}
