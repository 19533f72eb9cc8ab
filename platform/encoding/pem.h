#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace encoding {

struct PEMBlock {
  std::string type;   // "CERTIFICATE", "PRIVATE KEY", ...
  std::string bytes;  // decoded DER
};

// Finds the next PEM block in text starting at pos; on success pos moves past it.
// Text between blocks is skipped; a malformed block is skipped like other text.
std::optional<PEMBlock> DecodePEM(std::string_view text, size_t& pos);
// One block with 64-character lines and a final line feed.
std::string EncodePEM(std::string_view type, std::string_view der);

}  // namespace encoding
