// The export loop: every card of the open set in key order to one stream,
// and the export to a named file that replaces it only once complete.
#include <cerrno>

#include "extract.h"
#include "isam.h"
#include "out_file.h"

// No change follows these reads: the engine's scan takes no record locks, so
// an export neither waits for nor fails on a card another program holds.
int xtr_read_first(CardRecord* card) { return isam_scan_first(CARD_INDEX, card); }

int xtr_read_next(CardRecord* card) { return isam_scan_next(CARD_INDEX, card); }

int xtr_export_stream(int layout, FILE* out, CardRecord* card, XtrReadNext read_next) {
  if (xtr_card_size(layout) == 0) return XTR_BAD_LAYOUT;
  int result = XTR_OK;
  for (;;) {
    if (xtr_write_card(layout, *card, out) != XTR_OK) {
      result = XTR_WRITE_FAILED;
      break;
    }
    int read = read_next(card);
    if (read == ERR_NOT_FOUND) break;  // past the last card: the normal end
    if (read != 0) {
      result = XTR_READ_FAILED;
      break;
    }
  }
  // A failed read may have left its record locked; release it, but keep the
  // read's code and a failed write's errno for the caller.
  int16_t error = isam_error, error_file = isam_error_file;
  int saved_errno = errno;
  isam_lock(ISAM_LOCK_OFF);
  isam_error = error;
  isam_error_file = error_file;
  errno = saved_errno;

  if (result == XTR_OK && (xtr_write_end(out) != XTR_OK || std::fflush(out) != 0))
    result = XTR_WRITE_FAILED;
  return result;
}

int xtr_export_file(int layout, const char* param_path, const char* path, CardRecord* card,
                    XtrReadNext read_next) {
  if (xtr_card_size(layout) == 0) return XTR_BAD_LAYOUT;
  // Replacing a file of the set would destroy the cards while they are read.
  if (xtr_is_set_file(param_path, path)) return XTR_CANNOT_CREATE;
  XtrOutFile out;
  if (xtr_out_open(&out, path) != 0) return XTR_CANNOT_CREATE;
  int result = xtr_export_stream(layout, out.stream, card, read_next);
  if (result != XTR_OK)
    xtr_out_abandon(&out);
  else if (xtr_out_commit(&out) != 0)
    result = XTR_WRITE_FAILED;
  return result;
}
