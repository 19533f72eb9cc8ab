// The local service of the load tests: POST /echo answers its body back, on a kept-alive
// connection.
#pragma once

#include <string>

#include "platform/base/io.h"
#include "platform/http/reader.h"
#include "platform/net/conn.h"

namespace e2e {

inline void EchoService(net::Conn& c) {
  base::BufferedReader br(c);
  for (;;) {
    auto [req, err] = http::ReadRequest(br);
    if (err) return;
    std::string body;
    if (base::ReadAll(*req.body, body)) return;
    std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\n\r\n";
    if (base::WriteString(c, head).err || base::WriteString(c, body).err) return;
  }
}

}  // namespace e2e
