// CSV reading and writing, code page 437 conversion, cards from imported
// values and the vCard writer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "card_text.h"

namespace {

std::vector<std::vector<std::string>> read_all(std::string_view text, std::vector<long>* lines,
                                               int* last) {
  InputLines source;
  input_from_text(&source, text);
  CsvReader in;
  in.lines = &source;
  std::vector<std::vector<std::string>> out;
  CsvFields f;
  long line = 0;
  while ((*last = csv_next(&in, &f, &line)) == CSV_RECORD) {
    std::vector<std::string> row;
    for (size_t i = 0; i < f.size(); ++i) row.emplace_back(f[i]);
    out.push_back(row);
    lines->push_back(line);
  }
  return out;
}

using Rows = std::vector<std::vector<std::string>>;

TEST(Csv, ReadsRecords) {
  struct Case {
    const char* text;
    Rows rows;
    std::vector<long> lines;
  } cases[] = {
      {"a,b\r\nc,d\r\n", {{"a", "b"}, {"c", "d"}}, {1, 2}},
      {"a,b\nc,d", {{"a", "b"}, {"c", "d"}}, {1, 2}},
      {"\"x,y\",\"say \"\"hi\"\"\"\n", {{"x,y", "say \"hi\""}}, {1}},
      {"\"two\nlines\",z\nnext\n", {{"two\nlines", "z"}, {"next"}}, {1, 3}},
      {",,\n", {{"", "", ""}}, {1}},
      {"\n\na\n", {{""}, {""}, {"a"}}, {1, 2, 3}},
      // A lone CR ends a line as LF and CR LF do, also inside quotes.
      {"lone\rcr,x\n", {{"lone"}, {"cr", "x"}}, {1, 2}},
      {"a,b\rc,d\r", {{"a", "b"}, {"c", "d"}}, {1, 2}},
      {"\"two\rlines\",z\r\"and\r\nthree\"\r\n", {{"two\nlines", "z"}, {"and\nthree"}}, {1, 3}},
      {"\"\"\n", {{""}}, {1}},
  };
  for (const Case& c : cases) {
    std::vector<long> lines;
    int last;
    Rows rows = read_all(c.text, &lines, &last);
    EXPECT_EQ(last, CSV_END) << c.text;
    EXPECT_EQ(rows, c.rows) << c.text;
    EXPECT_EQ(lines, c.lines) << c.text;
  }
}

TEST(Csv, BadQuotingIsReportedAndSkipsTheLine) {
  std::vector<long> lines;
  int last;
  Rows rows = read_all("\"open\n", &lines, &last);
  EXPECT_EQ(last, CSV_BAD_QUOTE);

  rows = read_all("\"a\"b,c\nok\n", &lines, &last);
  EXPECT_EQ(last, CSV_BAD_QUOTE);
  InputLines source;
  input_from_text(&source, "\"a\"b,c\nok\n");
  CsvReader in;
  in.lines = &source;
  CsvFields f;
  long line;
  EXPECT_EQ(csv_next(&in, &f, &line), CSV_BAD_QUOTE);
  EXPECT_EQ(csv_next(&in, &f, &line), CSV_RECORD);
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0], "ok");
  EXPECT_EQ(line, 2);
}

// Records over the limits are refused, fields over them named, and reading
// goes on after them; fields beyond those kept are only counted.
TEST(Csv, LimitsRefuseTheRecordAndReadingGoesOn) {
  const std::string big_field(INPUT_FIELD_LIMIT + 1, 'x');
  const std::string commas(INPUT_LINE_LIMIT + 10, ',');
  // Quoted fields of two lines each, more than the limit in all.
  std::string quoted_lines;
  for (size_t i = 0; i < INPUT_LINE_LIMIT / 50; ++i)
    quoted_lines += "\"" + std::string(48, 'q') + "\nq\",";
  quoted_lines += "z";
  struct Case {
    std::string text;
    std::vector<int> results;
  } cases[] = {
      {"a," + big_field + ",c\nok\n", {CSV_FIELD_TOO_LONG, CSV_RECORD}},
      {commas + "\nok\n", {CSV_TOO_LONG, CSV_RECORD}},
      {quoted_lines + "\nok\n", {CSV_TOO_LONG, CSV_RECORD}},
  };
  for (const Case& c : cases) {
    InputLines source;
    input_from_text(&source, c.text);
    CsvReader in;
    in.lines = &source;
    CsvFields f;
    long line;
    std::vector<int> results;
    std::string last;
    for (int r; (r = csv_next(&in, &f, &line)) != CSV_END;) {
      results.push_back(r);
      last = f.size() == 1 ? std::string(f[0]) : "";
    }
    EXPECT_EQ(results, c.results) << c.text.substr(0, 20);
    EXPECT_EQ(line, long(std::count(c.text.begin(), c.text.end(), '\n')));
    EXPECT_EQ(last, "ok");
  }

  {
    // A field over the limit is kept empty and named; the record's others stay.
    const std::string text = "a," + big_field + ",c," + big_field + "\n";
    InputLines source;
    input_from_text(&source, text);
    CsvReader in;
    in.lines = &source;
    CsvFields f;
    long line;
    ASSERT_EQ(csv_next(&in, &f, &line), CSV_FIELD_TOO_LONG);
    ASSERT_EQ(f.size(), 4u);
    EXPECT_EQ(f[0], "a");
    EXPECT_EQ(f[1], "");
    EXPECT_EQ(f[2], "c");
    EXPECT_EQ(f.too_long, (std::vector<size_t>{1, 3}));
  }

  InputLines source;
  const std::string many = std::string(1000, ',') + "\n";
  input_from_text(&source, many);
  CsvReader in;
  in.lines = &source;
  in.keep = 3;
  CsvFields f;
  long line;
  ASSERT_EQ(csv_next(&in, &f, &line), CSV_RECORD);
  EXPECT_EQ(f.size(), 3u);
  EXPECT_EQ(f.count, 1001u);
}

TEST(Csv, WrittenFieldsReadBackTheSame) {
  const char* values[] = {"plain", "with,comma", "quote\"d", "line\nend", "", " lead"};
  std::string row;
  for (const char* v : values) {
    if (!row.empty()) row.push_back(',');
    csv_put_field(&row, v);
  }
  EXPECT_EQ(row.substr(0, 19), "plain,\"with,comma\",");
  row += "\r\n";
  std::vector<long> lines;
  int last;
  Rows rows = read_all(row, &lines, &last);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], std::vector<std::string>(std::begin(values), std::end(values)));
}

// Every line of a text as read: "number:text" (or "number:cut at N of M"),
// then "failed: why" when reading fails.
std::vector<std::string> input_lines(const std::string& text) {
  InputLines in;
  input_from_text(&in, text);
  std::vector<std::string> out;
  InputLine line;
  int r;
  while ((r = input_next(&in, &line)) == INPUT_LINE)
    out.push_back(std::to_string(line.number) + ":" +
                  (line.too_long() ? "cut at " + std::to_string(line.text.size()) + " of " +
                                         std::to_string(line.length)
                                   : line.text));
  if (r == INPUT_FAILED) out.push_back("failed: " + in.failure);
  return out;
}

std::string utf16le(const std::string& ascii) {
  std::string out;
  for (char c : ascii) out += std::string{c, '\0'};
  return out;
}

// Line ends, marks and UTF-16 read in pieces: a CR LF, or a character of
// UTF-16, cut by the end of one read of the file, is still one.
TEST(InputLines, LineEndsMarksAndUtf16AcrossReads) {
  const size_t read_size = 65536;
  std::string long_a(read_size - 1, 'a');
  std::string u16_a = utf16le(std::string(32766, 'a'));
  struct Case {
    std::string text;
    std::vector<std::string> lines;
  } cases[] = {
      {"", {}},
      {"a\r\nb\nc\rd", {"1:a", "2:b", "3:c", "4:d"}},
      {"a\n\n\r\r\n", {"1:a", "2:", "3:", "4:"}},
      {"\xEF\xBB\xBFx\n", {"1:x"}},
      {long_a + "\r\nb", {"1:" + long_a, "2:b"}},
      {"\xFF\xFE" + utf16le("ab\r\ncd"), {"1:ab", "2:cd"}},
      {"\xFE\xFF" + std::string("\0x\0\n", 4), {"1:x"}},
      // U+1F600 as a surrogate pair across the first read's end.
      {"\xFF\xFE" + u16_a + std::string("\x3D\xD8\x00\xDE", 4) + utf16le("\nz"),
       {"1:" + std::string(32766, 'a') + "\xF0\x9F\x98\x80", "2:z"}},
      {"\xFF\xFE" + utf16le("ab\n") + "c",
       {"1:ab", "failed: is not valid UTF-16 after its byte-order mark"}},
      {std::string(INPUT_LINE_LIMIT + 5, 'x') + "\ny",
       {"1:cut at " + std::to_string(INPUT_LINE_LIMIT) + " of " +
            std::to_string(INPUT_LINE_LIMIT + 5),
        "2:y"}},
  };
  for (const Case& c : cases) EXPECT_EQ(input_lines(c.text), c.lines) << c.text.substr(0, 40);
}

TEST(Cp437, Utf8Conversion) {
  // Some literals are split in two because a hex escape takes in every hex digit that follows, and
  // the c of "cole" is one.
  struct Case {
    const char* utf8;
    int result;
    const char* cp437;
  } cases[] = {
      {"Smith", 0, "Smith"},
      {"M\xC3\xBCller", 0, "M\x81ller"},  // u umlaut
      {"\xC3\x89"
       "cole",
       0,
       "\x90"
       "cole"},                     // E acute
      {"\xE2\x95\x90", 0, "\xCD"},  // double line
      {"\xC2\xA0", 0, "\xFF"},      // no-break space
      {"\xE4\xB8\xAD", -1, ""},     // not in the code page
      {"\xE2\x98\xBA", -1, ""},     // the smiley of code 1 is no text
      {"tab\there", -1, ""},
      {"\x7F", -1, ""},
      {"\xC3", -1, ""},          // cut short
      {"\xC0\xAF", -1, ""},      // overlong
      {"\xED\xA0\x80", -1, ""},  // surrogate
      {"\xFF", -1, ""},
  };
  for (const Case& c : cases) {
    std::string out, why;
    EXPECT_EQ(text_utf8_to_cp437(c.utf8, &out, &why), c.result) << c.utf8;
    // On a refusal only the reason is checked; what is left in out does not matter here.
    if (c.result == 0)
      EXPECT_EQ(out, c.cp437);
    else
      EXPECT_FALSE(why.empty());
  }
}

// Code 0x7F is in the range although the test above refuses U+007F in UTF-8, so it must be
// converted to another character and back. The counter is an int because an unsigned char would
// never reach 0x100 and the loop would not end.
TEST(Cp437, EveryPrintableCodeRoundTrips) {
  for (int c = 0x20; c < 0x100; ++c) {
    std::string utf8, back, why;
    text_cp437_to_utf8(std::string(1, char(c)), &utf8);
    ASSERT_EQ(text_utf8_to_cp437(utf8, &back, &why), 0) << c;
    EXPECT_EQ(back, std::string(1, char(c))) << c;
  }
}

// Builds a card with a fixed date and time so that the stamps can be compared exactly. With false
// as passed here, an overlong value is refused with -1 instead of being stored.
int build(const CardValues& v, CardRecord* card, std::string* why) {
  int cut = 0;
  return card_from_values(v, "12/22/26", "13:45:00", false, card, &cut, why);
}

// A card as `orvane` stores it, with the given names.
CardRecord make_card(const char* first, const char* last) {
  // Value indexes follow the order of the CSV header: 0 is first_name, 1 last_name, 2 company. The
  // check uses EXPECT because ASSERT needs a function that returns void.
  CardValues v;
  v.value[0] = first;
  v.value[1] = last;
  CardRecord card;
  std::string why;
  EXPECT_EQ(build(v, &card, &why), 0) << why;
  return card;
}

// A stored text is blank-filled to its width less one and ends with NUL: Smith is 5 letters, 14
// blanks and the NUL, 20 bytes. Missing values become all blanks, except the date and time, which
// take the defaults given by build.
TEST(CardValues, BuildsTheStoredForm) {
  CardValues v;
  v.value[1] = "Smith";
  v.value[9] = "(555)-123-4567";
  CardRecord card;
  std::string why;
  ASSERT_EQ(build(v, &card, &why), 0);
  EXPECT_EQ(card.record_flag, 0);
  EXPECT_EQ(card.card_type, 'D');
  EXPECT_EQ(std::string(card.last_name, 20), std::string("Smith              ") + '\0');
  EXPECT_EQ(std::string(card.first_name), std::string(19, ' '));
  EXPECT_STREQ(card.number_1, "(555)-123-4567");
  EXPECT_STREQ(card.date_stamp, "12/22/26");
  EXPECT_STREQ(card.time_stamp, "13:45:00");
  EXPECT_EQ(std::string(card.email), std::string(40, ' '));

  // A date that comes with the values wins over the default.
  v.value[CARD_FIELD_DATE] = "01/02/99";
  ASSERT_EQ(build(v, &card, &why), 0);
  EXPECT_STREQ(card.date_stamp, "01/02/99");
}

// The last of a field's bytes is its NUL, so last_name with 20 bytes refuses 20 characters and
// accepts 19; both sides of the limit are tried. The reason must name the field, and for an
// overlong name also the length and the limit.
TEST(CardValues, RefusesWhatTheCardCannotHold) {
  struct Case {
    int field;
    std::string value;
    const char* says;
  } cases[] = {
      {1, std::string(20, 'x'), "last_name is too long (20 characters, at most 19)"},
      {7, "ABC", "province is too long"},
      {16, "a\tb", "notes_2 holds a control character"},
  };
  for (const Case& c : cases) {
    CardValues v;
    v.value[c.field] = c.value;
    CardRecord card;
    std::string why;
    EXPECT_EQ(build(v, &card, &why), -1);
    EXPECT_NE(why.find(c.says), std::string::npos) << why;
  }
  CardValues fits;
  fits.value[1] = std::string(19, 'x');
  CardRecord card;
  std::string why;
  EXPECT_EQ(build(fits, &card, &why), 0);
}

// In this layout commas stand at fixed places and nothing is quoted, so a comma inside a value is
// told from a separator only by its column.
TEST(CommaLayout, LineSplitsAtFixedWidths) {
  CardRecord card = make_card("Ann, Jr", "O'Neil");
  std::string line;
  for (int i = 0; i < CARD_COMMA_FIELD_COUNT; ++i) {
    if (i) line.push_back(',');
    // Takes the bytes straight from the record, leaving out each field's NUL. The blank fill has
    // to stay, since the columns depend on it.
    line.append(reinterpret_cast<const char*>(&card) + card_fields[i].offset,
                card_fields[i].width - 1);
  }
  ASSERT_EQ(line.size(), COMMA_LINE_SIZE);
  CardValues v;
  ASSERT_EQ(comma_parse_line(line, &v), 0);
  EXPECT_EQ(v.value[0], "Ann, Jr            ");  // the comma in the name stays
  EXPECT_EQ(v.value[13], "12/22/26");

  // Column 19 follows the 19 characters of first_name and must hold a comma. Dropping the first
  // character makes the line too short and moves every separator, which is refused as well.
  std::string shifted = line;
  shifted[19] = 'x';
  EXPECT_EQ(comma_parse_line(shifted, &v), -1);
  EXPECT_EQ(comma_parse_line(line.substr(1), &v), -1);
}

TEST(CsvExport, HeaderAndTrimmedUtf8Values) {
  std::string out;
  csv_put_header(&out);
  EXPECT_EQ(out.substr(0, 30), "first_name,last_name,company,s");
  // The card fields, then what the contact holds beyond them.
  EXPECT_EQ(out.substr(out.find(",notes_1")),
            ",notes_1,notes_2,email,number_1_kind,number_2_kind,number_3,number_3_kind,number_4,"
            "number_4_kind,email_2,email_3,country,birthday,nickname,url,uid\r\n");
  CardValues v;
  v.value[0] = "Ren\x82";
  v.value[1] = "Doe, Jr";
  CardRecord card;
  std::string why;
  ASSERT_EQ(build(v, &card, &why), 0);
  out.clear();
  csv_put_card(&out, card);
  // A number that holds only its picture's literals is written empty.
  EXPECT_STREQ(card.number_1, "(   )-   -    ");
  EXPECT_EQ(out,
            "Ren\xC3\xA9,\"Doe, Jr\",,,,,,,,,,,,12/22/26,13:45:00,,,,,,,,,,,,,,,,"
            "card-446f652c52656e820000\r\n");
}

// The UID is the card's key in hex: "Lee " is 4c656520, "Ann " is 416e6e20, and the card number 0
// gives 0000. A field without content gives no line, so there is one TEL and no EMAIL. Streets are
// joined with \n, and a blank one between two others keeps its empty line. The year 26 is written
// as 2026.
TEST(VCard, OneContact) {
  CardValues v;
  v.value[0] = "Ann";
  v.value[1] = "Lee";
  v.value[2] = "Acme; Sons";
  v.value[3] = "1 Main St";
  v.value[5] = "Suite 4";
  v.value[6] = "Ottawa";
  v.value[7] = "ON";
  v.value[8] = "K1A0B1";
  v.value[9] = "(555)-123-4567";
  v.value[10] = "(   )-   -    ";
  v.value[15] = "likes tea";
  v.value[16] = "M\x81nch";
  CardRecord card;
  std::string why;
  ASSERT_EQ(build(v, &card, &why), 0);
  std::string out;
  vcard_put_card(&out, card);
  EXPECT_EQ(out,
            "BEGIN:VCARD\r\nVERSION:3.0\r\n"
            "UID:card-4c656520416e6e200000\r\n"
            "N:Lee;Ann;;;\r\n"
            "FN:Ann Lee\r\n"
            "ORG:Acme\\; Sons\r\n"
            "ADR:;;1 Main St\\n\\nSuite 4;Ottawa;ON;K1A0B1;\r\n"  // street_2 blank
            "TEL;TYPE=WORK:(555)-123-4567\r\n"
            "NOTE:likes tea\\nM\xC3\xBCnch\r\n"
            "REV:2026-12-22T13:45:00\r\n"
            "END:VCARD\r\n");
}

// Each note is 39 characters but 78 bytes in UTF-8, so the NOTE line must be folded several times.
// The loop undoes the folding while it checks each physical line, and relies on every line ending
// in CR LF.
TEST(VCard, LongLinesFoldOutsideUtf8Sequences) {
  CardValues v;
  v.value[15] = std::string(39, '\x81');  // 2 bytes each in UTF-8
  v.value[16] = std::string(39, '\x81');
  CardRecord card;
  std::string why;
  ASSERT_EQ(build(v, &card, &why), 0);
  std::string out;
  vcard_put_card(&out, card);
  size_t start = 0;
  std::string unfolded;
  while (start < out.size()) {
    size_t end = out.find("\r\n", start);
    std::string line = out.substr(start, end - start);
    EXPECT_LE(line.size(), 75u);
    // Looks at the first byte after the folding blank, if there is one. A byte of the form
    // 10xxxxxx there would mean that the fold had cut a character in two.
    EXPECT_NE(static_cast<unsigned char>(line[line[0] == ' ' ? 1 : 0]) & 0xC0, 0x80u);
    // A line that starts with a blank continues the one before and loses that blank; any other
    // line starts a new one.
    unfolded += line[0] == ' ' ? line.substr(1) : (unfolded.empty() ? "" : "\n") + line;
    start = end + 2;
  }
  // The expected note text, with C3 BC for each 0x81.
  std::string u(39 * 2, ' ');
  for (size_t i = 0; i < u.size(); i += 2) u[i] = '\xC3', u[i + 1] = '\xBC';
  EXPECT_NE(unfolded.find("NOTE:" + u + "\\n" + u), std::string::npos);
}

}  // namespace

namespace {

// Each entry a text reads into: "field=value" lines, then its values as
// "Item (kind)=value" lines, and its warnings, or why it is refused or
// skipped; then the names skipped, after "skipped:".
template <typename Reader, typename Next>
std::vector<std::string> read_entries(Next next, const std::string& text) {
  InputLines source;
  input_from_text(&source, text);
  SkippedNames skipped;
  Reader reader;
  reader.lines = &source;
  reader.skipped = &skipped;
  std::vector<std::string> out;
  ImportRecord rec;
  while (next(&reader, &rec) == 1) {
    std::string e = "line " + std::to_string(rec.line) + "\n";
    if (!rec.refused.empty()) e += "refused: " + rec.refused + "\n";
    if (!rec.skipped.empty()) e += "skipped: " + rec.skipped + "\n";
    for (int f = 0; f < CARD_FIELD_COUNT; ++f)
      if (!rec.values.value[f].empty())
        e += std::string(card_fields[f].name) + "=" + rec.values.value[f] + "\n";
    for (const CardExtItem& i : rec.contact.items)
      e += std::string(card_ext_tag_name(i.tag)) + (i.type.empty() ? "" : " (" + i.type + ")") +
           "=" + i.value + "\n";
    if (rec.lost > 0) e += "lost: " + std::to_string(rec.lost) + "\n";
    for (const std::string& w : rec.warnings) e += "warning: " + w + "\n";
    out.push_back(e);
  }
  if (!skipped.names.empty()) out.push_back("skipped: " + skipped.text());
  return out;
}

std::vector<std::string> vcards(const std::string& text) {
  return read_entries<VcardReader>(vcard_next, text);
}
std::vector<std::string> ldif(const std::string& text) {
  return read_entries<LdifReader>(ldif_next, text);
}

TEST(VCardRead, ContentLinesAsOtherProgramsWriteThem) {
  struct Case {
    std::string text;
    std::vector<std::string> entries;
  } cases[] = {
      // Folding with a blank or a tab, a group prefix, escapes.
      {"BEGIN:VCARD\r\nVERSION:3.0\r\nN:Lee;Ann;;;\r\nitem1.EMAIL;type=INTERNET:a\r\n\t@b."
       "example\r\n"
       "ORG:A\\, B\\; C;Dept\r\nNOTE:one\\ntwo\\\\three\r\nEND:VCARD\r\n",
       {"line 1\nCompany=A, B; C\nDepartment=Dept\nE-mail=a@b.example\nNotes=one\ntwo\\three\n"
        "Last=Lee\nFirst=Ann\n"}},
      // Quoted-printable with a soft line break, and a CHARSET; CR line ends.
      {"BEGIN:VCARD\rVERSION:2.1\rN;ENCODING=QUOTED-PRINTABLE;CHARSET=ISO-8859-1:M=FC=\rller;"
       "Jo\rEND:VCARD\r",
       {"line 1\nLast=M\xC3\xBCller\nFirst=Jo\n"}},
      // No N: FN gives the names; lower-case property names.
      {"begin:vcard\nversion:4.0\nfn:Ada King Lovelace\nend:vcard\n",
       {"line 1\nLast=Lovelace\nFirst=Ada King\n"}},
      // An FN that is only the company is no name.
      {"BEGIN:VCARD\nVERSION:4.0\nFN:Acme\nORG:Acme\nEND:VCARD\n", {"line 1\nCompany=Acme\n"}},
      // A card inside a card is not one of ours; a number goes to the
      // first number field whatever its kind.
      {"BEGIN:VCARD\nVERSION:2.1\nN:Boss;Big\nAGENT:\nBEGIN:VCARD\nN:Aide;Al\nEND:VCARD\nTEL;"
       "HOME:5551234567\nEND:VCARD\n",
       {"line 1\nNum 1 (home)=5551234567\nLast=Boss\nFirst=Big\nlost: 1\n", "skipped: AGENT"}},
      {"BEGIN:VCARD\nVERSION:3.0\nN:Lee;Ann\n", {"line 1\nrefused: the card has no END:VCARD\n"}},
      // Every property kept: the preferred number, e-mail address and
      // address in the card's places, the others beside them; a property of
      // no place of its own whole, without the encoding it came in.
      {"BEGIN:VCARD\nVERSION:2.1\nN:Lee;Ann;Q.;Dr.;PhD\nFN:Dr. Ann Q. Lee\nTEL;HOME:111\n"
       "TEL;CELL;PREF:222\nTEL;WORK;FAX:333\nEMAIL;INTERNET:a@x.example\n"
       "EMAIL;INTERNET;PREF:b@x.example\nADR;HOME:;;2 Elm;City;;;\n"
       "ADR;WORK;PREF:;Suite 4;1 Main;Town;ST;123;Land\n"
       "X-MOOD;CHARSET=ISO-8859-1;ENCODING=QUOTED-PRINTABLE:caf=E9\nitem1.URL:http://x.example\n"
       "NICKNAME:Annie\nBDAY:1970-01-02\nUID:u-1\nEND:VCARD\n",
       {"line 1\nvCard=X-MOOD:caf\xC3\xA9\nURL=http://x.example\nNickname=Annie\n"
        "Birthday=1970-01-02\nUID=u-1\nNum 1 (cell)=222\nNum 2 (home)=111\n"
        "Phone (work,fax)=333\nE-mail=b@x.example\nE-mail=a@x.example\n"
        "Extended address=Suite 4\nStreet=1 Main\nCity=Town\nProv/ST=ST\nCode/Zip=123\n"
        "Country=Land\nAddress kind=work\nAddress (home)=;;2 Elm;City;;;\nLast=Lee\nFirst=Ann\n"
        "Middle name=Q.\nPrefix=Dr.\nSuffix=PhD\nFull name=Dr. Ann Q. Lee\n"}},
      // Two N or two FN: the names come from one, the other is left out.
      {"BEGIN:VCARD\nN:Lee;Ann\nFN:Ann Lee\nN:Ray;Bo\nEND:VCARD\nBEGIN:VCARD\nFN:Ann Lee\n"
       "FN:Bo Ray\nEND:VCARD\n",
       {"line 1\nLast=Lee\nFirst=Ann\nlost: 1\nwarning: 2 N properties; the one of line 2 is "
        "taken\n",
        "line 6\nLast=Lee\nFirst=Ann\nlost: 1\nwarning: 2 FN properties; the one of line 7 is "
        "taken\n"}},
      // A value too long to keep is left out of its contact (and the
      // blank line after one of 2.1 passed over).
      {"BEGIN:VCARD\nN:Lee;Ann\nPHOTO;ENCODING=b:" + std::string(3 * INPUT_LINE_LIMIT, 'Q') +
           "\n\nEND:VCARD\nBEGIN:VCARD\nN:Ray;Bo\nNOTE:" + std::string(INPUT_FIELD_LIMIT + 1, 'n') +
           "\nEND:VCARD\nBEGIN:VCARD\nN:Ng;Cy\nNOTE:" + std::string(INPUT_LINE_LIMIT, 'n') +
           "\nEND:VCARD\n",
       {"line 1\nLast=Lee\nFirst=Ann\nlost: 1\nwarning: PHOTO of line 3 is longer than 1 MiB; "
        "left out\n",
        "line 6\nLast=Ray\nFirst=Bo\nlost: 1\nwarning: NOTE of line 8 holds a value longer than "
        "64 KiB; left out\n",
        "line 10\nLast=Ng\nFirst=Cy\nlost: 1\nwarning: NOTE of line 12 is longer than 1 MiB; left "
        "out\n"}},
  };
  for (const Case& c : cases) EXPECT_EQ(vcards(c.text), c.entries) << c.text.substr(0, 200);
}

TEST(LdifRead, EntriesWithFoldedAndBase64Values) {
  struct Case {
    std::string text;
    std::vector<std::string> entries;
  } cases[] = {
      {"version: 1\n\n# a comment\ndn: cn=Ann Lee\ncn: Ann Lee\nmail: ann@exa\n mple.com\n"
       "description:: bm90ZXM=\n\n",
       {"line 4\nNotes=notes\nE-mail=ann@example.com\nLast=Lee\nFirst=Ann\n"}},
      {"dn: uid=x\r\ngivenName: Bo\r\nsn: Ray\r\nmozillaHomeStreet: 1 Elm\r\nstreetAddress: 2 "
       "Oak\r\n",
       {"line 1\nStreet=2 Oak\nAddress kind=work\nAddress (home)=;;1 "
        "Elm;;;;\nFirst=Bo\nLast=Ray\n"}},
      {"dn: uid=x\nsn:: ***\n",
       {"line 1\nlost: 1\nwarning: sn of line 2 has a damaged base64 value; left out\n"}},
      // A dn: line begins an entry, even without a blank line before it.
      {"version: 1\ndn: uid=a\nsn: Lee\ndn: uid=b\rsn: Ray\rhomePage: x\r",
       {"line 2\nLast=Lee\n", "line 4\nLast=Ray\nlost: 1\n", "skipped: homePage"}},
      // Change records are no entries to add.
      {"dn: uid=a\nchangetype: delete\n\ndn: uid=b\nchangetype: modify\nreplace: mail\nmail: "
       "b@x.example\n-\n\ndn: uid=c\nchangetype: add\nsn: Ng\n",
       {"line 1\nskipped: an LDIF change record (changetype: delete), not an entry\n",
        "line 4\nskipped: an LDIF change record (changetype: modify), not an entry\n",
        "line 10\nLast=Ng\n", "skipped: replace"}},
  };
  for (const Case& c : cases) EXPECT_EQ(ldif(c.text), c.entries) << c.text;
}

}  // namespace
