// Whether a path names one of the files of the open card file set. Files
// are compared by device and inode, so another spelling of the same name, a
// link or a symbolic link to it is recognised as well.
#include <fcntl.h>
#include <sys/stat.h>

#include "engine.h"
#include "extract.h"

namespace {

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// path relative to the directory dir_fd (AT_FDCWD: the working directory).
bool same_file(const struct stat& a, int dir_fd, const char* path) {
    struct stat b;
    return path != nullptr && path[0] != '\0' && fstatat(dir_fd, path, &b, 0) == 0 &&
           same_file(a, b);
}

}  // namespace

int xtr_is_set_file(const char* param_path, const char* path) {
    struct stat target;
    if (stat(path, &target) != 0) return 0;  // not there yet: nothing to overwrite
    if (same_file(target, AT_FDCWD, param_path)) return 1;
    // The data and index files: by their open descriptor, or by their name,
    // which the parameter file gives relative to its own directory. Members
    // share their host's file and carry no name of their own.
    for (int16_t n = 0; eng_files != nullptr && n < eng_file_count; ++n) {
        const FileControl& entry = eng_files[n];
        if (entry.open_state == 'n' || entry.header.member_number != 0) continue;
        struct stat open_file;
        if (entry.handle >= 0 && fstat(entry.handle, &open_file) == 0 && same_file(target, open_file))
            return 1;
        if (same_file(target, eng_dir_fd, entry.name)) return 1;
    }
    return 0;
}
