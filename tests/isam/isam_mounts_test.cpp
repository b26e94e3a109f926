// Whether a file system's locks reach every machine, decided from its line of
// /proc/self/mountinfo, and the administrator's declaration beside a set.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "isam_fixture.h"
#include "os.h"

namespace {

// One table row: the line goes through os_parse_mount and os_lock_reach, and the reach that comes
// out must equal the one stored here. A new kind of mount needs only a new row.
struct MountCase {
  const char* what;
  const char* line;
  // OS_LOCKS_LOCAL is expected where the file system belongs to this machine alone, as with ext4.
  // OS_LOCKS_STAY_LOCAL is expected where other machines may see the files but not the locks.
  // Options can decide as well as the type: nfs with local_lock=flock still counts as shared, with
  // local_lock=posix or all it does not.
  OsLockReach reach;
};

// Lines as the kernel writes them, one per kind of mount users meet.
const MountCase mount_cases[] = {
    {"glusterfs",
     "61 29 0:52 / /srv/cards rw,relatime shared:33 - fuse.glusterfs host:/cards "
     "rw,user_id=0,group_id=0,default_permissions,allow_other,max_read=131072",
     OS_LOCKS_SHARED},
    {"cephfs kernel", "70 29 0:60 / /mnt/ceph rw,relatime - ceph 10.0.0.1:6789:/ rw,name=admin,acl",
     OS_LOCKS_SHARED},
    {"ceph-fuse",
     "71 29 0:61 / /mnt/cephf rw,nosuid,nodev - fuse.ceph-fuse ceph-fuse "
     "rw,user_id=0,group_id=0,allow_other",
     OS_LOCKS_SHARED},
    {"nfs4",
     "80 29 0:70 / /mnt/nfs rw,relatime shared:40 - nfs4 srv:/export "
     "rw,vers=4.2,rsize=1048576,wsize=1048576,hard,proto=tcp,timeo=600,sec=sys,clientaddr=10.0.0.2,"
     "local_lock=none,addr=10.0.0.1",
     OS_LOCKS_SHARED},
    {"nfs3 flock only local",
     "81 29 0:71 / /mnt/n3 rw - nfs srv:/e rw,vers=3,hard,local_lock=flock,addr=10.0.0.1",
     OS_LOCKS_SHARED},
    {"nfs3 nolock",
     "82 29 0:72 / /mnt/n3 rw - nfs srv:/e rw,vers=3,hard,nolock,local_lock=all,addr=10.0.0.1",
     OS_LOCKS_STAY_LOCAL},
    {"nfs4 local_lock=posix",
     "83 29 0:73 / /mnt/n4 rw - nfs4 srv:/e rw,vers=4.1,local_lock=posix,addr=10.0.0.1",
     OS_LOCKS_STAY_LOCAL},
    {"smb",
     "90 29 0:80 / /mnt/smb rw - cifs //srv/share "
     "rw,vers=3.1.1,cache=strict,username=u,uid=0,noforceuid",
     OS_LOCKS_SHARED},
    {"smb nobrl", "91 29 0:81 / /mnt/smb rw - cifs //srv/share rw,vers=3.1.1,cache=strict,nobrl",
     OS_LOCKS_STAY_LOCAL},
    {"sshfs",
     "100 29 0:90 / /mnt/ssh rw,nosuid,nodev - fuse.sshfs root@localhost:/srv "
     "rw,user_id=0,group_id=0",
     OS_LOCKS_STAY_LOCAL},
    {"bindfs",
     "101 29 0:91 / /mnt/bind rw,nosuid,nodev,relatime - fuse /srv/cards "
     "rw,user_id=0,group_id=0,default_permissions,allow_other",
     OS_LOCKS_STAY_LOCAL},
    {"rclone", "102 29 0:92 / /mnt/rc rw - fuse.rclone remote: rw,user_id=0,group_id=0",
     OS_LOCKS_STAY_LOCAL},
    {"s3fs", "103 29 0:93 / /mnt/s3 rw - fuse.s3fs s3fs rw,user_id=0,group_id=0",
     OS_LOCKS_STAY_LOCAL},
    {"a FUSE file system not in the table", "104 29 0:94 / /mnt/x rw - fuse.somefs x rw",
     OS_LOCKS_STAY_LOCAL},
    {"9p", "105 29 0:95 / /mnt/9p rw - 9p share rw,trans=virtio", OS_LOCKS_STAY_LOCAL},
    {"NTFS on a local disk through FUSE",
     "106 29 8:17 / /media/usb rw - fuseblk /dev/sdb1 rw,user_id=0,group_id=0", OS_LOCKS_LOCAL},
    {"ext4", "29 1 259:2 / / rw,relatime shared:1 - ext4 /dev/nvme0n1p2 rw,errors=remount-ro",
     OS_LOCKS_LOCAL},
    {"tmpfs", "35 29 0:32 / /tmp rw,nosuid,nodev shared:17 - tmpfs tmpfs rw", OS_LOCKS_LOCAL},
};

TEST(MountTable, EachFileSystemKindGetsItsVerdict) {
  for (const MountCase& c : mount_cases) {
    OsMount m;
    // A line that does not parse ends the whole test, since m would give the verdict nothing to go
    // by; a wrong verdict lets the later rows still run.
    ASSERT_TRUE(os_parse_mount(c.line, &m)) << c.what;
    OsLockVerdict v = os_lock_reach(m);
    EXPECT_EQ(v.reach, c.reach) << c.what << ": " << v.why;
    // Each verdict has to carry a reason, the shared ones included.
    EXPECT_NE(std::string(v.why), "") << c.what;
  }
}

TEST(MountTable, LinesAreReadFieldByField) {
  OsMount m;
  // Optional fields before the separator, a space in the mount point.
  ASSERT_TRUE(os_parse_mount(
      "61 29 0:52 / /srv/my\\040cards rw,relatime shared:33 master:2 - nfs4 srv:/e rw,nolock", &m));
  // The third field, 0:52, is split at its colon into major 0 and minor 52.
  EXPECT_EQ(m.major, 0u);
  EXPECT_EQ(m.minor, 52u);
  // The doubled backslash in the literal puts the four characters \040 into the line; they are
  // octal for 32, a space, which the parser must decode.
  EXPECT_EQ(m.point, "/srv/my cards");
  EXPECT_EQ(m.type, "nfs4");
  EXPECT_EQ(m.source, "srv:/e");
  EXPECT_EQ(os_lock_reach(m).reach, OS_LOCKS_STAY_LOCAL);  // nolock among the super options
  // An option only a longer one contains does not count.
  ASSERT_TRUE(os_parse_mount("1 2 0:3 / /m rw - cifs //s/x rw,nobrlx", &m));
  EXPECT_EQ(os_lock_reach(m).reach, OS_LOCKS_SHARED);
  // The refused lines are an empty one, one without the lone dash that separates the type, and one
  // whose device field is not a major:minor pair.
  for (const char* bad : {"", "61 29 0:52 / /m rw", "61 29 x / /m rw - ext4 /dev/x rw"})
    EXPECT_FALSE(os_parse_mount(bad, &m)) << bad;
}

// The folder of this test's own files lies on a local file system: its
// mount is found by the descriptor's device.
TEST(MountTable, TheMountOfADescriptorIsFound) {
  TempDir t;
  int fd = ::open(t.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  OsMount m;
  ASSERT_TRUE(os_mount_of(fd, &m));
  EXPECT_FALSE(m.type.empty());
  OsMount asked;
  // This holds only while the temporary folder is on a local disk or tmpfs; on a network mount the
  // test would fail.
  EXPECT_EQ(os_fd_lock_reach(fd, fd, &asked).reach, OS_LOCKS_LOCAL);
  // The mount handed back with the verdict must be the one that the direct lookup found.
  EXPECT_EQ(asked.type, m.type);
  ::close(fd);
}

// The declaration is a text file in the set's folder, found through the folder's descriptor. Names
// are separated by blanks or line breaks, and # starts a comment that runs to the end of the line.
TEST(LocksDeclared, NamesTheTypesItsAdministratorVouchesFor) {
  struct Case {
    const char* text;
    // The expected answer for fuse.sshfs. Names match only as a whole, so neither fuse.sshfsx nor
    // fuse declares it.
    bool sshfs;
  } cases[] = {
      {"fuse.sshfs\n", true},
      {"# only the office's one mount\nfuse.mfs fuse.sshfs  # both\n", true},
      {"fuse.sshfsx\nfuse\n", false},
      {"# fuse.sshfs\n", false},
      {"", false},
  };
  for (const Case& c : cases) {
    // A fresh folder for each case, so no earlier declaration can answer for this one.
    TempDir t;
    ASSERT_TRUE(ts_write_file(t.path + "/" + OS_LOCKS_FILE, c.text));
    int dir = ::open(t.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    EXPECT_EQ(os_locks_declared(dir, "fuse.sshfs"), c.sshfs) << c.text;
    ::close(dir);
  }
  // None, and a FIFO planted in its place: no declaration, and no wait.
  TempDir t;
  int dir = ::open(t.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  EXPECT_FALSE(os_locks_declared(dir, "fuse.sshfs"));
  // Opening a FIFO for reading normally blocks until a writer comes, and none does here, so a
  // lookup that waited would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo((t.path + "/" + OS_LOCKS_FILE).c_str(), 0600), 0);
  EXPECT_FALSE(os_locks_declared(dir, "fuse.sshfs"));
  ::close(dir);
}

}  // namespace
