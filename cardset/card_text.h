// Cards as text for the shell tool: the exported fields, CSV reading and
// writing, code page 437 <-> UTF-8, the Comma layout read back, vCard and LDIF.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "card_ext.h"
#include "card_record.h"

// ---- The exported fields: card_fields and CF_... are in card_record.h --------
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
  std::vector<uint32_t> ends;    // the end of each kept field in bytes
  size_t count = 0;              // fields of the record, kept or not
  std::vector<size_t> too_long;  // the kept fields longer than INPUT_FIELD_LIMIT, kept empty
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
constexpr int CSV_FIELD_TOO_LONG = -3;  // kept fields longer than INPUT_FIELD_LIMIT (too_long)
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
// The columns after the card fields: what a row says of the contact beyond
// them, as plainly as a column can (kinds in lower case: "work", "cell").
enum CsvMoreColumn {
  CSV_COLUMN_NUMBER_1_KIND,
  CSV_COLUMN_NUMBER_2_KIND,
  CSV_COLUMN_NUMBER_3,
  CSV_COLUMN_NUMBER_3_KIND,
  CSV_COLUMN_NUMBER_4,
  CSV_COLUMN_NUMBER_4_KIND,
  CSV_COLUMN_EMAIL_2,
  CSV_COLUMN_EMAIL_3,
  CSV_COLUMN_COUNTRY,
  CSV_COLUMN_BIRTHDAY,
  CSV_COLUMN_NICKNAME,
  CSV_COLUMN_URL,
  CSV_COLUMN_UID,
  CSV_MORE_COUNT
};
extern const char* const csv_more_columns[CSV_MORE_COUNT];
// The whole contact as one row: each card field's column with the contact's
// value in full (a street, a note and the lists spread over their columns
// by lines and commas), then the columns above.
void csv_put_contact(std::string* out, const CardRecord& card, const CardExt& ext);

// What a CSV column (its name, case ignored) says of a contact: one of our
// own export's columns, or one that other address books and mail clients
// write.
enum CsvRole {
  CSV_SKIP,               // unknown: its values are left out
  CSV_FIELD,              // a card field's value: field is the field
  CSV_ITEM,               // an item of the extended record: field is its tag
  CSV_PHONE,              // a number of the group
  CSV_MAIL,               // an e-mail address of the group
  CSV_URL,                // a URL of the group
  CSV_EVENT,              // a date of the group (an anniversary by its kind)
  CSV_RELATION,           // a person the contact is related to, of the group
  CSV_ADDRESS,            // a part of the group's address: field as ContactParts::Address
                          // part, the street's lines from CSV_STREET_LINE
  CSV_FORMATTED_ADDRESS,  // the group's address as one text
  CSV_KIND,               // the kind of the group's values
  CSV_BIRTHDAY,
  CSV_BIRTH_PART,  // field 0 the year, 1 the month, 2 the day
  CSV_DISPLAY,     // the name as one, split into names where the row has none
  CSV_LISTS,       // the lists (categories) the contact is in
  CSV_PROPERTY,    // kept as the vCard property named by property
  CSV_GENDER,      // kept as a GENDER property
  CSV_QUIET,       // says nothing a contact keeps
};
constexpr int CSV_STREET_LINE = 10;
struct CsvColumn {
  CsvRole role = CSV_SKIP;
  int field = 0;
  // For a card field, as the columns that fill one are preferred: the
  // lower, the more (-1 our own); for a number, an e-mail address or an
  // address, its place among them.
  int rank = 0;
  std::string group;  // the columns of one value and its kind
  std::string kind;   // the kind the name gives
  int slot = 0;       // -1: never the card's field (our own export's further columns)
  const char* property = nullptr;
  bool lists = false;  // a cell may hold several values separated by " ::: "
  bool own = false;    // one of our own export's columns
};
bool csv_column_find(std::string_view name, CsvColumn* column);
// Every accepted column name, for messages.
std::string csv_known_columns();

// ---- Code page 437 <-> UTF-8, notes lines: card_ext.h ---------------------------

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
// One contact of an input file, before it is checked and stored: the values
// of columns that stand for a card field (UTF-8; code page 437 for the Comma
// layout), and the contact as the file gives it beyond them: a field
// group's value whole (CX_FIRST to CX_EMAIL) where the file has it so, and
// every other value as an item of the extended record.
struct ImportRecord {
  long line = 0;  // where it starts in the file
  CardValues values;
  CardExt contact;
  std::vector<std::string> warnings;  // what was left out of it
  std::string refused;                // why it cannot become a card ("" when it can)
  std::string skipped;                // why it is no card to add ("" when it is one)
  long lost = 0;                      // values left out (an unknown column's, one over a limit)
};

// The numbers, e-mail addresses and addresses of one contact as its file
// lists them (the preferred first), put in the card's places: the first two
// numbers in its number fields (a file's own slots first), the first e-mail
// address in its field, the first address in its address fields; the rest
// beside, as items.
struct ContactParts {
  struct Value {
    std::string text, kind;
    int slot =
        0;  // 1 or 2 where the file says which number field (1: the e-mail field), -1 never one
  };
  std::vector<Value> phones, mails;
  struct Address {
    // PO box, extended address, street (lines), city, region, postal code, country.
    std::string part[7];
    std::string kind;
  };
  std::vector<Address> addresses;
  void put_into(CardExt* contact) const;
};
// The kinds of a number, an address or a URL as a file names them ("WORK",
// "Mobile", "* Work", "type=CELL;type=VOICE"), in the words the extended
// record keeps: lower case, separated by commas, without "pref", "voice" and
// "internet" (mobile is "cell", business "work").
std::string contact_kinds(const std::vector<std::string>& words);
// The birthday of a year, a month and a day given apart: "1980-04-01", or
// "--04-01" without the year; parts that make no date are kept as they are.
void put_birthday_parts(CardExt* contact, const std::string part[3]);
// A vCard structured value's component with its escapes, and one put back.
std::string vcard_escaped(std::string_view value);
// The components of a structured value, split at each unescaped separator
// (none for '\0'), each with its escapes taken out ("\n" a line end).
std::vector<std::string> vcard_components(std::string_view value, char separator = ';');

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

// ---- vCard ----------------------------------------------------------------------
// The UID a card keeps across exports: made from its key.
std::string card_uid(const CardRecord& card);
// One contact: UID, N, FN, ORG, ADR, TEL, EMAIL, NOTE, CATEGORIES, REV; UTF-8,
// lines folded at 75 bytes, CR LF. version 3 or 4.
void vcard_put_card(std::string* out, const CardRecord& card, int version = 3);
// The whole contact: the card's fields merged with its extended record, the
// card winning where they differ (card_ext_read has dropped those), and
// every other value the record keeps.
void vcard_put_contact(std::string* out, const CardRecord& card, const CardExt& ext, int version);

// ---- LDIF -----------------------------------------------------------------------
// One entry for the address books of mail clients and directory tools.
void ldif_put_card(std::string* out, const CardRecord& card);
// The whole contact, as far as the address books' attributes can say it:
// nickname, more e-mail addresses, department and title, country, every
// number in the attribute of its kind, the home and work URL, the birthday.
void ldif_put_contact(std::string* out, const CardRecord& card, const CardExt& ext);
