// The files cardset rebuild makes: new index files beside the old ones that
// take the old ones' owner, group and mode, and index files made again from
// the parameter file when they are missing or cannot be read.
#pragma once

#include <string>

#include "isam_admin.h"

// A new file in the folder dir_fd, under a fresh name beside name (made with
// O_EXCL and O_NOFOLLOW, so a file or link planted there is never opened),
// held exclusively as the engine holds its files, with the owner, group and
// permission bits of the file open as like_fd. The descriptor, or -errno; the
// file to commit or abandon in *file; what a killed rebuild left beside name is removed
// first, so the caller must hold the set alone. *warning says what of the old file's ownership
// could not be kept (empty when all of it was).
int cs_scratch_like(int dir_fd, const std::string& name, int like_fd, AdmReplace* file,
                    std::string* warning);

// The whole of a new file named name in the folder dir_fd, in place of what
// is there: written beside it as cs_scratch_like makes it (the rights of
// like_fd) and put in place by adm_replace_commit. 0 or -errno, as that gives.
int cs_put_file_like(int dir_fd, const std::string& name, int like_fd, const void* bytes,
                     size_t length, std::string* warning);

// When isam_open of param failed because an index file is missing or cannot
// be read (isam_error and isam_error_file say which), makes that index file
// again, empty, from the parameter file, replacing what is there. 1 when it
// did (*said: what it did, for the user), 0 when the failure is not one of
// those, -1 after a message when making it failed.
int cs_make_lost_index(const std::string& param, std::string* said);
