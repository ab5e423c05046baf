// Two nginx trees of a node with many accounts, for `nginx -t` side by side:
// - the agent's tree: N accounts (three sites each, two with TLS, shield on) rendered as the
//   nginx driver renders them, at the fixed paths the agent uses;
// - the reference: N hand-written TLS vhosts with one site each, one include per vhost, ports 80
//   and 443 in one server block, a certificate per vhost and a unix-socket PHP backend per
//   account, as an administrator would write them;
// - the same sites hand-written: for each account the agent's three sites (two with TLS, each
//   with its own certificate; an alias, a redirect and forced HTTPS on the first; the third on
//   another PHP version), one include per site, as an administrator would write them. This is
//   the like-for-like reference: the one-site tree has a third of the sites and half the
//   certificates.
// Both need the private mount namespace that EnterNode makes (tmpfs over every fixed path).
#pragma once

#include <string>

#include "model/model.h"

namespace quillmar::bench {

// Where the reference tree lives; its main file is ReferenceDir + "/nginx.conf".
inline constexpr const char* kReferenceDir = "/etc/quillmar/bench-reference";
// Where the hand-written tree of the agent's sites lives; its main file is SameSitesDir +
// "/nginx.conf".
inline constexpr const char* kSameSitesDir = "/etc/quillmar/bench-same-sites";
// The agent's main file.
inline constexpr const char* kAgentConf = "/etc/nginx/nginx.conf";

// Private mount and network namespaces with tmpfs over /etc/nginx, /etc/quillmar,
// /etc/quillmar-shield, /var/log/quillmar and /var/log/nginx; the distribution's mime.types and
// fastcgi_params are copied in and the main files written, with modules first loading the
// dynamic modules the distribution's main file loads (/etc/nginx/modules-enabled). Raises the
// open-file soft limit to the hard limit, as the agent does. Returns an error text, empty on
// success. Needs root.
std::string EnterNode(bool modules = false);

// Account i of the agent's tree: three sites, the first two with TLS (the first forced to
// HTTPS, with an alias and a redirect), the third on another PHP version.
model::Account BenchAccount(int i);

// Certificates for the TLS sites of the first n accounts.
void AgentCertificates(int n);

// Exactly n accounts' files in /etc/nginx/conf.d (and the node-wide files), certificates for
// their TLS sites included. Returns an error text, empty on success.
std::string AgentTree(int n);

// Exactly n reference vhosts under kReferenceDir, certificates included.
std::string ReferenceTree(int n);

// The sites of exactly n accounts hand-written under kSameSitesDir, with the agent's
// certificates (AgentCertificates).
std::string SameSitesTree(int n);

}  // namespace quillmar::bench
