// The fault-injecting file layer for tests: fails the n-th write, sync, rename or folder sync
// (once or from then on) and keeps every write not yet covered by a sync, so
// a simulated crash can throw any subset of them away.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "os.h"

namespace {

struct Fault {
  bool armed = false;
  long target = 0;  // the count at which it fires
  int error = 0;
  bool persistent = false;

  // Whether call number `count` fails.
  bool fires(long count) {
    if (!armed || count < target) return false;
    if (!persistent) armed = false;
    return true;
  }
};

struct Pending {
  uint64_t file_id;
  std::string path;
  int64_t position;
  int64_t old_size;
  std::string before;  // the bytes the write covered, as far as the file reached
  std::string after;   // the bytes written
};

// A write to stop part way, or none (length 0).
struct PausedWrite {
  int64_t position = 0;
  size_t length = 0;
  int notify_fd = -1;
  int resume_fd = -1;
  size_t split = 0;  // bytes written before the stop
};

struct FaultState {
  long writes = 0;
  long syncs = 0;
  long renames = 0;
  long dir_syncs = 0;
  Fault write_fault;
  Fault sync_fault;
  Fault rename_fault;
  Fault sync_dir_fault;
  std::map<int, std::pair<uint64_t, std::string>> files;  // descriptor -> id, path
  std::vector<Pending> pending;
  PausedWrite pause;
  int refused_lock_fd = -1;  // told of the next refused lock; -1 none
};

FaultState& state() {
  static FaultState s;
  return s;
}

uint64_t file_id(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return 0;
  return (uint64_t(st.st_dev) << 40) ^ uint64_t(st.st_ino);
}

void remember(int fd) {
  if (fd < 0) return;
  char link[64];
  char target[PATH_MAX];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, target, sizeof target - 1);
  std::string path = n > 0 ? std::string(target, size_t(n)) : std::string();
  state().files[fd] = {file_id(fd), path};
}

int fault_open(int dir_fd, const char* path, bool shared) {
  int fd = os_posix_ops.open(dir_fd, path, shared);
  remember(fd);
  return fd;
}

int fault_create(int dir_fd, const char* path, bool shared) {
  int fd = os_posix_ops.create(dir_fd, path, shared);
  remember(fd);
  return fd;
}

int fault_open_read(int dir_fd, const char* path, bool shared) {
  int fd = os_posix_ops.open_read(dir_fd, path, shared);
  remember(fd);
  return fd;
}

int fault_close(int fd) {
  state().files.erase(fd);
  return os_posix_ops.close(fd);
}

long fault_read(int fd, int64_t position, void* buffer, size_t length) {
  return os_posix_ops.read(fd, position, buffer, length);
}

// The first part, the handshake, then the rest.
long paused_write(int fd, int64_t position, const void* buffer, size_t length,
                  const PausedWrite& w) {
  size_t half = w.split;
  long first = os_posix_ops.write(fd, position, buffer, half);
  if (first != long(half)) return first;
  char c = 'P';
  if (::write(w.notify_fd, &c, 1) != 1 || ::read(w.resume_fd, &c, 1) != 1) return -EIO;
  long rest = os_posix_ops.write(fd, position + int64_t(half),
                                 static_cast<const char*>(buffer) + half, length - half);
  return rest < 0 ? rest : first + rest;
}

long fault_write(int fd, int64_t position, const void* buffer, size_t length) {
  FaultState& s = state();
  if (s.write_fault.fires(++s.writes)) return -s.write_fault.error;
  Pending p;
  // Descriptors opened before the table was installed are learnt on first use.
  if (s.files.find(fd) == s.files.end()) remember(fd);
  const auto& known = s.files[fd];
  p.file_id = known.first;
  p.path = known.second;
  p.position = position;
  struct stat st;
  p.old_size = fstat(fd, &st) == 0 ? int64_t(st.st_size) : 0;
  p.before.resize(length);
  long got = os_posix_ops.read(fd, position, &p.before[0], length);
  p.before.resize(got > 0 ? size_t(got) : 0);
  p.after.assign(static_cast<const char*>(buffer), length);
  long n;
  if (s.pause.length != 0 && s.pause.length == length && s.pause.position == position) {
    PausedWrite w = s.pause;
    s.pause = PausedWrite{};
    n = paused_write(fd, position, buffer, length, w);
  } else {
    n = os_posix_ops.write(fd, position, buffer, length);
  }
  if (n > 0) {
    p.after.resize(size_t(n));
    s.pending.push_back(std::move(p));
  }
  return n;
}

// Passes a refusal on to the test that asked to hear of the next one.
int tell_refusal(int rc) {
  FaultState& s = state();
  if (rc == -EAGAIN && s.refused_lock_fd >= 0) {
    char c = 'L';
    if (::write(s.refused_lock_fd, &c, 1) != 1) return -EIO;
    s.refused_lock_fd = -1;
  }
  return rc;
}

int fault_lock(int fd, int64_t position, int64_t length) {
  return tell_refusal(os_posix_ops.lock(fd, position, length));
}

int fault_lock_shared(int fd, int64_t position, int64_t length) {
  return tell_refusal(os_posix_ops.lock_shared(fd, position, length));
}

int fault_probe_lock(int fd, int64_t position, int64_t length, bool shared) {
  return os_posix_ops.probe_lock(fd, position, length, shared);
}

int fault_unlock(int fd, int64_t position, int64_t length) {
  return os_posix_ops.unlock(fd, position, length);
}

int fault_sync(int fd) {
  FaultState& s = state();
  // A failed sync leaves the file's writes unsafe: they stay pending.
  if (s.sync_fault.fires(++s.syncs)) return -s.sync_fault.error;
  int rc = os_posix_ops.sync(fd);
  if (rc != 0) return rc;
  uint64_t id = file_id(fd);
  std::vector<Pending> kept;
  for (Pending& p : s.pending)
    if (p.file_id != id) kept.push_back(std::move(p));
  s.pending.swap(kept);
  return 0;
}

void fault_unmap(OsMapping* m) { os_posix_ops.unmap(m); }

// The path of name taken from the folder dir_fd, as the records keep paths.
std::string path_in(int dir_fd, const char* name) {
  if (name[0] == '/') return name;
  char link[64];
  char target[PATH_MAX];
  ssize_t n;
  if (dir_fd == AT_FDCWD) {
    if (!getcwd(target, sizeof target)) return "";
    n = ssize_t(strlen(target));
  } else {
    snprintf(link, sizeof link, "/proc/self/fd/%d", dir_fd);
    n = readlink(link, target, sizeof target - 1);
    if (n <= 0) return "";
  }
  return std::string(target, size_t(n)) + "/" + name;
}

int fault_rename(int from_dir, const char* from, int to_dir, const char* to) {
  FaultState& s = state();
  if (s.rename_fault.fires(++s.renames)) return -s.rename_fault.error;
  std::string old_path = path_in(from_dir, from), new_path = path_in(to_dir, to);
  int rc = os_posix_ops.rename(from_dir, from, to_dir, to);
  if (rc != 0 || old_path.empty() || new_path.empty()) return rc;
  // A crash undoes what never reached the disk under whatever name the file has.
  for (Pending& p : s.pending)
    if (p.path == old_path) p.path = new_path;
  for (auto& f : s.files)
    if (f.second.second == old_path) f.second.second = new_path;
  return 0;
}

int fault_sync_dir(int dir_fd) {
  FaultState& s = state();
  if (s.sync_dir_fault.fires(++s.dir_syncs)) return -s.sync_dir_fault.error;
  return os_posix_ops.sync_dir(dir_fd);
}

// Its map is null (no mapping) unless a test allows the POSIX one.
int fault_stamp(int fd, OsFileStamp* out) { return os_posix_ops.stamp(fd, out); }

int fault_test_lock(int fd, int64_t position, int64_t length) {
  return os_posix_ops.test_lock(fd, position, length);
}

OsFileOps fault_ops = {fault_open,      fault_create,      fault_close,  fault_read,
                       fault_write,     fault_lock,        fault_unlock, fault_sync,
                       fault_open_read, fault_lock_shared, nullptr,      fault_unmap,
                       fault_rename,    fault_sync_dir,    nullptr,      fault_stamp,
                       fault_test_lock, fault_probe_lock};

}  // namespace

void os_fault_install() {
  FaultState& s = state();
  s = FaultState{};
  fault_ops.map = nullptr;
  os_file_ops = &fault_ops;
}

void os_fault_allow_map(bool allow) { fault_ops.map = allow ? os_posix_ops.map : nullptr; }

void os_fault_remove() {
  os_file_ops = &os_posix_ops;
  state() = FaultState{};
}

void os_fault_fail_write(int nth, int error, bool persistent) {
  FaultState& s = state();
  s.write_fault = Fault{true, s.writes + nth, error, persistent};
}

void os_fault_fail_sync(int nth, int error, bool persistent) {
  FaultState& s = state();
  s.sync_fault = Fault{true, s.syncs + nth, error, persistent};
}

void os_fault_fail_rename(int nth, int error) {
  FaultState& s = state();
  s.rename_fault = Fault{true, s.renames + nth, error, false};
}

void os_fault_fail_sync_dir(int nth, int error) {
  FaultState& s = state();
  s.sync_dir_fault = Fault{true, s.dir_syncs + nth, error, false};
}

void os_fault_pause_write(int64_t position, size_t length, int notify_fd, int resume_fd,
                          size_t split) {
  size_t first = split != 0 && split < length ? split : length / 2;
  state().pause = PausedWrite{position, length, notify_fd, resume_fd, first};
}

void os_fault_notify_refused_lock(int notify_fd) { state().refused_lock_fd = notify_fd; }

void os_fault_clear() {
  state().write_fault = Fault{};
  state().sync_fault = Fault{};
  state().rename_fault = Fault{};
  state().sync_dir_fault = Fault{};
}

int os_fault_writes() { return int(state().writes); }
int os_fault_syncs() { return int(state().syncs); }

std::vector<OsPendingWrite> os_fault_pending() {
  std::vector<OsPendingWrite> out;
  for (const Pending& p : state().pending) out.push_back({p.file_id, p.position, p.after.size()});
  return out;
}

void os_fault_crash(const std::vector<bool>& drop, const std::vector<OsTear>& tears) {
  FaultState& s = state();
  std::map<std::string, int> fds;
  auto fd_of = [&](const std::string& path) {
    auto it = fds.find(path);
    if (it != fds.end()) return it->second;
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    fds[path] = fd;
    return fd;
  };
  // Back to the last synced state: undo every pending write, newest first ...
  for (size_t i = s.pending.size(); i-- > 0;) {
    const Pending& p = s.pending[i];
    int fd = fd_of(p.path);
    if (fd < 0) continue;
    if (!p.before.empty()) (void)::pwrite(fd, p.before.data(), p.before.size(), p.position);
    if (::ftruncate(fd, p.old_size) != 0) continue;
  }
  // ... then let the writes that survive the crash reach the disk again,
  // those cut off in part.
  for (size_t i = 0; i < s.pending.size(); ++i) {
    if (i < drop.size() && drop[i]) continue;
    const Pending& p = s.pending[i];
    int fd = fd_of(p.path);
    if (fd < 0) continue;
    size_t from = 0, to = p.after.size();
    for (const OsTear& t : tears) {
      if (t.write != i || t.at <= p.position || t.at >= p.position + int64_t(to)) continue;
      size_t cut = size_t(t.at - p.position);
      if (t.keep_head)
        to = cut;
      else
        from = cut;
    }
    (void)::pwrite(fd, p.after.data() + from, to - from, p.position + int64_t(from));
  }
  for (auto& f : fds)
    if (f.second >= 0) ::close(f.second);
  s.pending.clear();
}
