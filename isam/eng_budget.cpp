// The budget of open handles: use stamps with their wrap rule, and the
// virtual close of the least recently used file.
#include "engine.h"
#include "os.h"

uint16_t eng_lru_touch(FileControl* entry) {
  FileControl* host = eng_host(entry);
  if (host->mode & OPEN_PERMANENT) return 0;
  // The oldest host stamp becomes 1 at a wrap.
  return eng_lru_next(
      eng_lru_clock, eng_files, eng_file_count, entry,
      [](FileControl& e) -> uint16_t& { return e.use_stamp; },
      [](const FileControl& e) { return e.header.member_number < 1; });
}

int16_t eng_close_lru() {
  for (;;) {
    int16_t best = -1;
    for (int16_t n = 0; n < eng_file_count; ++n) {
      const FileControl& e = eng_files[n];
      // File 0 carries every region lock, and a file whose sync failed keeps
      // its descriptor so that it goes on refusing changes.
      if (n == 0 || e.use_stamp == 0 || e.open_state != OPEN_STATE_OPEN ||
          e.header.member_number >= 1 || (e.mode & OPEN_PERMANENT) || e.hold_count != 0 ||
          e.sync_failed)
        continue;
      if (best < 0 || e.use_stamp <= eng_files[best].use_stamp) best = n;
    }
    if (best < 0) return 0;
    FileControl* host = &eng_files[best];
    // Unflushed writes reach the disk first, so no write error is lost with
    // the descriptor.
    if (host->written) {
      host->written = false;
      if (int rc = os_file_ops->sync(host->handle); rc != 0) {
        host->sync_failed = true;
        host->sync_cause = eng_cause_of(rc);
        continue;
      }
    }
    if (eng_close_file(best, host->mode) != 0) return 0;
    host->use_stamp = 0;
    for (int16_t k = 0; k <= host->header.member_count; ++k)
      host[k].open_state = OPEN_STATE_VIRTUAL;
    return 1;
  }
}
