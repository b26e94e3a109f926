// Shared pieces of the file-set tests.
#include "set_fixture.h"

#include "card_text.h"
#include "cs_transfer.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "isam.h"

namespace fs = std::filesystem;

// Only the exact value 1 turns it on: an unset variable, an empty one, "yes" or "01" all give
// false.
bool stress_mode() {
  const char* s = std::getenv("ORVANE_STRESS");
  return s && std::strcmp(s, "1") == 0;
}

// Without ORVANE_BUILD_DIR the path is ./cardset, so the tests then have to run in the folder that
// holds the program.
std::string cardset_path() {
  const char* build = std::getenv("ORVANE_BUILD_DIR");
  return std::string(build ? build : ".") + "/cardset";
}

// Asks the kernel from a child, as the ids given up cannot be taken back in this process. False
// also comes back when the child cannot change its ids, so a caller without root gets false
// whatever the file's mode.
bool user_may(uid_t uid, gid_t gid, const std::string& path, int mode) {
  ChildRun probe = ts_run_in_child([&] {
    // The user id goes last: once root is given up, the groups can no longer be changed. setuid as
    // root also sets the real id, which is the one access() checks.
    if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) return 1;
    return access(path.c_str(), mode) == 0 ? 0 : 2;
  });
  return probe.status == 0;
}

// Sets path only when the mount worked; otherwise path is left alone and why holds the reason, so
// a test can skip itself and say so.
SmallDisk::SmallDisk(const char* size) {
  if (geteuid() != 0) {
    why = "needs root to mount a tmpfs";
    return;
  }
  if (dir.path.empty()) {
    why = "mkdtemp failed";
    return;
  }
  std::string options = std::string("size=") + size + ",mode=0755";
  mounted = mount("tmpfs", dir.path.c_str(), "tmpfs", 0, options.c_str()) == 0;
  if (mounted)
    path = dir.path;
  else
    why = std::string("mount failed: ") + std::strerror(errno);
}

// The detaching unmount succeeds even while a file on the disk is still open. It runs before the
// members are destroyed, so the mount is off the folder by the time dir goes.
SmallDisk::~SmallDisk() {
  if (mounted) umount2(dir.path.c_str(), MNT_DETACH);
}

// Collects standard output only; a command that wants its errors seen must redirect them itself.
// Status is -1 when the pipe cannot be opened or the shell ends by a signal.
Shell shell(const std::string& command) {
  Shell r{-1, ""};
  FILE* p = popen(command.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
  // The output is read to its end first: closing earlier could stop a command that still has text
  // to write.
  int status = pclose(p);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

ChildRun run_cardset(const std::vector<std::string>& args) {
  std::vector<std::string> argv{cardset_path()};
  argv.insert(argv.end(), args.begin(), args.end());
  return ts_run_program(argv);
}

// Runs init for the definition file, then removes the data and index files and makes them again
// from that definition with the node size asked for. A failed ASSERT returns from this function
// only, so a caller goes on unless it checks for itself.
void make_card_set(const std::string& dir, int node_size) {
  ChildRun r = run_cardset({"init", dir});
  ASSERT_EQ(r.status, 0) << r.output;
  for (const char* f :
       {"CARDS.DAT", "CARDS.IDX", "LOCKS.DAT", "CARDX.DAT", "CARDX.IDX", "SYNC.DAT", "SYNC.IDX"})
    fs::remove(dir + "/" + f);
  r = run_cardset({"make", dir + "/ORVANE.DDL", "--node-size", std::to_string(node_size)});
  ASSERT_EQ(r.status, 0) << r.output;
}

// Copies the top level only and throws on a subfolder. Files of the same name are overwritten, but
// others already in the target stay, so use a fresh folder for an exact copy.
void copy_set(const std::string& from, const std::string& to) {
  fs::create_directories(to);
  for (const auto& e : fs::directory_iterator(from))
    fs::copy_file(e.path(), to + "/" + e.path().filename().string(),
                  fs::copy_options::overwrite_existing);
}

// Fills a field with text, spaces and a closing NUL, cutting text that is too long. With width 20,
// "Card" becomes 4 letters, 15 spaces and the NUL.
static void put_text(char* field, size_t width, const std::string& text) {
  std::memset(field, ' ', width - 1);
  std::memcpy(field, text.data(), std::min(text.size(), width - 1));
  field[width - 1] = '\0';
}

// The same arguments give the same bytes, which is what lets base_cards() predict what
// make_base_set() stored. The serial goes into the notes, outside the key, so two versions of one
// card can be told apart. Only four characters of the last name reach the key: owners 100 and 1000
// both give "W100" and would collide on an equal number.
CardRecord test_card(int owner, uint16_t number, long serial) {
  CardRecord c;
  // Cards are compared as raw bytes, so padding must be zero as well as the fields.
  std::memset(&c, 0, sizeof c);
  put_text(c.last_name, sizeof c.last_name, "W" + std::to_string(owner));
  put_text(c.first_name, sizeof c.first_name, "Card");
  c.card_number = number;
  put_text(c.date_stamp, sizeof c.date_stamp, "12/22/26");
  put_text(c.time_stamp, sizeof c.time_stamp, "12:00:00");
  c.card_type = 'D';
  put_text(c.list_1, sizeof c.list_1, "");
  put_text(c.list_2, sizeof c.list_2, "");
  put_text(c.company, sizeof c.company, "Company " + std::to_string(number));
  // The arrays decay to pointers in this list, so sizeof would give a pointer's size; the width is
  // written out instead.
  for (char* f : {c.street_1, c.street_2, c.city, c.street_3}) put_text(f, 20, "");
  put_text(c.province, sizeof c.province, "");
  put_text(c.postal_code, sizeof c.postal_code, "");
  put_text(c.number_1, sizeof c.number_1, "(   )-   -    ");
  put_text(c.number_2, sizeof c.number_2, "(   )-   -    ");
  put_text(c.notes_1, sizeof c.notes_1, "serial " + std::to_string(serial));
  put_text(c.notes_2, sizeof c.notes_2, "");
  put_text(c.email, sizeof c.email, "");
  return c;
}

// The number sets the length of the blob and the serial its first letter. Card 60 gets no letters
// after the prefix, 70 gets 1100 and 80 gets 2200, since their remainders by 3 are 0, 1 and 2.
// Serial 7 starts the letters at "h".
CardExt test_ext(uint16_t number, long serial) {
  CardExt e;
  e.items.push_back({CX_NICKNAME, "", "serial " + std::to_string(serial)});
  std::string blob = "X-BLOB:";
  for (size_t i = 0; i < size_t(number % 3) * 1100; ++i)
    blob.push_back(char('a' + (i + size_t(serial)) % 26));
  e.items.push_back({CX_VCARD, "", blob});
  return e;
}

// Keeps the items in their order, so two records with the same items in another order compare as
// different.
std::string ext_text(const CardExt& ext) {
  std::string s;
  for (const CardExtItem& i : ext.items)
    s += std::to_string(i.tag) + "/" + i.type + "=" + i.value + "\n";
  return s;
}

// The card and its extended record as a CardMap holds them.
static std::string with_ext(const CardRecord& card, const CardExt& ext) {
  // A card without items gives its bytes alone, the same value as bytes_of(), so plain cards
  // compare equal whichever of the two made the value.
  std::string bytes(reinterpret_cast<const char*>(&card), sizeof card);
  return ext.items.empty() ? bytes : bytes + "\n" + ext_text(ext);
}

// The stored card read just now into *card, with its extended record.
static int read_with_ext(CardRecord* card, std::string* value) {
  CardExt ext;
  int rc = card_ext_read(card, &ext);
  if (rc == 0) *value = with_ext(*card, ext);
  return rc;
}

// Four bytes of each name, then the two bytes of the number as they lie in memory: 10 bytes in
// all. The key holds raw bytes and may contain NULs, so handle it by length and print it through
// key_text().
std::string card_key_of(const CardRecord& card) {
  std::string k(card.last_name, 4);
  k.append(card.first_name, 4);
  k.append(reinterpret_cast<const char*>(&card.card_number), 2);
  return k;
}

// Walks the whole index and stops at the first card that cannot be read. On false, cards holds
// what was read up to there and error says why. The set is closed again on each path after a
// successful open.
bool read_set(const std::string& dir, CardMap* cards, std::string* error) {
  cards->clear();
  std::string param = dir + "/ORVANE.DDL";
  if (isam_open(param.c_str()) != 0) {
    *error = "isam_open gave " + std::to_string(isam_error);
    return false;
  }
  CardRecord card;
  int rc = isam_read_first(CARD_INDEX, &card);
  while (rc == 0) {
    std::string bytes;
    if ((rc = read_with_ext(&card, &bytes)) != 0) break;
    // emplace does not replace, so an index that leads to the same key twice is caught here rather
    // than hidden by the map.
    if (!cards->emplace(card_key_of(card), bytes).second) {
      *error = "key " + key_text(card_key_of(card)) + " read twice";
      isam_close();
      return false;
    }
    rc = isam_read_next(CARD_INDEX, &card);
  }
  isam_lock(ISAM_LOCK_OFF);
  // Running out of cards is the one good end of the walk, so an empty set gives true with no
  // cards.
  bool ok = rc == ERR_NOT_FOUND;
  if (!ok)
    *error = "a read in key order gave " + std::to_string(rc) + " (file " +
             std::to_string(isam_error_file) + ")";
  // The close comes first in the condition so that it runs even after a failed walk; its own error
  // is reported only if no earlier one is there to keep.
  if (isam_close() != 0 && ok) {
    *error = "isam_close gave " + std::to_string(isam_error);
    ok = false;
  }
  return ok;
}

std::string key_text(const std::string& key) {
  std::string s = key.substr(0, 8);
  // Puts the number together low byte first: the bytes 2C 01 print as #300.
  uint16_t n = uint16_t(uint8_t(key[8]) | (uint8_t(key[9]) << 8));
  return "\"" + s + "\" #" + std::to_string(n);
}

// Both settings shape the set that make_base_set() writes and the one base_cards() expects, so set
// them before the set is made and leave them until it has been judged. Numbers are ten times the
// position in 16 bits, so more than 6553 cards would wrap. A freed number of 0 means that no card
// is deleted.
int base_card_count = BASE_CARDS;
uint16_t base_freed_number = 0;

// Has the key of the base card with the same number but other text in the remaining fields, up to
// the end of the record. A record written only in part therefore matches neither version, which
// mixed_records() relies on.
CardRecord changed_card(uint16_t number) {
  CardRecord c = test_card(0, number, CHANGE_SERIAL);
  put_text(c.date_stamp, sizeof c.date_stamp, "01/02/27");
  put_text(c.time_stamp, sizeof c.time_stamp, "23:59:59");
  c.card_type = 'X';
  put_text(c.list_1, sizeof c.list_1, "CHANGED");
  put_text(c.list_2, sizeof c.list_2, "CHANGED");
  put_text(c.company, sizeof c.company, "Changed " + std::to_string(number));
  for (char* f : {c.street_1, c.street_2, c.city, c.street_3}) put_text(f, 20, "Changed");
  put_text(c.province, sizeof c.province, "ZZ");
  put_text(c.postal_code, sizeof c.postal_code, "Z9Z9Z9");
  put_text(c.number_1, sizeof c.number_1, "(613)-555-0199");
  put_text(c.number_2, sizeof c.number_2, "(613)-555-0198");
  put_text(c.notes_2, sizeof c.notes_2, "changed");
  // 40 characters: the record's last byte but its terminator.
  put_text(c.email, sizeof c.email, "changed.card.address.1234567@example.org");
  return c;
}

// The letter is the operation: add, rewrite or delete, in lower case when an extended record goes
// with it. Base cards have multiples of 10, so 15, 245 or 255 is a free number. The lower-case
// rewrites and delete must name cards from 60 to 80, the ones has_ext() picks. The last figure is
// the number after a rewrite and is 0 for adds and deletes.
const std::vector<ChangeCase> change_cases = {
    {"add between", 'A', 15, 0},
    {"add at the end", 'A', 10 * BASE_CARDS + 5, 0},
    {"add at the start", 'A', 5, 0},
    {"rewrite, same key", 'R', 30, 30},
    {"rewrite, new key", 'R', 40, 255},
    {"delete", 'D', 50, 0},
    {"add with more", 'a', 25, 0},
    {"rewrite with more, same key", 'r', 60, 60},
    {"rewrite with more, new key", 'r', 70, 245},
    {"delete with more", 'd', 80, 0},
};

// For kind B the two figures mean something else: the number of the first card and how many
// batches follow.
const std::vector<ChangeCase> batch_cases = {
    {"two batches", 'B', 11, 2},
};

// The cards of a batch change, batch by batch.
static std::vector<std::vector<CardRecord>> batch_cards(const ChangeCase& change) {
  std::vector<std::vector<CardRecord>> out(change.new_number);
  // Numbers run on from batch to batch: the first starts at 11 and the second at 11 + BATCH_CARDS.
  for (int b = 0; b < change.new_number; ++b)
    for (int i = 0; i < BATCH_CARDS; ++i)
      out[size_t(b)].push_back(changed_card(uint16_t(change.number + b * BATCH_CARDS + i)));
  return out;
}

// Base cards that have an extended record: one of one chunk, two and three.
static bool has_ext(uint16_t number) { return number >= 60 && number <= 80; }

void make_base_set(const std::string& dir) {
  make_card_set(dir, 128);
  ASSERT_EQ(isam_open((dir + "/ORVANE.DDL").c_str()), 0);
  for (int i = 1; i <= base_card_count; ++i) {
    CardRecord c = test_card(0, uint16_t(10 * i), i);
    if (has_ext(c.card_number))
      ASSERT_EQ(card_ext_add(&c, test_ext(c.card_number, i)), 0) << i;
    else
      ASSERT_EQ(isam_add_record(CARD_DATA_FILE, &c), 0) << i;
  }
  // The delete takes no key: it acts on the card the read before it made current.
  if (base_freed_number != 0) {
    static CardRecord freed;
    CardRecord probe = test_card(0, base_freed_number, 0);
    ASSERT_EQ(isam_read_eq(CARD_INDEX, card_key_of(probe).data(), &freed), 0);
    ASSERT_EQ(isam_delete_record(CARD_DATA_FILE), 0);
  }
  ASSERT_EQ(isam_close(), 0);
}

static std::string bytes_of(const CardRecord& c) {
  return std::string(reinterpret_cast<const char*>(&c), sizeof c);
}

// Worked out from the same formula as make_base_set() without reading the disk, so a change to one
// of the two must be made in the other.
CardMap base_cards() {
  CardMap m;
  for (int i = 1; i <= base_card_count; ++i) {
    CardRecord c = test_card(0, uint16_t(10 * i), i);
    if (c.card_number == base_freed_number) continue;
    m[card_key_of(c)] =
        has_ext(c.card_number) ? with_ext(c, test_ext(c.card_number, i)) : bytes_of(c);
  }
  return m;
}

// The set as it must read once the change is complete. For the rewrite of 40 to 255, key 40 goes
// and key 255 comes; for 30 to 30 the erased key is put back with the new bytes.
CardMap changed_cards(const ChangeCase& change) {
  CardMap m = base_cards();
  if (change.kind == 'B') {
    for (const auto& cards : batch_cards(change))
      for (const CardRecord& c : cards) m[card_key_of(c)] = bytes_of(c);
    return m;
  }
  // Upper case gives the operation; where it differs from the letter in the table, the card has an
  // extended record too.
  char kind = char(std::toupper(change.kind));
  // Serial 0 does no harm to the lookup, as the key has no part of the notes.
  CardRecord old = test_card(0, change.number, 0);
  if (kind != 'A') m.erase(card_key_of(old));
  if (kind == 'D') return m;
  CardRecord c = changed_card(kind == 'A' ? change.number : change.new_number);
  CardExt ext;
  if (change.kind != kind) ext = test_ext(c.card_number, CHANGE_SERIAL);
  // A rewrite keeps the UID the card had.
  if (change.kind == 'r') ext.items.push_back({CX_UID, "", card_ext_key_uid(old)});
  m[card_key_of(c)] = with_ext(c, ext);
  return m;
}

static CardRecord change_record;  // the engine keeps the address of a rewritten record
static CardRecord prepared_card;  // the card a change through the extended card replaces
static CardExt prepared_ext;

// Must run before run_change() in the same process. For R and D it leaves the old card current in
// the engine, and for r and d it keeps the card and its extended record in the statics above. Adds
// and batches need neither. A nonzero result means the old card could not be read.
int prepare_change(const ChangeCase& change, CardRecord* current) {
  if (change.kind == 'A' || change.kind == 'a' || change.kind == 'B') return 0;
  CardRecord probe = test_card(0, change.number, 0);
  int rc = isam_read_eq(CARD_INDEX, card_key_of(probe).data(), current);
  if (rc != 0 || change.kind == 'R' || change.kind == 'D') return rc;
  prepared_card = *current;
  return card_ext_read(&prepared_card, &prepared_ext);
}

// Makes the one change and returns the engine's status, 0 for success. R and D name no key and act
// on the card prepare_change() found.
int run_change(const ChangeCase& change) {
  uint16_t number = change.kind == 'A' || change.kind == 'a' ? change.number : change.new_number;
  change_record = changed_card(number);
  switch (change.kind) {
    case 'A':
      return isam_add_record(CARD_DATA_FILE, &change_record);
    case 'R':
      return isam_rewrite_record(CARD_DATA_FILE, &change_record);
    case 'B': {
      // One begin serves all the batches, with a commit after each. After the first error the adds
      // and commits are skipped, yet the batch is still ended, and that first error is what is
      // returned.
      int rc = isam_batch_begin(CARD_DATA_FILE);
      for (const auto& cards : batch_cards(change)) {
        for (const CardRecord& c : cards)
          if (rc == 0) rc = isam_batch_add(&c);
        if (rc == 0) rc = isam_batch_commit(nullptr, nullptr);
      }
      isam_batch_end();
      return rc;
    }
    case 'D':
      return isam_delete_record(CARD_DATA_FILE);
    case 'a':
      return card_ext_add(&change_record, test_ext(number, CHANGE_SERIAL));
    case 'r':
      return card_ext_rewrite(prepared_card, prepared_ext, &change_record,
                              test_ext(number, CHANGE_SERIAL));
    default:
      return card_ext_delete(prepared_card, prepared_ext);
  }
}

// Empty when the two sets agree. A key in may_miss may be absent, but if it is there its bytes
// must still match.
static std::string differences(const CardMap& actual, const CardMap& wanted,
                               const std::set<std::string>& may_miss) {
  std::string out;
  for (auto& [k, v] : wanted) {
    auto a = actual.find(k);
    if (a == actual.end()) {
      if (!may_miss.count(k)) out += key_text(k) + " missing; ";
    } else if (a->second != v)
      out += key_text(k) + " has other bytes; ";
  }
  for (auto& kv : actual)
    if (!wanted.count(kv.first)) out += key_text(kv.first) + " not expected; ";
  return out;
}

// The batches' rules (see before_or_after).
static std::string batch_differences(const CardMap& actual, const ChangeCase& change,
                                     const std::set<std::string>& may_miss, int batches_done) {
  std::string out;
  CardMap base = base_cards(), all = changed_cards(change);
  // An absent card is a fault here only if the base set had it; the absent cards of a batch are
  // judged below, batch by batch.
  for (auto& [k, v] : all) {
    auto a = actual.find(k);
    if (a == actual.end()) {
      if (base.count(k) && !may_miss.count(k)) out += key_text(k) + " missing; ";
    } else if (a->second != v) {
      out += key_text(k) + " has other bytes; ";
    }
  }
  for (auto& kv : actual)
    if (!all.count(kv.first)) out += key_text(kv.first) + " not expected; ";
  bool whole_before = true;  // every card of the batches before is there
  int b = 0;
  for (const auto& cards : batch_cards(change)) {
    // Part of a batch may be there, but only if the batches before it are whole and it was not
    // itself committed. With two batches and batches_done at 1, a whole first and half a second
    // pass; half a second with batches_done at 2 does not, nor does any card of the second beside
    // half of the first.
    size_t there = 0;
    for (const CardRecord& c : cards) there += actual.count(card_key_of(c));
    if (b < batches_done && there < cards.size())
      out += "batch " + std::to_string(b + 1) + " was committed and lacks a card; ";
    if (!whole_before && there > 0)
      out += "a card of batch " + std::to_string(b + 1) + " without the whole batch before; ";
    whole_before = whole_before && there == cards.size();
    ++b;
  }
  return out;
}

// Gives an empty text when the set matches the one before or the one after as a whole; some keys
// from each is a failure. Otherwise both lists of differences are returned, since either state
// could have been the right one.
std::string before_or_after(const CardMap& actual, const ChangeCase& change,
                            const std::set<std::string>& may_miss, int batches_done) {
  if (change.kind == 'B') {
    std::string d = batch_differences(actual, change, may_miss, batches_done);
    return d.empty() ? "" : "against the batches: " + d;
  }
  std::string before = differences(actual, base_cards(), may_miss);
  if (before.empty()) return "";
  std::string after = differences(actual, changed_cards(change), may_miss);
  if (after.empty()) return "";
  return "against the set before: " + before + "\nagainst the set after: " + after;
}

// True only for a rewrite to another key that left the old card and the new one both readable and
// everything else in place.
bool rewrite_both(const CardMap& actual, const ChangeCase& change) {
  if ((change.kind != 'R' && change.kind != 'r') || change.number == change.new_number)
    return false;
  CardMap wanted = changed_cards(change);
  // insert leaves keys that are already there alone, so this only puts back the old key: for 40 to
  // 255 the wanted set has the base card 40 beside the changed 255.
  for (auto& kv : base_cards()) wanted.insert(kv);
  return actual == wanted;
}

// Looks up each key by itself, so one bad card does not hide the others. A key not found is just
// left out of cards. A card refused as changed goes into refused, or counts as an error when
// refused is null. Errors are appended, so pass an empty text.
bool read_keys(const std::string& dir, const std::vector<std::string>& keys, CardMap* cards,
               std::string* error, std::set<std::string>* refused) {
  cards->clear();
  if (isam_open((dir + "/ORVANE.DDL").c_str()) != 0) {
    *error = "isam_open gave " + std::to_string(isam_error);
    return false;
  }
  bool ok = true;
  for (const std::string& k : keys) {
    CardRecord card;
    int rc = isam_read_eq(CARD_INDEX, k.data(), &card);
    std::string value;
    if (rc == 0) rc = read_with_ext(&card, &value);
    if (rc == 0) {
      (*cards)[k] = value;
    } else if (rc == ERR_RECORD_CHANGED && refused) {
      refused->insert(k);
    } else if (rc != ERR_NOT_FOUND) {
      *error += "reading " + key_text(k) + " gave " + std::to_string(rc) + "; ";
      ok = false;
    }
  }
  isam_close();
  return ok;
}

// Reads the data file directly, past the index and the engine, and returns the keys of records
// whose bytes are neither a base card nor a changed one. The key is taken from the mixed bytes
// themselves.
std::set<std::string> mixed_records(const std::string& dir, const ChangeCase& change) {
  std::string data = ts_read_file(dir + "/CARDS.DAT");
  std::set<std::string> known, mixed;
  for (const CardMap& m : {base_cards(), changed_cards(change)})
    for (auto& kv : m) known.insert(kv.second.substr(0, sizeof(CardRecord)));  // the card alone
  if (data.size() < 64) return mixed;
  int32_t logical_end;
  // The logical end is the 4 bytes at offset 28, and the loop below takes it as the offset of the
  // last byte in use. Slots start one record length into the file: with length L the first covers
  // L to 2L - 1 and counts only if the end is at least 2L - 1.
  std::memcpy(&logical_end, data.data() + 28, 4);
  const size_t length = sizeof(CardRecord);
  for (size_t p = length; p + length <= data.size() && p + length - 1 <= size_t(logical_end);
       p += length) {
    std::string record = data.substr(p, length);
    // Test cards start with "W", so a slot that starts with 0xFF is not one of them.
    if (uint8_t(record[0]) == 0xFF || known.count(record)) continue;
    CardRecord card;
    std::memcpy(&card, record.data(), length);
    mixed.insert(card_key_of(card));
  }
  return mixed;
}

// Keys from before and after the change, each once, so that exact reads also notice a deleted card
// that is still there.
std::vector<std::string> change_keys(const ChangeCase& change) {
  std::vector<std::string> keys;
  for (auto& kv : base_cards()) keys.push_back(kv.first);
  for (auto& kv : changed_cards(change))
    if (std::find(keys.begin(), keys.end(), kv.first) == keys.end()) keys.push_back(kv.first);
  return keys;
}

// Runs f in a child, so that a crash while reading a damaged set becomes a text for the caller
// instead of ending the tests. The byte 1 marks where the result starts: if f prints "x" and
// returns "ok", the output is "x", the mark, "ok", and only "ok" is returned.
std::string in_child(const std::function<std::string()>& f) {
  ChildRun r = ts_run_in_child([&] {
    std::string result = "\x01" + f();
    // write() bypasses the stdio buffer. What f printed has to go out first, or it would land
    // after the mark and be taken for part of the result.
    std::fflush(stdout);
    return write(1, result.data(), result.size()) < 0 ? 1 : 0;
  });
  std::string text = r.output;
  size_t mark = text.find('\x01');
  if (r.status == 0 && mark != std::string::npos) return text.substr(mark + 1);
  std::string how = r.signal == 0 ? "exit status " + std::to_string(r.status)
                                  : "signal " + std::to_string(r.signal);
  while (!text.empty() && (text[0] == '\n')) text.erase(0, 1);
  return "the reader stopped (" + how + "): " + text + "\n";
}

#include "cs_check.h"

// Runs the check in this process with descriptor 1 pointed at a scratch file, then reads the lines
// back. Each line that starts with "file " also gives a kind, its message with the figures
// blanked, so the same fault at two places counts as one kind.
CheckResult check_set(const std::string& dir) {
  // Text still buffered would otherwise end up in the scratch file; the flush after the check
  // likewise gets its output there before descriptor 1 is put back.
  std::fflush(stdout);
  char name[] = "/tmp/cardset-check-XXXXXX";
  int fd = mkstemp(name);
  int saved = dup(1);
  dup2(fd, 1);
  int status = cs_check({dir});
  std::fflush(stdout);
  dup2(saved, 1);
  close(saved);
  close(fd);
  CheckResult r{status, {}, ""};
  std::ifstream in(name);
  std::string line;
  while (std::getline(in, line)) {
    r.output += line + "\n";
    if (line.compare(0, 5, "file ") != 0) continue;
    std::string text = line.substr(line.find("): ") + 3), kind;
    // Numbers and keys (upper-case hexadecimal) become "#".
    auto hex = [](char c) {
      return std::isdigit(static_cast<unsigned char>(c)) || (c >= 'A' && c <= 'F');
    };
    for (size_t i = 0; i < text.size(); ++i) {
      size_t j = i;
      bool digit = false;
      if (i == 0 || !std::isalnum(static_cast<unsigned char>(text[i - 1])))
        for (; j < text.size() && hex(text[j]); ++j)
          digit |= std::isdigit(static_cast<unsigned char>(text[j])) != 0;
      bool word_end = j == text.size() || !std::isalnum(static_cast<unsigned char>(text[j]));
      // Only a whole word is replaced, and it needs a digit or at least four characters: "128",
      // "0A1F" and "DEAD" become "#", while "BAD", "x12" and "12th" stay.
      if (j > i && word_end && (digit || j - i >= 4)) {
        kind += '#';
        // The loop's own step then moves to the character after the word.
        i = j - 1;
      } else {
        kind += text[i];
      }
    }
    r.kinds.push_back(kind);
  }
  unlink(name);
  return r;
}

// Matches parts of the message, so a change to the wording of the check must be followed here, or
// such damage would pass as repairable.
bool repairable_kind(const std::string& kind) {
  for (const char* lasting : {"logical end", "physical end", "cannot be read", "record length"})
    if (kind.find(lasting) != std::string::npos) return false;
  return true;
}

// A status above 1 means the check did not run; findings alone are no problem unless their kind is
// a lasting one. Kinds are added to findings, which is not emptied first.
std::string check_leftovers(const std::string& dir, std::set<std::string>* findings) {
  CheckResult c = check_set(dir);
  if (c.status > 1) return "check cannot run:\n" + c.output;
  std::string problems;
  for (const std::string& k : c.kinds) {
    if (!repairable_kind(k)) problems += "check finds lasting damage: " + k + "\n";
    findings->insert(k);
  }
  return problems;
}

// Returns the findings as marked lines, since a result from in_child() is a single text;
// take_findings() sorts them out again on the other side.
std::string check_findings(const std::string& dir, std::string* problems) {
  CheckResult c = check_set(dir);
  std::string lines;
  if (c.status > 1) *problems += "check cannot run:\n" + c.output;
  for (const std::string& k : c.kinds) {
    lines += "finding: " + k + "\n";
    if (!repairable_kind(k)) *problems += "check finds lasting damage: " + k + "\n";
  }
  return lines;
}

// Moves the "finding: " lines into the set and returns the rest, so an empty return means no
// problem. From "finding: key # twice" and "rebuild fails" it keeps "key # twice" and returns the
// second line.
std::string take_findings(const std::string& result, std::set<std::string>* findings) {
  std::string rest;
  size_t at = 0;
  while (at < result.size()) {
    size_t end = result.find('\n', at);
    if (end == std::string::npos) end = result.size();
    std::string line = result.substr(at, end - at);
    if (line.compare(0, 9, "finding: ") == 0)
      findings->insert(line.substr(9));
    else
      rest += line + "\n";
    at = end + 1;
  }
  return rest == "\n" ? "" : rest;
}

// Unless strict, only what rebuild leaves counts. A rewrite to a new key
// still in flight may leave its card under both keys, before and after
// repair; everything else must read as before or after the change.
std::string judge_set(const std::string& dir, const ChangeCase& change, bool acknowledged,
                      bool strict, int batches_done) {
  std::string problems;
  CardMap actual;
  std::string error;
  // A torn card: refused by reads, found by check, recovered by rebuild.
  std::set<std::string> refused, mixed = mixed_records(dir, change);
  // Reads as a user would.
  auto state = [&](const char* how, bool read_ok, const std::set<std::string>& may_miss) {
    // The order decides: a failed read first, then the allowed double card, then before or after.
    // An acknowledged change gets no such allowance and must match the set after it exactly, even
    // where a card may be missing.
    if (!read_ok)
      problems += std::string(how) + " fail: " + error + "\n";
    else if (!acknowledged && rewrite_both(actual, change))
      return;
    else if (std::string d = before_or_after(actual, change, may_miss, batches_done); !d.empty())
      problems += std::string(how) + ": " + d + "\n";
    else if (acknowledged && actual != changed_cards(change))
      problems += std::string(how) + ": the acknowledged change is lost\n";
  };
  if (strict) {
    // refused is filled by the read in the same call. It is passed by reference, so the checks see
    // the filled set whatever the order in which the arguments are evaluated.
    state("exact reads", read_keys(dir, change_keys(change), &actual, &error, &refused), refused);
    // Stepping stops at a refused card.
    if (refused.empty()) state("reads in key order", read_set(dir, &actual, &error), {});
  }
  // A refusal is right only if the data file really holds a mixed record of that key.
  for (const std::string& k : refused)
    if (!mixed.count(k)) problems += "a read refuses " + key_text(k) + ", a whole card\n";
  // The check has to come before the rebuild, which changes the very state it is to describe.
  std::string findings = check_findings(dir, &problems);
  if (!mixed.empty() && findings.empty())
    problems +=
        "check calls the set clean, with a mixed card of key " + key_text(*mixed.begin()) + "\n";
  if (cs_rebuild({dir}) != 0) {
    problems += "rebuild fails\n";
  } else {
    // A mixed card leaves the set, into the recovery file.
    bool recovery = false;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      if (e.path().filename().string().rfind("RECOVERED-", 0) != 0) continue;
      recovery = true;
      // Removed so that judging the same folder again does not take this file for a new recovery.
      std::filesystem::remove(e.path());
    }
    // Mixed cards may be missing only if a recovery file was written; without one they must still
    // read.
    state("after rebuild, reads in key order", read_set(dir, &actual, &error),
          recovery ? mixed : std::set<std::string>{});
    if (CheckResult c = check_set(dir); c.status != 0)
      problems += "not clean after rebuild:\n" + c.output;
    if (!mixed_records(dir, change).empty()) problems += "a mixed card is left after rebuild\n";
  }
  return findings + problems;
}

// Without ORVANE_SOURCE_DIR the path is relative and assumes a working folder directly below the
// source tree.
std::string fixture_path(const char* name) {
  const char* src = std::getenv("ORVANE_SOURCE_DIR");
  return std::string(src ? src : "..") + "/tests/cardset/fixtures/" + name;
}

// Gives one line for each filled field and extended item, so sets can be compared by content. The
// stamps are left out, so the same contacts stored at another time compare equal. As a set it
// drops order and repeats: a fact that two cards share appears once.
std::set<std::string> contact_facts(const std::string& dir) {
  std::set<std::string> out;
  // EXPECT is used because ASSERT needs a function that returns void.
  EXPECT_EQ(isam_open((dir + "/ORVANE.DDL").c_str()), 0);
  static CardRecord card;  // outlives the calls, as the engine keeps its address
  CardExt ext;
  for (int r = isam_read_first(CARD_INDEX, &card); r == 0; r = isam_read_next(CARD_INDEX, &card)) {
    EXPECT_EQ(card_ext_read(&card, &ext), 0);
    for (int f = 0; f < CARD_FIELD_COUNT; ++f)
      if (f != CF_DATE && f != CF_TIME && !card_field_utf8(card, f).empty())
        out.insert(std::string(card_fields[f].name) + "=" + card_field_utf8(card, f));
    for (const CardExtItem& i : ext.items)
      out.insert(std::string(card_ext_tag_name(i.tag)) + (i.type.empty() ? "" : " " + i.type) +
                 ": " + i.value);
  }
  EXPECT_EQ(isam_close(), 0);
  return out;
}
