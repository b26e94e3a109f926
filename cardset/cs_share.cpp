// What `cardset check` says about the file system a set lies on: its kind,
// and on a network file system what each machine's programs do there and
// what the server must be told.
#include "cs_check.h"

#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "isam_admin.h"

namespace {

// The type /proc/self/mountinfo gives the mount that holds path (the longest
// mount point it lies under), e.g. "ext4" or "fuse.glusterfs"; "" if unknown.
std::string mount_type(const std::string& path) {
  char real[PATH_MAX];
  if (!::realpath(path.c_str(), real)) return "";
  std::string where = real, best_point, best_type;
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id, parent, device, root, point, word;
    fields >> id >> parent >> device >> root >> point;
    while (fields >> word && word != "-") {
    }
    std::string type;
    fields >> type;
    bool under = where == point || point == "/" ||
                 (where.compare(0, point.size(), point) == 0 && where[point.size()] == '/');
    if (under && point.size() >= best_point.size()) best_point = point, best_type = type;
  }
  return best_type;
}

}  // namespace

std::string cs_share_report(const std::string& dir) {
  std::string folder = dir.empty() ? "." : dir;
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return "";
  unsigned long magic = 0;
  AdmFsKind kind = adm_fs_kind(fd, &magic);
  ::close(fd);
  std::string type = mount_type(folder);
  if (type.empty()) {
    char hex[32];
    std::snprintf(hex, sizeof hex, "type 0x%lX", magic);
    type = hex;
  }
  if (kind == ADM_FS_UNKNOWN) return "";
  if (kind == ADM_FS_LOCAL) return "stored on " + type + ", a local file system\n";
  std::string out = "stored on " + type +
                    ", a network file system: every program reads past its machine's cache "
                    "and puts what it wrote on the server before it releases a lock\n";
  if (type == "fuse.glusterfs")
    out +=
        "needed on GlusterFS: the volume's performance.quick-read off "
        "(gluster volume set VOLUME performance.quick-read off), or other machines' "
        "changes are missed\n";
  else if (type == "nfs" || type == "nfs4")
    out += "needed on NFS: a hard mount with working locks (no nolock, no local_lock)\n";
  else if (type == "cifs" || type == "smb3")
    out +=
        "needed on SMB: byte-range locks sent to the server (no nobrl) and cache=strict or "
        "cache=none\n";
  return out;
}
