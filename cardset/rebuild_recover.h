// The recovery file of rebuild, for the live records that the new indexes
// do not take (adm_sort_slots sorts them out).
#pragma once

#include <string>
#include <vector>

#include "isam_admin.h"

// Writes the records of every slots' `recover` to a new file
// RECOVERED-YYYYMMDD-HHMMSS.csv (cards in the columns of the CSV export, other
// records as file, position and bytes in hexadecimal) in the set's
// directory (beside the parameter file param), flushed with the directory,
// and reports it on standard output. *path gets its name ("" when there is
// nothing to recover). "" when done, else a text saying why not.
std::string rebuild_write_recovery(const std::vector<AdmSlots>& slots, const std::string& param,
                                   std::string* path);

// Writes whole contacts (vCard text) to a new RECOVERED-YYYYMMDD-HHMMSS.vcf
// beside the parameter file, flushed with its folder. "" and *path when
// done, else a text saying why not.
std::string rebuild_write_contacts(const std::string& text, const std::string& param,
                                   std::string* path);

// The extended records of the rebuilt set that no card picks, or that
// cannot be read whole, written as contacts to a RECOVERED-….vcf file and
// removed; the marks that cut-off changes left out put back. Reported on
// standard output. "" when done (or nothing to do), else why not.
std::string rebuild_extended(const std::string& param);

// Counts the recovered records among the free slots (kept in ascending
// order), for the relinking of the free chain to mark them deleted.
void rebuild_free_recovered(AdmSlots* slots);
