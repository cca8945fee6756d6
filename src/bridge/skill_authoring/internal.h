// What the files of the skill_authoring module share.
#pragma once

#include <filesystem>
#include <mutex>

#include "bridge/error.h"
#include "bridge/skill_authoring.h"

namespace orrivel::skill_authoring {

// A held skill_store_lock(): the functions that take one run inside a caller's change.
using StoreLock = std::lock_guard<std::mutex>;

// write_skill_state for a caller that already holds the lock.
Status write_skill_state_locked(const std::filesystem::path& skills, SkillState& state, const StoreLock& held);

}  // namespace orrivel::skill_authoring
