// A loopback HTTPS stand-in of the model proxy, its address in the client's variable: replies
// are queued per test and answered in order.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "bridge/model_client.h"
#include "support/loopback_server.h"
#include "support/temp_home.h"

namespace orrivel::jobs::fixtures {

// Starts a TLS loopback server before each test and keeps its URL in the environment for the
// test's lifetime. A request to the server runs next(), which takes the front of replies_ or, with
// the queue empty, answers a copy of when_empty_. reply() adds at the back; both lock mutex_
// because requests need not arrive on the test's thread. sent() parses the body of a recorded
// request and throws when the index is out of range.
class ModelProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<orrivel::testing::LoopbackServer>(orrivel::testing::ServerOptions{
        .handler = [this](const orrivel::testing::HttpRequest&) { return next(); }, .tls = &ca_});
    url_.emplace(std::string(kModelProxyUrlVariable), server_->url("/v1"));
  }
  orrivel::testing::HttpResponse next() {
    std::lock_guard hold(mutex_);
    orrivel::testing::HttpResponse r = when_empty_;
    if (!replies_.empty()) {
      r = replies_.front();
      replies_.pop_front();
    }
    return r;
  }
  void reply(int status, std::string body) {
    std::lock_guard hold(mutex_);
    orrivel::testing::HttpResponse r;
    r.status = status;
    r.body = std::move(body);
    replies_.push_back(std::move(r));
  }
  nlohmann::json sent(std::size_t i) const { return nlohmann::json::parse(server_->requests().at(i).body); }

  orrivel::testing::TempHome home_;
  orrivel::testing::TestCa ca_;
  // Reads ca_, so it has to be declared after it.
  orrivel::testing::ScopedEnv bundle_{"CURL_CA_BUNDLE", ca_.cert_file().string()};
  orrivel::testing::ScopedEnv p1_{"https_proxy", std::nullopt}, p2_{"HTTPS_PROXY", std::nullopt},
      p3_{"ALL_PROXY", std::nullopt}, p4_{"all_proxy", std::nullopt};
  orrivel::testing::ScopedEnv brenic_{"ORRIVEL_BRENIC_MODELS_ENABLED", std::nullopt};
  // The answer when no reply is queued.
  orrivel::testing::HttpResponse when_empty_{};
  mutable std::mutex mutex_;
  std::deque<orrivel::testing::HttpResponse> replies_;
  // Declared after the queue and mutex its handler uses, so it is destroyed before them.
  std::unique_ptr<orrivel::testing::LoopbackServer> server_;
  std::optional<orrivel::testing::ScopedEnv> url_;
};

}  // namespace orrivel::jobs::fixtures
