// The files people's address books write, imported: for each, every
// property, attribute or cell it holds, where the set keeps it (a card field,
// an item of the extended record) and the line the vCard export gives it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>

#include "card_text.h"
#include "isam.h"
#include "set_fixture.h"

namespace {

// The lines of a vCard or LDIF text with their continuations joined.
std::vector<std::string> unfolded(const std::string& text) {
  // Entries are the file's logical lines in their order, blank ones included as empty strings. The
  // test runs this on the fixture itself and on the text the export prints, so both sides are
  // compared in the same shape.
  std::vector<std::string> out;
  size_t at = 0;
  // The loop stops when at reaches the size, so a text ending in a line feed gives no extra empty
  // entry at the end, and an empty text gives an empty list.
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    // A last line without a line feed runs to the end of the text. Then at becomes size + 1 below,
    // which ends the loop.
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    // The carriage return goes before the fold test, for two reasons. A line holding nothing else
    // becomes empty and counts as blank, and a folded CRLF line joins without a stray \r in the
    // middle of its value. It also lets CRLF and LF texts compare equal to the table's strings.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    at = end + 1;
    if (!out.empty() && !line.empty() && (line[0] == ' ' || line[0] == '\t'))
      out.back() += line.substr(1);
    else
      out.push_back(line);
  }
  return out;
}

// What the file holds of its contacts: each content line or attribute (the
// start of its first physical line) but those that only frame an entry,
// and for a CSV file each cell that holds something, as "column=value".
std::vector<std::string> properties_of(const std::string& name, const std::string& text) {
  // The result keeps the file's order and its duplicates. The test looks entries up by their
  // start, so neither matters to it.
  std::vector<std::string> out;
  // The name alone decides how the text is read: ".csv" in lower case at the end means cells,
  // anything else means vCard or LDIF lines. The length test comes first because size() - 4 would
  // wrap around for a shorter name, and compare would then throw out_of_range. For "outlook.csv",
  // 11 characters, the compare starts at 7.
  if (name.size() > 4 && name.compare(name.size() - 4, 4, ".csv") == 0) {
    // Cells are split with the program's own line and CSV readers, not with a second parser
    // written for the test. Quoted cells with line breaks, such as "Notes=Erste Zeile\nZweite
    // Zeile\nDritte Zeile", therefore arrive as one cell. The reader holds a pointer to source, so
    // source has to live as long as it does.
    InputLines source;
    input_from_text(&source, text);
    CsvReader in;
    in.lines = &source;
    // The header line says the delimiter, as the import reads it.
    EXPECT_EQ(input_next(&source, &in.line), INPUT_LINE);
    // The header line was taken from the source just to guess the delimiter. This marks it as read
    // but not yet used, so that csv_next starts with it. Were it skipped, the first contact's
    // cells would be taken as the column names below.
    in.have_line = true;
    in.delimiter = csv_guess_delimiter(in.line.text);
    CsvFields fields;
    long line;
    std::vector<std::string> header;
    // The result is fetched in the loop's condition so that CSV_END leaves at once, before fields
    // is looked at. Any other result that is not a record is reported and the loop goes on to the
    // next. It has to be an EXPECT: gtest's ASSERT macros return without a value, which a function
    // that returns a vector can't do.
    for (int r; (r = csv_next(&in, &fields, &line)) != CSV_END;) {
      EXPECT_EQ(r, CSV_RECORD);
      for (size_t i = 0; i < fields.size(); ++i) {
        // The first record fills the header without a flag of its own. With three columns the
        // header holds 0, 1 and 2 names as i goes from 0 to 2, each less than 3, so each cell is
        // added as a name. From then on 3 < 3 is false and cells are taken as values. This needs a
        // header at least as wide as each later record, since cells of a wider one would be added
        // as names. A shorter record is fine.
        if (header.size() < fields.size()) {
          // The name is copied into a string of the header's own, because fields is filled anew
          // for each record while the names are needed until the end of the file.
          header.emplace_back(fields[i]);
        } else if (!fields[i].empty()) {
          // The column name is put in front because a bare value such as "Berlin" can stand in
          // several columns: "Business City=Berlin" and "Business State=Berlin" need a row each.
          // Empty cells are passed over, otherwise the table would need a row for each unused
          // column of each contact.
          out.push_back(header[i] + "=" + std::string(fields[i]));
        }
      }
    }
    // A CSV file is done here; what follows reads content lines, where a line break inside a
    // quoted cell would look like a new property.
    return out;
  }
  bool printable = false, soft = false;  // quoted-printable, and going on in the next line
  size_t at = 0;
  while (at < text.size()) {
    // npos is the largest size_t, so the minimum turns "no more line feeds" into the end of the
    // text, and end + 1 then ends the loop.
    size_t end = std::min(text.find('\n', at), text.size());
    std::string line = text.substr(at, end - at);
    at = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // This must be worked out before soft is set again below, as soft still speaks of the previous
    // physical line at this point. A line is no property start if the one before ended in a soft
    // break, if it is blank (as between LDIF entries), or if it begins with the blank of a fold.
    // Testing for an empty line first keeps line[0] valid.
    bool continued = soft || line.empty() || line[0] == ' ' || line[0] == '\t';
    // Set at a property's first line and kept through its continuations, so a value running over
    // three or more lines is followed to its end. Just the part before the first colon is
    // searched, so a value that mentions the encoding does not switch it on.
    if (!continued)
      printable = line.substr(0, line.find(':')).find("QUOTED-PRINTABLE") != std::string::npos;
    // A trailing "=" means a soft break in quoted-printable text and nowhere else.
    // "NOTE;ENCODING=QUOTED-PRINTABLE:Mag Kaffee,=" goes on in the next line, though that one need
    // not begin with a blank. The LDIF line "sn:: TcO2bGxlcg==" also ends in "=", but there it is
    // base64 padding. Without the printable test the attribute after it would be swallowed as a
    // continuation and never be asked for in the table.
    soft = printable && !line.empty() && line.back() == '=';
    if (continued) continue;
    // The match is on the start of the line and minds case. "dn:" covers the base64 form "dn::"
    // too. Once a line has been cleared the remaining frames no longer match it, and comparing at
    // position 0 of an empty string is allowed. PRODID is not among the frames, so files that have
    // it need a row for it.
    for (const char* frame : {"BEGIN:", "END:", "VERSION:", "dn:", "objectclass:"})
      if (line.compare(0, std::strlen(frame), frame) == 0) line.clear();
    // A cleared framing line is dropped here, so the table must not list it: a row for "BEGIN:"
    // would be reported as not in the file.
    if (!line.empty()) out.push_back(line);
  }
  // An empty result would make each row of the fixture fail as not in the file, so a fixture that
  // could not be read does not pass unnoticed.
  return out;
}

// One property of a fixture: in, where the set keeps it (stored), what comes out.
struct Property {
  // Compared as a prefix, in the file's own spelling: still quoted-printable, base64 or escaped,
  // where stored and out hold decoded UTF-8.
  // "N;CHARSET=ISO-8859-1;ENCODING=QUOTED-PRINTABLE:M=FCller;..." goes with "last_name=Müller". A
  // start is enough, as in "PRODID:", but it has to be long enough to tell the property from its
  // neighbours, since a short one also covers every other line that begins the same way.
  const char* in;                   // as the file gives it: its start, or "column=value"
  // "name=value" is a card field, "Label: value" an item of the extended record. Both are listed
  // when the field can't hold the text as given: "last_name=Wolfeschlegelsteinh" has 19 of the 24
  // letters and "Last: Wolfeschlegelsteinhausen" has them all; "province=BE" goes with "Prov/ST:
  // Berlin". A phone fills number_1 or number_2 when its digits fit the pattern, so "08-555 12 34
  // 5" gives "(085)-551-2345", while "+48601234567" has just its "Num 1 cell" item. An empty list
  // asks nothing of the set, as for an FN that the name fields already give.
  std::vector<const char*> stored;  // contact_facts lines that hold it
  // Compared with a whole exported line, unlike in, which is a prefix. Properties that the vCard
  // puts on one line repeat it: street, city, region and postal code each name the same full ADR
  // line. "\\n" and "\\," in these strings are vCard's own escapes, a backslash and a character
  // inside the value, not a line break in the export.
  const char* out;  // the vCard export's line, unfolded; "(as read)": the file's line itself;
                    // "" where it is not kept (saying nothing of the contact, or left out)
};
// One file under test together with all that is expected of it. A new fixture needs no code, just
// an entry here with a row for each of its properties.
struct Fixture {
  // The name is looked up with fixture_path, and its ending also tells properties_of how to split
  // the text. For a ".csv" name the rows must be written as "column=value", for others as the
  // start of a line.
  const char* file;
  // The import has to add exactly this many cards to an empty set, and to find the same number
  // already present when the file is imported a second time.
  size_t contacts;
  // Each entry has 0 at present. A value above 0 makes the test require the matching "left out"
  // text in the summary, and is taken off the count of properties that say nothing of the contact
  // in the closing line.
  long lost;  // values left out, as the summary counts them
  // Rows and file must cover each other, a property without a row failing as much as a row without
  // a property. Order is free, and so are repeats: a row is met by one match, and one row can
  // serve several equal lines.
  std::vector<Property> properties;
};

// Some strings are closed and reopened after a byte escape, as in "D\xC3\xAD" "az". A hex escape
// in C++ takes every hex digit that follows, so "\xADaz" would read the "a" as part of the number.
// Keep the split before a digit or a letter from a to f; "\xC3\x98stergaard" needs none because
// "s" is not a hex digit. The facts and lines of a fixture's contacts are pooled, so rows do not
// say which contact they belong to.
const Fixture fixtures[] = {
    {"outlook.csv",
     3,
     0,
     {
         {"First Name=Ann", {"first_name=Ann"}, "N:Smith;Ann;;;"},
         {"Last Name=Smith", {"last_name=Smith"}, "FN:Ann Smith"},
         {"Company=Acme", {"company=Acme"}, "ORG:Acme;Sales"},
         {"Department=Sales", {"Department: Sales"}, "ORG:Acme;Sales"},
         {"Business Street=12 King St",
          {"street_1=12 King St"},
          "ADR;TYPE=WORK:;;12 King St\\nFloor 3;Ottawa;ON;K1A0B1;"},
         {"Business Street 2=Floor 3",
          {"street_2=Floor 3"},
          "ADR;TYPE=WORK:;;12 King St\\nFloor 3;Ottawa;ON;K1A0B1;"},
         {"Business City=Ottawa",
          {"city=Ottawa"},
          "ADR;TYPE=WORK:;;12 King St\\nFloor 3;Ottawa;ON;K1A0B1;"},
         {"Business State=ON",
          {"province=ON"},
          "ADR;TYPE=WORK:;;12 King St\\nFloor 3;Ottawa;ON;K1A0B1;"},
         {"Business Postal Code=K1A0B1",
          {"postal_code=K1A0B1", "Address kind: work"},
          "ADR;TYPE=WORK:;;12 King St\\nFloor 3;Ottawa;ON;K1A0B1;"},
         {"Business Phone=613-555-0101",
          {"number_1=(613)-555-0101", "Num 1: 613-555-0101"},
          "TEL;TYPE=WORK:613-555-0101"},
         {"Mobile Phone=(613) 555 0177",
          {"number_2=(613)-555-0177", "Num 2 cell: (613) 555 0177"},
          "TEL;TYPE=CELL:(613) 555 0177"},
         {"Anniversary=0/0/00", {}, ""},  // says nothing of the contact
         {"Birthday=0/0/00", {}, ""},     // says nothing of the contact
         {"E-mail Address=ann@acme.example", {"email=ann@acme.example"}, "EMAIL:ann@acme.example"},
         {"E-mail Type=SMTP", {}, ""},  // says nothing of the contact
         {"E-mail Display Name=Ann Smith (ann@acme.example)",
          {},
          ""},                            // says nothing of the contact
         {"Gender=Unspecified", {}, ""},  // says nothing of the contact
         {"Notes=Key account", {"notes_1=Key account"}, "NOTE:Key account"},
         {"Sensitivity=Normal", {}, ""},  // says nothing of the contact
         {"First Name=Bob", {"first_name=Bob"}, "N:Brown;Bob;;;"},
         {"Last Name=Brown", {"last_name=Brown"}, "FN:Bob Brown"},
         {"Home Street=4 Elm Rd",
          {"street_1=4 Elm Rd", "Address kind: home"},
          "ADR;TYPE=HOME:;;4 Elm Rd;Kingston;ON;K7L1A1;"},
         {"Home City=Kingston", {"city=Kingston"}, "ADR;TYPE=HOME:;;4 Elm Rd;Kingston;ON;K7L1A1;"},
         {"Home State=ON", {"province=ON"}, "ADR;TYPE=HOME:;;4 Elm Rd;Kingston;ON;K7L1A1;"},
         {"Home Postal Code=K7L1A1",
          {"postal_code=K7L1A1"},
          "ADR;TYPE=HOME:;;4 Elm Rd;Kingston;ON;K7L1A1;"},
         {"Gender=Male", {"vCard: GENDER:M"}, "GENDER:M"},
         {"Home Phone=613.555.0142",
          {"number_1=(613)-555-0142", "Num 1 home: 613.555.0142"},
          "TEL;TYPE=HOME:613.555.0142"},
         {"E-mail Address=bob@home.example", {"email=bob@home.example"}, "EMAIL:bob@home.example"},
         {"Title=Dr.", {"Prefix: Dr."}, "N:Wolfeschlegelsteinhausen;Maximiliane;Theresia;Dr.;PhD"},
         {"First Name=Maximiliane",
          {"first_name=Maximiliane"},
          "FN:Maximiliane Wolfeschlegelsteinhausen"},
         {"Middle Name=Theresia",
          {"Middle name: Theresia"},
          "N:Wolfeschlegelsteinhausen;Maximiliane;Theresia;Dr.;PhD"},
         {"Last Name=Wolfeschlegelsteinhausen",
          {"last_name=Wolfeschlegelsteinh", "Last: Wolfeschlegelsteinhausen"},
          "N:Wolfeschlegelsteinhausen;Maximiliane;Theresia;Dr.;PhD"},
         {"Suffix=PhD", {"Suffix: PhD"}, "N:Wolfeschlegelsteinhausen;Maximiliane;Theresia;Dr.;PhD"},
         {"Company=Institut f\xC3\xBCr Angewandte Kartografie",
          {"company=Institut f\xC3\xBCr Angewa",
           "Company: Institut f\xC3\xBCr Angewandte Kartografie"},
          "ORG:Institut f\xC3\xBCr Angewandte Kartografie;Archiv"},
         {"Department=Archiv",
          {"Department: Archiv"},
          "ORG:Institut f\xC3\xBCr Angewandte Kartografie;Archiv"},
         {"Job Title=Leiterin", {"Title: Leiterin"}, "TITLE:Leiterin"},
         {"Business Street=Unter den Linden 6\nAufgang B",
          {"street_1=Unter den Linden 6", "street_2=Aufgang B"},
          "ADR;TYPE=WORK:;;Unter den Linden 6\\nAufgang B;Berlin;Berlin;10117;Germany"},
         {"Business City=Berlin",
          {"city=Berlin"},
          "ADR;TYPE=WORK:;;Unter den Linden 6\\nAufgang B;Berlin;Berlin;10117;Germany"},
         {"Business State=Berlin",
          {"province=BE", "Prov/ST: Berlin"},
          "ADR;TYPE=WORK:;;Unter den Linden 6\\nAufgang B;Berlin;Berlin;10117;Germany"},
         {"Business Postal Code=10117",
          {"postal_code=10117"},
          "ADR;TYPE=WORK:;;Unter den Linden 6\\nAufgang B;Berlin;Berlin;10117;Germany"},
         {"Business Country/Region=Germany",
          {"Country: Germany"},
          "ADR;TYPE=WORK:;;Unter den Linden 6\\nAufgang B;Berlin;Berlin;10117;Germany"},
         {"Business Fax=+49 30 555 0199",
          {"Phone work,fax: +49 30 555 0199"},
          "TEL;TYPE=WORK,FAX:+49 30 555 0199"},
         {"Business Phone=+49 30 555 0100 x123",
          {"Num 1: +49 30 555 0100 x123"},
          "TEL;TYPE=WORK:+49 30 555 0100 x123"},
         {"Mobile Phone=+1 613 555 0144",
          {"number_2=(613)-555-0144", "Num 2 cell: +1 613 555 0144"},
          "TEL;TYPE=CELL:+1 613 555 0144"},
         {"Pager=555-0188", {"Phone pager: 555-0188"}, "TEL;TYPE=PAGER:555-0188"},
         {"Anniversary=6/21/2001", {"Anniversary: 6/21/2001"}, "ANNIVERSARY:6/21/2001"},
         {"Birthday=3/4/1970", {"Birthday: 3/4/1970"}, "BDAY:3/4/1970"},
         {"Categories=Kunden;VIP",
          {"list_1=KUNDEN", "list_2=VIP", "Lists: Kunden,VIP"},
          "CATEGORIES:Kunden,VIP"},
         {"E-mail Address=m.wolfeschlegelsteinhausen@kartografie-institut.example",
          {"E-mail: m.wolfeschlegelsteinhausen@kartografie-institut.example"},
          "EMAIL:m.wolfeschlegelsteinhausen@kartografie-institut.example"},
         {"Gender=Female", {"vCard: GENDER:F"}, "GENDER:F"},
         {"E-mail 2 Address=max@home.example",
          {"E-mail: max@home.example"},
          "EMAIL:max@home.example"},
         {"Notes=Erste Zeile\nZweite Zeile\nDritte Zeile",
          {"notes_1=Erste Zeile", "notes_2=Zweite Zeile Dritte Zeile",
           "Notes: Erste Zeile\nZweite Zeile\nDritte Zeile"},
          "NOTE:Erste Zeile\\nZweite Zeile\\nDritte Zeile"},
         {"Web Page=https://kartografie-institut.example/archiv",
          {"URL: https://kartografie-institut.example/archiv"},
          "URL:https://kartografie-institut.example/archiv"},
     }},
    {"google.csv",
     2,
     0,
     {
         {"Name=Carla Diaz", {"Full name: Carla Diaz"}, "FN:Carla Diaz"},
         {"Given Name=Carla",
          {"first_name=Carla"},
          "N:D\xC3\xAD"
          "az;Carla;;;"},
         {"Family Name=D\xC3\xAD"
          "az",
          {"last_name=D\xC3\xAD"
           "az"},
          "N:D\xC3\xAD"
          "az;Carla;;;"},
         {"Notes=Call after 5,\nnot before",
          {"notes_1=Call after 5,", "notes_2=not before"},
          "NOTE:Call after 5\\,\\nnot before"},
         {"Group Membership=* myContacts", {"Lists: * myContacts"}, "CATEGORIES:* myContacts"},
         {"E-mail 1 - Type=* Work",
          {"E-mail work: carla@example.com"},
          "EMAIL;TYPE=WORK:carla@example.com"},
         {"E-mail 1 - Value=carla@example.com",
          {"email=carla@example.com"},
          "EMAIL;TYPE=WORK:carla@example.com"},
         {"Phone 1 - Type=Mobile", {"Num 1 cell: (416) 555-0123"}, "TEL;TYPE=CELL:(416) 555-0123"},
         {"Phone 1 - Value=(416) 555-0123",
          {"number_1=(416)-555-0123"},
          "TEL;TYPE=CELL:(416) 555-0123"},
         {"Address 1 - Type=Home",
          {"Address kind: home"},
          "ADR;TYPE=HOME:;;77 Bay St;Toronto;ON;M5J2S1;Canada"},
         {"Address 1 - Formatted=77 Bay St\nToronto ON M5J2S1\nCanada",
          {},
          ""},  // says nothing of the contact
         {"Address 1 - Street=77 Bay St",
          {"street_1=77 Bay St"},
          "ADR;TYPE=HOME:;;77 Bay St;Toronto;ON;M5J2S1;Canada"},
         {"Address 1 - City=Toronto",
          {"city=Toronto"},
          "ADR;TYPE=HOME:;;77 Bay St;Toronto;ON;M5J2S1;Canada"},
         {"Address 1 - Region=ON",
          {"province=ON"},
          "ADR;TYPE=HOME:;;77 Bay St;Toronto;ON;M5J2S1;Canada"},
         {"Address 1 - Postal Code=M5J2S1",
          {"postal_code=M5J2S1"},
          "ADR;TYPE=HOME:;;77 Bay St;Toronto;ON;M5J2S1;Canada"},
         {"Address 1 - Country=Canada",
          {"Country: Canada"},
          "ADR;TYPE=HOME:;;77 Bay St;Toronto;ON;M5J2S1;Canada"},
         {"Organization 1 - Name=Diaz Design", {"company=Diaz Design"}, "ORG:Diaz Design"},
         {"Name=Katarzyna Nowak", {}, "FN:Katarzyna Nowak"},
         {"Given Name=Katarzyna", {"first_name=Katarzyna"}, "N:Nowak;Katarzyna;;Mgr;"},
         {"Family Name=Nowak", {"last_name=Nowak"}, "N:Nowak;Katarzyna;;Mgr;"},
         {"Name Prefix=Mgr", {"Prefix: Mgr"}, "N:Nowak;Katarzyna;;Mgr;"},
         {"Nickname=Kasia", {"Nickname: Kasia"}, "NICKNAME:Kasia"},
         {"Birthday=1985-06-15", {"Birthday: 1985-06-15"}, "BDAY:1985-06-15"},
         {"Group Membership=* myContacts ::: Friends ::: Krak\xC3\xB3w",
          {"Lists: * myContacts,Friends,Krak\xC3\xB3w"},
          "CATEGORIES:* myContacts,Friends,Krak\xC3\xB3w"},
         {"E-mail 1 - Type=* Home",
          {"E-mail home: k.nowak@example.pl"},
          "EMAIL;TYPE=HOME:k.nowak@example.pl"},
         {"E-mail 1 - Value=kasia@example.pl ::: k.nowak@example.pl",
          {"email=kasia@example.pl", "E-mail home: k.nowak@example.pl"},
          "EMAIL;TYPE=HOME:kasia@example.pl"},
         {"E-mail 2 - Type=Work",
          {"E-mail work: nowak@firma.example"},
          "EMAIL;TYPE=WORK:nowak@firma.example"},
         {"E-mail 2 - Value=nowak@firma.example",
          {"E-mail work: nowak@firma.example"},
          "EMAIL;TYPE=WORK:nowak@firma.example"},
         {"Phone 1 - Type=Mobile",
          {"Num 2 cell: +48 602 345 678"},
          "TEL;TYPE=CELL:+48 602 345 678"},
         {"Phone 1 - Value=+48601234567 ::: +48 602 345 678",
          {"Num 1 cell: +48601234567", "Num 2 cell: +48 602 345 678"},
          "TEL;TYPE=CELL:+48601234567"},
         {"Phone 2 - Type=Work Fax",
          {"Phone work,fax: +48 12 555 01 99"},
          "TEL;TYPE=WORK,FAX:+48 12 555 01 99"},
         {"Phone 2 - Value=+48 12 555 01 99",
          {"Phone work,fax: +48 12 555 01 99"},
          "TEL;TYPE=WORK,FAX:+48 12 555 01 99"},
         {"Address 1 - Type=Work",
          {"Address kind: work"},
          "ADR;TYPE=WORK:PL 23;lok. 4;ul. Floria\xC5\x84ska "
          "15;Krak\xC3\xB3w;ma\xC5\x82opolskie;31-019;Poland"},
         {"Address 1 - Street=ul. Floria\xC5\x84ska 15",
          {"street_1=ul. Florianska 15", "Street: ul. Floria\xC5\x84ska 15"},
          "ADR;TYPE=WORK:PL 23;lok. 4;ul. Floria\xC5\x84ska "
          "15;Krak\xC3\xB3w;ma\xC5\x82opolskie;31-019;Poland"},
         {"Address 1 - City=Krak\xC3\xB3w",
          {"city=Krak\xC3\xB3w"},
          "ADR;TYPE=WORK:PL 23;lok. 4;ul. Floria\xC5\x84ska "
          "15;Krak\xC3\xB3w;ma\xC5\x82opolskie;31-019;Poland"},
         {"Address 1 - PO Box=PL 23",
          {"PO box: PL 23"},
          "ADR;TYPE=WORK:PL 23;lok. 4;ul. Floria\xC5\x84ska "
          "15;Krak\xC3\xB3w;ma\xC5\x82opolskie;31-019;Poland"},
         {"Address 1 - Region=ma\xC5\x82opolskie",
          {"province=MA", "Prov/ST: ma\xC5\x82opolskie"},
          "ADR;TYPE=WORK:PL 23;lok. 4;ul. Floria\xC5\x84ska "
          "15;Krak\xC3\xB3w;ma\xC5\x82opolskie;31-019;Poland"},
         {"Address 1 - Postal Code=31-019",
          {"postal_code=31-019"},
          "ADR;TYPE=WORK:PL 23;lok. 4;ul. Floria\xC5\x84ska "
          "15;Krak\xC3\xB3w;ma\xC5\x82opolskie;31-019;Poland"},
         {"Address 1 - Country=Poland",
          {"Country: Poland"},
          "ADR;TYPE=WORK:PL 23;lok. 4;ul. Floria\xC5\x84ska "
          "15;Krak\xC3\xB3w;ma\xC5\x82opolskie;31-019;Poland"},
         {"Address 1 - Extended Address=lok. 4",
          {"Extended address: lok. 4"},
          "ADR;TYPE=WORK:PL 23;lok. 4;ul. Floria\xC5\x84ska "
          "15;Krak\xC3\xB3w;ma\xC5\x82opolskie;31-019;Poland"},
         {"Organization 1 - Name=Firma Sp. z o.o.",
          {"company=Firma Sp. z o.o."},
          "ORG:Firma Sp. z o.o.;Logistyka"},
         {"Organization 1 - Title=Kierownik", {"Title: Kierownik"}, "TITLE:Kierownik"},
         {"Organization 1 - Department=Logistyka",
          {"Department: Logistyka"},
          "ORG:Firma Sp. z o.o.;Logistyka"},
         {"Website 1 - Type=Blog",
          {"URL blog: https://kasia.example.pl"},
          "URL;TYPE=BLOG:https://kasia.example.pl"},
         {"Website 1 - Value=https://kasia.example.pl",
          {"URL blog: https://kasia.example.pl"},
          "URL;TYPE=BLOG:https://kasia.example.pl"},
         {"Event 1 - Type=Anniversary", {"Anniversary: 2010-09-18"}, "ANNIVERSARY:2010-09-18"},
         {"Event 1 - Value=2010-09-18", {"Anniversary: 2010-09-18"}, "ANNIVERSARY:2010-09-18"},
         {"Relation 1 - Type=Spouse",
          {"vCard: RELATED;TYPE=spouse;VALUE=text:Jan"},
          "RELATED;TYPE=spouse;VALUE=text:Jan"},
         {"Relation 1 - Value=Jan",
          {"vCard: RELATED;TYPE=spouse;VALUE=text:Jan"},
          "RELATED;TYPE=spouse;VALUE=text:Jan"},
     }},
    {"thunderbird.csv",
     2,
     0,
     {
         {"First Name=Dan", {"first_name=Dan"}, "N:\xC3\x98stergaard;Dan;;;"},
         {"Last Name=\xC3\x98stergaard",
          {"last_name=Ostergaard", "Last: \xC3\x98stergaard"},
          "N:\xC3\x98stergaard;Dan;;;"},
         {"Display Name=Dan \xC3\x98stergaard", {}, "FN:Dan \xC3\x98stergaard"},
         {"Nickname=Danny", {"Nickname: Danny"}, "NICKNAME:Danny"},
         {"Primary Email=dan@example.dk", {"email=dan@example.dk"}, "EMAIL:dan@example.dk"},
         {"Secondary Email=dan.o@private.example",
          {"E-mail: dan.o@private.example"},
          "EMAIL:dan.o@private.example"},
         {"Screen Name=danno", {"vCard: X-AIM:danno"}, "X-AIM:danno"},
         {"Work Phone=(212) 555-0111",
          {"number_1=(212)-555-0111", "Num 1: (212) 555-0111"},
          "TEL;TYPE=WORK:(212) 555-0111"},
         {"Home Phone=+45 33 12 34 56",
          {"Num 2: +45 33 12 34 56"},
          "TEL;TYPE=HOME:+45 33 12 34 56"},
         {"Fax Number=212-555-0112", {"Phone fax: 212-555-0112"}, "TEL;TYPE=FAX:212-555-0112"},
         {"Pager Number=212 555 0113",
          {"Phone pager: 212 555 0113"},
          "TEL;TYPE=PAGER:212 555 0113"},
         {"Mobile Number=+45 20 12 34 56",
          {"Phone cell: +45 20 12 34 56"},
          "TEL;TYPE=CELL:+45 20 12 34 56"},
         {"Home Address=N\xC3\xB8rregade 7",
          {"Address home: ;;N\xC3\xB8rregade 7\\n2. sal;K\xC3\xB8"
           "benhavn;;1165;Denmark"},
          "ADR;TYPE=HOME:;;N\xC3\xB8rregade 7\\n2. sal;K\xC3\xB8"
          "benhavn;;1165;Denmark"},
         {"Home Address 2=2. sal",
          {"Address home: ;;N\xC3\xB8rregade 7\\n2. sal;K\xC3\xB8"
           "benhavn;;1165;Denmark"},
          "ADR;TYPE=HOME:;;N\xC3\xB8rregade 7\\n2. sal;K\xC3\xB8"
          "benhavn;;1165;Denmark"},
         {"Home City=K\xC3\xB8"
          "benhavn",
          {"Address home: ;;N\xC3\xB8rregade 7\\n2. sal;K\xC3\xB8"
           "benhavn;;1165;Denmark"},
          "ADR;TYPE=HOME:;;N\xC3\xB8rregade 7\\n2. sal;K\xC3\xB8"
          "benhavn;;1165;Denmark"},
         {"Home ZipCode=1165",
          {"Address home: ;;N\xC3\xB8rregade 7\\n2. sal;K\xC3\xB8"
           "benhavn;;1165;Denmark"},
          "ADR;TYPE=HOME:;;N\xC3\xB8rregade 7\\n2. sal;K\xC3\xB8"
          "benhavn;;1165;Denmark"},
         {"Home Country=Denmark",
          {"Address home: ;;N\xC3\xB8rregade 7\\n2. sal;K\xC3\xB8"
           "benhavn;;1165;Denmark"},
          "ADR;TYPE=HOME:;;N\xC3\xB8rregade 7\\n2. sal;K\xC3\xB8"
          "benhavn;;1165;Denmark"},
         {"Work Address=9 Pier Rd",
          {"street_1=9 Pier Rd", "Address kind: work"},
          "ADR;TYPE=WORK:;;9 Pier Rd;New York;NY;10004;USA"},
         {"Work City=New York",
          {"city=New York"},
          "ADR;TYPE=WORK:;;9 Pier Rd;New York;NY;10004;USA"},
         {"Work State=NY", {"province=NY"}, "ADR;TYPE=WORK:;;9 Pier Rd;New York;NY;10004;USA"},
         {"Work ZipCode=10004",
          {"postal_code=10004"},
          "ADR;TYPE=WORK:;;9 Pier Rd;New York;NY;10004;USA"},
         {"Work Country=USA", {"Country: USA"}, "ADR;TYPE=WORK:;;9 Pier Rd;New York;NY;10004;USA"},
         {"Job Title=Skipper", {"Title: Skipper"}, "TITLE:Skipper"},
         {"Department=Fleet", {"Department: Fleet"}, "ORG:Harbour Ltd;Fleet"},
         {"Organization=Harbour Ltd", {"company=Harbour Ltd"}, "ORG:Harbour Ltd;Fleet"},
         {"Web Page 1=https://harbour.example",
          {"URL work: https://harbour.example"},
          "URL;TYPE=WORK:https://harbour.example"},
         {"Web Page 2=https://dan.example.dk",
          {"URL home: https://dan.example.dk"},
          "URL;TYPE=HOME:https://dan.example.dk"},
         {"Birth Year=1968", {"Birthday: 1968-11-05"}, "BDAY:1968-11-05"},
         {"Birth Month=11", {"Birthday: 1968-11-05"}, "BDAY:1968-11-05"},
         {"Birth Day=5", {"Birthday: 1968-11-05"}, "BDAY:1968-11-05"},
         {"Custom 1=boat: Havfrue",
          {"vCard: X-MOZILLA-CUSTOM1:boat: Havfrue"},
          "X-MOZILLA-CUSTOM1:boat: Havfrue"},
         {"Notes=Sails in summer", {"notes_1=Sails in summer"}, "NOTE:Sails in summer"},
         {"Display Name=Ellen Marie Lindqvist",
          {"first_name=Ellen Marie", "last_name=Lindqvist"},
          "N:Lindqvist;Ellen Marie;;;"},
         {"Primary Email=ellen@example.se", {"email=ellen@example.se"}, "EMAIL:ellen@example.se"},
     }},
    {"thunderbird.ldif",
     2,
     0,
     {
         {"givenName: Gus", {"first_name=Gus"}, "N:M\xC3\xB6ller;Gus;;;"},
         {"sn:: TcO2bGxlcg==", {"last_name=M\xC3\xB6ller"}, "N:M\xC3\xB6ller;Gus;;;"},
         {"cn:: R3VzIE3DtmxsZXI=", {}, "FN:Gus M\xC3\xB6ller"},
         {"mozillaNickname: Gussie", {"Nickname: Gussie"}, "NICKNAME:Gussie"},
         {"mail: gus@example.se", {"email=gus@example.se"}, "EMAIL:gus@example.se"},
         {"mozillaSecondEmail: gus.m@hem.example",
          {"E-mail: gus.m@hem.example"},
          "EMAIL:gus.m@hem.example"},
         {"mozillaUseHtmlMail: false", {"vCard: X-MOZILLA-HTML:false"}, "X-MOZILLA-HTML:false"},
         {"modifytimestamp: 0Z", {}, ""},  // says nothing of the contact
         {"telephoneNumber: 08-555 12 34 5",
          {"number_1=(085)-551-2345", "Num 1: 08-555 12 34 5"},
          "TEL;TYPE=WORK:08-555 12 34 5"},
         {"homePhone: +46 8 555 12 00",
          {"Num 2: +46 8 555 12 00"},
          "TEL;TYPE=HOME:+46 8 555 12 00"},
         {"facsimileTelephoneNumber: 08-555 12 34 9",
          {"Phone fax: 08-555 12 34 9"},
          "TEL;TYPE=FAX:08-555 12 34 9"},
         {"pager: 08-555 12 00 1",
          {"Phone pager: 08-555 12 00 1"},
          "TEL;TYPE=PAGER:08-555 12 00 1"},
         {"mobile: +46 70 555 12 34",
          {"Phone cell: +46 70 555 12 34"},
          "TEL;TYPE=CELL:+46 70 555 12 34"},
         {"mozillaHomeStreet: Hemv\xC3\xA4gen 3",
          {"Address home: ;;Hemv\xC3\xA4gen 3;Uppsala;;75310;Sweden"},
          "ADR;TYPE=HOME:;;Hemv\xC3\xA4gen 3;Uppsala;;75310;Sweden"},
         {"mozillaHomeLocalityName: Uppsala",
          {"Address home: ;;Hemv\xC3\xA4gen 3;Uppsala;;75310;Sweden"},
          "ADR;TYPE=HOME:;;Hemv\xC3\xA4gen 3;Uppsala;;75310;Sweden"},
         {"mozillaHomePostalCode: 75310",
          {"Address home: ;;Hemv\xC3\xA4gen 3;Uppsala;;75310;Sweden"},
          "ADR;TYPE=HOME:;;Hemv\xC3\xA4gen 3;Uppsala;;75310;Sweden"},
         {"mozillaHomeCountryName: Sweden",
          {"Address home: ;;Hemv\xC3\xA4gen 3;Uppsala;;75310;Sweden"},
          "ADR;TYPE=HOME:;;Hemv\xC3\xA4gen 3;Uppsala;;75310;Sweden"},
         {"street: Storgatan 1",
          {"street_1=Storgatan 1", "Address kind: work"},
          "ADR;TYPE=WORK:;;Storgatan 1\\nPlan 4;Stockholm;Stockholms l\xC3\xA4n;11122;Sweden"},
         {"mozillaWorkStreet2: Plan 4",
          {"street_2=Plan 4"},
          "ADR;TYPE=WORK:;;Storgatan 1\\nPlan 4;Stockholm;Stockholms l\xC3\xA4n;11122;Sweden"},
         {"l: Stockholm",
          {"city=Stockholm"},
          "ADR;TYPE=WORK:;;Storgatan 1\\nPlan 4;Stockholm;Stockholms l\xC3\xA4n;11122;Sweden"},
         {"st: Stockholms l\xC3\xA4n",
          {"province=ST", "Prov/ST: Stockholms l\xC3\xA4n"},
          "ADR;TYPE=WORK:;;Storgatan 1\\nPlan 4;Stockholm;Stockholms l\xC3\xA4n;11122;Sweden"},
         {"postalCode: 11122",
          {"postal_code=11122"},
          "ADR;TYPE=WORK:;;Storgatan 1\\nPlan 4;Stockholm;Stockholms l\xC3\xA4n;11122;Sweden"},
         {"c: Sweden",
          {"Country: Sweden"},
          "ADR;TYPE=WORK:;;Storgatan 1\\nPlan 4;Stockholm;Stockholms l\xC3\xA4n;11122;Sweden"},
         {"title: Manager", {"Title: Manager"}, "TITLE:Manager"},
         {"ou: Ink\xC3\xB6p", {"Department: Ink\xC3\xB6p"}, "ORG:Norr AB;Ink\xC3\xB6p"},
         {"o: Norr AB", {"company=Norr AB"}, "ORG:Norr AB;Ink\xC3\xB6p"},
         {"mozillaWorkUrl: https://norr.example",
          {"URL work: https://norr.example"},
          "URL;TYPE=WORK:https://norr.example"},
         {"mozillaHomeUrl: http://example.se",
          {"URL home: http://example.se"},
          "URL;TYPE=HOME:http://example.se"},
         {"birthyear: 1975", {"Birthday: 1975-02-28"}, "BDAY:1975-02-28"},
         {"birthmonth: 02", {"Birthday: 1975-02-28"}, "BDAY:1975-02-28"},
         {"birthday: 28", {"Birthday: 1975-02-28"}, "BDAY:1975-02-28"},
         {"mozillaCustom1: Fika at 3",
          {"vCard: X-MOZILLA-CUSTOM1:Fika at 3"},
          "X-MOZILLA-CUSTOM1:Fika at 3"},
         {"description:: TWFuYWdlciwgbGlrZXMgZmlrYQ==",
          {"notes_1=Manager, likes fika"},
          "NOTE:Manager\\, likes fika"},
         {"cn: Hal Ito", {"first_name=Hal", "last_name=Ito"}, "N:Ito;Hal;;;"},
         {"mail: hal@exam", {"email=hal@example.jp"}, "EMAIL:hal@example.jp"},
         {"homePhone: 555 555 0100",
          {"number_1=(555)-555-0100", "Num 1 home: 555 555 0100"},
          "TEL;TYPE=HOME:555 555 0100"},
     }},
    {"abook.ldif",
     2,
     0,
     {
         {"cn:: UGVyIEFhZ2UgU8O4cmVuc2Vu",
          {"first_name=Per Aage", "last_name=Sorensen", "Last: S\xC3\xB8rensen"},
          "N:S\xC3\xB8rensen;Per Aage;;;"},
         {"mail: per@example.no", {"email=per@example.no"}, "EMAIL:per@example.no"},
         {"mail: per.sorensen@jobb.example",
          {"E-mail: per.sorensen@jobb.example"},
          "EMAIL:per.sorensen@jobb.example"},
         {"streetaddress:: S2FybCBKb2hhbnMgZ2F0ZSAy",
          {"street_1=Karl Johans gate 2", "Address kind: work"},
          "ADR;TYPE=WORK:;;Karl Johans gate 2\\n3. etasje;Oslo;Oslo;0154;Norway"},
         {"streetaddress2: 3. etasje",
          {"street_2=3. etasje"},
          "ADR;TYPE=WORK:;;Karl Johans gate 2\\n3. etasje;Oslo;Oslo;0154;Norway"},
         {"locality: Oslo",
          {"city=Oslo"},
          "ADR;TYPE=WORK:;;Karl Johans gate 2\\n3. etasje;Oslo;Oslo;0154;Norway"},
         {"st: Oslo",
          {"province=OS", "Prov/ST: Oslo"},
          "ADR;TYPE=WORK:;;Karl Johans gate 2\\n3. etasje;Oslo;Oslo;0154;Norway"},
         {"postalcode: 0154",
          {"postal_code=0154"},
          "ADR;TYPE=WORK:;;Karl Johans gate 2\\n3. etasje;Oslo;Oslo;0154;Norway"},
         {"countryname: Norway",
          {"Country: Norway"},
          "ADR;TYPE=WORK:;;Karl Johans gate 2\\n3. etasje;Oslo;Oslo;0154;Norway"},
         {"homephone: +47 22 12 34 56",
          {"Num 1 home: +47 22 12 34 56"},
          "TEL;TYPE=HOME:+47 22 12 34 56"},
         {"telephonenumber: +47 23 45 67 89",
          {"Num 2 work: +47 23 45 67 89"},
          "TEL;TYPE=WORK:+47 23 45 67 89"},
         {"facsimiletelephonenumber: +47 23 45 67 90",
          {"Phone fax: +47 23 45 67 90"},
          "TEL;TYPE=FAX:+47 23 45 67 90"},
         {"cellphone: +47 412 34 567",
          {"Phone cell: +47 412 34 567"},
          "TEL;TYPE=CELL:+47 412 34 567"},
         {"xmozillanickname: Pelle", {"Nickname: Pelle"}, "NICKNAME:Pelle"},
         {"homeurl: https://per.example.no",
          {"URL home: https://per.example.no"},
          "URL;TYPE=HOME:https://per.example.no"},
         {"description: Knows the fjords.",
          {"notes_1=Knows the fjords."},
          "NOTE:Knows the fjords."},
         {"cn: Quinn", {"last_name=Quinn"}, "N:Quinn;;;;"},
         {"mail: quinn@example.org", {"email=quinn@example.org"}, "EMAIL:quinn@example.org"},
     }},
    {"apple-3.0.vcf",
     2,
     0,
     {
         {"PRODID:", {}, ""},  // says nothing of the contact
         {"N:Appleseed;Johnny;Q.;Mr.;Jr.",
          {"first_name=Johnny", "last_name=Appleseed", "Middle name: Q.", "Prefix: Mr.",
           "Suffix: Jr."},
          "N:Appleseed;Johnny;Q.;Mr.;Jr."},
         {"FN:Johnny Appleseed", {}, "FN:Johnny Appleseed"},
         {"NICKNAME:Johnny", {"Nickname: Johnny"}, "NICKNAME:Johnny"},
         {"ORG:Orchard Supply Co.;Seeds",
          {"company=Orchard Supply Co.", "Department: Seeds"},
          "ORG:Orchard Supply Co.;Seeds"},
         {"TITLE:Planter", {"Title: Planter"}, "TITLE:Planter"},
         {"EMAIL;type=INTERNET;type=WORK;type=pref:johnny@orchard.example",
          {"email=johnny@orchard.example", "E-mail work: johnny@orchard.example"},
          "EMAIL;TYPE=WORK:johnny@orchard.example"},
         {"EMAIL;type=INTERNET;type=HOME:j.appleseed@mail.example",
          {"E-mail home: j.appleseed@mail.example"},
          "EMAIL;TYPE=HOME:j.appleseed@mail.example"},
         {"TEL;type=CELL;type=VOICE;type=pref:+1 (404) 555-0148",
          {"number_1=(404)-555-0148", "Num 1 cell: +1 (404) 555-0148"},
          "TEL;TYPE=CELL:+1 (404) 555-0148"},
         {"TEL;type=WORK;type=VOICE:404-555-0100 ext. 12",
          {"Num 2 work: 404-555-0100 ext. 12"},
          "TEL;TYPE=WORK:404-555-0100 ext. 12"},
         {"TEL;type=HOME;type=FAX:404 555 0101",
          {"Phone home,fax: 404 555 0101"},
          "TEL;TYPE=HOME,FAX:404 555 0101"},
         {"item1.TEL:+1 404 555 0102", {"Phone: +1 404 555 0102"}, "TEL:+1 404 555 0102"},
         {"item1.X-ABLabel:_$!<Other>!$_",
          {"vCard: item1.X-ABLabel:_$!<Other>!$_"},
          "item1.X-ABLabel:_$!<Other>!$_"},
         {"item2.ADR;type=HOME;type=pref:;;3494 Kuhl Avenue;Atlanta;GA;30303;United States",
          {"street_1=3494 Kuhl Avenue", "city=Atlanta", "province=GA", "postal_code=30303",
           "Country: United States", "Address kind: home"},
          "ADR;TYPE=HOME:;;3494 Kuhl Avenue;Atlanta;GA;30303;United States"},
         {"item2.X-ABADR:us", {"vCard: item2.X-ABADR:us"}, "item2.X-ABADR:us"},
         {"item3.ADR;type=WORK:;Building 7;1 Orchard Way\\nLoading dock;Athens;GA;30601;United "
          "States",
          {"Address work: ;Building 7;1 Orchard Way\\nLoading dock;Athens;GA;30601;United States"},
          "ADR;TYPE=WORK:;Building 7;1 Orchard Way\\nLoading dock;Athens;GA;30601;United States"},
         {"item3.X-ABADR:us", {"vCard: item3.X-ABADR:us"}, "item3.X-ABADR:us"},
         {"item4.URL;type=pref:https://orchard.example",
          {"URL: https://orchard.example"},
          "URL:https://orchard.example"},
         {"item4.X-ABLabel:_$!<HomePage>!$_",
          {"vCard: item4.X-ABLabel:_$!<HomePage>!$_"},
          "item4.X-ABLabel:_$!<HomePage>!$_"},
         {"BDAY:1974-09-26", {"Birthday: 1974-09-26"}, "BDAY:1974-09-26"},
         {"item5.X-ABDATE;type=pref:2004-05-01",
          {"vCard: item5.X-ABDATE;type=pref:2004-05-01"},
          "item5.X-ABDATE;type=pref:2004-05-01"},
         {"item5.X-ABLabel:_$!<Anniversary>!$_",
          {"vCard: item5.X-ABLabel:_$!<Anniversary>!$_"},
          "item5.X-ABLabel:_$!<Anniversary>!$_"},
         {"NOTE:Plants trees\\, mostly apples.",
          {"notes_1=Plants trees, mostly apples."},
          "NOTE:Plants trees\\, mostly apples."},
         {"X-ABUID:5AD380FD-B2DE-4261-BA99-DE1D1DB52FBE:ABPerson",
          {"vCard: X-ABUID:5AD380FD-B2DE-4261-BA99-DE1D1DB52FBE:ABPerson"},
          "X-ABUID:5AD380FD-B2DE-4261-BA99-DE1D1DB52FBE:ABPerson"},
         {"PHOTO;ENCODING=b;TYPE=JPEG:AAECAwQF", {}, "(as read)"},
         {"N:;;;;", {}, "N:;;;;"},
         {"FN:Orchard Supply Co.", {}, "FN:Orchard Supply Co."},
         {"ORG:Orchard Supply Co.;", {"company=Orchard Supply Co."}, "ORG:Orchard Supply Co."},
         {"X-ABShowAs:COMPANY", {"vCard: X-ABShowAs:COMPANY"}, "X-ABShowAs:COMPANY"},
         {"TEL;type=MAIN:404-555-0199",
          {"number_1=(404)-555-0199", "Num 1 main: 404-555-0199"},
          "TEL;TYPE=MAIN:404-555-0199"},
     }},
    {"android-2.1.vcf",
     2,
     0,
     {
         {"N;CHARSET=UTF-8;ENCODING=QUOTED-PRINTABLE:=C5=81=C4=85cka;Ma=C5=82gorzata;Anna;;",
          {"first_name=Malgorzata", "last_name=Lacka", "First: Ma\xC5\x82gorzata",
           "Last: \xC5\x81\xC4\x85"
           "cka",
           "Middle name: Anna"},
          "N:\xC5\x81\xC4\x85"
          "cka;Ma\xC5\x82gorzata;Anna;;"},
         {"FN;CHARSET=UTF-8;ENCODING=QUOTED-PRINTABLE:Ma=C5=82gorzata Anna =C5=81=C4=85cka",
          {"Full name: Ma\xC5\x82gorzata Anna \xC5\x81\xC4\x85"
           "cka"},
          "FN:Ma\xC5\x82gorzata Anna \xC5\x81\xC4\x85"
          "cka"},
         {"X-PHONETIC-LAST-NAME:Woncka",
          {"vCard: X-PHONETIC-LAST-NAME:Woncka"},
          "X-PHONETIC-LAST-NAME:Woncka"},
         {"TEL;CELL;PREF:+48601234567", {"Num 1 cell: +48601234567"}, "TEL;TYPE=CELL:+48601234567"},
         {"TEL;HOME:+48 22 555 01 02",
          {"Num 2: +48 22 555 01 02"},
          "TEL;TYPE=HOME:+48 22 555 01 02"},
         {"TEL;WORK:22-555-0103", {"Phone work: 22-555-0103"}, "TEL;TYPE=WORK:22-555-0103"},
         {"TEL;X-Szef:+48 22 555 0104",
          {"Phone x-szef: +48 22 555 0104"},
          "TEL;TYPE=X-SZEF:+48 22 555 0104"},
         {"EMAIL;HOME:gosia@example.pl",
          {"email=gosia@example.pl", "E-mail home: gosia@example.pl"},
          "EMAIL;TYPE=HOME:gosia@example.pl"},
         {"EMAIL;WORK:m.lacka@praca.example",
          {"E-mail work: m.lacka@praca.example"},
          "EMAIL;TYPE=WORK:m.lacka@praca.example"},
         {"ADR;HOME;CHARSET=UTF-8;ENCODING=QUOTED-PRINTABLE:;;ul. D=C5=82uga 5 m. "
          "12;Krak=C3=B3w;;31-147;Polska",
          {"street_1=ul. Dluga 5 m. 12", "Street: ul. D\xC5\x82uga 5 m. 12", "city=Krak\xC3\xB3w",
           "postal_code=31-147", "Country: Polska", "Address kind: home"},
          "ADR;TYPE=HOME:;;ul. D\xC5\x82uga 5 m. 12;Krak\xC3\xB3w;;31-147;Polska"},
         {"ORG;CHARSET=UTF-8;ENCODING=QUOTED-PRINTABLE:Praca S.A.",
          {"company=Praca S.A."},
          "ORG:Praca S.A."},
         {"TITLE:Analityk", {"Title: Analityk"}, "TITLE:Analityk"},
         {"URL:http://gosia.example.pl",
          {"URL: http://gosia.example.pl"},
          "URL:http://gosia.example.pl"},
         {"NOTE;CHARSET=UTF-8;ENCODING=QUOTED-PRINTABLE:Pierwsza linia",
          {"notes_1=Pierwsza linia", "notes_2=Druga linia z polskimi znakami: z\xC3\xB3lw",
           "Notes: Pierwsza linia\nDruga linia z polskimi znakami: \xC5\xBC\xC3\xB3\xC5\x82w"},
          "NOTE:Pierwsza linia\\nDruga linia z polskimi znakami: \xC5\xBC\xC3\xB3\xC5\x82w"},
         {"BDAY:1990-03-04", {"Birthday: 1990-03-04"}, "BDAY:1990-03-04"},
         {"X-ANDROID-CUSTOM:vnd.android.cursor.item/nickname;Gosia;1;;;;;;;;;;;;;",
          {"vCard: X-ANDROID-CUSTOM:vnd.android.cursor.item/nickname;Gosia;1;;;;;;;;;;;;;"},
          "X-ANDROID-CUSTOM:vnd.android.cursor.item/nickname;Gosia;1;;;;;;;;;;;;;"},
         {"X-ANDROID-CUSTOM:vnd.android.cursor.item/relation;Piotr;1;;;;;;;;;;;;;",
          {"vCard: X-ANDROID-CUSTOM:vnd.android.cursor.item/relation;Piotr;1;;;;;;;;;;;;;"},
          "X-ANDROID-CUSTOM:vnd.android.cursor.item/relation;Piotr;1;;;;;;;;;;;;;"},
         {"PHOTO;ENCODING=BASE64;JPEG:/9j/4AAQ", {}, "(as read)"},
         {"N:;;;;", {}, "N:;;;;"},
         {"FN:", {}, ""},
         {"TEL;CELL:0700 555 0100", {"Num 1 cell: 0700 555 0100"}, "TEL;TYPE=CELL:0700 555 0100"},
     }},
    {"nextcloud-4.0.vcf",
     1,
     0,
     {
         {"PRODID:", {}, ""},  // says nothing of the contact
         {"UID:b2c4a6e8-1f3d-4e5a-9b7c-0d2e4f6a8b1c",
          {"UID: b2c4a6e8-1f3d-4e5a-9b7c-0d2e4f6a8b1c"},
          "UID:b2c4a6e8-1f3d-4e5a-9b7c-0d2e4f6a8b1c"},
         {"FN:Sandrine Lef\xC3\xA8vre-Beaumont", {}, "FN:Sandrine Lef\xC3\xA8vre-Beaumont"},
         {"N:Lef\xC3\xA8vre-Beaumont;Sandrine;;;",
          {"first_name=Sandrine", "last_name=Lef\xC3\xA8vre-Beaumont"},
          "N:Lef\xC3\xA8vre-Beaumont;Sandrine;;;"},
         {"ADR;TYPE=HOME:;;12 rue de la Paix;Paris;\xC3\x8Ele-de-France;75002;France",
          {"street_1=12 rue de la Paix", "city=Paris", "province=IL",
           "Prov/ST: \xC3\x8Ele-de-France", "postal_code=75002", "Country: France",
           "Address kind: home"},
          "ADR;TYPE=HOME:;;12 rue de la Paix;Paris;\xC3\x8Ele-de-France;75002;France"},
         {"EMAIL;TYPE=HOME:sandrine@maison.example",
          {"E-mail home: sandrine@maison.example"},
          "EMAIL;TYPE=HOME:sandrine@maison.example"},
         {"EMAIL;TYPE=WORK;PREF=1:s.lefevre@bureau.example",
          {"email=s.lefevre@bureau.example", "E-mail work: s.lefevre@bureau.example"},
          "EMAIL;TYPE=WORK:s.lefevre@bureau.example"},
         {"TEL;TYPE=\"HOME,VOICE\":+33 1 23 45 67 89",
          {"Num 1 home: +33 1 23 45 67 89"},
          "TEL;TYPE=HOME:+33 1 23 45 67 89"},
         {"TEL;TYPE=cell;VALUE=uri:tel:+33-6-12-34-56-78",
          {"Num 2 cell: +33-6-12-34-56-78"},
          "TEL;TYPE=CELL:+33-6-12-34-56-78"},
         {"ORG:Bureau d'\xC3\x89tudes",
          {"company=Bureau d'\xC3\x89tudes"},
          "ORG:Bureau d'\xC3\x89tudes"},
         {"ROLE:Consultante", {"Role: Consultante"}, "ROLE:Consultante"},
         {"BDAY:--0412", {"Birthday: --0412"}, "BDAY:--0412"},
         {"ANNIVERSARY:20150620", {"Anniversary: 20150620"}, "ANNIVERSARY:20150620"},
         {"CATEGORIES:Travail,Amis",
          {"list_1=TRAVAIL", "list_2=AMIS", "Lists: Travail,Amis"},
          "CATEGORIES:Travail,Amis"},
         {"IMPP:xmpp:sandrine@chat.example",
          {"vCard: IMPP:xmpp:sandrine@chat.example"},
          "IMPP:xmpp:sandrine@chat.example"},
         {"X-SOCIALPROFILE;TYPE=mastodon:https://social.example/@sandrine",
          {"vCard: X-SOCIALPROFILE;TYPE=mastodon:https://social.example/@sandrine"},
          "X-SOCIALPROFILE;TYPE=mastodon:https://social.example/@sandrine"},
         {"GEO:geo:48.8686,2.3308", {"vCard: GEO:geo:48.8686,2.3308"}, "GEO:geo:48.8686,2.3308"},
         {"LANG;PREF=1:fr", {"vCard: LANG;PREF=1:fr"}, "LANG;PREF=1:fr"},
         {"REV;VALUE=DATE-AND-OR-TIME:20240102T030405Z", {}, ""},  // says nothing of the contact
     }},
    {"v4.vcf",
     1,
     0,
     {
         {"UID:urn:uuid:4fbe8971-0bc3-424c-9c26-36c3e1eff6b1",
          {"UID: urn:uuid:4fbe8971-0bc3-424c-9c26-36c3e1eff6b1"},
          "UID:urn:uuid:4fbe8971-0bc3-424c-9c26-36c3e1eff6b1"},
         {"FN:Zo\xC3\xAB \xC5\x81ukasiewicz", {}, "FN:Zo\xC3\xAB \xC5\x81ukasiewicz"},
         {"N:\xC5\x81ukasiewicz;Zo\xC3\xAB;;;",
          {"first_name=Zo\xC3\xAB", "last_name=Lukasiewicz", "Last: \xC5\x81ukasiewicz"},
          "N:\xC5\x81ukasiewicz;Zo\xC3\xAB;;;"},
         {"ORG:Acme\\, Inc.;Research",
          {"company=Acme, Inc.", "Department: Research"},
          "ORG:Acme\\, Inc.;Research"},
         {"TEL;VALUE=uri;TYPE=\"voice,work\";PREF=1:tel:613-555-0101",
          {"number_1=(613)-555-0101", "Num 1: 613-555-0101"},
          "TEL;TYPE=WORK:613-555-0101"},
         {"TEL;VALUE=uri;TYPE=cell:tel:613-555-0102",
          {"number_2=(613)-555-0102", "Num 2 cell: 613-555-0102"},
          "TEL;TYPE=CELL:613-555-0102"},
         {"EMAIL;TYPE=work:zoe@example.com",
          {"email=zoe@example.com", "E-mail work: zoe@example.com"},
          "EMAIL;TYPE=WORK:zoe@example.com"},
         {"EMAIL;TYPE=home:zoe.home@example.org",
          {"E-mail home: zoe.home@example.org"},
          "EMAIL;TYPE=HOME:zoe.home@example.org"},
         {"ADR;TYPE=work:;;1 Main St\\nSuite 4;Springfield;IL;62701;USA",
          {"street_1=1 Main St", "street_2=Suite 4", "city=Springfield", "province=IL",
           "postal_code=62701", "Country: USA", "Address kind: work"},
          "ADR;TYPE=WORK:;;1 Main St\\nSuite 4;Springfield;IL;62701;USA"},
         {"NOTE:Met at the conference\\; likes\\, well\\, tea.",
          {"notes_1=Met at the conference; likes, well,", "notes_2=tea.",
           "Notes: Met at the conference; likes, well, tea."},
          "NOTE:Met at the conference\\; likes\\, well\\, tea."},
         {"CATEGORIES:friends,work",
          {"list_1=FRIENDS", "list_2=WORK", "Lists: friends,work"},
          "CATEGORIES:friends,work"},
         {"BDAY:19800101", {"Birthday: 19800101"}, "BDAY:19800101"},
     }},
    {"outlook-2.1.vcf",
     2,
     0,
     {
         {"N;CHARSET=ISO-8859-1;ENCODING=QUOTED-PRINTABLE:M=FCller;J=FCrgen;;;",
          {"first_name=J\xC3\xBCrgen", "last_name=M\xC3\xBCller"},
          "N:M\xC3\xBCller;J\xC3\xBCrgen;;;"},
         {"FN;CHARSET=ISO-8859-1;ENCODING=QUOTED-PRINTABLE:J=FCrgen M=FCller",
          {},
          "FN:J\xC3\xBCrgen M\xC3\xBCller"},
         {"ORG:Kaffee & Co", {"company=Kaffee & Co"}, "ORG:Kaffee & Co"},
         {"TEL;WORK;VOICE:030 555 1234",
          {"number_2=(030)-555-1234", "Num 2 work: 030 555 1234"},
          "TEL;TYPE=WORK:030 555 1234"},
         {"TEL;HOME;PREF:(613) 555-0188",
          {"number_1=(613)-555-0188", "Num 1 home: (613) 555-0188"},
          "TEL;TYPE=HOME:(613) 555-0188"},
         {"EMAIL;INTERNET;PREF:juergen@example.de",
          {"email=juergen@example.de"},
          "EMAIL:juergen@example.de"},
         {"ADR;WORK;CHARSET=ISO-8859-1;ENCODING=QUOTED-PRINTABLE:;;Hauptstra=DFe "
          "5=0D=0AHinterhaus;Berlin;BE;10115;Germany",
          {"street_1=Hauptstra\xC3\x9F"
           "e 5",
           "street_2=Hinterhaus", "city=Berlin", "province=BE", "postal_code=10115",
           "Country: Germany", "Address kind: work"},
          "ADR;TYPE=WORK:;;Hauptstra\xC3\x9F"
          "e 5\\nHinterhaus;Berlin;BE;10115;Germany"},
         {"NOTE;ENCODING=QUOTED-PRINTABLE:Mag Kaffee,=",
          {"notes_1=Mag Kaffee, nicht Tee"},
          "NOTE:Mag Kaffee\\, nicht Tee"},
         {"N:Doe;Jane", {"first_name=Jane", "last_name=Doe"}, "N:Doe;Jane;;;"},
         {"TEL;CELL:613.555.0199",
          {"number_1=(613)-555-0199", "Num 1 cell: 613.555.0199"},
          "TEL;TYPE=CELL:613.555.0199"},
     }},
    {"khard.vcf",
     1,
     0,
     {
         {"PRODID:", {}, ""},  // says nothing of the contact
         {"UID:6e91b3ac-2e2a-4f52-8c1e-45d9a61c7f3a",
          {"UID: 6e91b3ac-2e2a-4f52-8c1e-45d9a61c7f3a"},
          "UID:6e91b3ac-2e2a-4f52-8c1e-45d9a61c7f3a"},
         {"FN:Ida Kern", {}, "FN:Ida Kern"},
         {"N:Kern;Ida;;;", {"first_name=Ida", "last_name=Kern"}, "N:Kern;Ida;;;"},
         {"NICKNAME:Idi", {"Nickname: Idi"}, "NICKNAME:Idi"},
         {"BDAY:19750512", {"Birthday: 19750512"}, "BDAY:19750512"},
         {"ORG:Kern & Sons;Shipping",
          {"company=Kern & Sons", "Department: Shipping"},
          "ORG:Kern & Sons;Shipping"},
         {"TITLE:Director", {"Title: Director"}, "TITLE:Director"},
         {"ROLE:Owner", {"Role: Owner"}, "ROLE:Owner"},
         {"TEL;TYPE=work,voice:+49 40 555 0100",
          {"Num 1: +49 40 555 0100"},
          "TEL;TYPE=WORK:+49 40 555 0100"},
         {"TEL;TYPE=cell:+49 170 555 0101",
          {"Num 2 cell: +49 170 555 0101"},
          "TEL;TYPE=CELL:+49 170 555 0101"},
         {"TEL;TYPE=home:040/555-0102", {"Phone home: 040/555-0102"}, "TEL;TYPE=HOME:040/555-0102"},
         {"EMAIL;TYPE=work,internet:ida@kern.example",
          {"email=ida@kern.example", "E-mail work: ida@kern.example"},
          "EMAIL;TYPE=WORK:ida@kern.example"},
         {"EMAIL;TYPE=home,internet:ida.kern@home.example",
          {"E-mail home: ida.kern@home.example"},
          "EMAIL;TYPE=HOME:ida.kern@home.example"},
         {"ADR;TYPE=work:;;Hafenstra\xC3\x9F"
          "e 1;Hamburg;;20095;Deutschland",
          {"street_1=Hafenstra\xC3\x9F"
           "e 1",
           "city=Hamburg", "postal_code=20095", "Country: Deutschland", "Address kind: work"},
          "ADR;TYPE=WORK:;;Hafenstra\xC3\x9F"
          "e 1;Hamburg;;20095;Deutschland"},
         {"URL:https://kern.example", {"URL: https://kern.example"}, "URL:https://kern.example"},
         {"CATEGORIES:clients,shipping",
          {"list_1=CLIENTS", "list_2=SHIPPING", "Lists: clients,shipping"},
          "CATEGORIES:clients,shipping"},
         {"NOTE:Prefers calls before noon.\\nNever on Sundays.",
          {"notes_1=Prefers calls before noon.", "notes_2=Never on Sundays."},
          "NOTE:Prefers calls before noon.\\nNever on Sundays."},
         {"X-ANNIVERSARY:20000101", {"vCard: X-ANNIVERSARY:20000101"}, "X-ANNIVERSARY:20000101"},
         {"X-JABBER:ida@chat.example",
          {"vCard: X-JABBER:ida@chat.example"},
          "X-JABBER:ida@chat.example"},
     }},
    {"semicolon.csv",
     1,
     0,
     {
         {"first_name=Eve", {"first_name=Eve"}, "N:Ng;Eve;;;"},
         {"last_name=Ng", {"last_name=Ng"}, "N:Ng;Eve;;;"},
         {"city=Paris", {"city=Paris"}, "ADR:;;;Paris;;;"},
         {"email=eve@example.fr", {"email=eve@example.fr"}, "EMAIL:eve@example.fr"},
     }},
    {"tab-utf16.csv",
     1,
     0,
     {
         {"First Name=Fay", {"first_name=Fay"}, "N:Okafor;Fay;;;"},
         {"Last Name=Okafor", {"last_name=Okafor"}, "N:Okafor;Fay;;;"},
         {"E-mail Address=fay@example.ng", {"email=fay@example.ng"}, "EMAIL:fay@example.ng"},
     }},
};

// Takes each fixture through the program as a user would: init, import, export, import again. The
// table is first held against the file, so that it is known to be complete, and then against the
// set and the export. A property lost on the way in fails at its stored facts, one lost on the way
// out at its exported line.
TEST(ImportFixtures, EveryPropertyIsKeptAndExportedAgain) {
  for (const Fixture& f : fixtures) {
    // All files share one TEST, so this puts the file's name into each failure message. An EXPECT
    // lets the remaining checks and files run on, whereas a failed ASSERT ends the test for the
    // later files too.
    SCOPED_TRACE(f.file);
    // Declared inside the loop so that each file is imported into a new, empty set. In a shared
    // set the facts and exported lines of earlier files could satisfy a later file's rows, and the
    // "added" count would no longer depend on the one file alone.
    TempDir t;
    std::string set = t.path + "/s";
    // Fatal, as without a set none of the later commands could tell anything about the import.
    ASSERT_EQ(run_cardset({"init", set}).status, 0);
    ChildRun r = run_cardset({"import", set, fixture_path(f.file)});
    EXPECT_EQ(r.status, 0) << r.output;
    // The text looked for begins with ": " so that the number is matched whole: with 2 contacts,
    // "12 cards added" does not pass for "2 cards added". For v4.vcf it is ": 1 card added, 0
    // updated, 0 already present, 0 refused", with the singular chosen for 1. The zeros are part
    // of the check, so no contact may be merged into another or refused.
    EXPECT_NE(
        r.output.find(": " + std::to_string(f.contacts) + (f.contacts == 1 ? " card" : " cards") +
                      " added, 0 updated, 0 already present, 0 refused"),
        std::string::npos)
        << r.output;
    // Built as the summary words it, "1 value left out" but "2 values left out".
    std::string left_out =
        std::to_string(f.lost) + (f.lost == 1 ? " value" : " values") + " left out";
    // Comparing two truth values checks both directions in one line: the phrase has to be there
    // when lost is not 0, and has to be missing when it is 0.
    EXPECT_EQ(r.output.find(left_out) != std::string::npos, f.lost != 0) << left_out << r.output;

    // The table names every property of the file, and only those.
    std::string text = ts_read_file(fixture_path(f.file));
    // The same text is taken in two ways. These are the starts of the properties, or the cells,
    // and are what the table is checked against.
    std::vector<std::string> in = properties_of(f.file, text);
    // These are the whole lines with their folds joined, needed just for rows marked "(as read)",
    // where the full text is expected back.
    std::vector<std::string> read = unfolded(text);
    // rfind with position 0 can match at the start and nowhere else, which makes it a "starts
    // with" test that does not search the rest of the string. The property is the longer side and
    // the row's in the prefix.
    auto listed = [&](const std::string& p) {
      return std::any_of(f.properties.begin(), f.properties.end(),
                         [&](const Property& row) { return p.rfind(row.in, 0) == 0; });
    };
    // File against table: a line added to a fixture fails here until a row says what becomes of
    // it, even if that is nothing.
    for (const std::string& p : in) EXPECT_TRUE(listed(p)) << "not in the table: " << p;
    // Table against file: a row whose property has been removed or respelled in the fixture fails
    // here, so the rows can't drift away from what is really imported.
    for (const Property& row : f.properties)
      EXPECT_TRUE(std::any_of(in.begin(), in.end(),
                              [&](const std::string& p) { return p.rfind(row.in, 0) == 0; }))
          << "not in the file: " << row.in;

    // Taken before the second import further down, so the facts show what the first one stored by
    // itself. They cover all contacts of the set, and facts that two contacts share appear once.
    std::set<std::string> facts = contact_facts(set);
    // Whatever the fixture's own format, the whole set is written as vCard, so CSV cells and LDIF
    // attributes are checked in the same form as vCard properties.
    ChildRun exported = run_cardset({"export", set, "--layout", "vcard"});
    ASSERT_EQ(exported.status, 0) << exported.output;
    // A vCard may fold a long line, so the output is joined before it is compared. The table's
    // work ADR line for apple-3.0.vcf, for one, is 83 characters long, and would not be found as a
    // whole if it were broken in two.
    std::vector<std::string> lines = unfolded(exported.output);
    // Used in failure messages alone: it shows all that the set does hold next to the fact that
    // was not found, which makes a changed spelling easy to spot.
    std::string all_facts;
    for (const std::string& fact : facts) all_facts += fact + "\n";
    for (const Property& row : f.properties) {
      // Adds the row's property to the file name in the trace, as many rows share the same
      // expected line and the line alone would not tell which one failed.
      SCOPED_TRACE(row.in);
      // A fact must match in full, including case and label. "list_1=KUNDEN" and "Lists:
      // Kunden,VIP" are separate facts, the one in capitals and the other as the file spells it.
      for (const char* fact : row.stored)
        EXPECT_TRUE(facts.count(fact)) << fact << "\n" << all_facts;
      // Copied into a std::string because the next line compares by content, which == on two char
      // pointers would not do, and because the marker may be replaced while the table stays const.
      std::string out = row.out;
      // The marker stands for the fixture's own joined line, which spares the table the long
      // base64 of the two PHOTO properties and demands that they come back unchanged. The line is
      // found by the row's prefix, and the last match wins if there are several. If none matches,
      // out keeps the text "(as read)" and the search below fails on it.
      if (out == "(as read)")
        for (const std::string& l : read)
          if (l.rfind(row.in, 0) == 0) out = l;
      // An empty out asks nothing of the export. Without this test the search would look for an
      // empty line and fail for each property that is not exported.
      if (!out.empty()) {
        // The line may stand anywhere in the output, so neither the order of the properties nor
        // that of the cards is fixed by the test. It has to be equal from end to end: a missing
        // TYPE or an extra ";" counts as a difference.
        EXPECT_NE(std::find(lines.begin(), lines.end(), out), lines.end()) << out << "\n"
                                                                           << exported.output;
      }
    }

    // The same file again adds nothing.
    r = run_cardset({"import", set, fixture_path(f.file)});
    // "0 updated" counts as much as "0 cards added": the contacts must be recognised as they were
    // stored, even where a card field holds a shortened name or a respelled letter. For a file
    // with 2 contacts the text is "0 cards added, 0 updated, 2 already present".
    EXPECT_NE(r.output.find("0 cards added, 0 updated, " + std::to_string(f.contacts) +
                            " already present"),
              std::string::npos)
        << r.output;

    // count_if returns a signed number; the cast makes it the size_t that %zu and the subtraction
    // below need.
    size_t kept =
        size_t(std::count_if(f.properties.begin(), f.properties.end(), [](const Property& row) {
          // A row counts as kept if it names a stored fact or an exported line; one of the two is
          // enough. "FN:Ida Kern" has no fact of its own but is exported, so it counts. Rows with
          // neither, such as "PRODID:", are left for the other two numbers. The first character
          // tells whether out is empty.
          return !row.stored.empty() || *row.out != '\0';
        }));
    // Printed on success too, as a table of what became of each file. khard.vcf has 20 rows, 19 of
    // them kept and none lost, so 20 - 19 - 0 = 1 says nothing of the contact. The subtraction is
    // unsigned and needs kept and lost together to be no more than the number of rows. Both
    // contact numbers are the table's own f.contacts, which the check of the import summary
    // compares with the real count. The width of 18 fits the longest name, nextcloud-4.0.vcf, at
    // 17.
    std::printf(
        "%-18s %zu contacts in, %zu kept; %zu properties in, %zu kept, %zu saying "
        "nothing of the contact, %ld left out\n",
        f.file, f.contacts, f.contacts, f.properties.size(), kept,
        f.properties.size() - kept - size_t(f.lost), f.lost);
  }
}

}  // namespace
