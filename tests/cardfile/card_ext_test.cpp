// The extended record beside its card: written, read, rewritten, moved and
// deleted with it, and what a program that knows only the card does to it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "card_ext.h"
#include "card_set_fixture.h"
#include "isam.h"

namespace {

using card_test::CardSetDir;

// Lays text out as a stored field: blanks up to width - 1, the text over them, then a NUL. Longer
// text is cut, so in a field of width 20 "Ann" becomes three letters, 16 blanks and the NUL. The
// width must be at least 1, since width - 1 is unsigned and would wrap.
void put(char* field, size_t width, const std::string& text) {
  std::memset(field, ' ', width - 1);
  std::memcpy(field, text.data(), std::min(text.size(), width - 1));
  field[width - 1] = '\0';
}

// Builds a card in memory without storing it. The order matters: zeroing settles the bytes between
// fields, which a later test compares with memcmp, and the pass over card_fields must come before
// the named values or it would blank them again. The phone fields stay plain blanks here, so tests
// that need the empty number picture put it in themselves.
CardRecord card(const char* first, const char* last, uint16_t number, const char* company) {
  CardRecord c;
  std::memset(&c, 0, sizeof c);
  for (const CardField& f : card_fields) put(reinterpret_cast<char*>(&c) + f.offset, f.width, "");
  put(c.first_name, sizeof c.first_name, first);
  put(c.last_name, sizeof c.last_name, last);
  put(c.company, sizeof c.company, company);
  c.card_type = 'D';
  c.card_number = number;
  return c;
}

CardExt ext_of(std::vector<CardExtItem> items) {
  CardExt e;
  e.items = std::move(items);
  return e;
}

// Flattens the items, in their order, into one string for comparing, as in "Num 1 cell: +48 601
// 234 567; ". A value longer than 50 bytes appears only as its byte count, which keeps failure
// messages short; two such values of equal length therefore give the same text.
std::string items_text(const CardExt& e) {
  std::string s;
  for (const CardExtItem& i : e.items)
    s += std::string(card_ext_tag_name(i.tag)) + (i.type.empty() ? "" : " " + i.type) + ": " +
         (i.value.size() > 50 ? std::to_string(i.value.size()) + " bytes" : i.value) + "; ";
  return s;
}

class ExtendedCard : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = sets_.make();
    // GTEST_SKIP returns from SetUp and the test body is not run, but TearDown still is, with dir_
    // empty.
    if (dir_.empty()) GTEST_SKIP() << "cardset is not built";
    ASSERT_EQ(isam_open((dir_ + "/ORVANE.DDL").c_str()), 0);
    ASSERT_TRUE(card_ext_ready());
  }
  void TearDown() override {
    // An empty dir_ means SetUp skipped before opening a set, so there is nothing to close.
    if (!dir_.empty()) {
      EXPECT_EQ(isam_close(), 0);
    }
  }
  // The card of the key and its record, as a reader gets them.
  int read(const CardRecord& which, CardExt* ext) {
    // Reads without a lock and leaves the card in read_card_, where tests pick it up as the copy a
    // user was shown. When the card is not found the error comes back at once and ext is left as
    // the caller had it.
    char key[CARD_KEY_LENGTH];
    card_key_of(which, key);
    isam_lock(ISAM_LOCK_OFF);
    int rc = isam_read_eq(CARD_INDEX, key, &read_card_);
    if (rc != 0) return rc;
    return card_ext_read(&read_card_, ext);
  }
  // What a program that knows only the card does: a rewrite in place.
  void rewrite_alone(const CardRecord& which, const CardRecord& changed) {
    // The rewrite names only the data file, so the read before it is what settles which card is
    // replaced. The read goes by the key of the unchanged card, and the extended record is read
    // but not written.
    CardExt ignored;
    ASSERT_EQ(read(which, &ignored), 0);
    alone_ = changed;
    ASSERT_EQ(isam_rewrite_record(CARD_DATA_FILE, &alone_), 0);
  }
  std::vector<CardExtStored> survey() {
    std::vector<CardExtStored> out;
    EXPECT_EQ(card_ext_survey([&](const CardExtStored& s) { out.push_back(s); }), 0);
    return out;
  }

  CardSetDir sets_;
  std::string dir_;
  // read_card_ is overwritten by each successful read(), so a test that needs the shown card later
  // must copy it first. alone_ is the buffer handed to the plain isam calls that stand in for the
  // other program.
  CardRecord read_card_, alone_;
};

// The company starts with the same 19 characters the tests put in the card's company field,
// "Northwind Traders o", so the card's text is the cut form of the full value. That agreement is
// what lets the full value stand; the tests of a changed company break it on purpose.
const std::vector<CardExtItem> ann_items = {
    {CX_COMPANY, "", "Northwind Traders of the Greater Ottawa Area"},
    {CX_NUMBER_1, "cell", "+48 601 234 567"},
    {CX_NICKNAME, "", "Annie"},
};

TEST_F(ExtendedCard, WrittenWithItsCardReadBackWhole) {
  CardRecord ann = card("Ann", "Lee", 100, "Northwind Traders o");
  ASSERT_EQ(card_ext_add(&ann, ext_of(ann_items)), 0);
  CardExt got;
  ASSERT_EQ(read(ann, &got), 0);
  EXPECT_TRUE(got.stored);
  EXPECT_EQ(items_text(got), items_text(ext_of(ann_items)));
  // A card of the same names under another number has a record of its own.
  CardRecord other = card("Ann", "Lee", 101, "Other");
  // An empty CardExt is a valid thing to add: the card reads back with stored false and no items,
  // not with an error.
  ASSERT_EQ(card_ext_add(&other, CardExt()), 0);
  ASSERT_EQ(read(other, &got), 0);
  EXPECT_FALSE(got.stored);
  EXPECT_TRUE(got.items.empty());
  // The number of a card taken is refused before anything is written.
  CardRecord again = card("Ann", "Lee", 100, "Again");
  EXPECT_EQ(card_ext_add(&again, ext_of({{CX_NICKNAME, "", "x"}})), ERR_DUPLICATE_KEY);
  ASSERT_EQ(read(ann, &got), 0);
  EXPECT_EQ(items_text(got), items_text(ext_of(ann_items)));
  // Both the card without items and the refused duplicate come before this survey, so a record
  // left behind by either would show here in a state other than current.
  for (const CardExtStored& s : survey()) EXPECT_EQ(s.state, CardExtState::current);
}

TEST_F(ExtendedCard, RecordsOfEverySizeUpToTheLimit) {
  // One chunk, chunks filled exactly, many chunks, and past the limit.
  for (size_t size : {size_t(10), size_t(1000 - 368), size_t(3000), size_t(200000)}) {
    SCOPED_TRACE(size);
    // Card numbers are 16 bits wide, so 200000 could not be used as it is; the remainder gives
    // 20000, and the four sizes give four different numbers and so four different keys.
    CardRecord c = card("Big", "Photo", uint16_t(size % 60000), "");
    std::string photo(size, 'p');
    for (size_t i = 0; i < size; ++i) photo[i] = char('a' + (i * 7) % 26);
    CardExt e = ext_of({{CX_VCARD, "", "PHOTO;ENCODING=b;TYPE=JPEG:" + photo}});
    ASSERT_EQ(card_ext_add(&c, e), 0);
    CardExt got;
    ASSERT_EQ(read(c, &got), 0);
    // The text before the photo is 27 bytes, so the 10-byte photo makes a value of 37 bytes and is
    // compared letter by letter. The larger ones pass 50 bytes and are compared by length, 659 for
    // the photo of 632.
    EXPECT_EQ(items_text(got), items_text(e));
    EXPECT_EQ(got.items.at(0).value.size(), e.items[0].value.size());
  }
  CardExt huge = ext_of(
      {{CX_NICKNAME, "", "kept"}, {CX_VCARD, "", "PHOTO:" + std::string(CARD_EXT_LIMIT, 'x')}});
  std::vector<std::string> dropped;
  // The second value is six bytes longer than CARD_EXT_LIMIT by itself, so no record could hold
  // it. The fitting takes out that item whole, reports it by its property name, and leaves the
  // small item before it untouched. This part works in memory only.
  card_ext_fit_limit(&huge, &dropped);
  EXPECT_EQ(dropped, std::vector<std::string>{"PHOTO"});
  ASSERT_EQ(huge.items.size(), 1u);
  EXPECT_EQ(huge.items[0].value, "kept");
}

TEST_F(ExtendedCard, RewriteReplacesTheRecordAndKeepsTheUid) {
  CardRecord ann = card("Ann", "Lee", 100, "Northwind Traders o");
  ASSERT_EQ(card_ext_add(&ann, ext_of(ann_items)), 0);
  CardExt shown;
  ASSERT_EQ(read(ann, &shown), 0);
  // A copy, because the reads further down overwrite read_card_ and the stale-copy check below
  // needs the card as it was before the first change.
  CardRecord shown_card = read_card_;
  CardRecord changed = shown_card;
  put(changed.city, sizeof changed.city, "Ottawa");
  // The new record starts from the one shown, so the items not edited are carried over; the
  // rewrite replaces the whole record and does not merge items.
  CardExt next = shown;
  card_ext_put(&next, CX_NICKNAME, "Nan");
  // The first two arguments are what the user was shown, the last two what is to be stored. The
  // shown pair is how a change made in between is noticed.
  ASSERT_EQ(card_ext_rewrite(shown_card, shown, &changed, next), 0);
  CardExt got;
  ASSERT_EQ(read(ann, &got), 0);
  EXPECT_EQ(card_ext_find(got, CX_NICKNAME)->value, "Nan");
  // The UID the card had, made from its key, is kept from its first change on.
  ASSERT_NE(card_ext_find(got, CX_UID), nullptr);
  EXPECT_EQ(card_ext_find(got, CX_UID)->value, card_ext_key_uid(ann));
  std::vector<CardExtStored> all = survey();
  ASSERT_EQ(all.size(), 1u) << "the old generation is gone";
  EXPECT_EQ(all[0].state, CardExtState::current);

  // A second change from the copy shown before the first is refused, card
  // and record alike.
  EXPECT_EQ(card_ext_rewrite(shown_card, shown, &changed, next), ERR_RECORD_CHANGED);
  // Here the card is up to date and only the record is stale, so the refusals below come from the
  // record's own check. The call before had both stale, the shown card still lacking the city.
  CardRecord now = read_card_;
  CardRecord same_card_other_record = now;
  EXPECT_EQ(card_ext_rewrite(now, shown, &same_card_other_record, next), ERR_RECORD_CHANGED);
  EXPECT_EQ(card_ext_delete(now, shown), ERR_RECORD_CHANGED);
  ASSERT_EQ(read(ann, &got), 0);
  EXPECT_EQ(card_ext_find(got, CX_NICKNAME)->value, "Nan");
}

TEST_F(ExtendedCard, NewKeyTakesTheRecordAlong) {
  CardRecord ann = card("Ann", "Lee", 100, "Northwind Traders o");
  ASSERT_EQ(card_ext_add(&ann, ext_of(ann_items)), 0);
  CardExt shown;
  ASSERT_EQ(read(ann, &shown), 0);
  CardRecord shown_card = read_card_, moved = read_card_;
  // Both parts of the change reach the key, which holds the first four letters of the last name:
  // "Lee " becomes "Leed", and the number goes from 100 to 7.
  put(moved.last_name, sizeof moved.last_name, "Leeds");
  moved.card_number = 7;
  ASSERT_EQ(card_ext_rewrite(shown_card, shown, &moved, shown), 0);
  CardExt got;
  EXPECT_EQ(read(ann, &got), ERR_NOT_FOUND);
  ASSERT_EQ(read(moved, &got), 0);
  EXPECT_EQ(card_ext_find(got, CX_NICKNAME)->value, "Annie");
  EXPECT_EQ(card_ext_find(got, CX_UID)->value, card_ext_key_uid(ann)) << "the UID survives";
  std::vector<CardExtStored> all = survey();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(std::string(all[0].key, CARD_KEY_LENGTH).substr(0, 4), "Leed");

  // The earlier copy in shown is from before the move, and a delete with a stale record is
  // refused, so card and record are read again first.
  ASSERT_EQ(read(moved, &shown), 0);
  ASSERT_EQ(card_ext_delete(read_card_, shown), 0);
  EXPECT_EQ(read(moved, &got), ERR_NOT_FOUND);
  EXPECT_TRUE(survey().empty()) << "delete removes both";
}

// What a program that knows only the card can do, and what our programs
// then show: never a value the card no longer stands for.
TEST_F(ExtendedCard, ProgramsThatKnowOnlyTheCard) {
  // One thing another program may do to a card, and what is left of the record afterwards. change
  // is a plain function pointer, so its lambdas can capture nothing. With delete_and_add the card
  // is deleted and added anew; otherwise it is rewritten in place.
  struct Case {
    const char* name;
    void (*change)(CardRecord* c);
    bool delete_and_add;
    std::string expected;  // the items read afterwards
    CardExtState state;
  };
  // The key takes only four letters of the first name, so "Ann" and "Ann Marie" both give "Ann "
  // and the same key. The record is still found under it, but the full names differ from those it
  // was written with, so it counts as renamed and gives no items. With the names unchanged, only
  // the value whose own field changed is dropped.
  const Case cases[] = {
      {"nothing changed", [](CardRecord*) {}, false,
       "Company: Northwind Traders of the Greater Ottawa Area; Num 1 cell: +48 601 234 567; "
       "Nickname: Annie; ",
       CardExtState::current},
      {"company changed: its full value is dropped",
       [](CardRecord* c) { put(c->company, sizeof c->company, "Contoso"); }, false,
       "Num 1 cell: +48 601 234 567; Nickname: Annie; ", CardExtState::current},
      {"a number typed: the number held in the record is dropped",
       [](CardRecord* c) { put(c->number_1, sizeof c->number_1, "(613)-555-0101"); }, false,
       "Company: Northwind Traders of the Greater Ottawa Area; Nickname: Annie; ",
       CardExtState::current},
      {"deleted and added again with the same names", [](CardRecord*) {}, true,
       "Company: Northwind Traders of the Greater Ottawa Area; Num 1 cell: +48 601 234 567; "
       "Nickname: Annie; ",
       CardExtState::current},
      {"deleted and another added under the key",
       [](CardRecord* c) { put(c->first_name, sizeof c->first_name, "Ann Marie"); }, true, "",
       CardExtState::renamed},
      {"names rewritten in place, the key the same",
       [](CardRecord* c) { put(c->first_name, sizeof c->first_name, "Ann Marie"); }, false, "",
       CardExtState::renamed},
  };
  // Cards of earlier cases stay in the set, so each case needs its own number. The six run from
  // 201 to 206, which differ in the low byte that the survey loop below looks at.
  uint16_t number = 200;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    CardRecord ann = card("Ann", "Lee", ++number, "Northwind Traders o");
    // The record's number stands only while the card's field holds the empty picture, so the field
    // must start that way for the case that types a number to be a change.
    put(ann.number_1, sizeof ann.number_1, "(   )-   -    ");
    ASSERT_EQ(card_ext_add(&ann, ext_of(ann_items)), 0);
    CardRecord changed = ann;
    k.change(&changed);
    if (k.delete_and_add) {
      CardExt ignored;
      ASSERT_EQ(read(ann, &ignored), 0);
      // The call takes no key: the card just read is the one deleted, so the read above must stay
      // directly before it.
      ASSERT_EQ(isam_delete_record(CARD_DATA_FILE), 0);
      alone_ = changed;
      ASSERT_EQ(isam_add_record(CARD_DATA_FILE, &alone_), 0);
    } else {
      rewrite_alone(ann, changed);
    }
    CardExt got;
    ASSERT_EQ(read(changed, &got), 0);
    EXPECT_EQ(items_text(got), k.expected);
    bool seen = false;
    for (const CardExtStored& s : survey()) {
      // The survey returns the records of earlier cases too. Bytes 0 to 3 of the key are the last
      // name and byte 8 is the low byte of the number, so number 201 is matched by 0xC9.
      if (std::memcmp(s.key, &ann.last_name, 4) != 0 || s.key[8] != char(number & 0xFF)) continue;
      EXPECT_EQ(s.state, k.state);
      seen = true;
    }
    // Without this the case would pass if the survey held no record for the card at all, since the
    // loop would then compare nothing.
    EXPECT_TRUE(seen);
  }
}

TEST_F(ExtendedCard, FoundGoneWhenTheCardIsDeletedAlone) {
  CardRecord ann = card("Ann", "Lee", 100, "Northwind Traders o");
  ASSERT_EQ(card_ext_add(&ann, ext_of(ann_items)), 0);
  CardExt ignored;
  ASSERT_EQ(read(ann, &ignored), 0);
  ASSERT_EQ(isam_delete_record(CARD_DATA_FILE), 0);
  std::vector<CardExtStored> all = survey();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].state, CardExtState::orphan);
  ASSERT_TRUE(all[0].decoded);
  EXPECT_EQ(std::memcmp(&all[0].head.card, &ann, sizeof ann), 0) << "the card as written is kept";
  // Our own add under that key never takes the record for its card.
  CardRecord again = ann;
  // The same card added again by another program would get its old items back, as the case above
  // with the same names shows. card_ext_add must instead start the card with just the items it is
  // given, here none, and replace the orphan: one record remains and it is current.
  ASSERT_EQ(card_ext_add(&again, CardExt()), 0);
  CardExt got;
  ASSERT_EQ(read(again, &got), 0);
  EXPECT_TRUE(got.items.empty()) << items_text(got);
  all = survey();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].state, CardExtState::current);
  EXPECT_TRUE(all[0].ext.items.empty());
}

}  // namespace

namespace {

// Reads up to the NUL but at most width - 1 characters, and keeps the trailing blanks, so the
// expected strings must be padded to the full field.
std::string field(const CardRecord& c, int f) {
  const char* p = reinterpret_cast<const char*>(&c) + card_fields[f].offset;
  return std::string(p, strnlen(p, card_fields[f].width - 1));
}

// What each value leaves in the card's fields, what the record keeps, and
// what a set without the record's files is told.
TEST(ExtendedCardValues, FixedFieldsHoldWhatFitsAndTheRecordTheRest) {
  // kept and flags answer different questions. kept says the fields and their default kind cannot
  // give the value back exactly; flags says what someone who sees only the card loses.
  // "613-555-0144" is kept, because the field holds it with brackets, yet has no flag, because the
  // number is all there.
  struct Case {
    uint8_t tag;
    const char* value;
    const char* kind;
    std::vector<std::string> fields;  // the group's fields as stored, blank-filled
    bool kept;                        // the record holds the value
    int flags;
  };
  const std::string blank_number = "(   )-   -    ";
  // Four street lines go into three fields by joining the last two: "Bldg 2, Floor 3" is 15
  // characters and fits in 19, so it is changed but not cut. Of the lists, the first takes one
  // field and the rest share the other: "WORK,SOCCER" is cut to the eight characters "WORK,SOC".
  // Numbers and e-mail addresses that do not fit are left out whole, since a shortened one would
  // be a wrong one.
  const Case cases[] = {
      {CX_NUMBER_1, "(613)-555-0144", "", {"(613)-555-0144"}, false, 0},
      {CX_NUMBER_1, "613-555-0144", "", {"(613)-555-0144"}, true, 0},
      {CX_NUMBER_1, "+1 613 555 0144", "", {"(613)-555-0144"}, true, 0},
      {CX_NUMBER_1, "1 (613) 555.0144", "", {"(613)-555-0144"}, true, 0},
      {CX_NUMBER_1, "(613)-555-01", "", {"(613)-555-01  "}, false, 0},
      {CX_NUMBER_1, "6135550144", "Cell", {"(613)-555-0144"}, true, 0},
      {CX_NUMBER_2, "(613)-555-0144", "home", {"(613)-555-0144"}, false, 0},
      {CX_NUMBER_1, "+48601234567", "cell", {blank_number}, true, CARD_EXT_LEFT_OUT},
      {CX_NUMBER_1, "613-555-0144 x123", "", {blank_number}, true, CARD_EXT_LEFT_OUT},
      {CX_NUMBER_1, "+44 20 7946 0958", "", {blank_number}, true, CARD_EXT_LEFT_OUT},
      {CX_NUMBER_1, "555-0144", "", {blank_number}, true, CARD_EXT_LEFT_OUT},
      {CX_LAST, "Wolfeschlegelsteinhausen", "", {"Wolfeschlegelsteinh"}, true, CARD_EXT_CUT},
      {CX_LAST, "von Neumann", "", {"Von Neumann        "}, true, CARD_EXT_CHANGED},
      {CX_CITY,
       "\xC5\x81\xC3\xB3"
       "d\xC5\xBA",
       "",
       {"L\xA2"
        "dz               "},
       true,
       CARD_EXT_CHANGED},
      {CX_PROVINCE, "Berlin", "", {"BE"}, true, CARD_EXT_CUT | CARD_EXT_CHANGED},
      {CX_POSTAL, "K1A 0B1", "", {"K1A 0B"}, true, CARD_EXT_CUT},
      {CX_POSTAL, "k1a0b1", "", {"k1a0b1"}, false, 0},
      {CX_STREET,
       "1 Main St\n\nBack Lane",
       "",
       {"1 Main St          ", std::string(19, ' '), "Back Lane          "},
       false,
       0},
      {CX_STREET,
       "1 Main St\nSuite 4\nBldg 2\nFloor 3",
       "",
       {"1 Main St          ", "Suite 4            ", "Bldg 2, Floor 3    "},
       true,
       CARD_EXT_CHANGED},
      {CX_EMAIL, "ann@example.org", "home", {"ann@example.org" + std::string(25, ' ')}, true, 0},
      {CX_EMAIL,
       "a.very.long.address.of.somebody@subdomain.example.org",
       "",
       {std::string(40, ' ')},
       true,
       CARD_EXT_LEFT_OUT},
      {CX_EMAIL, "j\xC3\xB6rg@example.org", "", {std::string(40, ' ')}, true, CARD_EXT_LEFT_OUT},
      {CX_LISTS,
       "Friends,Work,Soccer",
       "",
       {"FRIENDS ", "WORK,SOC"},
       true,
       CARD_EXT_CUT | CARD_EXT_CHANGED},
      {CX_LISTS, "FRIENDS", "", {"FRIENDS ", "        "}, false, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.value);
    CardRecord c = card("", "", 1, "");
    put(c.number_1, sizeof c.number_1, "(   )-   -    ");
    put(c.number_2, sizeof c.number_2, "(   )-   -    ");
    CardExt e;
    int flags = card_ext_set_value(&c, &e, k.tag, k.value, k.kind);
    EXPECT_EQ(flags, k.flags);
    std::vector<std::string> got;
    // Collects the group's fields in field order, so a street yields its three lines as listed in
    // the case. The mask has one bit per field, so CARD_FIELD_COUNT must not exceed the bits of an
    // unsigned int.
    for (int f = 0; f < CARD_FIELD_COUNT; ++f)
      if (card_ext_bound_fields(k.tag) & (1u << f)) got.push_back(field(c, f));
    EXPECT_EQ(got, k.fields);
    const CardExtItem* item = card_ext_find(e, k.tag);
    EXPECT_EQ(item != nullptr, k.kept);
    // Whatever is kept where, the contact's value and kind come back.
    EXPECT_EQ(card_ext_value(c, e, k.tag), k.value);
    std::string kind = k.kind;
    for (char& ch : kind) ch = char(std::tolower(ch));
    // Kinds come back in lower case, so "Cell" is expected as "cell". The second number given as
    // "home" has no item and still answers "home": that is the kind of the field itself.
    if (!kind.empty()) {
      EXPECT_EQ(card_ext_kind(e, k.tag), kind);
    }
  }
}

// What the card screen shows for a field: the record's value where it
// holds one the card does not, cut marks aside.
TEST(ExtendedCardValues, EachFieldStandsForItsPartOfTheValue) {
  CardRecord c = card("", "", 1, "");
  put(c.number_1, sizeof c.number_1, "(   )-   -    ");
  CardExt e;
  // This number is 19 characters and the field holds 14, so the full text comes from the record
  // and the value is marked cut.
  card_ext_set_value(&c, &e, CX_NUMBER_1, "+48 601 234 567 890", "cell");
  card_ext_set_value(&c, &e, CX_STREET, "1 Main St\nSuite 4\nBuilding 2\nFloor 3 West");
  card_ext_set_value(&c, &e, CX_COMPANY, "Short Co");
  std::string text;
  ASSERT_TRUE(card_ext_field_text(c, e, CF_NUMBER_1, &text));
  EXPECT_EQ(text, "+48 601 234 567 890");
  EXPECT_TRUE(card_ext_is_cut(e, CX_NUMBER_1));
  EXPECT_FALSE(card_ext_field_text(c, e, CF_STREET_1, &text)) << "the card holds line 1 as it is";
  ASSERT_TRUE(card_ext_field_text(c, e, CF_STREET_3, &text));
  // The third field stands for everything from the third line on. Joined, it is 24 characters
  // against the 19 the card can hold, hence the cut mark for the street.
  EXPECT_EQ(text, "Building 2, Floor 3 West");
  EXPECT_TRUE(card_ext_is_cut(e, CX_STREET));
  EXPECT_FALSE(card_ext_field_text(c, e, CF_COMPANY, &text));
}

// A group's value as the card alone gives it, made in one buffer reused for
// every value (as the exports do): nothing of the value before stays.
TEST(ExtendedCardValues, CardValuesOfTheGroups) {
  struct Case {
    uint8_t tag;
    const char* one;
    const char* two;
    const char* three;
    const char* value;
  };
  // Empty fields at the end add nothing, but one before a filled field keeps its separator, so
  // that each part can go back to its own field: "" and "XMAS" give ",XMAS". Trailing blanks are
  // dropped, an empty number picture counts as no value, and code page bytes come out as UTF-8,
  // \x82 as the two bytes of é.
  const Case cases[] = {
      {CX_STREET, "1 Main St", "", "", "1 Main St"},
      {CX_STREET, "1 Main St", "Unit 4", "", "1 Main St\nUnit 4"},
      {CX_STREET, "1 Main St", "", "Back door", "1 Main St\n\nBack door"},
      {CX_STREET, "", "", "", ""},
      {CX_NOTES, "First line", "", "", "First line"},
      {CX_NOTES, "", "Second", "", "\nSecond"},
      {CX_NOTES, "x", "y   ", "", "x\ny"},
      {CX_LISTS, "FRIENDS", "XMAS", "", "FRIENDS,XMAS"},
      {CX_LISTS, "", "XMAS", "", ",XMAS"},
      {CX_NUMBER_1, "(   )-   -    ", "", "", ""},
      {CX_NUMBER_1, "(613)-555-1234", "", "", "(613)-555-1234"},
      {CX_CITY, "Caf\x82", "", "", "Caf\xc3\xa9"},
      {CX_FIRST, "", "", "", ""},
  };
  // Starts with text in it and is shared by all the cases, so a value that was appended, or an
  // empty one that left the buffer alone, would show what was there before.
  std::string scratch = "left from before";
  for (const Case& k : cases) {
    CardRecord c = card("", "", 1, "");
    // Writes the case's texts into up to three fields of the card; a negative index means the
    // group has no such field.
    auto fields = [&](int a, int b, int d) {
      char* base = reinterpret_cast<char*>(&c);
      put(base + card_fields[a].offset, card_fields[a].width, k.one);
      if (b >= 0) put(base + card_fields[b].offset, card_fields[b].width, k.two);
      if (d >= 0) put(base + card_fields[d].offset, card_fields[d].width, k.three);
    };
    // Each tag used in the cases needs its line here; without one the card stays blank and the
    // texts of the case are not stored anywhere.
    if (k.tag == CX_STREET) fields(CF_STREET_1, CF_STREET_2, CF_STREET_3);
    if (k.tag == CX_NOTES) fields(CF_NOTES_1, CF_NOTES_2, -1);
    if (k.tag == CX_LISTS) fields(CF_LIST_1, CF_LIST_2, -1);
    if (k.tag == CX_NUMBER_1) fields(CF_NUMBER_1, -1, -1);
    if (k.tag == CX_CITY) fields(CF_CITY, -1, -1);
    if (k.tag == CX_FIRST) fields(CF_FIRST, -1, -1);
    SCOPED_TRACE(k.value);
    EXPECT_EQ(card_ext_card_value(c, k.tag), k.value);
    EXPECT_EQ(card_ext_value_view(c, CardExt(), k.tag, &scratch), k.value);
    // The record's item wins, and no buffer is needed for it.
    CardExt e = ext_of({{k.tag, "", "kept"}});
    EXPECT_EQ(card_ext_value_view(c, e, k.tag, &scratch), "kept");
  }
}

}  // namespace
