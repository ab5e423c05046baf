// A stand-in cPanel & WHM source server for live-transfer tests: a real sshd in private network,
// mount and host-name namespaces, reached from a private "node" network namespace over a veth
// pair (node 10.77.0.1 / fd77::1, source 10.77.0.2 / fd77::2). Root logs in by password (the
// first registration) and by key afterwards; sshd listens on ports 22 and 2222.
//
// The source's /root, /home and /usr/local/cpanel are directories of the fixture (Local() gives
// the path seen from here), with its own /etc/passwd and /etc/shadow; the rest of its /etc is an
// overlay of the machine's whose changes stay in the fixture. cPanel's tools are small scripts:
// /usr/local/cpanel/cpanel (the version line), bin/whmapi1 (listaccts prints
// state/listaccts.json; suspendacct and unsuspendacct add "suspendacct USER" or
// "unsuspendacct USER" to state/suspensions), bin/uapi (Email set_always_accept answers that the
// domain's exchanger is remote), scripts/pkgacct --skiphomedir USER DIR (copies
// state/packages/USER.tar.gz into DIR as cpmove-USER.tar.gz), scripts/rebuildhttpdconf (nothing
// to rebuild: the sites' configuration includes the userdata folders) and
// scripts/restartsrv_httpd (restarts the source's real Apache once ServeSite gave it sites).
// Tests replace any of them with WriteTool and put them back with Reset.
//
// One server per test binary, started by the first test that asks for it and stopped by pid when
// the binary ends.
//
//   auto* src = testing::FakeSourceServer::Shared();
//   if (src == nullptr) GTEST_SKIP() << testing::FakeSourceServer::SkipReason();
//   src->Reset();
//   src->InNode([&] { ... ssh root@10.77.0.2 ... });
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmar::testing {

class FakeSourceServer {
 public:
  static FakeSourceServer* Shared();
  static std::string SkipReason();

  static constexpr const char* kIPv4 = "10.77.0.2";
  static constexpr const char* kIPv6 = "fd77::2";
  static constexpr const char* kNodeIPv4 = "10.77.0.1";

  // Runs body on a thread of its own in the node's network namespace; programs it starts, and
  // threads it makes, are there too.
  void InNode(const std::function<void()>& body) const;
  // Moves the calling thread into the node's network namespace; false when that fails.
  bool EnterNode() const;

  // The root password (random for the run; it holds quotes, a blank and a dollar sign).
  const std::string& RootPassword() const { return password_; }
  // The SHA256 fingerprints of the host's ed25519 and ECDSA keys, as ssh-keygen -l prints them.
  const std::string& Ed25519Fingerprint() const { return ed25519_fp_; }
  const std::string& ECDSAFingerprint() const { return ecdsa_fp_; }

  // Where a path of the source under /root, /home or /usr/local/cpanel lies on this machine; for
  // a path under /etc, where the source's own copy lies once it wrote one (a file it removed
  // again is left there as the overlay's whiteout, a character device).
  std::string Local(std::string_view source_path) const;

  // Default tools, no accounts, an empty listaccts answer, an empty /root, no sites (the
  // source's /etc keeps what it wrote).
  void Reset();
  // Default tools and an empty listaccts answer; accounts and /root stay.
  void RestoreTools();
  // An account of the source: a passwd line with the home (default /home/<user>, made empty);
  // its listaccts entry is up to the test.
  void AddUser(const std::string& user, const std::string& home = {});
  // What whmapi1 listaccts prints.
  void SetListaccts(std::string_view json);
  // The package pkgacct hands out for user.
  void SetPackage(const std::string& user, std::string_view tgz);
  // Replaces /usr/local/cpanel/<rel> with an executable script (content empty: removes it).
  void WriteTool(const std::string& rel, std::string_view script);
  // A site of user's that the source's Apache serves over HTTP and HTTPS (a self-signed
  // certificate) from /home/<user>/public_html under its host and aliases, with the userdata
  // includes of its host; Apache starts at the next restartsrv_httpd. Reset stops it and forgets
  // the sites.
  void ServeSite(const std::string& user, const std::string& host,
                 const std::vector<std::string>& aliases = {});

  ~FakeSourceServer();
  FakeSourceServer(const FakeSourceServer&) = delete;
  FakeSourceServer& operator=(const FakeSourceServer&) = delete;

 private:
  FakeSourceServer() = default;
  std::string start();
  void stop();
  void writeDefaults();
  void stopApache();

  std::string dir_;
  std::string password_;
  std::string ed25519_fp_;
  std::string ecdsa_fp_;
  std::string passwd_base_;
  std::string sites_;
  int pid_ = -1;
  int node_ns_ = -1;
};

}  // namespace quillmar::testing
