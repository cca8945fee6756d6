// What the delivery tests of authored adapters share: a loopback HTTPS endpoint for
// adapter.example under a test CA, answering what the test sets and recording each request with
// the moment it arrived, the test network that reaches it (in process, or as a --net file for a
// `dispatch` process), and one way to set an adapter up: saved and connected by the agent's tools,
// then bound to an owner conversation as pairing leaves it.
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
#include "support/fake_program.h"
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
    for (const Seeded& seeded : seeded_)
      static_cast<void>(
          keyring_delete(adapter_credential_service(seeded.id), kAdapterCredentialAccount));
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

  // The adapter saved and connected by the agent's own tools (one `dispatch` session: the
  // removal first when the id was seeded with another spec, then channels.adapter.save and, with
  // a credential, channels.connect), then bound by pairing to `owner` when there is one. Without a
  // credential the stored one is deleted and the state switched on by hand, as a connect whose
  // credential was later lost leaves it.
  void seed_adapter(const AdapterSpec& spec, std::optional<std::string> owner,
                    std::optional<std::string> credential = kAdapterCredential) {
    const std::string service = adapter_credential_service(spec.id);
    auto known = std::find_if(seeded_.begin(), seeded_.end(), [&](const auto& s) { return s.id == spec.id; });
    if (known == seeded_.end() || known->credential != credential || !(known->spec == spec)) {
      std::string calls;
      if (known != seeded_.end())
        calls += "channels.adapter.remove " + nlohmann::json{{"channelId", spec.id}}.dump() + "\n";
      calls += "channels.adapter.save " + nlohmann::json{{"spec", adapter_spec_value(spec)}}.dump() + "\n";
      if (credential)
        calls += "channels.connect " + nlohmann::json{{"channelId", spec.id}, {"secret", *credential}}.dump() + "\n";
      const auto ran = testing::run_program({ORRIVEL_DISPATCH_PATH, "--session"}, calls, std::chrono::seconds(60));
      ASSERT_EQ(ran.exit_code, 0) << ran.out << ran.err;
      if (known == seeded_.end()) known = seeded_.insert(seeded_.end(), Seeded{spec.id, spec, credential});
      *known = Seeded{spec.id, spec, credential};
    }
    if (!credential) {
      ASSERT_TRUE(keyring_delete(service, kAdapterCredentialAccount));
    }
    auto bound = update_adapter_state(spec.id, [&](AdapterState& state) {
      state.enabled = true;
      state.ownerConversation = owner;
      state.ownerSender = owner ? std::optional<std::string>("owner-sender") : std::nullopt;
    });
    ASSERT_TRUE(bound) << bound.error().message;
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
    testing::replace_file(file, nlohmann::json{{"hosts", {{kAdapterHost, {kAdapterAddress}}}},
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
  struct Seeded {
    std::string id;
    AdapterSpec spec;
    std::optional<std::string> credential;
  };
  std::vector<Seeded> seeded_;
  testing::LoopbackServer server_;
  // The adapter tests of every process share the one throwaway keyring.
  testing::KeyringItemsLock keyring_lock_{"channel-adapter-delivery"};
};

}  // namespace orrivel::channel_adapters::endpoint_testing
