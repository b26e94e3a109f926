// Output files that replace their name only once complete: written under a
// scratch name beside the final one, synced, renamed over it, and the folder
// synced, so a failed write leaves the old file exactly as it was and a link
// planted at the name is replaced, never written through.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <string>

// Creates a new file in the folder dir_fd (AT_FDCWD: the working directory)
// under a fresh name made from base (".BASE.XXXXXX"), with O_EXCL and
// O_NOFOLLOW, so nothing that is there already, a link least of all, is ever
// opened. Mode as given, less the umask. The descriptor, or -errno; the name
// made in *name.
int xtr_create_beside(int dir_fd, const std::string& base, mode_t mode, std::string* name);

// Removes what xtr_create_beside left for base in dir_fd when the program
// that made it was killed: only for a caller that knows no other program is
// writing there. Folders are left alone; links are removed, not followed.
void xtr_remove_left_beside(int dir_fd, const std::string& base);

// fsync of a folder, so that the names made in it survive a power cut; 0 or -errno.
int xtr_sync_dir(int dir_fd);

// One output file being written.
struct XtrOutFile {
  std::string path;     // the name it gets
  std::string scratch;  // the name it is written under; empty when written in place
  int dir_fd = -1;      // the folder of path
  FILE* stream = nullptr;
};

// Opens the output for path. A terminal, a pipe or a device (also through a
// link) is written in place, as standard output would be; any other name gets
// a new file beside it, with the permission bits of the regular file it is to
// replace. 0, or -errno (errno set too) with nothing made.
int xtr_out_open(XtrOutFile* out, const char* path);

// Flushes and syncs the written file, renames it over path and syncs the
// folder; 0, or -errno (errno set too) with the old file left as it was.
// The output is closed either way.
int xtr_out_commit(XtrOutFile* out);

// Closes the output and removes the file written beside path; the old file
// stays as it was. Keeps errno.
void xtr_out_abandon(XtrOutFile* out);
