// What the Teams tests share: one loopback HTTPS stand-in for Graph and the identity platform
// (graph.microsoft.test, login.microsoft.test) under a test CA, answering by a function the test
// sets (by default {"id":"m<n>"} for the n-th request), the secret-tool stand-in holding fresh
// tokens with the chat scope, the test network that reaches the stand-in (in process, or as a
// --net file for `invoke`), and a bound configuration to start from.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/channel_bridge.h"
#include "bridge/endpoint_validation.h"
#include "bridge/input_halt.h"
#include "bridge/json_strict.h"
#include "bridge/microsoft_graph.h"
#include "bridge/teams_remote.h"
#include "support/fake_secret_tool.h"
#include "support/loopback_server.h"
#include "support/temp_home.h"

namespace orrivel::teams_remote::teams_testing {

inline const std::string kSelfChat = "19:self_chat@unq.gbl.spaces";
inline const std::string kOwner = "owner-user-1";
inline const std::string kTeamsGeneration(32, 'c');
inline constexpr std::string_view kTeamsClientId = "0123abcd-4567-89ef-abcd-0123456789ab";
inline const std::string kTokenTarget = "/common/oauth2/v2.0/token";

// The answer to the n-th request (from 1).
using GraphAnswerer = std::function<testing::HttpResponse(std::size_t, const testing::HttpRequest&)>;

inline testing::HttpResponse graph_sent(std::string id) {
  return {.headers = {{"Content-Type", "application/json"}}, .body = nlohmann::json{{"id", std::move(id)}}.dump()};
}

// One chat message as Graph lists it; an empty `from` writes no sender.
struct GraphTestMessage {
  std::string id{};
  std::string text{};
  std::string created{};
  std::string from = kOwner;
  std::string type = "message";
  std::string content_type = "text";
};
inline nlohmann::json graph_message_json(const GraphTestMessage& m) {
  nlohmann::json out{{"id", m.id},
                     {"messageType", m.type},
                     {"createdDateTime", m.created},
                     {"body", {{"contentType", m.content_type}, {"content", m.text}}}};
  out["from"] = m.from.empty() ? nlohmann::json(nullptr) : nlohmann::json{{"user", {{"id", m.from}}}};
  return out;
}
// A page of messages given oldest first, served newest first as Graph does.
inline testing::HttpResponse graph_page(const std::vector<GraphTestMessage>& oldest_first) {
  nlohmann::json value = nlohmann::json::array();
  for (auto it = oldest_first.rbegin(); it != oldest_first.rend(); ++it) value.push_back(graph_message_json(*it));
  return {.headers = {{"Content-Type", "application/json"}}, .body = nlohmann::json{{"value", value}}.dump()};
}

class TeamsStandIn : public testing::TempHomeTest {
 protected:
  TeamsStandIn() {
    release_halt();
    TestNetwork net;
    net.hosts["graph.microsoft.test"] = {{*IpAddress::parse("192.0.2.20")}};
    net.hosts["login.microsoft.test"] = {{*IpAddress::parse("192.0.2.21")}};
    net.ca_pem = ca_.cert_pem();
    set_test_network(std::move(net));
    store_tokens(fresh_tokens());
  }
  ~TeamsStandIn() override {
    server_.stop();
    set_test_network(std::nullopt);
    channel_bridge::set_bridge_credential_sources_for_testing(std::nullopt);
    release_halt();
  }

  void answer_with(GraphAnswerer answerer) {
    std::lock_guard lock(mutex_);
    answerer_ = std::move(answerer);
  }
  std::vector<testing::HttpRequest> requests() const { return server_.requests(); }
  testing::LoopbackServer& server() { return server_; }

  // The --net file of an `invoke` process reaching the stand-in.
  std::string net_file() const {
    const auto file = home.path() / "net.json";
    testing::replace_file(file, nlohmann::json{{"hosts",
                                                {{"graph.microsoft.test", {"192.0.2.20"}},
                                                 {"login.microsoft.test", {"192.0.2.21"}}}},
                                               {"ca", ca_.cert_file().string()}}
                                    .dump());
    return file.string();
  }

  // Tokens that need no refresh and grant the chat scope.
  static microsoft_graph::StoredTokens fresh_tokens() {
    return {"at-fresh", "rt-1", 4'000'000'000, "ada@example.org", "Ada", 10, 20,
            std::vector<std::string>{"User.Read", "Chat.ReadWrite"}};
  }
  void store_tokens(const microsoft_graph::StoredTokens& tokens) const {
    keyring.set_entry(microsoft_graph::kTokensService, microsoft_graph::kTokensAccount,
                      microsoft_graph::encode_stored_tokens(tokens));
  }

  // Switched on and bound to the owner's self-chat.
  static TeamsConfig bound_config() {
    TeamsConfig config;
    config.enabled = true;
    config.selfChatId = kSelfChat;
    config.ownerUserId = kOwner;
    config.bindingGeneration = kTeamsGeneration;
    config.lastSeen = "2026-12-15T01:08:26Z";
    return config;
  }
  static void seed(TeamsConfig config) { ASSERT_TRUE(save_teams_config(config)); }
  static TeamsConfig stored() {
    auto config = load_config();
    EXPECT_TRUE(config) << config.error().message;
    return config.value_or(TeamsConfig{});
  }
  std::filesystem::path config_file() const { return home.state_dir() / "teams" / "config.json"; }

  // The page target of the poll loop as Graph sees it.
  static std::string page_target(const std::string& chat = kSelfChat) {
    return "/v1.0/chats/" + chat + "/messages?$top=20";
  }
  // The message target of the self-chat as Graph sees it.
  static std::string messages_target(const std::string& chat = kSelfChat) {
    return "/v1.0/chats/" + chat + "/messages";
  }

  testing::FakeSecretTool keyring;

 private:
  testing::HttpResponse answer(const testing::HttpRequest& request) {
    GraphAnswerer answerer;
    std::size_t n = 0;
    {
      std::lock_guard lock(mutex_);
      n = ++count_;
      answerer = answerer_;
    }
    return answerer ? answerer(n, request) : graph_sent("m" + std::to_string(n));
  }

  testing::TestCa ca_;
  std::mutex mutex_;
  GraphAnswerer answerer_{};
  std::size_t count_ = 0;
  testing::LoopbackServer server_{{.handler = [this](const testing::HttpRequest& r) { return answer(r); },
                                   .tls = &ca_,
                                   .names = {"graph.microsoft.test", "login.microsoft.test"}}};
  testing::ScopedEnv graph_url_{std::string(microsoft_graph::kGraphUrlEnv),
                                "https://graph.microsoft.test:" + std::to_string(server_.port()) + "/v1.0"};
  testing::ScopedEnv login_url_{std::string(microsoft_graph::kLoginUrlEnv),
                                "https://login.microsoft.test:" + std::to_string(server_.port()) +
                                    "/common/oauth2/v2.0"};
  testing::ScopedEnv client_id_{std::string(microsoft_graph::kClientIdEnv), std::string(kTeamsClientId)};
};

}  // namespace orrivel::teams_remote::teams_testing
