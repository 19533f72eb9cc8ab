/*
 * Finds a media type in two independent ways: from a file extension through a fixed table, or from
 * the first bytes of the content. Content is tested in a set order: HTML and XML openings after
 * leading white space, then fixed signatures at the very start, then the MP4 box. What remains is
 * called binary if it holds a control byte that text does not use, and plain text otherwise. The
 * extension lookup can come back empty, while content detection always gives a type.
 */
#include "platform/http/mimetype.h"

#include <cstdint>
#include <utility>

#include "platform/encoding/text.h"

namespace http {

namespace {

// Keys carry the dot and must be lower case, because TypeByExtension lowers its argument before
// comparing.
constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
    {".7z", "application/x-7z-compressed"},
    {".aac", "audio/aac"},
    {".apng", "image/apng"},
    {".avif", "image/avif"},
    {".bmp", "image/bmp"},
    {".css", "text/css; charset=utf-8"},
    {".csv", "text/csv; charset=utf-8"},
    {".doc", "application/msword"},
    {".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {".epub", "application/epub+zip"},
    {".flac", "audio/flac"},
    {".gif", "image/gif"},
    {".gz", "application/gzip"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".ico", "image/vnd.microsoft.icon"},
    {".ics", "text/calendar; charset=utf-8"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".jsonld", "application/ld+json"},
    {".map", "application/json"},
    {".md", "text/markdown; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".mov", "video/quicktime"},
    {".mp3", "audio/mpeg"},
    {".mp4", "video/mp4"},
    {".mpeg", "video/mpeg"},
    {".oga", "audio/ogg"},
    {".ogg", "audio/ogg"},
    {".ogv", "video/ogg"},
    {".otf", "font/otf"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".ppt", "application/vnd.ms-powerpoint"},
    {".pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {".rar", "application/vnd.rar"},
    {".rtf", "application/rtf"},
    {".svg", "image/svg+xml"},
    {".tar", "application/x-tar"},
    {".tif", "image/tiff"},
    {".tiff", "image/tiff"},
    {".ts", "video/mp2t"},
    {".ttf", "font/ttf"},
    {".txt", "text/plain; charset=utf-8"},
    {".wasm", "application/wasm"},
    {".wav", "audio/wav"},
    {".weba", "audio/webm"},
    {".webm", "video/webm"},
    {".webmanifest", "application/manifest+json"},
    {".webp", "image/webp"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".xhtml", "application/xhtml+xml"},
    {".xls", "application/vnd.ms-excel"},
    {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {".xml", "text/xml; charset=utf-8"},
    {".yaml", "application/yaml"},
    {".yml", "application/yaml"},
    {".zip", "application/zip"},
};

bool HasPrefix(std::string_view data, std::string_view prefix) { return data.substr(0, prefix.size()) == prefix; }

// prefix with "." standing for any byte.
bool MaskedPrefix(std::string_view data, std::string_view pattern) {
  // The loop indexes data without a bounds check, so shorter data has to be turned away first.
  if (data.size() < pattern.size()) return false;
  for (size_t i = 0; i < pattern.size(); ++i)
    if (pattern[i] != '.' && data[i] != pattern[i]) return false;
  return true;
}

bool IsWS(char c) { return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' '; }
bool IsTagEnd(char c) { return c == ' ' || c == '>'; }

// An HTML opening such as "<DIV" in any case, followed by a blank or ">".
bool HTMLSig(std::string_view data, std::string_view sig) {
  // The extra byte is the one after the name, which must end the tag. Because of it "<B" does not
  // match "<BODY>", and the order of the HTML list does not matter.
  if (data.size() < sig.size() + 1) return false;
  for (size_t i = 0; i < sig.size(); ++i)
    if (encoding::ToLowerASCII(data[i]) != encoding::ToLowerASCII(sig[i])) return false;
  return IsTagEnd(data[sig.size()]);
}

// Tab, line feed, form feed, carriage return and escape (0x1b) pass as text, and so do bytes from
// 0x80 up, which keeps UTF-8 out of the binary class. The parameter is unsigned so that those high
// bytes do not compare as negative.
bool IsBinaryByte(unsigned char b) {
  return b <= 0x08 || b == 0x0b || (b >= 0x0e && b <= 0x1a) || (b >= 0x1c && b <= 0x1f);
}

// An ISO base media file (MP4) by its "ftyp" box naming an "mp4" brand.
bool IsMP4(std::string_view d) {
  // Twelve bytes cover the box size, the "ftyp" name and the first brand.
  if (d.size() < 12) return false;
  // The size is big-endian. Each byte goes through uint8_t first, since a negative char would
  // otherwise spread its sign over the higher bits.
  uint32_t boxSize = (uint32_t(uint8_t(d[0])) << 24) | (uint32_t(uint8_t(d[1])) << 16) |
                     (uint32_t(uint8_t(d[2])) << 8) | uint32_t(uint8_t(d[3]));
  // The whole box must lie within the data, which also keeps the substr offsets below in range.
  // DetectContentType passes only the sniffed part, so a box longer than that is not recognised.
  if (boxSize % 4 != 0 || d.size() < boxSize || d.substr(4, 4) != "ftyp") return false;
  // Brands are four bytes each, and comparing three accepts "mp41" and "mp42" alike. A box of 24
  // bytes is tested at offsets 8, 16 and 20; a size of 0 tests nothing.
  for (size_t st = 8; st + 3 <= boxSize; st += 4) {
    if (st == 12) continue;  // the minor version
    if (d.substr(st, 3) == "mp4") return true;
  }
  return false;
}

}  // namespace

// Only the part after the last slash counts, so "dir.d/file" has no extension. "a/b.tar.gz" gives
// ".gz", and ".profile" gives the whole name. The result points into name and must not outlive its
// text.
std::string_view ExtensionOf(std::string_view name) {
  size_t slash = name.rfind('/');
  std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  size_t dot = base.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : base.substr(dot);
}

// ext includes the dot, as ExtensionOf returns it; an unknown or empty one gives an empty string.
std::string TypeByExtension(std::string_view ext) {
  std::string lower;
  for (char c : ext) lower += encoding::ToLowerASCII(c);
  for (const auto& [e, type] : kTypes)
    if (e == lower) return std::string(type);
  return "";
}

std::string DetectContentType(std::string_view data) {
  if (data.size() > kSniffLength) data = data.substr(0, kSniffLength);

  // White space is skipped for the markup tests only; the signatures and the binary scan below use
  // data from its first byte.
  std::string_view trimmed = data;
  while (!trimmed.empty() && IsWS(trimmed.front())) trimmed.remove_prefix(1);
  static constexpr std::string_view kHTML[] = {"<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1",
                                               "<DIV", "<FONT", "<TABLE", "<A", "<STYLE", "<TITLE", "<B",
                                               "<BODY", "<BR", "<P", "<!--"};
  for (std::string_view sig : kHTML)
    if (HTMLSig(trimmed, sig)) return "text/html; charset=utf-8";
  // Unlike the HTML openings, this one is case-sensitive and needs no particular byte after it.
  if (HasPrefix(trimmed, "<?xml")) return "text/xml; charset=utf-8";

  struct Sig {
    std::string_view pattern;  // "." matches any byte
    std::string_view type;
  };
  // Patterns with a zero byte need an explicit length, because a plain literal would end at the
  // zero. One that starts with zero would become empty, and MaskedPrefix accepts an empty pattern
  // for any data.
  static constexpr Sig kSigs[] = {
      {"%PDF-", "application/pdf"},
      {"%!PS-Adobe-", "application/postscript"},
      {std::string_view("\xfe\xff", 2), "text/plain; charset=utf-16be"},
      {std::string_view("\xff\xfe", 2), "text/plain; charset=utf-16le"},
      {std::string_view("\xef\xbb\xbf", 3), "text/plain; charset=utf-8"},
      {std::string_view("\x00\x00\x01\x00", 4), "image/x-icon"},
      {std::string_view("\x00\x00\x02\x00", 4), "image/x-icon"},
      {"BM", "image/bmp"},
      {"GIF87a", "image/gif"},
      {"GIF89a", "image/gif"},
      {"RIFF....WEBPVP", "image/webp"},
      {"\x89PNG\x0d\x0a\x1a\x0a", "image/png"},
      {"\xff\xd8\xff", "image/jpeg"},
      {"FORM....AIFF", "audio/aiff"},
      {"ID3", "audio/mpeg"},
      {std::string_view("OggS\x00", 5), "application/ogg"},
      {std::string_view("MThd\x00\x00\x00\x06", 8), "audio/midi"},
      {"RIFF....AVI ", "video/avi"},
      {"RIFF....WAVE", "audio/wave"},
      {"\x1a\x45\xdf\xa3", "video/webm"},
      {std::string_view("\x00\x01\x00\x00", 4), "font/ttf"},
      {"OTTO", "font/otf"},
      {"ttcf", "font/collection"},
      {"wOFF", "font/woff"},
      {"wOF2", "font/woff2"},
      {"\x1f\x8b\x08", "application/x-gzip"},
      {"PK\x03\x04", "application/zip"},
      {std::string_view("Rar!\x1a\x07\x00", 7), "application/x-rar-compressed"},
      {std::string_view("Rar!\x1a\x07\x01\x00", 8), "application/x-rar-compressed"},
      {std::string_view("\x00\x61\x73\x6d", 4), "application/wasm"},
  };
  // No signature holds a literal ".", so it can stand for the size bytes of RIFF and FORM.
  for (const Sig& s : kSigs)
    if (MaskedPrefix(data, s.pattern)) return std::string(s.type);
  // This has to come before the binary scan, since the size bytes of a small box include zeros and
  // would give application/octet-stream.
  if (IsMP4(data)) return "video/mp4";

  // Empty data passes every test above without a match, skips this loop and is reported as plain
  // text.
  for (unsigned char b : data)
    if (IsBinaryByte(b)) return "application/octet-stream";
  return "text/plain; charset=utf-8";
}

}  // namespace http
