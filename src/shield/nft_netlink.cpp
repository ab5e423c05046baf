// List sets written straight to the kernel over netlink: one nfnetlink batch (begin, element
// messages, end) is one nftables transaction. nft itself reads a whole interval set back before
// it changes one element; this path reads nothing back and sends only what it is given.
//
// An interval set holds a range as two elements: its first address, and the address after its
// last flagged as an interval end (none when the range reaches the family's last address).
#include <libmnl/libmnl.h>
#include <libnftnl/batch.h>
#include <libnftnl/common.h>
#include <libnftnl/set.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <limits>
#include <memory>

#include <fmt/format.h>

#include "shield/nft.h"

namespace quillmar::shield {
namespace {

// Ranges per element message: two elements each, at most 36 bytes an element, keeps a message's
// element list well under the 64 KiB an attribute can hold.
constexpr std::size_t kNetlinkRangesPerMsg = 512;
// The batch is built in pages this large; one message always fits in the overrun.
constexpr std::uint32_t kNetlinkPage = 1u << 20;
constexpr std::uint32_t kNetlinkOverrun = 1u << 17;
// How long the kernel's answer may take once the batch is sent (it normally is there already:
// the kernel handles the batch within the send).
constexpr auto kNetlinkAnswerWait = std::chrono::seconds(30);

using NetlinkBatch = std::unique_ptr<nftnl_batch, decltype(&nftnl_batch_free)>;
using NetlinkElem = std::unique_ptr<nftnl_set_elem, decltype(&nftnl_set_elem_free)>;
using NetlinkSocket = std::unique_ptr<mnl_socket, decltype(&mnl_socket_close)>;

void netlinkKey(std::uint32_t v, std::array<std::uint8_t, 16>& out) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}
void netlinkKey(U128 v, std::array<std::uint8_t, 16>& out) {
  for (int i = 0; i < 16; ++i) out[i] = static_cast<std::uint8_t>(v >> (120 - 8 * i));
}

// The messages of one batch and what each one does, by sequence number.
class NetlinkBatchWriter {
 public:
  explicit NetlinkBatchWriter(std::uint32_t first_seq)
      : batch_(nftnl_batch_alloc(kNetlinkPage, kNetlinkOverrun), nftnl_batch_free),
        elem_(nftnl_set_elem_alloc(), nftnl_set_elem_free),
        first_seq_(first_seq),
        seq_(first_seq) {}

  bool ok() const { return batch_ && elem_; }

  void Begin() {
    nftnl_batch_begin(buffer(), seq_++);
    next();
  }
  void End() {
    nftnl_batch_end(buffer(), seq_++);
    next();
  }
  // Every element of the set removed.
  void Flush(const std::string& set) {
    header(NFT_MSG_DELSETELEM, 0, set, fmt::format("flush set inet {} {}", kTableName, set));
    next();
  }
  // The spans deleted (add false) or added, in messages of kNetlinkRangesPerMsg spans.
  template <class T>
  void Elements(bool add, const std::string& set, const std::vector<Span<T>>& spans) {
    constexpr std::size_t key_len = sizeof(T) == 4 ? 4 : 16;
    const std::string what =
        fmt::format("{} element inet {} {}", add ? "add" : "delete", kTableName, set);
    std::array<std::uint8_t, 16> key{};
    for (std::size_t i = 0; i < spans.size(); i += kNetlinkRangesPerMsg) {
      const std::size_t end = std::min(spans.size(), i + kNetlinkRangesPerMsg);
      nlmsghdr* nlh = add ? header(NFT_MSG_NEWSETELEM, NLM_F_CREATE | NLM_F_EXCL, set, what)
                          : header(NFT_MSG_DELSETELEM, 0, set, what);
      nlattr* list = mnl_attr_nest_start(nlh, NFTA_SET_ELEM_LIST_ELEMENTS);
      int n = 0;
      for (std::size_t j = i; j < end; ++j) {
        netlinkKey(spans[j].lo, key);
        nftnl_set_elem_set(elem_.get(), NFTNL_SET_ELEM_KEY, key.data(), key_len);
        nftnl_set_elem_unset(elem_.get(), NFTNL_SET_ELEM_FLAGS);
        nftnl_set_elem_nlmsg_build(nlh, elem_.get(), ++n);
        if (spans[j].hi == std::numeric_limits<T>::max()) continue;
        netlinkKey(static_cast<T>(spans[j].hi + 1), key);
        nftnl_set_elem_set(elem_.get(), NFTNL_SET_ELEM_KEY, key.data(), key_len);
        nftnl_set_elem_set_u32(elem_.get(), NFTNL_SET_ELEM_FLAGS, NFT_SET_ELEM_INTERVAL_END);
        nftnl_set_elem_nlmsg_build(nlh, elem_.get(), ++n);
      }
      mnl_attr_nest_end(nlh, list);
      next();
    }
  }

  nftnl_batch* batch() { return batch_.get(); }
  std::uint32_t firstSeq() const { return first_seq_; }
  // The sequence number of the last message before the end of the batch.
  std::uint32_t lastSeq() const { return seq_ - 2; }
  // What the message of seq did; empty for the batch's own begin and end.
  std::string What(std::uint32_t seq) const {
    std::size_t i = seq - first_seq_ - 1;
    return seq > first_seq_ && i < what_.size() ? what_[i] : std::string();
  }

 private:
  char* buffer() { return static_cast<char*>(nftnl_batch_buffer(batch_.get())); }
  void next() { nftnl_batch_update(batch_.get()); }
  nlmsghdr* header(std::uint16_t type, std::uint16_t flags, const std::string& set,
                   std::string what) {
    what_.push_back(std::move(what));
    nlmsghdr* nlh = nftnl_nlmsg_build_hdr(buffer(), type, NFPROTO_INET, flags, seq_++);
    mnl_attr_put_strz(nlh, NFTA_SET_ELEM_LIST_TABLE, kTableName);
    mnl_attr_put_strz(nlh, NFTA_SET_ELEM_LIST_SET, set.c_str());
    return nlh;
  }

  NetlinkBatch batch_;
  NetlinkElem elem_;
  std::uint32_t first_seq_, seq_;
  std::vector<std::string> what_;
};

// The kernel's answers to a sent batch: the first error, or success once the last message's
// acknowledgement is in (errors of a batch come before it).
base::Result<void> netlinkAnswers(const base::Context& ctx, mnl_socket* nl,
                                  const NetlinkBatchWriter& w) {
  const int fd = mnl_socket_get_fd(nl);
  const unsigned int portid = mnl_socket_get_portid(nl);
  std::vector<char> buf(1 << 16);
  std::optional<base::Error> first_error;
  bool last_seen = false;
  const auto deadline = std::chrono::steady_clock::now() + kNetlinkAnswerWait;
  while (!last_seen) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (first_error) break;  // the batch failed; what is left adds nothing
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (ctx.done() || left.count() <= 0) {
        return base::Error("netlink: no answer from the kernel to the list sets' batch");
      }
      pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
      (void)::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 100)));
      continue;
    }
    if (n < 0) {
      // Answers that overflow the socket's buffer are errors: a batch that succeeds has one.
      if (first_error) return *first_error;
      return base::Error::os("netlink: receive", "", errno);
    }
    int left = static_cast<int>(n);
    for (auto* nlh = reinterpret_cast<const nlmsghdr*>(buf.data()); mnl_nlmsg_ok(nlh, left);
         nlh = mnl_nlmsg_next(nlh, &left)) {
      if (nlh->nlmsg_pid != portid || nlh->nlmsg_type != NLMSG_ERROR) continue;
      const auto* e = static_cast<const nlmsgerr*>(mnl_nlmsg_get_payload(nlh));
      if (e->error != 0 && !first_error) {
        std::string what = w.What(nlh->nlmsg_seq);
        first_error =
            base::Error::os(what.empty() ? "netlink: commit" : "netlink: " + what, "", -e->error);
      }
      if (nlh->nlmsg_seq == w.lastSeq() || (e->error != 0 && nlh->nlmsg_seq == w.firstSeq())) {
        last_seen = true;
      }
    }
  }
  if (first_error) return *first_error;
  return {};
}

}  // namespace

base::Result<void> SystemPlatform::WriteLists(const base::Context& ctx,
                                              const std::vector<ListWrite>& writes) {
  if (writes.empty()) return {};
  if (auto e = ctx.err()) return *e;
  NetlinkSocket nl(mnl_socket_open(NETLINK_NETFILTER), mnl_socket_close);
  if (!nl) return base::Error::os("netlink: socket", "", errno);
  if (mnl_socket_bind(nl.get(), 0, MNL_SOCKET_AUTOPID) < 0) {
    return base::Error::os("netlink: bind", "", errno);
  }
  const int fd = mnl_socket_get_fd(nl.get());
  const int one = 1;
  // Errors carry the failed message's header only, not its elements.
  (void)::setsockopt(fd, SOL_NETLINK, NETLINK_CAP_ACK, &one, sizeof one);

  const auto first_seq = static_cast<std::uint32_t>(
      std::chrono::system_clock::now().time_since_epoch() / std::chrono::seconds(1));
  NetlinkBatchWriter w(first_seq);
  if (!w.ok()) return base::Error("netlink: out of memory for the batch");
  w.Begin();
  for (const ListWrite& lw : writes) {
    const std::string set4 = lw.name + "4", set6 = lw.name + "6";
    if (lw.whole) {
      w.Flush(set4);
      w.Flush(set6);
    } else {
      w.Elements(false, set4, lw.remove.v4());
      w.Elements(false, set6, lw.remove.v6());
    }
    w.Elements(true, set4, lw.add.v4());
    w.Elements(true, set6, lw.add.v6());
  }
  w.End();
  if (w.lastSeq() == w.firstSeq()) return {};  // nothing to send

  std::vector<iovec> iov(static_cast<std::size_t>(nftnl_batch_iovec_len(w.batch())));
  nftnl_batch_iovec(w.batch(), iov.data(), static_cast<std::uint32_t>(iov.size()));
  std::size_t total = 0;
  for (const iovec& v : iov) total += v.iov_len;
  // The last message before the batch's end asks for an acknowledgement: the end of the kernel's
  // answers (errors are answered without asking).
  for (const iovec& v : iov) {
    int left = static_cast<int>(v.iov_len);
    for (auto* nlh = static_cast<nlmsghdr*>(v.iov_base); mnl_nlmsg_ok(nlh, left);
         nlh = mnl_nlmsg_next(nlh, &left)) {
      if (nlh->nlmsg_seq == w.lastSeq()) nlh->nlmsg_flags |= NLM_F_ACK;
    }
  }
  // The whole batch goes in one send: the kernel takes a batch from one datagram only.
  int size =
      static_cast<int>(std::min<std::size_t>(total + 4096, std::numeric_limits<int>::max() / 2));
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) < 0) {
    (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  }
  sockaddr_nl kernel{.nl_family = AF_NETLINK, .nl_pad = 0, .nl_pid = 0, .nl_groups = 0};
  msghdr msg{};
  msg.msg_name = &kernel;
  msg.msg_namelen = sizeof kernel;
  msg.msg_iov = iov.data();
  msg.msg_iovlen = iov.size();
  ssize_t sent;
  do {
    sent = ::sendmsg(fd, &msg, 0);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) return base::Error::os("netlink: send", "", errno);
  if (static_cast<std::size_t>(sent) != total) {
    return base::Error(fmt::format("netlink: send: {} of {} bytes", sent, total));
  }
  return netlinkAnswers(ctx, nl.get(), w);
}

}  // namespace quillmar::shield
