// Commands that exist only in the `invoke` test driver, to exercise the dispatcher itself.
#include <cstdio>
#include <cstdlib>

#include <unistd.h>

#include "bridge/clock.h"
#include "bridge/input_halt.h"
#include "bridge/librarian.h"
#include "bridge/secure_random.h"
#include "bridge/security_rotation.h"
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
  registry.add({"test_fail", {{"kind", ArgType::string}, {"message", ArgType::string}},
                [](const json& args, const commands::CommandContext&) -> Result<commands::Answer> {
                  return fail(args["kind"].get<std::string>(), args["message"].get<std::string>());
                }});
}

}  // namespace orrivel::testing
