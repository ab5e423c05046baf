// Developer tools of an account: its SSH keys and its git repositories with deployment. Each job
// picks its operation by "action"; the managers are built per job for the one account and run
// their programs as it.
#include <string>
#include <vector>

#include <fmt/format.h>
#include <boost/describe/class.hpp>

#include "base/strings.h"
#include "catalogue/catalogue_internal.h"
#include "files/files.h"
#include "firewall/firewall.h"
#include "gitrepo/gitrepo.h"
#include "sshkeys/sshkeys.h"
#include "state/store.h"
#include "sys/sys.h"

namespace quillmar::catalogue::internal {

namespace {

constexpr std::size_t kMaxStatusPaths = 100;
constexpr std::size_t kDeployErrorTail = 3000;

struct SSHKeysPayload {
  std::string owner;
  std::string action;
  std::string name;
  std::string type;
  std::string passphrase;
  std::string comment;
  std::string private_;
  std::string public_;
  std::string which;
  int bits = 0;
};
BOOST_DESCRIBE_STRUCT(SSHKeysPayload, (),
                      (owner, action, name, type, passphrase, comment, private_, public_, which,
                       bits))
constexpr auto json_options(const SSHKeysPayload*) {
  return std::array{json::Opt{"private_", 0, "private"}, json::Opt{"public_", 0, "public"}};
}

struct GitPayload {
  std::string owner;
  std::string action;
  std::string path;
  std::string url;
  std::string branch;
  std::vector<std::string> paths;
};
BOOST_DESCRIBE_STRUCT(GitPayload, (), (owner, action, path, url, branch, paths))

struct KeyList {
  std::vector<sshkeys::Key> keys;
  int ssh_port = 22;
};
BOOST_DESCRIBE_STRUCT(KeyList, (), (keys, ssh_port))

struct Content {
  std::string content;
};
BOOST_DESCRIBE_STRUCT(Content, (), (content))

struct ImportNote {
  std::string note;
};
BOOST_DESCRIBE_STRUCT(ImportNote, (), (note))

struct Repos {
  std::vector<gitrepo::Info> repos;
};
BOOST_DESCRIBE_STRUCT(Repos, (), (repos))

struct GitOutput {
  std::string output;
};
BOOST_DESCRIBE_STRUCT(GitOutput, (), (output))

// The stored account of the owner, which must not be suspended.
base::Result<model::Account> activeAccount(const state::Store& store, std::string_view owner) {
  auto acct = QM_TRY(lookupAccount(store, owner));
  if (acct.suspended) return base::Error("account is suspended");
  return acct;
}

template <class T>
Output beside(T value, std::optional<base::Error> err) {
  if (err) return Output(out(value), std::move(*err));
  return Output(out(value));
}

// What the handlers use of the node, taken at registration.
struct Node {
  const state::Store* store;
  execx::Runner* run;
  const firewall::Manager* firewall;
};

Output sshKeys(const base::Context& ctx, const Node& node, const SSHKeysPayload& p) {
  auto acct = activeAccount(*node.store, p.owner);
  if (!acct) return Output(std::move(acct).error());
  const sshkeys::Manager m(*std::move(acct), *node.run);
  const std::string& a = p.action;
  if (a == "list") {
    auto keys = m.List(ctx);
    KeyList res;
    if (node.firewall != nullptr) {
      const int port = node.firewall->SSHPorts(ctx).front();
      res.ssh_port = port > 0 ? port : 22;
    }
    if (!keys) return beside(std::move(res), std::move(keys).error());
    res.keys = *std::move(keys);
    return out(res);
  }
  if (a == "view") {
    auto text = m.View(ctx, p.name, p.which == "private");
    if (!text) return beside(Content{}, std::move(text).error());
    return out(Content{*std::move(text)});
  }
  if (a == "delete") return none(m.Delete(ctx, p.name, p.which != "private", p.which != "public"));
  if (a == "import") {
    // Nothing to say: no answer, as before; otherwise what of the pasted line was not stored.
    auto note = m.Import(ctx, p.name, p.private_, p.passphrase, p.public_);
    if (!note) return Output(std::move(note).error());
    if (note->empty()) return Output();
    return out(ImportNote{*std::move(note)});
  }
  if (a == "generate") {
    return none(m.Generate(ctx, p.name, p.type, p.bits, p.passphrase, p.comment));
  }
  if (a == "authorize") return none(m.Authorize(ctx, p.name, true));
  if (a == "deauthorize") return none(m.Authorize(ctx, p.name, false));
  return Output(base::Error(fmt::format("unknown action {}", base::quote(a))));
}

Output deploy(const base::Context& ctx, const model::Account& acct, const gitrepo::Manager& m,
              const std::string& path) {
  auto rel = gitrepo::RelPath(path);
  if (!rel) return Output(std::move(rel).error());
  auto who = files::LoginOf(acct.username, acct.uid);
  if (!who) return Output(std::move(who).error());
  auto [resp, read_err] =
      files::Run(ctx, *who, acct.home, {.Op = "read", .Path = *rel + "/.cpanel.yml"});
  if (read_err) return Output(base::Error("the repository has no .cpanel.yml file"));
  auto [output, err] = m.Deploy(ctx, *rel, resp.Content);
  if (!err) return out(GitOutput{std::move(output)});
  std::string tail = output.size() > kDeployErrorTail
                         ? "\u2026" + output.substr(output.size() - kDeployErrorTail)
                         : output;
  base::Error failed(fmt::format("{}\n{}", err->message(), tail));
  return Output(out(GitOutput{std::move(output)}), std::move(failed));
}

Output gitRepo(const base::Context& ctx, const Node& node, const GitPayload& p) {
  auto acct = activeAccount(*node.store, p.owner);
  if (!acct) return Output(std::move(acct).error());
  if (!acct->caged) {
    return Output(
        base::Error("Git Version Control is available only for accounts that run in the cage"));
  }
  const gitrepo::Manager m(*acct, *node.run);
  const std::string& a = p.action;
  if (a == "create") {
    if (auto r = m.Create(ctx, p.path, p.url, p.branch); !r) return Output(std::move(r).error());
    auto infos = m.Status(ctx, {p.path});
    if (!infos) return beside(Repos{}, std::move(infos).error());
    return out(Repos{*std::move(infos)});
  }
  if (a == "status") {
    if (p.paths.size() > kMaxStatusPaths) return Output(base::Error("too many repositories"));
    auto infos = m.Status(ctx, p.paths);
    if (!infos) return beside(Repos{}, std::move(infos).error());
    return out(Repos{*std::move(infos)});
  }
  if (a == "pull") {
    auto [output, err] = m.Pull(ctx, p.path);
    return beside(GitOutput{std::move(output)}, std::move(err));
  }
  if (a == "checkout") return none(m.Checkout(ctx, p.path, p.branch));
  if (a == "deploy") {
    // A deployment runs the repository's commands as the account, as its shell would.
    if (!acct->shell) {
      return Output(base::Error(fmt::format("shell access is disabled for {}", acct->username)));
    }
    return deploy(ctx, *acct, m, p.path);
  }
  return Output(base::Error(fmt::format("unknown action {}", base::quote(a))));
}

}  // namespace

void registerDevTools(Registry& reg, const Deps& deps) {
  const Node node{&deps.Store, &deps.Env.Run, deps.Firewall};
  reg.Register("ssh.keys",
               typed<SSHKeysPayload>([node](const base::Context& ctx, const SSHKeysPayload& p) {
                 return sshKeys(ctx, node, p);
               }),
               Policy{});
  reg.Register("git.repo", typed<GitPayload>([node](const base::Context& ctx, const GitPayload& p) {
                 return gitRepo(ctx, node, p);
               }),
               Policy{});
}

}  // namespace quillmar::catalogue::internal
