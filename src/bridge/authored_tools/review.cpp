/*
 * Carries an authored tool from display to approval through one mutex-guarded slot that holds the
 * current review. A begin reads the source, puts its hash and a random challenge in the slot and
 * opens the input latch. An approve obtains the authority, takes the review out of the slot,
 * checks it and hands its hash to check_approved_content, which compares it with the file as it is
 * then and writes the ledger. Paths that drop a review empty the slot before they end the pause,
 * because the latch stays set while the slot holds an unexpired review.
 */
#include "bridge/authored_tools/review.h"

#include <mutex>
#include <utility>

#include "bridge/audit.h"
#include "bridge/authored_tools.h"
#include "bridge/clock.h"
#include "bridge/input_halt.h"
#include "bridge/local_tool_broker/core_tools.h"
#include "bridge/local_tool_broker/material_execution.h"
#include "bridge/local_tool_broker/material_proposals.h"
#include "bridge/secure_random.h"
#include "bridge/text.h"
#include "lib/core/commands.h"

namespace orrivel::authored_tools {
namespace {

namespace fsys = std::filesystem;
using SteadyTime = std::chrono::steady_clock::time_point;

// Blank and skipped lines count towards these eight, so a description on the ninth line is not
// found even when the first eight held nothing usable.
constexpr std::size_t kHeaderLinesRead = 8;
constexpr std::size_t kDescriptionChars = 200;
constexpr std::string_view kNoDescription = "(no description in the tool header)";

// What an approval is checked against. Name, origin and hash are fixed when the review begins; the
// expiry is a steady-clock time, so setting the system clock neither lengthens nor shortens the
// challenge's life.
struct ActiveAuthoredReview {
  std::string challenge{};
  std::string name{};
  std::string origin{};
  std::string contentSha256{};
  SteadyTime expiresAt{};
};

struct ReviewSlot {
  std::mutex mutex;
  std::optional<ActiveAuthoredReview> review;
};

// The slot is built on first use and lives as long as the process; callers must lock its mutex
// before they touch the review.
ReviewSlot& active_authored_review() {
  static ReviewSlot slot;
  return slot;
}

std::mutex g_review_seam_mutex;
AuthoredReviewSeam g_review_seam;

// Hands out a copy, so the caller runs the seam's functions with this lock released and keeps one
// set of clocks for the whole operation even if the seam is replaced meanwhile.
AuthoredReviewSeam review_seam() {
  std::lock_guard lock(g_review_seam_mutex);
  return g_review_seam;
}

SteadyTime steady_now(const AuthoredReviewSeam& seam) {
  return seam.steady_clock ? seam.steady_clock() : std::chrono::steady_clock::now();
}
std::uint64_t wall_ms(const AuthoredReviewSeam& seam) { return seam.wall_clock_ms ? seam.wall_clock_ms() : now_ms(); }

// The review's name, hash and challenge as they are now, the slot unchanged.
std::optional<ActiveAuthoredReview> snapshot_review() {
  auto& slot = active_authored_review();
  std::lock_guard lock(slot.mutex);
  return slot.review;
}

// Reads and empties the slot under one lock. Of two approvals racing for the same review, one gets
// it and the other finds nothing and is refused with approval_challenge_required.
std::optional<ActiveAuthoredReview> take_review() {
  auto& slot = active_authored_review();
  std::lock_guard lock(slot.mutex);
  return std::exchange(slot.review, std::nullopt);
}

// Empties the slot only while it still holds the review with this challenge: a review begun since
// is the owner's current one and stays.
void withdraw_review(std::string_view challenge) {
  auto& slot = active_authored_review();
  std::lock_guard lock(slot.mutex);
  // Compares the challenge and not the tool's name, since a second review of the same tool has the
  // same name but a new challenge.
  if (slot.review && slot.review->challenge == challenge) slot.review.reset();
}

// The pause ends unless another review, authored or material, is still open.
void end_authored_pause() { local_tool_broker::end_review_pause(std::nullopt, now_ms()); }

// The error of a failed step, or the audit's when the step's own event could not be written.
ErrorRecord audited_failure(ErrorRecord error, const Status& audited) {
  return audited ? std::move(error) : audited.error();
}

bool starts_with_any(std::string_view s, std::initializer_list<std::string_view> prefixes) {
  for (std::string_view p : prefixes)
    if (s.starts_with(p)) return true;
  return false;
}

}  // namespace

std::string tool_header_description(std::string_view content) {
  // The views rest, line and stripped all point into this string, so it must outlive the loop, and
  // the result is copied out of it.
  const std::string text = text::lossy_utf8(content);
  std::string_view rest = text;
  for (std::size_t read = 0; read < kHeaderLinesRead && !rest.empty(); ++read) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    // A last line without a line feed leaves rest empty, which ends the loop after this pass.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    std::string_view stripped = line;
    const std::size_t first = stripped.find_first_not_of("#/ \t");
    stripped = first == std::string_view::npos ? std::string_view() : stripped.substr(first);
    stripped = text::trim(stripped);
    // The "#!" test looks at the unstripped line because stripping has already taken the "#":
    // "#!/bin/sh" is "!/bin/sh" by now. The other prefixes are matched after stripping, so "# set
    // -e" is skipped just as "set -e" is.
    if (stripped.empty() || line.starts_with("#!") ||
        starts_with_any(stripped, {"orrivel self-healing tool:", "generated_at:", "set -"}))
      continue;
    return std::string(text::cut_scalars(stripped, kDescriptionChars));
  }
  return std::string(kNoDescription);
}

Status audit_tool_step_up(std::string_view kind, std::string_view tool, std::string_view content_sha256,
                          std::string_view reason) {
  AuditEvent event;
  event.kind = std::string(kind);
  // Goes by the kind's ending, so "agent.step_up.expired" is logged as "info" although it too
  // refuses an approval.
  event.severity = kind.ends_with("denied") ? "warn" : "info";
  event.summary = "Authored-tool step-up " + std::string(reason) + " for " + std::string(tool);
  event.surface = "authorization";
  event.details = {{"toolName", std::string(tool)},
                   {"contentSha256", std::string(content_sha256)},
                   {"reason", std::string(reason)}};
  // The writer's message is kept but its kind is replaced, so callers see audit_unavailable for
  // any failed write.
  if (auto appended = audit_log_append(std::move(event)); !appended)
    return fail("audit_unavailable", "authored-tool step-up audit failed: " + appended.error().message);
  return {};
}

// The hash, the description and the ledger entry all come from the single read made here, so they
// cannot describe different versions of the file.
Result<nlohmann::json> check_approved_content(const fsys::path& data_dir, std::string_view name,
                                              std::string_view origin, std::string_view reviewed_sha256) {
  const AuthoredToolFile file = TRY(find_authored_tool(data_dir, name));
  const std::string current = sha256_hex(file.bytes);
  if (current != reviewed_sha256)
    return fail("approval_content_changed",
                std::string(name) + " changed after it was displayed for review (reviewed " +
                    std::string(reviewed_sha256.substr(0, 12)) + ", now " + current.substr(0, 12) +
                    "); start a new review");
  const std::string description = tool_header_description(file.bytes);
  // The ledger keeps whole seconds: 61,999 ms is stored as 61.
  const auto approved_at = static_cast<std::int64_t>(wall_ms(review_seam()) / 1000);
  TRY(change_approval_ledger(data_dir, [&](ApprovalLedger& ledger) {
    ledger.approvals[std::string(name)] = ToolApproval{current, approved_at, description, std::string(origin)};
  }));
  return nlohmann::json{{"approved", true},
                        {"contentSha256", current},
                        {"description", description},
                        {"origin", std::string(origin)},
                        {"path", text::lossy_utf8(file.path.string())},
                        {"tool", std::string(name)}};
}

Result<nlohmann::json> authored_tool_begin_review(std::string_view name, std::optional<std::string_view> origin_arg) {
  const AuthoredReviewSeam seam = review_seam();
  const fsys::path data_dir = TRY(tools_studio_dir());
  const std::string origin(origin_arg.value_or("local"));
  local_tool_broker::take_pending_authored_review(name);
  // Taken before the source is read, so the challenge's lifetime includes the time spent building
  // the payload.
  const SteadyTime began = steady_now(seam);
  // A failure here returns before the slot and the latch are touched, so a review already open
  // stays as it was.
  const ToolReviewPayload payload = TRY(tool_source_for_review(data_dir, name));
  const std::string challenge = random_hex(24);

  nlohmann::json answer = review_payload_json(payload, "state");
  answer["origin"] = origin;
  answer["challenge"] = challenge;
  // Reported in wall-clock seconds, while authored_tool_approve tests the expiry on the steady
  // clock. A wall clock of 1,000,500 ms gives 1000 + 120 = 1120.
  answer["challengeExpiresAtUnix"] = wall_ms(seam) / 1000 + kReviewChallengeLifetime.count();
  {
    // The pause is set with the review, under the lock the shared pause is ended under: set after
    // it, a pause ended meanwhile would leave this review open with the effects running.
    auto& slot = active_authored_review();
    std::lock_guard lock(slot.mutex);
    slot.review = ActiveAuthoredReview{challenge, std::string(name), origin, payload.contentSha256,
                                       began + kReviewChallengeLifetime};
    open_approval_input_latch();
  }
  if (auto audited = audit_tool_step_up("agent.step_up.challenge_issued", name, payload.contentSha256,
                                        "challenge_issued");
      !audited) {
    // The slot is emptied first. With the order reversed, the latch would find an unexpired review
    // still in the slot and stay set, leaving the effects paused for a review that is gone.
    withdraw_review(challenge);
    end_authored_pause();
    return fail(audited.error());
  }
  return answer;
}

Result<nlohmann::json> authored_tool_approve(std::string_view name, std::optional<std::string_view> origin_arg,
                                             std::string_view challenge,
                                             std::optional<std::string_view> confirmation) {
  const AuthoredReviewSeam seam = review_seam();
  const std::string origin(origin_arg.value_or("local"));
  // Only a copy: the review stays in the slot while the authority is obtained, and the copy
  // supplies the tool and hash for the audit events up to the end of the checks.
  const std::optional<ActiveAuthoredReview> start = snapshot_review();
  if (!start) return fail("approval_challenge_required", "begin a fresh authored-tool review before approving");
  const std::string& start_sha = start->contentSha256;
  const std::string kind = local_tool_broker::owner_confirmation_kind(confirmation);

  // Only proof that the owner's account and device are authenticated now; it is not kept.
  auto authority = seam.issue_authority ? seam.issue_authority() : local_tool_authority::issue_local_tool_authority();
  if (!authority) {
    // The write's result is held until the clean-up is done, so a failed audit write cannot skip
    // ending the pause.
    const Status audited = audit_tool_step_up("agent.step_up.denied", start->name, start_sha, authority.error().kind);
    withdraw_review(start->challenge);
    end_authored_pause();
    return fail(audited_failure(authority.error(), audited));
  }
  if (auto audited = audit_tool_step_up("agent.step_up.satisfied", start->name, start_sha, kind); !audited) {
    withdraw_review(start->challenge);
    end_authored_pause();
    return fail(audited.error());
  }

  // Consumed from here on, whatever follows: a challenge is accepted at most once.
  const SteadyTime checked_at = steady_now(seam);
  const std::optional<ActiveAuthoredReview> review = take_review();
  // The first check that fails decides the error. The time was read after the authority exchange,
  // which therefore counts: a review begun at second 0 and answered at 119 has expired if the
  // exchange takes two seconds, and at exactly 120 it has expired too. A latch deadline of 0 fails
  // its check at any wall time.
  std::optional<ErrorRecord> refused;
  if (!review)
    refused = ErrorRecord{"approval_challenge_required", "begin a fresh authored-tool review before approving"};
  else if (!local_tool_broker::challenge_matches(review->challenge, challenge))
    refused = ErrorRecord{"approval_challenge_mismatch",
                          "the approval challenge does not match the active review; begin a new review"};
  else if (!(checked_at < review->expiresAt))
    refused = ErrorRecord{"approval_challenge_expired",
                          "the approval challenge expired; begin a new review and inspect the source again"};
  else if (!(wall_ms(seam) < approval_pending_until()))
    refused = ErrorRecord{"approval_latch_required", "the approval input latch is no longer active; begin a new review"};
  else if (name != review->name || origin != review->origin)
    refused = ErrorRecord{"approval_challenge_mismatch",
                          "the approval challenge is bound to a different tool or origin; begin a new review"};
  if (refused) {
    end_authored_pause();
    const bool expired = refused->kind == "approval_challenge_expired";
    const Status audited = audit_tool_step_up(expired ? "agent.step_up.expired" : "agent.step_up.denied",
                                              start->name, start_sha, refused->kind);
    // The record is moved away here, so its kind has to be read for the event before this line.
    return fail(audited_failure(std::move(*refused), audited));
  }

  const std::string& reviewed_sha = review->contentSha256;
  // Written before the ledger is touched, so an approval whose consumption cannot be recorded is
  // not stored.
  if (auto audited = audit_tool_step_up("agent.step_up.consumed", review->name, reviewed_sha,
                                        "approval_consumed_before_ledger_write");
      !audited) {
    end_authored_pause();
    return fail(audited.error());
  }
  // The lambda gives TRY a place to return to: an error becomes the value of approved instead of
  // leaving the function before the pause is ended.
  Result<nlohmann::json> approved = [&]() -> Result<nlohmann::json> {
    const fsys::path data_dir = TRY(tools_studio_dir());
    return check_approved_content(data_dir, review->name, review->origin, reviewed_sha);
  }();
  end_authored_pause();
  if (!approved) {
    const Status audited = audit_tool_step_up("agent.step_up.denied", review->name, reviewed_sha, approved.error().kind);
    return fail(audited_failure(approved.error(), audited));
  }
  return approved;
}

void authored_tool_end_review() {
  // Taken before the pause ends so that the latch can close. The pause is ended even when no
  // review was there; only the event depends on one.
  const std::optional<ActiveAuthoredReview> ended = take_review();
  end_authored_pause();
  if (ended) (void)audit_tool_step_up("agent.step_up.denied", ended->name, ended->contentSha256, "user_denied");
}

nlohmann::ordered_json authored_tool_pending_reviews() {
  // Made an array explicitly, so an empty table answers [] and not null.
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& [name, origin] : local_tool_broker::pending_authored_reviews())  // a map: byte order
    out.push_back(nlohmann::ordered_json{{"name", name}, {"origin", origin}});
  return out;
}

void close_approval_latch_unless_authored_review_open() {
  // The seam and its clock are read before the slot is locked, which keeps the seam's mutex and
  // functions outside that lock. As in the approval, a review at its exact expiry time no longer
  // counts as open.
  const SteadyTime now = steady_now(review_seam());
  auto& slot = active_authored_review();
  std::lock_guard lock(slot.mutex);
  if (slot.review && now < slot.review->expiresAt) return;
  set_approval_pending_until(0);
}

void set_authored_review_seam(AuthoredReviewSeam seam) {
  // All the members change together, and an operation already under way goes on with the copy it
  // took.
  std::lock_guard lock(g_review_seam_mutex);
  g_review_seam = std::move(seam);
}

void discard_active_authored_review() { (void)take_review(); }

void register_authored_review_commands(commands::CommandRegistry& registry) {
  using commands::Answer;
  using commands::ArgType;
  // Assumes the key is present and holds a string, so it is used only for name and challenge. The
  // view points into args and must not outlive the call.
  auto text = [](const nlohmann::json& args, const char* key) -> std::string_view {
    return args[key].get_ref<const std::string&>();
  };
  auto optional_text = [](const nlohmann::json& args, const char* key) -> std::optional<std::string_view> {
    // An absent, null or non-string value counts as not given; for origin the review functions
    // then use "local".
    if (auto it = args.find(key); it != args.end() && it->is_string()) return it->get_ref<const std::string&>();
    return std::nullopt;
  };
  // Built at run time: every answer's keys in byte order.
  auto sorted = [](const nlohmann::json& value) { return Answer(value); };
  // The handlers capture the helper lambdas by value because they are called after this function
  // has returned.
  registry.add({"authored_tool_begin_review",
                {{"name", ArgType::string}, {"origin", ArgType::string, true}},
                [=](const nlohmann::json& args, const commands::CommandContext&) -> Result<Answer> {
                  return sorted(TRY(authored_tool_begin_review(text(args, "name"), optional_text(args, "origin"))));
                }});
  registry.add({"authored_tool_approve",
                {{"name", ArgType::string},
                 {"origin", ArgType::string, true},
                 {"challenge", ArgType::string},
                 {"confirmation", ArgType::string, true}},
                [=](const nlohmann::json& args, const commands::CommandContext&) -> Result<Answer> {
                  return sorted(TRY(authored_tool_approve(text(args, "name"), optional_text(args, "origin"),
                                                          text(args, "challenge"), optional_text(args, "confirmation"))));
                }});
  registry.add({"authored_tool_end_review", {}, [](const nlohmann::json&, const commands::CommandContext&) {
                  authored_tool_end_review();
                  return commands::CommandResult(Answer());
                }});
  registry.add({"authored_tool_pending_reviews", {}, [](const nlohmann::json&, const commands::CommandContext&) {
                  return commands::CommandResult(authored_tool_pending_reviews());
                }});
}

}  // namespace orrivel::authored_tools
