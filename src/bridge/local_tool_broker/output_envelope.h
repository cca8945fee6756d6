// The output stage of a governed tool call: what an executor's JSON output goes through before the
// dispatcher digests it and writes its terminal receipt. The output is shortened to the envelope
// cap (markers show where text or entries were removed), refused when it is not an object or still
// too large, and checked against the shape its tool is known to return; an unexpected shape is
// recorded in the audit log and delivered all the same. Every function here is pure except the
// drift event and the roll-back, which goes through the rollback store handed in.
//
// Sizes are the byte length of the compact JSON text (json::dump_compact): members in key order,
// only the quotation mark, the reverse solidus and control characters escaped. A character is a
// Unicode scalar value, counted as a byte that is not a UTF-8 continuation byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "bridge/error.h"
#include "bridge/local_tool_broker/admission.h"
#include "bridge/local_tool_broker/envelope.h"
#include "bridge/tools/catalog.h"

namespace orrivel::local_tool_broker {

inline constexpr std::size_t kOutputEnvelopeCap = 262'144;
inline constexpr std::size_t kTrimmableTextMinChars = 256;
inline constexpr std::size_t kCutTextMinChars = 128;
inline constexpr std::size_t kCutTextExtraChars = 128;
inline constexpr int kArrayPassLimit = 16;
inline constexpr std::size_t kPathDisplayChars = 300;

// A string holding this anywhere was already marked and is never cut (14 bytes, U+2026 first).
inline constexpr std::string_view kTruncationTag = "\u2026[truncated:";
// The start of every marker (15 bytes).
inline constexpr std::string_view kTruncationPrefix = "\u2026[truncated: ";

// "\n…[truncated: N more characters. Re-read a window with offset and limit, or narrow the request.]"
std::string text_truncation_marker(std::uint64_t removed_chars);
// "…[truncated: N more entries omitted. Narrow the request.]"
std::string array_truncation_marker(std::uint64_t removed_entries);

// True for the committed device identity rotation that left the global halt engaged: the tool is
// security.rotateDeviceIdentity, `phase` is "committed" and `globalHaltReleased` is false.
bool rotation_committed_with_halt_held(std::string_view tool_name, const nlohmann::json& output);

// The keyed digests that fold an output's references into the call's host identity digest:
// of [previous, "rollback_reference", digest(reference)] and of [previous, "staging_reference",
// digest(reference), change count], previous being null when the call has none.
Result<std::string> rollback_reference_binding_digest(BrokerKey key, const std::optional<std::string>& previous,
                                                      std::string_view reference);
Result<std::string> staging_reference_binding_digest(BrokerKey key, const std::optional<std::string>& previous,
                                                     std::string_view reference, std::uint64_t change_count);

// The size of the value's compact JSON text.
std::size_t output_json_size(const nlohmann::json& value);

// The output shortened until it fits the cap: the longest unmarked strings of 256 characters and
// more are cut first, then (at most 16 passes) the largest arrays. Each string and array is
// measured once and the total kept by difference, so the cost grows with the output, not with
// the output times the number of cuts. Never fails; the result may still be over the cap.
nlohmann::json trim_output_to_cap(nlohmann::json output);

// Refuses a non-object ("host_check_failed") and an output still over the cap
// ("output_too_large"); otherwise the shape check's verdict, after appending the drift event to
// the audit log when it is false (a failed append is ignored).
Result<bool> check_output_envelope(const tools::ToolDefinition& definition, std::string_view tenant_id,
                                   const nlohmann::json& output);

// Whether the object has the members its tool is known to return; false for a tool without a
// known shape.
bool output_shape_matches(std::string_view tool_name, const nlohmann::json& output);

// The rollback store as the roll-back needs it: open a reference under the call's scope, hold the
// process-wide mutation lock, restore an opened contract. Errors keep the store's kind and message.
class RollbackRestorer {
 public:
  struct Contract {
    virtual ~Contract() = default;
  };
  struct MutationLock {
    virtual ~MutationLock() = default;
  };
  virtual ~RollbackRestorer() = default;
  virtual Result<std::unique_ptr<Contract>> open_reference(std::string_view reference,
                                                           const RollbackScopeIds& scope) const = 0;
  virtual Result<std::unique_ptr<MutationLock>> lock_mutations() const = 0;
  virtual Status restore(const Contract& contract, const RollbackScopeIds& scope) const = 0;
};

// The private rollback store of the files module.
const RollbackRestorer& file_rollback_store();

// Undoes the effect named by the output's `rollbackReference`; succeeds at once when there is no
// such text. Without a scope: "rollback_scope_unavailable".
Status roll_back_output_effect(const nlohmann::json& output, const std::optional<RollbackScopeIds>& scope,
                               const RollbackRestorer& store);

// The text unchanged when it has at most `limit` characters, else its first `limit` followed by "…".
std::string cut_to_characters(std::string_view text, std::size_t limit);
// The string member `name` of object arguments (else "an unnamed path"), cut to 300 characters.
std::string path_argument_display(const nlohmann::json& arguments, std::string_view name);

}  // namespace orrivel::local_tool_broker
