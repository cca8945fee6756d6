// The person's profile, `profile.json` in the data directory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "bridge/error.h"

namespace orrivel {

struct UserProfile {
  std::string name;
  std::string pronouns;
};

struct AgentProfile {
  std::string name = "Lumivane";
  std::string style;
};

struct Profile {
  UserProfile user;
  AgentProfile agent;
  std::optional<std::string> savedAt;
  std::optional<bool> fullControlGranted;  // none: not recorded
  std::optional<std::string> fullControlGrantedAt;
  uint32_t version = 1;
};

Result<std::filesystem::path> profile_path();
// A missing, empty, unreadable or invalid file gives the default profile; never fails.
Profile load_profile();
// Refuses text that is not a profile object (kind "parse"); absent members take their defaults.
Result<Profile> parse_profile(std::string_view text);
nlohmann::ordered_json profile_to_json(const Profile& profile);
Result<Profile> profile_from_json(const nlohmann::json& value);
// Durable and owner-only (0600); kind "io" on failure. A change of what is stored goes through
// update_profile, or a writer between the read and this write is overwritten.
Status write_profile(const Profile& profile);
// The one read-modify-write of the profile: loads it, lets `change` edit it and writes it back,
// all while no other update runs in this process. Gives the profile as written.
Result<Profile> update_profile(const std::function<void(Profile&)>& change);

}  // namespace orrivel
