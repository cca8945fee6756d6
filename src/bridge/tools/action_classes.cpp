/*
 * Classifies a tool call by its name: a category, and for some tools a material action class. The
 * rows stay grouped by category for reading, while an index sorted by name is built at compile
 * time and searched by classify_tool_action. A name with no row still gets a result, with the
 * class opaque_external_effect. Two further tables stand apart from the rows: one turns a class
 * into its name, the other lists the tools eligible for material approval. All of it is constant
 * data, so there is no setup and no order of calls.
 */
#include "bridge/tools/action_classes.h"

#include <algorithm>
#include <array>
#include <numeric>

namespace orrivel::tools {
namespace {

// One classification. Its views point at string literals, which live as long as the program.
struct ClassRow {
  std::string_view name;
  // Cannot be derived from the class: runtime.restart has the category runtime_repair but the
  // class host_shell.
  std::string_view category;
  // nullopt means that the tool belongs to no material class, not that it is unknown; an unknown
  // name has no row at all.
  std::optional<MaterialActionClass> material_class;
};

// Every catalogue tool once, then six names the classifier knows although the catalogue has no
// tool of that name (a call naming one is refused earlier, but its classification is fixed).
constexpr ClassRow kRows[] = {
    {"runtime.status", "diagnostic_read", std::nullopt},
    {"time.now", "diagnostic_read", std::nullopt},
    {"channels.catalog", "diagnostic_read", std::nullopt},
    {"channels.list", "diagnostic_read", std::nullopt},
    {"telegram.status", "diagnostic_read", std::nullopt},
    {"jobs.status", "diagnostic_read", std::nullopt},
    {"mcp.servers", "diagnostic_read", std::nullopt},
    {"mcp.tools", "diagnostic_read", std::nullopt},
    {"toolchains.list", "diagnostic_read", std::nullopt},
    {"runtime.selfcheck", "diagnostic_read", std::nullopt},
    {"apps.list", "diagnostic_read", std::nullopt},
    {"channels.connect", "channel", std::nullopt},
    {"channels.pair", "channel", std::nullopt},
    {"channels.send", "channel", std::nullopt},
    {"telegram.notify", "channel", std::nullopt},
    {"channels.enableTeams", "account_or_access_change", MaterialActionClass::account_or_access_change},
    {"channels.adapter.save", "integration_configuration", std::nullopt},
    {"channels.adapter.remove", "integration_configuration", std::nullopt},
    {"mcp.add", "integration_configuration", std::nullopt},
    {"mcp.remove", "integration_configuration", std::nullopt},
    {"librarian.search", "private_read", std::nullopt},
    {"attachments.read", "private_read", std::nullopt},
    {"mail.list", "private_read", std::nullopt},
    {"calendar.list", "private_read", std::nullopt},
    {"screen.capture", "private_read", std::nullopt},
    {"memory.read", "private_read", std::nullopt},
    {"skills.list", "private_read", std::nullopt},
    {"tools.authored.list", "private_read", std::nullopt},
    {"tools.authored.review", "private_read", std::nullopt},
    {"files.read", "private_read", std::nullopt},
    {"files.list", "private_read", std::nullopt},
    {"files.search", "private_read", std::nullopt},
    {"documents.read", "private_read", std::nullopt},
    {"git.status", "private_read", std::nullopt},
    {"git.diff", "private_read", std::nullopt},
    {"agents.list", "private_read", std::nullopt},
    {"vault.list", "private_read", std::nullopt},
    {"cursor.position", "private_read", std::nullopt},
    {"browser.snapshot", "private_read", std::nullopt},
    {"browser.extract", "private_read", std::nullopt},
    {"web.fetch", "network", std::nullopt},
    {"jobs.create", "jobs", std::nullopt},
    {"jobs.cancel", "jobs", std::nullopt},
    {"librarian.index", "local_index", std::nullopt},
    {"librarian.embed", "semantic_embedding_egress", std::nullopt},
    {"mail.draft", "mail_draft", std::nullopt},
    {"calendar.create", "calendar_create", std::nullopt},
    {"mcp.call", "opaque_external_effect", MaterialActionClass::opaque_external_effect},
    {"memory.append", "memory", std::nullopt},
    {"skills.save", "skills", std::nullopt},
    {"skills.remove", "skills", std::nullopt},
    {"tools.authored.save", "authored_tool_save", std::nullopt},
    {"tools.authored.run", "authored_tool_run", std::nullopt},
    {"files.write", "reversible_local_file", std::nullopt},
    {"files.edit", "reversible_local_file", std::nullopt},
    {"documents.replace", "reversible_local_file", std::nullopt},
    {"documents.write", "reversible_local_file", std::nullopt},
    {"documents.append", "reversible_local_file", std::nullopt},
    {"files.copy", "reversible_local_file", std::nullopt},
    {"files.mkdir", "reversible_local_file", std::nullopt},
    {"files.move", "reversible_local_file", std::nullopt},
    {"files.trash", "reversible_local_file", std::nullopt},
    {"files.delete", "permanent_delete", MaterialActionClass::permanent_delete},
    {"files.deletePermanent", "permanent_delete", MaterialActionClass::permanent_delete},
    {"shell.run", "run_command", std::nullopt},
    {"git.init", "git_init", std::nullopt},
    {"git.commit", "git_commit", std::nullopt},
    {"git.push", "private_feature_branch_push", std::nullopt},
    {"git.rewrite", "destructive_git", MaterialActionClass::destructive_git},
    {"tools.authored.approve", "authored_executable_approval", MaterialActionClass::authored_executable_approval},
    {"agents.run", "subagent", std::nullopt},
    {"agents.save", "subagent", std::nullopt},
    {"vault.save", "vault_save", std::nullopt},
    {"vault.get", "credential_read", MaterialActionClass::credential_read},
    {"vault.lock", "vault_lock", std::nullopt},
    {"image.create", "image_generation", std::nullopt},
    {"image.edit", "image_generation", std::nullopt},
    {"image.remix", "image_generation", std::nullopt},
    {"browser.submit", "browser_commitment", MaterialActionClass::browser_commitment},
    {"browser.fillSensitive", "browser_commitment", MaterialActionClass::browser_commitment},
    {"cursor.move", "scoped_desktop_control", std::nullopt},
    {"cursor.click", "scoped_desktop_control", std::nullopt},
    {"cursor.scroll", "scoped_desktop_control", std::nullopt},
    {"cursor.moveRelative", "scoped_desktop_control", std::nullopt},
    {"cursor.drag", "scoped_desktop_control", std::nullopt},
    {"keyboard.type", "scoped_desktop_control", std::nullopt},
    {"keyboard.press", "scoped_desktop_control", std::nullopt},
    {"mail.send", "mail_send", std::nullopt},
    {"apps.launch", "app_launch", std::nullopt},
    {"browser.open", "default_browser_open", std::nullopt},
    {"browser.navigate", "managed_browser", std::nullopt},
    {"browser.click", "managed_browser", std::nullopt},
    {"browser.fill", "managed_browser", std::nullopt},
    {"browser.closePage", "managed_browser", std::nullopt},
    {"runtime.restart", "runtime_repair", MaterialActionClass::host_shell},
    {"security.rotateDeviceIdentity", "device_identity_rotation", MaterialActionClass::account_or_access_change},
    {"payments.execute", "payment", MaterialActionClass::payment},
    {"credentials.export", "credential_mutation", MaterialActionClass::credential_mutation},
    {"credentials.rotate", "credential_mutation", MaterialActionClass::credential_mutation},
    {"identity.changeAccess", "account_or_access_change", MaterialActionClass::account_or_access_change},
    {"os.elevate", "elevation", MaterialActionClass::elevation},
    {"release.publish", "public_release", MaterialActionClass::public_release},
};

// RowIndex stores row positions in one byte each, so the table can hold at most 256 rows. With
// more, the numbering would wrap to 0 and repeat a row, which the uniqueness check below would
// report as a duplicate.
constexpr std::size_t kRowCount = std::size(kRows);
using RowIndex = std::array<std::uint8_t, kRowCount>;

// Sorts positions and leaves kRows as written. For the first three rows alone, runtime.status,
// time.now and channels.catalog, the result would be 2, 0, 1.
constexpr RowIndex sorted_rows() {
  RowIndex index{};
  std::iota(index.begin(), index.end(), std::uint8_t{0});
  // Names compare byte by byte, with a prefix first, so files.delete comes before
  // files.deletePermanent. The search in classify_tool_action must use this same order.
  std::sort(index.begin(), index.end(), [](std::uint8_t a, std::uint8_t b) { return kRows[a].name < kRows[b].name; });
  return index;
}

// Computed by the compiler, so a new row may be put anywhere in kRows and is found without further
// work.
constexpr RowIndex kRowsByName = sorted_rows();

// Equal names stand next to each other once sorted, so comparing each name with the one before it
// finds any repeat.
constexpr bool rows_unique() {
  for (std::size_t i = 1; i < kRowsByName.size(); ++i) {
    if (kRows[kRowsByName[i - 1]].name == kRows[kRowsByName[i]].name) return false;
  }
  return true;
}
// Stops the build on a repeated name. Otherwise the search would find just one of the rows, and
// the other, perhaps with a different class, would have no effect.
static_assert(rows_unique(), "a tool may appear only once in the classification table");

// Indexed by the numeric value of MaterialActionClass, so the names must keep the order of its
// enumerators. Nothing here checks that order: a new or moved enumerator needs the same change in
// this list.
constexpr std::string_view kClassNames[] = {
    "permanent_delete",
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
    "credential_read",
};

// Kept by hand and not derived from the rows: files.deletePermanent is listed and files.delete is
// not, though both have the class permanent_delete. A new row with a material class therefore does
// not become eligible by itself.
constexpr std::string_view kEligible[] = {
    "channels.enableTeams", "mcp.call",       "files.deletePermanent", "git.rewrite",
    "vault.get",            "browser.submit", "browser.fillSensitive", "security.rotateDeviceIdentity",
};

}  // namespace

// The match is exact and case-sensitive, with no trimming and no matching by prefix.
ActionClassification classify_tool_action(std::string_view tool_name) {
  // Binary search for the first name that is not less than tool_name; the comparison goes through
  // the index to the row's name.
  const auto* it = std::lower_bound(kRowsByName.begin(), kRowsByName.end(), tool_name,
                                    [](std::uint8_t i, std::string_view key) { return kRows[i].name < key; });
  // The search also stops at a near name: "files.del" lands on files.delete, and only the equality
  // test turns it away. The end test comes first because a name sorting after every row has no row
  // to read.
  if (it != kRowsByName.end() && kRows[*it].name == tool_name) {
    return {kRows[*it].category, kRows[*it].material_class};
  }
  // A tool added without a row is treated as material, in the same class as mcp.call, and its
  // separate category shows that the row is absent.
  return {"unclassified_effect", MaterialActionClass::opaque_external_effect};
}

std::string_view material_action_class_name(MaterialActionClass value) {
  const auto i = static_cast<std::size_t>(value);
  // A value beyond the table gives an empty view and no read past its end; a negative value
  // becomes very large in the cast and is caught too.
  return i < std::size(kClassNames) ? kClassNames[i] : std::string_view{};
}

// Independent of classify_tool_action: payments.execute has a material class yet gives false here,
// and so does an unknown name.
bool material_approval_eligible(std::string_view tool_name) {
  return std::find(std::begin(kEligible), std::end(kEligible), tool_name) != std::end(kEligible);
}

}  // namespace orrivel::tools
