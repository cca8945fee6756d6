// The owner's review of an authored tool and its approval by step-up, bound to the exact bytes the
// owner saw: beginning a review shows the tool's source with a one-time challenge (valid 120 s)
// and pauses the agent's effects; the approval re-authenticates the owner with a fresh local tool
// authority, consumes and checks the challenge, re-reads the tool and records it in the approval
// ledger; ending a review refuses it. Every step is a step-up audit event.
//
// One review is active per process (the slot below); a new begin replaces it silently. The pause
// is the effect gate's approval-pending deadline, shared with the material reviews: an authored
// review ends it only through local_tool_broker::end_review_pause, which keeps it while a material
// card or the review in the slot is still live, so that ending one review never lifts the pause of
// another that the owner is still being asked about. The slot and the pending-review table
// (core_tools.h) each have their own lock; neither is held with the other nor across an audit
// write or the authority's exchange. The material table's lock may be taken before the slot's,
// never the other way round.
//
// On this platform the tenant credential store refuses every request, so every approval ends at
// the authority with credential_unavailable; the test tree supplies one through the seam below.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "bridge/error.h"
#include "bridge/local_tool_authority.h"

namespace orrivel::commands {
class CommandRegistry;
}

namespace orrivel::authored_tools {

inline constexpr std::chrono::seconds kReviewChallengeLifetime{120};

// Errors, kind / message (besides those passed on: find_authored_tool's, the ledger's, the
// authority's, and the audit's):
//   approval_challenge_required / "begin a fresh authored-tool review before approving"
//   approval_challenge_mismatch / "the approval challenge does not match the active review; begin a new review"
//   approval_challenge_expired  / "the approval challenge expired; begin a new review and inspect the source again"
//   approval_latch_required     / "the approval input latch is no longer active; begin a new review"
//   approval_challenge_mismatch / "the approval challenge is bound to a different tool or origin; begin a new review"
//   approval_content_changed    / "<name> changed after it was displayed for review (reviewed <12 hex>, now
//                                  <12 hex>); start a new review"
//   audit_unavailable           / "authored-tool step-up audit failed: " + the audit writer's error

// The description an approval records: the first of the tool's first 8 lines (a carriage return
// before the line feed dropped) that, with its leading "#", "/", blanks and tabs removed and then
// trimmed, is not empty, is not an interpreter line ("#!") and is not the generated header's marker,
// "generated_at:" or "set -" line; its first 200 characters. Else "(no description in the tool
// header)". Bytes that are not UTF-8 are read replaced.
std::string tool_header_description(std::string_view content);

// One "agent.step_up.*" audit event: severity "warn" for a kind ending in "denied", else "info";
// summary "Authored-tool step-up <reason> for <tool>"; surface "authorization"; details
// {toolName, contentSha256, reason}.
Status audit_tool_step_up(std::string_view kind, std::string_view tool, std::string_view content_sha256,
                          std::string_view reason);

// Re-reads the tool and, when its bytes still hash to `reviewed_sha256`, records the approval
// (replacing any earlier one) through change_approval_ledger. Gives {approved: true,
// contentSha256, description, origin, path, tool}. A tool that changed leaves the ledger as it was.
Result<nlohmann::json> check_approved_content(const std::filesystem::path& data_dir, std::string_view name,
                                              std::string_view origin, std::string_view reviewed_sha256);

// The review payload ({bytes, contentSha256, path, source, state, tool}) with origin ("local" when
// none), challenge and challengeExpiresAtUnix. The tool's pending entry is removed first, whatever
// follows. A payload error changes nothing else. When the challenge_issued event cannot be written
// the review is withdrawn again (unless a later begin replaced it) and the pause ends with it.
Result<nlohmann::json> authored_tool_begin_review(std::string_view name, std::optional<std::string_view> origin);

// The approval of the active review; see the errors above. Without an active review it fails at
// once, unaudited, changing nothing. From the authority on, every outcome ends the review's pause;
// the slot is emptied only of this approval's own review, so a begin that ran meanwhile stays.
Result<nlohmann::json> authored_tool_approve(std::string_view name, std::optional<std::string_view> origin,
                                             std::string_view challenge, std::optional<std::string_view> confirmation);

// Ends the active review without approval: the slot emptied, the pause ended (unless a material
// card is live), and when a review was there its "denied"/"user_denied" event (a failed write is
// dropped). Never fails.
void authored_tool_end_review();

// [{name, origin}, ...] of the pending-review table, names in byte order.
nlohmann::ordered_json authored_tool_pending_reviews();

// Under the slot's lock: sets the approval-pending deadline to 0 unless the slot holds a review
// whose challenge has not expired. What end_review_pause ends the pause with.
void close_approval_latch_unless_authored_review_open();

// What the review uses in place of the control plane's authority and its two clocks (the steady
// one for the challenge's lifetime, the wall clock in ms for the latch, the challenge's Unix
// expiry and the approval's time); an empty member keeps the application's own. Only the test tree
// sets it.
struct AuthoredReviewSeam {
  std::function<Result<local_tool_authority::LocalToolAuthority>()> issue_authority{};
  std::function<std::chrono::steady_clock::time_point()> steady_clock{};
  std::function<std::uint64_t()> wall_clock_ms{};
};
void set_authored_review_seam(AuthoredReviewSeam seam);

// Empties the slot without an event or any change of the pause: for a test that starts afresh.
void discard_active_authored_review();

// authored_tool_begin_review, authored_tool_approve, authored_tool_end_review and
// authored_tool_pending_reviews; failures answer {kind, message}.
void register_authored_review_commands(commands::CommandRegistry& registry);

}  // namespace orrivel::authored_tools
