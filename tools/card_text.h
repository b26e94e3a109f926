// Cards as text for the shell tool: the 17 exported fields, CSV reading and
// writing, code page 437 <-> UTF-8, the Comma layout read back, and vCard.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "cardfile.h"

// ---- The exported fields, in the order of the Comma and Ascii layouts -------
struct CardField {
    const char* name;  // column name in CSV with a header
    size_t offset;     // in CardRecord
    size_t width;      // bytes in the record, the NUL included
};
constexpr int CARD_FIELD_COUNT = 17;
extern const CardField card_fields[CARD_FIELD_COUNT];
constexpr int CARD_FIELD_DATE = 13;  // date_stamp
constexpr int CARD_FIELD_TIME = 14;  // time_stamp

// Index of the field named name (case ignored), or -1.
int card_field_find(std::string_view name);

// The field's text as stored: up to its first NUL within width - 1 bytes,
// trailing blanks removed; code page 437 bytes.
std::string card_field_text(const CardRecord& card, int field);

// ---- CSV (RFC 4180) ----------------------------------------------------------
// Fields separated by ",", records ended by CR LF or LF, a field in double
// quotes may hold commas, line ends and "" for a quote.
struct CsvReader {
    std::string_view text;
    size_t pos = 0;
    long line = 1;  // physical line of pos
};
constexpr int CSV_END = 0;
constexpr int CSV_RECORD = 1;
constexpr int CSV_BAD_QUOTE = -1;  // a quoted field never closed, or text after its closing quote
// Reads the next record into fields; *first_line is the line it starts on.
// On CSV_BAD_QUOTE the reader skips to the end of that physical line.
int csv_next(CsvReader* in, std::vector<std::string>* fields, long* first_line);

// Appends value, in double quotes when it holds a comma, quote, CR or LF.
void csv_put_field(std::string* out, std::string_view value);

// Header row and one card row of the CSV export: UTF-8, values trimmed, CR LF.
void csv_put_header(std::string* out);
void csv_put_card(std::string* out, const CardRecord& card);

// ---- Code page 437 <-> UTF-8 ------------------------------------------------
// Converts UTF-8 text to code page 437 bytes. 0, or -1 with *why saying what
// is wrong (invalid UTF-8, a character the code page lacks, a control character).
int text_utf8_to_cp437(std::string_view in, std::string* out, std::string* why);
void text_cp437_to_utf8(std::string_view in, std::string* out);

// ---- Building a card from imported values -------------------------------------
struct CardValues {
    std::string value[CARD_FIELD_COUNT];  // code page 437 bytes
    bool given[CARD_FIELD_COUNT] = {};    // the input has this column
};

// Fills card (record_flag 0, card_type 'D', every text blank-filled, email
// blanks, card_number 0) from the values. Stamps that are missing or blank
// are taken from date/time ("MM/DD/YY", "HH:MM:SS"). 0, or -1 with *why
// naming the first field that is too long or holds a byte the card cannot hold.
int card_from_values(const CardValues& values, const char* date, const char* time,
                     CardRecord* card, std::string* why);

// Splits one line of the Comma layout (fixed widths, no quoting, line end
// removed): 0 and every value given, or -1 when the line is not of that layout.
int comma_parse_line(std::string_view line, CardValues* values);
// Length of a Comma layout line without its CR LF.
constexpr size_t COMMA_LINE_SIZE = 295;

// ---- vCard 3.0 -------------------------------------------------------------------
// One contact: N, FN, ORG, ADR, TEL, NOTE; UTF-8, lines folded at 75 bytes, CR LF.
void vcard_put_card(std::string* out, const CardRecord& card);
