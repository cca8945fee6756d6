// Commands that exist only in the `invoke` test driver, to exercise the dispatcher itself.
#include <cstdio>
#include <cstdlib>

#include <fcntl.h>
#include <linux/uinput.h>
#include <unistd.h>

#include <array>
#include <cstring>

#include "bridge/adaptation.h"
#include "bridge/agent.h"
#include "bridge/clock.h"
#include "bridge/endpoint_validation.h"
#include "bridge/input_halt.h"
#include "bridge/instruction_registry.h"
#include "bridge/jobs/driver.h"
#include "bridge/legacy_gateway.h"
#include "bridge/librarian.h"
#include "bridge/secure_random.h"
#include "bridge/security_rotation.h"
#include "bridge/email_remote.h"
#include "bridge/teams_remote.h"
#include "bridge/slack_remote.h"
#include "bridge/telegram_remote.h"
#include "bridge/uinput_calls.h"
#include "lib/core/commands.h"

namespace orrivel::testing {

namespace {

// The phase after which the rotation ends the process, as a crash there would.
int g_crash_after = -1;
constexpr int kCrashExit = 75;

void crash_after_phase(RotationPhase reached) {
  if (static_cast<int>(reached) == g_crash_after) ::_exit(kCrashExit);
}

void arm_crash(const nlohmann::json& args) {
  if (args.contains("crashAfter") && !args["crashAfter"].is_null()) {
    g_crash_after = args["crashAfter"].get<int>();
    security_rotation::set_rotation_fault_hook(crash_after_phase);
  }
}

// What the broker's preflight would hand the rotation tool after the owner's approval.
Result<security_rotation::DeviceRotationPreflight> approved_preflight(const nlohmann::json& args) {
  auto identity = load_device_identity();
  if (!identity) return fail(device_identity_unavailable(identity.error()));
  auto latch = TRY(librarian::librarian_rotation_latch());
  security_rotation::DeviceRotationPreflight pf;
  pf.transactionId = args.contains("transactionId") && !args["transactionId"].is_null()
                         ? args["transactionId"].get<std::string>()
                         : uuid_v4();
  pf.tenantId = args["tenantId"].get<std::string>();
  pf.principalId = "owner-principal";
  pf.oldDeviceId = identity->deviceId;
  pf.oldDeviceSha256 = sha256_hex(identity->deviceId);
  pf.latchRecordedAt = latch.value_or(0);
  pf.latchProofSha256 = security_rotation::rotation_latch_proof(latch.value_or(0), identity->deviceId);
  pf.argsSha256 = sha256_hex("{}");
  pf.expiresAtMs = now_ms() + 600'000;
  return pf;
}

nlohmann::ordered_json halt_json() { return halt_state_json(halt_state_snapshot()); }

std::string step_outcome(std::string_view step, bool ok) {
  if (ok) return std::string(step) + " ok";
  const char* name = strerrorname_np(errno);
  return std::string(step) + " failed: " + (name ? name : std::to_string(errno));
}

// What a device creation and one key press ask of the system, in that order, stopping at the
// first failure as the device code does.
nlohmann::json uinput_calls() {
  nlohmann::json steps = nlohmann::json::array();
  auto step = [&](std::string_view name, bool ok) {
    steps.push_back(step_outcome(name, ok));
    return ok;
  };
  if (!step("access", uinput::device_writable())) return {{"steps", steps}};
  const int fd = uinput::open_device(O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (!step("open", fd >= 0)) return {{"steps", steps}};
  if (step("ioctl", uinput::ioctl_int(fd, UI_SET_EVBIT, EV_KEY) == 0)) {
    std::array<std::uint8_t, 24> record{};  // zero time stamp, EV_KEY, KEY_A, pressed
    record[16] = EV_KEY;
    record[18] = KEY_A;
    record[20] = 1;
    step("write", uinput::write_record(fd, record) == static_cast<ssize_t>(record.size()));
  }
  ::close(fd);
  return {{"steps", steps}};
}

}  // namespace

void register_test_commands(commands::CommandRegistry& registry) {
  using commands::ArgSpec;
  using commands::ArgType;
  using nlohmann::json;
  static const commands::RecordSpec kEchoArgs{"EchoArgs", {{"text", ArgType::string}, {"count", ArgType::u32, true}}};
  registry.add({"test_echo",
                {{"text", ArgType::string}, {"limit", ArgType::u32, true}, {"args", ArgType::record, true, &kEchoArgs}},
                [](const json& args, const commands::CommandContext&) -> Result<commands::Answer> { return commands::Answer(args); }});
  // Leaves a marker file in HOME, so a test can tell whether the body ran at all.
  registry.add({"test_touch", {{"name", ArgType::string}, {"size", ArgType::u8}},
                [](const json& args, const commands::CommandContext&) -> Result<commands::Answer> {
                  const char* home = std::getenv("HOME");
                  std::FILE* f = std::fopen((std::string(home ? home : ".") + "/" + args["name"].get<std::string>()).c_str(), "w");
                  if (f) std::fclose(f);
                  return commands::Answer(nullptr);
                }});
  // The rotation tool as the dispatcher would run it; with crashAfter the process ends once that
  // phase is durable. Answers the outcome and the halt state.
  registry.add({"test_rotate_device_identity",
                {{"tenantId", ArgType::string}, {"crashAfter", ArgType::u8, true}, {"transactionId", ArgType::string, true}},
                [](const json& args, const commands::CommandContext&) -> Result<commands::Answer> {
                  arm_crash(args);
                  auto pf = TRY(approved_preflight(args));
                  auto outcome = TRY(security_rotation::rotate_device_identity_tool(pf));
                  commands::Answer answer;
                  answer["outcome"] = rotation_outcome_json(outcome);
                  answer["halt"] = halt_json();
                  return answer;
                }});
  // Start-up recovery in a fresh process; answers the halt state it leaves.
  registry.add({"test_recover_device_rotation", {{"crashAfter", ArgType::u8, true}},
                [](const json& args, const commands::CommandContext&) -> Result<commands::Answer> {
                  arm_crash(args);
                  TRY(security_rotation::recover_device_rotation());
                  commands::Answer answer;
                  answer["halt"] = halt_json();
                  return answer;
                }});
  // One GET through the pinned client as the application sends it (the forms without a network).
  registry.add({"test_pinned_get", {{"url", ArgType::string}},
                [](const json& args, const commands::CommandContext&) -> Result<commands::Answer> {
                  auto lease = acquire_outbound_lease();
                  if (!lease) return fail(lease.error().code, lease.error().message);
                  OutboundRequest request;
                  request.url = args["url"].get<std::string>();
                  OutboundLimits limits;
                  limits.timeout = std::chrono::seconds(10);
                  limits.max_response_body = 1 << 20;
                  limits.max_header_bytes = 32 << 10;
                  limits.max_request_headers = 32;
                  limits.max_response_headers = 64;
                  limits.max_redirects = 3;
                  auto response = send_with_total_deadline(std::move(request), limits, std::move(*lease));
                  if (!response) return fail(response.error().code, response.error().message);
                  return commands::Answer{{"status", response->status}, {"body", response->body}};
                }});
  registry.add({"test_uinput_calls", {},
                [](const json&, const commands::CommandContext&) -> Result<commands::Answer> {
                  return commands::Answer(uinput_calls());
                }});
  // Opens the instruction registry against the current HOME, as a turn's context build does:
  // answers the list and how many upserts of this open wrote.
  registry.add({"test_instruction_registry", {},
                [](const json&, const commands::CommandContext&) -> Result<commands::Answer> {
                  auto opened = TRY(instruction_registry::open_instruction_registry());
                  json records = json::array();
                  for (const auto& r : opened.records)
                    records.push_back({{"id", r.instruction_id},
                                       {"name", r.name},
                                       {"namespace", instruction_registry::namespace_name(r.namespace_)},
                                       {"scope", instruction_registry::scope_name(r.scope)},
                                       {"trust", static_cast<int>(r.trust)},
                                       {"provenance", instruction_registry::provenance_json(r.provenance)},
                                       {"contentHash", r.content_hash}});
                  return commands::Answer{{"records", records}, {"written", opened.rows_written}};
                }});
  registry.add({"test_fail", {{"kind", ArgType::string}, {"message", ArgType::string}},
                [](const json& args, const commands::CommandContext&) -> Result<commands::Answer> {
                  return fail(args["kind"].get<std::string>(), args["message"].get<std::string>());
                }});
  // The Teams loop on this thread for `cycles` cycles, its pauses recorded instead of slept.
  registry.add({"test_teams_poll", {{"cycles", ArgType::u32}},
                [](const json& args, const commands::CommandContext&) -> Result<commands::Answer> {
                  return commands::Answer(
                      poll_pacing::run_json(TRY(teams_remote::run_teams_poll(args["cycles"].get<std::uint32_t>()))));
                }});
  // The e-mail-in loop on this thread for `cycles` cycles, its pauses recorded instead of slept.
  registry.add({"test_email_in_poll", {{"cycles", ArgType::u32}},
                [](const json& args, const commands::CommandContext&) -> Result<commands::Answer> {
                  return commands::Answer(poll_pacing::run_json(
                      TRY(email_remote::run_email_in_poll(args["cycles"].get<std::uint32_t>()))));
                }});
  // The Slack poller's own body on this thread for at most `cycles` cycles, its pauses recorded
  // instead of slept.
  registry.add({"test_slack_poll", {{"cycles", ArgType::u32}},
                [](const json& args, const commands::CommandContext&) -> Result<commands::Answer> {
                  return commands::Answer(poll_pacing::run_json(
                      slack_remote::slack_poller(poll_pacing::recorded(args["cycles"].get<std::uint32_t>()))));
                }});
  // The Telegram poller's own body on this thread for at most `cycles` cycles, its pauses recorded
  // instead of slept.
  registry.add({"test_telegram_poll", {{"cycles", ArgType::u32}},
                [](const json& args, const commands::CommandContext&) -> Result<commands::Answer> {
                  return commands::Answer(poll_pacing::run_json(
                      telegram_remote::telegram_poller(poll_pacing::recorded(args["cycles"].get<std::uint32_t>()))));
                }});
  // The start-up containment task on this thread; answers whether it left the Telegram poller
  // started.
  registry.add({"test_startup_containment", {},
                [](const json&, const commands::CommandContext&) -> Result<commands::Answer> {
                  legacy_gateway::run_startup_containment();
                  return commands::Answer{{"pollerStarted", telegram_remote::telegram_poller_running()}};
                }});
  // One adaptation pass now, with the line the set-up's task would write.
  registry.add({"test_adaptation_pass", {}, [](const json&, const commands::CommandContext&) -> Result<commands::Answer> {
                  adaptation::run_adaptation_miner();
                  return commands::Answer(nullptr);
                }});
  // jobs_run with a fixed account token in place of the credential store and, given stepReply,
  // an agent-session backend that answers every step turn with it.
  static const commands::RecordSpec kTestRunArgs{"RunArgs",
                                                 {{"job_id", ArgType::string}, {"max_turns", ArgType::u32, true}}};
  registry.add({"test_jobs_run",
                {{"args", ArgType::record, false, &kTestRunArgs},
                 {"token", ArgType::string},
                 {"stepReply", ArgType::string, true}},
                [](const json& args, const commands::CommandContext&) -> Result<commands::Answer> {
                  if (args.contains("stepReply") && !args["stepReply"].is_null()) {
                    agent::set_agent_session_backend(
                        [reply = args["stepReply"].get<std::string>()](const agent::TurnRequest& request)
                            -> agent::AgentResult<agent::AgentTurnResult> {
                          agent::AgentTurnResult result;
                          result.text = reply;
                          result.session_id = request.session_id;
                          return result;
                        });
                  }
                  CredentialSource token = [t = args["token"].get<std::string>()]()
                      -> std::expected<TenantCredential, WizardError> { return TenantCredential{"tenant-test", t}; };
                  auto outcome = jobs::run_job_iterations(args["args"]["job_id"].get<std::string>(),
                                                          jobs::run_max_turns(args["args"]), token);
                  agent::set_agent_session_backend({});
                  return commands::Answer(jobs::iteration_outcome_json(TRY(std::move(outcome))));
                }});
}

}  // namespace orrivel::testing
