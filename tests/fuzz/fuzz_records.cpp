// Fuzz target: the record operations on arbitrary bytes in the card data and
// index files: both walks, the export scan, adds, rewrites (same key and a
// new key) and a delete. Damage in the files must come back as an error code, never as a
// fatal stop, a crash or a walk without end.
#include <cstdlib>
#include <cstring>
#include <string>

#include "cardfile.h"
#include "fuzz_targets.h"
#include "isam.h"

namespace {

// Steps of one walk: more cards than a set of the fuzzer's sizes can hold.
constexpr int WALK_LIMIT = 400;

CardRecord card_with(uint16_t number, char mark) {
  CardRecord c;
  std::memset(&c, ' ', sizeof c);
  c.record_flag = 0;
  std::memcpy(c.last_name, "FUZZ", 4);
  std::memcpy(c.first_name, "CARD", 4);
  c.card_number = number;
  c.card_type = 'D';
  c.notes_1[0] = mark;
  return c;
}

void walk(bool forward, int16_t lock_mode) {
  static CardRecord card;
  isam_lock(ISAM_LOCK_OFF);
  isam_lock(lock_mode);
  int rc = forward ? isam_read_first(CARD_INDEX, &card) : isam_read_last(CARD_INDEX, &card);
  int steps = 0;
  for (; rc == 0 && steps < WALK_LIMIT; ++steps)
    rc = forward ? isam_read_next(CARD_INDEX, &card) : isam_read_prev(CARD_INDEX, &card);
  if (rc == 0) std::abort();  // every step gave a card further in key order: a ring
  isam_lock(ISAM_LOCK_OFF);
}

// The export scan, which locks nothing and goes on past a card it cannot
// read: it ends at the end of the index or at a leaf it cannot read.
void scan() {
  static CardRecord card;
  int rc = isam_scan_first(CARD_INDEX, &card);
  int steps = 0;
  for (; rc != ERR_NOT_FOUND && rc != ERR_NO_CURRENT && steps < WALK_LIMIT; ++steps)
    rc = isam_scan_next(CARD_INDEX, &card);
  if (steps == WALK_LIMIT) std::abort();  // a scan without end
}

}  // namespace

int fuzz_records(const uint8_t* data, size_t size) {
  if (!fuzz_put_card_files(data, size)) return 0;
  std::string dir = fuzz_work_dir();
  if (isam_open((dir + "/ORVANE.DDL").c_str()) != 0) return 0;

  walk(true, ISAM_LOCK_READ);
  walk(false, 2);
  scan();
  // The engine keeps the address of the current record: these stay put.
  static CardRecord added[3], current, changed;
  isam_lock(ISAM_LOCK_ON_CHECKED);
  for (int i = 0; i < 3; ++i) {
    added[i] = card_with(uint16_t(7 + 1000 * i), 'a');
    isam_add_record(CARD_DATA_FILE, &added[i]);
  }
  isam_lock(ISAM_LOCK_OFF);
  isam_lock(ISAM_LOCK_ON_CHECKED);
  if (isam_read_first(CARD_INDEX, &current) == 0) {
    changed = current;
    changed.notes_1[0] = 'r';
    isam_rewrite_record(CARD_DATA_FILE, &changed);  // the same key
    current = changed;
    changed.card_number = uint16_t(changed.card_number + 1);
    isam_rewrite_record(CARD_DATA_FILE, &changed);  // a new key
  }
  isam_lock(ISAM_LOCK_OFF);
  isam_lock(ISAM_LOCK_ON_CHECKED);
  if (isam_read_last(CARD_INDEX, &current) == 0) isam_delete_record(CARD_DATA_FILE);
  isam_lock(ISAM_LOCK_OFF);
  walk(true, 2);
  isam_close();
  return 0;
}
