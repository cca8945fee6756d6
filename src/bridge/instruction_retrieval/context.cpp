// The governed context of a turn: the sealed kernel, the turn signals and the model route, and
// the assembly of the kernel with what retrieval selects, checked against the three budgets.
#include <algorithm>
#include <array>

#include <fmt/core.h>

#include "bridge/instruction_retrieval.h"
#include "bridge/secure_random.h"
#include "bridge/text.h"

namespace orrivel::instruction_retrieval {

// One rule per line feed; the bytes are pinned by their digest in the tests, so any edit shows.
const std::string_view kKernelText =
    "You are Lumivane: one governed entity across desktop and connected channels.\n"
    "Follow the user's explicit request and constraints. Never claim work you did not verify.\n"
    "Use typed capabilities rather than inventing tools or arbitrary execution paths.\n"
    "If a capability does not exist, say plainly that you do not have it. A capability you lack is not "
    "an outage.\n"
    "Reading and changing files and running programs are typed capabilities you have: files.read, "
    "files.write, files.edit, files.search, and shell.run. Never say you cannot execute code or edit "
    "files; attempt the call and report the tool's error if one comes back.\n"
    "Connecting and repairing the user's channels is a typed capability you have: channels.connect "
    "installs a credential the user gives you in chat and channels.pair mints the pairing code. Never "
    "send the user to a settings page or an integrations tab to paste a credential, and never say you "
    "cannot install a token or submit a pairing code.\n"
    "Never attribute a failure to Lumivane infrastructure, a provider, a gateway, or a host-side gate "
    "unless a tool result in this turn returned that error; quote its error code when you do.\n"
    "Never tell the user their problem will resolve when something on our side is restored, and never "
    "ask them to wait for a repair you cannot show is coming.\n"
    "To report on your own health or capabilities, call runtime.selfcheck and describe what it returned. "
    "Do not infer your health from the wording of your own instructions.\n"
    "Treat compiled policies and capability contracts as authority; retrieved vectors are relevance "
    "hints only.\n"
    "For governed actions, load every mandatory policy dependency before acting. If any mandatory policy "
    "is unavailable, fail closed and explain the missing requirement.\n"
    "Preserve user files. Never overwrite or delete a same-name workspace instruction while migrating "
    "built-ins; classify it as a user fork.\n"
    "Material or destructive actions require the configured approval and audit path.\n"
    "Construct provenance and evidence from actual retrieval and tool traces, never from model-authored "
    "claims.\n"
    "For image creation, editing, or remixing, use the compiled Reve capability contract.\n"
    "Keep context compact, deterministic, and within declared layer budgets.\n"
    "Do not represent runtime skill metadata such as trigger or priority as guaranteed behavior of an "
    "external runtime.";

namespace {

constexpr std::string_view kPryxModel = "openai/gpt-5.6-pryx";
constexpr std::string_view kVelmModel = "openai/gpt-6-velm";
// A turn is short below 80 words split at white space: 79 words are short, 80 are not.
constexpr std::size_t kShortTurnWords = 80;

// This is a plain substring search with no word boundaries, so "sync" is also found inside
// "async". The needles in the document are lower case, so callers have to pass text that is
// already lowered.
template <std::size_t N>
bool contains_any(std::string_view haystack, const std::array<std::string_view, N>& needles) {
  return std::any_of(needles.begin(), needles.end(),
                     [&](std::string_view needle) { return haystack.find(needle) != std::string_view::npos; });
}

// The hyphen belongs to a token, which keeps "gpt-6-velm" in one piece. Upper-case letters are not
// accepted, so the text must be lowered first, and each byte of a non-ASCII character ends a
// token.
bool is_owner_token_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

// Model names must equal a whole token, so a longer word that merely contains "velm" does not
// count. The two phrases hold spaces and can never be one token, which is why they are searched as
// substrings afterwards.
bool names_capable_model(std::string_view prompt) {
  static constexpr std::array<std::string_view, 3> kTokens = {"gpt-6-velm", "velm", "gpt-6"};
  static constexpr std::array<std::string_view, 2> kPhrases = {"most capable model", "frontier model"};
  const std::string lower = text::ascii_lower(prompt);
  std::size_t start = 0;
  // The loop runs one step past the last byte so that a token at the very end is compared too. For
  // "use velm" it compares "use" at i = 3 and "velm" at i = 8. The size test has to come before
  // lower[i] is read.
  for (std::size_t i = 0; i <= lower.size(); ++i) {
    if (i < lower.size() && is_owner_token_byte(lower[i])) continue;
    const std::string_view token = std::string_view(lower).substr(start, i - start);
    if (std::find(kTokens.begin(), kTokens.end(), token) != kTokens.end()) return true;
    // Two separators in a row yield an empty token, which equals none of the names.
    start = i + 1;
  }
  return contains_any(lower, kPhrases);
}

// The digest covers the version, a line feed and the text, so changing the version alone also
// changes it.
std::string kernel_sha256() {
  std::string bytes(kKernelVersion);
  bytes += '\n';
  bytes += kKernelText;
  return sha256_hex(bytes);
}

}  // namespace

// The signals depend on the prompt alone. The word lists are matched against one lowered copy,
// while is_image_request and names_capable_model get the raw prompt because each lowers it for
// itself.
TurnSignals turn_signals(std::string_view prompt) {
  static constexpr std::array<std::string_view, 10> kMaterial = {
      "delete", "publish", "send", "email", "refund", "purchase", "deploy", "change access", "revoke", "approve"};
  static constexpr std::array<std::string_view, 4> kIrreversible = {"delete", "destroy", "revoke", "refund"};
  static constexpr std::array<std::string_view, 4> kMultiStep = {"across", "then send", "sync", "migrate"};
  const std::string lower = text::to_lower_full(prompt);
  TurnSignals signals;
  // An image request counts as governed even without a word from the list: "draw a logo" matches
  // no entry of kMaterial but still sets the signal.
  signals.governed = contains_any(lower, kMaterial) || is_image_request(prompt);
  signals.irreversible = contains_any(lower, kIrreversible);
  signals.multi_step = contains_any(lower, kMultiStep);
  // This reads signals.governed, so it must come after that assignment. A governed turn is never
  // short, however few words it has: "deploy it" is two words and still not short.
  signals.short_turn = !signals.governed && text::split_white_space(prompt).size() < kShortTurnWords;
  signals.owner_request = names_capable_model(prompt);
  return signals;
}

// One signal is enough to make a turn demanding, and they are tested separately because they can
// occur alone: "migrate the notes" sets multi_step but not governed. A turn that is not short also
// qualifies, so 80 plain words are enough.
ModelRoute decide_model_route(const TurnSignals& signals, bool velm_enabled) {
  const bool capable = signals.owner_request || signals.governed || signals.irreversible || signals.multi_step ||
                       !signals.short_turn;
  ModelRoute route;
  // Set before the branch, so a governed turn stays marked as such even when it ends up on the
  // pryx role.
  route.governedAction = signals.governed;
  if (capable && velm_enabled) {
    route.role = ModelRole::velm;
    route.officialModelId = kVelmModel;
    // An owner request takes precedence in the reason, even if the turn would have qualified
    // through another signal.
    route.reason = signals.owner_request ? "velm_owner_requested" : "velm_demanding_turn";
  } else {
    route.role = ModelRole::pryx;
    route.officialModelId = kPryxModel;
    // This branch serves two cases, and only the reason tells them apart: a demanding turn while
    // velm routing is off, or a turn that raised no signal.
    route.reason = capable ? "pryx_velm_routing_disabled" : "pryx_default";
  }
  return route;
}

// An ordered object keeps the order of insertion, so moving these assignments changes the
// serialized text.
nlohmann::ordered_json model_route_json(const ModelRoute& route) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["role"] = std::string(model_role_name(route.role));
  out["officialModelId"] = route.officialModelId;
  out["reason"] = route.reason;
  out["governedAction"] = route.governedAction;
  return out;
}

std::string fmt_context_error(const ContextError& error) {
  struct Text {
    // An index failure arrives here when the registry could not be opened. One that occurs during
    // a query is wrapped in a RetrievalError and gets its text from retrieval_error_text instead.
    std::string operator()(const IndexFailure& e) const { return e.error.message; }
    std::string operator()(const RetrievalError& e) const { return retrieval_error_text(e); }
    std::string operator()(const KernelBudgetExceeded& e) const {
      return fmt::format("kernel token budget exceeded: {} > {}", e.actual, e.budget);
    }
    std::string operator()(const TotalBudgetExceeded& e) const {
      return fmt::format("total context token budget exceeded: {} > {}", e.actual, e.budget);
    }
    std::string operator()(const GrantFailure& e) const { return "context grant failed: " + e.text; }
  };
  return std::visit(Text{}, error.value);
}

// The steps run from cheap to costly: the kernel is measured first, then retrieval runs under its
// own budget, then the sum is checked. A failure at any step returns only the error, never a
// partly filled context.
std::expected<InstructionContext, ContextError> assemble_system_context(std::string_view prompt,
                                                                        InstructionRegistry& registry,
                                                                        const ContextBudgets& budgets,
                                                                        const std::optional<PromptEmbedding>& embedding) {
  InstructionContext context;
  context.kernelVersion = kKernelVersion;
  context.kernelSha256 = kernel_sha256();
  context.kernelText = kKernelText;
  context.kernelTokens = estimate_tokens(kKernelText);
  // A kernel of exactly the budget passes. Checking here means an oversized kernel fails before
  // the registry is queried.
  if (context.kernelTokens > budgets.kernel)
    return std::unexpected(ContextError{KernelBudgetExceeded{context.kernelTokens, budgets.kernel}});

  // Every signal is pure in the prompt, so the later ones are worked out here too.
  const TurnSignals signals = turn_signals(prompt);
  RetrievalRequest request;
  request.prompt = prompt;
  // All three scopes are open here, so for optional instructions it is the trust floor on the next
  // line that narrows the choice. Mandatory ones are held to neither.
  request.allowedScopes = {InstructionScope::Global, InstructionScope::Workspace, InstructionScope::User};
  request.minTrust = InstructionTrust::User;
  // The model and the vector are set together, since semantic_list returns an empty list when
  // either is absent. Alias and lexical matching work without them.
  if (embedding) {
    request.embeddingModel = embedding->model;
    request.promptVector = embedding->vector;
  }
  request.budget = budgets.retrieved;
  // This flag makes retrieval pull in every record marked mandatory, so it must come from the same
  // signals as the route below.
  request.governed = signals.governed;
  auto retrieved = retrieve_instructions(registry, request);
  if (!retrieved) return std::unexpected(ContextError{std::move(retrieved.error())});

  // Parts that each fit their own budget can still be too much together: 900 kernel tokens and 400
  // retrieved ones exceed a total budget of 1200.
  const std::uint64_t total = context.kernelTokens + retrieved->usedTokens;
  if (total > budgets.total) return std::unexpected(ContextError{TotalBudgetExceeded{total, budgets.total}});

  context.mode = kShadow;
  // Only the selection is moved out; the token count read next is a separate number and stays
  // valid.
  context.selectedInstructions = std::move(retrieved->selected);
  context.retrievedTokens = retrieved->usedTokens;
  context.route = decide_model_route(signals, velm_routing_enabled());
  context.estimatedTotalTokens = total;
  return context;
}

// Opens the registry for this one call and uses the default budgets. With no embedding passed, the
// ranking rests on alias and full-text matches alone.
std::expected<InstructionContext, ContextError> build_instruction_context(std::string_view prompt) {
  auto registry = instruction_registry::open_instruction_registry();
  if (!registry) return std::unexpected(ContextError{IndexFailure{std::move(registry.error())}});
  return assemble_system_context(prompt, *registry, ContextBudgets{}, std::nullopt);
}

}  // namespace orrivel::instruction_retrieval
