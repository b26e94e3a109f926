// Rebuild's choice of the live records that the new indexes take, and the
// recovery file for the others.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The record slots of one data file up to its logical end, sorted out.
struct RebuildSlots {
    int16_t data_file = -1;
    std::vector<int32_t> keep;        // live records the new indexes take
    std::vector<int32_t> recover;     // live records to the recovery file, then freed
    std::vector<int32_t> free_slots;  // marked deleted (or never written)
    std::vector<std::string> notes;   // why each record is recovered, for the terminal
};

// Sorts the slots of data file d against its indexes as they are now, before
// the new ones replace them:
// - a live record is reached when, in one of its indexes, the key it builds
//   leads to it. A write order that keeps every card reached by a key it
//   carries, from the first write of a rewrite to the last, leaves only two
//   kinds of live record that no index reaches: an add cut off before its
//   key went in, and a delete cut off after its keys went out. Neither was
//   acknowledged, and the key may since have been added and deleted again
//   by others, so such a record is recovered, never indexed again.
// - live records that collide in a unique index: the one that index reaches
//   by the key wins; the others are recovered.
// - an index whose nodes are damaged, or that leads to none of the records
//   with a key in it (lost), cannot say what it reaches: there every
//   record with a key counts as reached, and among colliding records the
//   first in the file wins unless the index leads to another.
// A record that builds no key in any index is kept. 0 or an engine code.
int16_t rebuild_sort_slots(int16_t d, RebuildSlots* out);

// Writes the records of every slots' `recover` to a new file
// RECOVERED-YYYYMMDD-HHMMSS.csv (cards in the columns of the CSV export, other
// records as file, position and bytes in hexadecimal) in the set's
// directory (beside the parameter file param), flushed with the directory,
// and reports it on standard output. *path gets its name ("" when there is
// nothing to recover). "" when done, else a text saying why not.
std::string rebuild_write_recovery(const std::vector<RebuildSlots>& slots, const std::string& param,
                                   std::string* path);

// Counts the recovered records among the free slots (kept in ascending
// order), for the relinking of the free chain to mark them deleted.
void rebuild_free_recovered(RebuildSlots* slots);
