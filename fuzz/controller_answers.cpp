// The controller's answers as the agent reads them, leniently: the jobs batch, the heartbeat
// reply, the shield's block lists (and the shield daemon's report, read the same way). Besides
// not crashing: what decodes encodes, and encoding is stable from the first round on; every job
// payload kept is JSON that the handlers' strict reader takes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "base/json.h"
#include "controller/client.h"
#include "shield/client.h"

namespace {

using namespace quillmar;

template <class T>
void roundTrip(std::string_view text) {
  T v;
  if (!json::decode(text, v).ok()) return;
  auto first = json::try_encode(v);
  if (!first.ok()) return;
  T again;
  if (!json::decode(*first, again).ok()) std::abort();
  auto second = json::try_encode(again);
  if (!second.ok() || *second != *first) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  controller::PollResponse batch;
  if (json::decode(text, batch).ok()) {
    for (const auto& job : batch.jobs) {
      if (job.payload.text.empty()) continue;
      boost::json::value payload;
      if (!json::decode_strict(job.payload.text, payload).ok()) std::abort();
    }
  }
  roundTrip<controller::PollResponse>(text);
  roundTrip<controller::HeartbeatReply>(text);
  roundTrip<shield::Report>(text);

  // The lists arrive as a document kept as received, then read as the lists.
  json::Raw doc;
  if (json::decode(text, doc).ok()) {
    shield::Lists lists;
    (void)json::decode(doc.text, lists);
  }
  roundTrip<shield::Lists>(text);
  return 0;
}
