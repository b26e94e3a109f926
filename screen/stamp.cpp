// Time and date stamps from the local clock, and the terminal error.
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "display.h"
#include "screen_internal.h"

namespace {
int two_digits(int v) { return v < 0 ? 0 : v % 100; }

void zero_blanks(char* buf) {
  for (char* p = buf; *p; p++)
    if (*p == ' ') *p = '0';
}

struct LocalClock {
  std::tm tm{};
  int hundredths = 0;
  LocalClock() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    localtime_r(&ts.tv_sec, &tm);
    hundredths = static_cast<int>(ts.tv_nsec / 10000000);
  }
};
}  // namespace

void fmt_format_time(char* buf, int hours, int minutes, int seconds, int hundredths) {
  std::snprintf(buf, 12, "%2d:%2d:%2d.%2d", two_digits(hours), two_digits(minutes),
                two_digits(seconds), two_digits(hundredths));
  zero_blanks(buf);
}

int fmt_format_date(char* buf, int year, int month, int day) {
  int century = year / 100;
  int short_year = year - 100 * century;
  std::snprintf(buf, 9, "%2d/%2d/%2d", two_digits(month), two_digits(day), two_digits(short_year));
  zero_blanks(buf);
  return century;
}

void fmt_time_stamp(char* buf) {
  LocalClock now;
  fmt_format_time(buf, now.tm.tm_hour, now.tm.tm_min, now.tm.tm_sec, now.hundredths);
}

int fmt_date_stamp(char* buf) {
  LocalClock now;
  return fmt_format_date(buf, now.tm.tm_year + 1900, now.tm.tm_mon + 1, now.tm.tm_mday);
}

// The terminal is restored first so that the message stands on the screen
// the user returns to.
void terminal_error(const char* message) {
  display_finish_if_started();
  std::printf("\nTERMINAL ERROR: %s\n", message ? message : "");
  std::exit(1);
}
