// `cardset import [DIR] FILE`: adds the cards of a CSV file (the Comma layout
// of the export tool, or CSV with a header row naming the fields).
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "card_text.h"
#include "cardset.h"
#include "cs_transfer.h"
#include "isam.h"
#include "screen.h"

// Reads a text file of cards and adds each usable line to the card file set. cs_import loads the
// whole text first, then opens the set, passes the text to cs_import_text with store_card as the
// callback, and closes the set. For each line, cs_import_text fills a CardValues, turns it into a
// CardRecord and hands that to the callback. A line that cannot be converted is refused and the
// import goes on, but a bad header row or a failed store ends it. The two helpers at the top also
// serve the rebuild command.
std::string cs_param_path(const std::string& dir) {
    if (dir.empty()) return CARD_PARAM_FILE;
    // "cards" and "cards/" give the same path, since the slash is added only when missing.
    return dir + (dir.back() == '/' ? "" : "/") + CARD_PARAM_FILE;
}

// Reads the engine's error globals as they stand now, so call it before another engine call can
// replace them.
std::string cs_isam_text() {
    return cs_isam_text(isam_error, isam_error_file);
}

namespace {

// A bar on stderr while it is a terminal, redrawn when the percentage moves.
struct Progress {
    bool shown = isatty(STDERR_FILENO) == 1;
    // -1 means no bar has been drawn, so even 0% counts as a change and end() has nothing to
    // erase.
    int percent = -1;
    void update(size_t done, size_t total) {
        if (!shown || total == 0) return;
        int p = int(done * 100 / total);
        if (p == percent) return;
        percent = p;
        char bar[41];
        // At 37% this gives 37 * 40 / 100 = 14 marks and 26 dots. done must not exceed total, or
        // the second memset gets a negative count turned into a huge size.
        int filled = p * 40 / 100;
        std::memset(bar, '#', size_t(filled));
        std::memset(bar + filled, '.', size_t(40 - filled));
        bar[40] = '\0';
        std::fprintf(stderr, "\rcardset: importing [%s] %3d%%", bar, p);
        std::fflush(stderr);
    }
    void end() {
        if (shown && percent >= 0) std::fputs("\r\033[K", stderr);
    }
};

// Adds the card as the card program does: card numbers r + 1, r + 2, ...
// until the key is unique. 0 or isam_error.
int store_card(CardRecord* card) {
    // The 16-bit number wraps from 65535 to 0, so 65536 tries cover each number once. If all
    // collide, ERR_DUPLICATE_KEY is returned.
    uint16_t n = uint16_t(card_next_number() + 1);
    int result = ERR_DUPLICATE_KEY;
    for (long tries = 0; result == ERR_DUPLICATE_KEY && tries < 65536; ++tries, ++n) {
        card->card_number = n;
        // The locks are taken and released again for each try, so they are not held across the
        // whole search.
        isam_lock(0);
        result = isam_lock(2) == 0 ? isam_add_record(CARD_DATA_FILE, card) : isam_error;
        cs_release_locks();
    }
    return result;
}

// Maps each column of the header row to its field; -1 with a message on stderr.
int read_header(const std::string& file, const std::vector<std::string>& names, long line,
                std::vector<int>* columns) {
    columns->clear();
    bool seen[CARD_FIELD_COUNT] = {};
    for (size_t i = 0; i < names.size(); ++i) {
        std::string name = names[i];
        // The mark would otherwise be part of the first name and make it an unknown column.
        if (i == 0 && name.compare(0, 3, "\xEF\xBB\xBF") == 0) name.erase(0, 3);  // byte order mark
        int f = card_field_find(name);
        if (f < 0) {
            cs_fail(file + ": line " + std::to_string(line) + ": unknown column \"" + name + "\"");
            return -1;
        }
        if (seen[f]) {
            cs_fail(file + ": line " + std::to_string(line) + ": column \"" + name + "\" named twice");
            return -1;
        }
        seen[f] = true;
        // Entry i holds the field of column i, so columns may come in any order and fields may be
        // left out.
        columns->push_back(f);
    }
    return 0;
}

// Values of one CSV record under the header, converted to code page 437.
int values_from_record(const std::vector<std::string>& fields, const std::vector<int>& columns,
                       CardValues* values, std::string* why) {
    // Must come before the loop, which indexes columns by field position. Four fields under a
    // three-column header are refused here.
    if (fields.size() != columns.size()) {
        *why = std::to_string(fields.size()) + " fields where the header names " +
               std::to_string(columns.size());
        return -1;
    }
    for (size_t i = 0; i < fields.size(); ++i) {
        int f = columns[i];
        std::string problem;
        if (text_utf8_to_cp437(fields[i], &values->value[f], &problem) != 0) {
            *why = std::string(card_fields[f].name) + " " + problem;
            return -1;
        }
        values->given[f] = true;
    }
    return 0;
}

}  // namespace

int cs_import(const std::vector<std::string>& args) {
    // A lone folder is the set without the file to import.
    if (args.empty() || args.size() > 2 || (args.size() == 1 && cs_is_folder(args[0])))
        return cs_usage_error("import");
    std::string dir = args.size() == 2 ? args[0] : "";
    const std::string& file = args.back();

    std::string text;
    // Done before the set is opened, so an unreadable file leaves nothing to close.
    if (cs_read_input_file(file, &text) != CS_OK) return CS_FAILED;

    std::string param = cs_param_path(dir);
    if (isam_open(param.c_str()) != 0) return cs_open_failed(dir, param);
    card_seed_numbers(1000);

    long added = 0, refused = 0;
    int result = cs_import_text(file, text, store_card, &added, &refused);
    // The set is closed even after a failed import, and cards added before the failure are not
    // taken back here.
    if (isam_close() != 0) result = cs_fail(param + ": closing the set failed: " + cs_isam_text());
    std::fprintf(stderr, "cardset: %s: %ld card%s added, %ld refused\n", file.c_str(), added,
                 added == 1 ? "" : "s", refused);
    return result != CS_OK || refused > 0 ? CS_FAILED : CS_OK;
}

int cs_import_text(const std::string& file, std::string_view text, int (*store)(CardRecord*),
                   long* added, long* refused) {
    char date[9], time[12];
    // Both stamps are taken once, so all cards of one import are built from the same date and
    // time.
    fmt_date_stamp(date);
    fmt_time_stamp(time);
    time[8] = '\0';

    CsvReader in;
    in.text = text;
    Progress progress;
    std::vector<std::string> fields;
    std::vector<int> columns;
    enum { UNKNOWN, COMMA, HEADED } layout = UNKNOWN;
    long line = 0;
    // Erases the bar first so that the message starts on a clean line. The counters are only
    // incremented, so the caller must set them to zero.
    auto refuse = [&](const std::string& why) {
        progress.end();
        cs_fail(file + ": line " + std::to_string(line) + ": " + why + "; line refused");
        ++*refused;
    };

    for (;;) {
        progress.update(in.pos, text.size());
        CardValues values;
        std::string why;
        if (layout != HEADED) {
            // The Comma layout is read by its fixed widths, line by line, so
            // a comma inside a name stays in its field.
            if (in.pos >= text.size()) break;
            size_t eol = text.find('\n', in.pos);
            size_t end = eol == std::string_view::npos ? text.size() : eol;
            std::string_view raw = text.substr(in.pos, end - in.pos);
            if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
            // The first line that parses settles the layout. Otherwise in.pos has not moved, and
            // csv_next below reads the same line again as a header row.
            if (layout == UNKNOWN && comma_parse_line(raw, &values) == 0) layout = COMMA;
            if (layout == COMMA) {
                // This branch bypasses csv_next, so it must advance the position and line count
                // itself, before any continue, or the loop would repeat the line.
                line = in.line;
                in.pos = eol == std::string_view::npos ? text.size() : eol + 1;
                ++in.line;
                if (raw.empty()) continue;
                if (comma_parse_line(raw, &values) != 0) {
                    refuse("not a line of the Comma layout (" + std::to_string(raw.size()) +
                           " bytes; 17 fields of fixed width make " +
                           std::to_string(COMMA_LINE_SIZE) + ")");
                    continue;
                }
            } else {
                int r = csv_next(&in, &fields, &line);
                if (r == CSV_END) break;
                if (r == CSV_BAD_QUOTE) {
                    progress.end();
                    return cs_fail(file + ": line " + std::to_string(line) +
                                   ": the header row has a badly quoted field");
                }
                // The layout stays UNKNOWN, so the next line is again tried as Comma first.
                if (fields.size() == 1 && fields[0].empty()) continue;  // blank line
                if (read_header(file, fields, line, &columns) != 0) return CS_FAILED;
                layout = HEADED;
                continue;
            }
        } else {
            int r = csv_next(&in, &fields, &line);
            if (r == CSV_END) break;
            if (r == CSV_BAD_QUOTE) {
                refuse("a quoted field is not closed, or text follows its closing quote");
                continue;
            }
            // Under a one-column header, a record with an empty value is skipped here too, neither
            // added nor refused.
            if (fields.size() == 1 && fields[0].empty()) continue;
            if (values_from_record(fields, columns, &values, &why) != 0) {
                refuse(why);
                continue;
            }
        }

        CardRecord card;
        if (card_from_values(values, date, time, &card, &why) != 0) {
            refuse(why);
            continue;
        }
        // A storage error ends the import, unlike a refused line.
        if (store(&card) != 0) {
            progress.end();
            return cs_fail(file + ": line " + std::to_string(line) +
                           ": the card could not be stored: " + cs_isam_text() +
                           "; the import stops here");
        }
        ++*added;
    }
    progress.end();
    return CS_OK;
}
