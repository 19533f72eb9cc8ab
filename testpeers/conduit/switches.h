// How the test conduit misbehaves on purpose: the switches that the end-to-end tests set
// on the command line or at run time through the control endpoint. Both take the same
// JSON object; every key is optional and only the keys given change.
//
//   "reset": true                   all switches back to their defaults first
//   "refuse": {"count", "status", "body", "register_error", "portal_url"} | null
//                                   refuse the next count registrations (default 1, -1:
//                                   every one until cleared) with status (default 409),
//                                   the body text, "X-Velmor-Register-Error" when
//                                   register_error is non-empty and "X-Portal-URL" when
//                                   portal_url is non-empty
//   "handshake": "normal" | "none" | "wrong_key" | "other_name"
//                                   how 101 replies carry the signed handshake
//   "coalesce_first_frame": bool    send the 101 reply and the first multiplexer frame
//                                   in one write, so they share a TLS record
//   "ignore_pings": bool            swallow the client's keep-alive pings
//   "notice": {"severity": 0-255, "text": "..."}
//                                   the notice at the head of every new stream
//   "dns_verify": bool              ask the client to wait for DNS propagation
//   "assigned_hostname": text | null
//                                   the "X-Assigned-Hostname" to send (empty: none) and
//                                   the name the tunnel is then routed by; null: the
//                                   requested or a fresh temporary hostname
//   "portal_url": text              the "X-Portal-URL" of accepted registrations
//   "drop_sessions": true           an action, not a switch: end every live session now
//
// The HTTPS carriers, refused or disturbed the way a middlebox would:
//   "strip_upgrade": bool           answer the upgrade registration like a proxy that
//                                   does not pass it: 403 without "X-Velmor-Register-Error"
//   "no_http2": bool                offer only "http/1.1" on new tunnel connections
//   "h2_buffering": bool            the echo holds its whole reply until the request ends,
//                                   as a path that buffers request bodies
//   "block_h2_tunnel": bool         answer the HTTP/2 tunnel request with 403
//   "block_event_streams": bool     answer event-stream requests with 403
//   "drop_reads": {"after_bytes", "count"} | null
//                                   cut the next count event streams and polls (default 1,
//                                   -1: every one) once their body passes after_bytes
//                                   bytes; never twice in a row at the same "ack", so the
//                                   client's retry from there gets through
//   "send_errors": {"count", "status", "after_taking"} | null
//                                   answer the next count upstream chunks that carry bytes
//                                   with status (default 503), each once (its retry goes
//                                   through); with after_taking the chunk is taken first,
//                                   so the retry repeats bytes the conduit has
//   "read_errors": {"count", "status"} | null
//                                   answer the next count event-stream opens and polls
//                                   with status (default 503)
//   "silent_reads": N               the next N event streams and polls send nothing at all
//                                   (no data, no keep-alive) until the client gives up
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace testconduit {

struct Refusal {
  int count = 0;  // registrations still to refuse; -1: every one
  int status = 409;
  std::string body;
  std::string registerError;
  std::string portalURL;
};

enum class HandshakeMode {
  Normal,
  None,       // 101 without the three handshake headers
  WrongKey,   // signed with a key that is not the certificate's
  OtherName,  // signed with a certificate (from the same CA) for another name
};

// Answers the next count requests of a kind with status; -1: every one until cleared.
struct Failures {
  int count = 0;
  int status = 503;
  bool afterTaking = false;  // upstream chunks only
};

// Cuts the next count downstream bodies after afterBytes bytes; -1: every one.
struct Cuts {
  int count = 0;
  int64_t afterBytes = 0;
};

struct Switches {
  Refusal refuse;
  HandshakeMode handshake = HandshakeMode::Normal;
  bool coalesceFirstFrame = false;
  bool ignorePings = false;
  uint8_t noticeSeverity = 0;
  std::string noticeText;
  bool dnsVerify = false;
  std::optional<std::string> assignedHostname;
  std::string portalURL;

  bool stripUpgrade = false;
  bool noHTTP2 = false;
  bool h2Buffering = false;
  bool blockH2Tunnel = false;
  bool blockEventStreams = false;
  Cuts dropReads;
  Failures sendErrors;
  Failures readErrors;
  int silentReads = 0;
};

// Takes one use of a counted switch: true when it applies to this request.
bool TakeOne(int& count);

// What a control request asks for beyond the switches.
struct ControlActions {
  bool dropSessions = false;
};

// Applies a JSON control object to sw. On an error (malformed JSON, an unknown key, a
// value of the wrong type or range) sw is left unchanged.
base::Error ApplySwitches(std::string_view json, Switches& sw, ControlActions& actions);

// The switches as one JSON object in the form ApplySwitches reads.
std::string SwitchesJSON(const Switches& sw);

std::string_view HandshakeModeName(HandshakeMode m);

}  // namespace testconduit
