/*
 * Pins the string and class that each tool name resolves to, using fixed tables of expected
 * results. A name goes through classify_tool_action, which yields a category string and an
 * optional MaterialActionClass; an empty class means the action is not material. Eligibility for
 * exact approval is a separate question with its own list, so a tool can be material and still not
 * eligible. The tests share no state and may run in any order.
 */
#include "bridge/tools/action_classes.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace orrivel::tools {
namespace {

using MAC = MaterialActionClass;

// The array index is the enum's numeric value, so reordering or inserting enumerators fails here
// even if every name still exists. For example, value 2 must print as "payment".
TEST(ActionClasses, ClassNamesInValueOrder) {
  const std::string_view names[] = {"permanent_delete",
                                    "destructive_git",
                                    "payment",
                                    "credential_mutation",
                                    "account_or_access_change",
                                    "elevation",
                                    "public_release",
                                    "authored_executable_approval",
                                    "host_shell",
                                    "opaque_external_effect",
                                    "browser_commitment",
                                    "credential_read"};
  // The bound repeats the length of names, so the two have to grow together when a class is added.
  for (std::uint8_t v = 0; v < 12; ++v) {
    // The cast to int makes a failure print the value as a number; a std::uint8_t would be
    // streamed as a raw character.
    EXPECT_EQ(material_action_class_name(static_cast<MAC>(v)), names[v]) << int(v);
  }
}

// Category and class are compared together because neither follows from the other:
// "runtime_repair" carries host_shell, while "credential_mutation" carries the class of the same
// name.
TEST(ActionClasses, Classification) {
  struct Case {
    std::string_view name;
    std::string_view category;
    std::optional<MAC> material_class;
  };
  // An unknown name does not come back without a class. It is given opaque_external_effect, so a
  // misspelling such as "Files.read" is treated as material although a plain read would not be.
  const Case cases[] = {
      {"runtime.status", "diagnostic_read", std::nullopt},
      {"channels.enableTeams", "account_or_access_change", MAC::account_or_access_change},
      {"files.write", "reversible_local_file", std::nullopt},
      {"files.delete", "permanent_delete", MAC::permanent_delete},
      {"files.deletePermanent", "permanent_delete", MAC::permanent_delete},
      {"mcp.call", "opaque_external_effect", MAC::opaque_external_effect},
      {"tools.authored.approve", "authored_executable_approval", MAC::authored_executable_approval},
      {"browser.fillSensitive", "browser_commitment", MAC::browser_commitment},
      {"librarian.embed", "semantic_embedding_egress", std::nullopt},
      // The two material tools whose category is not their class's name.
      {"runtime.restart", "runtime_repair", MAC::host_shell},
      {"security.rotateDeviceIdentity", "device_identity_rotation", MAC::account_or_access_change},
      // Names the classifier knows without a catalogue tool.
      {"payments.execute", "payment", MAC::payment},
      {"credentials.export", "credential_mutation", MAC::credential_mutation},
      {"credentials.rotate", "credential_mutation", MAC::credential_mutation},
      {"identity.changeAccess", "account_or_access_change", MAC::account_or_access_change},
      {"os.elevate", "elevation", MAC::elevation},
      {"release.publish", "public_release", MAC::public_release},
      // Anything else, including near misses of known names.
      {"", "unclassified_effect", MAC::opaque_external_effect},
      {"files.read ", "unclassified_effect", MAC::opaque_external_effect},
      {"Files.read", "unclassified_effect", MAC::opaque_external_effect},
      {"weather.get", "unclassified_effect", MAC::opaque_external_effect},
  };
  for (const auto& c : cases) {
    // The outer parentheses keep the commas inside the braces from being read as extra macro
    // arguments.
    EXPECT_EQ(classify_tool_action(c.name), (ActionClassification{c.category, c.material_class}))
        << '"' << c.name << '"';
  }
}

TEST(ActionClasses, ExactlyEightToolsAreEligibleForExactActionApproval) {
  for (const std::string_view name : {"channels.enableTeams", "mcp.call", "files.deletePermanent", "git.rewrite",
                                      "vault.get", "browser.submit", "browser.fillSensitive",
                                      "security.rotateDeviceIdentity"}) {
    EXPECT_TRUE(material_approval_eligible(name)) << name;
  }
  // The first three names have a material class and are still refused, so eligibility cannot be
  // derived from the class. The last two show that the match is on exact bytes, with no trimming
  // or case folding.
  for (const std::string_view name : {"files.delete", "tools.authored.approve", "runtime.restart", "files.read",
                                      "payments.execute", "", "mcp.call ", "Mcp.call"}) {
    EXPECT_FALSE(material_approval_eligible(name)) << '"' << name << '"';
  }
}

}  // namespace
}  // namespace orrivel::tools
