// The export loop: every card of the open set in key order to one stream,
// and the export to a named file that never leaves a partial file behind.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "extract.h"
#include "isam.h"

int xtr_read_first(CardRecord* card) {
    if (isam_lock(2) == 0 && isam_read_first(CARD_INDEX, card) == 0) isam_lock(0);
    return isam_error;
}

int xtr_read_next(CardRecord* card) {
    if (isam_lock(2) == 0 && isam_read_next(CARD_INDEX, card) == 0) isam_lock(0);
    return isam_error;
}

int xtr_export_stream(int layout, FILE* out, CardRecord* card) {
    if (xtr_card_size(layout) == 0) return XTR_BAD_LAYOUT;
    int result = XTR_OK;
    for (;;) {
        if (xtr_write_card(layout, *card, out) != XTR_OK) {
            result = XTR_WRITE_FAILED;
            break;
        }
        int read = xtr_read_next(card);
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
    isam_lock(0);
    isam_error = error;
    isam_error_file = error_file;
    errno = saved_errno;

    if (result == XTR_OK && (xtr_write_end(out) != XTR_OK || std::fflush(out) != 0))
        result = XTR_WRITE_FAILED;
    return result;
}

int xtr_export_file(int layout, const char* param_path, const char* path, CardRecord* card) {
    if (xtr_card_size(layout) == 0) return XTR_BAD_LAYOUT;
    // Replacing a file of the set would destroy the cards while they are read.
    if (xtr_is_set_file(param_path, path)) return XTR_CANNOT_CREATE;
    FILE* out = std::fopen(path, "wb");
    if (out == nullptr) return XTR_CANNOT_CREATE;

    struct stat st;
    bool regular = fstat(fileno(out), &st) == 0 && S_ISREG(st.st_mode);
    int result = xtr_export_stream(layout, out, card);
    // Done only when the file is on disk: a full disk or a failing device may
    // report itself no earlier than here.
    if (result == XTR_OK && regular && fsync(fileno(out)) != 0) result = XTR_WRITE_FAILED;
    int saved_errno = errno;
    if (std::fclose(out) != 0 && result == XTR_OK) {
        result = XTR_WRITE_FAILED;
        saved_errno = errno;
    }
    // Only a regular file is ours to remove; a device or a pipe is left alone.
    if (result != XTR_OK && regular) unlink(path);
    errno = saved_errno;
    return result;
}
