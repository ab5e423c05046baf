// A transfer whose answer is handed on while it arrives: the status and headers first, then the
// body piece by piece (Options::sink). For proxies that stream an upstream's answer to a client.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "fetch/transfer.h"

namespace quillmar::fetch {

// Called once with the final response's status and headers, just before its first body byte goes
// to the sink (not at all for an empty body); returning false stops the transfer.
using HeadFn = std::function<bool(int status,
                                  const std::vector<std::pair<std::string, std::string>>& headers)>;

// Perform with a sink in options, and head called before the body begins.
base::Result<Response> PerformStreaming(const base::Context& ctx, const Transport& transport,
                                        Request& request, const Options& options,
                                        const HeadFn& head, Connections* connections = nullptr);

}  // namespace quillmar::fetch
