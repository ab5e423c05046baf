// Answers an upstream may send the panel's front, relayed to a client as a relay does it. The
// first byte picks the request's side (HEAD, HTTP/1.0, a connection that ends after the answer)
// and how many bytes arrive per read; the rest is what the upstream sends.
//
// Properties: never a crash; a whole answer reaches the client as one well-formed HTTP/1.1
// answer that a strict parser reads to its end and no further, with the upstream's status, no
// hop-by-hop or connection-control header but the relay's own framing, at most one
// Content-Length, and the body the upstream sent (no byte beyond its declared length); an answer
// cut short never reads as whole to the client, nor does one in a transfer coding other than
// chunked; the way the bytes are split changes nothing the client reads.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/beast/http/string_body.hpp>

#include "httpserver/connection.h"
#include "httpserver/message.h"
#include "property.h"

namespace {

using namespace quillmar::httpserver;
using namespace quillmar::httpserver::internal;
using Relayed = RelayedAnswer::Outcome;

const Headers kFirst = {{"X-Content-Type-Options", "nosniff"}};
const Headers kReplace = {{"X-Frame-Options", "SAMEORIGIN"}};

// An answer read whole by Beast's plain string parser: what the upstream said, independent of
// the relay's piecewise reading.
struct Read {
  bool whole = false;
  int status = 0;
  std::optional<std::uint64_t> length;
  bool chunked = false;
  std::string body;
  std::vector<std::string> named;  // the tokens of the Connection headers
  bool coded = false;              // a transfer coding besides "chunked"
  size_t used = 0;
};

Read readAnswer(std::string_view bytes, bool head, bool skip_interim, bool eof_ok) {
  Read r;
  boost::system::error_code ec;
  for (;;) {
    http::response_parser<http::string_body> p;
    p.header_limit(UINT32_MAX);
    p.body_limit(boost::none);
    p.eager(true);
    if (head) p.skip(true);
    size_t used = p.put(boost::asio::buffer(bytes.data(), bytes.size()), ec);
    if (ec == http::error::need_more) ec = {};
    if (ec || !p.is_header_done()) return r;
    if (!p.is_done() && used == bytes.size() && eof_ok) {
      p.put_eof(ec);
      if (ec) return r;
    }
    if (!p.is_done()) return r;
    bytes.remove_prefix(used);
    r.used += used;
    const int status = int(p.get().result_int());
    if (skip_interim && status >= 100 && status < 200 && status != 101) continue;
    r.whole = true;
    r.status = status;
    if (auto n = p.content_length()) r.length = *n;
    r.chunked = p.chunked();
    r.body = p.get().body();
    for (const auto& f : p.get()) {
      if (iequals(f.name_string(), "Connection")) r.named.emplace_back(f.value());
      if (iequals(f.name_string(), "Transfer-Encoding") && !iequals(f.value(), "chunked")) {
        r.coded = true;
      }
    }
    return r;
  }
}

bool hopByHop(std::string_view name) {
  for (std::string_view h :
       {"Connection", "Proxy-Connection", "Keep-Alive", "Proxy-Authenticate", "Proxy-Authorization",
        "Te", "Trailer", "Transfer-Encoding", "Upgrade"}) {
    if (iequals(name, h)) return true;
  }
  return false;
}

// The client's bytes read back strictly, field by field.
void checkClient(const RelayedAnswer& r, const Read& up, const ClientSide& client) {
  const std::string& out = r.client;
  QM_FUZZ_CHECK(out.starts_with("HTTP/1.1 "));
  const size_t end = out.find("\r\n\r\n");
  QM_FUZZ_CHECK(end != std::string::npos);
  // A field of the upstream's grows by at most the space after its colon.
  QM_FUZZ_CHECK(end <= 2 * kMaxUpstreamHead);
  // Every header line is a token, ": " and a value of visible characters, spaces and tabs.
  std::string_view lines(out.data(), end + 2);
  lines.remove_prefix(lines.find("\r\n") + 2);
  int lengths = 0, codings = 0, conns = 0, frames = 0;
  std::string upstream_conn;
  while (!lines.empty()) {
    const size_t eol = lines.find("\r\n");
    std::string_view line = lines.substr(0, eol);
    lines.remove_prefix(eol + 2);
    const size_t colon = line.find(':');
    QM_FUZZ_CHECK(colon != std::string_view::npos && isToken(line.substr(0, colon)));
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = line.substr(colon + 1);
    for (unsigned char c : value) QM_FUZZ_CHECK(c == '\t' || c >= ' ');
    if (iequals(name, "Content-Length")) ++lengths;
    if (iequals(name, "X-Frame-Options")) {
      ++frames;
      QM_FUZZ_CHECK(value == " SAMEORIGIN");
    }
    if (iequals(name, "Transfer-Encoding")) {
      ++codings;
      QM_FUZZ_CHECK(value == " chunked");
    } else if (iequals(name, "Connection")) {
      ++conns;
      QM_FUZZ_CHECK(value == " close" || value == " keep-alive");
    } else {
      QM_FUZZ_CHECK(!hopByHop(name));
      // Beside the relay's own: the Content-Length it writes, the headers it adds.
      const bool own = iequals(name, "Content-Length") || iequals(name, kFirst[0].first) ||
                       iequals(name, kReplace[0].first);
      for (const auto& v : up.named) QM_FUZZ_CHECK(own || !hasToken(v, name));
    }
  }
  QM_FUZZ_CHECK(lengths <= 1 && codings <= 1 && conns <= 1 && frames == 1);
  QM_FUZZ_CHECK(!(lengths == 1 && codings == 1));
  if (up.status == 204) QM_FUZZ_CHECK(lengths == 0);

  // Read back as the client reads it; a body without a length ends only with the connection.
  const bool to_eof = r.close_after && lengths == 0 && codings == 0;
  const Read back = readAnswer(out, client.head, false, to_eof);
  if (r.outcome == Relayed::Cut) {
    // The client must see that the answer broke off.
    if (!to_eof) QM_FUZZ_CHECK(!back.whole);
    return;
  }
  QM_FUZZ_CHECK(back.whole && back.used == out.size());
  QM_FUZZ_CHECK(back.status == up.status);
  QM_FUZZ_CHECK(back.body == up.body);
  const bool no_body = client.head || up.status == 204 || up.status == 304;
  if (!no_body && up.length) QM_FUZZ_CHECK(back.body.size() == *up.length);
  if (!no_body && !up.length) QM_FUZZ_CHECK(back.chunked || r.close_after);
  if (client.version == 10) QM_FUZZ_CHECK(codings == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  const ClientSide client{
      .head = (mode & 1) != 0, .version = (mode & 2) ? 10 : 11, .close_after = (mode & 4) != 0};
  const size_t split = (mode & 8) ? 1 + (mode >> 4) : SIZE_MAX;

  const RelayedAnswer whole = relayAnswer(bytes, client, kFirst, kReplace);
  const RelayedAnswer pieces = relayAnswer(bytes, client, kFirst, kReplace, split);
  if (whole.outcome == Relayed::Failed || whole.outcome == Relayed::Upgrade) {
    QM_FUZZ_CHECK(whole.client.empty());
    return 0;
  }
  // What the upstream sent, read whole; an answer that ends with the connection is whole once
  // the bytes end.
  const Read up = readAnswer(bytes, client.head, true, true);
  // A body whose coding the relay cannot undo never reaches the client as if it had none.
  if (up.whole) QM_FUZZ_CHECK(!up.coded);
  checkClient(whole, up, client);
  if (pieces.outcome == Relayed::Complete || pieces.outcome == Relayed::Cut) {
    checkClient(pieces, up, client);
  }
  if (whole.outcome == Relayed::Complete) {
    QM_FUZZ_CHECK(up.whole);
    QM_FUZZ_CHECK(whole.left == bytes.size() - up.used);
    if (pieces.outcome == Relayed::Complete) {
      // Split reads change the chunks, never the head.
      QM_FUZZ_CHECK(whole.client.substr(0, whole.client.find("\r\n\r\n")) ==
                    pieces.client.substr(0, pieces.client.find("\r\n\r\n")));
    }
  }
  return 0;
}
