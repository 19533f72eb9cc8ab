/*
 * Turns time points into HTTP date text and back, always in GMT and without the C locale.
 * Formatting breaks the time down with gmtime_r and takes the names from fixed tables. Parsing
 * tries three layouts in turn, each with a new Scan from the start of the text, and passes the
 * fields of the first full match to Make. Make rejects impossible values and then counts seconds
 * from the epoch with DaysFromCivil.
 */
#include "platform/http/httptime.h"

#include <cstdio>
#include <ctime>

namespace http {

namespace {

constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kLongDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Days since 1970-01-01 of a proleptic Gregorian date (month 1-12).
int64_t DaysFromCivil(int64_t y, int m, int d) {
  // January and February count as the end of the year before, so a leap day is the last day of its
  // counted year.
  y -= m <= 2;
  // Subtracting 399 makes the division round down for negative years: -1 gives era -1, not 0.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // Day of a year that starts in March: 1 March gives 0, 1 January gives (153 * 10 + 2) / 5 = 306.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days; 719468 shifts the zero point, so 1970-01-01 gives 584388
  // + 135080 - 719468 = 0.
  return era * 146097 + doe - 719468;
}

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysIn(int y, int m) {
  static const int kLen[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kLen[m - 1];
}

// A cursor over the text with the few token readers the three forms need.
struct Scan {
  std::string_view s;
  size_t i = 0;

  bool Lit(std::string_view lit) {
    // substr shortens at the end of the text, so a literal cut off there compares unequal.
    if (s.substr(i, lit.size()) != lit) return false;
    i += lit.size();
    return true;
  }
  // Reads exactly n digits; on failure neither the cursor nor out changes.
  bool Num(size_t n, int& out) {
    if (i + n > s.size()) return false;
    int v = 0;
    for (size_t k = 0; k < n; ++k) {
      char c = s[i + k];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    i += n;
    out = v;
    return true;
  }
  // One table word, exactly as written there.
  bool Word(const char* const* table, int count, int& out) {
    for (int k = 0; k < count; ++k) {
      std::string_view w = table[k];
      if (s.substr(i, w.size()) == w) {
        i += w.size();
        out = k;
        return true;
      }
    }
    return false;
  }
  bool Clock(int& h, int& m, int& sec) {
    return Num(2, h) && Lit(":") && Num(2, m) && Lit(":") && Num(2, sec);
  }
  bool AtEnd() const { return i == s.size(); }
};

std::optional<std::chrono::system_clock::time_point> Make(int y, int mon, int d, int h, int m, int s) {
  // The month is checked before DaysIn uses it as an index. Second 60 is let through for leap
  // seconds and lands on the first second of the next minute.
  if (mon < 1 || mon > 12 || d < 1 || d > DaysIn(y, mon) || h > 23 || m > 59 || s > 60) return std::nullopt;
  int64_t days = DaysFromCivil(y, mon, d);
  int64_t secs = days * 86400 + h * 3600 + m * 60 + s;
  return std::chrono::system_clock::time_point(std::chrono::seconds(secs));
}

}  // namespace

std::string FormatHTTPTime(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm g{};
  gmtime_r(&tt, &g);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[g.tm_wday], g.tm_mday,
                kMonths[g.tm_mon], g.tm_year + 1900, g.tm_hour, g.tm_min, g.tm_sec);
  return buf;
}

std::optional<std::chrono::system_clock::time_point> ParseHTTPTime(std::string_view text) {
  int wd, d, mon, y, h, m, s;
  {
    // Mon, 02 Jan 2006 15:04:05 GMT
    Scan sc{text};
    // The day name must be a table word but does not affect the result. AtEnd refuses trailing
    // text.
    if (sc.Word(kDays, 7, wd) && sc.Lit(", ") && sc.Num(2, d) && sc.Lit(" ") && sc.Word(kMonths, 12, mon) &&
        sc.Lit(" ") && sc.Num(4, y) && sc.Lit(" ") && sc.Clock(h, m, s) && sc.Lit(" GMT") && sc.AtEnd())
      return Make(y, mon + 1, d, h, m, s);
  }
  {
    // Monday, 02-Jan-06 15:04:05 GMT; two-digit years from 70 on are in the 1900s.
    Scan sc{text};
    if (sc.Word(kLongDays, 7, wd) && sc.Lit(", ") && sc.Num(2, d) && sc.Lit("-") && sc.Word(kMonths, 12, mon) &&
        sc.Lit("-") && sc.Num(2, y) && sc.Lit(" ") && sc.Clock(h, m, s) && sc.Lit(" GMT") && sc.AtEnd())
      return Make(y < 70 ? 2000 + y : 1900 + y, mon + 1, d, h, m, s);
  }
  {
    // Mon Jan  2 15:04:05 2006
    Scan sc{text};
    if (sc.Word(kDays, 7, wd) && sc.Lit(" ") && sc.Word(kMonths, 12, mon) && sc.Lit(" ")) {
      // The separator is already read, so a second blank means a padded one-digit day: "Jan  2"
      // reads 2, "Jan 12" reads 12.
      bool dayOK = sc.Lit(" ") ? sc.Num(1, d) : sc.Num(2, d);
      if (dayOK && sc.Lit(" ") && sc.Clock(h, m, s) && sc.Lit(" ") && sc.Num(4, y) && sc.AtEnd())
        return Make(y, mon + 1, d, h, m, s);
    }
  }
  return std::nullopt;
}

}  // namespace http
