// Retrieval of the governed context of a turn: which instructions of the registry go into it
// (alias phrases, the full-text index and stored embeddings, fused by reciprocal rank, with the
// mandatory policies first and a token budget), the fixed kernel around them, the budgets, the
// model route of the turn and the context-mode rollout that the turn builders, the self-check and
// the agent runtime's configuration writer share.
//
// Nothing here keeps state between calls, and the environment (`ORRIVEL_CONTEXT_MODE`,
// `ORRIVEL_CONTEXT_ROLLOUT_PERCENT`, `ORRIVEL_VELM_ROUTING`) is read afresh on every call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/error.h"
#include "bridge/instruction_registry.h"
#include "bridge/model_client.h"

namespace orrivel::instruction_retrieval {

using instruction_registry::InstructionProvenance;
using instruction_registry::InstructionRecord;
using instruction_registry::InstructionRegistry;
using instruction_registry::InstructionScope;
using instruction_registry::InstructionTrust;

// ---- Context mode ----

inline constexpr std::string_view kExternalRetrieval = "external-retrieval";
inline constexpr std::string_view kShadow = "shadow";
inline constexpr std::string_view kLegacy = "legacy";

// The context mode for a turn key, read from the environment at every call; never fails.
// ORRIVEL_CONTEXT_MODE exactly "legacy" or "shadow" gives that mode. Otherwise
// "external-retrieval", rolled out by ORRIVEL_CONTEXT_ROLLOUT_PERCENT (an optional "+" and decimal
// digits fitting 32 bits; anything else is 100, values above 100 act as 100): below 100 an empty
// key or 0 gives "shadow", else the key is admitted when the first four bytes of its SHA-256, as
// a big-endian number, modulo 100 fall below the percentage, and gets "shadow" otherwise.
std::string resolve_context_mode(std::string_view key);

// False only when ORRIVEL_VELM_ROUTING is exactly "0", or "false" in any mix of ASCII cases with
// nothing around it; unset, not UTF-8 or anything else is true. Read at every call.
bool velm_routing_enabled();

// ---- Retrieval ----

inline constexpr std::size_t kLexicalRowLimit = 96;   // full-text rows read at most
inline constexpr std::size_t kLexicalTermLimit = 256;  // distinct terms of one full-text query
inline constexpr std::size_t kRankedListLimit = 24;   // entries kept of the lexical and semantic lists
inline constexpr double kRankFusionOffset = 60.0;     // each rank r adds 1 / (60 + r)
inline constexpr std::string_view kImageCapabilityId = "capability.reve-image";

struct RetrievalRequest {
  std::string prompt;
  std::vector<InstructionScope> allowedScopes;
  InstructionTrust minTrust = InstructionTrust::User;
  std::optional<std::string> embeddingModel;
  std::optional<std::vector<float>> promptVector;
  std::uint64_t budget = 0;  // estimated tokens
  bool governed = false;
};

struct SelectedInstruction {
  std::string instruction_id;
  std::string content;
  InstructionProvenance provenance;
  std::uint64_t tokens = 0;
  bool required = false;  // mandatory, as opposed to retrieved
  InstructionTrust trust = InstructionTrust::ExternalContent;
};

struct RetrievalResult {
  std::vector<SelectedInstruction> selected;  // mandatory ones in id order, then retrieved ones
  std::uint64_t usedTokens = 0;               // never above the request's budget
};

// The registry's own error (kind "io_failed" or "db_failed", its message already carrying the
// "instruction index I/O failed: " or "instruction index database failed: " prefix).
struct IndexFailure {
  ErrorRecord error;
  bool operator==(const IndexFailure&) const = default;
};
struct MissingMandatoryPolicy {
  std::string id;
  bool operator==(const MissingMandatoryPolicy&) const = default;
};
struct MandatoryBudgetExceeded {
  std::uint64_t required_tokens = 0;
  std::uint64_t budget = 0;
  bool operator==(const MandatoryBudgetExceeded&) const = default;
};
struct PolicyConflict {
  std::string denier;
  std::string target;
  bool operator==(const PolicyConflict&) const = default;
};

// Shown as: the registry error's message; "mandatory instruction is missing: <id>"; "mandatory
// instruction closure needs <n> tokens but budget is <b>"; "policy conflict: <denier> denies
// mandatory instruction <target>".
struct RetrievalError {
  std::variant<IndexFailure, MissingMandatoryPolicy, MandatoryBudgetExceeded, PolicyConflict> value;
  bool operator==(const RetrievalError&) const = default;
};
std::string retrieval_error_text(const RetrievalError& error);

// Characters (UTF-8 bytes that are not continuation bytes) divided by 4, rounded up.
std::uint64_t estimate_tokens(std::string_view text);

// True when a whole word of the lower-cased text (runs of letters and digits) is one of the verbs
// create, generate, draw, make, edit, remix, upscale and another is one of the nouns image,
// picture, photo, logo, icon, mockup, thumbnail ("images" and "redraw" do not count).
bool is_image_request(std::string_view text);

// The full-text query of a prompt, cased as written: each distinct run of letters and digits (byte
// for byte) once, as a quoted term (inner double quotes doubled), joined by " OR " in the order of
// first appearance; past kLexicalTermLimit terms, new ones are dropped. Empty when the prompt has
// no term.
std::string lexical_query_text(std::string_view prompt);

// One entry of a ranked list: an alias match (2.0 exact, else 1/position), a full-text hit (its
// bm25 value) or an embedding hit (its cosine similarity).
struct RankedEntry {
  std::string id;
  double score = 0;
  bool operator==(const RankedEntry&) const = default;
};
using RankedList = std::vector<RankedEntry>;

// Reciprocal rank fusion: the alias and semantic lists re-sorted by score, highest first (the
// IEEE total order), ties by id; the lexical list kept in its query order; then each entry at rank
// r (from 1) of the alias, lexical and semantic lists, in that order, adds 1 / (60 + r) to its id.
// Every id with its sum, highest first, ties by id.
RankedList fuse_ranked_lists(RankedList alias, const RankedList& lexical, RankedList semantic);

// Adds to `mandatory`, depth first, every id that `id`'s record requires, and what those require.
// MissingMandatoryPolicy when `id` or any id reached has no record.
std::expected<void, RetrievalError> mandatory_instruction_closure(std::span<const InstructionRecord> records,
                                                                  std::string_view id, std::set<std::string>& mandatory);

// Chooses the instructions of a turn within `request.budget`: the alias matches, the full-text
// query (at most 96 rows read, 24 kept) and, with a prompt vector, the stored embeddings of the
// same model (best 24 by cosine), fused by reciprocal rank; then the mandatory closure (every
// mandatory record when governed, the image capability for an image request), which must fit the
// budget, and the best fused candidates that pass denials, overrides, forks of mandatory records,
// the minimum trust, the scopes and the remaining budget. Reads the database, never writes it;
// uses (and keeps) the registry's two prepared statements, so one registry serves one retrieval at
// a time. Any database failure is IndexFailure with a database error; nothing partial is returned.
std::expected<RetrievalResult, RetrievalError> retrieve_instructions(InstructionRegistry& registry,
                                                                     const RetrievalRequest& request);

// ---- Governed context ----

inline constexpr std::string_view kKernelVersion = "brenic-context-v1";
// The sealed kernel, 2,327 ASCII bytes in 17 lines, no line feed after the last.
extern const std::string_view kKernelText;

struct ContextBudgets {
  std::uint64_t kernel = 600;
  std::uint64_t retrieved = 900;
  std::uint64_t total = 1500;
};

struct ModelRoute {
  ModelRole role = ModelRole::pryx;  // pryx or velm
  std::string officialModelId;       // "openai/gpt-5.6-pryx" or "openai/gpt-6-velm"
  std::string reason;  // "velm_owner_requested", "velm_demanding_turn", "pryx_velm_routing_disabled", "pryx_default"
  bool governedAction = false;
  bool operator==(const ModelRoute&) const = default;
};

// {"role": "pryx"|"velm", "officialModelId", "reason", "governedAction"} in that order.
nlohmann::ordered_json model_route_json(const ModelRoute& route);

// What the prompt, exactly as passed, says about the turn. Substrings of the Unicode lower-cased
// prompt: governed (delete, publish, send, email, refund, purchase, deploy, change access, revoke,
// approve, or an image request), irreversible (delete, destroy, revoke, refund), multi-step
// (across, then send, sync, migrate). Short: not governed and fewer than 80 runs of
// non-White_Space. Owner request: a token "gpt-6-velm", "velm" or "gpt-6" of the ASCII-lower-cased
// prompt cut at everything but ASCII letters, digits and "-", or "most capable model" or
// "frontier model" in it.
struct TurnSignals {
  bool governed = false;
  bool irreversible = false;
  bool multi_step = false;
  bool short_turn = false;
  bool owner_request = false;
};
TurnSignals turn_signals(std::string_view prompt);

// The capable route (velm) when the owner asked for it or the turn is governed, irreversible,
// multi-step or not short, unless velm routing is switched off; pryx otherwise.
ModelRoute decide_model_route(const TurnSignals& signals, bool velm_enabled);

struct PromptEmbedding {
  std::string model;
  std::vector<float> vector;
};

// The assembled context of one turn; it owns all its parts.
struct InstructionContext {
  std::string mode;  // "shadow" from assembly; renderers replace it
  std::string kernelVersion;
  std::string kernelSha256;  // of the version, a line feed and the kernel text
  std::string kernelText;
  std::uint64_t kernelTokens = 0;
  std::vector<SelectedInstruction> selectedInstructions;
  std::uint64_t retrievedTokens = 0;
  ModelRoute route;
  std::uint64_t estimatedTotalTokens = 0;  // never above the total budget
};

struct KernelBudgetExceeded {
  std::uint64_t actual = 0;
  std::uint64_t budget = 0;
  bool operator==(const KernelBudgetExceeded&) const = default;
};
struct TotalBudgetExceeded {
  std::uint64_t actual = 0;
  std::uint64_t budget = 0;
  bool operator==(const TotalBudgetExceeded&) const = default;
};
// Issuing or consuming a context grant failed; the grant error's display text.
struct GrantFailure {
  std::string text;
  bool operator==(const GrantFailure&) const = default;
};

// Shown by fmt_context_error: the registry's or retrieval's own message; "kernel token budget
// exceeded: <a> > <b>"; "total context token budget exceeded: <a> > <b>"; "context grant
// failed: <text>".
struct ContextError {
  std::variant<IndexFailure, RetrievalError, KernelBudgetExceeded, TotalBudgetExceeded, GrantFailure> value;
  bool operator==(const ContextError&) const = default;
};
std::string fmt_context_error(const ContextError& error);

// Assembles the context of a turn on an open registry (borrowed): the kernel against its budget,
// retrieval for every scope at minimum trust User within the retrieved budget (governed as the
// prompt says), the total against its budget, then the route. Mode "shadow".
std::expected<InstructionContext, ContextError> assemble_system_context(std::string_view prompt,
                                                                        InstructionRegistry& registry,
                                                                        const ContextBudgets& budgets,
                                                                        const std::optional<PromptEmbedding>& embedding);

// Opens the registry, assembles with the budgets 600 / 900 / 1500 and no prompt embedding, and
// closes the registry before returning. The registry's error is IndexFailure, unchanged.
std::expected<InstructionContext, ContextError> build_instruction_context(std::string_view prompt);

}  // namespace orrivel::instruction_retrieval
