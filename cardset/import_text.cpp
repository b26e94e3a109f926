// The import proper: an input file's format recognised from its content, its
// cards read (vCard, LDIF, CSV with a header, the Comma layout), each value
// brought to the card's code page and to the form the card program's forms
// leave it in, compared with the cards already in the set, and stored.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_map>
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
  void update(size_t done, size_t total) {
    if (!shown || total == 0) return;
    int p = int(done * 100 / total);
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

int detect_format(std::string_view text) {
  size_t at = text.find_first_not_of(" \t\r\n");
  if (at == std::string_view::npos) return IMPORT_CSV;
  std::string_view rest = text.substr(at);
  if (starts_with_nocase(rest, "BEGIN:VCARD")) return IMPORT_VCARD;
  // LDIF: comment lines, then "version:" or "dn:".
  while (!rest.empty() && rest[0] == '#') {
    size_t eol = rest.find('\n');
    rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
  }
  if (starts_with_nocase(rest, "DN:") || starts_with_nocase(rest, "VERSION:")) return IMPORT_LDIF;
  size_t eol = text.find('\n');
  std::string_view first = text.substr(0, eol);
  if (!first.empty() && first.back() == '\r') first.remove_suffix(1);
  CardValues values;
  if (comma_line(first, &values) == 0) return IMPORT_COMMA;
  return IMPORT_CSV;
}

// The Comma layout, read by its fixed widths line by line, so that a comma
// inside a name stays in its field.
void read_comma(std::string_view text, std::vector<ImportRecord>* out) {
  long line = 0;
  for (size_t at = 0; at < text.size();) {
    size_t eol = text.find('\n', at);
    size_t end = eol == std::string_view::npos ? text.size() : eol;
    std::string_view raw = text.substr(at, end - at);
    at = end + 1;
    ++line;
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    if (raw.empty()) continue;
    ImportRecord rec;
    rec.line = line;
    if (comma_line(raw, &rec.values) != 0)
      rec.refused = "not a line of the Comma layout (" + std::to_string(raw.size()) +
                    " bytes; 17 fields of fixed width make " + std::to_string(COMMA_LINE_SIZE) +
                    ")";
    out->push_back(rec);
  }
}

struct Column {
  int field;  // -1: skipped
  int rank;
};

// CSV with a header row; CS_FAILED (with its message) when the header
// cannot be used.
int read_csv(const std::string& file, std::string_view text, const ImportOptions& options,
             std::vector<ImportRecord>* out, std::vector<std::string>* notices) {
  CsvReader in;
  in.text = text;
  in.delimiter = csv_guess_delimiter(text);
  std::vector<std::string> fields;
  std::vector<Column> columns;
  long line = 0;
  int r;
  do {
    r = csv_next(&in, &fields, &line);
  } while (r == CSV_RECORD && fields.size() == 1 && fields[0].empty());
  if (r == CSV_END) return CS_OK;
  const std::string where = file + ": line " + std::to_string(line) + ": ";
  if (r == CSV_BAD_QUOTE) return cs_fail(where + "the header row has a badly quoted field");

  std::string unknown;
  bool known = false, own_seen[CARD_FIELD_COUNT] = {};
  for (const std::string& name : fields) {
    Column c;
    c.field = csv_alias_find(name, &c.rank);
    if (c.field < 0 && name.find_first_not_of(" ") == std::string::npos) {
      // an unnamed column (a trailing delimiter) holds nothing to skip
    } else if (c.field < 0) {
      if (options.strict)
        return cs_fail(where + "unknown column \"" + name + "\"; the accepted columns are " +
                       csv_known_columns());
      unknown += (unknown.empty() ? "\"" : ", \"") + name + "\"";
    } else if (c.rank < 0 && own_seen[c.field]) {
      return cs_fail(where + "column \"" + name + "\" named twice");
    } else {
      own_seen[c.field] = own_seen[c.field] || c.rank < 0;
      known = true;
    }
    columns.push_back(c);
  }
  if (!known)
    return cs_fail(where +
                   "no column of the header row names a card field; the accepted columns are " +
                   csv_known_columns());
  if (!unknown.empty()) notices->push_back("columns skipped: " + unknown);

  for (;;) {
    r = csv_next(&in, &fields, &line);
    if (r == CSV_END) break;
    ImportRecord rec;
    rec.line = line;
    if (r == CSV_BAD_QUOTE) {
      rec.refused = "a quoted field is not closed, or text follows its closing quote";
      out->push_back(rec);
      continue;
    }
    if (fields.size() == 1 && fields[0].empty()) continue;  // a blank line
    if (fields.size() != columns.size()) {
      rec.refused = std::to_string(fields.size()) + " fields where the header names " +
                    std::to_string(columns.size());
      out->push_back(rec);
      continue;
    }
    CardValues& v = rec.values;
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
    out->push_back(rec);
  }
  return CS_OK;
}

bool same_field(const CardRecord& a, const CardRecord& b, int field) {
  const CardField& f = card_fields[field];
  return std::memcmp(reinterpret_cast<const char*>(&a) + f.offset,
                     reinterpret_cast<const char*>(&b) + f.offset, f.width) == 0;
}

// The cards of the set by their two names, so that a line is compared with
// the few cards of its names rather than with every card.
struct CardsByName {
  std::unordered_map<std::string, std::vector<size_t>> at;

  static std::string key(const CardRecord& c) {
    return std::string(c.last_name, sizeof c.last_name) +
           std::string(c.first_name, sizeof c.first_name);
  }
  void add(const CardRecord& c, size_t i) { at[key(c)].push_back(i); }
  // The positions of the cards with the names of c, in the order they came.
  const std::vector<size_t>& with_names_of(const CardRecord& c) const {
    static const std::vector<size_t> none;
    auto found = at.find(key(c));
    return found == at.end() ? none : found->second;
  }
};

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

}  // namespace

bool cs_import_decode(std::string* text) {
  const std::string& t = *text;
  bool le = t.size() >= 2 && t[0] == '\xFF' && t[1] == '\xFE';
  bool be = t.size() >= 2 && t[0] == '\xFE' && t[1] == '\xFF';
  if (le || be) {
    std::string out;
    if (!text_charset_to_utf8(le ? "UTF-16LE" : "UTF-16BE", std::string_view(t).substr(2), &out))
      return false;
    *text = out;
  }
  if (text->compare(0, 3, "\xEF\xBB\xBF") == 0) text->erase(0, 3);
  return true;
}

int cs_import_cards(const std::string& file, std::string_view text, const ImportOptions& options,
                    ImportTarget* target, ImportCounts* counts) {
  char date[9], time[12];
  fmt_date_stamp(date);
  fmt_time_stamp(time);
  time[8] = '\0';

  CardsByName by_name;
  for (size_t i = 0; i < target->cards.size(); ++i) by_name.add(target->cards[i], i);

  int format = options.format == IMPORT_AUTO ? detect_format(text) : options.format;
  std::vector<ImportRecord> records;
  std::vector<std::string> notices;
  std::set<std::string> skipped;
  if (format == IMPORT_VCARD) {
    vcard_read(text, &records, &skipped);
    if (records.empty()) return cs_fail(file + ": holds no vCard (BEGIN:VCARD ... END:VCARD)");
  } else if (format == IMPORT_LDIF) {
    ldif_read(text, &records, &skipped);
  } else if (format == IMPORT_COMMA) {
    read_comma(text, &records);
  } else if (read_csv(file, text, options, &records, &notices) != CS_OK) {
    return CS_FAILED;
  }
  if (!skipped.empty()) {
    std::string names;
    for (const std::string& s : skipped) names += (names.empty() ? "" : ", ") + s;
    notices.push_back((format == IMPORT_VCARD ? "properties skipped: " : "attributes skipped: ") +
                      names);
  }
  for (const std::string& n : notices) {
    cs_printf(stderr, "cardset: %s: warning: %s\n", file.c_str(), n.c_str());
    ++counts->warnings;
  }

  Progress progress;
  auto say = [&](long line, const std::string& what) {
    progress.end();
    cs_printf(stderr, "cardset: %s: line %ld: %s\n", file.c_str(), line, what.c_str());
  };
  for (size_t i = 0; i < records.size(); ++i) {
    progress.update(i, records.size());
    ImportRecord& rec = records[i];
    auto refuse = [&](const std::string& why) {
      say(rec.line, why + "; line refused");
      ++counts->refused;
    };
    if (!rec.refused.empty()) {
      refuse(rec.refused);
      continue;
    }
    // Warnings are told only for a card that is stored.
    std::vector<std::string> warnings;
    for (const std::string& w : rec.warnings) warnings.push_back("warning: " + w);

    CardValues values;
    std::string why;
    bool bad = false;
    for (int f = 0; f < CARD_FIELD_COUNT && !bad; ++f) {
      values.given[f] = rec.values.given[f];
      if (format == IMPORT_COMMA) {
        values.value[f] = rec.values.value[f];
        continue;
      }
      bool changed = false;
      if (text_to_cp437(rec.values.value[f], !options.strict, &values.value[f], &changed, &why) !=
          0) {
        refuse(std::string(card_fields[f].name) + " " + why);
        bad = true;
      } else if (changed) {
        warnings.push_back(std::string("warning: ") + card_fields[f].name + " \"" +
                           rec.values.value[f] + "\" stored as \"" + utf8(values.value[f]) + "\"");
      }
    }
    if (bad) continue;

    CardRecord card;
    int cut = 0;
    if (card_from_values(values, date, time, options.truncate, &card, &cut, &why) != 0) {
      refuse(why);
      continue;
    }
    counts->cut += cut;
    std::string mail = card_field_utf8(card, CF_EMAIL);
    if (!mail.empty() && !cs_plain_address(mail))
      warnings.push_back("warning: e-mail \"" + mail +
                         "\" is not a plain local@domain address; mail clients are not given it");

    // The fields this line speaks for; a stamp it leaves blank is not one.
    bool compared[CARD_FIELD_COUNT];
    for (int f = 0; f < CARD_FIELD_COUNT; ++f)
      compared[f] =
          values.given[f] && ((f != CF_DATE && f != CF_TIME) ||
                              values.value[f].find_first_not_of(' ') != std::string::npos);
    auto same_card = [&](const CardRecord& c) {
      for (int f = 0; f < CARD_FIELD_COUNT; ++f)
        if (compared[f] && !same_field(c, card, f)) return false;
      return true;
    };
    bool present = false;
    if (compared[CF_FIRST] && compared[CF_LAST]) {
      for (size_t at : by_name.with_names_of(card))
        present = present || same_card(target->cards[at]);
    } else {
      for (const CardRecord& c : target->cards) present = present || same_card(c);
    }
    if (present) {
      ++counts->present;
      continue;
    }

    CardRecord* match = nullptr;
    if (options.update) {
      bool with_company = !card_field_text(card, CF_COMPANY).empty();
      for (size_t at : by_name.with_names_of(card)) {
        CardRecord& c = target->cards[at];
        if (!with_company || same_field(c, card, CF_COMPANY)) {
          match = &c;
          break;
        }
      }
    }
    int result;
    if (match) {
      CardRecord updated = *match;
      for (int f = 0; f < CARD_FIELD_COUNT; ++f)
        if (values.given[f] || f == CF_DATE || f == CF_TIME) copy_field(card, &updated, f);
      result = target->rewrite(*match, &updated);
      if (result == 0) {
        *match = updated;
        ++counts->updated;
      }
    } else {
      result = target->add(&card);
      if (result == 0) {
        by_name.add(card, target->cards.size());
        target->cards.push_back(card);
        ++counts->added;
      }
    }
    if (result == 0) {
      for (const std::string& w : warnings) say(rec.line, w);
      counts->warnings += long(warnings.size());
    } else {
      progress.end();
      return cs_fail(file + ": line " + std::to_string(rec.line) +
                     ": the card could not be stored: " + cs_isam_text() +
                     "; the import stops here");
    }
  }
  progress.end();
  return CS_OK;
}
