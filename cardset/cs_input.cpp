// The file a command reads its input from: a regular file that can be read,
// opened without waiting, so a folder, a pipe or a device is refused at once;
// and that file (or a text) read as a stream of UTF-8 lines.
#include <fcntl.h>
#include <iconv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "card_text.h"
#include "cardset.h"

int cs_open_input_file(const std::string& path, int* fd_out, long long* size) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return cs_fail(path + ": cannot read: " + std::strerror(errno));
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    bool folder = S_ISDIR(st.st_mode);
    ::close(fd);
    return cs_fail(path +
                   (folder ? ": is a folder, not a file to read" : ": is not a regular file"));
  }
  *fd_out = fd;
  *size = st.st_size;
  return CS_OK;
}

bool cs_is_folder(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

namespace {

constexpr size_t READ_SIZE = 65536;

void drop_decoder(InputLines* in) {
  if (in->decoder) iconv_close(static_cast<iconv_t>(in->decoder));
  in->decoder = nullptr;
}

void start(InputLines* in) {
  drop_decoder(in);
  in->text_at = 0;
  in->raw.clear();
  in->ready.clear();
  in->ready_at = 0;
  in->started = in->at_end = in->after_cr = false;
  in->number = 0;
  in->consumed = 0;
  in->failure.clear();
}

// Appends up to READ_SIZE bytes of the file to in->raw; the count, 0 at its
// end, -1 after setting in->failure.
long read_raw(InputLines* in) {
  if (in->fd < 0) {
    size_t n = std::min(READ_SIZE, in->text.size() - in->text_at);
    in->raw.append(in->text.substr(in->text_at, n));
    in->text_at += n;
    in->consumed += static_cast<long long>(n);
    return long(n);
  }
  char buf[READ_SIZE];
  for (;;) {
    ssize_t n = ::read(in->fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      in->failure = std::string("cannot read: ") + std::strerror(errno);
      return -1;
    }
    in->raw.append(buf, size_t(n));
    in->consumed += n;
    return long(n);
  }
}

// The byte-order mark at the start: a UTF-16 one sets up the decoder.
bool take_mark(InputLines* in) {
  while (in->raw.size() < 3) {
    long n = read_raw(in);
    if (n < 0) return false;
    if (n == 0) break;
  }
  const std::string& r = in->raw;
  bool le = r.size() >= 2 && r[0] == '\xFF' && r[1] == '\xFE';
  bool be = r.size() >= 2 && r[0] == '\xFE' && r[1] == '\xFF';
  if (le || be) {
    iconv_t cd = iconv_open("UTF-8", le ? "UTF-16LE" : "UTF-16BE");
    if (cd == iconv_t(-1)) {
      in->failure = "cannot convert UTF-16";
      return false;
    }
    in->decoder = cd;
    in->raw.erase(0, 2);
  } else if (r.compare(0, 3, "\xEF\xBB\xBF") == 0) {
    in->raw.erase(0, 3);
  }
  return true;
}

// Moves what in->raw holds into in->ready, converted when the file is
// UTF-16; a sequence cut by the end of a read waits for the next. false
// after setting in->failure.
bool decode(InputLines* in, bool last) {
  if (!in->decoder) {
    in->ready.append(in->raw);
    in->raw.clear();
    return true;
  }
  char* src = in->raw.data();
  size_t left = in->raw.size();
  while (left > 0) {
    char buf[4096];
    char* dst = buf;
    size_t room = sizeof buf;
    size_t r = iconv(static_cast<iconv_t>(in->decoder), &src, &left, &dst, &room);
    in->ready.append(buf, size_t(dst - buf));
    if (r != size_t(-1) || errno == E2BIG) continue;
    if (errno == EINVAL && !last) break;
    in->failure = "is not valid UTF-16 after its byte-order mark";
    return false;
  }
  in->raw.erase(0, in->raw.size() - left);
  return true;
}

// Refills in->ready once it is used up; false at the end of the file or
// after a failure.
bool fill(InputLines* in) {
  if (in->ready_at < in->ready.size()) return true;
  in->ready.clear();
  in->ready_at = 0;
  if (!in->failure.empty()) return false;
  if (!in->started) {
    in->started = true;
    if (!take_mark(in)) return false;
  }
  while (in->ready.empty()) {
    bool more = in->raw.empty() || in->decoder;
    if (more && !in->at_end) {
      long n = read_raw(in);
      if (n < 0) return false;
      if (n == 0) in->at_end = true;
    } else if (more && in->raw.empty()) {
      return false;
    }
    // What was decoded before a damaged sequence is still given.
    if (!decode(in, in->at_end)) return !in->ready.empty();
    if (in->ready.empty() && in->at_end && in->raw.empty()) return false;
  }
  return true;
}

}  // namespace

InputLines::~InputLines() { drop_decoder(this); }

void input_from_text(InputLines* in, std::string_view text) {
  in->fd = -1;
  in->text = text;
  start(in);
}

void input_from_fd(InputLines* in, int fd) {
  in->fd = fd;
  in->text = std::string_view();
  start(in);
}

int input_rewind(InputLines* in) {
  if (in->fd >= 0 && ::lseek(in->fd, 0, SEEK_SET) != 0) {
    in->failure = std::string("cannot read: ") + std::strerror(errno);
    return INPUT_FAILED;
  }
  start(in);
  return INPUT_LINE;
}

int input_next(InputLines* in, InputLine* line) {
  line->text.clear();
  line->length = 0;
  bool any = false;  // a character or a line end of this line was met
  for (;;) {
    if (!fill(in)) {
      if (!in->failure.empty()) return INPUT_FAILED;
      if (!any) return INPUT_END;
      break;
    }
    std::string_view rest = std::string_view(in->ready).substr(in->ready_at);
    if (in->after_cr) {
      in->after_cr = false;
      if (rest[0] == '\n') {
        ++in->ready_at;  // the LF of a CR LF
        continue;
      }
    }
    size_t eol = rest.find_first_of("\r\n");
    std::string_view part = rest.substr(0, eol);
    if (line->text.size() < INPUT_LINE_LIMIT) {
      std::string_view kept = part.substr(0, INPUT_LINE_LIMIT - line->text.size());
      // Grown by doubling, but never beyond the longest line kept (a string's
      // own growth would double past it): past half of it, to all of it.
      size_t want = line->text.size() + kept.size();
      if (want > line->text.capacity()) {
        size_t room = std::max(want, 2 * line->text.capacity());
        std::string grown;
        grown.reserve(room > INPUT_LINE_LIMIT / 2 ? INPUT_LINE_LIMIT : room);
        grown.append(line->text);
        line->text.swap(grown);
      }
      line->text.append(kept);
    }
    line->length += part.size();
    any = true;
    if (eol == std::string_view::npos) {
      in->ready_at = in->ready.size();
      continue;
    }
    in->after_cr = rest[eol] == '\r';
    in->ready_at += eol + 1;
    break;
  }
  line->number = ++in->number;
  return INPUT_LINE;
}
