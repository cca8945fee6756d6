// A scratch HOME holding the dispatch producer's identity and grant, for benchmarks that run
// calls through the governed dispatcher. It needs the throwaway keyring of scripts/bench.sh.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "bench_support.h"
#include "bridge/local_tool_broker/dispatcher.h"
#include "support/dispatch_producer.h"

namespace bench_support {

struct ProducerHome {
  // `prefix` names the scratch directory; `problem` says why `producer` is null.
  explicit ProducerHome(std::string_view prefix) {
    std::string tmpl = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
    home = tmpl;
    saved = env("HOME");
    ::setenv("HOME", home.c_str(), 1);
    if (!throwaway_keyring()) {
      problem = kNeedsThrowawayKeyring;
      return;
    }
    auto opened = orrivel::testing::DispatchProducer::open();
    if (!opened) {
      problem = opened.error().kind + ": " + opened.error().message;
      return;
    }
    producer = std::make_unique<orrivel::testing::DispatchProducer>(std::move(*opened));
  }
  ~ProducerHome() {
    ::setenv("HOME", saved.c_str(), 1);
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
  }
  ProducerHome(const ProducerHome&) = delete;
  ProducerHome& operator=(const ProducerHome&) = delete;

  std::filesystem::path home;
  std::string saved, problem;
  std::unique_ptr<orrivel::testing::DispatchProducer> producer;
};

// A ProducerHome made afresh, untimed, before every `uses` calls (the tools' rate limits count
// per HOME), then prepared by `seed` when there is one. `next` gives the home for the next call,
// or null once it has marked the benchmark skipped.
class RenewedProducerHome {
 public:
  RenewedProducerHome(std::string prefix, int uses, std::function<bool()> seed = {})
      : prefix_(std::move(prefix)), uses_(uses), used_(uses), seed_(std::move(seed)) {}

  ProducerHome* next(benchmark::State& state) {
    if (used_ == uses_) {
      state.PauseTiming();
      home_.reset();
      home_ = std::make_unique<ProducerHome>(prefix_);
      const bool seeded = !home_->producer || !seed_ || seed_();
      used_ = 0;
      state.ResumeTiming();
      if (!home_->producer) {
        state.SkipWithError(home_->problem.c_str());
        return nullptr;
      }
      if (!seeded) {
        state.SkipWithError("seeding the scratch HOME failed");
        return nullptr;
      }
    }
    ++used_;
    return home_.get();
  }

 private:
  std::string prefix_;
  int uses_, used_;
  std::function<bool()> seed_;
  std::unique_ptr<ProducerHome> home_;
};

// One call of `tool` through the dispatcher, its preparation untimed: the seconds the dispatch
// took, or none once the benchmark is marked skipped (the call's error on standard error).
inline std::optional<double> timed_dispatch(benchmark::State& state,
                                            const orrivel::testing::DispatchProducer& producer,
                                            std::string_view tool, nlohmann::json args, const char* failed) {
  state.PauseTiming();
  auto call = producer.prepare(tool, std::move(args));
  state.ResumeTiming();
  const auto start = std::chrono::steady_clock::now();
  if (!call) {
    state.SkipWithError(call.error().message.c_str());
    return std::nullopt;
  }
  call->ctx.routing = nullptr;
  auto outcome = orrivel::local_tool_broker::dispatch_local_tool(call->ctx, call->envelope, call->now_ms);
  if (const auto* error = std::get_if<orrivel::ErrorRecord>(&outcome)) {
    std::fprintf(stderr, "[bench] %s: %s\n", error->kind.c_str(), error->message.c_str());
    state.SkipWithError(failed);
    return std::nullopt;
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace bench_support
