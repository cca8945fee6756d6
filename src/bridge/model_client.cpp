/*
 * Sends model requests by running curl as a child process and turns the JSON reply, or the
 * failure, into a ModelReply or a ModelError. ProxyModelClient::complete picks one of two wire
 * formats by role, builds the body, passes it to curl_post_json and parses the answer; on the
 * Responses path a reply cut by its token cap may be requested once more with a larger cap.
 * curl_post_json takes an outbound lease before starting curl and holds it until the exchange is
 * over, so a lost lease cancels the child. Environment variables are read again on each request,
 * so a change takes effect without a new client.
 */
#include "bridge/model_client.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "bridge/bearer_header.h"
#include "bridge/codec.h"
#include "bridge/input_halt.h"
#include "bridge/json_strict.h"
#include "bridge/process.h"
#include "bridge/text.h"

namespace orrivel {
namespace {

using Json = nlohmann::json;

struct RoleRow {
  std::string_view name;
  std::string_view default_model;
  std::uint32_t responses_cap;
};

// Indexed by the numeric value of ModelRole, so the rows must keep the enum's order. The meta role
// has no row, and each function that indexes this table deals with it first.
constexpr std::array<RoleRow, 4> kRoles = {{
    {"kesto", "openai/gpt-5.6-kesto", 4000},
    {"dunik", "openai/gpt-5.6-dunik", 16000},
    {"pryx", "openai/gpt-5.6-pryx", 32000},
    {"velm", "openai/gpt-6-velm", 64000},
}};

constexpr std::array<std::string_view, 5> kEffortTexts = {"low", "medium", "high", "xhigh", "max"};
// Output tokens added to the request's own max_tokens to leave room for reasoning. Entries pair by
// index with kEffortTexts: "low" adds 1024, "max" adds 16384.
constexpr std::array<std::uint32_t, 5> kEffortReserve = {1024, 2048, 4096, 8192, 16384};

constexpr std::string_view kMetaModelVariable = "ORRIVEL_META_MODEL";
constexpr std::string_view kBrenicModelsVariable = "ORRIVEL_BRENIC_MODELS_ENABLED";
constexpr std::string_view kDefaultMetaModel = "gpt-4o-mini";
constexpr std::string_view kChatCompletionsSuffix = "/chat/completions";

// What is read of curl's output: a reply beyond this is not a model answer worth holding.
constexpr std::size_t kMaxReplyBytes = 16 * 1024 * 1024;
constexpr std::size_t kMaxStderrBytes = 64 * 1024;
// How much of a body that is not JSON an error message quotes.
constexpr std::size_t kRawExcerptBytes = 2048;

const Json::value_t kObject = Json::value_t::object;

// serde_json's Value semantics: of a repeated key the last one counts.
const orrivel::json::ParseOptions kReplyParse{.refuse_duplicate_keys = false};

// Walks a "/a/b" path through nested objects; array indexes and escapes are not handled. A missing
// step, or a final value that is negative, fractional or not a number, counts as 0, so odd usage
// data never fails a reply.
std::uint64_t count_at(const Json& value, const char* pointer) {
  const Json* at = &value;
  std::string_view rest = pointer;
  while (!rest.empty()) {
    rest.remove_prefix(1);  // the "/"
    // For "/usage/prompt_tokens" the first round takes the key "usage" and leaves "/prompt_tokens"
    // for the next.
    std::size_t end = rest.find('/');
    std::string key(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
    if (!at->is_object()) return 0;
    auto it = at->find(key);
    if (it == at->end()) return 0;
    at = &*it;
  }
  return at->is_number_unsigned() ? at->get<std::uint64_t>() : 0;
}

// Returns a pointer into value, valid only while value lives, or null when a step is missing. A
// JSON null that is present gives a non-null pointer, so callers still check the type.
const Json* member_at(const Json& value, std::initializer_list<std::string_view> path) {
  const Json* at = &value;
  for (std::string_view step : path) {
    // Objects are tried first, so the step "0" means the first element only when the current value
    // is an array.
    if (at->is_object()) {
      auto it = at->find(std::string(step));
      if (it == at->end()) return nullptr;
      at = &*it;
    } else if (at->is_array() && step == "0") {
      if (at->empty()) return nullptr;
      at = &(*at)[0];
    } else {
      return nullptr;
    }
  }
  return at;
}

bool string_at_is(const Json& value, std::initializer_list<std::string_view> path, std::string_view expected) {
  const Json* at = member_at(value, path);
  return at && at->is_string() && at->get_ref<const std::string&>() == expected;
}

bool is_blank(std::string_view s) { return text::trim(s).empty(); }

// Falls back to the id that was sent when the reply names no model or a blank one; model_reported
// tells the two cases apart.
void reported_model(const Json& reply, std::string_view sent, ModelReply& out) {
  const Json* model = reply.is_object() ? member_at(reply, {"model"}) : nullptr;
  if (model && model->is_string() && !is_blank(model->get_ref<const std::string&>())) {
    out.model = model->get<std::string>();
    out.model_reported = true;
  } else {
    out.model = std::string(sent);
    out.model_reported = false;
  }
}

std::optional<std::string> content_block_text(const Json& item) {
  if (!item.is_object()) return std::nullopt;
  auto content = item.find("content");
  if (content == item.end() || !content->is_array()) return std::nullopt;
  // The first element with a string "text" wins, whatever its type field says. An empty string
  // also counts as found.
  for (const Json& element : *content) {
    if (!element.is_object()) continue;
    auto text = element.find("text");
    if (text != element.end() && text->is_string()) return text->get<std::string>();
  }
  return std::nullopt;
}

ModelError lease_error(LeaseCancelReason reason) {
  switch (reason) {
    case LeaseCancelReason::halted:
      return {"input_halted", "model request terminated by global halt", false};
    case LeaseCancelReason::approval_pending:
      return {"approval_pending", "model request terminated while human approval is pending", false};
    case LeaseCancelReason::lease_expired:
      // Leaves the switch so that the final return also covers an enum value outside these three.
      break;
  }
  return {"input_cancelled", "model request cancelled because its global execution lease expired", false};
}

std::string without_prefix(std::string_view text, std::string_view prefix) {
  if (text.starts_with(prefix)) text.remove_prefix(prefix.size());
  return std::string(text);
}

// The exit status as the standard library of the original runtime printed it.
std::string exit_status_text(const process::RunOutcome& run) {
  if (run.exit_code) return fmt::format("exit status: {}", *run.exit_code);
  int signal = run.signal.value_or(0);
  const char* abbrev = ::sigabbrev_np(signal);
  // sigabbrev_np gives the name without "SIG", or null for a signal it does not know. Signal 9
  // becomes "signal: 9 (SIGKILL)".
  return abbrev ? fmt::format("signal: {} (SIG{})", signal, abbrev) : fmt::format("signal: {}", signal);
}

// An unset variable and an empty one both return "", so set is the only way to tell them apart;
// model_id_for relies on it.
std::string env_or_empty(std::string_view name, bool& set) {
  const char* value = std::getenv(std::string(name).c_str());
  set = value != nullptr;
  return value ? std::string(value) : std::string();
}

}  // namespace

std::string raw_body_excerpt(std::string_view body) {
  std::string_view kept = text::cut_bytes(body, kRawExcerptBytes);
  std::string out(kept);
  // The total size is added only when something was cut, so a short body is quoted whole and
  // unmarked.
  if (kept.size() < body.size()) out += fmt::format("… ({} bytes in all)", body.size());
  return out;
}

std::string_view model_role_name(ModelRole role) {
  if (role == ModelRole::meta) return "meta";
  return kRoles[static_cast<std::size_t>(role)].name;
}

std::string_view reasoning_effort_text(ReasoningEffort effort) { return kEffortTexts[static_cast<std::size_t>(effort)]; }

// Of these four helpers only the network one sets the last flag to true. Code that needs another
// pairing, such as the URL check in model_proxy_base, builds its ModelError directly.
ModelError model_network_error(std::string message) { return {"network", std::move(message), true}; }
ModelError model_upstream_error(std::string message) { return {"upstream", std::move(message), false}; }
ModelError model_auth_error(std::string message) { return {"auth", std::move(message), false}; }
ModelError model_parse_error(std::string message) { return {"parse", std::move(message), false}; }

ModelResult<std::string> model_proxy_base() {
  bool set = false;
  std::string base = env_or_empty(kModelProxyUrlVariable, set);
  if (base.empty()) base = std::string(kDefaultModelProxyUrl);
  if (!base.starts_with("https://") || !base.ends_with("/v1") || base.size() <= std::strlen("https:///v1"))
    return std::unexpected(ModelError{"network", std::string(kModelProxyUrlVariable) +
                                                     " must be an https:// URL ending in /v1", false});
  base.resize(base.size() - std::strlen("/v1"));
  return base;
}

ModelResult<std::string> model_chat_completions_url() {
  std::string base = TRY(model_proxy_base());
  return base + "/v1" + std::string(kChatCompletionsSuffix);
}

std::string model_responses_url(std::string_view chat_completions_url) {
  std::string_view base = chat_completions_url;
  // Swaps the ending, so ".../v1/chat/completions" becomes ".../v1/responses"; a URL without that
  // ending just gets "/responses" appended.
  if (base.ends_with(kChatCompletionsSuffix)) base.remove_suffix(kChatCompletionsSuffix.size());
  return std::string(base) + "/responses";
}

// A model named in the request wins and is sent as given, with no prefix removed.
std::string model_id_for(const ModelRequest& request) {
  if (request.model) return *request.model;
  if (request.role == ModelRole::meta) {
    bool set = false;
    std::string value = env_or_empty(kMetaModelVariable, set);
    // A variable that is set but empty yields an empty id here, not the default.
    return set ? value : std::string(kDefaultMetaModel);
  }
  // The table's provider prefix is removed before sending: "openai/gpt-5.6-kesto" goes out as
  // "gpt-5.6-kesto".
  std::string_view id = kRoles[static_cast<std::size_t>(request.role)].default_model;
  while (id.starts_with("openai/")) id.remove_prefix(std::strlen("openai/"));
  return std::string(id);
}

// Roles other than meta leave the Responses API only when the variable spells "false", in any
// letter case. Unset, "0", "no" or "false" with a space around it all keep Responses.
bool uses_chat_completions(ModelRole role) {
  if (role == ModelRole::meta) return true;
  bool set = false;
  std::string value = env_or_empty(kBrenicModelsVariable, set);
  if (value.size() != 5) return false;
  // Lowercasing by ASCII arithmetic keeps the result independent of the process locale.
  std::transform(value.begin(), value.end(), value.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return value == "false";
}

std::string chat_completions_body(const ModelRequest& request, std::string_view model_id) {
  Json body(kObject);  // std::map members: keys in ascending byte order at every level
  body["model"] = model_id;
  body["messages"] = Json::array({Json{{"role", "system"}, {"content", request.system}},
                                  Json{{"role", "user"}, {"content", request.user}}});
  if (request.temperature) {
    double widened = static_cast<double>(*request.temperature);
    // JSON has no notation for NaN or infinity, so such a temperature is sent as null.
    body["temperature"] = std::isfinite(widened) ? Json(widened) : Json(nullptr);
  }
  if (request.max_tokens) body["max_tokens"] = *request.max_tokens;
  if (request.json_mode) body["response_format"] = Json{{"type", "json_object"}};
  return orrivel::json::dump_compact(body);
}

std::uint32_t responses_role_cap(ModelRole role) {
  // Meta has no Responses cap; complete sends that role to chat completions before a cap is
  // needed.
  if (role == ModelRole::meta) return 0;
  return kRoles[static_cast<std::size_t>(role)].responses_cap;
}

ReasoningEffort effective_effort(const ModelRequest& request) {
  if (request.effort) return *request.effort;
  // Without an explicit effort, the role's position selects it: row 0 gets "low", row 3 gets
  // "xhigh". The limit of 4 keeps the result inside the five-entry effort tables.
  return static_cast<ReasoningEffort>(std::min<std::size_t>(static_cast<std::size_t>(request.role), 4));
}

// Gives the cap for the first attempt, never above the role's. For pryx at its default effort
// "high", max_tokens 2000 gives 2000 + 4096 = 6096; for kesto at "low", 3500 + 1024 = 4524 is
// lowered to 4000.
std::uint32_t responses_first_cap(const ModelRequest& request) {
  std::uint32_t role_cap = responses_role_cap(request.role);
  if (!request.max_tokens) return role_cap;
  // The sum is made in 64 bits and limited before narrowing; in 32 bits a huge max_tokens would
  // wrap round to a tiny cap.
  std::uint64_t wanted = std::uint64_t{*request.max_tokens} + kEffortReserve[static_cast<std::size_t>(effective_effort(request))];
  wanted = std::min<std::uint64_t>(wanted, std::numeric_limits<std::uint32_t>::max());
  return std::min<std::uint32_t>(role_cap, static_cast<std::uint32_t>(wanted));
}

// This format asks for a JSON object whatever request.json_mode says, and does not send the
// temperature.
std::string responses_body(const ModelRequest& request, std::string_view model_id, std::uint32_t cap) {
  std::string system = request.system;
  std::string lowered = system;
  std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  // The API refuses the json_object format unless the input mentions JSON, so the instruction is
  // added when the system text lacks the word in any case. The user text is not searched.
  if (lowered.find("json") == std::string::npos) system += "\n\nReturn a JSON object.";
  Json body(kObject);
  body["model"] = model_id;
  body["store"] = false;
  body["reasoning"] = Json{{"effort", reasoning_effort_text(effective_effort(request))}};
  body["max_output_tokens"] = cap;
  body["text"] = Json{{"format", Json{{"type", "json_object"}}}};
  body["input"] = Json::array({Json{{"role", "system"}, {"content", system}}, Json{{"role", "user"}, {"content", request.user}}});
  return orrivel::json::dump_compact(body);
}

ModelResult<ModelReply> parse_chat_completions_reply(std::string_view body, const ModelRequest& request,
                                                     std::string_view model_id) {
  auto parsed = orrivel::json::parse_strict(body, kReplyParse);
  if (!parsed) return std::unexpected(model_parse_error("response not JSON: " + parsed.error().message + "; raw=" + raw_body_excerpt(body)));
  const Json& reply = *parsed;
  // The mere presence of "error" is a failure here, even when its value is null; the Responses
  // parser differs on this.
  if (reply.is_object() && reply.contains("error")) return std::unexpected(model_upstream_error(orrivel::json::dump_compact(reply["error"])));
  ModelReply out;
  out.role = request.role;
  const Json* content = member_at(reply, {"choices", "0", "message", "content"});
  // Missing or non-string content leaves the text empty and the call still succeeds, while the
  // Responses path reports a reply without text as an error.
  if (content && content->is_string()) out.text = content->get<std::string>();
  out.output_cut = string_at_is(reply, {"choices", "0", "finish_reason"}, "length");
  out.input_tokens = count_at(reply, "/usage/prompt_tokens");
  out.output_tokens = count_at(reply, "/usage/completion_tokens");
  out.cached_input_tokens = count_at(reply, "/usage/prompt_tokens_details/cached_tokens");
  reported_model(reply, model_id, out);
  return out;
}

namespace {

// Keeps cut apart from reply.output_cut, because complete must decide on a second attempt before
// the reply is final.
struct ResponsesAttempt {
  ModelReply reply;
  bool has_text = false;
  bool cut = false;
};

ModelResult<ResponsesAttempt> parse_responses_reply(std::string_view body, const ModelRequest& request,
                                                    std::string_view model_id) {
  auto parsed = orrivel::json::parse_strict(body, kReplyParse);
  if (!parsed)
    return std::unexpected(model_parse_error("Responses output not JSON: " + parsed.error().message + "; raw=" + raw_body_excerpt(body)));
  const Json& reply = *parsed;
  if (reply.is_object()) {
    auto error = reply.find("error");
    // Successful Responses replies carry "error": null, so only a non-null value is a failure.
    if (error != reply.end() && !error->is_null()) return std::unexpected(model_upstream_error(orrivel::json::dump_compact(*error)));
  }
  ResponsesAttempt attempt;
  attempt.reply.role = request.role;
  const Json* output_text = member_at(reply, {"output_text"});
  // The top-level text is preferred; if it is absent or blank, the output items are searched in
  // order, passing over those without a content array.
  if (output_text && output_text->is_string() && !is_blank(output_text->get_ref<const std::string&>())) {
    attempt.reply.text = output_text->get<std::string>();
    attempt.has_text = true;
  } else if (const Json* output = member_at(reply, {"output"}); output && output->is_array()) {
    for (const Json& item : *output) {
      if (auto found = content_block_text(item)) {
        attempt.reply.text = std::move(*found);
        attempt.has_text = true;
        break;
      }
    }
  }
  attempt.reply.input_tokens = count_at(reply, "/usage/input_tokens");
  attempt.reply.output_tokens = count_at(reply, "/usage/output_tokens");
  attempt.reply.reasoning_tokens = count_at(reply, "/usage/output_tokens_details/reasoning_tokens");
  attempt.reply.cached_input_tokens = count_at(reply, "/usage/input_tokens_details/cached_tokens");
  // Both conditions are needed: a reply left incomplete for another reason, such as a content
  // filter, would gain nothing from a larger cap.
  attempt.cut = string_at_is(reply, {"status"}, "incomplete") &&
                string_at_is(reply, {"incomplete_details", "reason"}, "max_output_tokens");
  reported_model(reply, model_id, attempt.reply);
  return attempt;
}

}  // namespace

ProxyModelClient::ProxyModelClient(std::string bearer_token) : bearer_token_(std::move(bearer_token)) {}

// Members are destroyed after this body runs, so the token's buffer is still owned by the string
// while it is overwritten.
ProxyModelClient::~ProxyModelClient() { secure_zero(bearer_token_.data(), bearer_token_.size()); }

ModelResult<ModelReply> ProxyModelClient::complete(ModelRequest request) {
  std::string chat_url = TRY(model_chat_completions_url());
  std::string model_id = model_id_for(request);
  // An empty hash is treated as none. The view points into request, which is held by value for the
  // whole call.
  std::optional<std::string_view> context_hash;
  if (request.context_hash && !request.context_hash->empty()) context_hash = *request.context_hash;

  if (uses_chat_completions(request.role)) {
    std::string body = chat_completions_body(request, model_id);
    std::string reply = TRY(curl_post_json({chat_url, body, bearer_token_, "control", request.role, context_hash}));
    return parse_chat_completions_reply(reply, request, model_id);
  }

  std::string url = model_responses_url(chat_url);
  std::uint32_t role_cap = responses_role_cap(request.role);
  std::uint32_t cap = responses_first_cap(request);
  // Runs at most twice, and only a cut reply leads to the second round; a transport or parse
  // failure returns at once through TRY. For kesto at "low" with max_tokens 1000, the caps are
  // 2024 and then 4000.
  for (int attempt_no = 1;; ++attempt_no) {
    std::string body = responses_body(request, model_id, cap);
    std::string reply = TRY(curl_post_json({url, body, bearer_token_, "control", request.role, context_hash}));
    ResponsesAttempt attempt = TRY(parse_responses_reply(reply, request, model_id));
    // Without max_tokens the first cap already equals the role's, so repeating the request could
    // not give more room.
    bool can_retry = attempt_no == 1 && cap < role_cap;
    // A cut reply is dropped even if it holds text, and its token counts go with it; the reply
    // returned describes the second attempt alone.
    if (attempt.cut && can_retry) {
      cap = role_cap;
      continue;
    }
    if (attempt.has_text) {
      // Text that is still cut at the full role cap is returned, marked as such, rather than
      // refused.
      attempt.reply.output_cut = attempt.cut;
      return std::move(attempt.reply);
    }
    // Built by hand because model_parse_error would set the last flag to false.
    if (!attempt.cut) return std::unexpected(ModelError{"parse", "Responses API returned no output text", true});
    return std::unexpected(model_parse_error(fmt::format(
        "Responses API returned no output text (reasoning consumed the {}-token output budget: {} reasoning tokens, "
        "effort {})",
        cap, attempt.reply.reasoning_tokens, reasoning_effort_text(effective_effort(request)))));
  }
}

ModelResult<std::string> curl_post_json(const CurlPostInput& input) {
  // Taken before any other work and declared first, so it is released last, after curl has ended
  // and the header file is closed.
  auto lease = try_acquire_outbound_lease();
  if (!lease) return std::unexpected(lease_error(lease.error()));

  // The token reaches curl through an inherited descriptor, because command-line arguments can be
  // read by other processes. The header must stay open until process::run returns.
  auto header = bearer_header_file(input.bearer_token);
  if (!header) return std::unexpected(model_network_error(header.error().message));

  process::RunOptions options;
  options.argv = {"curl", "-sS", "-X", "POST", "-H", std::string(kBearerHeaderArg), "-H", "Content-Type: application/json",
                  "-H", "X-Orrivel-Surface: " + std::string(input.surface)};
  if (input.role != ModelRole::meta) {
    options.argv.emplace_back("-H");
    options.argv.push_back("X-Orrivel-Model-Role: " + std::string(model_role_name(input.role)));
  }
  if (input.context_hash && !input.context_hash->empty()) {
    options.argv.emplace_back("-H");
    options.argv.push_back("X-Orrivel-Context-Hash: " + std::string(*input.context_hash));
  }
  // "@-" makes curl read the body from stdin, and --data-binary keeps its bytes unchanged.
  // --globoff stops curl from expanding brackets and braces in the URL. As -f is not given, an
  // HTTP error status still exits with 0, and its body goes to the JSON parsers.
  for (std::string_view arg : {"--max-time", "60", "--data-binary", "@-", "--globoff"}) options.argv.emplace_back(arg);
  options.argv.emplace_back(input.url);
  options.inherit_env = true;
  options.inherit_fds.push_back({header->get(), kBearerHeaderChildFd});
  options.stdin_data = std::string(input.body);
  options.stdout_capture.head = kMaxReplyBytes;
  options.stderr_capture.head = kMaxStderrBytes;
  options.cancel = &lease->cancel_token();
  // The lease is watched for the whole exchange; at its end the group is killed and waited for
  // at most two seconds.
  options.kill_timeout = std::chrono::milliseconds(2000);

  auto run = process::run(options);
  if (!run) {
    const ErrorRecord& error = run.error();
    // If the lease gives no reason, expiry is reported.
    if (error.kind == "cancelled") return std::unexpected(lease_error(lease_cancel_reason(*lease).value_or(LeaseCancelReason::lease_expired)));
    if (error.kind == "io_error" || error.kind == "termination_failed")
      return std::unexpected(model_network_error("wait curl: " + error.message));
    // Drops the runner's own lead-in so the message does not say twice that curl could not start.
    return std::unexpected(model_network_error("curl spawn: " + without_prefix(error.message, "could not start curl: ")));
  }
  // Checked before the other outcomes, since a killed curl can also look like a failed write or a
  // death by signal, which would hide the real reason.
  if (run->cancelled) return std::unexpected(lease_error(lease_cancel_reason(*lease).value_or(LeaseCancelReason::lease_expired)));
  if (run->stdin_error) return std::unexpected(model_network_error("write body: " + *run->stdin_error));
  // Uses the count of all bytes produced, because the capture holds no more than the limit and its
  // size could not reveal a longer reply.
  if (run->out.total_bytes > kMaxReplyBytes)
    return std::unexpected(model_network_error(fmt::format("read curl stdout: reply larger than {} bytes", kMaxReplyBytes)));
  // exit_code is empty when a signal ended curl, and an empty optional compares unequal to 0, so
  // that case is caught here too.
  if (run->exit_code != 0) {
    return std::unexpected(model_network_error(
        fmt::format("curl exit {}: {}", exit_status_text(*run), text::trim(text::lossy_utf8(run->err.bytes)))));
  }
  return text::lossy_utf8(run->out.bytes);
}

ModelResult<std::string> load_model_credentials(const CredentialSource& source) {
  // An empty source selects the stored tenant credential, so callers can supply their own lookup.
  auto credential = source ? source() : load_tenant_credential();
  if (!credential) return std::unexpected(model_auth_error("credential lookup: " + fmt_wizard_error(credential.error())));
  // A lookup can succeed and still hold no token; refusing it here avoids sending a request with
  // an empty bearer header.
  if (credential->bearer_token.empty()) return std::unexpected(model_auth_error("no Lumivane credentials saved (sign up first)"));
  return std::move(credential->bearer_token);
}

}  // namespace orrivel
