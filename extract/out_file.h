// Output files that replace their name only once complete: written under a
// scratch name beside the final one, synced, renamed over it, and the folder
// synced, so a failed write leaves the old file exactly as it was and a link
// planted at the name is replaced, never written through.
#pragma once

#include <cstdio>
#include <string>

#include "isam_admin.h"

// One output file being written.
struct XtrOutFile {
  std::string path;     // the name it gets
  AdmReplace file;      // the file written beside it; fd -1 when written in place
  int64_t written = 0;  // bytes the stream has handed to the file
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
