// The card program's cost per key, measured in-process on the in-memory
// display, so screen work does not hide behind disk work.
#pragma once

#include <string>

// Makes a set of n cards under work_dir with cardset and measures µs of CPU
// per key for Space, a search, an add, a list page and a find; adds its
// rows to the report.
void bench_card_program(const std::string& cardset, const std::string& work_dir, long n);
