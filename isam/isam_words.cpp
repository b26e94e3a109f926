// Every result code of the engine in words: a sentence for logs and the
// shell tools, and a few words that fit a 23-column message line.
#include "isam.h"

#include <cstring>

namespace {

// One row of the table: a code with its two texts. Both pointers refer to string literals, which
// last as long as the program, so nobody frees them. A row that left out its last text would still
// compile and hold a null pointer there, so each row has to give both.
struct CodeWords {
  int16_t code;
  const char* long_form;
  // The pointer type takes a text of whatever length, so a new one has to be counted by hand:
  // "Changed by another user" has 23 characters and fills the 23-column line exactly.
  const char* short_form;  // at most ISAM_SHORT_WORDS characters
};

// Rows may stand in any order, since words_of compares codes and does not index by them; were a
// code entered twice, only its first row would be seen. The array takes its size from its rows, so
// a new code needs just a new row. Limits named in the texts (64 bytes, 40 files, 10 indexes, 3
// segments, 32 records) are plain words: a change of such a limit in the engine has to be repeated
// here by hand.
const CodeWords code_words[] = {
    {0, "no error", "Done"},
    {ERR_DUPLICATE_KEY, "a record with the same key exists", "Key already in use"},
    {ERR_KEY_OTHER_RECORD, "the key to remove belongs to another record", "Key of another record"},
    {ERR_KEY_NOT_FOUND, "the key to remove is not in the index", "Key not in the index"},
    {ERR_DUPLICATES_NEED_POSITION, "a key is to be removed without its record position",
     "Key needs its position"},
    {ERR_NO_MEMORY, "not enough memory for the engine's tables", "Out of memory"},
    {ERR_BAD_SIZES, "the parameter file asks for too few node buffers or files",
     "Bad buffer sizes"},
    {ERR_OPEN_FAILED, "a file of the set cannot be opened", "File cannot be opened"},
    {ERR_BAD_FILE_TYPE, "a file's header names an unknown file type", "Unknown file type"},
    {ERR_FILE_MARKED, "a file's header is marked as not in order", "File marked in header"},
    {ERR_FILE_MARKED_C, "a file's header is marked 'c'", "File marked 'c'"},
    {ERR_BAD_FILE_NUMBER, "a file number outside the set", "Bad file number"},
    {ERR_MEMBER_FILE, "an index member's header or number is wrong", "Bad index member"},
    {ERR_CLOSE_FAILED, "a file cannot be closed", "File cannot be closed"},
    {ERR_NOT_OPEN, "the file is not open", "File not open"},
    {ERR_KEY_NULL_POSITION, "a key is to be added for record position 0", "Key for no record"},
    {ERR_NULL_POSITION, "record position 0 was given", "No record position"},
    {ERR_BEYOND_END, "a record position lies beyond the end of its file", "Past the end of file"},
    {ERR_BAD_FREE_CHAIN, "the chain of deleted records is damaged", "Free chain damaged"},
    {ERR_ALREADY_FREE, "the record to release is free already", "Record already free"},
    {ERR_NO_BUFFER, "a record transfer without a buffer", "No record buffer"},
    {ERR_LINKS_UNSTABLE, "the index kept changing during a step backwards", "Index kept changing"},
    {ERR_SEEK, "a position in a file cannot be reached", "Seek failed"},
    {ERR_READ, "a read failed or ran past the end of the file", "Read failed"},
    {ERR_WRITE, "a write failed (the disk may be full)", "Write failed"},
    {ERR_REOPEN, "a file closed to save handles cannot be opened again", "File cannot be reopened"},
    {ERR_FILE_FULL, "the file has reached its largest size", "File is full"},
    {ERR_NODE_TOO_BIG, "the index nodes are larger than the node buffers", "Index nodes too big"},
    {ERR_UNLOCK_DATA, "a record lock cannot be released", "Unlock failed"},
    {ERR_LOCK_DATA, "the record is locked by another user", "Locked by another user"},
    {ERR_BAD_VERSION, "a file has another version number", "Wrong file version"},
    {ERR_KEY_TOO_LONG, "a key is longer than 64 bytes", "Key too long"},
    {ERR_NUMBER_IN_USE, "the file number is in use already", "File number in use"},
    {ERR_WRONG_FILE_KIND, "a data file's operation on a file that is not one", "Not a data file"},
    {ERR_REOPEN_AFTER_GROW, "a file cannot be opened again after it grew", "Reopen after growth"},
    {ERR_LOCK_NODE, "an index node stays locked by another user", "Index busy, try again"},
    {ERR_UNLOCK_NODE, "an index lock cannot be released", "Index unlock failed"},
    {ERR_BAD_KEY_TYPE, "an index has a key type the engine does not know", "Unknown key type"},
    {ERR_PREFIX_NULL_POSITION, "a unit prefix was asked for at position 0", "Prefix at position 0"},
    {ERR_NO_CURRENT, "there is no current record", "No current record"},
    {ERR_NOT_FOUND, "no such record", "Not found"},
    {ERR_PARAM_OPEN, "the parameter file cannot be opened", "Cannot open param file"},
    {ERR_PARAM_SIZES, "the parameter file's first line does not hold four numbers",
     "Bad parameter sizes"},
    {ERR_PARAM_TOO_MANY_FILES, "the parameter file names more than 40 files", "Too many files"},
    {ERR_PARAM_DATA_LINE, "a data file's line in the parameter file is incomplete",
     "Bad data file line"},
    {ERR_PARAM_TOO_MANY_KEYS, "a data file names more than 10 indexes", "Too many indexes"},
    {ERR_PARAM_MEMBER_NUMBER, "a member's file number does not follow its host's",
     "Bad member number"},
    {ERR_PARAM_SEGMENT_COUNT, "an index gives more than 3 key segments", "Too many key segments"},
    {ERR_PARAM_SEGMENT_LINE, "a key segment line is incomplete or lies outside the records",
     "Bad key segment line"},
    {ERR_PARAM_KEY_LINE, "an index line in the parameter file is incomplete", "Bad index line"},
    {ERR_LOCKS_HELD, "locking was switched on while record locks were held", "Locks still held"},
    {ERR_LOCK_TABLE_FULL, "more than 32 records are locked at once", "Lock table full"},
    {ERR_READ_ONLY, "a change was asked of a set opened for reading", "Set opened read-only"},
    {ERR_PARAM_KEY_LENGTH, "an index's key length does not match its segments or its file",
     "Key length mismatch"},
    {ERR_PARAM_MEMBER_LINE, "a member line in the parameter file is incomplete", "Bad member line"},
    {ERR_RECORD_CHANGED, "the record does not match its key (changed by another user, or damaged)",
     "Changed by another user"},
};

// Kept outside the table as the answer for a code without a row. Its own -1 is not compared with
// anything.
const CodeWords unknown = {-1, "an unknown engine code", "Unknown error"};

// Returns a reference and not a pointer, so callers can take a text from it without a null test.
// Both possible results are constants of static storage, which keeps the reference valid after the
// return.
const CodeWords& words_of(int code) {
  // The parameter is an int and w.code is widened for the comparison, so a value outside 16 bits
  // is not cut down to a known code: 65536 ends as unknown, not as the "no error" of 0.
  for (const CodeWords& w : code_words)
    if (w.code == code) return w;
  return unknown;
}

}  // namespace

// Works from the code passed in and neither reads nor sets isam_error, so a caller can ask for the
// words and still test the error afterwards. 0 has a row too and gives "no error".
const char* isam_strerror(int code) { return words_of(code).long_form; }

// Takes its text from the same row as isam_strerror, so the message line and the log agree on a
// code; an unlisted one gives "Unknown error".
const char* isam_strerror_short(int code) { return words_of(code).short_form; }
