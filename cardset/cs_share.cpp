// What `cardset check` says about the file system a set lies on: its kind,
// whether its locks reach every machine, what each machine's programs do
// there, and what the server must be told.
#include "cs_check.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "isam_admin.h"

namespace {

// Every program's way on a network file system.
const char* const NETWORK_WAY =
    "every program reads past its machine's cache and puts what it wrote on the server before "
    "it releases a lock";

// The client's graph of a GlusterFS mount, in the volume file its .meta
// folder shows: quick-read is on when its translator is loaded (turning it
// on or off loads a new graph).
std::string gluster_quick_read(const std::string& point) {
  std::ifstream in(point + "/.meta/graphs/active/volfile");
  if (!in) return "quick-read: could not tell (the mount shows no .meta/graphs/active/volfile)\n";
  std::stringstream graph;
  graph << in.rdbuf();
  if (graph.str().find("type performance/quick-read") != std::string::npos)
    return "quick-read: on; other machines' changes are missed: "
           "gluster volume set VOLUME performance.quick-read off\n";
  return "quick-read: off, as needed\n";
}

std::string needs(const AdmLockReach& r) {
  if (r.type == "fuse.glusterfs")
    return "needed on GlusterFS: the volume's performance.quick-read off "
           "(gluster volume set VOLUME performance.quick-read off), or other machines' "
           "changes are missed\n" +
           gluster_quick_read(r.point);
  if (r.type == "nfs" || r.type == "nfs4")
    return "needed on NFS: a hard mount with working locks (no nolock, no local_lock)\n";
  if (r.type == "cifs" || r.type == "smb3")
    return "needed on SMB: byte-range locks sent to the server (no nobrl) and cache=strict or "
           "cache=none\n";
  return "";
}

}  // namespace

std::string cs_share_report(const std::string& dir) {
  std::string folder = dir.empty() ? "." : dir;
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return "";
  AdmLockReach r;
  bool found = adm_lock_reach(fd, fd, &r);
  AdmFsKind kind = adm_fs_kind(fd);
  ::close(fd);
  if (!found || kind == ADM_FS_UNKNOWN) return "";
  std::string stored = "stored on " + r.type;
  switch (r.locks) {
    case ADM_LOCKS_LOCAL:
      return stored + ", a local file system\n";
    case ADM_LOCKS_SHARED:
      return stored + ", a network file system whose locks reach every machine (" + r.why +
             "): " + NETWORK_WAY + "\n" + needs(r);
    case ADM_LOCKS_DECLARED:
      return stored + ", a network file system declared in " + ADM_LOCKS_FILE +
             " to carry its locks to every machine that uses the set (" + r.why +
             "): " + NETWORK_WAY + "\n";
    case ADM_LOCKS_STAY_LOCAL:
      return stored + ", a network file system whose locks do not reach other machines (" + r.why +
             "): programs read the set but refuse to change it; share it on GlusterFS, CephFS, "
             "NFS with locks or SMB with byte-range locks, or, where one mount alone uses it, "
             "name " +
             r.type + " in " + folder + "/" + ADM_LOCKS_FILE + "\n";
  }
  return "";
}
