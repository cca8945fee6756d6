// What the e-mail-in tests share: the Graph stand-in of the Teams tests serving an inbox (the
// unread messages on GET, a PATCH marking one read, 202 to a reply; the model proxy refused), the
// secret-tool stand-in with fresh tokens, and a configured channel to start from.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/email_remote.h"
#include "bridge/json_strict.h"
#include "microsoft_graph/teams_fixture.h"

namespace orrivel::email_remote::email_testing {

inline const std::string kMailToken = "abcdefgh";
inline const std::string kMailOwner = "Owner@Example.test";
inline const std::string kMailGeneration(32, 'e');

// account.json as the Microsoft sign-in leaves it; no address writes an account without one.
inline void write_microsoft_account(std::optional<std::string> email) {
  microsoft_graph::StoredAccountMetadata metadata;
  metadata.accountEmail = std::move(email);
  metadata.accountName = "Ada";
  metadata.expiresAt = 4'000'000'000;
  metadata.createdAt = metadata.updatedAt = 10;
  testing::write_file(microsoft_graph::account_metadata_path().value(),
                      microsoft_graph::encode_account_metadata(metadata));
}

// One inbox message as Graph lists it. An empty `from` writes `"from": null`.
struct InboxMail {
  std::string id{};
  std::string subject = "@lumivane abcdefgh";
  std::string content{};
  std::string content_type = "text";
  std::string preview{};
  std::string from = kMailOwner;
  std::string conversation{};  // empty: no conversationId key
};
inline nlohmann::json inbox_mail_json(const InboxMail& m) {
  nlohmann::json out{{"id", m.id},
                     {"subject", m.subject},
                     {"bodyPreview", m.preview},
                     {"body", {{"contentType", m.content_type}, {"content", m.content}}}};
  out["from"] = m.from.empty() ? nlohmann::json(nullptr) : nlohmann::json{{"emailAddress", {{"address", m.from}}}};
  if (!m.conversation.empty()) out["conversationId"] = m.conversation;
  return out;
}

class EmailStandIn : public teams_remote::teams_testing::TeamsStandIn {
 protected:
  EmailStandIn() {
    answer_with([this](std::size_t, const testing::HttpRequest& request) { return answer_inbox(request); });
  }
  // The stand-in stops before the inbox it answers from goes away.
  ~EmailStandIn() override { server().stop(); }

  static EmailInConfig configured() {
    EmailInConfig config;
    config.enabled = true;
    config.secretToken = kMailToken;
    config.ownerAddress = kMailOwner;
    config.bindingGeneration = kMailGeneration;
    return config;
  }
  static void seed_mail(EmailInConfig config) { ASSERT_TRUE(save_email_in_config(config)); }
  static EmailInConfig stored_mail() {
    auto config = load_config();
    EXPECT_TRUE(config) << config.error().message;
    return config.value_or(EmailInConfig{});
  }

  // The unread mail the next GET lists, in order.
  void inbox(std::vector<InboxMail> mail) {
    std::lock_guard lock(inbox_mutex_);
    inbox_ = std::move(mail);
    read_.clear();
  }
  // What the stand-in answers to a reply POST (by default 202 with no body).
  void reply_answer(testing::HttpResponse response) {
    std::lock_guard lock(inbox_mutex_);
    reply_response_ = std::move(response);
  }

  static std::string inbox_target() { return "/v1.0" + std::string(kInboxUnreadPath); }
  std::vector<std::string> patched() const { return targets_of("PATCH"); }
  // The comment of every reply POST, with its target.
  std::vector<std::pair<std::string, std::string>> replies() const {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& r : requests())
      if (r.method == "POST" && r.target.ends_with("/reply")) {
        auto body = json::parse_strict(r.body);
        out.emplace_back(r.target, body ? (*body)["comment"].get<std::string>() : "<unreadable>");
      }
    return out;
  }
  std::vector<std::string> targets_of(const std::string& method) const {
    std::vector<std::string> out;
    for (const auto& r : requests())
      if (r.method == method) out.push_back(r.target);
    return out;
  }

 private:
  testing::HttpResponse answer_inbox(const testing::HttpRequest& request) {
    std::lock_guard lock(inbox_mutex_);
    if (request.target.starts_with("/v1/")) return {.status = 500, .body = "no model"};
    const std::string message_prefix = "/v1.0/me/messages/";
    if (request.method == "PATCH" && request.target.starts_with(message_prefix)) {
      read_.insert(request.target.substr(message_prefix.size()));
      return {.headers = {{"Content-Type", "application/json"}}, .body = "{}"};
    }
    if (request.method == "POST") return reply_response_;
    nlohmann::json value = nlohmann::json::array();
    for (const InboxMail& m : inbox_)
      if (!read_.contains(m.id)) value.push_back(inbox_mail_json(m));
    return {.headers = {{"Content-Type", "application/json"}}, .body = nlohmann::json{{"value", value}}.dump()};
  }

  std::mutex inbox_mutex_;
  std::vector<InboxMail> inbox_{};
  std::set<std::string> read_{};
  testing::HttpResponse reply_response_{.status = 202};
};

}  // namespace orrivel::email_remote::email_testing
