// Administration: the files a parameter file names, made empty from the
// items that opening does not use, for `cardset make` and `cardset init`, and
// an index file made again for `cardset rebuild`.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "engine.h"
#include "index.h"
#include "isam_admin.h"

namespace {

// Turns a parameter file into plans, and the plans into header blocks held in memory; nothing is
// written to disk here. Parser reads the sizes group, then each data line followed by its index,
// segment and member lines, and stops at the first error with a message. header_blocks then
// encodes one plan, relying on the ranges the parser has enforced. adm_plan_files does this for
// the whole set and refuses paths that exist, while adm_empty_index_of does it for the one index
// file that holds a given number.
struct IndexPlan {
  int16_t number;
  int16_t key_length;
  int16_t key_type;
  bool duplicates;
};

struct FilePlan {
  std::string path;  // as resolved from the parameter file's directory
  std::string name;  // as written in the parameter file
  int16_t number;
  bool index;
  int16_t record_length;
  int16_t grow_size;
  int16_t mode;
  std::vector<IndexPlan> members;  // index files: host first
  bool indexed;                    // a data file with an index
};

const char* describe(int16_t code) {
  switch (code) {
    case ERR_PARAM_SIZES:
      return "the sizes group does not hold four numbers";
    case ERR_PARAM_TOO_MANY_FILES:
      return "more than 40 file numbers";
    case ERR_PARAM_DATA_LINE:
      return "a data-file line does not hold its six items";
    case ERR_PARAM_TOO_MANY_KEYS:
      return "more than 10 index slots for a data file";
    case ERR_PARAM_MEMBER_NUMBER:
      return "a member line's number is not the next after its host";
    case ERR_PARAM_SEGMENT_COUNT:
      return "more than 3 key segments";
    case ERR_PARAM_SEGMENT_LINE:
      return "a key segment line is short or does not fit the record";
    case ERR_PARAM_KEY_LINE:
      return "an index line does not hold its eleven items";
    case ERR_PARAM_KEY_LENGTH:
      return "a key length does not match its segments";
    case ERR_PARAM_MEMBER_LINE:
      return "a member line does not hold seven numbers";
    case ERR_BAD_FILE_NUMBER:
      return "a file number is out of range";
    case ERR_NUMBER_IN_USE:
      return "a file number is named twice";
    case ERR_KEY_TOO_LONG:
      return "a key is longer than 64 bytes";
    default:
      return "the parameter file is malformed";
  }
}

// "a/b" gives "a", "/b" gives "/" and a bare "b" gives ".", so the result can always be put before
// a slash and a name.
std::string directory_of(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// A name of the parameter file as a path: relative names start at its folder.
std::string resolve(const std::string& dir, const std::string& name) {
  if (!name.empty() && name[0] == '/') return name;
  return dir + "/" + name;
}

class Parser {
 public:
  Parser(const std::string& param, std::string* message) : param_(param), message_(message) {}

  // Reads the whole file into plans; 0, or -1 with the reason in the message.
  int run(std::vector<FilePlan>* plans, int* node_bytes) {
    std::FILE* f = prm_open(param_.c_str());
    if (!f) return fail(param_ + ": cannot open: " + std::strerror(errno));
    PrmReader in{f};
    // read() returns from many places, so the file is closed here, once, whatever the outcome.
    int rc = read(&in, plans, node_bytes);
    std::fclose(f);
    return rc;
  }

 private:
  int fail(const std::string& message) {
    *message_ = message;
    return -1;
  }

  int bad(int16_t code, int16_t file) {
    return fail(param_ + ": " + describe(code) + " (code " + std::to_string(code) + ", file " +
                std::to_string(file) + ")");
  }

  // Data files, index hosts and members share one range of numbers, 0 to files_ - 1, and each may
  // be taken once.
  int claim(int16_t number) {
    if (number < 0 || number >= files_) return bad(ERR_BAD_FILE_NUMBER, number);
    if (used_[number]) return bad(ERR_NUMBER_IN_USE, number);
    used_[number] = true;
    return 0;
  }

  // Takes the segment lengths off the key length as it goes, so that what is left at the end can
  // be checked against the duplicates setting.
  int segments(PrmReader* in, int16_t index, int16_t count, int16_t key_length, bool dup,
               int16_t record_length) {
    KeySegment segs[ENG_MAX_SEGMENTS];
    if (prm_read_segment_lines(in, index, count, segs)) return bad(isam_error, index);
    int rest = key_length;
    for (int16_t i = 0; i < count; ++i) {
      rest -= segs[i].length;
      // For these modes the segment must end within the record: position 10 with length 4 is
      // refused in a 12-byte record, as 14 is past its end. A negative position skips this test.
      bool fixed = segs[i].mode >= 0 && segs[i].mode <= 3;
      if (segs[i].length < 0 || segs[i].mode == 4 || segs[i].mode == 5 ||
          (fixed && segs[i].position >= 0 && segs[i].position + segs[i].length > record_length))
        return bad(ERR_PARAM_SEGMENT_LINE, index);
      if (segs[i].mode < 0 || segs[i].mode > 5)
        return fail(param_ + ": index " + std::to_string(index) + ": key segment mode " +
                    std::to_string(segs[i].mode) + " is not 0 to 5");
    }
    // A key with duplicates is four bytes longer than its segments: length 12 needs segments
    // adding up to 8. Without duplicates the sum must be the key length itself.
    if (rest != (dup ? 4 : 0)) return bad(ERR_PARAM_KEY_LENGTH, index);
    if (key_length > ENG_MAX_KEY) return bad(ERR_KEY_TOO_LONG, index);
    return 0;
  }

  int key_type_ok(int16_t index, int16_t key_type) {
    // The range is tested before the cast, because 256 would narrow to 0 and pass as a known type.
    if (key_type >= 0 && key_type <= UINT8_MAX && idx_key_type_known(uint8_t(key_type))) return 0;
    return fail(param_ + ": index " + std::to_string(index) + ": key type " +
                std::to_string(key_type) + " is not one of 0, 1, 4, 8, 12 (+ 16)");
  }

  int read(PrmReader* in, std::vector<FilePlan>* plans, int* node_bytes) {
    int16_t sizes[PRM_SIZE_COUNT];
    if (prm_read_sizes(in, sizes)) return bad(isam_error, 0);
    int files = sizes[PRM_INDEX_FILES] + sizes[PRM_DATA_FILES];
    if (sizes[PRM_NODE_BUFFERS] < 3 || sizes[PRM_NODE_SECTORS] < 1 || files < 0)
      return fail(param_ +
                  ": the sizes group asks for fewer than 3 node buffers, "
                  "node_sectors below 1 or a negative file count");
    files_ = files;
    *node_bytes = sizes[PRM_NODE_SECTORS] * 128;
    std::string dir = directory_of(param_);
    for (int16_t d = 0; d < sizes[PRM_DATA_FILES]; ++d) {
      PrmDataLine data;
      if (prm_read_data_line(in, &data)) return bad(isam_error, isam_error_file);
      if (int rc = claim(data.number)) return rc;
      if (data.record_length < DAT_LINK_SIZE)
        return fail(param_ + ": data file " + std::to_string(data.number) + ": record length " +
                    std::to_string(data.record_length) + " is below 5");
      if (data.grow_size < 0)
        return fail(param_ + ": data file " + std::to_string(data.number) +
                    ": negative growth size");
      plans->push_back(FilePlan{resolve(dir, data.name),
                                data.name,
                                data.number,
                                false,
                                data.record_length,
                                data.grow_size,
                                data.mode,
                                {},
                                data.slots > 0});
      int16_t slot = 0;
      while (slot < data.slots) {
        PrmIndexLine line;
        if (prm_read_index_line(in, slot, &line)) return bad(isam_error, isam_error_file);
        if (slot + 1 + line.members > ENG_MAX_INDEXES)
          return bad(ERR_PARAM_TOO_MANY_KEYS, data.number);
        if (int rc = claim(line.number)) return rc;
        if (int rc = key_type_ok(line.number, line.key_type)) return rc;
        if (line.grow_size < 0)
          return fail(param_ + ": index " + std::to_string(line.number) + ": negative growth size");
        if (int rc = segments(in, line.number, line.segment_count, line.key_length,
                              line.duplicates == 1, data.record_length))
          return rc;
        FilePlan plan{resolve(dir, line.name), line.name, line.number, true, 0,
                      line.grow_size,          line.mode, {},          false};
        plan.members.push_back({line.number, line.key_length, line.key_type, line.duplicates == 1});
        for (int16_t k = 1; k <= line.members; ++k) {
          int16_t expected = int16_t(line.number + k);
          PrmMemberLine m;
          if (prm_read_member_line(in, expected, &m)) return bad(isam_error, expected);
          if (int rc = claim(expected)) return rc;
          if (int rc = key_type_ok(expected, m.key_type)) return rc;
          if (int rc = segments(in, expected, m.segment_count, m.key_length, m.duplicates == 1,
                                data.record_length))
            return rc;
          plan.members.push_back({expected, m.key_length, m.key_type, m.duplicates == 1});
        }
        plans->push_back(plan);
        slot = int16_t(slot + line.members + 1);
      }
    }
    return 0;
  }

  std::string param_;
  std::string* message_;
  int files_ = 0;
  bool used_[ENG_MAX_FILES] = {};
};

// Fields the callers leave alone stay zero. For key count, root node and free chain head that is
// the empty state, the same one adm_begin_empty_index sets.
FileHeader empty_header() {
  FileHeader h;
  std::memset(&h, 0, sizeof h);
  h.version = ENG_FILE_VERSION;
  return h;
}

// The header blocks of an empty file: no free chain, logical_end past both
// the header blocks and the header lock's region, physical_end equal to it.
std::vector<uint8_t> header_blocks(const FilePlan& plan, uint16_t node_size, std::string* why) {
  // An index plan that cannot be laid out gives an empty vector and fills why, so callers test
  // why.
  std::vector<uint8_t> out;
  if (!plan.index) {
    FileHeader h = empty_header();
    h.record_length = uint16_t(plan.record_length);
    h.grow_size = uint16_t(plan.grow_size);
    h.open_mode = plan.mode;
    h.file_type = FILE_TYPE_DATA;
    // This is the offset of the last byte in use, not a size. check_data puts the first slot at
    // the larger of header size and record length, one byte past this end, and so counts no slots.
    h.logical_end = std::max(ENG_HEADER_SIZE - 1, plan.record_length - 1);
    h.physical_end = h.logical_end;
    out.resize(ENG_HEADER_SIZE);
    eng_header_encode(h, out.data());
    return out;
  }
  // The count leaves out the host: three entries give 2. The list must not be empty, which the
  // parser ensures by adding the host first.
  int16_t members = int16_t(plan.members.size() - 1);
  out.resize(size_t(ENG_HEADER_SIZE) * plan.members.size());
  for (size_t k = 0; k < plan.members.size(); ++k) {
    const IndexPlan& m = plan.members[k];
    FileHeader h = empty_header();
    h.node_size = node_size;
    h.open_mode = plan.mode;
    h.file_type = FILE_TYPE_INDEX;
    // key_type_ok has held the type to 0 to 255, so the cast loses nothing.
    h.key_type = uint8_t(m.key_type);
    h.duplicates = m.duplicates ? 1 : 0;
    h.key_length = m.key_length;
    // Has only the header to work from, so node size, key type, duplicates and key length must be
    // filled in before this call.
    if (idx_choose_capacity(&h) != 0) {
      *why = "index " + std::to_string(m.number) + ": node size " + std::to_string(node_size) +
             " is too small for its " + std::to_string(m.key_length) + "-byte key";
      return {};
    }
    h.member_number = int16_t(k);
    // Growth size, member count and both ends go into the host's block alone; in member blocks
    // they stay zero.
    if (k == 0) {
      h.grow_size = uint16_t(plan.grow_size);
      h.member_count = members;
      // Two members mean three header blocks, so the end is the last byte of the third, or of the
      // first node if that reaches further. check_header takes the same value as the lowest valid
      // end.
      h.logical_end = std::max(ENG_HEADER_SIZE * (members + 1) - 1, int(node_size) - 1);
      h.physical_end = h.logical_end;
    }
    eng_header_encode(h, out.data() + ENG_HEADER_SIZE * k);
  }
  return out;
}

}  // namespace

// The number may be a host's or a member's; either way the bytes hold the header blocks of the
// whole file. A number that no index plan holds gives -1 with an empty message, which tells it
// from a parse failure.
int adm_empty_index_of(const std::string& param, int16_t file, uint16_t default_node_size,
                       std::string* path, std::vector<uint8_t>* bytes, std::string* message) {
  message->clear();
  std::vector<FilePlan> plans;
  int node_bytes = 0;
  if (Parser(param, message).run(&plans, &node_bytes) != 0) return -1;
  // The default is cut to what a node buffer holds: with a default of 1024 and node_sectors 4, the
  // size is 512.
  uint16_t node_size = uint16_t(std::min<int>(default_node_size, node_bytes));
  for (const FilePlan& p : plans) {
    if (!p.index) continue;
    for (const IndexPlan& m : p.members) {
      if (m.number != file) continue;
      std::string why;
      *bytes = header_blocks(p, node_size, &why);
      if (!why.empty()) return -1;
      *path = p.path;
      return 0;
    }
  }
  return -1;
}

int adm_plan_files(const std::string& param, uint16_t node_size, uint16_t default_node_size,
                   std::vector<AdmNewFile>* files, std::string* message) {
  std::vector<FilePlan> plans;
  int node_bytes = 0;
  if (Parser(param, message).run(&plans, &node_bytes) != 0) return -1;
  if (node_size == 0) node_size = uint16_t(std::min<int>(default_node_size, node_bytes));
  if (node_size > node_bytes) {
    *message = param + ": node size " + std::to_string(node_size) +
               " exceeds node_sectors x 128 = " + std::to_string(node_bytes);
    return -1;
  }

  // Everything is checked before anything is made.
  files->clear();
  for (size_t i = 0; i < plans.size(); ++i) {
    const FilePlan& p = plans[i];
    if (p.name.size() >= ENG_NAME_SIZE) {
      *message = param + ": file name '" + p.name + "' is longer than 63 characters";
      return -1;
    }
    for (size_t j = 0; j < i; ++j) {
      if (plans[j].path == p.path) {
        *message = p.path + ": named twice in " + param;
        return -1;
      }
    }
    struct stat st;
    if (::lstat(p.path.c_str(), &st) == 0) {
      *message = p.path + ": already exists; not overwritten";
      return -1;
    }
    std::string why;
    std::vector<uint8_t> bytes = header_blocks(p, node_size, &why);
    if (!why.empty()) {
      *message = param + ": " + why;
      return -1;
    }
    files->push_back(AdmNewFile{p.path, p.name, p.number, p.index, std::move(bytes)});
  }
  // Each data file with an index starts with an empty checks file, unless
  // one is there (its entries cannot match records of the new file).
  std::vector<const FilePlan*> by_number;
  for (const FilePlan& p : plans) by_number.push_back(&p);
  std::sort(by_number.begin(), by_number.end(),
            [](const FilePlan* a, const FilePlan* b) { return a->number < b->number; });
  std::vector<AdmSetFileName> names;
  for (const FilePlan* p : by_number) names.push_back({p->name, !p->index});
  std::vector<std::string> checks = adm_checks_names(names);
  std::string dir = directory_of(param);
  for (size_t i = 0; i < by_number.size(); ++i) {
    const FilePlan& p = *by_number[i];
    std::string path = resolve(dir, checks[i]);
    struct stat st;
    if (!p.indexed || checks[i].empty() || ::lstat(path.c_str(), &st) == 0) continue;
    files->push_back(AdmNewFile{path, checks[i], p.number, false, {}});
  }
  // The set's change counter, once per folder: sets that share a folder
  // share it too, which only makes their readers read again more often.
  std::string counter = resolve(dir, ISAM_COUNTER_FILE);
  struct stat st;
  if (::lstat(counter.c_str(), &st) != 0)
    files->push_back(
        AdmNewFile{counter, ISAM_COUNTER_FILE, -1, false, std::vector<uint8_t>(ENG_COUNTER_SIZE)});
  return 0;
}
