// The export loop: every card of the open set in key order to one stream,
// and the export to a named file that never leaves a partial file behind.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "extract.h"
#include "isam.h"

// No change follows these reads: their locks are shared, so exports beside
// each other never collide, and a writer's lock is waited for.
int xtr_read_first(CardRecord* card) {
    if (isam_lock(ISAM_LOCK_READ) == 0 && isam_read_first(CARD_INDEX, card) == 0) isam_lock(0);
    return isam_error;
}

int xtr_read_next(CardRecord* card) {
    if (isam_lock(ISAM_LOCK_READ) == 0 && isam_read_next(CARD_INDEX, card) == 0) isam_lock(0);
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

namespace {

// Leaves nothing of a failed export behind. Only a regular file is ours to
// empty; a device or a pipe is left alone. The name is removed only when it
// is the file itself: a symbolic link is the user's and stays, pointing to
// the emptied file.
void discard_partial(const char* path, int fd, const struct stat& written) {
    if (fd >= 0) (void)!ftruncate(fd, 0);
    struct stat named;
    if (lstat(path, &named) == 0 && named.st_dev == written.st_dev && named.st_ino == written.st_ino)
        unlink(path);
}

}  // namespace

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
    // A second descriptor outlives the stream, so a failed export can still be
    // emptied after fclose has given up on what it had buffered.
    int fd = regular ? dup(fileno(out)) : -1;
    if (std::fclose(out) != 0 && result == XTR_OK) {
        result = XTR_WRITE_FAILED;
        saved_errno = errno;
    }
    if (result != XTR_OK && regular) discard_partial(path, fd, st);
    if (fd >= 0) close(fd);
    errno = saved_errno;
    return result;
}
