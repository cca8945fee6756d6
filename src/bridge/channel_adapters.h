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

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/error.h"
#include "bridge/pairing_budget.h"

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

}  // namespace orrivel::channel_adapters
