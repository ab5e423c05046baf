// The once-only node entry of the benchmark programs that stand up a node.
#pragma once

#include <mutex>
#include <string>

#include <benchmark/benchmark.h>

namespace quillmar::bench {

// Enters the node once per program (Enter fills its error and answers whether it worked); every
// benchmark that asks afterwards is skipped with that error when it did not.
template <bool (*Enter)(std::string&)>
bool OnceNode(benchmark::State& state) {
  static std::once_flag once;
  static std::string error;
  static bool ok = false;
  std::call_once(once, [] { ok = Enter(error); });
  if (!ok) state.SkipWithError(error.c_str());
  return ok;
}

}  // namespace quillmar::bench
