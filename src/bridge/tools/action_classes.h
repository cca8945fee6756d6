// What a tool call does, judged by the tool's name alone: its action category, its material
// action class (present only for effects that need the owner's exact-action approval) and
// whether the generic exact-action approval path may run it.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace orrivel::tools {

// The numbers are the values' order.
enum class MaterialActionClass : std::uint8_t {
  permanent_delete = 0,
  destructive_git = 1,
  payment = 2,
  credential_mutation = 3,
  account_or_access_change = 4,
  elevation = 5,
  public_release = 6,
  authored_executable_approval = 7,
  host_shell = 8,
  opaque_external_effect = 9,
  browser_commitment = 10,
  credential_read = 11,
};

struct ActionClassification {
  std::string_view category;
  std::optional<MaterialActionClass> material_class;
  bool operator==(const ActionClassification&) const = default;
};

// Exact byte comparison of the whole name; a name the table does not know is
// "unclassified_effect" with the class opaque_external_effect. Allocates nothing.
ActionClassification classify_tool_action(std::string_view tool_name);

// The class's snake_case name ("permanent_delete", ...).
std::string_view material_action_class_name(MaterialActionClass value);

// True for exactly the eight tools the material-approval execution may run.
bool material_approval_eligible(std::string_view tool_name);

}  // namespace orrivel::tools
