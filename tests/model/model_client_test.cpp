#include "bridge/model_client.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include "bridge/input_halt.h"
#include "support/fake_program.h"
#include "support/loopback_server.h"
#include "support/temp_home.h"

namespace orrivel {
namespace {

using nlohmann::json;
using testing::HttpRequest;
using testing::HttpResponse;
using testing::ScopedEnv;
namespace stdfs = std::filesystem;

const std::string kToken = "tok-7f3c9a1e5b2d4f60-secret";

ModelRequest request_for(ModelRole role) {
  ModelRequest request;
  request.system = "You are terse.";
  request.user = "Say hi";
  request.purpose = "test";
  request.role = role;
  return request;
}

TEST(ModelRequestBody, ChatCompletionsGolden) {
  ScopedEnv meta("ORRIVEL_META_MODEL", std::nullopt);
  ModelRequest request = request_for(ModelRole::meta);
  request.temperature = 0.1f;
  request.max_tokens = 800;
  request.json_mode = true;
  EXPECT_EQ(chat_completions_body(request, model_id_for(request)),
            R"({"max_tokens":800,"messages":[{"content":"You are terse.","role":"system"},)"
            R"({"content":"Say hi","role":"user"}],"model":"gpt-4o-mini",)"
            R"("response_format":{"type":"json_object"},"temperature":0.10000000149011612})");

  request.temperature = std::numeric_limits<float>::infinity();
  request.max_tokens.reset();
  request.json_mode = false;
  EXPECT_EQ(chat_completions_body(request, "m"),
            R"({"messages":[{"content":"You are terse.","role":"system"},{"content":"Say hi","role":"user"}],)"
            R"("model":"m","temperature":null})");
}

TEST(ModelRequestBody, ResponsesGoldenPerRole) {
  struct Case {
    ModelRole role;
    std::optional<std::uint32_t> max_tokens;
    std::optional<ReasoningEffort> effort;
    const char* model;
    std::uint32_t cap;
    const char* effort_text;
  };
  const Case cases[] = {
      {ModelRole::kesto, std::nullopt, std::nullopt, "gpt-5.6-kesto", 4000, "low"},
      {ModelRole::kesto, 5000, std::nullopt, "gpt-5.6-kesto", 4000, "low"},
      {ModelRole::dunik, 100, std::nullopt, "gpt-5.6-dunik", 2148, "medium"},
      {ModelRole::pryx, 800, ReasoningEffort::high, "gpt-5.6-pryx", 4896, "high"},
      {ModelRole::velm, 800, std::nullopt, "gpt-6-velm", 8992, "xhigh"},
      {ModelRole::velm, 4'294'967'295u, ReasoningEffort::max, "gpt-6-velm", 64000, "max"},
  };
  for (const Case& c : cases) {
    ModelRequest request = request_for(c.role);
    request.max_tokens = c.max_tokens;
    request.effort = c.effort;
    EXPECT_EQ(model_id_for(request), c.model);
    ASSERT_EQ(responses_first_cap(request), c.cap) << c.model;
    EXPECT_EQ(responses_body(request, model_id_for(request), c.cap),
              std::string(R"({"input":[{"content":"You are terse.\n\nReturn a JSON object.","role":"system"},)") +
                  R"({"content":"Say hi","role":"user"}],"max_output_tokens":)" + std::to_string(c.cap) +
                  R"(,"model":")" + c.model + R"(","reasoning":{"effort":")" + c.effort_text +
                  R"("},"store":false,"text":{"format":{"type":"json_object"}}})");
  }
  // A system text that already asks for JSON (in any case) is sent as it is.
  ModelRequest asks = request_for(ModelRole::kesto);
  asks.system = "Answer in Json.";
  EXPECT_NE(responses_body(asks, "m", 4000).find(R"("content":"Answer in Json.","role":"system")"), std::string::npos);
}

TEST(ModelRequestBody, ModelIdAndInterfaceChoice) {
  ModelRequest explicit_id = request_for(ModelRole::pryx);
  explicit_id.model = "openai/gpt-5.6-pryx";
  EXPECT_EQ(model_id_for(explicit_id), "openai/gpt-5.6-pryx");
  {
    ScopedEnv meta("ORRIVEL_META_MODEL", "");
    EXPECT_EQ(model_id_for(request_for(ModelRole::meta)), "");
  }
  const std::pair<std::optional<std::string>, bool> switches[] = {
      {std::nullopt, false}, {"false", true}, {"FALSE", true}, {"fAlSe", true},
      {" false", false},     {"false ", false}, {"0", false},   {"true", false},
  };
  for (const auto& [value, chat] : switches) {
    ScopedEnv env("ORRIVEL_BRENIC_MODELS_ENABLED", value);
    EXPECT_EQ(uses_chat_completions(ModelRole::velm), chat) << value.value_or("<unset>");
    EXPECT_TRUE(uses_chat_completions(ModelRole::meta));
  }
}

// A stand-in of the model proxy over HTTPS with a CA of the test's own, reached by the real curl.
class ModelProxy : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<testing::LoopbackServer>(testing::ServerOptions{
        .handler = [this](const HttpRequest& request) { return answer(request); }, .tls = &ca_});
    url_.emplace(std::string(kModelProxyUrlVariable), server_->url("/v1"));
  }

  HttpResponse answer(const HttpRequest& request) {
    std::lock_guard hold(mutex_);
    HttpResponse response;
    if (next_ < replies_.size()) response = replies_[next_++];
    (void)request;
    return response;
  }
  void reply(std::vector<HttpResponse> replies) {
    std::lock_guard hold(mutex_);
    replies_ = std::move(replies);
    next_ = 0;
  }
  static HttpResponse body(std::string text, int status = 200) {
    HttpResponse r;
    r.status = status;
    r.body = std::move(text);
    return r;
  }
  std::vector<json> bodies() const {
    std::vector<json> out;
    for (const HttpRequest& r : server_->requests()) out.push_back(json::parse(r.body));
    return out;
  }

  testing::TempHome home_;
  testing::TestCa ca_;
  ScopedEnv bundle_{"CURL_CA_BUNDLE", ca_.cert_file().string()};
  ScopedEnv p1_{"https_proxy", std::nullopt}, p2_{"HTTPS_PROXY", std::nullopt}, p3_{"ALL_PROXY", std::nullopt},
      p4_{"all_proxy", std::nullopt};
  ScopedEnv brenic_{"ORRIVEL_BRENIC_MODELS_ENABLED", std::nullopt};
  ScopedEnv meta_{"ORRIVEL_META_MODEL", std::nullopt};
  std::mutex mutex_;
  std::vector<HttpResponse> replies_;
  std::size_t next_ = 0;
  std::unique_ptr<testing::LoopbackServer> server_;
  std::optional<ScopedEnv> url_;
};

TEST_F(ModelProxy, ChatCompletionsHeadersAndReplyWhateverTheStatus) {
  reply({body(R"({"model":"  ","choices":[{"message":{"content":"hello"},"finish_reason":"length"}],)"
              R"("usage":{"prompt_tokens":3,"completion_tokens":2,"prompt_tokens_details":{"cached_tokens":1}}})",
              500)});
  ProxyModelClient client(kToken);
  ModelRequest request = request_for(ModelRole::meta);
  request.context_hash = "";
  auto reply = client.complete(request);
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->text, "hello");
  EXPECT_TRUE(reply->output_cut);
  EXPECT_EQ(reply->model, "gpt-4o-mini");  // a blank reported model is not taken
  EXPECT_FALSE(reply->model_reported);
  EXPECT_EQ(reply->input_tokens, 3u);
  EXPECT_EQ(reply->output_tokens, 2u);
  EXPECT_EQ(reply->cached_input_tokens, 1u);

  const HttpRequest sent = server_->requests().at(0);
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.target, "/v1/chat/completions");
  EXPECT_EQ(sent.header("Authorization"), "Bearer " + kToken);
  EXPECT_EQ(sent.header("Content-Type"), "application/json");
  EXPECT_EQ(sent.header("X-Orrivel-Surface"), "control");
  EXPECT_FALSE(sent.has_header("X-Orrivel-Model-Role"));
  EXPECT_FALSE(sent.has_header("X-Orrivel-Context-Hash"));
}

TEST_F(ModelProxy, ResponsesRetryOnceWithTheRoleCap) {
  const std::string cut_with_text =
      R"({"model":"gpt-6-velm-2026","output_text":"partial","status":"incomplete",)"
      R"("incomplete_details":{"reason":"max_output_tokens"},"usage":{"output_tokens_details":{"reasoning_tokens":7}}})";
  reply({body(cut_with_text), body(cut_with_text)});
  ProxyModelClient client(kToken);
  ModelRequest request = request_for(ModelRole::velm);
  request.max_tokens = 800;
  request.context_hash = "abc123";
  auto reply = client.complete(request);
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->text, "partial");
  EXPECT_TRUE(reply->output_cut);
  EXPECT_EQ(reply->model, "gpt-6-velm-2026");
  EXPECT_TRUE(reply->model_reported);
  EXPECT_EQ(reply->reasoning_tokens, 7u);
  auto sent = bodies();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["max_output_tokens"], 8992);
  EXPECT_EQ(sent[1]["max_output_tokens"], 64000);
  const HttpRequest first = server_->requests().at(0);
  EXPECT_EQ(first.target, "/v1/responses");
  EXPECT_EQ(first.header("X-Orrivel-Model-Role"), "velm");
  EXPECT_EQ(first.header("X-Orrivel-Context-Hash"), "abc123");
}

TEST_F(ModelProxy, ReplyMatrix) {
  struct Case {
    const char* name;
    ModelRole role;
    std::vector<std::string> replies;
    std::optional<std::string> text;  // success with this text
    ModelError error;                 // otherwise
    std::size_t requests;
  };
  const std::string no_text_cut = R"({"status":"incomplete","incomplete_details":{"reason":"max_output_tokens"},)"
                                  R"("usage":{"output_tokens_details":{"reasoning_tokens":3990}}})";
  const Case cases[] = {
      {"no text, not cut: retryable", ModelRole::kesto, {R"({"output":[]})"}, std::nullopt,
       {"parse", "Responses API returned no output text", true}, 1},
      {"no text, cut at the role cap: no retry left", ModelRole::kesto, {no_text_cut}, std::nullopt,
       {"parse",
        "Responses API returned no output text (reasoning consumed the 4000-token output budget: 3990 reasoning "
        "tokens, effort low)",
        false},
       1},
      {"blank output_text falls back to the output items", ModelRole::dunik,
       {R"({"output_text":"   ","output":[{"type":"reasoning"},{"content":[{"x":1},{"type":"?","text":"from items"}]}]})"},
       "from items", {}, 1},
      {"error null on Responses is no error", ModelRole::pryx, {R"({"error":null,"output_text":"fine"})"}, "fine", {}, 1},
      {"error object", ModelRole::pryx, {R"({"error":{"type":"x","message":"m"}})"}, std::nullopt,
       {"upstream", R"({"message":"m","type":"x"})", false}, 1},
      {"error null on Chat Completions is an error", ModelRole::meta, {R"({"error":null,"choices":[]})"}, std::nullopt,
       {"upstream", "null", false}, 1},
      {"chat reply without content is empty text", ModelRole::meta, {R"({"choices":[{"message":{}}]})"}, "", {}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<HttpResponse> replies;
    for (const std::string& r : c.replies) replies.push_back(body(r));
    reply(std::move(replies));
    std::size_t before = server_->requests().size();
    auto result = ProxyModelClient(kToken).complete(request_for(c.role));
    if (c.text) {
      ASSERT_TRUE(result) << result.error().message;
      EXPECT_EQ(result->text, *c.text);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), c.error);
    }
    EXPECT_EQ(server_->requests().size() - before, c.requests);
  }
}

TEST_F(ModelProxy, NonJsonBodyIsQuotedOnlyAsAnExcerpt) {
  reply({body(std::string(10000, 'x'))});
  auto result = ProxyModelClient(kToken).complete(request_for(ModelRole::meta));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, "parse");
  EXPECT_TRUE(result.error().message.starts_with("response not JSON: ")) << result.error().message;
  EXPECT_NE(result.error().message.find("; raw=xxxx"), std::string::npos);
  EXPECT_LT(result.error().message.size(), 2300u);
  EXPECT_NE(result.error().message.find("(10000 bytes in all)"), std::string::npos);
}

TEST_F(ModelProxy, HaltBeforeTheCallStartsNoCurl) {
  engage_halt("test halt", false);
  auto result = ProxyModelClient(kToken).complete(request_for(ModelRole::meta));
  release_halt();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), (ModelError{"input_halted", "model request terminated by global halt", false}));
  EXPECT_EQ(server_->connections(), 0u);
}

// Every process whose parent chain leads to this test process.
std::vector<int> descendants() {
  std::vector<int> out;
  std::map<int, int> parent;
  for (const auto& entry : stdfs::directory_iterator("/proc")) {
    std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    int ppid = 0;
    char state = 0;
    std::istringstream(line.substr(close + 2)) >> state >> ppid;
    parent[std::stoi(name)] = ppid;
  }
  for (const auto& [pid, ppid] : parent) {
    for (int p = ppid; p > 1; p = parent.count(p) ? parent[p] : 0) {
      if (p == ::getpid()) {
        out.push_back(pid);
        break;
      }
    }
  }
  return out;
}

TEST_F(ModelProxy, HaltOrApprovalDuringAStalledCallEndsCurlWithinTwoSeconds) {
  struct Case {
    const char* name;
    std::function<void()> engage;
    std::function<void()> undo;
    ModelError error;
  };
  const Case cases[] = {
      {"halt", [] { engage_halt("test halt", false); }, [] { release_halt(); },
       {"input_halted", "model request terminated by global halt", false}},
      {"approval", [] { open_approval_input_latch(); }, [] { close_approval_input_latch(); },
       {"approval_pending", "model request terminated while human approval is pending", false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpResponse stall;
    stall.never_answer = true;
    reply({stall});
    std::size_t seen = server_->requests().size();
    auto call = std::async(std::launch::async, [] { return ProxyModelClient(kToken).complete(request_for(ModelRole::meta)); });
    ASSERT_TRUE(server_->wait_for_requests(seen + 1, std::chrono::seconds(10)));

    // While curl waits, nothing of the process tree shows the token.
    for (int pid : descendants()) {
      for (const char* file : {"cmdline", "environ"}) {
        std::string contents = testing::read_file(stdfs::path("/proc") / std::to_string(pid) / file);
        EXPECT_EQ(contents.find(kToken), std::string::npos) << pid << " " << file;
      }
    }
    auto started = std::chrono::steady_clock::now();
    c.engage();
    auto result = call.get();
    auto took = std::chrono::steady_clock::now() - started;
    c.undo();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
    EXPECT_LT(took, std::chrono::seconds(2));
    EXPECT_TRUE(descendants().empty());
  }
}

TEST(ModelTransport, MissingCurlAndBadSettings) {
  testing::TempHome home;
  {
    ScopedEnv path("PATH", (home.path() / "empty-bin").string());
    auto result = curl_post_json({"https://127.0.0.1:9/v1/chat/completions", "{}", kToken, "control", ModelRole::meta, {}});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, "network");
    EXPECT_TRUE(result.error().retryable);
    EXPECT_TRUE(result.error().message.starts_with("curl spawn: ")) << result.error().message;
  }
  for (const char* bad : {"http://127.0.0.1/v1", "https://proxy.test/v2", "https:///v1"}) {
    ScopedEnv url(std::string(kModelProxyUrlVariable), bad);
    auto result = ProxyModelClient(kToken).complete(request_for(ModelRole::meta));
    ASSERT_FALSE(result) << bad;
    EXPECT_EQ(result.error().kind, "network");
    EXPECT_FALSE(result.error().retryable);
    EXPECT_FALSE(model_proxy_base()) << bad;
  }
  {
    ScopedEnv url(std::string(kModelProxyUrlVariable), std::nullopt);
    EXPECT_EQ(model_proxy_base(), "https://models.orrivel.studio");
  }
  ScopedEnv url(std::string(kModelProxyUrlVariable), "https://proxy.test:8443/base/v1");
  EXPECT_EQ(model_proxy_base(), "https://proxy.test:8443/base");
  EXPECT_EQ(model_chat_completions_url(), "https://proxy.test:8443/base/v1/chat/completions");
}

TEST(ModelTransport, CurlExitStatusIsReported) {
  testing::TempHome home;
  // Nothing listens on the discard port of the loopback address: curl fails to connect (7).
  ScopedEnv p1("https_proxy", std::nullopt), p2("HTTPS_PROXY", std::nullopt), p3("ALL_PROXY", std::nullopt);
  auto result = curl_post_json({"https://127.0.0.1:9/v1/chat/completions", "{}", kToken, "control", ModelRole::kesto, {}});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, "network");
  EXPECT_TRUE(result.error().message.starts_with("curl exit exit status: 7: curl: (7)")) << result.error().message;
}

// A stand-in curl shows the argument list: the URL is taken literally and no token is in it.
TEST(ModelTransport, CurlTakesTheUrlLiterally) {
  testing::TempHome home;
  testing::FakeProgram curl("curl", {.stdout_text = "{}"});
  const std::string url = "https://proxy.test/v1/{a,b}/[1-9]";
  auto result = curl_post_json({url, "{}", kToken, "control", ModelRole::kesto, "ctx-1"});
  ASSERT_TRUE(result) << result.error().message;
  ASSERT_EQ(curl.call_count(), 1u);
  EXPECT_EQ(curl.calls()[0].args,
            (std::vector<std::string>{"-sS", "-X", "POST", "-H", "@/dev/fd/3", "-H", "Content-Type: application/json",
                                      "-H", "X-Orrivel-Surface: control", "-H", "X-Orrivel-Model-Role: kesto", "-H",
                                      "X-Orrivel-Context-Hash: ctx-1", "--max-time", "60", "--data-binary", "@-",
                                      "--globoff", url}));
}

TEST(ModelCredentials, LoadFailsOnThisPlatformAndTakesTheSeam) {
  auto platform = load_model_credentials();
  ASSERT_FALSE(platform);
  EXPECT_EQ(platform.error(),
            model_auth_error("credential lookup: WizardError { kind: \"platform_unsupported\", message: "
                             "\"wizard_load_credentials is unsupported on this platform\" }"));
  auto empty = load_model_credentials([] { return std::expected<TenantCredential, WizardError>(TenantCredential{"t", ""}); });
  EXPECT_EQ(empty.error(), model_auth_error("no Lumivane credentials saved (sign up first)"));
  auto seam = load_model_credentials([] { return std::expected<TenantCredential, WizardError>(TenantCredential{"t", "b"}); });
  EXPECT_EQ(seam.value(), "b");
}

}  // namespace
}  // namespace orrivel
