// What the files of the instruction registry share: the text tables and the discovery steps.
#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <string_view>
#include <vector>

#include "bridge/instruction_registry.h"

namespace orrivel::instruction_registry::internal {

inline constexpr std::size_t kBuiltinCount = 20;
inline constexpr std::size_t kBuiltinSkillCount = 2;

struct BuiltinText {
  std::string_view instruction_id;
  std::string_view text;
};
// In the order of the built-in records.
extern const std::array<BuiltinText, kBuiltinCount> kBuiltinTexts;
extern const std::array<BuiltinSkill, kBuiltinSkillCount> kBuiltinSkills;

// Sorts by instruction_id in byte order.
void sort_by_id(std::vector<InstructionRecord>& records);

// Discovers one skills directory against the current list and merges what it adds, then sorts the
// whole list (also when the directory was skipped or abandoned).
void discover_and_merge(const std::filesystem::path& skills_dir, std::vector<InstructionRecord>& list);

}  // namespace orrivel::instruction_registry::internal
