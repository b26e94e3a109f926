// The card program with extended records: every value shown (cut ones
// marked, numbers the picture cannot hold in their Num field), the More
// window, and Update beside them.
#include <cstdio>
#include <cstring>

#include "card_program_fixture.h"

namespace card_test {
namespace {

constexpr int CUT = CARD_CUT_MARK;

// Ann Lee: a company too long for its field, a number the picture cannot
// hold, a nickname; stored by the module as the import stores it.
void store_ann() {
  ASSERT_EQ(isam_open(CARD_PARAM_FILE), 0);
  CardRecord c = make_card({"Ann", "Lee", "", "", "", 100});
  put_text(c.number_1, sizeof c.number_1, "(   )-   -    ");
  put_text(c.number_2, sizeof c.number_2, "(   )-   -    ");
  CardExt e;
  card_ext_set_value(&c, &e, CX_COMPANY, "Northwind Traders of Ottawa");
  card_ext_set_value(&c, &e, CX_NUMBER_1, "+48 601 234 567", "cell");
  e.items.push_back({CX_NICKNAME, "", "Annie"});
  EXPECT_EQ(card_ext_add(&c, e), 0);
  EXPECT_EQ(isam_close(), 0);
}

// The stored card of Ann Lee and its extended record.
CardExt stored_ext(CardRecord* card) {
  CardExt e;
  EXPECT_EQ(isam_open(CARD_PARAM_FILE), 0);
  CardRecord probe = make_card({"Ann", "Lee", "", "", "", 100});
  char key[CARD_KEY_LENGTH];
  card_key_of(probe, key);
  EXPECT_EQ(isam_read_eq(CARD_INDEX, key, card), 0);
  EXPECT_EQ(card_ext_read(card, &e), 0);
  EXPECT_EQ(isam_close(), 0);
  return e;
}

std::string item(const CardExt& e, uint8_t tag) {
  std::string out;
  for (const CardExtItem& i : e.items)
    if (i.tag == tag) out += (out.empty() ? "" : "|") + i.type + ":" + i.value;
  return out;
}

// The More window's inside, row r (screen row 5 + r, from column 7).
std::string more_line(int r) { return vid_memory_row_text(5 + r).substr(7, 66); }

using CardMore = CardProgram;

TEST_F(CardMore, CardAndListShowEveryValueCutOnesMarked) {
  store_ann();
  start();
  run(search("ann", "lee"));
  EXPECT_EQ(text_at(3, 9, 18), "Northwind Traders ");
  EXPECT_EQ(char_at(3, 9 + 18), CUT) << "the company is cut";
  EXPECT_EQ(text_at(3, 36, 13), "+48 601 234 5") << "the number lives in the record only";
  EXPECT_EQ(char_at(3, 36 + 13), CUT);
  EXPECT_EQ(text_at(1, 36, 19), "Lee                ") << "a name held whole is not marked";
  // The list's columns too.
  ASSERT_EQ(card_list_open(), 0);
  std::string line = vid_memory_row_text(4);
  EXPECT_EQ(line.substr(25, 12), "Northwind T\xAF") << line;
  EXPECT_EQ(line.substr(49, 14), "+48 601 234 5\xAF") << line;
  card_list_key(KC_ESC);
}

TEST_F(CardMore, MoreListsEditsAddsRemovesAndStoresWithTheCard) {
  store_ann();
  start();
  run(search("ann", "lee"));
  ASSERT_EQ(card_more_open(), 0);
  EXPECT_EQ(more_line(0).substr(0, 41), " Company: Northwind Traders of Ottawa    ");
  EXPECT_EQ(more_line(1).substr(0, 28), " Num 1 cell: +48 601 234 567");
  EXPECT_EQ(more_line(2).substr(0, 17), " Nickname: Annie ");
  EXPECT_EQ(more_line(12).substr(0, 12), " Enter = Edi");

  // The nickname edited, a cell number added (Ins, the third kind of the
  // list), the company's full value removed, then stored.
  Keys edits;
  edits << KC_BACKSPACE << KC_BACKSPACE << "ie!" << KC_ENTER;
  kbd_memory_feed(edits.codes);
  ASSERT_FALSE(card_more_key(KC_DOWN));
  ASSERT_FALSE(card_more_key(KC_DOWN));
  ASSERT_FALSE(card_more_key(KC_ENTER));
  EXPECT_EQ(more_line(2).substr(0, 18), " Nickname: Annie! ");
  kbd_memory_feed(
      (Keys() << KC_DOWN << KC_DOWN << KC_ENTER << "+44 20 7946 0958" << KC_ENTER).codes);
  ASSERT_FALSE(card_more_key(KC_INS));
  EXPECT_EQ(more_line(3).substr(0, 29), " Phone cell: +44 20 7946 0958");
  ASSERT_FALSE(card_more_key(KC_HOME));
  ASSERT_FALSE(card_more_key(KC_DEL));
  EXPECT_EQ(more_line(0).substr(0, 12), " Num 1 cell:");
  ASSERT_TRUE(card_more_key(KC_ESC));
  EXPECT_EQ(message(), CARD_MSG_UPDATED);
  EXPECT_EQ(text_at(3, 9, 19), "Northwind Traders o") << "the company is the card's again";
  finish();
  CardRecord card;
  CardExt e = stored_ext(&card);
  EXPECT_EQ(item(e, CX_NICKNAME), ":Annie!");
  EXPECT_EQ(item(e, CX_TEL), "cell:+44 20 7946 0958");
  EXPECT_EQ(item(e, CX_COMPANY), "");
  EXPECT_EQ(item(e, CX_NUMBER_1), "cell:+48 601 234 567");
  EXPECT_EQ(item(e, CX_UID), ":" + card_ext_key_uid(card)) << "a change keeps the key's UID";
}

TEST_F(CardMore, EditingAFieldsValueChangesTheCardAndLettersTheCodePageLacksAreKept) {
  store_ann();
  start();
  run(search("ann", "lee"));
  // The company's full value retyped: the card takes what fits; a letter
  // the code page lacks is kept as typed in the record.
  Keys k;
  k << KC_F3 << KC_ENTER << KC_HOME;
  for (int i = 0; i < 40; ++i) k << KC_DEL;
  kbd_memory_feed(std::vector<int>(k.codes.begin(), k.codes.end()));
  for (char c : std::string("Zak")) kbd_memory_feed({c});
  kbd_memory_feed_char(U'\u0142');  // l with stroke
  for (char c : std::string("ad")) kbd_memory_feed({c});
  kbd_memory_feed({KC_ENTER, KC_ESC, KC_F10});
  card_command_loop();
  EXPECT_EQ(text_at(3, 9, 6), "Zaklad") << "the screen shows the letter as the code page can";
  finish();
  CardRecord card;
  CardExt e = stored_ext(&card);
  EXPECT_EQ(item(e, CX_COMPANY),
            ":Zak\xC5\x82"
            "ad");
  EXPECT_EQ(text(card.company), "Zaklad");
}

TEST_F(CardMore, StoringIsRefusedWhenAnotherUserChangedTheCard) {
  store_ann();
  start();
  run(search("ann", "lee"));
  ASSERT_TRUE(in_other_program([] {
    CardRecord c = make_card({"Ann", "Lee", "", "", "", 100});
    char key[CARD_KEY_LENGTH];
    card_key_of(c, key);
    static CardRecord read, changed;
    if (isam_lock(ISAM_LOCK_ON_CHECKED) != 0 || isam_read_eq(CARD_INDEX, key, &read) != 0)
      return false;
    changed = read;
    put_text(changed.city, sizeof changed.city, "Kingston");
    return isam_rewrite_record(CARD_DATA_FILE, &changed) == 0;
  }));
  // The error panel takes the last 'x'.
  kbd_memory_feed(
      (Keys() << KC_DOWN << KC_DOWN << KC_ENTER << "x" << KC_ENTER << KC_ESC << 'x').codes);
  card_more();
  EXPECT_EQ(isam_error, ERR_RECORD_CHANGED);
  EXPECT_EQ(kbd_memory_pending(), 0);
  EXPECT_EQ(text_at(7, 9, 8), "Kingston") << "the card as the other user left it";
  finish();
  CardRecord card;
  EXPECT_EQ(item(stored_ext(&card), CX_NICKNAME), ":Annie");
}

TEST_F(CardMore, UpdateKeepsWhatTheRecordHoldsForTheFieldsNotEdited) {
  store_ann();
  start();
  // Street typed; the number's field typed over, the company's left alone.
  run(search("ann", "lee") << 'U' << KC_ENTER << "1 Main" << KC_ENTER << KC_ENTER << KC_ENTER
                           << KC_ENTER << KC_ENTER << KC_ENTER << "6135550101" << KC_ESC);
  EXPECT_EQ(message(), CARD_MSG_UPDATED);
  EXPECT_EQ(char_at(3, 9 + 18), CUT);
  EXPECT_EQ(text_at(3, 36, 14), "(613)-555-0101");
  finish();
  CardRecord card;
  CardExt e = stored_ext(&card);
  EXPECT_EQ(item(e, CX_COMPANY), ":Northwind Traders of Ottawa");
  EXPECT_EQ(item(e, CX_NUMBER_1), "") << "the typed number is the number";
  EXPECT_EQ(text(card.street_1), "1 Main");
}

// Ctrl-X, in the list, in a line being edited or in the list of kinds:
// the window goes storing nothing, and the card is shown as it was.
TEST_F(CardMore, CtrlXAnywhereInMoreStoresNothing) {
  const struct {
    const char* name;
    Keys keys;  // from the card shown
  } cases[] = {
      {"in the list", Keys() << KC_F3 << KC_DOWN << KC_DOWN << KC_ENTER << "!" << KC_ENTER
                             << KC_HOME << KC_DEL << KC_CTRL_X},
      {"while editing", Keys() << KC_F3 << KC_DEL << KC_ENTER << "Zed" << KC_CTRL_X},
      {"in the kinds", Keys() << KC_F3 << KC_INS << KC_DOWN << KC_CTRL_X},
  };
  store_ann();
  CardRecord before;
  const CardExt stored_before = stored_ext(&before);
  start();
  run(search("ann", "lee"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run(c.keys);
    EXPECT_EQ(message(), CARD_MSG_CANCELLED);
    EXPECT_EQ(text_at(3, 9, 18), "Northwind Traders ");
    EXPECT_EQ(char_at(3, 9 + 18), CUT) << "the company as it was";
    EXPECT_EQ(text_at(3, 36, 13), "+48 601 234 5");
  }
  finish();
  CardRecord card;
  CardExt e = stored_ext(&card);
  EXPECT_EQ(std::memcmp(&card, &before, sizeof card), 0);
  EXPECT_EQ(item(e, CX_NICKNAME), ":Annie");
  EXPECT_EQ(e.items.size(), stored_before.items.size());
  EXPECT_EQ(item(e, CX_UID), "") << "nothing was written";
}

// F4 moves the card to its new key with its extended record, which keeps
// the UID the card had under its old names.
TEST_F(CardMore, RenameTakesTheRecordAndTheUidAlong) {
  store_ann();
  CardRecord old;
  stored_ext(&old);
  const std::string uid = card_ext_key_uid(old);
  start();
  run(search("ann", "lee") << KC_F4 << "Anne" << KC_ENTER << "Leigh" << KC_ENTER);
  EXPECT_EQ(message(), CARD_MSG_RENAMED);
  EXPECT_EQ(char_at(3, 9 + 18), CUT) << "the company still cut, its value beside it";
  finish();
  ASSERT_EQ(isam_open(CARD_PARAM_FILE), 0);
  CardRecord probe = make_card({"Anne", "Leigh", "", "", "", 100}), card;
  char key[CARD_KEY_LENGTH];
  card_key_of(probe, key);
  ASSERT_EQ(isam_read_eq(CARD_INDEX, key, &card), 0);
  CardExt e;
  EXPECT_EQ(card_ext_read(&card, &e), 0);
  card_key_of(old, key);
  CardRecord gone;
  EXPECT_EQ(isam_read_eq(CARD_INDEX, key, &gone), ERR_NOT_FOUND);
  int records = 0, current = 0;  // nothing left under the old key
  EXPECT_EQ(card_ext_survey([&](const CardExtStored& r) {
              ++records;
              current += r.state == CardExtState::current;
            }),
            0);
  EXPECT_EQ(records, 1);
  EXPECT_EQ(current, 1);
  EXPECT_EQ(isam_close(), 0);
  EXPECT_EQ(item(e, CX_NICKNAME), ":Annie");
  EXPECT_EQ(item(e, CX_COMPANY), ":Northwind Traders of Ottawa");
  EXPECT_EQ(item(e, CX_NUMBER_1), "cell:+48 601 234 567");
  EXPECT_EQ(item(e, CX_UID), ":" + uid) << "the UID of the names it had";
}

TEST_F(CardMore, SetWithoutTheFilesSaysHowToGetThem) {
  // A set as they were made before the extended records.
  FILE* f = std::fopen(CARD_PARAM_FILE, "w");
  ASSERT_NE(f, nullptr);
  std::fputs(
      "8 1 16 2\n0 LOCKS.DAT 16 0 1 0\n2 CARDS.DAT 342 8208 1 1\n"
      "1 CARDS.IDX 10 0 0 0 16384 1 0 32 3\n2 4 0\n22 4 0\n42 2 0\n",
      f);
  std::fclose(f);
  store_cards({{"Ann", "Lee", "Acme", "", "", 100}});
  start();
  run(search("ann", "lee") << KC_F3);
  EXPECT_EQ(message(), "Needs: cardset upgrade ");
}

}  // namespace
}  // namespace card_test
