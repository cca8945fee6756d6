/*
 * Keeps the owner's standing auto-approvals in a JSON file and exposes them through a list command
 * and a set command. A change reads the whole file, replaces or removes one tool's entry, sorts,
 * writes the file back and then appends an audit event, all under one mutex. Reading is strict: a
 * missing file counts as empty, but any other read or parse failure becomes an error, which also
 * stops a change from overwriting a damaged ledger.
 */
#include "bridge/material_approvals.h"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <mutex>
#include <system_error>

#include "bridge/audit.h"
#include "bridge/clock.h"
#include "bridge/fsutil.h"
#include "bridge/json_strict.h"
#include "bridge/paths.h"
#include "bridge/text.h"
#include "lib/core/commands.h"

namespace orrivel {
namespace {

struct ActionLabel {
  std::string_view tool;
  std::string_view label;
};

// Matched exactly and case-sensitively by material_action_label. The label is copied into an entry
// when approval is enabled, so editing a text here leaves the labels already stored as they were
// until that tool is enabled again.
constexpr ActionLabel kActionLabels[] = {
    {"mcp.call", "Call an external MCP tool"},
    {"vault.get", "Read a stored credential"},
    {"os.elevate", "Run with administrator privileges"},
    {"git.rewrite", "Rewrite Git history or force-push"},
    {"browser.submit", "Submit a form in the managed browser"},
    {"release.publish", "Publish a release"},
    {"payments.execute", "Make a payment"},
    {"credentials.export", "Export credentials"},
    {"channels.enableTeams", "Enable the Teams channel"},
    {"files.deletePermanent", "Permanently delete files"},
    {"browser.fillSensitive", "Fill a sensitive field in the managed browser"},
    {"identity.changeAccess", "Change account access"},
    {"tools.authored.approve", "Approve an authored tool"},
    {"security.rotateDeviceIdentity", "Rotate this device's identity"},
};
constexpr std::string_view kDefaultActionLabel = "Perform a high-risk action";

constexpr std::size_t kToolNameMaxBytes = 128;

// Concurrent sets share one temporary file name and would lose each other's change.
std::mutex g_ledger_mutex;

ErrorRecord ledger_error(std::string message) { return error_of_kind("io_error", std::move(message)); }

// Accepts an entry either as an object with named fields or as an array of exactly three values in
// the order tool name, label, time, such as ["git.rewrite", "Rewrite Git history or force-push",
// 1000]. The label is taken as stored and is not looked up again.
Result<AutoApproval> read_approval(const nlohmann::json& v) {
  AutoApproval approval;
  if (v.is_array()) {
    if (v.size() < 3) return fail(json::invalid_length_error(v.size(), "struct AutoApproval with 3 elements"));
    if (v.size() > 3) return fail(json::invalid_length_error(v.size(), "fewer elements in array"));
    approval.toolName = TRY(json::read_value<std::string>(v[0]));
    approval.actionLabel = TRY(json::read_value<std::string>(v[1]));
    approval.enabledAtMs = TRY(json::read_value<std::uint64_t>(v[2]));
    return approval;
  }
  if (!v.is_object()) return fail(json::invalid_type_error(v, "struct AutoApproval"));
  approval.toolName = TRY(json::read_field<std::string>(v, "toolName"));
  approval.actionLabel = TRY(json::read_field<std::string>(v, "actionLabel"));
  approval.enabledAtMs = TRY(json::read_field<std::uint64_t>(v, "enabledAtMs"));
  return approval;
}

// One bad entry fails the whole list, so a partly damaged ledger grants nothing rather than just
// its readable part.
Result<std::vector<AutoApproval>> read_approvals(const nlohmann::json& v) {
  if (!v.is_array()) return fail(json::invalid_type_error(v, "a sequence"));
  std::vector<AutoApproval> out;
  out.reserve(v.size());
  for (const auto& item : v) out.push_back(TRY(read_approval(item)));
  return out;
}

// Takes the same two shapes as read_approval: an object, or an array holding exactly the version
// and the approvals.
Result<AutoApprovalFile> parse_ledger(std::string_view bytes) {
  const nlohmann::json doc = TRY(json::parse_strict(bytes));
  AutoApprovalFile file;
  if (doc.is_array()) {
    if (doc.size() < 2) return fail(json::invalid_length_error(doc.size(), "struct AutoApprovalFile with 2 elements"));
    if (doc.size() > 2) return fail(json::invalid_length_error(doc.size(), "fewer elements in array"));
    file.version = TRY(json::read_value<std::uint32_t>(doc[0]));
    file.approvals = TRY(read_approvals(doc[1]));
    return file;
  }
  if (!doc.is_object()) return fail(json::invalid_type_error(doc, "struct AutoApprovalFile"));
  file.version = TRY(json::read_field<std::uint32_t>(doc, "version"));
  const nlohmann::json* approvals = json::find_field(doc, "approvals");
  if (!approvals) return fail(json::missing_field_error("approvals"));
  file.approvals = TRY(read_approvals(*approvals));
  return file;
}

// The ordered JSON type keeps the version ahead of the approvals. Entries are written by the
// function that also answers the commands, so a change to that output changes the file too, and
// read_approval must still be able to read it.
std::string ledger_text(const AutoApprovalFile& file) {
  nlohmann::ordered_json doc;
  doc["version"] = file.version;
  doc["approvals"] = auto_approvals_json(file.approvals);
  return json::dump_pretty(doc);
}

// Missing directories are made owner-only one level at a time: the ledger grants standing
// approval for material actions.
Status ensure_ledger_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::path existing = dir;
  // Climbs to the nearest ancestor that exists. For /home/u/data/state with only /home/u present,
  // it stops at /home/u and leaves data/state to be created.
  while (!existing.empty() && !std::filesystem::exists(existing, ec)) {
    // A root directory is its own parent, so without this check the loop would never end if the
    // root did not exist.
    if (existing == existing.parent_path()) break;
    existing = existing.parent_path();
  }
  // Nothing is missing, so a directory that already exists keeps the permissions it has.
  if (existing == dir) return {};
  if (auto err = fs::ensure_private_dirs(existing, dir.lexically_relative(existing)))
    return fail(ledger_error("create " + dir.string() + ": " + err.message()));
  return {};
}

Status write_ledger(const std::filesystem::path& path, const AutoApprovalFile& file) {
  TRY(ensure_ledger_dir(path.parent_path()));
  std::filesystem::path temp = path;
  // Replaces the .json extension, giving material-auto-approvals.json.tmp next to the ledger
  // itself.
  temp.replace_extension("json.tmp");
  // Mode 0600 lets only the owning user read or write the file.
  auto written = fs::write_durable(path, ledger_text(file), {.temp_path = temp, .mode = 0600, .exclusive = true});
  if (!written) return fail(ledger_error(written.error().message));
  return {};
}

// Called after the ledger has been written. The result of the append is dropped on purpose, so a
// failed audit write does not report an already saved change as failed.
void audit_change(const std::string& tool_name, bool enabled) {
  const std::string label(material_action_label(tool_name));
  AuditEvent event;
  event.kind = enabled ? "agent.step_up.auto_approval_enabled" : "agent.step_up.auto_approval_revoked";
  event.severity = "info";
  event.summary =
      std::string("Owner ") + (enabled ? "enabled" : "revoked") + " standing auto-approval for " + tool_name;
  event.surface = "authorization";
  event.details = nlohmann::json{{"toolName", tool_name}, {"actionLabel", label}, {"enabled", enabled}};
  (void)audit_log_append(std::move(event));
}

}  // namespace

// The returned view points at string literals, so it stays valid for the life of the program.
std::string_view material_action_label(std::string_view tool_name) {
  for (const auto& row : kActionLabels)
    if (row.tool == tool_name) return row.label;
  return kDefaultActionLabel;
}

Result<std::filesystem::path> auto_approvals_path() {
  auto dir = state_dir();
  if (!dir) return fail("no_home", "no HOME/USERPROFILE to keep approvals under");
  return *dir / "state" / "material-auto-approvals.json";
}

Result<AutoApprovalFile> read_auto_approvals(const std::filesystem::path& path) {
  auto bytes = fs::read_file_bounded(path, std::numeric_limits<std::uint64_t>::max());
  if (!bytes) {
    // Only a file that does not exist means no approvals. Other failures, such as denied
    // permission, stay errors, so they cannot be mistaken for an empty ledger.
    if (bytes.error() == std::errc::no_such_file_or_directory) return AutoApprovalFile{};
    return fail(ledger_error("read " + path.string() + ": " + bytes.error().message()));
  }
  auto file = parse_ledger(*bytes);
  if (!file)
    return fail(ledger_error("the auto-approval ledger at " + path.string() + " is unreadable (" +
                             file.error().message +
                             "); no action will be auto-approved until it is repaired or removed"));
  return file;
}

// Returns the full list after the change. Revoking a tool that has no entry is not an error: the
// ledger is still rewritten and the revocation audited.
Result<std::vector<AutoApproval>> set_material_auto_approval(std::string_view tool_name, bool enabled) {
  const auto path = TRY(auto_approvals_path());
  const std::uint64_t now = now_ms();
  const std::string name(text::trim(tool_name));
  // Checked after trimming, so surrounding spaces do not count and are not stored. The name needs
  // a dot but need not appear in kActionLabels; an unlisted one gets the default label.
  if (name.empty() || name.size() > kToolNameMaxBytes || name.find('.') == std::string::npos)
    return fail("invalid_argument", "toolName must be a tool name such as files.deletePermanent");

  // Held from the read through the write, so a concurrent change cannot start from a list that is
  // about to be replaced.
  std::lock_guard lock(g_ledger_mutex);
  AutoApprovalFile file = TRY(read_auto_approvals(path));
  // A missing file is read as version 0; what is written back is always version 1.
  file.version = 1;
  // Removing first keeps at most one entry per tool. Enabling a tool again therefore replaces its
  // entry with the current label and a new time, and revoking needs no further step.
  std::erase_if(file.approvals, [&](const AutoApproval& a) { return a.toolName == name; });
  if (enabled) file.approvals.push_back({name, std::string(material_action_label(name)), now});
  std::stable_sort(file.approvals.begin(), file.approvals.end(),
                   [](const AutoApproval& a, const AutoApproval& b) { return a.toolName < b.toolName; });
  TRY(write_ledger(path, file));
  audit_change(name, enabled);
  // The explicit move is needed because a member of a local object is not moved automatically on
  // return; without it the vector would be copied.
  return std::move(file.approvals);
}

nlohmann::ordered_json auto_approvals_json(const std::vector<AutoApproval>& approvals) {
  // Created explicitly as an array so that an empty list is written as [] and not as null, which
  // read_approvals would reject.
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& a : approvals) {
    nlohmann::ordered_json item;
    item["toolName"] = a.toolName;
    item["actionLabel"] = a.actionLabel;
    item["enabledAtMs"] = a.enabledAtMs;
    out.push_back(std::move(item));
  }
  return out;
}

void register_material_approvals_commands(commands::CommandRegistry& registry) {
  using commands::ArgSpec;
  using commands::ArgType;
  registry.add({"material_auto_approval_list",
                {},
                [](const nlohmann::json&, const commands::CommandContext&) -> Result<commands::Answer> {
                  const auto path = TRY(auto_approvals_path());
                  const auto file = TRY(read_auto_approvals(path));
                  return auto_approvals_json(file.approvals);
                }});
  // Static because the argument list below holds only its address, which must stay valid after
  // this function returns.
  static const commands::RecordSpec kSetArgs{"SetAutoApprovalArgs",
                                             {{"toolName", ArgType::string}, {"enabled", ArgType::boolean}}};
  registry.add({"material_auto_approval_set",
                {{"args", ArgType::record, false, &kSetArgs}},
                [](const nlohmann::json& args, const commands::CommandContext&) -> Result<commands::Answer> {
                  // The fields are read here without any check of their presence or type, so this
                  // handler depends on the arguments already matching kSetArgs.
                  const auto& in = args["args"];
                  auto approvals = TRY(set_material_auto_approval(in["toolName"].get_ref<const std::string&>(),
                                                                  in["enabled"].get<bool>()));
                  return auto_approvals_json(approvals);
                }});
}

}  // namespace orrivel
