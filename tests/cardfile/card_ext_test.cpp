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

void put(char* field, size_t width, const std::string& text) {
  std::memset(field, ' ', width - 1);
  std::memcpy(field, text.data(), std::min(text.size(), width - 1));
  field[width - 1] = '\0';
}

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
    if (dir_.empty()) GTEST_SKIP() << "cardset is not built";
    ASSERT_EQ(isam_open((dir_ + "/ORVANE.DDL").c_str()), 0);
    ASSERT_TRUE(card_ext_ready());
  }
  void TearDown() override {
    if (!dir_.empty()) {
      EXPECT_EQ(isam_close(), 0);
    }
  }
  // The card of the key and its record, as a reader gets them.
  int read(const CardRecord& which, CardExt* ext) {
    char key[CARD_KEY_LENGTH];
    card_key_of(which, key);
    isam_lock(ISAM_LOCK_OFF);
    int rc = isam_read_eq(CARD_INDEX, key, &read_card_);
    if (rc != 0) return rc;
    return card_ext_read(&read_card_, ext);
  }
  // What a program that knows only the card does: a rewrite in place.
  void rewrite_alone(const CardRecord& which, const CardRecord& changed) {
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
  CardRecord read_card_, alone_;
};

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
  ASSERT_EQ(card_ext_add(&other, CardExt()), 0);
  ASSERT_EQ(read(other, &got), 0);
  EXPECT_FALSE(got.stored);
  EXPECT_TRUE(got.items.empty());
  // The number of a card taken is refused before anything is written.
  CardRecord again = card("Ann", "Lee", 100, "Again");
  EXPECT_EQ(card_ext_add(&again, ext_of({{CX_NICKNAME, "", "x"}})), ERR_DUPLICATE_KEY);
  ASSERT_EQ(read(ann, &got), 0);
  EXPECT_EQ(items_text(got), items_text(ext_of(ann_items)));
  for (const CardExtStored& s : survey()) EXPECT_EQ(s.state, CardExtState::current);
}

TEST_F(ExtendedCard, RecordsOfEverySizeUpToTheLimit) {
  // One chunk, chunks filled exactly, many chunks, and past the limit.
  for (size_t size : {size_t(10), size_t(1000 - 368), size_t(3000), size_t(200000)}) {
    SCOPED_TRACE(size);
    CardRecord c = card("Big", "Photo", uint16_t(size % 60000), "");
    std::string photo(size, 'p');
    for (size_t i = 0; i < size; ++i) photo[i] = char('a' + (i * 7) % 26);
    CardExt e = ext_of({{CX_VCARD, "", "PHOTO;ENCODING=b;TYPE=JPEG:" + photo}});
    ASSERT_EQ(card_ext_add(&c, e), 0);
    CardExt got;
    ASSERT_EQ(read(c, &got), 0);
    EXPECT_EQ(items_text(got), items_text(e));
    EXPECT_EQ(got.items.at(0).value.size(), e.items[0].value.size());
  }
  CardExt huge = ext_of(
      {{CX_NICKNAME, "", "kept"}, {CX_VCARD, "", "PHOTO:" + std::string(CARD_EXT_LIMIT, 'x')}});
  std::vector<std::string> dropped;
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
  CardRecord shown_card = read_card_;
  CardRecord changed = shown_card;
  put(changed.city, sizeof changed.city, "Ottawa");
  CardExt next = shown;
  card_ext_put(&next, CX_NICKNAME, "Nan");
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

  ASSERT_EQ(read(moved, &shown), 0);
  ASSERT_EQ(card_ext_delete(read_card_, shown), 0);
  EXPECT_EQ(read(moved, &got), ERR_NOT_FOUND);
  EXPECT_TRUE(survey().empty()) << "delete removes both";
}

// What a program that knows only the card can do, and what our programs
// then show: never a value the card no longer stands for.
TEST_F(ExtendedCard, ProgramsThatKnowOnlyTheCard) {
  struct Case {
    const char* name;
    void (*change)(CardRecord* c);
    bool delete_and_add;
    std::string expected;  // the items read afterwards
    CardExtState state;
  };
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
  uint16_t number = 200;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    CardRecord ann = card("Ann", "Lee", ++number, "Northwind Traders o");
    put(ann.number_1, sizeof ann.number_1, "(   )-   -    ");
    ASSERT_EQ(card_ext_add(&ann, ext_of(ann_items)), 0);
    CardRecord changed = ann;
    k.change(&changed);
    if (k.delete_and_add) {
      CardExt ignored;
      ASSERT_EQ(read(ann, &ignored), 0);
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
      if (std::memcmp(s.key, &ann.last_name, 4) != 0 || s.key[8] != char(number & 0xFF)) continue;
      EXPECT_EQ(s.state, k.state);
      seen = true;
    }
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
