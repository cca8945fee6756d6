// The on-disk store of authored skills: the skills directory, the id check, the loader, the
// listing, the state writer and the source reader.
#include <algorithm>
#include <limits>
#include <system_error>

#include "bridge/fsutil.h"
#include "bridge/json_strict.h"
#include "bridge/paths.h"
#include "bridge/clock.h"
#include "bridge/skill_authoring.h"
#include "bridge/skill_authoring/internal.h"
#include "bridge/text.h"

namespace orrivel::skill_authoring {
namespace {

namespace stdfs = std::filesystem;

// The largest 64-bit value, passed as the bound so that it never limits a read of a store file.
constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();

// Decides from the text alone, without touching the disk. "my-skill" and ".hidden" pass; "", "..",
// "a/b" and "a\b" do not.
bool is_plain_component(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // The length is given because the set itself contains a NUL: built from the literal alone, the
  // view would end before it and names holding a NUL would pass.
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

// Hands back the bare system error so that each caller can put its own prefix before the message.
std::expected<std::string, std::error_code> read_whole(const stdfs::path& path) {
  return fs::read_file_bounded(path, kNoLimit);
}

// A file that cannot be read is an io error and one with bad content a parse error. There is no
// directory check here, so for read_skill_source an unknown skill shows up as a failed read.
Result<SkillState> read_state_file(const stdfs::path& dir) {
  auto text = read_whole(dir / "state.json");
  if (!text) return fail(io_error("read state: " + text.error().message()));
  auto state = parse_skill_state(*text);
  if (!state) return fail(parse_error("parse state: " + state.error().message));
  return state;
}

// The source named by the state. Its name comes from a file, so it must be a plain name inside
// the skill directory: an absolute or climbing path would read (and submit) any file.
std::expected<std::string, std::string> read_source_file(const stdfs::path& dir, const std::string& source_path) {
  if (!is_plain_component(source_path)) return std::unexpected("source path " + text::escape_debug(source_path) +
                                                               " is not a file name inside the skill directory");
  auto bytes = read_whole(dir / source_path);
  if (!bytes) return std::unexpected(bytes.error().message());
  // The text ends up inside JSON strings, in the preview and in the submission body, so bytes that
  // are not UTF-8 are refused here.
  if (auto bad = text::utf8_error(*bytes)) return std::unexpected(*bad);
  return std::move(*bytes);
}

}  // namespace

Result<stdfs::path> skills_dir() {
  auto home = home_dir();
  if (!home) return fail(io_error("HOME/USERPROFILE not set"));
  if (std::error_code ec = fs::ensure_private_dirs(*home, stdfs::path(".orrivel-studio") / "skills"))
    return fail(io_error("create_dir_all: " + ec.message()));
  return *home / ".orrivel-studio" / "skills";
}

// A local static is created once, on first use, even with several threads. The mutex is not
// recursive and holds only within this process.
std::mutex& skill_store_lock() {
  static std::mutex lock;
  return lock;
}

// Checks the form of the id only; whether the directory exists is left to the caller.
Result<stdfs::path> authored_skill_dir(const stdfs::path& skills, std::string_view id) {
  if (!is_plain_component(id)) return fail(invalid_error("invalid skill id " + text::escape_debug(id)));
  return skills / std::string(id);
}

Result<SkillRecord> load_authored_skill(const stdfs::path& skills, std::string_view id) {
  stdfs::path dir = TRY(authored_skill_dir(skills, id));
  std::error_code ec;
  // With the error code form nothing is thrown: a path that cannot be examined counts as not
  // found, like one that is missing.
  if (!stdfs::is_directory(dir, ec)) return fail(not_found_error("skill " + std::string(id)));
  auto spec_text = read_whole(dir / "spec.json");
  if (!spec_text) return fail(io_error("read spec: " + spec_text.error().message()));
  auto spec = parse_skill_spec(*spec_text);
  if (!spec) return fail(parse_error("parse spec: " + spec.error().message));
  SkillRecord record{std::move(*spec), TRY(read_state_file(dir)), std::nullopt};
  if (record.state.sourcePath) {
    // A source that cannot be read does not fail the load; the record simply comes back without a
    // preview.
    if (auto source = read_source_file(dir, *record.state.sourcePath)) record.sourcePreview = skill_source_preview(*source);
  }
  return record;
}

Result<std::vector<SkillRecord>> list_authored_skills(const stdfs::path& skills) {
  std::vector<SkillRecord> out;
  std::error_code ec;
  // A missing skills directory is an empty list, not an error.
  if (!stdfs::is_directory(skills, ec)) return out;
  stdfs::directory_iterator it(skills, ec);
  if (ec) return fail(io_error("readdir: " + ec.message()));
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    // A listing failure part way through ends the loop, and the skills collected so far are still
    // returned.
    if (ec) break;
    std::error_code entry_ec;
    if (!stdfs::is_directory(it->path(), entry_ec)) continue;
    std::string name = it->path().filename().string();
    if (!text::is_valid_utf8(name)) continue;
    // A skill whose spec or state does not load is left out, so one broken directory does not hide
    // the others.
    if (auto record = load_authored_skill(skills, name)) out.push_back(std::move(*record));
  }
  // Newest first: creation times 100 and 200 come out as 200, 100. Equal times keep the order in
  // which the directory listed them.
  std::stable_sort(out.begin(), out.end(),
                   [](const SkillRecord& a, const SkillRecord& b) { return a.spec.createdAt > b.spec.createdAt; });
  return out;
}

// The unnamed lock argument is only evidence that the caller holds a lock; it cannot show which
// mutex that is. The caller's `state` is changed too, as it receives the new update time even if
// the write then fails.
Status write_skill_state_locked(const stdfs::path& skills, SkillState& state, const StoreLock&) {
  // The id comes from state.json: it must name a skill directory, not a path elsewhere.
  stdfs::path dir = TRY(authored_skill_dir(skills, state.id));
  state.updatedAt = now_secs();
  std::string bytes = json::dump_pretty(state_json(state));
  return fs::write_file_atomic(dir / "state.json", bytes);
}

Status write_skill_state(const stdfs::path& skills, SkillState& state) {
  // Code that already holds the store lock must call the locked form instead, since locking this
  // mutex twice on one thread is undefined and usually hangs.
  StoreLock lock(skill_store_lock());
  return write_skill_state_locked(skills, state, lock);
}

// Unlike the preview in load_authored_skill, a source that is absent or unreadable is an error
// here. The result is the whole text, not a shortened one.
Result<std::string> read_skill_source(const stdfs::path& skills, std::string_view id) {
  stdfs::path dir = TRY(authored_skill_dir(skills, id));
  SkillState state = TRY(read_state_file(dir));
  if (!state.sourcePath) return fail(not_found_error("no source for skill"));
  auto source = read_source_file(dir, *state.sourcePath);
  if (!source) return fail(io_error("read source: " + source.error()));
  return std::move(*source);
}

}  // namespace orrivel::skill_authoring
