// What the tests of the Telegram senders share: a loopback HTTPS stand-in for api.telegram.test
// under a test CA that records every sendMessage and answers by the request's number, the test
// network that reaches it (in process, or as a --net file for a `dispatch` process), and a paired
// configuration to start from.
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
#include "bridge/telegram_remote.h"
#include "support/loopback_server.h"
#include "support/temp_home.h"

namespace orrivel::telegram_remote::send_testing {

inline const std::string kSendToken = "424242:" + std::string(35, 'S');
inline constexpr std::int64_t kOwnerChat = 42;
inline constexpr std::uint64_t kOwnerUser = 7;
inline const std::string kGeneration(32, 'a');

// The answer to the n-th request (from 1).
using Answerer = std::function<testing::HttpResponse(std::size_t, const testing::HttpRequest&)>;

inline testing::HttpResponse sent_ok() { return {.status = 200, .body = R"({"ok":true,"result":{"message_id":1}})"}; }

class SendStandIn : public testing::TempHomeTest {
 protected:
  SendStandIn()
      : server_(testing::ServerOptions{.handler = [this](const testing::HttpRequest& r) { return answer(r); },
                                       .tls = &ca_,
                                       .names = {"api.telegram.test"}}),
        base_("ORRIVEL_TELEGRAM_API_URL", "https://api.telegram.test:" + std::to_string(server_.port())) {
    release_halt();
    TestNetwork net;
    net.hosts["api.telegram.test"] = {{*IpAddress::parse("192.0.2.44")}};
    net.ca_pem = ca_.cert_pem();
    set_test_network(net);
  }
  ~SendStandIn() override {
    server_.stop();
    set_test_network(std::nullopt);
    channel_bridge::set_bridge_credential_sources_for_testing(std::nullopt);
    release_halt();
  }

  void answer_with(Answerer answerer) {
    std::lock_guard lock(mutex_);
    answerer_ = std::move(answerer);
  }

  // The texts of the sendMessage calls received, in order.
  std::vector<std::string> sent_texts() const {
    std::vector<std::string> texts;
    for (const auto& request : server_.requests()) {
      auto body = json::parse_strict(request.body);
      texts.push_back(body && body->contains("text") ? (*body)["text"].get<std::string>() : "<unreadable body>");
    }
    return texts;
  }

  // The --net file of a `dispatch` process reaching the stand-in.
  std::string net_file() const {
    const auto file = home.path() / "net.json";
    testing::replace_file(file, nlohmann::json{{"hosts", {{"api.telegram.test", {"192.0.2.44"}}}},
                                               {"ca", ca_.cert_file().string()}}
                                    .dump());
    return file.string();
  }

  // A connected bot, switched on, paired with the owner.
  static TelegramConfig paired_config(std::string bot = "send_test_bot") {
    TelegramConfig config;
    config.botUsername = std::move(bot);
    config.botId = 424242;
    config.ownerChatId = kOwnerChat;
    config.ownerUserId = kOwnerUser;
    config.bindingGeneration = kGeneration;
    config.enabled = true;
    return config;
  }
  static void seed(TelegramConfig config) { ASSERT_TRUE(save_telegram_config(config)); }

  static TelegramReply reply_of(std::string text) {
    TelegramReply reply;
    reply.botToken = kSendToken;
    // Long enough that no hexadecimal digest of a record holds it by chance.
    reply.requestId = "7300142918";
    reply.sourceText = "what is on today?";
    reply.kind = "quick";
    reply.text = std::move(text);
    reply.chatId = kOwnerChat;
    return reply;
  }

  testing::LoopbackServer& server() { return server_; }

 private:
  testing::HttpResponse answer(const testing::HttpRequest& request) {
    Answerer answerer;
    std::size_t n = 0;
    {
      std::lock_guard lock(mutex_);
      n = ++count_;
      answerer = answerer_;
    }
    return answerer ? answerer(n, request) : sent_ok();
  }

  testing::TestCa ca_;
  std::mutex mutex_;
  Answerer answerer_{};
  std::size_t count_ = 0;
  testing::LoopbackServer server_;
  testing::ScopedEnv base_;
};

}  // namespace orrivel::telegram_remote::send_testing
