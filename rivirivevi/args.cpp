/*
 * Turns the words of the command line into an argsOutcome: either filled values or an exit status
 * with the text to print. parseArgs builds a commandLine, whose flagSet writes into the outcome's
 * values through pointers; run then works in a fixed order: split at "--", leading flags, domain
 * from the environment, version, subcommand. Flags after a subcommand go through the same flagSet,
 * so they override what came earlier. checkTunnelArgs is a separate second step that fills in the
 * key and password and checks how options combine. The flag table used for parsing also supplies
 * the usage text.
 */
#include "rivirivevi/args.h"

#include <limits>
#include <optional>

#include "platform/base/error.h"
#include "platform/base/format.h"
#include "platform/os/env.h"
#include "platform/os/stdio.h"
#include "rivirivevi/config.h"
#include "rivirivevi/transport.h"
#include "rivirivevi/version.h"

#ifndef VELMOR_DEFAULT_CONDUIT
// Each of these defaults can be replaced by defining its macro in the build; the value here
// applies only when it is not defined.
#define VELMOR_DEFAULT_CONDUIT "out.velmor.dev:443"
#endif
#ifndef VELMOR_DEFAULT_PORTAL
#define VELMOR_DEFAULT_PORTAL "https://app.velmor.dev"
#endif
#ifndef VELMOR_EXAMPLE_HOSTNAME
#define VELMOR_EXAMPLE_HOSTNAME "myapp.velmor.dev"
#endif

namespace rivirivevi {

std::string_view defaultConduit() { return VELMOR_DEFAULT_CONDUIT; }
std::string_view defaultPortalURL() { return VELMOR_DEFAULT_PORTAL; }

namespace {

// --- the flag parser -------------------------------------------------------------------
// One or two dashes; a value as the next argument or after "="; switches take none or an
// explicit =true/=false; parsing stops at the first argument that is not a flag.

enum class flagKind { text, toggle, integer };

// Exactly one of the three pointers is set, the one that matches kind, because parse dereferences
// it without a check. The flag does not own its target, which must outlive every parse. def is
// only the text shown in the usage; it is never written to the target.
struct flagDef {
  std::string_view name;
  flagKind kind;
  std::string def;
  std::string usage;
  std::string* text = nullptr;
  bool* toggle = nullptr;
  int64_t* integer = nullptr;
};

// Accepts just these spellings; "yes" or "tRUE" give none, which parse reports as an error.
std::optional<bool> parseBool(std::string_view s) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"})
    if (s == t) return true;
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"})
    if (s == f) return false;
  return std::nullopt;
}

// An integer in the forms a programmer writes: a sign, then decimal, 0x hex, 0o or a
// leading 0 octal, or 0b binary, with "_" allowed between digits.
enum class intParse { ok, syntax, range };

// Checks where underscores stand: each must follow a digit or the base prefix and be followed by a
// digit. "1_000" and "0x_ff" pass; "_1", "1__0" and "1_" do not.
bool underscoresOK(std::string_view s) {
  char saw = '^';  // '^' start, '0' digit or prefix, '_' underscore, '!' other
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0') {
    // Setting bit 0x20 folds ASCII letters to lower case, so "0X" counts as "0x".
    char p = static_cast<char>(s[1] | 0x20);
    if (p == 'b' || p == 'o' || p == 'x') {
      i = 2;
      // The prefix counts as a digit, which is what lets an underscore come right after it.
      saw = '0';
      hex = p == 'x';
    }
  }
  for (; i < s.size(); ++i) {
    char ch = s[i], lo = static_cast<char>(ch | 0x20);
    if ((ch >= '0' && ch <= '9') || (hex && lo >= 'a' && lo <= 'f')) {
      saw = '0';
      continue;
    }
    if (ch == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// Strips the sign, picks the base from the prefix, then accumulates digits in an unsigned value
// checked against a limit at each step. out is written only for ok. "0x1F" gives 31, "017" gives
// 15, and "08" is a syntax error because 8 is no octal digit.
intParse parseInteger(std::string_view text, int64_t& out) {
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return intParse::syntax;
  unsigned base = 10;
  if (s[0] == '0') {
    // A prefix needs at least one character after it. "0x" alone therefore falls to the octal case
    // and fails on the x, while a lone "0" leaves no digits to read and yields 0.
    char p = s.size() >= 3 ? static_cast<char>(s[1] | 0x20) : '\0';
    if (p == 'b') base = 2, s.remove_prefix(2);
    else if (p == 'o') base = 8, s.remove_prefix(2);
    else if (p == 'x') base = 16, s.remove_prefix(2);
    else base = 8, s.remove_prefix(1);
  }
  // The negative side reaches one further, so -9223372036854775808 is accepted and the same number
  // without its sign is out of range.
  const uint64_t limit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + (neg ? 1 : 0);
  uint64_t v = 0;
  bool underscores = false;
  for (char ch : s) {
    if (ch == '_') {
      underscores = true;
      continue;
    }
    unsigned d;
    char lo = static_cast<char>(ch | 0x20);
    if (ch >= '0' && ch <= '9') d = static_cast<unsigned>(ch - '0');
    else if (lo >= 'a' && lo <= 'z') d = static_cast<unsigned>(lo - 'a' + 10);
    else return intParse::syntax;
    if (d >= base) return intParse::syntax;
    // The test v * base + d > limit, rearranged so that nothing can wrap. With v =
    // 922337203685477580 in base 10 and no minus sign, a next digit 7 passes and 8 is out of
    // range.
    if (v > (limit - d) / base) return intParse::range;
    v = v * base + d;
  }
  // Gets the text with its sign and prefix, because the position rules count the prefix as a
  // digit; the loop above has merely skipped the underscores.
  if (underscores && !underscoresOK(text)) return intParse::syntax;
  // Negating in unsigned arithmetic also works for 2^63, which has no positive int64_t.
  out = neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return intParse::ok;
}

// message is set only for failed, and rest only for ok.
struct parseResult {
  enum { ok, help, failed } state = ok;
  std::string message;
  std::vector<std::string> rest;
};

class flagSet {
 public:
  // Names of the flags parsed so far are added to given, when there is one.
  explicit flagSet(std::set<std::string, std::less<>>* given = nullptr) : given_(given) {}
  void add(flagDef f) { flags_.push_back(std::move(f)); }
  // The pointer goes into flags_, so a later add may invalidate it; all flags are added before the
  // first lookup.
  const flagDef* find(std::string_view name) const {
    for (const flagDef& f : flags_)
      if (f.name == name) return &f;
    return nullptr;
  }
  // Writes each value to its target as soon as it is read, so an error leaves the earlier flags
  // applied. It can be called again on further words: targets and given keep what they hold, and a
  // repeated flag replaces its earlier value.
  parseResult parse(std::vector<std::string> args) {
    parseResult r;
    size_t i = 0;
    while (i < args.size()) {
      const std::string& s = args[i];
      // A lone "-" counts as an ordinary word, not a flag.
      if (s.size() < 2 || s[0] != '-') break;
      size_t dashes = 1;
      if (s[1] == '-') {
        dashes = 2;
        if (s.size() == 2) {  // "--" ends the flags
          ++i;
          break;
        }
      }
      std::string name = s.substr(dashes);
      // Catches a third dash and an empty name before "=", such as "---x" or "--=x".
      if (name.empty() || name[0] == '-' || name[0] == '=') {
        r.state = parseResult::failed;
        r.message = "bad flag syntax: " + s;
        return r;
      }
      ++i;
      std::optional<std::string> value;
      // Only the first "=" separates, so "--password=a=b" gives the value "a=b". "--key=" gives an
      // empty value, which is not the same as none: the next word is then left alone.
      if (size_t eq = name.find('='); eq != std::string::npos) {
        value = name.substr(eq + 1);
        name.resize(eq);
      }
      const flagDef* f = find(name);
      if (!f) {
        // Tested only after the lookup has failed, so a defined flag of either name would win.
        if (name == "help" || name == "h") {
          r.state = parseResult::help;
          return r;
        }
        r.state = parseResult::failed;
        r.message = "flag provided but not defined: -" + name;
        return r;
      }
      if (f->kind == flagKind::toggle) {
        // A switch never takes the next word: in "--json false" the second word is left over as a
        // positional, and only the "=" form can turn the switch off.
        if (value) {
          std::optional<bool> b = parseBool(*value);
          if (!b) {
            r.state = parseResult::failed;
            r.message = base::Sprintf("invalid boolean value %q for -%s: parse error", *value, name);
            return r;
          }
          *f->toggle = *b;
        } else {
          *f->toggle = true;
        }
      } else {
        // The next word is taken whatever it looks like, so "--key --cert" makes "--cert" the
        // value of key.
        if (!value && i < args.size()) value = args[i++];
        if (!value) {
          r.state = parseResult::failed;
          r.message = "flag needs an argument: -" + name;
          return r;
        }
        if (f->kind == flagKind::text) {
          *f->text = *value;
        } else {
          int64_t n = 0;
          intParse p = parseInteger(*value, n);
          if (p != intParse::ok) {
            r.state = parseResult::failed;
            r.message = base::Sprintf("invalid value %q for flag -%s: %s", *value, name,
                                     p == intParse::range ? "value out of range" : "parse error");
            return r;
          }
          *f->integer = n;
        }
      }
      // Recorded even when the value equals the default, so that an explicit choice can be told
      // from an untouched flag.
      if (given_) given_->insert(std::string(f->name));
    }
    r.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
    return r;
  }

 private:
  std::vector<flagDef> flags_;
  std::set<std::string, std::less<>>* given_;
};

// --- usage -----------------------------------------------------------------------------

constexpr std::string_view kUsageHead =
    "Usage:\n"
    "  velmor http PORT               share a local server that's already running, e.g. velmor http 3000\n"
    "  velmor files PATH              share a folder, e.g. velmor files ./dist\n"
    "  velmor -- COMMAND [ARGS…]      start your dev server and share it, e.g. velmor -- npm run dev\n"
    "  velmor auth login              sign in through your browser, so you can use your permanent URLs\n"
    "  velmor auth login --with-key   sign in on a server with no browser, using an API key\n"
    "\n"
    "Without --hostname you get a temporary URL that changes each time you restart\n"
    "velmor. Sign in and pass --hostname to keep a permanent one.\n";

// Defines the sixteen flags on fs, writing into v.
void defineFlags(flagSet& fs, cliValues& v) {
  fs.add({"conduit", flagKind::text, std::string(defaultConduit()),
          "tunnel server to connect to (host:port); set automatically, only needed for a self-hosted Velmor",
          &v.conduit});
  fs.add({"hostname", flagKind::text, "",
          std::string("your permanent URL, e.g. ") + VELMOR_EXAMPLE_HOSTNAME +
              " (create it in the portal first; default: a temporary random URL)",
          &v.hostname});
  fs.add({"cert", flagKind::text, "",
          "client certificate file (PEM) for a self-hosted Velmor; normally fetched automatically", &v.cert});
  fs.add({"key", flagKind::text, "", "private key file (PEM) for --cert", &v.key});
  fs.add({"cacert", flagKind::text, "",
          "extra CA certificate (PEM) to trust, for a self-hosted tunnel server with a private certificate",
          &v.cacert});
  fs.add({"server-name", flagKind::text, "", "TLS server name to expect, when --conduit is an IP address",
          &v.serverName});
  fs.add({"with-key", flagKind::toggle, "false",
          "with \"auth login\": read an API key from stdin (or a prompt) and save it, instead of signing in "
          "through a browser",
          nullptr, &v.withKey});
  fs.add({"api-key", flagKind::text, "",
          "API key from the portal (default: the one \"velmor auth login\" saved, or $VELMOR_API_KEY)",
          &v.apiKeyFlag});
  fs.add({"portal-url", flagKind::text, std::string(defaultPortalURL()),
          "Velmor portal address; set automatically, only needed for a self-hosted Velmor", &v.portalURL});
  fs.add({"password", flagKind::text, "",
          "ask visitors for this password before showing your app (temporary URLs only; default: "
          "$VELMOR_PASSWORD)",
          &v.passwordFlag});
  fs.add({"debug", flagKind::toggle, "false", "print detailed diagnostic logs", nullptr, &v.debug});
  fs.add({"transport", flagKind::text, "",
          "force one connection method (upgrade|h2|sse|meek) instead of trying each in turn; for "
          "troubleshooting restrictive networks",
          &v.transport});
  fs.add({"json", flagKind::toggle, "false",
          "print one JSON event per line instead of the live display (for scripts and AI agents)", nullptr,
          &v.json});
  fs.add({"no-color", flagKind::toggle, "false", "disable colors (same as setting NO_COLOR)", nullptr,
          &v.noColor});
  fs.add({"version", flagKind::toggle, "false", "print the velmor version and exit", nullptr, &v.version});
  fs.add({"reconnect-attempts", flagKind::integer, "10",
          "how many times to reconnect after losing the connection before giving up (exit code 14); 0 retries "
          "forever",
          nullptr, nullptr, &v.reconnectAttempts});
  // add only keeps the default as display text, so the targets get theirs here. The 10 must agree
  // with the "10" registered above, or the usage would show a default that does not apply.
  v.conduit = std::string(defaultConduit());
  v.portalURL = std::string(defaultPortalURL());
  v.reconnectAttempts = 10;
}

struct helpGroup {
  std::string_view title;
  std::vector<std::string_view> flags;
};

// Decides which flags the usage lists and in what order. Each name must be one that defineFlags
// adds, since usageOf uses the result of find without a null check; a flag left out here would
// still parse but not be shown.
const std::vector<helpGroup>& helpGroups() {
  static const std::vector<helpGroup> groups = {
      {"Flags",
       {"hostname", "password", "api-key", "with-key", "json", "no-color", "reconnect-attempts", "debug",
        "version"}},
      {"Advanced (self-hosted Velmor and troubleshooting)",
       {"portal-url", "conduit", "cert", "key", "cacert", "server-name", "transport"}},
  };
  return groups;
}

std::string usageOf(const flagSet& fs) {
  std::string out(kUsageHead);
  for (const helpGroup& g : helpGroups()) {
    out += base::Sprintf("\n%s:\n", g.title);
    for (std::string_view name : g.flags) {
      const flagDef* f = fs.find(name);
      std::string col = "  --" + std::string(f->name);
      if (f->kind == flagKind::text) col += " string";
      if (f->kind == flagKind::integer) col += " int";
      std::string def;
      // Shows the registered default, not the current value, so a domain taken from the
      // environment does not change this text.
      if (!f->def.empty() && f->def != "false" && f->def != "0") def = " (default " + f->def + ")";
      // The longest left column, "  --reconnect-attempts int", is 26 characters, so 28 keeps the
      // descriptions aligned.
      out += base::Sprintf("%-28s %s%s\n", col, f->usage, def);
    }
  }
  return out;
}

// --- the command line ------------------------------------------------------------------

struct commandLine {
  // fs holds pointers into o.values, so the object has to stay where it was built: the fs of a
  // copy would still write into the original.
  argsOutcome o;
  flagSet fs{&o.values.given};

  commandLine() { defineFlags(fs, o.values); }

  // Records how the process should end. Flag errors use status 2 and other mistakes 1; help uses
  // 0, yet its text goes into err as well. The reference lets run write "return end(...)", which
  // copies the outcome to the caller.
  argsOutcome& end(int status, std::string err, bool usage) {
    o.exit = true;
    o.status = status;
    o.err = std::move(err);
    if (usage) o.err += usageOf(fs);
    return o;
  }

  // Parses flags from words; false when the parser ended the process.
  bool parseFlags(std::vector<std::string> words, std::vector<std::string>& rest) {
    parseResult r = fs.parse(std::move(words));
    if (r.state == parseResult::help) {
      end(0, "", true);
      return false;
    }
    if (r.state == parseResult::failed) {
      end(2, r.message + "\n", true);
      return false;
    }
    rest = std::move(r.rest);
    return true;
  }

  // Flags may stand before and after the one positional argument, in any mix.
  bool parseSubcommandArgs(std::vector<std::string> rest, std::string_view name, std::string& positional,
                           bool& found) {
    // Alternates between parsing flags and taking one word. For "3000 --debug" the first parse
    // stops at once, 3000 becomes the positional, and the second parse consumes --debug and leaves
    // nothing. A false return means o already holds the error or help; a missing positional is
    // left to the caller, through found.
    found = false;
    for (;;) {
      std::vector<std::string> left;
      if (!parseFlags(std::move(rest), left)) return false;
      if (left.empty()) return true;
      if (found) {
        end(1, base::Sprintf("%s: unexpected argument %q\n", name, left[0]), false);
        return false;
      }
      positional = left[0];
      found = true;
      rest.assign(left.begin() + 1, left.end());
    }
  }

  argsOutcome run(const std::vector<std::string>& args) {
    cliValues& v = o.values;
    // 1. Everything after the first "--" belongs to the command.
    std::vector<std::string> options = args, command;
    bool dashDash = false;
    // This split happens before flags are parsed, so a "--" right after "--password" is not taken
    // as its value; the flag then lacks an argument.
    for (size_t i = 0; i < args.size(); ++i) {
      if (args[i] == "--") {
        dashDash = true;
        options.assign(args.begin(), args.begin() + static_cast<std::ptrdiff_t>(i));
        command.assign(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
        break;
      }
    }

    // 2. First flag parse.
    std::vector<std::string> positional;
    if (!parseFlags(options, positional)) return o;

    // 3. Service domain, unless the flags were given; later flags still override it.
    if (std::string domain = os::Getenv("VELMOR_DOMAIN"); !domain.empty()) {
      // Has to run between the two flag parses: the leading flags are already known and are
      // respected, while those after the subcommand are read later and overwrite what is set here.
      if (!v.flagWasSet("conduit")) v.conduit = "out." + domain + ":443";
      if (!v.flagWasSet("portal-url")) v.portalURL = "https://app." + domain;
    }

    // 4. Version, honoured only before a subcommand.
    if (v.version) {
      o.exit = true;
      o.status = 0;
      o.out = base::Sprintf("velmor %s\n", buildVersion());
      return o;
    }

    // 5. Subcommand.
    if (dashDash) {
      // Even a valid subcommand is refused before the separator: "http 3000 -- npm" fails on
      // "http".
      if (!positional.empty())
        return end(1,
                   base::Sprintf("unexpected argument %q before --; put flags before -- and the command to run "
                                "after it\n",
                                positional[0]),
                   true);
      if (command.empty()) return end(1, "-- must be followed by a command to run\n", true);
      const std::string& first = command[0];
      if (first == "http" || first == "files" || first == "auth")
        return end(1,
                   base::Sprintf("%[1]s is a Velmor subcommand, not a command to run; drop the -- and use "
                                "`velmor %[1]s …`\n",
                                first),
                   false);
      v.sub = subcommand::command;
      v.command = std::move(command);
      return o;
    }
    // No words at all is not an error at this point: sub is left untouched, and checkTunnelArgs is
    // what refuses subcommand::none.
    if (positional.empty()) return o;

    const std::string word = positional[0];
    std::vector<std::string> rest(positional.begin() + 1, positional.end());
    std::string arg;
    bool found = false;
    if (word == "http") {
      if (!parseSubcommandArgs(std::move(rest), "http", arg, found)) return o;
      if (!found) return end(1, "http: PORT argument required\nUsage: velmor [flags] http PORT\n", false);
      int64_t port = 0;
      // The range is tested on the 64-bit value, so the cast to int below loses nothing.
      if (!parseDecimal(arg, port) || port < 1 || port > 65535)
        return end(1, base::Sprintf("http: invalid PORT %q (expected 1-65535)\n", arg), false);
      v.sub = subcommand::http;
      v.port = static_cast<int>(port);
      return o;
    }
    if (word == "files") {
      if (!parseSubcommandArgs(std::move(rest), "files", arg, found)) return o;
      if (!found) return end(1, "files: PATH argument required\nUsage: velmor [flags] files PATH\n", false);
      v.sub = subcommand::files;
      v.path = arg;
      return o;
    }
    if (word == "auth") {
      if (!parseSubcommandArgs(std::move(rest), "auth", arg, found)) return o;
      if (!found || arg != "login") return end(1, "auth: expected `velmor auth login`\n", false);
      v.sub = subcommand::auth;
      return o;
    }
    return end(1,
               base::Sprintf("unknown subcommand %q; expected `http PORT`, `files PATH`, or `-- command`\n", word),
               true);
  }

  // A decimal integer with an optional sign, as a person writes a port ("+8080" is 8080).
  static bool parseDecimal(std::string_view s, int64_t& out) {
    // Unlike in parseInteger, a leading zero does not change the base: "010" is 10 here and 8
    // there. Prefixes and underscores are refused.
    bool neg = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
      neg = s[0] == '-';
      s.remove_prefix(1);
    }
    if (s.empty()) return false;
    int64_t v = 0;
    for (char ch : s) {
      if (ch < '0' || ch > '9') return false;
      // Tested before multiplying, so v stays within the int64_t maximum and can be negated
      // without overflow.
      if (v > (std::numeric_limits<int64_t>::max() - (ch - '0')) / 10) return false;
      v = v * 10 + (ch - '0');
    }
    out = neg ? -v : v;
    return true;
  }
};

}  // namespace

argsOutcome parseArgs(const std::vector<std::string>& args) {
  commandLine cl;
  return cl.run(args);
}

// Works on its own copy of the values and moves it into the outcome only after the last check, so
// an outcome with exit set carries the message but none of the values passed in.
argsOutcome checkTunnelArgs(cliValues v) {
  argsOutcome o;
  auto end = [&](std::string err, bool usage) -> argsOutcome& {
    o.exit = true;
    o.status = 1;
    o.err = std::move(err);
    if (usage) o.err += usageText();
    return o;
  };
  // Must come before the --hostname check, which looks at the resolved key rather than at the
  // flag.
  v.apiKey = resolveAPIKey(v.apiKeyFlag);
  if (v.conduit.empty()) return end("missing required flag: --conduit\n", true);
  if (v.sub == subcommand::none)
    return end("no tunnel target: specify `http PORT`, `files PATH`, or `-- command`\n", true);
  if (base::Error e = checkTransportName(v.transport)) return end(e.Message() + "\n", false);
  if (v.portalURL.empty() && v.cert.empty())
    return end("--portal-url is required unless --cert/--key are given\n", false);
  if (!v.hostname.empty() && v.apiKey.empty())
    return end("--hostname needs you to be signed in: run `velmor auth login` first (or pass --api-key)\n", false);
  // An empty --password counts as not given and falls back to the environment. The conflict with
  // --hostname is checked afterwards, so it applies to a password from either source.
  v.password = v.passwordFlag.empty() ? os::Getenv("VELMOR_PASSWORD") : v.passwordFlag;
  if (!v.password.empty() && !v.hostname.empty())
    return end(base::Sprintf("--password is for temporary URLs; for %s, turn on Password Protection on its page "
                            "in the portal instead\n",
                            v.hostname),
               false);
  o.values = std::move(v);
  return o;
}

// The flags need somewhere to point, so a temporary cliValues is supplied; nothing is parsed, and
// no set of given names is passed.
std::string usageText() {
  flagSet fs;
  cliValues v;
  defineFlags(fs, v);
  return usageOf(fs);
}

void printUsage() { os::Stderr().WriteString(usageText()); }

}  // namespace rivirivevi
