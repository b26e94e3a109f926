// Export of the card file to text: the Ascii, Comma and Mail layouts of one
// card, and the loop that writes every card of the open set in key order.
// Needs only the card record and the engine, so shell tools can link it too.
#pragma once

#include <cstddef>
#include <cstdio>

#include "card_record.h"

// The three layouts. Every line ends in CR LF; each field is written over its
// whole width (width - 1 bytes of the record), nothing trimmed or quoted.
enum XtrLayout {
  XTR_ASCII = 1,  // fields 1-17, one per line, then a blank line
  XTR_COMMA = 2,  // fields 1-17 on one line, separated by ","
  XTR_MAIL = 3,   // fields 1-9 (name and address), one per line, then a blank line
};

// Bytes one card takes in each layout, and the largest of them.
constexpr size_t XTR_ASCII_CARD_SIZE = 315;
constexpr size_t XTR_COMMA_CARD_SIZE = 297;
constexpr size_t XTR_MAIL_CARD_SIZE = 161;
constexpr size_t XTR_MAX_CARD_SIZE = XTR_ASCII_CARD_SIZE;

// Results of the export calls.
constexpr int XTR_OK = 0;
constexpr int XTR_NO_CARDS = 1;  // the first read found no card or failed (isam_error says which)
constexpr int XTR_CANNOT_CREATE = 2;  // the output cannot be created, or names a file of the set
constexpr int XTR_WRITE_FAILED = 3;   // a write, the flush or the close failed (errno kept)
constexpr int XTR_READ_FAILED =
    4;  // a later read failed with something other than the end of the index
constexpr int XTR_BAD_LAYOUT = 5;

// Bytes of one card in the layout (0 for an unknown layout).
size_t xtr_card_size(int layout);

// Formats the card into out (at least XTR_MAX_CARD_SIZE bytes); returns the
// number of bytes, or 0 for an unknown layout.
size_t xtr_format_card(int layout, const CardRecord& card, char* out);

// Writes the card to out in the layout: XTR_OK, XTR_WRITE_FAILED or XTR_BAD_LAYOUT.
int xtr_write_card(int layout, const CardRecord& card, FILE* out);

// The CR LF that ends every export file, after the last card.
int xtr_write_end(FILE* out);

// The reads of an export, on the card index: the engine's scan, which locks
// no record (isam_scan_first/next). 0, or isam_error.
int xtr_read_first(CardRecord* card);
int xtr_read_next(CardRecord* card);
// A next-read for the export loop: xtr_read_next, or one that steps over
// what it cannot read.
using XtrReadNext = int (*)(CardRecord* card);

// Writes the card in *card (already read with xtr_read_first) and every card
// after it in key order, then the final CR LF, and flushes; releases any
// record lock the last read left. XTR_OK at the end of the index. On
// XTR_WRITE_FAILED (errno kept) or XTR_READ_FAILED (isam_error kept) the
// stream holds the cards written so far and no final CR LF.
int xtr_export_stream(int layout, FILE* out, CardRecord* card,
                      XtrReadNext read_next = xtr_read_next);

// 1 when path names the parameter file param_path or a data or index file of
// the open set (the same file by device and inode, whatever the spelling);
// else 0. A path that does not exist yet names none of them.
int xtr_is_set_file(const char* param_path, const char* path);

// A whole export to a file: path is checked against the set's files, and the
// cards (from the one in *card, read with xtr_read_first) are written to a new
// file beside it that replaces path only once complete and synced (see
// out_file.h); on any failure path is left exactly as it was.
// XTR_OK, XTR_CANNOT_CREATE, XTR_WRITE_FAILED or XTR_READ_FAILED.
int xtr_export_file(int layout, const char* param_path, const char* path, CardRecord* card,
                    XtrReadNext read_next = xtr_read_next);
