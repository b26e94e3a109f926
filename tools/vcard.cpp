// vCard 3.0 for one card: N, FN, ORG, ADR, TEL and NOTE, in UTF-8.
#include <cstring>

#include "card_text.h"

// Field numbers in card_fields.
enum { F_FIRST, F_LAST, F_COMPANY, F_STREET_1, F_STREET_2, F_STREET_3, F_CITY, F_PROVINCE,
       F_POSTAL, F_NUMBER_1, F_NUMBER_2, F_LIST_1, F_LIST_2, F_DATE, F_TIME, F_NOTES_1, F_NOTES_2 };

static std::string utf8_field(const CardRecord& card, int field) {
    std::string out;
    text_cp437_to_utf8(card_field_text(card, field), &out);
    return out;
}

// A text value with "\", ";", "," and line ends escaped.
static std::string escaped(std::string_view v) {
    std::string out;
    for (char c : v) {
        if (c == '\\' || c == ';' || c == ',') {
            out.push_back('\\');
            out.push_back(c);
        } else if (c == '\n') {
            out.append("\\n");
        } else {
            out.push_back(c);
        }
    }
    return out;
}

// Appends "name:value" as content lines of at most 75 bytes each: a longer
// line continues after CR LF and one blank, never inside a UTF-8 sequence.
static void put_line(std::string* out, const std::string& name, const std::string& value) {
    std::string line = name + ":" + value;
    size_t start = 0, limit = 75;
    while (line.size() - start > limit) {
        size_t cut = start + limit;
        while (cut > start && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
        out->append(line, start, cut - start);
        out->append("\r\n ");
        start = cut;
        limit = 74;  // the leading blank counts
    }
    out->append(line, start, std::string::npos);
    out->append("\r\n");
}

// A telephone-style field holds its literals even when no digit was typed.
static bool has_digit(const std::string& v) {
    return v.find_first_of("0123456789") != std::string::npos;
}

void vcard_put_card(std::string* out, const CardRecord& card) {
    std::string first = utf8_field(card, F_FIRST), last = utf8_field(card, F_LAST);
    std::string company = utf8_field(card, F_COMPANY);
    std::string full = first.empty() ? last : last.empty() ? first : first + " " + last;
    if (full.empty()) full = company;

    out->append("BEGIN:VCARD\r\nVERSION:3.0\r\n");
    put_line(out, "N", escaped(last) + ";" + escaped(first) + ";;;");
    put_line(out, "FN", escaped(full));
    if (!company.empty()) put_line(out, "ORG", escaped(company));

    std::string street;
    for (int f : {F_STREET_1, F_STREET_2, F_STREET_3}) {
        std::string s = utf8_field(card, f);
        if (s.empty()) continue;
        if (!street.empty()) street.push_back('\n');
        street += s;
    }
    std::string city = utf8_field(card, F_CITY), province = utf8_field(card, F_PROVINCE);
    std::string postal = utf8_field(card, F_POSTAL);
    if (!street.empty() || !city.empty() || !province.empty() || !postal.empty())
        put_line(out, "ADR", ";;" + escaped(street) + ";" + escaped(city) + ";" + escaped(province) +
                                 ";" + escaped(postal) + ";");

    for (int f : {F_NUMBER_1, F_NUMBER_2}) {
        std::string n = utf8_field(card, f);
        if (has_digit(n)) put_line(out, "TEL", escaped(n));
    }
    std::string notes = utf8_field(card, F_NOTES_1), notes_2 = utf8_field(card, F_NOTES_2);
    if (!notes_2.empty()) notes = notes.empty() ? notes_2 : notes + "\n" + notes_2;
    if (!notes.empty()) put_line(out, "NOTE", escaped(notes));
    out->append("END:VCARD\r\n");
}
