// The file a command reads its input from: a regular file that can be read,
// opened without waiting, so a folder, a pipe or a device is refused at once.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "cardset.h"

int cs_read_input_file(const std::string& path, std::string* text) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return cs_fail(path + ": cannot read: " + std::strerror(errno));
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    bool folder = S_ISDIR(st.st_mode);
    ::close(fd);
    return cs_fail(path +
                   (folder ? ": is a folder, not a file to read" : ": is not a regular file"));
  }
  text->clear();
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return cs_fail(path + ": cannot read: " + std::strerror(e));
    }
    if (n == 0) break;
    text->append(buf, size_t(n));
  }
  ::close(fd);
  return CS_OK;
}

bool cs_is_folder(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
