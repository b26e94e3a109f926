// Whether the byte-range locks of a file reach every program that can open
// it: read from the mount that holds the file (/proc/self/mountinfo) against
// a table of file systems, and from what an administrator declared in the
// set's folder.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "os.h"

namespace {

// mountinfo writes a space, tab, newline or backslash in a path as \ooo.
std::string unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3' && s[i + 2] >= '0' &&
        s[i + 2] <= '7' && s[i + 3] >= '0' && s[i + 3] <= '7') {
      out += char((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

bool has_option(const std::string& options, const char* wanted) {
  std::istringstream in(options);
  std::string o;
  while (std::getline(in, o, ','))
    if (o == wanted) return true;
  return false;
}

// One row of the table: a file system type as mountinfo names it, and what
// is known of its locks. The documentation each row rests on is named by it.
struct LockRow {
  const char* type;
  OsLockReach reach;
  const char* why;
};

const LockRow lock_rows[] = {
    // The volume's bricks keep every POSIX lock: "POSIX locks translator
    // loaded at the server side to handle advisory type in-memory locks"
    // (GlusterFS design notes, Mandatory Locks).
    {"fuse.glusterfs", OS_LOCKS_SHARED, "GlusterFS keeps each lock on the servers"},
    // The metadata servers grant fcntl locks to all clients: the kernel
    // client sends each one to the MDS (fs/ceph/locks.c, "Implement fcntl
    // and flock locking functions"), as ceph-fuse does.
    {"ceph", OS_LOCKS_SHARED, "CephFS keeps each lock on its metadata servers"},
    {"fuse.ceph-fuse", OS_LOCKS_SHARED, "CephFS keeps each lock on its metadata servers"},
    // Locks go to the server (NLM for v3, the protocol itself for v4)
    // unless nolock ("use '-o nolock' to keep locks local", mount.nfs) or
    // local_lock=posix|all ("make locks local", the option's kernel change)
    // keeps them on the client; see nfs(5).
    {"nfs", OS_LOCKS_SHARED, "NFS sends each lock to the server"},
    {"nfs4", OS_LOCKS_SHARED, "NFS sends each lock to the server"},
    // Byte-range locks go to the server unless nobrl, "do not send byte
    // range lock requests to the server" (mount.cifs(8)).
    {"cifs", OS_LOCKS_SHARED, "SMB sends each byte-range lock to the server"},
    {"smb3", OS_LOCKS_SHARED, "SMB sends each byte-range lock to the server"},
    // sshfs(1) knows no lock request: a FUSE file system without one keeps
    // its locks in the kernel of each machine, per mount (libfuse's fuse.h,
    // the lock operation: "the kernel will still allow file locking to work
    // locally").
    {"fuse.sshfs", OS_LOCKS_STAY_LOCAL, "sshfs sends no locks to the server"},
    // bindfs(1): locks stay on its mount unless --enable-lock-forwarding,
    // and forwarded they are all its own process's, which never refuses
    // itself. It names itself plain "fuse".
    {"fuse.bindfs", OS_LOCKS_STAY_LOCAL, "bindfs keeps its locks to one mount"},
    // rclone mount and s3fs serve object stores, which have no locks; their
    // FUSE servers answer no lock requests.
    {"fuse.rclone", OS_LOCKS_STAY_LOCAL, "rclone sends no locks to the remote"},
    {"fuse.s3fs", OS_LOCKS_STAY_LOCAL, "s3fs sends no locks to the bucket"},
};

// Network file systems that fstatfs tells apart but that carry no locks the
// programs can rely on: kept local or granted to every client alike.
const char* const network_types[] = {"9p", "afs", "coda", "ncpfs", "smbfs"};

}  // namespace

bool os_parse_mount(const std::string& line, OsMount* out) {
  std::istringstream fields(line);
  std::string id, parent, device, root, point, options, word;
  if (!(fields >> id >> parent >> device >> root >> point >> options)) return false;
  while (fields >> word && word != "-") {
  }
  if (word != "-") return false;
  OsMount m;
  if (!(fields >> m.type)) return false;
  fields >> m.source;
  std::string super;
  fields >> super;
  unsigned major = 0, minor = 0;
  if (std::sscanf(device.c_str(), "%u:%u", &major, &minor) != 2) return false;
  m.major = major;
  m.minor = minor;
  m.point = unescape(point);
  m.source = unescape(m.source);
  m.options = options + (super.empty() ? "" : "," + super);
  *out = m;
  return true;
}

OsLockVerdict os_lock_reach(const OsMount& m) {
  if (m.type == "nfs" || m.type == "nfs4") {
    if (has_option(m.options, "nolock"))
      return {OS_LOCKS_STAY_LOCAL, "NFS mounted with nolock keeps its locks on each machine"};
    if (has_option(m.options, "local_lock=posix") || has_option(m.options, "local_lock=all"))
      return {OS_LOCKS_STAY_LOCAL, "NFS mounted with local_lock keeps its locks on each machine"};
  }
  if ((m.type == "cifs" || m.type == "smb3") &&
      (has_option(m.options, "nobrl") || has_option(m.options, "nolock")))
    return {OS_LOCKS_STAY_LOCAL, "SMB mounted with nobrl keeps its locks on each machine"};
  for (const LockRow& row : lock_rows)
    if (m.type == row.type) return {row.reach, row.why};
  // A FUSE file system on a local disk (fuseblk) serves one machine.
  if (m.type == "fuse" || m.type.compare(0, 5, "fuse.") == 0)
    return {OS_LOCKS_STAY_LOCAL, "a FUSE file system not known to send locks to a server"};
  for (const char* t : network_types)
    if (m.type == t)
      return {OS_LOCKS_STAY_LOCAL, "a network file system not known to share its locks"};
  return {OS_LOCKS_LOCAL, "a local file system"};
}

bool os_mount_of(int fd, OsMount* out) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return false;
  unsigned major = ::major(st.st_dev), minor = ::minor(st.st_dev);
  // The path the descriptor was opened by, for a file system whose files
  // carry other device numbers than its mount (btrfs subvolumes).
  char link[64], target[4096];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = ::readlink(link, target, sizeof target - 1);
  std::string path = n > 0 ? std::string(target, size_t(n)) : "";
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  OsMount m, by_device, by_path;
  bool device_found = false;
  while (std::getline(in, line)) {
    if (!os_parse_mount(line, &m)) continue;
    // Later lines are mounted over earlier ones.
    if (m.major == major && m.minor == minor) by_device = m, device_found = true;
    bool under = !path.empty() &&
                 (m.point == "/" || path == m.point ||
                  (path.compare(0, m.point.size(), m.point) == 0 && path[m.point.size()] == '/'));
    if (under && m.point.size() >= by_path.point.size()) by_path = m;
  }
  if (!device_found && by_path.type.empty()) return false;
  *out = device_found ? by_device : by_path;
  return true;
}

bool os_locks_declared(int dir_fd, const std::string& type) {
  // Opened without blocking and only as a regular file: anyone who may
  // write the folder may plant a FIFO there.
  int fd = ::openat(dir_fd, OS_LOCKS_FILE, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  char text[4096];
  ssize_t n = -1;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) n = ::read(fd, text, sizeof text);
  ::close(fd);
  if (n <= 0) return false;
  std::istringstream lines(std::string(text, size_t(n)));
  std::string line;
  while (std::getline(lines, line)) {
    size_t hash = line.find('#');
    if (hash != std::string::npos) line.erase(hash);
    std::istringstream words(line);
    std::string word;
    while (words >> word)
      if (word == type) return true;
  }
  return false;
}

OsLockVerdict os_fd_lock_reach(int fd, int dir_fd, OsMount* mount) {
  OsMount m;
  bool network = os_fs_kind(fd) == OS_FS_NETWORK;
  // One machine's file system is known without a look at its mount.
  bool found = (network || mount) && os_mount_of(fd, &m);
  if (!found) m.type = "an unknown file system";
  if (mount) *mount = m;
  if (!network) return {OS_LOCKS_LOCAL, "a local file system"};
  if (!found) return {OS_LOCKS_STAY_LOCAL, "its mount could not be found"};
  OsLockVerdict v = os_lock_reach(m);
  if (v.reach == OS_LOCKS_STAY_LOCAL && os_locks_declared(dir_fd, m.type))
    return {OS_LOCKS_DECLARED, v.why};
  return v;
}
