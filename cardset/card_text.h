// Cards as text for the shell tool: the exported fields, CSV reading and
// writing, code page 437 <-> UTF-8, the Comma layout read back, vCard and LDIF.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "card_record.h"

// ---- The exported fields: the 17 of the Comma and Ascii layouts, then e-mail --
struct CardField {
  const char* name;  // column name in CSV with a header
  size_t offset;     // in CardRecord
  size_t width;      // bytes in the record, the NUL included
};
enum CardFieldNumber {
  CF_FIRST,
  CF_LAST,
  CF_COMPANY,
  CF_STREET_1,
  CF_STREET_2,
  CF_STREET_3,
  CF_CITY,
  CF_PROVINCE,
  CF_POSTAL,
  CF_NUMBER_1,
  CF_NUMBER_2,
  CF_LIST_1,
  CF_LIST_2,
  CF_DATE,
  CF_TIME,
  CF_NOTES_1,
  CF_NOTES_2,
  CF_EMAIL,
  CARD_FIELD_COUNT
};
constexpr int CARD_COMMA_FIELD_COUNT = 17;  // the fields the export tool's layouts know
extern const CardField card_fields[CARD_FIELD_COUNT];
constexpr int CARD_FIELD_DATE = CF_DATE;
constexpr int CARD_FIELD_TIME = CF_TIME;

// Whether two names are the same with ASCII letters compared without case.
bool text_same_nocase(std::string_view a, std::string_view b);

// A name another program gives a field, in a table of such names.
struct FieldAlias {
  const char* name;
  int field;
};

// Index of the field named name (case ignored), or -1.
int card_field_find(std::string_view name);

// The field's text as stored: up to its first NUL within width - 1 bytes,
// trailing blanks removed; code page 437 bytes.
std::string card_field_text(const CardRecord& card, int field);

// The field as the CSV and vCard exports give it, in UTF-8: the stored text,
// and nothing for a telephone-style number that holds only its literals.
std::string card_field_utf8(const CardRecord& card, int field);

// ---- Lines of an input file ------------------------------------------------------
// The longest line (a CSV record, a vCard or LDIF content line, a whole card
// or entry) and the longest value an import reads; longer ones are refused,
// so memory stays bounded whatever the file holds.
constexpr size_t INPUT_LINE_LIMIT = size_t(1) << 20;
constexpr size_t INPUT_FIELD_LIMIT = size_t(64) << 10;

// A file (or a text in memory) read as a stream of UTF-8 lines: a UTF-16
// file with its byte-order mark is converted as it is read, a UTF-8 mark is
// dropped; CR LF, LF and a lone CR each end a line.
struct InputLines {
  InputLines() = default;
  InputLines(const InputLines&) = delete;
  InputLines& operator=(const InputLines&) = delete;
  ~InputLines();
  int fd = -1;            // the file read; -1: text
  std::string_view text;  // what is read when fd is -1
  size_t text_at = 0;
  void* decoder = nullptr;  // iconv from UTF-16, after its byte-order mark
  std::string raw;          // bytes read and not yet decoded
  std::string ready;        // decoded, not yet split into lines
  size_t ready_at = 0;
  bool started = false, at_end = false, after_cr = false;
  long number = 0;         // lines given so far
  long long consumed = 0;  // bytes of the file read so far
  std::string failure;     // why reading failed ("" while it has not)
};
// One line without its line end. Only its first INPUT_LINE_LIMIT bytes are
// kept; length counts them all.
struct InputLine {
  std::string text;
  long number = 0;  // 1 for the first line
  size_t length = 0;
  bool too_long() const { return length > text.size(); }
};
void input_from_text(InputLines* in, std::string_view text);  // text outlives the reading
void input_from_fd(InputLines* in, int fd);                   // the descriptor stays the caller's
constexpr int INPUT_END = 0;
constexpr int INPUT_LINE = 1;
constexpr int INPUT_FAILED = -1;  // in->failure says why (a read error, damaged UTF-16)
int input_next(InputLines* in, InputLine* line);
// Back to the first line; INPUT_FAILED when the file cannot be read again.
int input_rewind(InputLines* in);

// ---- CSV (RFC 4180) ----------------------------------------------------------
// Fields separated by "," (or the delimiter given), records ended by any line
// end, a field in double quotes may hold delimiters, line ends (read as LF)
// and "" for a quote.
struct CsvReader {
  InputLines* lines = nullptr;
  char delimiter = ',';
  size_t keep = size_t(-1);  // fields kept of a record; those after it are only counted
  InputLine line;            // the physical line read ahead
  bool have_line = false;
};
// One record's fields in one buffer, so that a line of many empty fields
// costs a few bytes each.
struct CsvFields {
  std::string bytes;
  std::vector<uint32_t> ends;  // the end of each kept field in bytes
  size_t count = 0;            // fields of the record, kept or not
  size_t size() const { return ends.size(); }
  std::string_view operator[](size_t i) const {
    size_t from = i == 0 ? 0 : ends[i - 1];
    return std::string_view(bytes).substr(from, ends[i] - from);
  }
};
// The delimiter of a header line: the one of ",", ";" and TAB that occurs
// most often outside quotes (",": none does).
char csv_guess_delimiter(std::string_view line);
constexpr int CSV_END = 0;
constexpr int CSV_RECORD = 1;
constexpr int CSV_BAD_QUOTE = -1;  // a quoted field never closed, or text after its closing quote
constexpr int CSV_TOO_LONG = -2;   // the record is longer than INPUT_LINE_LIMIT
constexpr int CSV_FIELD_TOO_LONG = -3;  // a kept field is longer than INPUT_FIELD_LIMIT
constexpr int CSV_FAILED = -4;          // the input could not be read (lines->failure)
// Reads the next record into fields; *first_line is the line it starts on.
// After CSV_BAD_QUOTE the reader goes on at the next physical line, after
// CSV_TOO_LONG and CSV_FIELD_TOO_LONG after the record.
int csv_next(CsvReader* in, CsvFields* fields, long* first_line);

// Appends value, in double quotes when it holds a comma, quote, CR or LF.
void csv_put_field(std::string* out, std::string_view value);

// Header row and one card row of the CSV export: UTF-8, values trimmed, CR LF.
void csv_put_header(std::string* out);
void csv_put_card(std::string* out, const CardRecord& card);

// The field a CSV column name (case ignored) stands for: one of our own
// field names (*rank -1) or the header names of other address books and mail
// clients (*rank: the lower, the more a row prefers that column); or -1.
int csv_alias_find(std::string_view name, int* rank);
// Every accepted column name, for messages.
std::string csv_known_columns();

// ---- Code page 437 <-> UTF-8 ------------------------------------------------
// Decodes one UTF-8 sequence at in[*i] and moves past it; -1 when it is
// malformed, overlong, a surrogate or beyond U+10FFFF.
long utf8_next(std::string_view in, size_t* i);
// The code page 437 byte of a character a card can hold, or -1.
int cp437_from_code_point(char32_t u);
// Converts UTF-8 text to code page 437 bytes. 0, or -1 with *why saying what
// is wrong (invalid UTF-8, a character the code page lacks, a control character).
int text_utf8_to_cp437(std::string_view in, std::string* out, std::string* why);
// The same, with characters the code page lacks transliterated by iconv when
// transliterate is set (*changed then says whether any was); a character
// that has no transliteration is still refused.
int text_to_cp437(std::string_view in, bool transliterate, std::string* out, bool* changed,
                  std::string* why);
void text_cp437_to_utf8(std::string_view in, std::string* out);
// Lower-case ASCII with accents and other marks transliterated away, for
// matching names as people type them.
std::string text_fold(std::string_view utf8);

// ---- Building a card from imported values -------------------------------------
struct CardValues {
  std::string value[CARD_FIELD_COUNT];  // code page 437 bytes
  bool given[CARD_FIELD_COUNT] = {};    // the input has this column
};

// Fills card (record_flag 0, card_type 'D', every text blank-filled,
// card_number 0) from the values, each field in the form the card program's
// forms leave it (card_fit_field). Stamps that are missing or blank are taken
// from date/time ("MM/DD/YY", "HH:MM:SS"). 0, or -1 with *why naming the
// first field that is too long, holds a byte the card cannot hold or does
// not fit its picture. With truncate a too long text is cut and counted in *cut.
int card_from_values(const CardValues& values, const char* date, const char* time, bool truncate,
                     CardRecord* card, int* cut, std::string* why);

// The field of the card program's table at a record offset, or null.
const CardFormField* card_form_field_at(size_t offset);
// Stores text (code page 437) into dst (f.width bytes) as the field's form
// leaves it: literals in place, "X" and "A" positions upper-cased; a picture
// with literals takes exactly its input positions, the separators " .-()"
// around them dropped, or nothing (its blank form). 0, or -1 with *why.
int card_fit_field(const CardFormField& f, std::string_view text, bool truncate, char* dst,
                   int* cut, std::string* why);

// Splits one line of the Comma layout (fixed widths, no quoting, line end
// removed): 0 and every value given, or -1 when the line is not of that layout.
int comma_parse_line(std::string_view line, CardValues* values);
// Length of a Comma layout line without its CR LF.
constexpr size_t COMMA_LINE_SIZE = 295;

// ---- Cards read from other programs' files ----------------------------------------
// One card of an input file, its values in UTF-8 (code page 437 for the
// Comma layout), before it is checked and stored.
struct ImportRecord {
  long line = 0;  // where it starts in the file
  CardValues values;
  std::vector<std::string> warnings;  // what was left out of it
  std::string refused;                // why it cannot become a card ("" when it can)
  std::string skipped;                // why it is no card to add ("" when it is one)
};

// The names of the properties, attributes or columns an import skipped, for
// one notice: the first few, each cut short.
struct SkippedNames {
  std::set<std::string> names;
  bool more = false;  // names were left out of the list
  void add(std::string_view name);
  std::string text() const;  // "A, B, ..."
};

// The contacts of a vCard file (2.1, 3.0, 4.0) one by one: folded lines,
// quoted-printable and CHARSET in 2.1, escapes. N, FN, ORG, ADR, TEL, EMAIL,
// NOTE, CATEGORIES; the names of the other properties met go to *skipped.
struct VcardReader {
  InputLines* lines = nullptr;
  SkippedNames* skipped = nullptr;
  InputLine line;  // the physical line read ahead
  bool have_line = false;
};
// 1 with the next contact in *out (perhaps refused), 0 at the end of the
// file, -1 when it cannot be read (lines->failure).
int vcard_next(VcardReader* in, ImportRecord* out);

// The entries of an LDIF file one by one, with base64 and folded values; an
// entry ends at a blank line or where the next "dn:" begins. Change records
// (a changetype other than add) come out skipped. The attributes that no
// field takes go to *skipped.
struct LdifReader {
  InputLines* lines = nullptr;
  SkippedNames* skipped = nullptr;
  InputLine line;  // the physical line read ahead
  bool have_line = false;
  bool pushed = false;  // the "dn:" line that began the next entry is read
  std::string pushed_text;
  long pushed_line = 0;
  bool pushed_too_long = false;
};
// As vcard_next.
int ldif_next(LdifReader* in, ImportRecord* out);

// A note of any length as the two notes lines: its first line, and the rest
// joined; a first line longer than a notes line wraps at a blank into the second.
void notes_split(std::string_view note, std::string* line_1, std::string* line_2);
// Text in the named character set converted to UTF-8 by iconv; false when
// the set is unknown or the text is not in it.
bool text_charset_to_utf8(const std::string& charset, std::string_view in, std::string* out);

// ---- vCard ----------------------------------------------------------------------
// The UID a card keeps across exports: made from its key.
std::string card_uid(const CardRecord& card);
// One contact: UID, N, FN, ORG, ADR, TEL, EMAIL, NOTE, CATEGORIES, REV; UTF-8,
// lines folded at 75 bytes, CR LF. version 3 or 4.
void vcard_put_card(std::string* out, const CardRecord& card, int version = 3);

// ---- LDIF -----------------------------------------------------------------------
// One entry for the address books of mail clients and directory tools.
void ldif_put_card(std::string* out, const CardRecord& card);
