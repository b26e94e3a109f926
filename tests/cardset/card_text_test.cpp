// CSV reading and writing, code page 437 conversion, cards from imported
// values and the vCard writer.
#include <gtest/gtest.h>

#include <cstring>

#include "card_text.h"

namespace {

// Collects records until csv_next returns anything but CSV_RECORD, and leaves that result in last,
// so the caller can tell a normal end from bad quoting. Line numbers are appended to lines, which
// should come in empty.
std::vector<std::vector<std::string>> read_all(std::string_view text, std::vector<long>* lines,
                                               int* last) {
  CsvReader in;
  in.text = text;
  std::vector<std::vector<std::string>> out;
  std::vector<std::string> f;
  long line = 0;
  while ((*last = csv_next(&in, &f, &line)) == CSV_RECORD) {
    out.push_back(f);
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
      {"lone\rcr,x\n", {{"lone\rcr", "x"}}, {1}},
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

  CsvReader in;
  in.text = "\"a\"b,c\nok\n";
  std::vector<std::string> f;
  long line;
  EXPECT_EQ(csv_next(&in, &f, &line), CSV_BAD_QUOTE);
  EXPECT_EQ(csv_next(&in, &f, &line), CSV_RECORD);
  EXPECT_EQ(f, std::vector<std::string>{"ok"});
  EXPECT_EQ(line, 2);
}

// Joins values that need quoting with some that don't, then reads the row back. The comma is added
// whenever row is not empty, which works because the first value is not empty.
TEST(Csv, WrittenFieldsReadBackTheSame) {
  const char* values[] = {"plain", "with,comma", "quote\"d", "line\nend", "", " lead", "cr\r"};
  std::string row;
  for (const char* v : values) {
    if (!row.empty()) row.push_back(',');
    csv_put_field(&row, v);
  }
  // plain and its comma take 6 characters, the quoted second value 12 and its comma 1, together
  // 19.
  EXPECT_EQ(row.substr(0, 19), "plain,\"with,comma\",");
  row += "\r\n";
  CsvReader in;
  in.text = row;
  std::vector<std::string> f;
  long line;
  ASSERT_EQ(csv_next(&in, &f, &line), CSV_RECORD);
  EXPECT_EQ(f, std::vector<std::string>(std::begin(values), std::end(values)));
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

// The header is checked at both ends. The card row shows that blank fill is trimmed, that code
// page 437 becomes UTF-8 (0x82 turns into C3 A9) and that empty fields keep their commas.
TEST(CsvExport, HeaderAndTrimmedUtf8Values) {
  std::string out;
  csv_put_header(&out);
  EXPECT_EQ(out.substr(0, 30), "first_name,last_name,company,s");
  EXPECT_EQ(out.substr(out.size() - 24), ",notes_1,notes_2,email\r\n");
  CardValues v;
  v.value[0] = "Ren\x82";
  v.value[1] = "Doe, Jr";
  CardRecord card;
  std::string why;
  ASSERT_EQ(build(v, &card, &why), 0);
  // Without this the header would still stand before the card's row.
  out.clear();
  csv_put_card(&out, card);
  // A number that holds only its picture's literals is written empty.
  EXPECT_STREQ(card.number_1, "(   )-   -    ");
  EXPECT_EQ(out, "Ren\xC3\xA9,\"Doe, Jr\",,,,,,,,,,,,12/22/26,13:45:00,,,\r\n");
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

// The values of the one card a text reads into, as "field=value" lines.
std::string read_one(void (*reader)(std::string_view, std::vector<ImportRecord>*,
                                    std::set<std::string>*),
                     const std::string& text) {
  // Turns the result into one string so that a case is a plain comparison: a record count if there
  // is not exactly one, the reason if it was refused, or else the filled fields. These come in
  // card field order, whatever order the input had.
  std::vector<ImportRecord> records;
  std::set<std::string> skipped;
  reader(text, &records, &skipped);
  if (records.size() != 1) return std::to_string(records.size()) + " records";
  if (!records[0].refused.empty()) return "refused: " + records[0].refused;
  std::string out;
  for (int f = 0; f < CARD_FIELD_COUNT; ++f)
    if (!records[0].values.value[f].empty())
      out += std::string(card_fields[f].name) + "=" + records[0].values.value[f] + "\n";
  return out;
}

// Only the first part of ORG is kept, and a line break in NOTE divides it between notes_1 and
// notes_2. FN is split at its last blank, giving Ada King and Lovelace. The values are still UTF-8
// at this stage: =FC in ISO-8859-1 arrives as C3 BC. In the nested case the inner N is passed
// over, while the TEL after it still belongs to the outer card.
TEST(VCardRead, ContentLinesAsOtherProgramsWriteThem) {
  struct Case {
    const char* text;
    const char* values;
  } cases[] = {
      // Folding with a blank or a tab, a group prefix, escapes.
      {"BEGIN:VCARD\r\nVERSION:3.0\r\nN:Lee;Ann;;;\r\nitem1.EMAIL;type=INTERNET:a\r\n\t@b."
       "example\r\n"
       "ORG:A\\, B\\; C;Dept\r\nNOTE:one\\ntwo\\\\three\r\nEND:VCARD\r\n",
       "first_name=Ann\nlast_name=Lee\ncompany=A, B; "
       "C\nnotes_1=one\nnotes_2=two\\three\nemail=a@b.example\n"},
      // Quoted-printable with a soft line break, and a CHARSET.
      {"BEGIN:VCARD\nVERSION:2.1\nN;ENCODING=QUOTED-PRINTABLE;CHARSET=ISO-8859-1:M=FC=\nller;"
       "Jo\nEND:VCARD\n",
       "first_name=Jo\nlast_name=M\xC3\xBCller\n"},
      // No N: FN gives the names; lower-case property names.
      {"begin:vcard\nversion:4.0\nfn:Ada King Lovelace\nend:vcard\n",
       "first_name=Ada King\nlast_name=Lovelace\n"},
      // An FN that is only the company is no name.
      {"BEGIN:VCARD\nVERSION:4.0\nFN:Acme\nORG:Acme\nEND:VCARD\n", "company=Acme\n"},
      // A card inside a card is not one of ours.
      {"BEGIN:VCARD\nVERSION:2.1\nN:Boss;Big\nAGENT:\nBEGIN:VCARD\nN:Aide;Al\nEND:VCARD\nTEL;HOME:"
       "5551234567\nEND:VCARD\n",
       "first_name=Big\nlast_name=Boss\nnumber_2=5551234567\n"},
      {"BEGIN:VCARD\nVERSION:3.0\nN:Lee;Ann\n", "refused: the card has no END:VCARD"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_one(vcard_read, c.text), c.values) << c.text;
}

// A line that starts with a blank continues the one before without that blank, and a double colon
// marks base64. Without givenName and sn the names are taken from cn. streetAddress wins over
// mozillaHomeStreet even when it comes later.
TEST(LdifRead, EntriesWithFoldedAndBase64Values) {
  struct Case {
    const char* text;
    const char* values;
  } cases[] = {
      {"version: 1\n\n# a comment\ndn: cn=Ann Lee\ncn: Ann Lee\nmail: ann@exa\n mple.com\n"
       "description:: bm90ZXM=\n\n",
       "first_name=Ann\nlast_name=Lee\nnotes_1=notes\nemail=ann@example.com\n"},
      {"dn: uid=x\r\ngivenName: Bo\r\nsn: Ray\r\nmozillaHomeStreet: 1 Elm\r\nstreetAddress: 2 "
       "Oak\r\n",
       "first_name=Bo\nlast_name=Ray\nstreet_1=2 Oak\n"},
      {"dn: uid=x\nsn:: ***\n", "refused: the base64 value of sn is damaged"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_one(ldif_read, c.text), c.values) << c.text;
}

}  // namespace
