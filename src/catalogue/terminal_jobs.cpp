// The web terminal's job: registers the SHA-256 of the browser's one-time secret as a pending
// ticket of an account's terminal.
#include <string>

#include <boost/describe/class.hpp>

#include "catalogue/catalogue_internal.h"
#include "state/store.h"
#include "terminal/terminal.h"
#include "validate/validate.h"

namespace quillmar::catalogue::internal {

namespace {

struct TicketPayload {
  std::string owner;
  std::string hash;
};
BOOST_DESCRIBE_STRUCT(TicketPayload, (), (owner, hash))

struct Issued {
  bool issued = true;
};
BOOST_DESCRIBE_STRUCT(Issued, (), (issued))

bool ticketForm(std::string_view hash) {
  if (hash.size() != 64) return false;
  for (char c : hash) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

void registerTerminal(Registry& reg, const Deps& deps) {
  const state::Store* store = &deps.Store;
  terminal::Server* term = deps.Terminal;
  reg.Register(
      "terminal.ticket",
      typed<TicketPayload>([store, term](const base::Context&, const TicketPayload& p) -> Output {
        if (term == nullptr)
          return Output(base::Error("the terminal is not available on this node"));
        if (auto r = validate::Username(p.owner); !r) return Output(std::move(r).error());
        // The account comes first: a ticket for an account that is not here says so.
        auto acct = store->Account(p.owner);
        if (!acct) return Output(base::Error("account " + p.owner + " is not on this node"));
        if (!ticketForm(p.hash)) return Output(base::Error("invalid ticket"));
        if (acct->suspended) return Output(base::Error("account " + p.owner + " is suspended"));
        if (auto r = term->Issue(p.owner, p.hash); !r) return Output(std::move(r).error());
        return Output(out(Issued{}));
      }),
      Policy{});
}

}  // namespace quillmar::catalogue::internal
