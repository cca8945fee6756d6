// The one way the system asks a hosted model for text: the request of a caller, the choice of
// model and interface, the JSON bodies, the curl transport to the maker's model proxy under an
// outbound lease, and the reading of the reply.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/error.h"
#include "bridge/wizard.h"

namespace orrivel {

enum class ModelRole : std::uint8_t { kesto, dunik, pryx, velm, meta };
enum class ReasoningEffort : std::uint8_t { low, medium, high, xhigh, max };

// A reply body quoted in a parse error: its first 2,048 bytes, cut on a character boundary, then
// "… (N bytes in all)" when anything was cut. Shared by every client that quotes a reply.
std::string raw_body_excerpt(std::string_view body);

// "kesto", "dunik", "pryx", "velm", "meta".
std::string_view model_role_name(ModelRole role);
// "low", "medium", "high", "xhigh", "max".
std::string_view reasoning_effort_text(ReasoningEffort effort);

struct ModelRequest {
  std::string system;
  std::string user;
  std::optional<std::string> model;  // sent unchanged, whatever the role
  std::string purpose;               // the caller's label; never transmitted
  std::optional<std::string> context_hash;
  std::optional<std::uint32_t> max_tokens;
  std::optional<float> temperature;  // Chat Completions only
  bool json_mode = false;            // Chat Completions only
  ModelRole role = ModelRole::kesto;
  std::optional<ReasoningEffort> effort;  // Responses only
};

struct ModelReply {
  std::string text;
  std::string model;
  bool model_reported = false;
  bool output_cut = false;
  ModelRole role = ModelRole::kesto;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t reasoning_tokens = 0;
  std::uint64_t cached_input_tokens = 0;
};

struct ModelError {
  std::string kind;
  std::string message;
  bool retryable = false;
  bool operator==(const ModelError&) const = default;
};

template <typename T>
using ModelResult = std::expected<T, ModelError>;

ModelError model_network_error(std::string message);   // retryable
ModelError model_upstream_error(std::string message);  // not retryable
ModelError model_auth_error(std::string message);      // not retryable
ModelError model_parse_error(std::string message);     // not retryable

class ModelClient {
 public:
  virtual ~ModelClient() = default;
  // Blocks the calling thread for the whole exchange (at most two requests of 60 s each).
  virtual ModelResult<ModelReply> complete(ModelRequest request) = 0;
};

// The client of the maker's proxy. Holds the account's bearer token, zeroed when released.
class ProxyModelClient final : public ModelClient {
 public:
  explicit ProxyModelClient(std::string bearer_token);
  ~ProxyModelClient() override;
  ProxyModelClient(const ProxyModelClient&) = delete;
  ProxyModelClient& operator=(const ProxyModelClient&) = delete;
  ModelResult<ModelReply> complete(ModelRequest request) override;

 private:
  std::string bearer_token_;
};

// The setting that names the proxy: an https:// URL ending in "/v1". Unset or empty gives the
// built-in address.
inline constexpr std::string_view kModelProxyUrlVariable = "ORRIVEL_MODEL_PROXY_URL";
inline constexpr std::string_view kDefaultModelProxyUrl = "https://models.orrivel.studio/v1";

// The proxy's base: the setting without its "/v1"; a not-retryable "network" error when the
// setting is not an https:// URL ending in "/v1" (the token must never travel in the clear).
ModelResult<std::string> model_proxy_base();
// The Chat Completions URL of the proxy: the base, "/v1/chat/completions".
ModelResult<std::string> model_chat_completions_url();
// The Chat Completions URL with "/chat/completions" replaced by "/responses".
std::string model_responses_url(std::string_view chat_completions_url);

// ---- The request, exposed so that its exact bytes can be pinned ----

// The explicit model, else the role's default ("openai/" prefixes removed; meta from
// ORRIVEL_META_MODEL or "gpt-4o-mini").
std::string model_id_for(const ModelRequest& request);
// True for meta, and when ORRIVEL_BRENIC_MODELS_ENABLED is exactly "false" in any ASCII case.
bool uses_chat_completions(ModelRole role);
std::string chat_completions_body(const ModelRequest& request, std::string_view model_id);
std::uint32_t responses_role_cap(ModelRole role);
ReasoningEffort effective_effort(const ModelRequest& request);
// The role cap, or the smaller of it and max_tokens plus the effort's reserve.
std::uint32_t responses_first_cap(const ModelRequest& request);
std::string responses_body(const ModelRequest& request, std::string_view model_id, std::uint32_t cap);

// The reading of a reply body, for one interface.
ModelResult<ModelReply> parse_chat_completions_reply(std::string_view body, const ModelRequest& request,
                                                     std::string_view model_id);

// ---- The transport ----

struct CurlPostInput {
  std::string_view url;
  std::string_view body;
  std::string_view bearer_token;
  std::string_view surface;  // the model client always passes "control"
  ModelRole role = ModelRole::kesto;
  std::optional<std::string_view> context_hash;
};

// Runs curl under an outbound lease: the body on standard input, the token through a private
// descriptor, the URL taken literally (--globoff), the whole process group killed when the lease
// ends. The body of the reply whatever
// its HTTP status, or the error.
ModelResult<std::string> curl_post_json(const CurlPostInput& input);

// The bearer token saved by the sign-in wizard, or the "auth" error. `source` replaces the
// tenant credential store (tests of the request paths).
ModelResult<std::string> load_model_credentials(const CredentialSource& source = {});

}  // namespace orrivel
