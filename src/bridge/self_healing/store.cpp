/*
 * Saves artifacts to disk and removes them again. A save runs as one straight line: check the
 * input, build the file text, let judge scan it, make the folder, publish by rename, then append
 * an audit line; the first failing step returns its error and the later ones do not run. The
 * ScanResult that judge fills travels on to the audit line, so verdict and record rest on the same
 * scan. Removal checks the name, then either deletes a whole folder or looks up tool files by
 * stem. The file system is the only state the operations share.
 */
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "bridge/audit.h"
#include "bridge/clock.h"
#include "bridge/fsutil.h"
#include "bridge/json_strict.h"
#include "bridge/paths.h"
#include "bridge/self_healing.h"
#include "bridge/self_healing/internal.h"
#include "bridge/text.h"

namespace orrivel::self_healing {
namespace {

namespace fsys = std::filesystem;
using nlohmann::json;

ErrorRecord over_cap(std::string_view what, std::size_t bytes, std::uint64_t cap) {
  return invalid_request_error(std::string(what) + " content is " + std::to_string(bytes) + " bytes; cap is " +
                               std::to_string(cap) + " bytes");
}

// Two flags x and y give ["x", "y"]; no flags give [].
std::string category_list(const ScanResult& scan) {
  std::string out = "[";
  for (std::size_t i = 0; i < scan.flags.size(); ++i) {
    if (i) out += ", ";
    out += text::escape_debug(scan.flags[i].category);
  }
  return out + "]";
}

// Expects text that is already lower-cased: "PY" fails here. Since a dot is refused too, the last
// dot of a saved tool's file name is always the one before the extension, which stem_of depends on
// at removal.
bool is_short_extension(std::string_view ext) {
  if (ext.empty() || ext.size() > 8) return false;
  for (char c : ext)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

// The content without trailing White_Space.
std::string_view trim_end(std::string_view content) {
  // Trims both ends, then uses the distance between the two views to put the leading part back, so
  // the first line keeps its indentation. For "  x \n" the trimmed view starts at 2 with length 1,
  // and the result is the first 3 bytes, "  x". This needs text::trim to return a view into
  // `content`.
  const std::string_view trimmed = text::trim(content);
  // With nothing left there is no position inside `content` to measure from.
  if (trimmed.empty()) return {};
  return content.substr(0, static_cast<std::size_t>(trimmed.data() - content.data()) + trimmed.size());
}

// The description before its first line feed, a carriage return before that line feed dropped.
std::string_view first_line(std::string_view description) {
  const std::size_t lf = description.find('\n');
  if (lf == std::string_view::npos) return description;
  std::string_view line = description.substr(0, lf);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

// For messages and results only; file calls take the original path, whose bytes may not be valid
// UTF-8.
std::string path_text(const fsys::path& path) { return text::lossy_utf8(path.string()); }

// The data directory, then `relative` below it, each missing folder made 0700.
Result<fsys::path> artifact_dir(const fsys::path& relative, std::string_view what) {
  const fsys::path data = TRY(ensure_state_dir());
  // The error code converts to true on failure. The message names the short `what`, such as
  // "skills/fmt", not the full path.
  if (auto ec = fs::ensure_private_dirs(data, relative))
    return fail(io_failed_error("mkdir " + std::string(what) + ": " + ec.message()));
  return data / relative;
}

// Scan and verdict; the warning when the text may be saved.
Result<std::optional<std::string>> judge(std::string_view text, std::string_view source, std::string_view label,
                                         ScanResult& scan) {
  // Written to the caller's variable because the audit line needs the flags after the save, while
  // the return value carries only the warning or the refusal.
  scan = scan_prompt_injection(text, source);
  return safety_verdict_message(scan, label);
}

}  // namespace

// ---- Records and renderings ----

std::string serialize_agent_manifest(const AgentManifest& manifest) {
  // purposeTag is inserted as null first to fix its place at the end. Assigning it below replaces
  // the value and leaves the key where it is, so the file has all four keys in either case.
  nlohmann::ordered_json value = {{"allowedTools", manifest.allowedTools},
                                  {"allowedSkills", manifest.allowedSkills},
                                  {"allowedMcpServers", manifest.allowedMcpServers},
                                  {"purposeTag", nullptr}};
  if (manifest.purposeTag) value["purposeTag"] = *manifest.purposeTag;
  return orrivel::json::dump_pretty(value);
}

json save_result_to_value(const SelfHealingSaveResult& result) {
  // Both branches for safetyWarning are wrapped in json because the conditional operator needs one
  // common type for a string and a null.
  return json{{"bytes", result.bytes},
              {"kind", result.kind},
              {"name", result.name},
              {"path", result.path},
              {"safetyWarning", result.safetyWarning ? json(*result.safetyWarning) : json(nullptr)}};
}

std::string render_skill_front_matter(std::string_view name, std::string_view content,
                                      std::optional<std::string_view> description) {
  // Content that opens with "---" is taken to bring its own front matter; a description given with
  // it is then not used.
  if (!description || content.starts_with("---")) return std::string(content);
  // A line feed would start a new front matter line: "a\npriority: 99" would add a second priority
  // key. It becomes "a priority: 99" instead.
  std::string one_line(*description);
  for (char& c : one_line)
    if (c == '\n') c = ' ';
  std::string out;
  // The fixed text around the three parts is 63 bytes, so 64 is enough for the appends to need no
  // second allocation.
  out.reserve(content.size() + one_line.size() + name.size() + 64);
  out += "---\nname: ";
  out += name;
  out += "\ndescription: ";
  out += one_line;
  out += "\ntrigger: tool-call\npriority: 50\n---\n\n";
  out += content;
  out += '\n';
  return out;
}

std::string render_tool_header(std::string_view name, std::string_view content, std::string_view extension,
                               std::string_view description, std::string_view generated_at) {
  // A script with its own "#!" line is stored byte for byte, so it gets no description, no time
  // stamp and no trimming.
  if (content.starts_with("#!")) return std::string(content);
  // Only the first line of the description is used, since text after a line feed would stand
  // outside the comment and be run as code.
  const std::string bare(name), line(first_line(description)), stamp(generated_at);
  // Stays empty for an extension without a branch below; such a file is just the trimmed content
  // and a line feed. The shell header also turns on `set -euo pipefail`, so a saved shell script
  // stops at a failing command or an unset variable even if its author did not ask for that.
  std::string header;
  if (extension == "js" || extension == "mjs")
    header = "#!/usr/bin/env node\n// orrivel self-healing tool: " + bare + "\n// " + line + "\n// generated_at: " +
             stamp + "\n\n";
  else if (extension == "py")
    header = "#!/usr/bin/env python3\n# orrivel self-healing tool: " + bare + "\n# " + line + "\n# generated_at: " +
             stamp + "\n\n";
  else if (extension == "sh")
    header = "#!/usr/bin/env bash\n# orrivel self-healing tool: " + bare + "\n# " + line + "\n# generated_at: " +
             stamp + "\nset -euo pipefail\n\n";
  else if (extension == "ts")
    header = "// orrivel self-healing tool: " + bare + "\n// " + line + "\n// generated_at: " + stamp + "\n\n";
  std::string out = std::move(header);
  // Makes the end of the file uniform: "x\n\n\n" and "x" both end as "x\n".
  out += trim_end(content);
  out += '\n';
  return out;
}

// ---- Routines ----

Result<std::optional<std::string>> safety_verdict_message(const ScanResult& scan, std::string_view label) {
  switch (scan.recommendation) {
    case ScanRecommendation::allow: return std::optional<std::string>{};
    case ScanRecommendation::allow_with_warning:
      // This says "was saved" before anything is written. It reaches the caller only inside a
      // successful result, because a later failure returns an error in its place.
      return std::optional<std::string>("safety scanner flagged the " + std::string(label) + " (categories: " +
                                        category_list(scan) + "); the artifact was saved but you should review it");
    // Nothing here rewrites text, so a verdict that allows it only after sanitizing is refused
    // just like a block.
    case ScanRecommendation::sanitize_and_allow:
    case ScanRecommendation::block: break;
  }
  return fail("safety_refused", "safety scanner refused the " + std::string(label) + ": matched " + category_list(scan) +
                                    "; ask the user to confirm before re-attempting");
}

Status write_artifact_file(const fsys::path& path, std::string_view text, mode_t mode) {
  // A temporary of its own per save (not one fixed name beside the target), so two saves of one
  // artifact cannot share it and publish a torn file: the last rename wins whole.
  auto written = fs::write_durable_steps(path, text, {.mode = mode, .exclusive = true});
  if (written) return {};
  const auto& f = written.error();
  // The failed step decides the wording: before the rename only the temporary file is involved,
  // afterwards both paths matter.
  if (f.step == fs::DurableWriteFailure::Step::write)
    return fail(io_failed_error("write " + path_text(f.temp_path) + ": " + f.error.message()));
  return fail(io_failed_error("rename " + path_text(f.temp_path) + " -> " + path_text(path) + ": " + f.error.message()));
}

void audit_self_healing_event(std::string_view kind, std::string_view name, const ScanResult& scan,
                              std::uint64_t bytes) {
  json categories = json::array();
  for (const ScanFlag& flag : scan.flags) categories.push_back(flag.category);
  AuditEvent event{
      .kind = std::string(kind),
      .severity = scan.flagged ? "warning" : "info",
      .summary = std::string(kind) + ": " + std::string(name) + " (" + std::to_string(bytes) + " bytes)",
      .surface = "self_healing",
      .details = json{{"bytes", bytes},
                      {"name", std::string(name)},
                      {"safety_categories", std::move(categories)},
                      {"safety_flagged", scan.flagged}},
  };
  // The artifact is saved (or gone) either way; a lost audit line must not undo that.
  (void)audit_log_append(std::move(event));
}

// ---- Saves ----

Result<SelfHealingSaveResult> save_skill(std::string_view name, std::string_view content,
                                         std::optional<std::string_view> description) {
  TRY(validate_artifact_name(name));
  if (content.size() > kSkillContentCap) return fail(over_cap("skill", content.size(), kSkillContentCap));
  // Built before the scan so that the name and description are scanned with the content. The cap
  // above counts the content alone: 32768 bytes pass, and the file then becomes larger by its
  // front matter.
  const std::string text = render_skill_front_matter(name, content, description);
  ScanResult scan;
  // A refusal leaves through TRY at this point, ahead of artifact_dir, so not even an empty folder
  // is created.
  std::optional<std::string> warning = TRY(judge(text, "self_healing.skill_save", "skill_save", scan));
  const std::string bare(name);
  const fsys::path dir = TRY(artifact_dir(fsys::path("skills") / bare, "skills/" + bare));
  const fsys::path file = dir / "SKILL.md";
  TRY(write_artifact_file(file, text, 0600));
  audit_self_healing_event("self_healing.skill.saved", name, scan, text.size());
  // The fields are filled by position and the first three are all strings, so reordering them in
  // the struct would still compile and mix them up. The other two saves build their results the
  // same way.
  return SelfHealingSaveResult{"skill", bare, path_text(file), text.size(), std::move(warning)};
}

Result<SelfHealingSaveResult> save_tool(std::string_view name, std::string_view content, std::string_view extension,
                                        std::string_view description) {
  TRY(validate_artifact_name(name));
  // Lower-casing comes first because the result picks the header and becomes part of the file
  // name; "PY" and "py" therefore lead to the same file.
  const std::string ext = text::to_lower_full(extension);
  if (!is_short_extension(ext))
    return fail(invalid_request_error("tool extension " + text::escape_debug(ext) +
                                      " is not a short alphanumeric extension"));
  if (content.size() > kToolContentCap) return fail(over_cap("tool", content.size(), kToolContentCap));
  if (text::trim(description).empty())
    return fail(invalid_request_error("tool description is required so the next session knows what it does"));
  // The current time is part of the text, so saving the same content again later gives different
  // bytes unless it starts with "#!".
  const std::string text = render_tool_header(name, content, ext, description, now_iso8601_secs());
  ScanResult scan;
  std::optional<std::string> warning = TRY(judge(text, "self_healing.tool_save", "tool_save", scan));
  const fsys::path dir = TRY(artifact_dir("tools", "tools"));
  const std::string file_name = std::string(name) + "." + ext;
  const fsys::path file = dir / file_name;
  // The owner needs the execute bit to run the script. A save replaces only the file with the same
  // extension: "fmt.py" and "fmt.sh" exist side by side until a removal of "fmt" selects both.
  TRY(write_artifact_file(file, text, 0700));
  // The audit line carries the bare name "fmt", the result below the file name "fmt.py".
  audit_self_healing_event("self_healing.tool.saved", name, scan, text.size());
  return SelfHealingSaveResult{"tool", file_name, path_text(file), text.size(), std::move(warning)};
}

Result<SelfHealingSaveResult> save_agent(std::string_view name, std::string_view content,
                                         const AgentManifest& manifest) {
  TRY(validate_artifact_name(name));
  if (content.size() > kAgentContentCap) return fail(over_cap("agent", content.size(), kAgentContentCap));
  ScanResult scan;
  std::optional<std::string> warning = TRY(judge(content, "self_healing.agent_save", "agent_save", scan));
  const std::string bare(name);
  const fsys::path dir = TRY(artifact_dir(fsys::path("agents") / bare, "agents/" + bare));
  // The listing looks for AGENT.md alone, so a new agent appears there as soon as this first write
  // succeeds, before its manifest exists.
  TRY(write_artifact_file(dir / "AGENT.md", content, 0600));
  const std::string manifest_text = serialize_agent_manifest(manifest);
  TRY(write_artifact_file(dir / "manifest.json", manifest_text, 0600));
  const std::uint64_t bytes = content.size() + manifest_text.size();
  audit_self_healing_event("self_healing.agent.saved", name, scan, bytes);
  return SelfHealingSaveResult{"agent", bare, path_text(dir), bytes, std::move(warning)};
}

// ---- Removal ----

namespace {

std::string_view stem_of(std::string_view file_name) {
  // "fmt.py" gives "fmt" and "a.b.py" gives "a.b", while "Makefile" and ".env" are returned whole.
  const std::size_t dot = file_name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return file_name;
  return file_name.substr(0, dot);
}

Result<bool> remove_tool(std::string_view name) {
  const fsys::path dir = TRY(ensure_state_dir()) / "tools";
  struct stat st {};
  // Without this test a store that has no tools folder yet would give the opendir error instead of
  // a plain false.
  if (::stat(dir.c_str(), &st) != 0) return false;
  // The whole list is collected before the first unlink, so the folder does not change while
  // readdir is going through it.
  const std::vector<fsys::path> matches = TRY(tool_files_with_stem(dir, name));
  if (matches.empty()) return false;
  for (const fsys::path& file : matches) (void)::unlink(file.c_str());
  // Nothing is scanned or written in a removal, so the audit line gets a fresh ScanResult and 0
  // bytes.
  audit_self_healing_event("self_healing.tool.removed", name, ScanResult{}, 0);
  return true;
}

Result<bool> remove_folder(std::string_view kind, std::string_view name) {
  // Adding "s" turns "skill" into the folder "skills". This path may be deleted with all its
  // contents, so the function relies on remove_artifact having checked both the kind and the name.
  const fsys::path path = TRY(ensure_state_dir()) / (std::string(kind) + "s") / std::string(name);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  struct stat own {};
  // stat above followed a link to its target; lstat describes the entry itself, and the choice
  // below depends on that difference.
  if (::lstat(path.c_str(), &own) != 0) return false;
  // A link in the artifact's place is the link alone: deleting "with all its contents" through it
  // would delete whatever folder it points at.
  if (S_ISDIR(own.st_mode)) {
    std::error_code ec;
    // The overload with an error code reports a failure through `ec` rather than by an exception,
    // so it can be returned as io_failed.
    fsys::remove_all(path, ec);
    if (ec) return fail(io_failed_error("rm -r " + path_text(path) + ": " + ec.message()));
  } else if (::unlink(path.c_str()) != 0) {
    return fail(io_failed_error("rm " + path_text(path) + ": " + errno_text(errno)));
  }
  audit_self_healing_event("self_healing." + std::string(kind) + ".removed", name, ScanResult{}, 0);
  return true;
}

}  // namespace

Result<std::vector<fsys::path>> tool_files_with_stem(const fsys::path& dir, std::string_view name) {
  std::unique_ptr<DIR, internal::DirCloser> handle(::opendir(dir.c_str()));
  if (!handle) return fail(io_failed_error("read tools dir: " + errno_text(errno)));
  std::vector<fsys::path> out;
  while (const dirent* item = ::readdir(handle.get())) {
    // The view points into readdir's own buffer, which the next call may overwrite, so a match is
    // copied into a path at once.
    const std::string_view file_name = item->d_name;
    if (file_name == "." || file_name == "..") continue;
    // Whole stems are compared, case included: "fmt" matches "fmt.py" and "fmt.sh" but not
    // "fmt.old.py", whose stem is "fmt.old".
    if (stem_of(file_name) == name) out.push_back(dir / std::string(file_name));
  }
  return out;
}

Result<bool> remove_artifact(std::string_view kind, std::string_view name) {
  // Stands before the dispatch because the helpers join the name to a path without checking it
  // again.
  TRY(validate_artifact_name(name));
  if (kind == "tool") return remove_tool(name);
  if (kind == "skill" || kind == "agent") return remove_folder(kind, name);
  return fail(invalid_request_error("unknown kind " + text::escape_debug(kind)));
}

}  // namespace orrivel::self_healing
