// Counts the flushes to stable storage that a process asks for. The bench
// program defines the C library's flush calls itself, so the engine (linked
// in) and the peers' shared libraries all call these, which count and then
// make the system call.
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "bench_store.h"

namespace {

long syncs = 0;

int counted(long rc) {
  ++syncs;
  return static_cast<int>(rc);
}

}  // namespace

long bench_sync_count() { return syncs; }

void bench_sync_note() { ++syncs; }

extern "C" {

int fsync(int fd) { return counted(syscall(SYS_fsync, fd)); }

int fdatasync(int fd) { return counted(syscall(SYS_fdatasync, fd)); }

int syncfs(int fd) noexcept { return counted(syscall(SYS_syncfs, fd)); }

// Only a synchronous msync waits for the disk.
int msync(void* addr, size_t length, int flags) {
  long rc = syscall(SYS_msync, addr, length, flags);
  if (flags & MS_SYNC) ++syncs;
  return static_cast<int>(rc);
}

}  // extern "C"
