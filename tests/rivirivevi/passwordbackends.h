// Services to put behind the password gate in tests: one that reports what reached it,
// and one that switches to an echo protocol on "Upgrade: echo" (a WebSocket stand-in).
#pragma once

#include "platform/http/server.h"
#include "platform/net/conn.h"

namespace testgate {

// Answers 200 "service" with what it received in "X-Seen-*" fields ("-" for a missing
// field).
inline void reportingService(http::ResponseWriter& w, http::Request& r) {
  auto seen = [&](const char* name) { return r.header.Has(name) ? r.header.Get(name) : std::string("-"); };
  w.Headers().Set("X-Seen-Path", r.target);
  w.Headers().Set("X-Seen-Host", r.host);
  w.Headers().Set("X-Seen-Cookie", seen("Cookie"));
  w.Headers().Set("X-Seen-Authorization", seen("Authorization"));
  w.Headers().Set("X-Seen-Forwarded-For", seen("X-Forwarded-For"));
  w.WriteString("service");
}

inline void upgradeEchoService(http::ResponseWriter& w, http::Request& r) {
  if (r.header.Get("Upgrade") != "echo") return reportingService(w, r);
  auto hj = w.Hijack();
  if (hj.err) return;
  net::ConnPtr c = hj.value.conn;
  base::WriteString(*c, "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: echo\r\n\r\n" +
                           hj.value.buffered);
  base::Copy(*c, *c);
  c->Close();
}

}  // namespace testgate
