// The shell tool's commands for moving cards in and out of a set and for its
// indexes: import, export, rebuild and stats.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cardfile.h"

int cs_import(const std::vector<std::string>& args);
int cs_export(const std::vector<std::string>& args);
int cs_rebuild(const std::vector<std::string>& args);
int cs_stats(const std::vector<std::string>& args);

// DIR/ORVANE.DDL, or ORVANE.DDL for an empty DIR.
std::string cs_param_path(const std::string& dir);
// "isam error N (file M)" for the last failed engine call.
std::string cs_isam_text();

// The import proper: reads text (the contents of file) and hands each card to
// store, which returns 0 or isam_error. Refused lines are reported on stderr
// and counted. CS_OK, or CS_FAILED when the header row is wrong or store
// fails (the import stops there).
int cs_import_text(const std::string& file, std::string_view text, int (*store)(CardRecord*),
                   long* added, long* refused);
