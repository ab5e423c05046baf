// Round trips through the HTTP server over a unix socket on a kept-alive connection: the cost of
// parsing, the hop to a handler thread and back, and the answer.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "httpserver/server.h"

namespace {

using quillmar::base::Context;
using namespace quillmar::httpserver;

size_t discard(char*, size_t size, size_t n, void*) {
  return size * n;
}

void RoundTrip(benchmark::State& state) {
  std::string dir = (std::filesystem::temp_directory_path() / "quillmar-bench-XXXXXX").string();
  if (::mkdtemp(dir.data()) == nullptr) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  std::string sock = dir + "/http.sock";
  Server server(
      [](const Context&, const Request& r) {
        return Response{200, {{"Content-Type", "application/json"}}, "{\"ok\":true}\n"};
      },
      Options{});
  if (!server.ListenUnix(sock).ok()) {
    state.SkipWithError("listen failed");
    return;
  }
  Context ctx = Context::background().with_cancel();
  std::jthread serving([&] { (void)server.serve(ctx); });

  std::string body(size_t(state.range(0)), 'x');
  CURL* h = curl_easy_init();
  curl_easy_setopt(h, CURLOPT_UNIX_SOCKET_PATH, sock.c_str());
  curl_easy_setopt(h, CURLOPT_URL, "http://localhost/v1/exec");
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &discard);
  curl_slist* headers = curl_slist_append(nullptr, "Expect:");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  if (!body.empty()) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body.size()));
  }
  for (auto _ : state) {
    if (curl_easy_perform(h) != CURLE_OK) {
      state.SkipWithError("request failed");
      break;
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(body.size()));
  curl_easy_cleanup(h);
  curl_slist_free_all(headers);
  ctx.cancel();
  serving.join();
  std::filesystem::remove_all(dir);
}
BENCHMARK(RoundTrip)->Arg(0)->Arg(64 << 10)->Arg(4 << 20)->UseRealTime();

}  // namespace
