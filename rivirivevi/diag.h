// The diagnostic log (--debug): time-stamped lines on standard error for people chasing a
// problem, never part of what the display shows.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/base/format.h"
#include "platform/base/io.h"

namespace rivirivevi {

// Lines go to w ("2006/01/02 15:04:05 text\n", one write each); null discards them.
// main passes standard error with --debug, null without.
void setDiagnostics(base::Writer* w);
bool diagnosticsEnabled();
void diagLine(std::string_view text);
template <class... A>
void diag(std::string_view format, const A&... args) {
  if (diagnosticsEnabled()) diagLine(base::Sprintf(format, args...));
}

// The conduit's notice at the head of a stream (wire::StreamMsg's severity and text):
// a diagnostic "[WARNING] text", nothing for severity 0 or an empty text.
void displayStreamMsg(uint8_t severity, std::string_view text);

}  // namespace rivirivevi
