// A scratch HOME holding the dispatch producer's identity and grant, for benchmarks that run
// calls through the governed dispatcher. It needs the throwaway keyring of scripts/bench.sh.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "bench_support.h"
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

}  // namespace bench_support
