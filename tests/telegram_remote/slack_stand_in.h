// What the Slack tests share: a loopback HTTPS stand-in for slack.test under a test CA that answers
// by the request's number or by its method and records every request, the test network that
// reaches it (in process, or as a --net file for `invoke`), and a connected, paired configuration
// to start from.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "bridge/channel_bridge.h"
#include "bridge/endpoint_validation.h"
#include "bridge/input_halt.h"
#include "bridge/json_strict.h"
#include "bridge/slack_remote.h"
#include "support/loopback_server.h"
#include "support/temp_home.h"

namespace orrivel::slack_remote::slack_testing {

inline const std::string kSlackToken = "xoxb-1111-2222-" + std::string(24, 'Q');
inline const std::string kSlackGeneration(32, 'c');

// The answer to the n-th request (from 1).
using SlackAnswerer = std::function<testing::HttpResponse(std::size_t, const testing::HttpRequest&)>;

inline testing::HttpResponse slack_ok(std::string body = R"({"ok":true,"ts":"1.2"})") {
  return {.status = 200, .body = std::move(body)};
}

class SlackStandIn : public testing::TempHomeTest {
 protected:
  SlackStandIn()
      : server_(testing::ServerOptions{.handler = [this](const testing::HttpRequest& r) { return answer(r); },
                                       .tls = &ca_,
                                       .names = {"slack.test"}}),
        base_("ORRIVEL_SLACK_API_URL", "https://slack.test:" + std::to_string(server_.port())) {
    release_halt();
    TestNetwork net;
    net.hosts["slack.test"] = {{*IpAddress::parse("192.0.2.45")}};
    net.ca_pem = ca_.cert_pem();
    set_test_network(net);
  }
  ~SlackStandIn() override {
    server_.stop();
    set_test_network(std::nullopt);
    channel_bridge::set_bridge_credential_sources_for_testing(std::nullopt);
    release_halt();
  }

  void answer_with(SlackAnswerer answerer) {
    std::lock_guard lock(mutex_);
    answerer_ = std::move(answerer);
  }
  // Every request answers this.
  void reply(int status, std::string body) {
    answer_with([status, body](std::size_t, const testing::HttpRequest&) {
      return testing::HttpResponse{.status = status, .body = body};
    });
  }

  // Answers by the request's target after "/api/": the body of the first entry whose key begins it
  // (so "conversations.history?channel=D1" picks one conversation); chat.postMessage is ok by
  // default, anything else unknown is a 404.
  void script(std::vector<std::pair<std::string, std::string>> routes) {
    answer_with([routes = std::move(routes)](std::size_t, const testing::HttpRequest& request) {
      const std::string target = request.target.starts_with("/api/") ? request.target.substr(5) : request.target;
      for (const auto& [key, body] : routes)
        if (target.starts_with(key)) return slack_ok(body);
      if (target.starts_with("chat.postMessage")) return slack_ok();
      return testing::HttpResponse{.status = 404};
    });
  }

  // The (channel, text) of each chat.postMessage received, in order.
  std::vector<std::pair<std::string, std::string>> posts() const {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& request : server_.requests()) {
      if (request.target != "/api/chat.postMessage") continue;
      auto body = json::parse_strict(request.body);
      if (!body) continue;
      out.emplace_back(body->value("channel", ""), body->value("text", ""));
    }
    return out;
  }

  // The --net file of an `invoke` process reaching the stand-in.
  std::string net_file() const {
    const auto file = home.path() / "net.json";
    testing::replace_file(file,
                          nlohmann::json{{"hosts", {{"slack.test", {"192.0.2.45"}}}}, {"ca", ca_.cert_file().string()}}
                              .dump());
    return file.string();
  }

  // The `text` of each chat.postMessage body received, in order.
  std::vector<std::string> posted_texts() const {
    std::vector<std::string> texts;
    for (const auto& request : server_.requests()) {
      auto body = json::parse_strict(request.body);
      texts.push_back(body && body->contains("text") ? (*body)["text"].get<std::string>() : "<unreadable body>");
    }
    return texts;
  }

  // A connected workspace, switched on, paired with its owner.
  static SlackConfig paired_slack_config() {
    SlackConfig config;
    config.teamId = "T01";
    config.teamName = "Orrivel Test";
    config.botUserId = "UBOT";
    config.ownerUserId = "U07";
    config.ownerChannelId = "D07";
    config.bindingGeneration = kSlackGeneration;
    config.lastTs = "1700000000.000100";
    config.enabled = true;
    return config;
  }
  static void seed_slack(SlackConfig config) { ASSERT_TRUE(save_slack_config(config)); }

  static SlackReply slack_reply_of(std::string text) {
    SlackReply reply;
    reply.botToken = kSlackToken;
    reply.channelId = "D07";
    reply.requestId = "1700000000.000200";
    reply.sourceText = "what is on today?";
    reply.kind = "quick";
    reply.text = std::move(text);
    return reply;
  }

  testing::LoopbackServer& server() { return server_; }

 private:
  testing::HttpResponse answer(const testing::HttpRequest& request) {
    SlackAnswerer answerer;
    std::size_t n = 0;
    {
      std::lock_guard lock(mutex_);
      n = ++count_;
      answerer = answerer_;
    }
    return answerer ? answerer(n, request) : slack_ok();
  }

  testing::TestCa ca_;
  std::mutex mutex_;
  SlackAnswerer answerer_{};
  std::size_t count_ = 0;
  testing::LoopbackServer server_;
  testing::ScopedEnv base_;
};

}  // namespace orrivel::slack_remote::slack_testing
