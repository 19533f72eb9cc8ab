/*
 * Turns clock times into text and RFC 3339 text back into clock times. The local formatters take
 * their fields from ToLocal, which floors the time to a whole second and keeps the remainder and
 * the zone offset beside it; RFC3339UTC goes through gmtime_r instead. ParseRFC3339 works left to
 * right with an index, refuses leftover text and does its arithmetic in UTC, so the process's own
 * time zone plays no part in reading.
 */
#include "platform/os/timefmt.h"

#include <ctime>
#include <cstdio>

namespace os {

namespace {

using namespace std::chrono;

struct Local {
  std::tm tm{};
  long offset = 0;  // seconds east of UTC
  int64_t nanos = 0;
};

// Floors rather than truncates, so the remainder is never negative: 0.25 s before the epoch
// becomes second -1 with 750000000 nanoseconds.
Local ToLocal(WallTime t) {
  auto secs = floor<seconds>(t);
  Local l;
  l.nanos = duration_cast<nanoseconds>(t - secs).count();
  std::time_t tt = static_cast<std::time_t>(secs.time_since_epoch().count());
  ::localtime_r(&tt, &l.tm);
  l.offset = l.tm.tm_gmtoff;
  return l;
}

// The sign is taken off before dividing, so both parts print as positive: -12600 gives 210 minutes
// and "-03:30".
std::string Zone(long offset) {
  if (offset == 0) return "Z";
  char sign = offset < 0 ? '-' : '+';
  long m = (offset < 0 ? -offset : offset) / 60;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, m / 60, m % 60);
  return buf;
}

std::string DateTime(const std::tm& tm) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

// Reads exactly n digits; out is set only on success, and a range past the end fails instead of
// being read.
bool Digits(std::string_view s, size_t at, size_t n, int& out) {
  if (at + n > s.size()) return false;
  int v = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

}  // namespace

std::string RFC3339UTC(WallTime t) {
  std::time_t tt = static_cast<std::time_t>(floor<seconds>(t).time_since_epoch().count());
  std::tm tm{};
  ::gmtime_r(&tt, &tm);
  return DateTime(tm) + "Z";
}

std::string RFC3339(WallTime t) {
  Local l = ToLocal(t);
  return DateTime(l.tm) + Zone(l.offset);
}

std::string RFC3339Nano(WallTime t) {
  Local l = ToLocal(t);
  std::string s = DateTime(l.tm);
  // A remainder above zero has a nonzero digit, which stops the trimming before the dot: 120000000
  // becomes ".12".
  if (l.nanos > 0) {
    char buf[32];
    std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(l.nanos));
    std::string frac = buf;
    while (frac.back() == '0') frac.pop_back();
    s += frac;
  }
  return s + Zone(l.offset);
}

std::optional<WallTime> ParseRFC3339(std::string_view s) {
  int y, mo, d, h, mi, se;
  // The shortest valid text is 19 characters plus "Z", so s[19] can be read below without a
  // further check.
  if (s.size() < 20 || !Digits(s, 0, 4, y) || s[4] != '-' || !Digits(s, 5, 2, mo) || s[7] != '-' ||
      !Digits(s, 8, 2, d) || s[10] != 'T' || !Digits(s, 11, 2, h) || s[13] != ':' || !Digits(s, 14, 2, mi) ||
      s[16] != ':' || !Digits(s, 17, 2, se))
    return std::nullopt;
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (mo < 1 || mo > 12 || d < 1 || d > kDays[mo - 1] + (mo == 2 && IsLeap(y) ? 1 : 0) || h > 23 || mi > 59 ||
      se > 59)
    return std::nullopt;
  size_t i = 19;
  int64_t nanos = 0;
  if (s[i] == '.' || s[i] == ',') {
    size_t start = ++i;
    int64_t scale = 100000000;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      nanos += (s[i] - '0') * scale;
      // After nine digits scale reaches 0, so further digits are accepted but add nothing.
      scale /= 10;
      ++i;
    }
    if (i == start) return std::nullopt;
  }
  long offset = 0;
  if (i < s.size() && s[i] == 'Z') {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    if (!Digits(s, i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !Digits(s, i + 4, 2, om) || oh > 23 ||
        om > 59)
      return std::nullopt;
    offset = (oh * 60L + om) * 60L * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  auto days = sys_days(year{y} / month{static_cast<unsigned>(mo)} / day{static_cast<unsigned>(d)});
  // Local time minus offset is UTC: 12:00 at +02:00 is 10:00. The sum is still in seconds, so the
  // range check comes before anything is converted to nanoseconds.
  auto t = days + hours{h} + minutes{mi} + seconds{se} - seconds{offset};
  // The clock counts nanoseconds in 64 bits (1677 to 2262): a year outside would overflow.
  constexpr auto kMin = duration_cast<seconds>(system_clock::duration::min()) + seconds{1};
  // The second kept free at each end leaves room for the fraction added last.
  constexpr auto kMax = duration_cast<seconds>(system_clock::duration::max()) - seconds{1};
  if (t.time_since_epoch() < kMin || t.time_since_epoch() > kMax) return std::nullopt;
  return time_point_cast<system_clock::duration>(t + nanoseconds{nanos});
}

std::string ClockTime(WallTime t) {
  Local l = ToLocal(t);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", l.tm.tm_hour, l.tm.tm_min, l.tm.tm_sec);
  return buf;
}

std::string LogStamp(WallTime t) {
  Local l = ToLocal(t);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d", l.tm.tm_year + 1900, l.tm.tm_mon + 1, l.tm.tm_mday,
                l.tm.tm_hour, l.tm.tm_min, l.tm.tm_sec);
  return buf;
}

}  // namespace os
