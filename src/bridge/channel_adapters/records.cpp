/*
 * Converts adapter specs and adapter states between JSON text and their C++ records. Reading runs
 * from text through a strict parse to a field-by-field reader, where TRY hands the first failure
 * straight back to the caller. Writing builds an insertion-ordered JSON value from the record and
 * prints it, using the same member names and shapes the readers expect. The readers judge shape
 * and type alone; lengths, ranges and templates are left to validate_adapter_spec. Nothing is
 * shared between calls.
 */
#include "bridge/channel_adapters.h"
#include "bridge/json_strict.h"

namespace orrivel::channel_adapters {
namespace {

using Json = nlohmann::json;
using Ordered = nlohmann::ordered_json;

// A member whose absence means `fallback`; present, it must be a value of its type (null too is
// refused, as the records allow null only where they say so).
template <json::FieldType T>
Result<T> read_defaulted(const Json& object, std::string_view key, T fallback) {
  if (!json::find_field(object, key)) return fallback;
  return json::read_field<T>(object, key);
}

// A text that may be absent or null.
Result<std::optional<std::string>> read_nullable_text(const Json& object, std::string_view key) {
  json::OptionalField<std::string> field = TRY(json::read_optional_field<std::string>(object, key));
  return std::move(field.value);
}

// Matches the exact upper-case spelling, so "post" is refused with the list of accepted names.
// adapter_method_text is the inverse, and a new method has to be added to both.
Result<AdapterMethod> read_method(const Json& value) {
  const std::string text = TRY(json::read_value<std::string>(value));
  if (text == "POST") return AdapterMethod::POST;
  if (text == "PUT") return AdapterMethod::PUT;
  if (text == "GET") return AdapterMethod::GET;
  return fail(json::unknown_variant_error(text, {"POST", "PUT", "GET"}));
}

// Headers are a list of two-element lists rather than an object, so their order and any repeated
// names survive: [["A","1"],["A","2"]] yields two pairs. An absent member gives an empty list.
Result<std::vector<HeaderPair>> read_headers(const Json& object, std::string_view key) {
  std::vector<HeaderPair> headers;
  const Json* list = json::find_field(object, key);
  if (!list) return headers;
  // A present null lands here too and is refused; leaving the member out is the way to say there
  // are no headers.
  if (!list->is_array()) return fail(json::invalid_type_error(*list, "a sequence"));
  for (const Json& pair : *list) {
    // The type is tested before the size because size() also answers for values that are not
    // arrays, and the indexing below needs an array.
    if (!pair.is_array()) return fail(json::invalid_type_error(pair, "a tuple of size 2"));
    if (pair.size() != 2) return fail(json::invalid_length_error(pair.size(), "a tuple of size 2"));
    std::string name = TRY(json::read_value<std::string>(pair[0]));
    std::string value = TRY(json::read_value<std::string>(pair[1]));
    headers.emplace_back(std::move(name), std::move(value));
  }
  return headers;
}

// A required member holding a nested record.
Result<const Json*> required_object(const Json& object, std::string_view key, std::string_view record) {
  // The returned pointer refers into the caller's document, so it must not outlive it. A null
  // member is not an object and fails with the type error, while an absent one fails as missing;
  // the record name serves the message alone.
  const Json* member = json::find_field(object, key);
  if (!member) return fail(json::missing_field_error(key));
  if (!member->is_object()) return fail(json::invalid_type_error(*member, "struct " + std::string(record)));
  return member;
}

// Expects an object, which required_object has already established for the caller. The fields are
// read in a fixed order, so with several bad members the error names the first in that order.
Result<SendSpec> read_send(const Json& value) {
  SendSpec send;
  const Json* method = json::find_field(value, "method");
  if (!method) return fail(json::missing_field_error("method"));
  send.method = TRY(read_method(*method));
  send.url = TRY(json::read_field<std::string>(value, "url"));
  send.headers = TRY(read_headers(value, "headers"));
  send.body = TRY(json::read_field<std::string>(value, "body"));
  return send;
}

// Its caller has checked that the value is an object. The paths are taken as plain text here;
// check_adapter_path judges their syntax later.
Result<ReceiveSpec> read_receive(const Json& value) {
  ReceiveSpec receive;
  receive.url = TRY(json::read_field<std::string>(value, "url"));
  receive.headers = TRY(read_headers(value, "headers"));
  // The one path that may be left out. It defaults to empty text, which validation accepts for
  // this path and refuses for the other three.
  receive.messagesPath = TRY(read_defaulted<std::string>(value, "messagesPath", ""));
  receive.textPath = TRY(json::read_field<std::string>(value, "textPath"));
  receive.senderPath = TRY(json::read_field<std::string>(value, "senderPath"));
  receive.idPath = TRY(json::read_field<std::string>(value, "idPath"));
  return receive;
}

// Mirrors read_headers. Starting from an explicit array makes an empty list print as [] and not as
// null, which read_headers would refuse.
Ordered headers_value(const std::vector<HeaderPair>& headers) {
  Ordered list = Ordered::array();
  // Naming array() fixes each pair as a two-element list, instead of leaving the library's brace
  // rules to choose between a list and an object.
  for (const auto& [name, value] : headers) list.push_back(Ordered::array({name, value}));
  return list;
}

// An empty optional is written as null, so the key stays in the output. Both branches are wrapped
// in Ordered to give the conditional one common type.
template <class T>
Ordered nullable(const std::optional<T>& value) {
  return value ? Ordered(*value) : Ordered(nullptr);
}

// A text read as a record: strict about repeated keys, the reader's message kept.
Result<Json> parse_record_text(std::string_view text) { return json::parse_strict(text); }

}  // namespace

std::string_view adapter_method_text(AdapterMethod method) {
  switch (method) {
    case AdapterMethod::POST: return "POST";
    case AdapterMethod::PUT: return "PUT";
    case AdapterMethod::GET: return "GET";
  }
  // Reached only by a value outside the three enumerators, since each of them returns from the
  // switch.
  return "POST";
}

// Builds a spec from an already parsed value. Success means the members have the right types, not
// that the spec is acceptable: a pollSeconds of 1 passes here and is turned down by
// validate_adapter_spec.
Result<AdapterSpec> adapter_spec_from_value(const Json& value) {
  if (!value.is_object()) return fail(json::invalid_type_error(value, "struct AdapterSpec"));
  AdapterSpec spec;
  spec.id = TRY(json::read_field<std::string>(value, "id"));
  spec.displayName = TRY(json::read_field<std::string>(value, "displayName"));
  const Json* send = TRY(required_object(value, "send", "SendSpec"));
  spec.send = TRY(read_send(*send));
  // Absent and null both leave the optional empty, which describes an adapter that only sends.
  // Other values must be objects.
  if (const Json* receive = json::find_field(value, "receive"); receive && !receive->is_null()) {
    if (!receive->is_object()) return fail(json::invalid_type_error(*receive, "struct ReceiveSpec"));
    spec.receive = TRY(read_receive(*receive));
  }
  spec.pollSeconds = TRY(read_defaulted<std::uint64_t>(value, "pollSeconds", kDefaultPollSeconds));
  return spec;
}

Result<AdapterSpec> read_adapter_spec(std::string_view text) {
  const Json value = TRY(parse_record_text(text));
  return adapter_spec_from_value(value);
}

// Only "enabled" is required, so {"enabled":true} is a complete state. That lets a file holding
// fewer members still load, with the rest at their defaults.
Result<AdapterState> adapter_state_from_value(const Json& value) {
  if (!value.is_object()) return fail(json::invalid_type_error(value, "struct AdapterState"));
  AdapterState state;
  state.ownerConversation = TRY(read_nullable_text(value, "ownerConversation"));
  state.ownerSender = TRY(read_nullable_text(value, "ownerSender"));
  state.cursor = TRY(read_nullable_text(value, "cursor"));
  state.enabled = TRY(json::read_field<bool>(value, "enabled"));
  state.pairingCode = TRY(read_nullable_text(value, "pairingCode"));
  json::OptionalField<std::uint64_t> issued = TRY(json::read_optional_field<std::uint64_t>(value, "pairingCodeIssuedAt"));
  state.pairingCodeIssuedAt = issued.value;
  // Without the member, the default that AdapterState gives the field stays in place.
  if (const Json* attempts = json::find_field(value, "pairingAttempts"))
    state.pairingAttempts = TRY(pairing_budget::read_pairing_attempts(*attempts));
  state.pairingFailedTotal = TRY(read_defaulted<std::uint32_t>(value, "pairingFailedTotal", 0));
  return state;
}

Result<AdapterState> read_adapter_state(std::string_view text) {
  const Json value = TRY(parse_record_text(text));
  return adapter_state_from_value(value);
}

// Members print in the order they are assigned, so moving a line here changes the written file.
Ordered adapter_spec_value(const AdapterSpec& spec) {
  Ordered send;
  send["method"] = adapter_method_text(spec.send.method);
  send["url"] = spec.send.url;
  send["headers"] = headers_value(spec.send.headers);
  send["body"] = spec.send.body;
  // Stays null for a spec without a receive part, and adapter_spec_from_value reads that null back
  // as an empty optional.
  Ordered receive = nullptr;
  if (spec.receive) {
    receive = Ordered::object();
    receive["url"] = spec.receive->url;
    receive["headers"] = headers_value(spec.receive->headers);
    receive["messagesPath"] = spec.receive->messagesPath;
    receive["textPath"] = spec.receive->textPath;
    receive["senderPath"] = spec.receive->senderPath;
    receive["idPath"] = spec.receive->idPath;
  }
  Ordered out;
  out["id"] = spec.id;
  out["displayName"] = spec.displayName;
  out["send"] = std::move(send);
  out["receive"] = std::move(receive);
  out["pollSeconds"] = spec.pollSeconds;
  return out;
}

// Writes every field, empty ones as null, though the reader would accept most of them missing. A
// new state field needs a line here and in adapter_state_from_value, or it is lost on the next
// save.
Ordered adapter_state_value(const AdapterState& state) {
  Ordered out;
  out["ownerConversation"] = nullable(state.ownerConversation);
  out["ownerSender"] = nullable(state.ownerSender);
  out["cursor"] = nullable(state.cursor);
  out["enabled"] = state.enabled;
  out["pairingCode"] = nullable(state.pairingCode);
  out["pairingCodeIssuedAt"] = nullable(state.pairingCodeIssuedAt);
  out["pairingAttempts"] = pairing_budget::serialize_pairing_attempts(state.pairingAttempts);
  out["pairingFailedTotal"] = state.pairingFailedTotal;
  return out;
}

std::string write_adapter_spec(const AdapterSpec& spec) { return json::dump_pretty(adapter_spec_value(spec)); }
std::string write_adapter_state(const AdapterState& state) { return json::dump_pretty(adapter_state_value(state)); }

}  // namespace orrivel::channel_adapters
