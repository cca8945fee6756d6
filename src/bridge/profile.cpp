/*
 * Turns the stored JSON profile into a Profile and back, and answers the two commands that read
 * and save it. Reading goes from path to bounded read to strict parse to checked members, and a
 * failure at any step ends in the default Profile. Saving goes through update_profile, which holds
 * one mutex over load, edit and write. A direct call to write_profile takes no lock.
 */
#include "bridge/profile.h"

#include <cstdio>
#include <mutex>

#include "bridge/clock.h"
#include "bridge/fsutil.h"
#include "bridge/json_strict.h"
#include "bridge/paths.h"
#include "lib/core/commands.h"

namespace orrivel {
namespace {

// 1 << 20 is 1,048,576 bytes (1 MiB), the bound load_profile gives to its read.
constexpr uint64_t kMaxProfileBytes = 1 << 20;

// An absent member and an explicit null both give the fallback, while another type is an error. An
// empty string counts as present: "name": "" yields "", not the fallback.
Result<std::string> string_member(const nlohmann::json& obj, const char* key, std::string fallback) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return fallback;
  if (!it->is_string()) return fail(parse_error(std::string("profile member `") + key + "` is not a string"));
  return it->get<std::string>();
}

Result<std::optional<std::string>> optional_string_member(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) return fail(parse_error(std::string("profile member `") + key + "` is not a string"));
  return std::optional<std::string>(it->get<std::string>());
}

// The pointer refers either into `obj`, which must outlive its use, or to the static empty object.
// That object lets the caller look up members of a missing section as usual and get their
// fallbacks.
Result<const nlohmann::json*> object_member(const nlohmann::json& obj, const char* key) {
  static const nlohmann::json kEmpty = nlohmann::json::object();
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return &kEmpty;
  if (!it->is_object()) return fail(parse_error(std::string("profile member `") + key + "` is not an object"));
  return &*it;
}

}  // namespace

Result<std::filesystem::path> profile_path() {
  auto dir = state_dir();
  if (!dir) return fail(profile_io_error("neither HOME nor USERPROFILE is set"));
  return *dir / "profile.json";
}

// The first member of a wrong type fails the whole profile. Unknown members are ignored, so a
// later load and write does not carry them over.
Result<Profile> profile_from_json(const nlohmann::json& value) {
  if (!value.is_object()) return fail(parse_error("profile is not a JSON object"));
  Profile p;
  const auto* user = TRY(object_member(value, "user"));
  const auto* agent = TRY(object_member(value, "agent"));
  p.user.name = TRY(string_member(*user, "name", ""));
  p.user.pronouns = TRY(string_member(*user, "pronouns", ""));
  // The fallback is the default already in `p`, so the agent's default name is defined in the
  // struct alone.
  p.agent.name = TRY(string_member(*agent, "name", p.agent.name));
  p.agent.style = TRY(string_member(*agent, "style", ""));
  p.savedAt = TRY(optional_string_member(value, "savedAt"));
  p.fullControlGrantedAt = TRY(optional_string_member(value, "fullControlGrantedAt"));
  if (auto it = value.find("fullControlGranted"); it != value.end() && !it->is_null()) {
    if (!it->is_boolean()) return fail(parse_error("profile member `fullControlGranted` is not a boolean"));
    p.fullControlGranted = it->get<bool>();
  }
  if (auto it = value.find("version"); it != value.end() && !it->is_null()) {
    // The range is checked at 64 bits before the cast: 4294967295 passes, while 4294967296 is
    // refused instead of wrapping to 0. Negative and fractional numbers are refused too, as is a
    // json built in code from a signed int.
    if (!it->is_number_unsigned() || it->get<uint64_t>() > UINT32_MAX)
      return fail(parse_error("profile member `version` is not a 32-bit unsigned integer"));
    p.version = static_cast<uint32_t>(it->get<uint64_t>());
  }
  return p;
}

Result<Profile> parse_profile(std::string_view text) {
  auto value = TRY(json::parse_strict(text));
  return profile_from_json(value);
}

// Unset optionals are written as null, which profile_from_json reads back as unset, so a round
// trip keeps "not recorded" apart from false.
nlohmann::ordered_json profile_to_json(const Profile& p) {
  using oj = nlohmann::ordered_json;
  oj out;
  out["user"] = oj{{"name", p.user.name}, {"pronouns", p.user.pronouns}};
  out["agent"] = oj{{"name", p.agent.name}, {"style", p.agent.style}};
  out["savedAt"] = p.savedAt ? oj(*p.savedAt) : oj(nullptr);
  out["fullControlGranted"] = p.fullControlGranted ? oj(*p.fullControlGranted) : oj(nullptr);
  out["fullControlGrantedAt"] = p.fullControlGrantedAt ? oj(*p.fullControlGrantedAt) : oj(nullptr);
  out["version"] = p.version;
  return out;
}

Profile load_profile() {
  auto path = profile_path();
  if (!path) return Profile{};
  auto bytes = fs::read_file_bounded(*path, kMaxProfileBytes);
  if (!bytes) return Profile{};
  auto parsed = parse_profile(*bytes);
  if (!parsed) return Profile{};
  return std::move(*parsed);
}

Status write_profile(const Profile& profile) {
  auto path = TRY(profile_path());
  // The directory must exist before the file can be written into it. A set error code means
  // failure.
  if (auto ec = make_dir_all(path.parent_path()))
    return fail(profile_io_error("mkdir state dir: " + ec.message()));
  auto written = fs::write_durable(path, json::dump_pretty(profile_to_json(profile)), {.mode = 0600});
  if (!written) return fail(profile_io_error(written.error().message));
  return {};
}

Result<Profile> update_profile(const std::function<void(Profile&)>& change) {
  // Shared by all callers and not recursive, so `change` must not call update_profile itself.
  // Without it, two overlapping updates could both load the old profile, and the later write would
  // undo the earlier one.
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  Profile profile = load_profile();
  change(profile);
  // On failure the error is returned and the edited copy is dropped.
  TRY(write_profile(profile));
  return profile;
}

void register_profile_commands(commands::CommandRegistry& registry) {
  using commands::ArgSpec;
  using commands::ArgType;
  registry.add({"profile_load", {}, [](const nlohmann::json&, const commands::CommandContext&) -> Result<commands::Answer> {
                  return profile_to_json(load_profile());
                }});
  // The page sends the person's fields; consent state and stamps stay as the core recorded them.
  static const commands::RecordSpec kProfileInput{
      "ProfileInput",
      {{"userName", ArgType::string}, {"pronouns", ArgType::string, true}, {"agentName", ArgType::string, true},
       {"style", ArgType::string, true}}};
  // The record spec is passed by address, which is why it is static: it has to outlive this
  // function.
  registry.add({"profile_save",
                {{"profile", ArgType::record, false, &kProfileInput}},
                [](const nlohmann::json& args, const commands::CommandContext&) -> Result<commands::Answer> {
                  const auto& in = args["profile"];
                  Profile p = TRY(update_profile([&](Profile& p) {
                    // userName is read without a check, so it has to be present. The other fields
                    // replace the stored value only when sent: leaving out "style" keeps the old
                    // style, sending "" clears it.
                    p.user.name = in["userName"].get<std::string>();
                    if (in.contains("pronouns")) p.user.pronouns = in["pronouns"].get<std::string>();
                    if (in.contains("agentName")) p.agent.name = in["agentName"].get<std::string>();
                    if (in.contains("style")) p.agent.style = in["style"].get<std::string>();
                    p.savedAt = now_iso8601_ms();
                  }));
                  return profile_to_json(p);
                }});
}

}  // namespace orrivel
