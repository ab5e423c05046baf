// The agent's way to the controller: JSON over HTTPS (or plain HTTP to loopback) under
// /api/agent/v1, with the node's bearer token, failing over across the configured URLs and
// starting from the one that answered last.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe/class.hpp>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace quillmar::controller {

// The controller no longer accepts the node's token (HTTP 401 or 403). Recognise it with
// base::is(err, ErrRejected), also when wrapped.
inline const base::ErrorKind ErrRejected{"controller rejected the node token"};

// The answer body read at most; the rest is dropped.
inline constexpr size_t kMaxBody = 32 << 20;
// Error bodies are quoted in messages up to this many bytes.
inline constexpr size_t kErrorBodyCut = 300;
inline constexpr int kMaxRedirects = 10;
inline constexpr std::chrono::seconds kGeneralTimeout{30};
inline constexpr std::chrono::seconds kPollTimeout{70};
inline constexpr std::chrono::seconds kAckTimeout{15};
inline constexpr int kReportTries = 10;
// Report waits n × this after its n-th failed try.
inline constexpr std::chrono::seconds kReportBackoff{3};

struct EnrollRequest {
  std::string enroll_token;
  std::string hostname;
  std::string agent_version;
  std::string os;
};
BOOST_DESCRIBE_STRUCT(EnrollRequest, (), (enroll_token, hostname, agent_version, os))

struct EnrollResponse {
  std::string node_id;
  std::string node_token;
};
BOOST_DESCRIBE_STRUCT(EnrollResponse, (), (node_id, node_token))

// One job handed out by the controller. The payload keeps its bytes; absent means empty.
struct Job {
  std::string id;
  std::string type;
  json::Raw payload;
};
BOOST_DESCRIBE_STRUCT(Job, (), (id, type, payload))

struct PollResponse {
  std::vector<Job> jobs;
};
BOOST_DESCRIBE_STRUCT(PollResponse, (), (jobs))

struct AckRequest {
  std::vector<std::string> ids;
};
BOOST_DESCRIBE_STRUCT(AckRequest, (), (ids))

// A finished job's result: what the job runner gives and the body of a result report.
struct JobResult {
  std::string status;  // "succeeded" or "failed"
  json::Raw output;    // the handler's result value; empty when there is none (key omitted)
  std::string error;   // the error text of a failed job; empty on success (key omitted)
  std::int64_t duration_ms = 0;
};
BOOST_DESCRIBE_STRUCT(JobResult, (), (status, output, error, duration_ms))
constexpr auto json_options(const JobResult*) {
  return std::array{json::Opt{"output", json::omitempty}, json::Opt{"error", json::omitempty}};
}

struct HeartbeatReply {
  std::string shield_lists;
  std::int64_t firewall_seq = 0;
};
BOOST_DESCRIBE_STRUCT(HeartbeatReply, (), (shield_lists, firewall_seq))

// Safe for use by several threads at once; connections are kept alive between exchanges.
class Client {
 public:
  // Checks the URLs and loads the CA file and the client key pair; contacts nobody. Report's
  // waits go through clock.
  static base::Result<Client> New(std::vector<std::string> urls, std::string token,
                                  std::string version, const std::string& ca_file,
                                  const std::string& client_cert, const std::string& client_key,
                                  const base::Clock& clock = base::real_clock());

  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
  ~Client();

  // Requests that start afterwards carry this token.
  void SetToken(std::string token);

  base::Result<EnrollResponse> Enroll(const base::Context& ctx, std::string_view enroll_token,
                                      std::string_view hostname, std::string_view version,
                                      std::string_view os);
  // Asks for up to max jobs, the controller holding the request while it has none.
  base::Result<std::vector<Job>> Poll(const base::Context& ctx, int max);
  // Acknowledges the jobs; sends nothing for an empty list.
  base::Result<void> Ack(const base::Context& ctx, const std::vector<std::string>& ids);
  // Reports a job's result, trying up to ten times.
  base::Result<void> Report(const base::Context& ctx, std::string_view id, const JobResult& result);
  // Sends the heartbeat object (JSON) and returns the controller's reply.
  base::Result<HeartbeatReply> Heartbeat(const base::Context& ctx, const json::Raw& body);
  // Fetches the shield's block lists document, kept as received.
  base::Result<json::Raw> ShieldLists(const base::Context& ctx);

  struct Impl;

 private:
  explicit Client(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quillmar::controller
