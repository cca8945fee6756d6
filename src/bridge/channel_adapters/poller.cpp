#include <algorithm>
#include <thread>

#include "bridge/audit.h"
#include "bridge/channel_adapters.h"
#include "bridge/json_strict.h"
#include "bridge/safety.h"
#include "bridge/secure_random.h"
#include "bridge/text.h"

namespace orrivel::channel_adapters {
namespace {

namespace pb = pairing_budget;

// A hostile or runaway service cannot make one cycle look at more than this, nor hash more.
constexpr std::size_t kPollMessagesPerCycle = 20;
constexpr std::size_t kPollTextScalars = 4000;
// Adapters keep the issue time in milliseconds; exactly this old is still valid.
constexpr std::uint64_t kPollCodeValidityMs = pb::kPairingCodeValiditySecs * 1000;
constexpr std::string_view kPollScanSource = "adapter_inbound";

constexpr std::string_view kPollReplyExpired = "That code has expired. Ask me for a new one.";
constexpr std::string_view kPollReplyNoCode = "Send me the pairing code to link this conversation.";
constexpr std::string_view kPollReplyLastTry =
    "That is too many wrong codes. I am going to stop answering this conversation.";
constexpr std::string_view kPollReplyRetired =
    "Too many wrong attempts across this channel. This code is dead; ask me for a new one.";
constexpr std::string_view kPollPaired = "Paired. You can talk to me here now.";

struct InboundAdapterMessage {
  std::string id{};
  std::string sender{};
  std::string text{};  // at most kPollTextScalars characters, untrimmed
};

struct AdapterMessageOutcome {
  enum class Kind { skip, paired, reply, dispatch_refused, injection_dropped };
  Kind kind = Kind::skip;
  std::string reply{};
};

// The pairing code and its issue time as a cycle last read or wrote them: a file that no
// longer holds these was given a new code by channels.pair meanwhile.
struct PollCodeSeen {
  std::optional<std::string> code{};
  std::optional<std::uint64_t> issued_at{};
  bool operator==(const PollCodeSeen&) const = default;
};

PollCodeSeen poll_code_seen(const AdapterState& state) { return {state.pairingCode, state.pairingCodeIssuedAt}; }

Result<AdapterState> poll_load_state(std::string_view id) {
  auto lock = lock_adapter_state(id);
  return adapter_result(load_adapter_state(id));
}

// Writes the cycle's state unless channels.pair minted a code since the cycle saw the file: then
// the file's pairing fields stay and the cycle contributes its cursor and binding. Either way
// `state` and `seen` become what the file now holds. An adapter removed since the cycle read it
// keeps no state.
Status poll_write_state(std::string_view id, AdapterState& state, PollCodeSeen& seen) {
  auto written = update_adapter_state(id, [&](AdapterState& on_disk) {
    AdapterState merged = state;
    if (poll_code_seen(on_disk) != seen) {
      merged.pairingCode = std::move(on_disk.pairingCode);
      merged.pairingCodeIssuedAt = on_disk.pairingCodeIssuedAt;
      merged.pairingAttempts = std::move(on_disk.pairingAttempts);
      merged.pairingFailedTotal = on_disk.pairingFailedTotal;
    }
    on_disk = std::move(merged);
  });
  state = TRY(adapter_result(std::move(written)));
  seen = poll_code_seen(state);
  return {};
}

// An id or a sender: a string's text, or a number's JSON text (a service may number them).
std::optional<std::string> poll_identifier(const nlohmann::json* value) {
  if (!value) return std::nullopt;
  if (value->is_string()) return value->get<std::string>();
  if (value->is_number()) return json::dump_compact(*value);
  return std::nullopt;
}

std::optional<InboundAdapterMessage> poll_message(const nlohmann::json& element, const ReceiveSpec& receive) {
  std::optional<std::string> id = poll_identifier(lookup_json_path(element, receive.idPath));
  std::optional<std::string> sender = poll_identifier(lookup_json_path(element, receive.senderPath));
  const nlohmann::json* text = lookup_json_path(element, receive.textPath);
  if (!id || id->empty() || !sender || sender->empty() || !text || !text->is_string()) return std::nullopt;
  const auto& full = text->get_ref<const std::string&>();
  if (text::trim(full).empty()) return std::nullopt;
  return InboundAdapterMessage{std::move(*id), std::move(*sender), std::string(text::cut_scalars(full, kPollTextScalars))};
}

std::vector<InboundAdapterMessage> poll_extract_messages(const nlohmann::json& answer, const ReceiveSpec& receive) {
  std::vector<InboundAdapterMessage> messages;
  const nlohmann::json* list = lookup_json_path(answer, receive.messagesPath);
  if (!list || !list->is_array()) return messages;
  const std::size_t looked_at = std::min(list->size(), kPollMessagesPerCycle);
  for (std::size_t i = 0; i < looked_at; ++i)
    if (auto message = poll_message((*list)[i], receive)) messages.push_back(std::move(*message));
  return messages;
}

// The receive half of a cycle under its own lease: none when the adapter no longer has a
// receive block, else the messages of the answer (possibly none).
Result<std::optional<std::vector<InboundAdapterMessage>>> poll_receive(std::string_view id) {
  OutboundLease lease = TRY(acquire_adapter_lease());
  const AdapterSpec spec = TRY(adapter_result(load_adapter_spec(id)));
  if (!spec.receive) return std::nullopt;
  const AdapterState state = TRY(poll_load_state(id));
  const std::string credential = TRY(leased_adapter_credential(id, lease));
  const AdapterRequest request = TRY(adapter_result(adapter_receive_request(*spec.receive, credential, state)));
  const std::string body = TRY(adapter_http_request(request, lease));
  TRY(check_adapter_lease(lease));
  // The service's JSON, not one of our records: a repeated key is its business, the last wins.
  auto answer = json::parse_strict(body, {.refuse_duplicate_keys = false});
  if (!answer) return fail("upstream", "response is not JSON: " + answer.error().message);
  std::vector<InboundAdapterMessage> messages = poll_extract_messages(*answer, *spec.receive);
  TRY(check_adapter_lease(lease));
  return messages;
}

AdapterMessageOutcome poll_reply(std::string text) {
  return {AdapterMessageOutcome::Kind::reply, std::move(text)};
}

// Decided against the cycle's state in memory, so earlier messages of the cycle count.
AdapterMessageOutcome poll_decide(AdapterState& state, const InboundAdapterMessage& message, std::uint64_t now) {
  using Kind = AdapterMessageOutcome::Kind;
  if (state.ownerSender) {
    if (message.sender != *state.ownerSender) return {};
    const ScanResult scan = scan_prompt_injection(message.text, kPollScanSource);
    return {scan.recommendation == ScanRecommendation::block ? Kind::injection_dropped : Kind::dispatch_refused, {}};
  }
  if (!state.pairingCode) return {};
  if (state.pairingCodeIssuedAt) {
    const std::uint64_t elapsed = now > *state.pairingCodeIssuedAt ? now - *state.pairingCodeIssuedAt : 0;
    if (elapsed > kPollCodeValidityMs) {
      state.pairingCode.reset();
      state.pairingCodeIssuedAt.reset();
      return poll_reply(std::string(kPollReplyExpired));
    }
  }
  const pb::PairingVerdict verdict = pb::judge_pairing_message(state.pairingAttempts, state.pairingFailedTotal,
                                                               message.sender, message.text, *state.pairingCode);
  switch (verdict.kind) {
    case pb::PairingVerdict::Kind::SenderLocked:
      return {};
    case pb::PairingVerdict::Kind::Matched:
      state.ownerSender = message.sender;
      state.pairingCode.reset();
      state.pairingCodeIssuedAt.reset();
      state.pairingAttempts.clear();
      state.pairingFailedTotal = 0;
      return {Kind::paired, {}};
    case pb::PairingVerdict::Kind::NoCode:
      return poll_reply(std::string(kPollReplyNoCode));
    case pb::PairingVerdict::Kind::TriesLeft:
      return poll_reply("That code is not right. " + std::to_string(verdict.tries_left) + " attempts left.");
    case pb::PairingVerdict::Kind::LastTry:
      return poll_reply(std::string(kPollReplyLastTry));
    case pb::PairingVerdict::Kind::CodeRetired:
      // The tries stay counted until the next code is minted.
      state.pairingCode.reset();
      state.pairingCodeIssuedAt.reset();
      return poll_reply(std::string(kPollReplyRetired));
  }
  return {};
}

// Only a stop of outbound work ends the cycle; an endpoint that refuses or cannot be reached
// must not hold back the other messages or the cursor.
Status poll_delivered(Status delivery) {
  if (!delivery && is_outbound_stop(delivery.error())) return delivery;
  return {};
}

void poll_audit(std::string_view id, std::string kind, std::string summary, nlohmann::json details) {
  (void)audit_log_append(AuditEvent{.kind = std::move(kind),
                                    .severity = "warning",
                                    .summary = std::move(summary),
                                    .surface = "adapter:" + std::string(id),
                                    .details = std::move(details)});
}

struct PollCycle {
  std::string_view id;
  OutboundLease& lease;
  AdapterState& state;
  PollCodeSeen& seen;
};

Status poll_carry_out(PollCycle& cycle, const InboundAdapterMessage& message, const AdapterMessageOutcome& outcome) {
  using Kind = AdapterMessageOutcome::Kind;
  switch (outcome.kind) {
    case Kind::skip:
      return {};
    case Kind::reply:
      return poll_delivered(send_adapter_reply(cycle.id, message.sender, outcome.reply));
    case Kind::paired:
      if (!cycle.state.ownerConversation) cycle.state.ownerConversation = message.sender;
      TRY(poll_write_state(cycle.id, cycle.state, cycle.seen));
      return poll_delivered(send_via_adapter(cycle.id, kPollPaired));
    case Kind::dispatch_refused:
      poll_audit(cycle.id, "channel_adapter.owner_dispatch_denied",
                 "Denied an authored-adapter inbound dispatch without typed owner binding",
                 {{"adapter", std::string(cycle.id)}, {"messageSha256", sha256_hex(message.text)}});
      return check_adapter_lease(cycle.lease);
    case Kind::injection_dropped:
      poll_audit(cycle.id, "channel_adapter.dropped_injection", "Dropped adapter message flagged as prompt-injection",
                 {{"adapter", std::string(cycle.id)}});
      return check_adapter_lease(cycle.lease);
  }
  return {};
}

Status poll_cycle_steps(std::string_view id, const std::function<std::uint64_t()>& wall_clock_ms) {
  OutboundLease lease = TRY(acquire_adapter_lease());
  const std::optional<std::vector<InboundAdapterMessage>> received = TRY(poll_receive(id));
  if (!received) return {};
  TRY(check_adapter_lease(lease));
  if (received->empty()) return {};

  AdapterState state = TRY(poll_load_state(id));
  PollCodeSeen seen = poll_code_seen(state);
  const std::uint64_t now = wall_clock_ms();
  const std::string cursor = received->back().id;
  PollCycle cycle{id, lease, state, seen};
  for (const InboundAdapterMessage& message : *received) {
    TRY(check_adapter_lease(lease));
    const AdapterMessageOutcome outcome = poll_decide(state, message, now);
    TRY(poll_carry_out(cycle, message, outcome));
  }
  state.cursor = cursor;
  TRY(check_adapter_lease(lease));
  TRY(poll_write_state(id, state, seen));
  TRY(check_adapter_lease(lease));
  return {};
}

}  // namespace

const nlohmann::json* lookup_json_path(const nlohmann::json& value, std::string_view path) {
  const nlohmann::json* current = &value;
  if (path.empty()) return current;
  for (;;) {
    const std::size_t dot = path.find('.');
    const std::string_view name = path.substr(0, dot);
    if (!current->is_object()) return nullptr;
    auto member = current->find(name);
    if (member == current->end()) return nullptr;
    current = &*member;
    if (dot == std::string_view::npos) return current;
    path.remove_prefix(dot + 1);
  }
}

Status poll_adapter_cycle(std::string_view id, const std::function<std::uint64_t()>& wall_clock_ms) {
  Status cycle = poll_cycle_steps(id, wall_clock_ms);
  if (!cycle)
    diagnostic_line("[adapters] " + std::string(id) + " poll failed: " + cycle.error().kind + " " +
                    cycle.error().message);
  return cycle;
}

void adapter_inbound_loop(std::string id, std::uint64_t poll_seconds) {
  AdapterPollTimer timer(runtime::Clock::now(), std::chrono::seconds(poll_seconds));
  for (;;) {
    std::this_thread::sleep_until(timer.next_tick());
    (void)poll_adapter_cycle(id);
  }
}

void start_adapter_pollers() {
  auto ids = list_adapter_ids();
  if (!ids) {
    diagnostic_line("[adapters] could not list adapters: " + ids.error().message);
    return;
  }
  for (const std::string& id : *ids) {
    auto spec = load_adapter_spec(id);
    if (!spec) {
      diagnostic_line("[adapters] skipping " + id + ": " + spec.error().code + " " + spec.error().message);
      continue;
    }
    if (!spec->receive) continue;
    auto state = poll_load_state(id);
    if (!state || !state->enabled) continue;
    // A loop never ends, so it has a thread of its own rather than a pool worker's place.
    auto thread = runtime::spawn_named("adapter-poll-" + id,
                                       [id, seconds = spec->pollSeconds] { adapter_inbound_loop(id, seconds); });
    if (!thread) {
      diagnostic_line("[adapters] " + id + " poll loop did not start: " + thread.error().message);
      continue;
    }
    (void)thread->detach();
  }
}

}  // namespace orrivel::channel_adapters
