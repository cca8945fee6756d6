#include "bridge/byo_key.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bridge/billing.h"
#include "bridge/keyring.h"
#include "support/fake_program.h"
#include "support/keyring.h"
#include "support/loopback_server.h"
#include "support/temp_home.h"

namespace orrivel {
namespace {

using nlohmann::json;
using testing::FakeAnswer;
using testing::FakeProgram;
using testing::ScopedEnv;
using testing::TempHomeTest;

const std::string kOpenAiKey = "sk-" + std::string(30, 'q');

json invoke(const std::string& name, const json& args, int expected_exit) {
  auto r = testing::run_program({ORRIVEL_INVOKE_PATH, name, args.dump()});
  EXPECT_EQ(r.exit_code, expected_exit) << name << " -> " << r.out << r.err;
  return json::parse(r.out, nullptr, false);
}

json save_args(std::string provider, std::string key) {
  return {{"args", {{"provider", std::move(provider)}, {"key", std::move(key)}}}};
}

CredentialSource credential() {
  return [] { return std::expected<TenantCredential, WizardError>(TenantCredential{"tenant-1", "bearer-abc"}); };
}

class ByoKey : public TempHomeTest {};

TEST_F(ByoKey, InputIsRefusedInOrderBeforeTheKeyringIsTouched) {
  FakeProgram keyring("secret-tool");
  const struct {
    const char* provider;
    std::string key;
    const char* message;
  } cases[] = {
      {"open ai", kOpenAiKey, "unknown provider open ai; expected one of: openai, anthropic"},
      {" OpenAI ", "  \n", "key is empty"},
      {"openai", "sk-" + std::string(16, 'a'), "key is too short to be a real provider key"},
      {"openai", "sk-" + std::string(510, 'a'), "key is suspiciously long (> 512 chars)"},
      {"openai", "sk-aaaaaaaa aaaaaaaaaaaaaa", "key contains whitespace or control characters"},
      {"openai", "sk-aaaaaaaa\x7f" "aaaaaaaaaaaaaa", "key contains whitespace or control characters"},
      {"openai", "xk-" + std::string(30, 'a'),
       "OpenAI keys start with 'sk-' (legacy 'sess-' also accepted). Got something else."},
      {"ANTHROPIC", kOpenAiKey, "Anthropic keys start with 'sk-ant-'. Got something else."},
  };
  for (const auto& c : cases) {
    json error = invoke("byo_key_save", save_args(c.provider, c.key), 1);
    EXPECT_EQ(error, json({{"kind", "invalid"}, {"message", c.message}})) << c.provider << " " << c.key;
  }
  EXPECT_EQ(keyring.call_count(), 0u);
}

TEST_F(ByoKey, FakeKeyringPathsRollBackOrRefuse) {
  FakeProgram keyring("secret-tool");
  // An occupied slot needs a step-up: nothing is stored, nothing sent.
  keyring.answer({.stdout_text = "sk-existing-key-000000000\n"});
  EXPECT_EQ(invoke("byo_key_save", save_args("openai", kOpenAiKey), 1),
            json({{"kind", "step_up_required"}, {"message", "replacing an existing BYO key requires exact-action broker step-up"}}));
  EXPECT_EQ(keyring.call_count(), 1u);

  keyring.answer({.stderr_text = "locked", .exit_code = 1});
  EXPECT_EQ(invoke("byo_key_save", save_args("openai", kOpenAiKey), 1)["message"],
            "could not prove the BYO key slot is empty: System keyring rejected the request: locked");

  // Empty slot, stored, then the registration fails (no account on this platform) and the key
  // is removed again. The Anthropic prefix passes for OpenAI: it begins with the OpenAI one.
  const std::string key = "sk-ant-" + std::string(20, 'z');
  keyring.answer({.exit_code = 1});
  keyring.answer_call(3, {});
  keyring.answer_call(4, {});
  std::size_t before = keyring.call_count();
  EXPECT_EQ(invoke("byo_key_save", save_args("openai", "  " + key + "\n"), 1),
            json({{"kind", "network"},
                  {"message", "remote registration failed and the new local key was removed; retry Save when connected (network)"}}));
  auto calls = keyring.calls();
  ASSERT_EQ(calls.size() - before, 3u);
  EXPECT_EQ(calls[before].args.at(0), "lookup");
  EXPECT_EQ(calls[before + 1].args, (std::vector<std::string>{"store", "--label=Lumivane (ai.orrivel.studio.byo.openai)",
                                                              "service", "ai.orrivel.studio.byo.openai", "account", "byo-key"}));
  EXPECT_EQ(calls[before + 1].stdin_bytes, key);
  EXPECT_EQ(calls[before + 2].args.at(0), "clear");

  // The removal fails too: the person is told to remove the key by hand.
  keyring.answer({.exit_code = 1});
  keyring.answer_call(6, {});
  keyring.answer_call(7, {.stderr_text = "denied", .exit_code = 1});
  EXPECT_EQ(invoke("byo_key_save", save_args("openai", kOpenAiKey), 1),
            json({{"kind", "os_credential_failed"},
                  {"message", "remote registration failed (network) and the local key could not be rolled back "
                              "(os_credential_failed). Use Settings > BYO keys > Remove before retrying"}}));
}

// A stand-in curl shows the registration's argument list: the URL taken literally, the key and
// the bearer token in none of it.
TEST_F(ByoKey, TheRegistrationTakesItsUrlLiterally) {
  FakeProgram keyring("secret-tool", {.exit_code = 1});
  keyring.answer_call(1, {});  // the slot is empty, then the store succeeds
  FakeProgram curl("curl", {.stdout_text = "201"});
  ScopedEnv origin(std::string(kServiceOriginVariable), "https://service.test:8443");
  auto saved = byo_key_save("openai", kOpenAiKey, credential());
  ASSERT_TRUE(saved) << saved.error().message;
  ASSERT_EQ(curl.call_count(), 1u);
  EXPECT_EQ(curl.calls()[0].args,
            (std::vector<std::string>{"-sS", "-X", "POST", "-H", "@/dev/fd/3", "-H", "Content-Type: application/json",
                                      "--max-time", "15", "-o", "/dev/null", "-w", "%{http_code}", "--data-binary",
                                      "@-", "--globoff", "https://service.test:8443/api/orrivel/byo-key"}));
}

TEST_F(ByoKey, RealKeyringAndALoopbackServiceAgree) {
  ORRIVEL_REQUIRE_SESSION_KEYRING();
  testing::KeyringItemsLock slot("byo-openai");
  testing::TestCa ca;
  int status = 500;
  testing::LoopbackServer server({.handler =
                                      [&](const testing::HttpRequest&) {
                                        testing::HttpResponse response;
                                        response.status = status;
                                        response.body = R"({"ok":true})";
                                        return response;
                                      },
                                  .tls = &ca});
  ScopedEnv bundle("CURL_CA_BUNDLE", ca.cert_file().string());
  ScopedEnv p1("https_proxy", std::nullopt), p2("HTTPS_PROXY", std::nullopt), p3("ALL_PROXY", std::nullopt);
  ScopedEnv origin(std::string(kServiceOriginVariable), server.url(""));
  (void)secret_tool_clear(kByoOpenAiService, kByoKeyAccount);

  // Without an account (this platform), through the page's command.
  EXPECT_EQ(invoke("byo_key_save", save_args("openai", kOpenAiKey), 1)["kind"], "network");
  EXPECT_EQ(invoke("byo_key_status", json::object(), 0), json({{"openai", false}, {"anthropic", false}}));

  // An HTTP error with curl's exit 0 is a refusal: the key is rolled back.
  auto refused = byo_key_save("openai", kOpenAiKey, credential());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, "network");
  EXPECT_FALSE(byo_key_status().openai);
  EXPECT_FALSE(secret_tool_lookup(kByoOpenAiService, kByoKeyAccount).value().has_value());

  status = 201;
  ASSERT_TRUE(byo_key_save("openai", kOpenAiKey, credential()));
  EXPECT_TRUE(byo_key_status().openai);
  EXPECT_FALSE(byo_key_status().anthropic);
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].target, "/api/orrivel/byo-key");
  EXPECT_EQ(requests[1].body, R"({"key":")" + kOpenAiKey + R"(","provider":"openai"})");
  EXPECT_EQ(requests[1].header("Authorization"), "Bearer bearer-abc");
  std::string audit = testing::read_file(home.state_dir() / "audit.log.jsonl");
  EXPECT_NE(audit.find(R"("kind":"byo_key.saved")"), std::string::npos);
  EXPECT_NE(audit.find("user registered BYO openai key"), std::string::npos);
  EXPECT_EQ(audit.find(kOpenAiKey), std::string::npos);

  EXPECT_EQ(byo_key_save("openai", kOpenAiKey, credential()).error().kind, "step_up_required");
  EXPECT_EQ(server.requests().size(), 2u);
  ASSERT_TRUE(secret_tool_clear(kByoOpenAiService, kByoKeyAccount));
}

}  // namespace
}  // namespace orrivel

namespace orrivel {
namespace {

// The page's save killed while `secret-tool store` has yet to read the key: the store dies with
// its caller, so the slot stays empty instead of taking a key (or nothing) from a dead caller.
TEST_F(ByoKey, ASaveKilledDuringTheKeyringStoreLeavesTheSlotEmpty) {
  ORRIVEL_REQUIRE_SESSION_KEYRING();
  testing::KeyringItemsLock slot("byo-openai");
  (void)secret_tool_clear(kByoOpenAiService, kByoKeyAccount);
  const std::filesystem::path bin = home.path() / "wrapped-bin";
  std::filesystem::create_directories(bin);
  // In front of the secret-tool the caller would have run, which it runs with its own folder left off PATH.
  testing::write_file(bin / "secret-tool",
                      "#!/bin/sh\nPATH=${PATH#*:}\nif [ \"$1\" = store ]; then kill -9 $PPID; sleep 1; fi\nexec secret-tool \"$@\"\n");
  std::filesystem::permissions(bin / "secret-tool", std::filesystem::perms::owner_all);
  {
    ScopedEnv path("PATH", bin.string() + ":" + std::getenv("PATH"));
    auto killed = testing::run_program({ORRIVEL_INVOKE_PATH, "byo_key_save", save_args("openai", kOpenAiKey).dump()});
    ASSERT_EQ(killed.term_signal, SIGKILL) << killed.out << killed.err;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // past the wrapper's pause
  auto stored = secret_tool_lookup(kByoOpenAiService, kByoKeyAccount);
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, std::nullopt);
  (void)secret_tool_clear(kByoOpenAiService, kByoKeyAccount);
}

}  // namespace
}  // namespace orrivel
