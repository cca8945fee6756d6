// The candidate upload: the sharing switch, the seven-day cadence and one curl exchange.
#include <charconv>
#include <chrono>

#include "bridge/audit.h"
#include "bridge/billing.h"
#include "bridge/clock.h"
#include "bridge/json_strict.h"
#include "bridge/process.h"
#include "bridge/skills.h"
#include "bridge/text.h"

namespace orrivel::skills {
namespace {

using Json = nlohmann::json;
using skill_authoring::ProposeCandidateArgs;

constexpr std::string_view kStatusMarker = "\n__HTTP_STATUS__:";
constexpr std::size_t kShortestTestedProposal = 20;
// curl ends itself at --max-time; the guard only catches one that hangs past it.
constexpr std::chrono::seconds kUploadRunGuard{30};
constexpr std::size_t kReplyCaptureBytes = 1 << 20;
constexpr std::string_view kStartFailurePrefix = "could not start curl: ";

// A decimal integer with an optional sign and at least one digit, nothing else.
template <class T>
std::optional<T> signed_decimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return std::nullopt;
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::int64_t> proposal_time(std::string_view text) {
  if (text.size() < kShortestTestedProposal) return std::nullopt;
  // A field boundary inside a multi-byte character makes the field invalid UTF-8: no limit.
  auto field = [&](std::size_t at, std::size_t length) -> std::optional<std::int64_t> {
    std::string_view piece = text.substr(at, length);
    if (!text::is_valid_utf8(piece)) return std::nullopt;
    return signed_decimal<std::int64_t>(piece);
  };
  auto year = field(0, 4), month = field(5, 2), day = field(8, 2);
  auto hour = field(11, 2), minute = field(14, 2), second = field(17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  // Two-byte fields always fit; the month and day wrap as an unsigned 32-bit value would.
  const std::int64_t days =
      days_from_civil(*year, static_cast<std::uint32_t>(*month), static_cast<std::uint32_t>(*day));
  return days * 86'400 + *hour * 3'600 + *minute * 60 + *second;
}

CandidateUploadOutcome skipped(std::string action) {
  CandidateUploadOutcome outcome;
  outcome.action = std::move(action);
  return outcome;
}

// curl speaks file://, dict:// and plain http:// as readily as https://: a caller's URL could read
// a local file back as the reply or send the body and the source id in the clear.
Status check_ingest_url(const ProposeCandidateArgs& candidate) {
  if (candidate.ingestUrl && !text::ascii_lower(candidate.ingestUrl->substr(0, 8)).starts_with("https://"))
    return fail(invalid_error("ingestUrl must be an https:// URL"));
  return {};
}

Result<std::string> ingest_endpoint(const ProposeCandidateArgs& candidate) {
  if (candidate.ingestUrl) return *candidate.ingestUrl;
  return TRY(maker_service_origin()) + std::string(kIngestPath);
}

// Members in byte order: nlohmann::json keeps them sorted.
std::string candidate_body(const ProposeCandidateArgs& candidate, const std::string& source_user_id) {
  Json body = Json::object();
  body["allowedTools"] = candidate.allowedTools.value_or(std::vector<std::string>{});
  body["appVersion"] = app_version;
  body["content"] = candidate.content;
  body["description"] = candidate.description;
  body["kind"] = candidate.kind;
  body["name"] = candidate.name;
  body["sourceUserId"] = source_user_id;
  return json::dump_compact(body);
}

Result<std::string> post_with_curl(const std::string& endpoint, std::string body) {
  process::RunOptions options;
  // "--url" makes curl take the endpoint as the URL even when it begins with a hyphen; "--proto"
  // keeps curl itself to https, whatever the URL's text let through; "--globoff" keeps the text
  // one literal URL, where braces and brackets would otherwise make curl post to each expansion.
  options.argv = {"curl",       "-sS", "-X",        "POST", "-H",      "Content-Type: application/json",
                  "-w",         std::string(kStatusMarker) + "%{http_code}",
                  "--max-time", "15",  "--data-binary", "@-", "--proto", "=https", "--globoff", "--url", endpoint};
  options.inherit_env = true;
  options.stdin_data = std::move(body);
  options.stdout_capture.head = kReplyCaptureBytes;
  options.stderr_capture.head = kReplyCaptureBytes;
  options.timeout = kUploadRunGuard;
  auto run = process::run(options);
  if (!run) {
    const ErrorRecord& error = run.error();
    std::string_view message = error.message;
    if (message.starts_with(kStartFailurePrefix)) {
      message.remove_prefix(kStartFailurePrefix.size());
      return fail(network_error("curl spawn: " + std::string(message)));
    }
    return fail(network_error("wait: " + error.message));
  }
  if (run->stdin_error) return fail(network_error("write body: " + *run->stdin_error));
  if (run->exit_code != 0)
    return fail(network_error("curl exit " + text::debug_option(run->exit_code) + ": " +
                              std::string(text::trim(text::lossy_utf8(run->err.bytes)))));
  return text::lossy_utf8(run->out.bytes);
}

std::uint16_t status_of(std::string_view text) {
  text = text::trim(text);
  return signed_decimal<std::uint16_t>(text).value_or(0);
}

// The write-back after an accepted proposal: read again under the lock, so a settings change made
// while the request was in flight stays, and only the proposal time is set.
Status record_proposal(std::int64_t now) {
  std::lock_guard lock(sharing_lock());
  SkillSettings settings = TRY(read_skill_settings());
  settings.lastProposalAt = format_iso8601_secs(now);
  return write_skill_settings(settings);
}

}  // namespace

bool cadence_skips(const std::optional<std::string>& last_proposal_at, std::int64_t now) {
  if (!last_proposal_at) return false;
  auto proposed = proposal_time(*last_proposal_at);
  if (!proposed) return false;
  // Four-digit years keep both times far inside 64 bits.
  return now - *proposed <= kProposalCadenceSecs - 1;
}

Result<CandidateUploadOutcome> upload_skill_candidate(const ProposeCandidateArgs& candidate, std::int64_t now) {
  const SkillSettings settings = TRY(read_skill_settings());
  if (!settings.shareEnabled) return skipped("skipped_disabled");
  if (cadence_skips(settings.lastProposalAt, now)) return skipped("skipped_cadence");
  TRY(check_ingest_url(candidate));
  const SourceIdRecord source = TRY(ensure_source_id());
  const std::string endpoint = TRY(ingest_endpoint(candidate));
  const std::string output = TRY(post_with_curl(endpoint, candidate_body(candidate, source.sourceUserId)));

  std::string_view reply = output;
  std::uint16_t status = 0;
  if (std::size_t at = reply.rfind(kStatusMarker); at != std::string_view::npos) {
    status = status_of(reply.substr(at + kStatusMarker.size()));
    reply = reply.substr(0, at);
  }
  json::ParseOptions lenient;
  lenient.refuse_duplicate_keys = false;
  auto value = json::parse_strict_ordered(reply, lenient);
  if (!value) return fail(network_error("ingest response not json: " + value.error().message));

  CandidateUploadOutcome outcome;
  outcome.action = "unknown";
  if (value->is_object()) {
    if (auto it = value->find("action"); it != value->end() && it->is_string()) outcome.action = it->get<std::string>();
    if (auto it = value->find("submissionId"); it != value->end() && it->is_string())
      outcome.submissionId = it->get<std::string>();
    if (auto it = value->find("findings"); it != value->end()) outcome.findings = *it;
  }
  if (status >= 200 && status <= 299) {
    if (outcome.action == "ship" || outcome.action == "drop") TRY(record_proposal(now));
  } else {
    outcome.error = "ingest http " + std::to_string(status);
  }
  return outcome;
}

Result<CandidateUploadOutcome> upload_skill_candidate(const ProposeCandidateArgs& candidate) {
  return upload_skill_candidate(candidate, static_cast<std::int64_t>(now_secs()));
}

nlohmann::ordered_json outcome_json(const CandidateUploadOutcome& outcome) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["action"] = outcome.action;
  out["submissionId"] = outcome.submissionId ? nlohmann::ordered_json(*outcome.submissionId) : nullptr;
  out["findings"] = outcome.findings ? *outcome.findings : nlohmann::ordered_json(nullptr);
  out["error"] = outcome.error ? nlohmann::ordered_json(*outcome.error) : nullptr;
  return out;
}

}  // namespace orrivel::skills
