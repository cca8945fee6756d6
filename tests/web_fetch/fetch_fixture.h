// What the web fetch tests share: a loopback HTTPS server under a test CA whose pages a test sets
// by target, and the test network that reaches it under documentation addresses: docs.example and
// other.example (two origins of the same server), private.example (a private answer) and
// rebind.example (public on its first look-up, private after).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/endpoint_validation.h"
#include "bridge/input_halt.h"
#include "support/loopback_server.h"
#include "support/temp_home.h"

namespace orrivel::web_fetch_testing {

using Clock = std::chrono::steady_clock;

class FetchTest : public testing::TempHomeTest {
 protected:
  FetchTest() { release_halt(); }
  ~FetchTest() override { release_halt(); }

  // The page served at `target`; other targets answer 404 "no such page".
  void serve(const std::string& target, testing::HttpResponse response) {
    std::lock_guard lock(mutex_);
    pages_[target] = std::move(response);
  }
  // When the request for `target` arrived (the epoch when it has not).
  Clock::time_point arrival(const std::string& target) const {
    std::lock_guard lock(mutex_);
    auto it = arrivals_.find(target);
    return it == arrivals_.end() ? Clock::time_point{} : it->second;
  }

  std::string url(std::string_view host, std::string_view target) const {
    return "https://" + std::string(host) + ":" + std::to_string(server_.port()) + std::string(target);
  }
  std::string url(std::string_view target) const { return url("docs.example", target); }

  // The names and answers of the network, as the --net file spells them.
  static nlohmann::json hosts() {
    return {{"docs.example", {"192.0.2.10"}},
            {"other.example", {"203.0.113.7"}},
            {"private.example", {"10.0.0.5"}},
            {"rebind.example", {{"answers", {{"198.51.100.4"}, {"10.0.0.5"}}}}}};
  }
  // The same network in process.
  TestNetwork network() const {
    auto ip = [](const char* text) { return *IpAddress::parse(text); };
    TestNetwork net;
    net.hosts["docs.example"] = {{ip("192.0.2.10")}};
    net.hosts["other.example"] = {{ip("203.0.113.7")}};
    net.hosts["private.example"] = {{ip("10.0.0.5")}};
    net.hosts["rebind.example"] = {{ip("198.51.100.4")}, {ip("10.0.0.5")}};
    net.ca_pem = ca_.cert_pem();
    return net;
  }

  testing::LoopbackServer& server() { return server_; }
  const testing::TestCa& ca() const { return ca_; }

 private:
  testing::HttpResponse answer(const testing::HttpRequest& request) {
    std::lock_guard lock(mutex_);
    arrivals_[request.target] = Clock::now();
    auto it = pages_.find(request.target);
    if (it == pages_.end()) return testing::HttpResponse{.status = 404, .body = "no such page"};
    return it->second;
  }

  mutable std::mutex mutex_;
  std::map<std::string, testing::HttpResponse> pages_;
  std::map<std::string, Clock::time_point> arrivals_;
  testing::TestCa ca_;
  testing::LoopbackServer server_{testing::ServerOptions{
      [this](const testing::HttpRequest& request) { return answer(request); },
      &ca_,
      {"docs.example", "other.example", "rebind.example", "private.example"}}};
};

}  // namespace orrivel::web_fetch_testing
