// Authored channel adapters: a messaging service without a built-in channel, reached through
// declarative HTTP templates. Each adapter has two records, each in a JSON file of its own: the
// specification (how to send a text to the owner's conversation and, optionally, how to poll it)
// and the mutable state (enabled, the owner's binding, the poll cursor, the pairing bookkeeping).
// The adapter's credential is in neither; it reaches requests only through `{credential}`.
//
// This header holds the records and their JSON forms. One strict reader serves a file's text and
// the tool's already parsed value: member names are exact, unknown members are ignored (and gone
// at the next write), a member given twice, a missing required member, null where the record
// does not allow it, a wrong type, a negative, fractional or too-wide number all refuse the
// record with the reader's message (kind "parse"), which callers wrap with their own words. The
// writers put every member, defaults included, in the records' order.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/clock.h"
#include "bridge/error.h"
#include "bridge/file_lock.h"
#include "bridge/input_halt.h"
#include "bridge/pairing_budget.h"
#include "bridge/runtime.h"

namespace orrivel::channel_adapters {

// The error pair of every adapter operation. At a tool boundary its code becomes the kind.
struct AdapterError {
  std::string code{};
  std::string message{};
  bool operator==(const AdapterError&) const = default;
};
inline ErrorRecord to_error_record(AdapterError error) { return {std::move(error.code), std::move(error.message)}; }

// Its codes:
inline constexpr std::string_view kInvalidSpec = "invalid_spec";  // the spec breaks a rule
inline constexpr std::string_view kNoHome = "no_home";            // "neither HOME nor USERPROFILE is set"
inline constexpr std::string_view kNotFound = "not_found";        // no adapter of that id
inline constexpr std::string_view kCorrupt = "corrupt";           // a stored record does not read
inline constexpr std::string_view kIo = "io";                     // a file operation failed

// Read and written as exactly "POST", "PUT" and "GET"; any other text, lower case included, is
// refused.
enum class AdapterMethod { POST, PUT, GET };
std::string_view adapter_method_text(AdapterMethod method);

// A header template: the literal name, then the value template. Written as an array of exactly
// two strings.
using HeaderPair = std::pair<std::string, std::string>;

struct SendSpec {
  AdapterMethod method = AdapterMethod::POST;  // required
  std::string url{};                           // required
  std::vector<HeaderPair> headers{};           // empty when missing
  std::string body{};                          // required, for every method
  bool operator==(const SendSpec&) const = default;
};

struct ReceiveSpec {
  std::string url{};                  // required
  std::vector<HeaderPair> headers{};  // empty when missing
  std::string messagesPath{};         // "" when missing: the response itself is the list
  std::string textPath{};             // required
  std::string senderPath{};           // required
  std::string idPath{};               // required
  bool operator==(const ReceiveSpec&) const = default;
};

inline constexpr std::uint64_t kDefaultPollSeconds = 15;

struct AdapterSpec {
  std::string id{};                      // required
  std::string displayName{};             // required
  SendSpec send{};                       // required
  std::optional<ReceiveSpec> receive{};  // missing or null: the adapter only sends
  std::uint64_t pollSeconds = kDefaultPollSeconds;
  bool operator==(const AdapterSpec&) const = default;
};

// The default state (no state file, or one that does not read) is this value as constructed.
struct AdapterState {
  std::optional<std::string> ownerConversation{};
  std::optional<std::string> ownerSender{};
  std::optional<std::string> cursor{};
  bool enabled = false;  // required in a file
  std::optional<std::string> pairingCode{};
  std::optional<std::uint64_t> pairingCodeIssuedAt{};  // milliseconds since the epoch
  std::vector<pairing_budget::PairingAttemptRecord> pairingAttempts{};
  std::uint32_t pairingFailedTotal = 0;
  bool operator==(const AdapterState&) const = default;
};

// A spec from a file's text (a key given twice anywhere is refused, naming the key) or from an
// already parsed JSON value. The rules of what a spec may hold are checked elsewhere.
Result<AdapterSpec> read_adapter_spec(std::string_view text);
Result<AdapterSpec> adapter_spec_from_value(const nlohmann::json& value);
Result<AdapterState> read_adapter_state(std::string_view text);
Result<AdapterState> adapter_state_from_value(const nlohmann::json& value);

// The records as ordered values: spec {id, displayName, send {method, url, headers, body},
// receive {url, headers, messagesPath, textPath, senderPath, idPath} or null, pollSeconds}; state
// {ownerConversation, ownerSender, cursor, enabled, pairingCode, pairingCodeIssuedAt,
// pairingAttempts, pairingFailedTotal}, absent texts and issue time as null.
nlohmann::ordered_json adapter_spec_value(const AdapterSpec& spec);
nlohmann::ordered_json adapter_state_value(const AdapterState& state);
// Their file forms: two-space pretty JSON, each header pair's brackets and strings on lines of
// their own, [] for an empty list, no line feed after the closing brace.
std::string write_adapter_spec(const AdapterSpec& spec);
std::string write_adapter_state(const AdapterState& state);

template <class T>
using AdapterResult = std::expected<T, AdapterError>;

// An adapter outcome where an ErrorRecord is expected: the code becomes the kind.
template <class T>
Result<T> adapter_result(AdapterResult<T> outcome) {
  if (!outcome) return std::unexpected(to_error_record(std::move(outcome).error()));
  if constexpr (std::is_void_v<T>)
    return {};
  else
    return std::move(*outcome);
}

// ---- Validation and templates ----
//
// An agent writes the spec, so every rule below is checked before it is stored and again at
// every load. The rules keep the credential on one public HTTPS origin and out of URLs, keep the
// message text in the JSON body, make hosts literal and bound every field. The first broken rule
// is reported (code "invalid_spec") with a message that tells the agent what to change.

// The only substitutions a template may name, in this order.
inline constexpr std::array<std::string_view, 4> kKnownPlaceholders = {"{credential}", "{conversation}", "{text}",
                                                                       "{cursor}"};

AdapterResult<void> validate_adapter_spec(const AdapterSpec& spec);
// 1 to 32 bytes of [a-z0-9-]. Also guards every file path built from an id.
AdapterResult<void> validate_adapter_id(std::string_view id);
// A send or receive URL template; on success, the origin of its probe-filled form as the
// endpoint policy writes it ("https://host" and ":port" unless 443).
AdapterResult<std::string> check_adapter_url(std::string_view url);
AdapterResult<void> check_adapter_headers(const std::vector<HeaderPair>& headers);
// Every `{` + [A-Za-z0-9_]+ + `}` in the template must be a known placeholder; `label` names the
// field in the message.
AdapterResult<void> check_template_placeholders(std::string_view text, std::string_view label);
// A dotted key path such as message.content: at most 128 characters of non-empty
// [A-Za-z0-9_] parts.
AdapterResult<void> check_adapter_path(std::string_view path, std::string_view label, bool allow_empty);
// Loopback, private, link-local, shared and metadata literals (IPv4, IPv6 and IPv4-mapped), and
// the names localhost, *.localhost and *.internal. Other hosts are left to the endpoint policy.
bool is_internal_adapter_host(std::string_view host);

// Plain substitution, in turn: {credential}, then {conversation}, then {cursor}, each value as it
// is (a value holding a later placeholder is substituted too). {text} is left as written. For
// header values; URLs that carry real values go through fill_adapter_url.
std::string fill_adapter_template(std::string_view text, std::string_view credential, std::string_view conversation,
                                  std::string_view cursor);
// The same order for the send and receive URLs, but the conversation and the cursor come from
// the polled service, so every byte of them outside A-Z a-z 0-9 - . _ ~ is percent-encoded (a
// "/", "?", "#" or "%" could otherwise re-target a request that carries the owner's credential),
// and a value that is exactly "." or ".." (a dot segment to any URL parser) is refused when the
// template uses it: "a conversation or cursor value cannot be a dot segment".
AdapterResult<std::string> fill_adapter_url(std::string_view text, std::string_view credential,
                                            std::string_view conversation, std::string_view cursor);
// The send body: every {text} becomes the text as a quoted JSON string, then every
// {conversation} the conversation escaped the same way without its quotes. {credential} and
// {cursor} are left as written.
std::string fill_adapter_body(std::string_view text_template, std::string_view text, std::string_view conversation);

// ---- Storage and credential ----
//
// `channel-adapters` in the data directory holds <id>.json (the spec, written only by the save
// tool) and <id>.state.json (the state). The directory is owner-only and a state is replaced
// durably (0600), so a crash leaves the old state or the new one, never a torn file.

inline constexpr std::string_view kAdaptersDirName = "channel-adapters";
inline constexpr std::string_view kAdapterCredentialServicePrefix = "ai.orrivel.studio.channel-adapter.";
inline constexpr std::string_view kAdapterCredentialAccount = "channel-adapter";
// The credential store's service name of an adapter's credential (the account is the one above).
inline std::string adapter_credential_service(std::string_view id) {
  return std::string(kAdapterCredentialServicePrefix) + std::string(id);
}

// The directory (not created here), or no_home "neither HOME nor USERPROFILE is set".
AdapterResult<std::filesystem::path> adapters_dir();
// The id rule first, so no file is named by a bad id; then the directory.
AdapterResult<std::filesystem::path> adapter_spec_path(std::string_view id);
AdapterResult<std::filesystem::path> adapter_state_path(std::string_view id);
// not_found "no adapter named <id>" when the file cannot be read as UTF-8; corrupt "parse
// adapter: <reader's message>"; then every rule again, its failure unchanged.
AdapterResult<AdapterSpec> load_adapter_spec(std::string_view id);
// A missing or unreadable file is the default state; corrupt "parse state: <message>".
AdapterResult<AdapterState> load_adapter_state(std::string_view id);
// The adapters directory made, owner-only like the data directory above it: no_home, or io
// "create adapters dir: <system text>".
AdapterResult<void> ensure_adapters_dir();
// io "create adapters dir: <system text>" or "write state: <system text>".
AdapterResult<void> save_adapter_state(std::string_view id, const AdapterState& state);
// Every entry named <stem>.json but not *.state.json (the name lossily decoded, at least five
// bytes; the kind of entry and the id rule are not tested), ascending byte-wise; a directory
// that cannot be listed lists nothing.
AdapterResult<std::vector<std::string>> list_adapter_ids();
// The stored credential; else the credential store's error text, or "no stored credential for
// adapter <id>". Needs no home directory.
std::expected<std::string, std::string> adapter_credential(std::string_view id);
// What a channel tool answers when an adapter's files cannot be used: not_found becomes the
// unknown-channel error, every other code keeps its code and message.
ErrorRecord adapter_file_error(std::string_view id, const AdapterError& error);

// Held by every read-modify-write of one adapter's state (the tools and its poll task), so two
// of them never lose each other's change. One lock per id for the whole process.
std::unique_lock<std::mutex> lock_adapter_state(std::string_view id);
// Held by whatever creates or deletes an adapter's files (the save and the removal tools), from
// the test of what is already there to the last write or deletion, so two overlapping saves
// cannot both take the last free place or both create one id. One mutex for the whole process
// and, inside it, a flock on `channel-adapters/adapters.lock` (the folder created as a save
// makes it), so a driver beside the application takes turns with it; taken before any adapter's
// state lock, never while holding one. Errors: no_home, io "create adapters dir: <error>",
// io "lock <path>: <error>" (not had within 10 s).
using AdaptersLock = fs::WriterLock;
AdapterResult<AdaptersLock> lock_adapters();

// One read-modify-write of an adapter's state under its state lock: the state as stored (the
// default when there is none) is handed to `change`, then saved. The spec file must still be
// there, or nothing is written: a tool or a poll cycle that read the adapter before its removal
// must not bring its state (an owner binding) back for a later adapter of the same id. Errors:
// not_found "no adapter named <id>", the state's load and save errors.
AdapterResult<AdapterState> update_adapter_state(std::string_view id,
                                                 const std::function<void(AdapterState&)>& change);

// ---- Delivery ----

// One adapter request, outgoing or the poll's receive: filled URL, filled headers and, for the
// sends, the filled body.
struct AdapterRequest {
  AdapterMethod method = AdapterMethod::GET;
  std::string url{};
  std::vector<HeaderPair> headers{};
  std::optional<std::string> body{};
};

// Whether an error says that outbound work was stopped: approval_pending, lease_expired, halted.
bool is_outbound_stop(const ErrorRecord& error);
// Those three pass unchanged; any other kind becomes upstream with the same message.
ErrorRecord adapter_upstream_error(ErrorRecord error);
// An outbound lease for adapter work, and its check, both failing through adapter_upstream_error.
Result<OutboundLease> acquire_adapter_lease();
Status check_adapter_lease(const OutboundLease& lease);
// One request through the pinned client under the adapters' fixed limits; the response body
// decoded as lossy UTF-8.
Result<std::string> adapter_http_request(const AdapterRequest& request, OutboundLease& lease);
// The send block filled for one text to `conversation` (empty cursor); the text goes in as given.
// Fails only on a URL value the fill refuses.
AdapterResult<AdapterRequest> adapter_send_request(const AdapterSpec& spec, std::string_view credential,
                                                   std::string_view conversation, std::string_view text);
// The receive block filled with the owner conversation and cursor of `state` (empty when unset):
// a GET, without a body. Fails only on a URL value the fill refuses.
AdapterResult<AdapterRequest> adapter_receive_request(const ReceiveSpec& receive, std::string_view credential,
                                                      const AdapterState& state);
// The adapter's stored credential, read between two checks of `lease`: the lease's errors, or
// no_credential with the store's text.
Result<std::string> leased_adapter_credential(std::string_view id, const OutboundLease& lease);
// Delivers one text to the adapter's bound owner conversation through its send block, cleaned by
// the channels' sender rule. Errors: the lease's (halted, lease_expired, approval_pending), the
// spec's and state's load errors unchanged, not_paired "<displayName> has no owner conversation
// bound yet", no_credential with the store's text, invalid_spec "POST/PUT adapter request
// requires a body", upstream with the client's message or "adapter endpoint returned HTTP <n>".
// A lease that ended after the request was sent is still reported.
Status send_via_adapter(std::string_view id, std::string_view text);
// A text of the system's own, as written, to `conversation` through the send block (a pairing
// reply to whoever wrote, who has no bound conversation yet); the state is not read. The errors
// of send_via_adapter but not_paired.
Status send_adapter_reply(std::string_view id, std::string_view conversation, std::string_view text);

// ---- Inbound polling ----
//
// An adapter with a receive block is polled by a loop of its own, started once at application
// start for every adapter enabled at that moment. Its messages are used for pairing only: a
// stranger meets the pairing dialogue, and a clean message from the bound owner is refused with
// the audit warning "channel_adapter.owner_dispatch_denied" and no reply. Spec, state and
// credential are read afresh every cycle. The state is read and written under
// lock_adapter_state, which is never held across a request; a write re-reads the file, and when
// its pairing code or issue time is no longer what the cycle read (channels.pair minted a code
// meanwhile), the file's pairing fields (code, issue time, attempts, failed total) are kept and
// only the cycle's cursor and binding are written over them.

// The member reached by following the dot-separated names of `path` from `value` ("" is the
// value itself), or nullptr. No array indexing: a step through anything but an object finds
// nothing.
const nlohmann::json* lookup_json_path(const nlohmann::json& value, std::string_view path);

// The start-up task, on the calling thread: lists the adapters and starts the loop of every one
// that has a receive block and an enabled state, each on a named thread "adapter-poll-<id>" of
// its own that runs until the process ends. Writes "[adapters] could not list adapters:
// <message>" when listing fails, and "[adapters] skipping <id>: <kind> <message>" for a spec that
// does not load (one that breaks a rule, pollSeconds out of 5..3600 included); a send-only
// adapter, a disabled one and one whose state does not read are passed over silently. Returns
// without waiting for the loops.
void start_adapter_pollers();

// When the ticks of a poll loop are due, on the monotonic clock: tick k at start + k × period,
// the first at once. The ticks that fell due while a cycle overran are due in the past, so they
// are taken back to back; the times never drift with the cycles' lengths.
class AdapterPollTimer {
 public:
  AdapterPollTimer(runtime::Clock::time_point start, std::chrono::seconds period) : start_(start), period_(period) {}
  // The due time of the next tick, which counts as taken.
  runtime::Clock::time_point next_tick() { return start_ + period_ * taken_++; }

 private:
  runtime::Clock::time_point start_;
  std::chrono::seconds period_;
  std::uint64_t taken_ = 0;
};

// The loop of one adapter: waits for each tick of an AdapterPollTimer started now and runs one
// poll_adapter_cycle, so cycles never overlap. Never returns.
void adapter_inbound_loop(std::string id, std::uint64_t poll_seconds);

// One poll cycle, as the loop runs it: the receive request, the first 20 messages of the answer,
// each message's outcome carried out (pairing replies to the sender, the "Paired." confirmation
// to the newly bound conversation, audit events), and the state written with the new cursor.
// Success for such a cycle and for a quiet one (no receive block any more, no message), which
// writes nothing. Otherwise the error that ended it, also written to standard error as
// "[adapters] <id> poll failed: <kind> <message>"; the cycle's cursor, counted tries and cleared
// codes are then not written (a pairing already stored stays). A failed delivery of a reply
// ends the cycle only when the halt, the approval latch or an expired lease caused it.
// `wall_clock_ms` is read once, after the receive: every expiry test of the cycle uses it.
Status poll_adapter_cycle(std::string_view id, const std::function<std::uint64_t()>& wall_clock_ms = now_ms);

}  // namespace orrivel::channel_adapters
