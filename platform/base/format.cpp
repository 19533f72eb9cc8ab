/*
 * Turns a format string and a list of typed arguments into text, and optionally into an error that
 * remembers its causes. Format does the work in one pass: it copies literal text, parses each
 * directive into a Spec, renders one argument by verb, and hands the piece to Pad for width.
 * SprintfArgs and ErrorfArgs differ only in whether they pass a list for collecting %w errors. Bad
 * directives never fail; they leave a visible marker starting with %! in the output.
 */
#include "platform/base/format.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "platform/encoding/text.h"

namespace base {

namespace {

// The text is fixed when the error is made, so the causes serve only the tree walks such as Is, As
// and IsTimeout.
class WrapError : public ErrorValue {
 public:
  WrapError(std::string m, std::vector<Error> causes) : m_(std::move(m)), causes_(std::move(causes)) {}
  std::string Message() const override { return m_; }
  std::vector<Error> Unwrap() const override { return causes_; }

 private:
  std::string m_;
  std::vector<Error> causes_;
};

// What one directive asked for. A width or precision of -1 means it was not given, which differs
// from an explicit 0.
struct Spec {
  bool minus = false, zero = false, plus = false, space = false;
  int width = -1, prec = -1;
};

// Width counts bytes and never shortens s. Left alignment wins over zero fill, and zeros go after
// a sign: "-42" with width 5 and the zero flag gives "-0042".
std::string Pad(std::string s, const Spec& sp, bool numeric) {
  if (sp.width < 0 || static_cast<int>(s.size()) >= sp.width) return s;
  size_t fill = sp.width - s.size();
  if (sp.minus) return s + std::string(fill, ' ');
  if (sp.zero && numeric) {
    size_t signAt = (!s.empty() && (s[0] == '-' || s[0] == '+' || s[0] == ' ')) ? 1 : 0;
    return s.substr(0, signAt) + std::string(fill, '0') + s.substr(signAt);
  }
  return std::string(fill, ' ') + s;
}

// The rendering shared by %s, %v, %w and %q, and the fallback where a verb doesn't fit its
// argument. A null error prints as <nil> rather than as empty text.
std::string PlainText(const FmtArg& a) {
  switch (a.kind()) {
    case FmtArg::Kind::Str: return a.str();
    case FmtArg::Kind::Int: return std::to_string(a.i());
    case FmtArg::Kind::Uint: return std::to_string(a.u());
    case FmtArg::Kind::Float: {
      char buf[64];
      std::snprintf(buf, sizeof buf, "%g", a.f());
      return buf;
    }
    case FmtArg::Kind::Bool: return a.i() ? "true" : "false";
    case FmtArg::Kind::Err: return a.err() ? a.err().Message() : "<nil>";
    case FmtArg::Kind::Char: return std::string(1, static_cast<char>(a.i()));
  }
  return {};
}

// The parts of a directive are read in a fixed order: flags, [N], width, precision, verb. next is
// the index of the argument to use, and wrapped may be null.
std::string Format(std::string_view f, const std::vector<FmtArg>& args, std::vector<Error>* wrapped) {
  std::string out;
  size_t next = 0;
  for (size_t i = 0; i < f.size(); ++i) {
    char c = f[i];
    if (c != '%') {
      out.push_back(c);
      continue;
    }
    if (++i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    if (f[i] == '%') {
      out.push_back('%');
      continue;
    }
    Spec sp;
    for (; i < f.size(); ++i) {
      if (f[i] == '-') sp.minus = true;
      else if (f[i] == '0') sp.zero = true;
      else if (f[i] == '+') sp.plus = true;
      else if (f[i] == ' ') sp.space = true;
      else break;
    }
    if (i < f.size() && f[i] == '[') {
      size_t close = f.find(']', i);
      if (close != std::string_view::npos) {
        int n = std::atoi(std::string(f.substr(i + 1, close - i - 1)).c_str());
        // An index moves the running position, so later directives carry on from there: after
        // "%[1]s" a plain "%s" takes the second argument. Numbers below 1 leave the position
        // alone.
        if (n >= 1) next = n - 1;
        i = close + 1;
      }
    }
    while (i < f.size() && f[i] >= '0' && f[i] <= '9') {
      // The first digit replaces the -1 marker and later ones shift it: "12" goes from -1 to 1 to
      // 12. A leading zero was already taken as a flag.
      sp.width = (sp.width < 0 ? 0 : sp.width * 10) + (f[i] - '0');
      ++i;
    }
    if (i < f.size() && f[i] == '.') {
      // A dot without digits means precision 0, so "%.s" prints an empty string.
      sp.prec = 0;
      ++i;
      while (i < f.size() && f[i] >= '0' && f[i] <= '9') sp.prec = sp.prec * 10 + (f[i++] - '0');
    }
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    char verb = f[i];
    // The marker takes the place of the value and no padding is applied; scanning goes on with the
    // text after the verb.
    if (next >= args.size()) {
      out += "%!";
      out.push_back(verb);
      out += "(MISSING)";
      continue;
    }
    const FmtArg& a = args[next++];
    std::string piece;
    bool numeric = false;
    switch (verb) {
      case 'w':
        // Only a real error becomes a cause. A null one still prints as <nil>, and a %w under
        // SprintfArgs just prints, as wrapped is null there.
        if (wrapped && a.kind() == FmtArg::Kind::Err && a.err()) wrapped->push_back(a.err());
        piece = PlainText(a);
        break;
      case 's':
      case 'v':
        piece = PlainText(a);
        // Precision cuts strings by bytes, not characters; other kinds keep their full text here.
        if (sp.prec >= 0 && a.kind() == FmtArg::Kind::Str && static_cast<int>(piece.size()) > sp.prec)
          piece.resize(sp.prec);
        if (verb == 'v' && a.kind() == FmtArg::Kind::Float && sp.prec >= 0) {
          char buf[64];
          std::snprintf(buf, sizeof buf, "%.*g", sp.prec, a.f());
          piece = buf;
        }
        // Lets zero fill work for integers printed with %v or %s, as it does for %d.
        numeric = a.kind() == FmtArg::Kind::Int || a.kind() == FmtArg::Kind::Uint;
        break;
      case 'q':
        piece = Quote(PlainText(a));
        break;
      case 'c':
        piece = std::string(1, static_cast<char>(a.kind() == FmtArg::Kind::Uint ? a.u() : a.i()));
        break;
      case 'd': {
        numeric = true;
        if (a.kind() == FmtArg::Kind::Int) {
          piece = std::to_string(a.i());
          // The plus flag wins over the space flag, and negative numbers already carry their sign.
          if (a.i() >= 0 && sp.plus) piece = "+" + piece;
          else if (a.i() >= 0 && sp.space) piece = " " + piece;
        } else if (a.kind() == FmtArg::Kind::Uint || a.kind() == FmtArg::Kind::Char) {
          piece = std::to_string(a.kind() == FmtArg::Kind::Uint ? a.u() : static_cast<uint64_t>(a.i()));
          if (sp.plus) piece = "+" + piece;
        } else if (a.kind() == FmtArg::Kind::Float) {
          piece = "%!d(float)";
        } else {
          piece = PlainText(a);
        }
        break;
      }
      case 'x':
      case 'X': {
        numeric = true;
        char buf[64];
        const char* fmt = verb == 'x' ? "%" PRIx64 : "%" PRIX64;
        if (a.kind() == FmtArg::Kind::Int) {
          // Negative numbers print as a sign and a magnitude, not as two's complement: -255 under
          // %x gives "-ff".
          if (a.i() < 0) {
            std::snprintf(buf, sizeof buf, fmt, static_cast<uint64_t>(-a.i()));
            piece = std::string("-") + buf;
          } else {
            std::snprintf(buf, sizeof buf, fmt, static_cast<uint64_t>(a.i()));
            piece = buf;
          }
        } else if (a.kind() == FmtArg::Kind::Uint || a.kind() == FmtArg::Kind::Char) {
          std::snprintf(buf, sizeof buf, fmt, a.kind() == FmtArg::Kind::Uint ? a.u() : static_cast<uint64_t>(a.i()));
          piece = buf;
        } else {
          static const char* digits = verb == 'x' ? "0123456789abcdef" : "0123456789ABCDEF";
          // Anything that isn't an integer or character is dumped as two digits per byte of its
          // plain text, so "AB" gives "4142".
          for (unsigned char ch : PlainText(a)) {
            piece.push_back(digits[ch >> 4]);
            piece.push_back(digits[ch & 15]);
          }
        }
        break;
      }
      case 'f':
      case 'e':
      case 'g': {
        numeric = true;
        double v = a.kind() == FmtArg::Kind::Float ? a.f()
                   : a.kind() == FmtArg::Kind::Int ? static_cast<double>(a.i())
                                                   : static_cast<double>(a.u());
        char fmt[16];
        // Builds a smaller format for snprintf, such as "%+.2f" for plus with precision 2, or
        // "%.6f" by default. Width and the other flags are left out because Pad applies them
        // afterwards.
        std::snprintf(fmt, sizeof fmt, "%%%s.%d%c", sp.plus ? "+" : "", sp.prec < 0 ? 6 : sp.prec, verb);
        // The largest double under %f with six decimals takes 317 characters with its sign, so it
        // fits; snprintf cuts longer results.
        char buf[512];
        std::snprintf(buf, sizeof buf, fmt, v);
        piece = buf;
        break;
      }
      default:
        piece = "%!";
        piece.push_back(verb);
        piece += "(" + PlainText(a) + ")";
    }
    out += Pad(std::move(piece), sp, numeric);
  }
  return out;
}

}  // namespace

std::string SprintfArgs(std::string_view format, const std::vector<FmtArg>& args) {
  return Format(format, args, nullptr);
}

Error ErrorfArgs(std::string_view format, const std::vector<FmtArg>& args) {
  std::vector<Error> wrapped;
  std::string m = Format(format, args, &wrapped);
  // With no causes a plain text node is enough. Otherwise the causes keep the order in which their
  // directives appeared.
  if (wrapped.empty()) return New(std::move(m));
  return Error(std::make_shared<const WrapError>(std::move(m), std::move(wrapped)));
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  static const char* hex = "0123456789abcdef";
  for (size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    size_t len = 1;
    if (c >= 0x80) {
      // Valid UTF-8 sequences pass through whole. A length of 0 marks a bad byte, which is escaped
      // alone; len must then go back to 1 or the loop would not advance.
      if ((len = encoding::ValidRuneLen(s, i)) > 0) {
        out.append(s.substr(i, len));
      } else {
        out += "\\x";
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 15]);
        len = 1;
      }
      i += len;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        // Control characters without a short escape and DEL become hex, so byte 0x01 prints as
        // \x01.
        if (c < 0x20 || c == 0x7F) {
          out += "\\x";
          out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 15]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out.push_back('"');
  return out;
}

}  // namespace base
