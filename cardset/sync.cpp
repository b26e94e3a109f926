// `cardset sync DIR VDIR`: the set and a vdir folder brought to the same
// contacts, each side's changes since the last run carried to the other,
// contacts matched by their UID. What the last run saw is the memory
// (cs_sync.h); a contact both sides changed is a conflict, whose losing
// version goes to a RECOVERED-….vcf file in the set's folder.
//
// Every step leaves what a killed run can pick up: losing versions are
// written before anything changes, each change is followed by the memory of
// its contact, and a run that finds both sides holding the same contact
// where the memory says otherwise only records it.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <set>

#include "card_text.h"
#include "cardset.h"
#include "cs_damaged.h"
#include "cs_sync.h"
#include "cs_transfer.h"
#include "isam.h"
#include "isam_admin.h"
#include "rebuild_recover.h"
#include "screen.h"

namespace {

constexpr int VCARD_VERSION = 3;
// Files larger than this are no contact of ours to read.
constexpr long long FILE_LIMIT = 16ll << 20;

enum Prefer { PREFER_LATER, PREFER_SET, PREFER_VDIR };

struct Options {
  std::string dir, vdir;
  int prefer = PREFER_LATER;
  bool dry_run = false;
};

// A contact as the set holds it.
struct SetSide {
  CardRecord card{};
  CardExt ext;
  std::string text;  // as its file would be written, REV left out
  uint64_t hash = 0;
};

// A contact's file in the folder.
struct FileSide {
  std::string name;
  std::string bytes;
  uint64_t hash = 0;
  CardRecord card{};
  CardExt ext;
  std::string text;                  // as the set would hold it, written out, REV left out
  std::vector<std::string> dropped;  // properties over the record's limit
};

struct Counts {
  long set_added = 0, set_changed = 0, set_deleted = 0;
  long vdir_added = 0, vdir_changed = 0, vdir_deleted = 0;
  long conflicts = 0, kept = 0, refused = 0, warnings = 0;
};

std::string without_rev(const std::string& text) {
  std::string out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    end = end == std::string::npos ? text.size() : end + 1;
    if (text.compare(at, 4, "REV:") != 0 && text.compare(at, 4, "REV;") != 0)
      out.append(text, at, end - at);
    at = end;
  }
  return out;
}

std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return s;
}

// The content lines of a vCard text, each with its folded continuation lines.
std::vector<std::string> logical_lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    end = end == std::string::npos ? text.size() : end + 1;
    if ((text[at] == ' ' || text[at] == '\t') && !lines.empty())
      lines.back().append(text, at, end - at);
    else
      lines.emplace_back(text, at, end - at);
    at = end;
  }
  return lines;
}

// The property name of a content line: upper case, its group left out.
std::string property_name(const std::string& line) {
  size_t end = line.find_first_of(";:");
  std::string name = upper(line.substr(0, end == std::string::npos ? line.size() : end));
  size_t dot = name.find('.');
  return dot == std::string::npos ? name : name.substr(dot + 1);
}

// What one value of a content line is, unfolded and without its line end.
std::string unfolded_value(const std::string& line) {
  std::string out;
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '\r' || line[i] == '\n') {
      if (line[i] == '\n' && i + 1 < line.size() && (line[i + 1] == ' ' || line[i + 1] == '\t'))
        ++i;
      continue;
    }
    out.push_back(line[i]);
  }
  size_t colon = out.find(':');
  return colon == std::string::npos ? "" : out.substr(colon + 1);
}

// The vCards in a file, and the UID of the first.
int count_cards(const std::string& text, std::string* uid) {
  int cards = 0;
  for (const std::string& line : logical_lines(text)) {
    std::string name = property_name(line);
    std::string value = unfolded_value(line);
    if (name == "BEGIN" && upper(value) == "VCARD") ++cards;
    if (name == "UID" && cards == 1 && uid->empty()) *uid = value;
  }
  return cards;
}

// The file's text for the set's contact: the set's version, with what the
// old file held beyond the record's limit kept as it was.
std::string file_text(const SetSide& s, const FileSide* old) {
  std::string text;
  vcard_put_contact(&text, s.card, s.ext, VCARD_VERSION);
  if (!old || old->dropped.empty()) return text;
  std::set<std::string> dropped(old->dropped.begin(), old->dropped.end());
  // Unless the set holds such a property now.
  for (const std::string& line : logical_lines(text)) dropped.erase(property_name(line));
  std::string kept;
  for (const std::string& line : logical_lines(old->bytes))
    if (dropped.count(property_name(line))) kept += line;
  size_t end = text.rfind("END:VCARD");
  return end == std::string::npos ? text : text.substr(0, end) + kept + text.substr(end);
}

std::string display_name(const CardRecord& card, const CardExt& ext) {
  std::string first = card_ext_value(card, ext, CX_FIRST),
              last = card_ext_value(card, ext, CX_LAST);
  std::string name = first.empty() ? last : last.empty() ? first : first + " " + last;
  return name.empty() ? card_ext_value(card, ext, CX_COMPANY) : name;
}

struct Run {
  Options options;
  std::string param, set_id, set_path;
  CsVdir vdir;
  std::map<std::string, SyncMemory> memory;
  std::map<std::string, SetSide> set;
  std::map<std::string, FileSide> files;
  std::set<std::string> untouchable;  // contacts left alone this run
  Counts counts;
  std::string recovered_text, recovered_path;
  int64_t now = 0;
  char date[9] = {}, time[12] = {};
};

void say(const Run& run, const std::string& what) {
  cs_print(stdout, (run.options.dry_run ? "would " : "") + what + "\n");
}

void warn(Run* run, const std::string& what) {
  ++run->counts.warnings;
  cs_print(stderr, "cardset: warning: " + what + "\n");
}

int refuse(Run* run, const std::string& what) {
  ++run->counts.refused;
  cs_print(stderr, "cardset: " + what + "\n");
  return CS_FAILED;
}

// ---- Reading both sides ---------------------------------------------------------

int read_set(Run* run) {
  static CardRecord card;  // outlives the scan, as the engine keeps its address
  int r = cs_read_first_card(&card);
  for (; r == 0; r = cs_read_next_card(&card)) {
    CardExt ext;
    size_t damaged = cs_damaged.skipped.size();
    int got = cs_read_card_ext(&card, &ext);
    if (got == ERR_NOT_FOUND) continue;
    if (got != 0) return cs_fail(run->param + ": a read failed: " + cs_isam_text());
    const CardExtItem* item = card_ext_find(ext, CX_UID);
    std::string uid = item ? item->value : card_uid(card);
    if (cs_damaged.skipped.size() > damaged) {
      // What the set holds of it cannot be read whole: nothing of it changes.
      run->untouchable.insert(uid);
      refuse(run, run->param + ": " + cs_damaged.skipped.back() +
                      ": its extended record cannot be read; left alone (see cardset check)");
    }
    if (run->set.count(uid)) {
      warn(run, "two cards of the set have the UID " + uid + "; the second, " +
                    display_name(card, ext) + ", is left alone");
      continue;
    }
    SetSide& s = run->set[uid];
    s.card = card;
    s.ext = ext;
    vcard_put_contact(&s.text, card, ext, VCARD_VERSION);
    s.text = without_rev(s.text);
    s.hash = cs_sync_hash(s.text.data(), s.text.size());
  }
  if (r != ERR_NOT_FOUND) return cs_fail(run->param + ": a read failed: " + cs_isam_text());
  return CS_OK;
}

bool read_file(int dir_fd, const std::string& name, std::string* bytes, std::string* why) {
  int fd = openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *why = std::strerror(errno);
    return false;
  }
  struct stat st;
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= FILE_LIMIT;
  if (!ok) *why = "is not a file of a contact";
  char buf[65536];
  ssize_t n = 0;
  while (ok && (n = read(fd, buf, sizeof buf)) > 0) bytes->append(buf, size_t(n));
  if (ok && n < 0) *why = std::strerror(errno), ok = false;
  close(fd);
  return ok;
}

void parse_file(Run* run, FileSide* f) {
  std::string why;
  if (cs_sync_read_contact(f->bytes, run->date, run->time, &f->card, &f->ext, &f->dropped, &why) !=
      0) {
    f->text.clear();
    return;
  }
  for (const std::string& d : f->dropped)
    warn(run, run->options.vdir + "/" + f->name + ": " + d +
                  " is over the limit of a card's record; it stays in the file as it is");
  f->text.clear();
  vcard_put_contact(&f->text, f->card, f->ext, VCARD_VERSION);
  f->text = without_rev(f->text);
}

int read_folder(Run* run) {
  std::map<std::string, std::string> known;  // file name -> UID the memory gives it
  for (const auto& m : run->memory) known[m.second.name] = m.first;
  std::vector<std::string> names;
  if (DIR* d = fdopendir(dup(run->vdir.dir_fd))) {
    rewinddir(d);  // the descriptor's offset is shared with every copy
    while (dirent* e = readdir(d))
      if (cs_vdir_contact_name(e->d_name)) names.push_back(e->d_name);
    closedir(d);
  } else {
    return cs_fail(run->options.vdir + ": cannot read the folder: " + std::strerror(errno));
  }
  std::sort(names.begin(), names.end());
  // The files the memory knows first, so that a copy under another name is
  // the one left alone.
  std::stable_partition(names.begin(), names.end(),
                        [&](const std::string& n) { return known.count(n) > 0; });
  for (const std::string& name : names) {
    std::string where = run->options.vdir + "/" + name;
    // A file the memory knows that is no longer one contact's leaves its
    // contact alone on both sides: it is not taken for a file removed.
    auto leave = [&] {
      auto k = known.find(name);
      if (k != known.end()) run->untouchable.insert(k->second);
    };
    FileSide f;
    f.name = name;
    std::string why;
    if (!read_file(run->vdir.dir_fd, name, &f.bytes, &why)) {
      warn(run, where + ": " + why + "; left alone");
      leave();
      continue;
    }
    std::string uid;
    int cards = count_cards(f.bytes, &uid);
    if (cards == 0) {
      warn(run, where + ": is not a vCard; left alone");
      leave();
      continue;
    }
    if (cards > 1) {
      warn(run, where + ": holds " + std::to_string(cards) + " contacts; left alone");
      leave();
      continue;
    }
    // A contact without a UID is known by its file's name.
    if (uid.empty()) uid = name.substr(0, name.size() - 4);
    if (run->files.count(uid)) {
      warn(run, where + ": has the UID " + uid + " of " + run->files[uid].name + "; left alone");
      continue;
    }
    f.hash = cs_sync_hash(f.bytes.data(), f.bytes.size());
    parse_file(run, &f);
    if (f.text.empty()) {
      warn(run, where + ": cannot be read as a contact; left alone");
      run->untouchable.insert(uid);
      continue;
    }
    card_ext_put(&f.ext, CX_UID, uid);
    f.text.clear();
    vcard_put_contact(&f.text, f.card, f.ext, VCARD_VERSION);
    f.text = without_rev(f.text);
    run->files[uid] = std::move(f);
  }
  return CS_OK;
}

// ---- Changing the set -----------------------------------------------------------

std::string key_text(const CardRecord& card) {
  char key[CARD_KEY_LENGTH];
  card_key_of(card, key);
  return std::string(key, CARD_KEY_LENGTH);
}

// Adds the file's contact as a new card: card numbers r + 1, r + 2, ... as
// the card program draws them, until the key is unique.
int add_card(const FileSide& f, CardRecord* stored) {
  *stored = f.card;
  uint16_t n = uint16_t(card_next_number() + 1);
  int rc = ERR_DUPLICATE_KEY;
  for (long tries = 0; rc == ERR_DUPLICATE_KEY && tries < 65536; ++tries, ++n) {
    stored->card_number = n;
    rc = card_ext_add(stored, f.ext);
  }
  return rc;
}

// Rewrites the card as read by the file's contact; a name that changes moves
// it to a new key, as any rename does.
int rewrite_card(const SetSide& s, const FileSide& f, CardRecord* stored) {
  static CardRecord shown;
  shown = s.card;
  *stored = f.card;
  stored->card_number = s.card.card_number;
  int rc = card_ext_rewrite(shown, s.ext, stored, f.ext);
  for (long tries = 0; rc == ERR_DUPLICATE_KEY && tries < 65536; ++tries) {
    stored->card_number = uint16_t(card_next_number() + 1 + tries);
    shown = s.card;
    rc = card_ext_rewrite(shown, s.ext, stored, f.ext);
  }
  return rc;
}

// The memory of a contact as both sides now hold it.
SyncMemory remembered(const Run& run, const std::string& uid, const std::string& name,
                      const CardRecord& card, uint64_t set_hash, uint64_t file_hash) {
  SyncMemory m;
  auto old = run.memory.find(uid);
  if (old != run.memory.end()) m = old->second;
  m.uid = uid;
  m.name = name;
  card_key_of(card, m.card_key);
  if (set_hash != m.set_hash || old == run.memory.end()) m.set_seen = run.now;
  if (file_hash != m.file_hash || old == run.memory.end()) m.file_seen = run.now;
  m.set_hash = set_hash;
  m.file_hash = file_hash;
  m.set_pending = m.file_pending = 0;
  m.set_pending_seen = m.file_pending_seen = 0;
  return m;
}

int remember(Run* run, const SyncMemory& m) {
  if (run->options.dry_run) return CS_OK;
  if (cs_sync_store(run->vdir.folder_id, m) != 0)
    return cs_fail(run->param + ": cannot store what the sync saw: " + cs_isam_text());
  run->memory[m.uid] = m;
  return CS_OK;
}

int forget(Run* run, const std::string& uid) {
  if (run->options.dry_run) return CS_OK;
  if (cs_sync_forget(run->vdir.folder_id, uid) != 0)
    return cs_fail(run->param + ": cannot store what the sync saw: " + cs_isam_text());
  run->memory.erase(uid);
  return CS_OK;
}

// A change of one side that could not reach the other yet: dated now unless
// an earlier run saw it already.
void remember_pending(Run* run, const std::string& uid, bool set_side, uint64_t hash) {
  auto m = run->memory.find(uid);
  if (m == run->memory.end() || run->options.dry_run) return;
  SyncMemory p = m->second;
  uint64_t& pending = set_side ? p.set_pending : p.file_pending;
  int64_t& seen = set_side ? p.set_pending_seen : p.file_pending_seen;
  if (pending != hash) pending = hash, seen = run->now;
  cs_sync_store(run->vdir.folder_id, p);
}

std::string set_refusal(int rc) {
  if (rc == ERR_LOCK_DATA) return "another user is changing the card; it is carried next time";
  if (rc == ERR_RECORD_CHANGED) return "another user changed the card meanwhile; next time then";
  return cs_isam_text(rc, isam_error_file);
}

// The file's contact into the set: added, or the card rewritten.
int file_to_set(Run* run, const std::string& uid, const FileSide& f, const SetSide* s,
                const char* why) {
  std::string name = display_name(f.card, f.ext);
  say(*run, std::string(s ? "change" : "add") + " in the set: " + name + " (" + uid + ")" + why);
  if (s)
    ++run->counts.set_changed;
  else
    ++run->counts.set_added;
  if (run->options.dry_run) return CS_OK;
  static CardRecord stored;
  int rc = s ? rewrite_card(*s, f, &stored) : add_card(f, &stored);
  if (rc != 0) {
    if (s) --run->counts.set_changed;
    if (!s) --run->counts.set_added;
    remember_pending(run, uid, false, f.hash);
    return refuse(run, run->options.dir + ": " + name + " (" + uid + "): " + set_refusal(rc));
  }
  std::string text;
  vcard_put_contact(&text, stored, f.ext, VCARD_VERSION);
  text = without_rev(text);
  return remember(
      run, remembered(*run, uid, f.name, stored, cs_sync_hash(text.data(), text.size()), f.hash));
}

int delete_card(Run* run, const std::string& uid, const SetSide& s) {
  say(*run, "delete in the set: " + display_name(s.card, s.ext) + " (" + uid + ")");
  ++run->counts.set_deleted;
  if (run->options.dry_run) return CS_OK;
  static CardRecord shown;
  shown = s.card;
  int rc = card_ext_delete(shown, s.ext);
  if (rc != 0 && rc != ERR_NOT_FOUND) {
    --run->counts.set_deleted;
    return refuse(run, run->options.dir + ": " + display_name(s.card, s.ext) + " (" + uid +
                           "): " + set_refusal(rc));
  }
  return forget(run, uid);
}

// ---- Changing the folder ----------------------------------------------------------

// The set's contact into its file: the file the contact has, else a new one.
int set_to_file(Run* run, const std::string& uid, const SetSide& s, const FileSide* old,
                const char* why) {
  auto m = run->memory.find(uid);
  std::string name = old                                                 ? old->name
                     : m != run->memory.end() && !m->second.name.empty() ? m->second.name
                                                                         : cs_vdir_file_name(uid);
  // A name another contact's file has (made elsewhere) is not taken.
  for (const auto& f : run->files)
    if (f.second.name == name && f.first != uid) name = cs_vdir_file_name("uid:" + uid);
  say(*run, std::string(old ? "change" : "add") + " in the folder: " + name + ", " +
                display_name(s.card, s.ext) + why);
  if (old)
    ++run->counts.vdir_changed;
  else
    ++run->counts.vdir_added;
  if (run->options.dry_run) return CS_OK;
  std::string text = file_text(s, old);
  if (cs_vdir_put_file(run->vdir, name, text) != CS_OK) {
    if (old)
      --run->counts.vdir_changed;
    else
      --run->counts.vdir_added;
    ++run->counts.refused;
    remember_pending(run, uid, true, s.hash);
    return CS_FAILED;
  }
  return remember(
      run, remembered(*run, uid, name, s.card, s.hash, cs_sync_hash(text.data(), text.size())));
}

int delete_file(Run* run, const std::string& uid, const FileSide& f) {
  say(*run, "delete in the folder: " + f.name + ", " + display_name(f.card, f.ext));
  ++run->counts.vdir_deleted;
  if (run->options.dry_run) return CS_OK;
  if (unlinkat(run->vdir.dir_fd, f.name.c_str(), 0) != 0 && errno != ENOENT) {
    --run->counts.vdir_deleted;
    return refuse(run,
                  run->options.vdir + "/" + f.name + ": cannot remove: " + std::strerror(errno));
  }
  return forget(run, uid);
}

// ---- One contact -----------------------------------------------------------------

// Which side wins a conflict: true for the set.
bool set_wins(const Run& run, const std::string& uid, const SetSide& s, const FileSide& f) {
  if (run.options.prefer != PREFER_LATER) return run.options.prefer == PREFER_SET;
  auto m = run.memory.find(uid);
  int64_t set_seen = run.now, file_seen = run.now;
  if (m != run.memory.end()) {
    if (m->second.set_pending == s.hash && m->second.set_pending_seen != 0)
      set_seen = m->second.set_pending_seen;
    if (m->second.file_pending == f.hash && m->second.file_pending_seen != 0)
      file_seen = m->second.file_pending_seen;
  }
  // Both first seen by this run: the folder's, which came from the other
  // devices, is taken.
  return set_seen > file_seen;
}

// Plans a conflict: the losing version goes to the recovery text now, before
// anything changes; the winner is carried by resolve.
void plan_conflict(Run* run, const std::string& uid, const SetSide& s, const FileSide& f) {
  bool set = set_wins(*run, uid, s, f);
  std::string loser;
  if (set)
    loser = f.bytes;
  else
    vcard_put_contact(&loser, s.card, s.ext, VCARD_VERSION);
  if (!loser.empty() && loser.back() != '\n') loser += "\r\n";
  run->recovered_text += loser;
}

int resolve(Run* run, const std::string& uid) {
  auto mi = run->memory.find(uid);
  auto si = run->set.find(uid);
  auto fi = run->files.find(uid);
  const SyncMemory* m = mi == run->memory.end() ? nullptr : &mi->second;
  const SetSide* s = si == run->set.end() ? nullptr : &si->second;
  const FileSide* f = fi == run->files.end() ? nullptr : &fi->second;
  if (run->untouchable.count(uid)) return CS_OK;
  if (!m) {
    if (s && f) {
      if (s->text == f->text)
        return remember(run, remembered(*run, uid, f->name, s->card, s->hash, f->hash));
      return CS_OK;  // a conflict, carried by resolve_conflict
    }
    if (s) return set_to_file(run, uid, *s, nullptr, "");
    if (f) return file_to_set(run, uid, *f, nullptr, "");
    return CS_OK;
  }
  bool set_changed = s && s->hash != m->set_hash, file_changed = f && f->hash != m->file_hash;
  if (!s && !f) return forget(run, uid);
  if (s && f && !set_changed && !file_changed) {
    // The same contact; a card renamed without a change of its contact, or
    // a file moved, is only noted.
    if (key_text(s->card) != std::string(m->card_key, CARD_KEY_LENGTH) || m->name != f->name)
      return remember(run, remembered(*run, uid, f->name, s->card, s->hash, f->hash));
    return CS_OK;
  }
  if (s && f && set_changed && file_changed) {
    if (s->text == f->text)
      return remember(run, remembered(*run, uid, f->name, s->card, s->hash, f->hash));
    return CS_OK;  // a conflict
  }
  if (s && f)
    return set_changed ? set_to_file(run, uid, *s, f, "") : file_to_set(run, uid, *f, s, "");
  if (s) {
    // The file is gone: the card goes too, unless the set changed it since.
    if (!set_changed) return delete_card(run, uid, *s);
    ++run->counts.kept;
    return set_to_file(run, uid, *s, nullptr,
                       " (deleted in the folder, changed in the set: kept, changed)");
  }
  if (!file_changed) {
    FileSide known = *f;
    if (known.name != m->name) return CS_OK;  // not the file the memory knows
    return delete_file(run, uid, known);
  }
  ++run->counts.kept;
  return file_to_set(run, uid, *f, nullptr,
                     " (deleted in the set, changed in the folder: kept, changed)");
}

bool is_conflict(const Run& run, const std::string& uid) {
  if (run.untouchable.count(uid)) return false;
  auto si = run.set.find(uid);
  auto fi = run.files.find(uid);
  if (si == run.set.end() || fi == run.files.end()) return false;
  if (si->second.text == fi->second.text) return false;
  auto m = run.memory.find(uid);
  if (m == run.memory.end()) return true;
  return si->second.hash != m->second.set_hash && fi->second.hash != m->second.file_hash;
}

int resolve_conflict(Run* run, const std::string& uid) {
  const SetSide& s = run->set[uid];
  const FileSide& f = run->files[uid];
  bool set = set_wins(*run, uid, s, f);
  ++run->counts.conflicts;
  std::string where = run->options.dry_run ? "a RECOVERED-….vcf file" : run->recovered_path;
  cs_print(stdout, std::string(run->options.dry_run ? "would keep" : "conflict:") + " " +
                       display_name(s.card, s.ext) + " (" + uid + "), changed on both sides: " +
                       (set ? "the set's version kept, the folder's"
                            : "the folder's version kept, the set's") +
                       " written to " + where + "\n");
  return set ? set_to_file(run, uid, s, &f, " (conflict)")
             : file_to_set(run, uid, f, &s, " (conflict)");
}

int parse_options(const std::vector<std::string>& args, Options* o) {
  std::vector<std::string> names;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    std::string value;
    if (a == "--prefer" && i + 1 < args.size())
      value = args[++i];
    else if (a.compare(0, 9, "--prefer=") == 0)
      value = a.substr(9);
    else if (a == "--dry-run") {
      o->dry_run = true;
      continue;
    } else if (!a.empty() && a[0] == '-') {
      return cs_usage_error("sync");
    } else {
      names.push_back(a);
      continue;
    }
    if (value == "set")
      o->prefer = PREFER_SET;
    else if (value == "vdir")
      o->prefer = PREFER_VDIR;
    else
      return cs_usage_error("sync");
  }
  if (names.size() != 2) return cs_usage_error("sync");
  o->dir = names[0];
  o->vdir = names[1];
  return CS_OK;
}

int run_sync(Run* run) {
  if (!card_ext_ready() || !cs_sync_ready())
    return refuse(run, run->param +
                           ": the set has no files for the sync's memory; run cardset "
                           "upgrade " +
                           run->options.dir + " first; nothing done");
  if (cs_sync_set_id(!run->options.dry_run, &run->set_id) != 0)
    return refuse(run, run->param + ": cannot read the set's id: " + cs_isam_text());
  run->set_path = cs_set_real_path();
  // The set's own folder holds its recovery files, which are no contacts of the folder's.
  struct stat set_dir, vdir;
  if (stat(run->options.dir.empty() ? "." : run->options.dir.c_str(), &set_dir) == 0 &&
      stat(run->options.vdir.c_str(), &vdir) == 0 && set_dir.st_dev == vdir.st_dev &&
      set_dir.st_ino == vdir.st_ino)
    return refuse(run, run->options.vdir + ": is the set's own folder; sync it with another one");
  if (cs_vdir_open(run->options.vdir, run->set_id, run->set_path, &run->vdir) != CS_OK) {
    ++run->counts.refused;
    return CS_FAILED;
  }
  if (!run->options.dry_run) {
    cs_vdir_remove_leftovers(run->vdir);
    if (cs_vdir_write_marker(run->vdir, run->set_id, run->set_path) != CS_OK) return CS_FAILED;
  }
  std::vector<SyncMemory> loaded;
  if (cs_sync_load(run->vdir.folder_id, &loaded) != 0)
    return cs_fail(run->param + ": cannot read what the last sync saw: " + cs_isam_text());
  for (SyncMemory& m : loaded) run->memory[m.uid] = m;
  if (read_set(run) != CS_OK || read_folder(run) != CS_OK) return CS_FAILED;
  // A side that holds none of the contacts the last run saw there (a folder
  // not mounted, a set put back from an empty copy) is not taken for one
  // whose user deleted them all.
  size_t in_set = 0, in_folder = 0;
  for (const auto& m : run->memory) {
    in_set += run->set.count(m.first);
    in_folder += run->files.count(m.first);
  }
  if (run->memory.size() > 1 && (in_set == 0 || in_folder == 0))
    return refuse(run, (in_folder == 0 ? run->options.vdir : run->param) + ": holds none of the " +
                           std::to_string(run->memory.size()) +
                           " contacts the last sync saw there; nothing done (where they "
                           "were all deleted on purpose, delete them on the other side too)");

  std::set<std::string> uids;
  for (const auto& m : run->memory) uids.insert(m.first);
  for (const auto& s : run->set) uids.insert(s.first);
  for (const auto& f : run->files) uids.insert(f.first);
  // Every losing version is safe in its file before anything changes.
  std::vector<std::string> conflicts;
  for (const std::string& uid : uids)
    if (is_conflict(*run, uid)) {
      conflicts.push_back(uid);
      plan_conflict(run, uid, run->set[uid], run->files[uid]);
    }
  if (!conflicts.empty() && !run->options.dry_run) {
    std::string why = rebuild_write_contacts(run->recovered_text, run->param, &run->recovered_path);
    if (!why.empty())
      return refuse(run, run->param + ": cannot keep the losing versions of conflicts: " + why +
                             "; nothing changed");
  }
  int result = CS_OK;
  for (const std::string& uid : uids) {
    bool conflict = std::find(conflicts.begin(), conflicts.end(), uid) != conflicts.end();
    if ((conflict ? resolve_conflict(run, uid) : resolve(run, uid)) != CS_OK) result = CS_FAILED;
  }
  if (cs_vdir_sync(run->vdir) != CS_OK) result = CS_FAILED;
  return result;
}

}  // namespace

int cs_sync(const std::vector<std::string>& args) {
  Run run;
  if (int rc = parse_options(args, &run.options)) return rc;
  run.param = cs_param_path(run.options.dir);
  // In microseconds, so that two runs in one second still come one after the other.
  timespec clock_now{};
  clock_gettime(CLOCK_REALTIME, &clock_now);
  run.now = int64_t(clock_now.tv_sec) * 1000000 + clock_now.tv_nsec / 1000;
  fmt_date_stamp(run.date);
  fmt_time_stamp(run.time);
  if (isam_open(run.param.c_str()) != 0) return cs_open_failed(run.options.dir, run.param);
  card_seed_numbers(uint32_t(std::time(nullptr)) ^ (uint32_t(getpid()) << 16) ^ uint32_t(clock()));
  int result = run_sync(&run);
  if (isam_close() != 0)
    result = cs_fail(run.param + ": closing the set failed: " + cs_isam_text());
  const Counts& c = run.counts;
  cs_printf(stdout,
            "%s%s: %ld added, %ld changed, %ld deleted; %s: %ld added, %ld changed, %ld deleted; "
            "%ld conflict%s%s%s\n",
            run.options.dry_run ? "dry run, nothing changed: set " : "set ", run.param.c_str(),
            c.set_added, c.set_changed, c.set_deleted, run.options.vdir.c_str(), c.vdir_added,
            c.vdir_changed, c.vdir_deleted, c.conflicts, c.conflicts == 1 ? "" : "s",
            run.recovered_path.empty() ? "" : ", their losing versions in ",
            run.recovered_path.c_str());
  if (c.refused > 0) result = CS_FAILED;
  return result;
}
