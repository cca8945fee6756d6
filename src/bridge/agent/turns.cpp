// The active-turn table and the single road through which every turn enters and ends.
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>

#include "bridge/agent.h"
#include "bridge/agent/internal.h"
#include "bridge/secure_random.h"
#include "bridge/text.h"
#include "lib/core/commands.h"

namespace orrivel::agent {
namespace detail {

// Admits agent turns, tracks them while they run and passes them to an installed backend. The
// public entrances build an authorization from the source text and their ingress, then meet in
// begin_turn, which registers the turn id, calls the backend and removes the id again. The table
// of active turns and the backend are shared by all threads, each behind its own mutex. A backend
// has to be installed first, or turns end with the unsupported error. The table is allocated once
// and not freed, so threads still running at exit can use it.
ActiveTurns& active_turns() {
  static ActiveTurns* table = new ActiveTurns();
  return *table;
}

}  // namespace detail

namespace {

std::mutex& backend_mutex() {
  static std::mutex m;
  return m;
}

AgentSessionBackend& installed_backend() {
  static AgentSessionBackend backend;
  return backend;
}

// Derived from the system clock in nanoseconds; a clock set before the epoch gives "tx_0".
std::string generated_turn_id() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return "tx_" + std::to_string(ns < 0 ? 0 : ns);
}

// The backend is copied under the lock and called after it is released. A long turn therefore
// blocks neither other turns nor a change of backend, and it finishes with the backend it started
// with.
AgentResult<AgentTurnResult> hand_to_backend(const TurnRequest& request) {
  AgentSessionBackend backend;
  {
    std::lock_guard lock(backend_mutex());
    backend = installed_backend();
  }
  if (!backend) return std::unexpected(agent_runtime_unsupported());
  return backend(request);
}

// The hash and the text come from the same string and so agree. Owner, binding and grant are left
// unset; run_agent_turn fills in the first two itself.
TurnAuthorization entrance_authorization(const std::string& source_message, RequestIngress ingress) {
  TurnAuthorization auth;
  auth.source_sha256 = sha256_hex(source_message);
  auth.source_text = source_message;
  auth.use_offset = 0;
  auth.ingress = ingress;
  return auth;
}

// An absent value becomes null, so the key is still present in the output.
nlohmann::ordered_json optional_text(const std::optional<std::string>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

}  // namespace

std::string agent_error_text(const AgentError& error) { return error.kind + ": " + error.message; }

commands::CommandError to_command_error(AgentError error) {
  return commands::CommandError::with_debug(ErrorRecord{std::move(error.kind), std::move(error.message)},
                                            std::move(error.debug));
}

// Accepts an object with these names or an array in the same order. Members that are missing or of
// the wrong type are left unset without an error: [null, 30] sets only the timeout, to 30.
AgentSendOpts send_opts_from_json(const nlohmann::json& value) {
  // The wire's array form holds the values in this order.
  static constexpr std::array<const char*, 5> kMembers = {"binary", "timeout_secs", "agent_id", "thinking",
                                                          "runtime_backend"};
  auto member = [&](std::size_t i) -> const nlohmann::json* {
    if (value.is_array()) return i < value.size() ? &value[i] : nullptr;
    if (!value.is_object()) return nullptr;
    auto it = value.find(kMembers[i]);
    return it == value.end() ? nullptr : &*it;
  };
  auto text = [&](std::size_t i) -> std::optional<std::string> {
    const nlohmann::json* v = member(i);
    if (v == nullptr || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
  };
  AgentSendOpts opts;
  opts.binary = text(0);
  // The parser stores non-negative whole numbers as unsigned, so -5 or 1.5 leaves the timeout
  // unset.
  if (const nlohmann::json* v = member(1); v != nullptr && v->is_number_unsigned()) opts.timeout_secs = v->get<std::uint64_t>();
  opts.agent_id = text(2);
  opts.thinking = text(3);
  opts.runtime_backend = text(4);
  return opts;
}

// Keys keep the order in which they are assigned here, because the object is an ordered one.
nlohmann::ordered_json turn_result_to_json(const AgentTurnResult& r) {
  nlohmann::ordered_json out;
  out["text"] = r.text;
  out["evidence"] = nlohmann::ordered_json::array();
  for (const auto& v : r.evidence) out["evidence"].push_back(nlohmann::ordered_json(v));
  out["run_id"] = optional_text(r.run_id);
  out["status"] = optional_text(r.status);
  out["summary"] = optional_text(r.summary);
  out["session_id"] = r.session_id;
  out["latency_ms"] = r.latency_ms;
  out["media_urls"] = r.media_urls;
  out["runtime_backend"] = r.runtime_backend;
  out["shadow_backend"] = optional_text(r.shadow_backend);
  out["terminal_state"] = optional_text(r.terminal_state);
  // Created up front so that a list without items appears as [] and not as a missing key.
  for (const char* key : {"receipts", "steps", "notes"}) out[key] = nlohmann::ordered_json::array();
  for (const auto& v : r.receipts) out["receipts"].push_back(nlohmann::ordered_json(v));
  for (const auto& v : r.steps) out["steps"].push_back(nlohmann::ordered_json(v));
  for (const auto& v : r.notes) out["notes"].push_back(nlohmann::ordered_json(v));
  return out;
}

// The pid must belong to a child that has not been reaped yet, or the number may already name
// another process. From then on the descriptor refers to that one process.
Result<TurnProcess> TurnProcess::adopt_child(pid_t pid) {
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return fail(io_failed_error("pidfd_open " + std::to_string(pid) + ": " + errno_text(errno)));
  return TurnProcess(pid, fs::UniqueFd(fd));
}

// Signals through the descriptor, so a reused pid can't be hit. True means that SIGTERM was sent,
// not that the process has ended; an invalid descriptor or a failed call gives false.
bool TurnProcess::terminate() const noexcept {
  return pidfd_.valid() && ::syscall(SYS_pidfd_send_signal, pidfd_.get(), SIGTERM, nullptr, 0) == 0;
}

// Returns false for an id already in the table and leaves the existing entry as it was, since
// emplace does not replace.
bool register_active_turn(const std::string& turn_id, ActiveTurn turn) {
  auto& table = detail::active_turns();
  std::lock_guard lock(table.mutex);
  return table.turns.emplace(turn_id, std::move(turn)).second;
}

// An unknown id is ignored.
void unregister_active_turn(std::string_view turn_id) {
  auto& table = detail::active_turns();
  std::lock_guard lock(table.mutex);
  if (auto it = table.turns.find(turn_id); it != table.turns.end()) table.turns.erase(it);
}

std::uint32_t active_turn_count() {
  auto& table = detail::active_turns();
  std::lock_guard lock(table.mutex);
  return static_cast<std::uint32_t>(table.turns.size());
}

// Takes effect for turns handed over afterwards. Installing an empty backend makes those turns
// fail as unsupported.
void set_agent_session_backend(AgentSessionBackend backend) {
  std::lock_guard lock(backend_mutex());
  installed_backend() = std::move(backend);
}

// Only builds the error that describes a stop; it does not signal the turn.
AgentError stop_turn(std::string_view turn_id) {
  nlohmann::json debug = {{"reason", "user_stop"}, {"turn_id", turn_id}};
  return AgentError{"cancelled", "Stopped by user (turn " + std::string(turn_id) + ").", std::move(debug)};
}

AgentError agent_runtime_unsupported() {
  return AgentError{"platform_unsupported", "agent runtime is only wired for macOS + Windows in v0", std::nullopt};
}

// Uses the given id or generates one, holds it in the table for the length of the backend call,
// and returns the backend's result or an error. The call blocks until the backend returns.
AgentResult<AgentTurnResult> begin_turn(std::string prompt, std::string session_id, std::optional<AgentSendOpts> opts,
                                        std::optional<std::string> turn_id,
                                        std::optional<TurnAuthorization> authorization) {
  std::string id = turn_id ? std::move(*turn_id) : generated_turn_id();
  runtime::CancelSource stop;
  // The token is taken before the source is moved into the table entry; it is how this function
  // and the backend learn of a stop.
  runtime::CancelToken stopped = stop.token();
  ActiveTurn entry;
  entry.cancel = std::move(stop);
  entry.started_at = runtime::Clock::now();
  // Returns without unregistering, because the entry under this id belongs to the turn that is
  // already running.
  if (!register_active_turn(id, std::move(entry)))
    return std::unexpected(AgentError{"duplicate_turn_id", "A turn with this id is already active.",
                                      nlohmann::json{{"turnId", id}}});

  // Starts out as the stop error, which stands if the turn was cancelled between its registration
  // and the check below; the backend is then not called.
  AgentResult<AgentTurnResult> result = std::unexpected(stop_turn(id));
  if (!stopped.is_cancelled()) {
    TurnRequest request{id, std::move(prompt), std::move(session_id), std::move(opts), std::move(authorization),
                        stopped};
    result = hand_to_backend(request);
  }
  // Runs for success, backend error and early stop alike, which frees the id for a later turn.
  unregister_active_turn(id);
  return result;
}

// For callers that need only the answer text: the error is flattened to "kind: message" and the
// other result fields are dropped.
std::expected<std::string, std::string> run_agent_turn(std::optional<std::string> owner_principal,
                                                       std::optional<std::string> binding_generation,
                                                       std::string prompt, std::string session_id,
                                                       std::optional<std::string> runtime_backend,
                                                       std::optional<std::string> source_text, RequestIngress ingress) {
  AgentSendOpts opts;
  opts.runtime_backend = std::move(runtime_backend);
  // The authorization copies the prompt when there is no source text, so it has to be built before
  // the prompt is moved into begin_turn.
  TurnAuthorization auth = entrance_authorization(source_text ? *source_text : prompt, ingress);
  auth.owner_principal = std::move(owner_principal);
  auth.binding_generation = std::move(binding_generation);
  auto result = begin_turn(std::move(prompt), std::move(session_id), std::move(opts), std::nullopt, std::move(auth));
  if (!result) return std::unexpected(agent_error_text(result.error()));
  return std::move(result->text);
}

// The authorization covers the owner's message, not the prompt, so the two may differ without
// changing the recorded source.
AgentResult<AgentTurnResult> send_turn(std::string prompt, std::string owner_message, std::string session_id,
                                       std::optional<AgentSendOpts> opts, std::optional<std::string> turn_id) {
  return begin_turn(std::move(prompt), std::move(session_id), std::move(opts), std::move(turn_id),
                    entrance_authorization(owner_message, RequestIngress::desktop_composer));
}

AgentResult<AgentTurnResult> send_voice_turn(std::string prompt, std::string session_id,
                                             std::optional<AgentSendOpts> opts, std::optional<std::string> turn_id) {
  TurnAuthorization auth = entrance_authorization(prompt, RequestIngress::voice);
  return begin_turn(std::move(prompt), std::move(session_id), std::move(opts), std::move(turn_id), std::move(auth));
}

// The caller names its own source, and only two values are accepted after trimming: " deep_link "
// passes, while "Deep_Link" or an empty string is refused before a turn is registered.
AgentResult<AgentTurnResult> send_external_turn(std::string prompt, std::string session_id,
                                                std::optional<AgentSendOpts> opts, std::optional<std::string> turn_id,
                                                std::string_view source) {
  std::string_view trimmed = text::trim(source);
  RequestIngress ingress;
  if (trimmed == "deep_link") ingress = RequestIngress::deep_link;
  else if (trimmed == "local_ipc") ingress = RequestIngress::local_ipc;
  else
    return std::unexpected(AgentError{"request_ingress_untrusted",
                                      "External turns accept only deep_link or local_ipc provenance.", std::nullopt});
  TurnAuthorization auth = entrance_authorization(prompt, ingress);
  return begin_turn(std::move(prompt), std::move(session_id), std::move(opts), std::move(turn_id), std::move(auth));
}

}  // namespace orrivel::agent
