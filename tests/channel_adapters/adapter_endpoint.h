// What the delivery tests of authored adapters share: a loopback HTTPS endpoint for
// adapter.example under a test CA, answering what the test sets and recording each request with
// the moment it arrived, the test network that reaches it (in process, or as a --net file for a
// `dispatch` process), and one way to set an adapter up: its spec, its state and its credential
// in the session keyring, as the save and connect tools leave them.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/channel_adapters.h"
#include "bridge/endpoint_validation.h"
#include "bridge/input_halt.h"
#include "bridge/keyring.h"
#include "support/keyring.h"
#include "support/loopback_server.h"
#include "support/temp_home.h"

namespace orrivel::channel_adapters::endpoint_testing {

inline const std::string kAdapterHost = "adapter.example";
inline const std::string kAdapterAddress = "192.0.2.61";
inline const std::string kAdapterCredential = "adapter-credential-7Qx";

class AdapterEndpoint : public testing::TempHomeTest {
 protected:
  using Clock = std::chrono::steady_clock;

  AdapterEndpoint()
      : server_(testing::ServerOptions{.handler = [this](const testing::HttpRequest& r) { return answer(r); },
                                       .tls = &ca_,
                                       .names = {kAdapterHost}}) {
    release_halt();
    TestNetwork net;
    net.hosts[kAdapterHost] = {{*IpAddress::parse(kAdapterAddress)}};
    net.ca_pem = ca_.cert_pem();
    set_test_network(net);
  }
  ~AdapterEndpoint() override {
    server_.stop();
    set_test_network(std::nullopt);
    for (const std::string& id : seeded_)
      static_cast<void>(keyring_delete(std::string(kAdapterCredentialServicePrefix) + id, kAdapterCredentialAccount));
    release_halt();
  }
  void SetUp() override { ORRIVEL_REQUIRE_SESSION_KEYRING(); }

  // A send block to `target` on the endpoint (its {conversation} in the path as a rule), the
  // credential in a bearer header.
  std::string url(const std::string& target = "/send/{conversation}") const {
    return "https://" + kAdapterHost + ":" + std::to_string(server_.port()) + target;
  }
  AdapterSpec spec_of(std::string id, AdapterMethod method = AdapterMethod::POST,
                      std::vector<HeaderPair> extra_headers = {},
                      std::string body = R"({"chat":"{conversation}","text":{text}})") const {
    AdapterSpec spec;
    spec.id = std::move(id);
    spec.displayName = "Chat Room";
    spec.send.method = method;
    spec.send.url = url();
    spec.send.headers = {{"Authorization", "Bearer {credential}"}};
    for (auto& header : extra_headers) spec.send.headers.push_back(std::move(header));
    spec.send.body = std::move(body);
    return spec;
  }

  // The adapter as channels.adapter.save and channels.connect leave it, bound by pairing to
  // `owner` when there is one: the spec file, the state file (switched on) and, unless none, the
  // credential in the session keyring. Seeding again replaces all three.
  void seed_adapter(const AdapterSpec& spec, std::optional<std::string> owner,
                    std::optional<std::string> credential = kAdapterCredential) {
    const auto dir = adapters_dir();
    ASSERT_TRUE(dir);
    AdapterState state;
    state.enabled = true;
    state.ownerConversation = owner;
    state.ownerSender = owner ? std::optional<std::string>("owner-sender") : std::nullopt;
    testing::write_file(*dir / (spec.id + ".json"), write_adapter_spec(spec));
    testing::write_file(*dir / (spec.id + ".state.json"), write_adapter_state(state));
    const std::string service = std::string(kAdapterCredentialServicePrefix) + spec.id;
    if (std::find(seeded_.begin(), seeded_.end(), spec.id) == seeded_.end()) seeded_.push_back(spec.id);
    if (credential) {
      ASSERT_TRUE(keyring_store(service, kAdapterCredentialAccount, *credential));
    } else {
      ASSERT_TRUE(keyring_delete(service, kAdapterCredentialAccount));
    }
  }

  // Every request from now on gets this answer.
  void answer_with(testing::HttpResponse response) {
    std::lock_guard lock(mutex_);
    response_ = std::move(response);
  }
  std::vector<testing::HttpRequest> requests() const { return server_.requests(); }
  // When each request arrived, in order.
  std::vector<Clock::time_point> arrivals() const {
    std::lock_guard lock(mutex_);
    return arrivals_;
  }

  // The --net file of a `dispatch` process reaching the endpoint.
  std::string net_file() const {
    const auto file = home.path() / "net.json";
    testing::write_file(file, nlohmann::json{{"hosts", {{kAdapterHost, {kAdapterAddress}}}},
                                             {"ca", ca_.cert_file().string()}}
                                  .dump());
    return file.string();
  }

  // The headers of a request named `name` in any letter case.
  static std::vector<std::string> header_values(const testing::HttpRequest& request, std::string_view name) {
    std::vector<std::string> values;
    for (const auto& [key, value] : request.headers)
      if (headers_equal_ignoring_case(key, name)) values.push_back(value);
    return values;
  }

 private:
  testing::HttpResponse answer(const testing::HttpRequest&) {
    std::lock_guard lock(mutex_);
    arrivals_.push_back(Clock::now());
    return response_;
  }

  testing::TestCa ca_;
  mutable std::mutex mutex_;
  testing::HttpResponse response_{.status = 200, .body = R"({"ok":true})"};
  std::vector<Clock::time_point> arrivals_;
  std::vector<std::string> seeded_;
  testing::LoopbackServer server_;
  // The adapter tests of every process share the one throwaway keyring.
  testing::KeyringItemsLock keyring_lock_{"channel-adapter-delivery"};
};

}  // namespace orrivel::channel_adapters::endpoint_testing
