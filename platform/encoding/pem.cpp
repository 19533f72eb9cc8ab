#include "platform/encoding/pem.h"

#include "platform/encoding/base64.h"

namespace encoding {
namespace {

constexpr std::string_view kBegin = "\n-----BEGIN ";
constexpr std::string_view kEnd = "\n-----END ";
constexpr std::string_view kDashes = "-----";

// Splits off one line (without its line feed and trailing spaces, tabs and carriage
// returns) and returns it; rest is what follows the line feed.
std::string_view GetLine(std::string_view in, std::string_view& rest) {
  size_t nl = in.find('\n');
  std::string_view line = in;
  if (nl == std::string_view::npos) {
    rest = in.substr(in.size());
  } else {
    line = in.substr(0, nl);
    rest = in.substr(nl + 1);
  }
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r'))
    line.remove_suffix(1);
  return line;
}

std::string WithoutSpacesAndTabs(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s)
    if (c != ' ' && c != '\t') out += c;
  return out;
}

}  // namespace

std::optional<PEMBlock> DecodePEM(std::string_view text, size_t& pos) {
  if (pos > text.size()) return std::nullopt;
  const std::string_view data = text.substr(pos);
  std::string_view rest = data;
  for (;;) {
    // The BEGIN line starts the text or follows a line feed.
    if (rest.starts_with(kBegin.substr(1))) {
      rest.remove_prefix(kBegin.size() - 1);
    } else if (size_t at = rest.find(kBegin); at != std::string_view::npos) {
      rest.remove_prefix(at + kBegin.size());
    } else {
      return std::nullopt;
    }

    std::string_view typeLine = GetLine(rest, rest);
    if (!typeLine.ends_with(kDashes)) continue;
    typeLine.remove_suffix(kDashes.size());

    // Optional "Key: value" header lines; they are read over and not kept.
    bool headers = false;
    for (;;) {
      if (rest.empty()) return std::nullopt;
      std::string_view next;
      std::string_view line = GetLine(rest, next);
      if (line.find(':') == std::string_view::npos) break;
      headers = true;
      rest = next;
    }

    size_t endIndex, endTrailerIndex;
    // Without headers an empty block's END line may follow at once.
    if (!headers && rest.starts_with(kEnd.substr(1))) {
      endIndex = 0;
      endTrailerIndex = kEnd.size() - 1;
    } else {
      endIndex = rest.find(kEnd);
      if (endIndex == std::string_view::npos) continue;
      endTrailerIndex = endIndex + kEnd.size();
    }

    // The END line must name the same type, close with dashes and hold nothing else.
    std::string_view endTrailer = rest.substr(endTrailerIndex);
    size_t trailerLen = typeLine.size() + kDashes.size();
    if (endTrailer.size() < trailerLen) continue;
    std::string_view restOfEndLine = endTrailer.substr(trailerLen);
    endTrailer = endTrailer.substr(0, trailerLen);
    if (!endTrailer.starts_with(typeLine) || !endTrailer.ends_with(kDashes)) continue;
    std::string_view ignored;
    if (!GetLine(restOfEndLine, ignored).empty()) continue;

    auto decoded = Base64Decode(WithoutSpacesAndTabs(rest.substr(0, endIndex)));
    if (decoded.err) continue;  // not a block; keep looking after its BEGIN line

    std::string_view after;
    GetLine(rest.substr(endIndex + kEnd.size() - 1), after);
    pos = text.size() - after.size();
    return PEMBlock{std::string(typeLine), std::move(decoded.value)};
  }
}

std::string EncodePEM(std::string_view type, std::string_view der) {
  std::string b64 = Base64Encode(der);
  std::string out;
  out.reserve(b64.size() + b64.size() / 64 + 2 * type.size() + 40);
  out.append("-----BEGIN ").append(type).append("-----\n");
  for (size_t i = 0; i < b64.size(); i += 64) out.append(b64, i, 64).append("\n");
  out.append("-----END ").append(type).append("-----\n");
  return out;
}

}  // namespace encoding
