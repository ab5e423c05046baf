// quillmarctl: the node's local command-line tool. Each command hands one job to the running
// agent over its local API and prints the answer.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "base/context.h"
#include "base/error.h"
#include "ctl/client.h"

namespace quillmar::ctl {

// Runs the tool with its command line; returns the exit status.
int Main(int argc, char** argv);

// The socket to talk to: QUILLMAR_SOCKET, else local_socket of the agent's configuration, else
// the default.
std::string SocketPath();

// Runs one command. Output goes to out, flag complaints to err.
base::Result<void> dispatch(const base::Context& ctx, Client& client, std::string_view cmd,
                            const std::vector<std::string>& args, std::FILE* out, std::FILE* err);

// The value as indented JSON with sorted keys and a final newline.
std::string printJSON(const boost::json::value& v);
// An array of objects as aligned columns; anything else as printJSON.
std::string table(const boost::json::value& v, const std::vector<std::string>& columns);
// One table cell.
std::string format(std::string_view key, const boost::json::value* v);
// A byte count with one decimal and the unit letter: 1536 → "1.5K".
std::string human(double bytes);

extern const char kUsage[];

}  // namespace quillmar::ctl
