// One model call through the client (lease, private bearer header, curl child, reply parsing)
// against a loopback HTTPS stand-in of the proxy, beside one plain `curl` run posting the same
// body to the same server. The child process dominates both; the ratio is the client's overhead.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "bridge/model_client.h"
#include "bridge/process.h"
#include "support/loopback_server.h"

namespace {

using namespace orrivel;

struct Proxy {
  testing::TestCa ca;
  testing::LoopbackServer server{testing::ServerOptions{
      .handler =
          [](const testing::HttpRequest&) {
            testing::HttpResponse response;
            response.body = R"({"model":"gpt-4o-mini","choices":[{"message":{"content":"hi"},"finish_reason":"stop"}]})";
            return response;
          },
      .tls = &ca}};
  Proxy() {
    ::setenv("CURL_CA_BUNDLE", ca.cert_file().c_str(), 1);
    ::setenv(std::string(kModelProxyUrlVariable).c_str(), server.url("/v1").c_str(), 1);
    for (const char* proxy : {"https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) ::unsetenv(proxy);
  }
};

Proxy& proxy() {
  static Proxy p;
  return p;
}

ModelRequest request() {
  ModelRequest r;
  r.system = "You are terse.";
  r.user = "Say hi";
  r.role = ModelRole::meta;
  return r;
}

void BM_ModelCall(benchmark::State& state) {
  proxy();
  ProxyModelClient client("bench-token");
  for (auto _ : state) {
    auto reply = client.complete(request());
    if (!reply) state.SkipWithError(reply.error().message.c_str());
    benchmark::DoNotOptimize(reply);
  }
}
BENCHMARK(BM_ModelCall)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PlainCurl(benchmark::State& state) {
  Proxy& p = proxy();
  std::string body = chat_completions_body(request(), "gpt-4o-mini");
  process::RunOptions options;
  options.argv = {"curl", "-sS", "-X", "POST", "-H", "Content-Type: application/json", "--data-binary", "@-",
                  p.server.url("/v1/chat/completions")};
  options.inherit_env = true;
  options.stdin_data = body;
  for (auto _ : state) {
    auto run = process::run(options);
    if (!run || run->exit_code != 0) state.SkipWithError("curl failed");
    benchmark::DoNotOptimize(run);
  }
}
BENCHMARK(BM_PlainCurl)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
