// Content types of files: by the name's extension, or by sniffing the first bytes.
#pragma once

#include <string>
#include <string_view>

namespace http {

// The type of a file extension such as ".html" (compared without regard to case), with
// "; charset=utf-8" for text types; empty for an unknown extension.
std::string TypeByExtension(std::string_view ext);

// The extension of a slash-separated name: from the last "." of its last element on,
// empty when that element has none.
std::string_view ExtensionOf(std::string_view name);

// How many leading bytes DetectContentType looks at.
inline constexpr size_t kSniffLength = 512;

// The type the first kSniffLength bytes of data suggest, following the browsers' sniffing
// rules: HTML and XML markup, PDF, images, audio and video, fonts, archives, byte-order
// marks, then "text/plain; charset=utf-8" for data without binary bytes and
// "application/octet-stream" for the rest. Never empty.
std::string DetectContentType(std::string_view data);

}  // namespace http
