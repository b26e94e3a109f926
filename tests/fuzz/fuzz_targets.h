// Entry functions of the fuzz targets: each takes one input of arbitrary
// bytes. libFuzzer calls them in the fuzz build; the replay test calls them
// with the saved corpus in the normal test build.
#pragma once

#include <cstddef>
#include <cstdint>

// The parameter-file reader: the bytes are ORVANE.DDL beside a valid card set.
int fuzz_param(const uint8_t* data, size_t size);
// check on a card set whose data and index files are the bytes: a 4-byte
// little-endian length of the data file, the data file, then the index file.
int fuzz_check(const uint8_t* data, size_t size);
// add, rewrite, delete and both walks on a card set whose data and index
// files are the bytes, laid out as for fuzz_check.
int fuzz_records(const uint8_t* data, size_t size);
// import of the bytes as a CSV file (cards are built, not stored).
int fuzz_import(const uint8_t* data, size_t size);

// Puts the card set of an input (a 4-byte little-endian length of the data
// file, the data file, then the index file) into the work directory, with
// the parameter and lock files as made; false when the input is too short.
bool fuzz_put_card_files(const uint8_t* data, size_t size);

// The directory the targets work in, made once with a valid empty card set
// (its files kept as *.orig to start each input from).
const char* fuzz_work_dir();
