// The community submission of one authored skill through curl.
#include <chrono>
#include <cstdlib>

#include "bridge/billing.h"
#include "bridge/clock.h"
#include "bridge/json_strict.h"
#include "bridge/process.h"
#include "bridge/skill_authoring.h"
#include "bridge/skill_authoring/internal.h"
#include "bridge/text.h"

namespace orrivel::skill_authoring {
namespace {

namespace stdfs = std::filesystem;
using Json = nlohmann::json;

constexpr std::string_view kCurlTimeLimit = "20";
// curl ends itself at its own limit; this only guards against one that hangs past it.
constexpr std::chrono::seconds kRunGuard{30};
constexpr std::size_t kCaptureBytes = 64 * 1024;
constexpr std::string_view kCurlStartPrefix = "could not start curl: ";

Result<std::string> submission_endpoint() {
  if (const char* value = std::getenv(std::string(kSubmissionEndpointVariable).c_str());
      value && text::is_valid_utf8(value))
    return std::string(value);
  return TRY(maker_service_origin()) + std::string(kSubmissionPath);
}

// Keys in byte order at both levels: nlohmann::json keeps its members sorted.
std::string submission_body(const SkillSpec& spec, const std::string& source) {
  Json body = Json::object();
  body["schemaVersion"] = 1;
  body["source"] = source;
  body["spec"] = Json::parse(json::dump_compact(spec_json(spec)));
  return json::dump_compact(body);
}

Status send(const std::string& endpoint, std::string body) {
  process::RunOptions options;
  // "--fail": a reply of 400 or more is not a delivered submission.
  options.argv = {"curl", "-sS", "--fail", "-X", "POST", "-H", "Content-Type: application/json",
                  "--max-time", std::string(kCurlTimeLimit), "--data-binary", "@-", "--globoff", endpoint};
  options.inherit_env = true;
  options.stdin_data = std::move(body);
  options.stdout_capture.head = kCaptureBytes;
  options.stderr_capture.head = kCaptureBytes;
  options.timeout = kRunGuard;
  auto run = process::run(options);
  if (!run) {
    const ErrorRecord& error = run.error();
    if (error.kind == "io_error" || error.kind == "termination_failed") return fail(io_error("wait curl: " + error.message));
    std::string_view message = error.message;
    if (message.starts_with(kCurlStartPrefix)) message.remove_prefix(kCurlStartPrefix.size());
    return fail(io_error("curl spawn: " + std::string(message)));
  }
  if (run->exit_code != 0)
    return fail(io_error("submit curl exit " + text::debug_option(run->exit_code) + ": " +
                         std::string(text::trim(text::lossy_utf8(run->err.bytes)))));
  if (run->stdin_error) return fail(io_error("write body: " + *run->stdin_error));
  return {};
}

}  // namespace

Result<SubmissionReceipt> submit_to_community(std::string_view skill_id) {
  stdfs::path skills = TRY(skills_dir());
  SkillRecord record = TRY(load_authored_skill(skills, skill_id));
  if (!record.state.shareWithCommunity) return fail(invalid_error("skill has not been opted-in for community sharing"));
  if (record.state.smokePassed != true) return fail(invalid_error("smoke test must pass before submission"));
  std::string source = TRY(read_skill_source(skills, skill_id));
  std::string endpoint = TRY(submission_endpoint());
  TRY(send(endpoint, submission_body(record.spec, source)));

  // The exchange took up to 20 s without the lock: the state is read again so that a change made
  // meanwhile (the opt-in, a smoke result) is not undone.
  StoreLock lock(skill_store_lock());
  SkillRecord current = TRY(load_authored_skill(skills, skill_id));
  current.state.status = SkillStatus::submitted;
  current.state.submittedAt = now_secs();
  TRY(write_skill_state_locked(skills, current.state, lock));
  return SubmissionReceipt{std::string(skill_id), *current.state.submittedAt};
}

}  // namespace orrivel::skill_authoring
