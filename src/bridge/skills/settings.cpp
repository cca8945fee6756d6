// The sharing settings, the source id, their directories and the reset.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <system_error>

#include <fmt/core.h>

#include "bridge/clock.h"
#include "bridge/codec.h"
#include "bridge/fsutil.h"
#include "bridge/json_strict.h"
#include "bridge/paths.h"
#include "bridge/secure_random.h"
#include "bridge/skills.h"
#include "bridge/text.h"

namespace orrivel::skills {
namespace {

namespace stdfs = std::filesystem;
using OrderedJson = nlohmann::ordered_json;

constexpr std::string_view kNoHome = "neither HOME nor USERPROFILE is set";

// `~/.orrivel-studio/<name>`, each missing level created owner-only.
Result<stdfs::path> data_subdir(std::string_view name) {
  // Looked up on every call, so no path is remembered between calls.
  auto home = home_dir();
  if (!home) return fail(io_error(std::string(kNoHome)));
  const stdfs::path relative = stdfs::path(".orrivel-studio") / std::string(name);
  if (std::error_code ec = fs::ensure_private_dirs(*home, relative)) return fail(io_error(ec.message()));
  return *home / relative;
}

// The file is there when its metadata can be read (links followed).
bool file_present(const stdfs::path& path) {
  // Any failure of stat counts as absent, including a link whose target is gone.
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

Result<std::string> read_text(const stdfs::path& path) {
  // The bound is 1 << 20, that is 1,048,576 bytes.
  auto bytes = fs::read_file_bounded(path, 1 << 20);
  if (!bytes) return fail(io_error(bytes.error().message()));
  return std::move(*bytes);
}

// Published through the durable write's own "<name>.tmp-<16 hex>" beside the target: the
// extension "json" becomes "json.tmp-…".
Status publish(const stdfs::path& target, std::string_view bytes) {
  auto written = fs::write_durable_steps(target, bytes);
  if (!written) return fail(io_error(written.error().error.message()));
  return {};
}

// Whatever kind the reader gave, the result is of kind invalid; only the message is carried over.
ErrorRecord reader_error(const ErrorRecord& error) { return invalid_error("parse: " + error.message); }

// No key is required: "{}" gives the same settings as a missing file, with sharing on and the
// disclosure not yet seen.
Result<SkillSettings> parse_settings(std::string_view text) {
  auto value = json::parse_strict(text);
  if (!value) return fail(reader_error(value.error()));
  if (!value->is_object()) return fail(reader_error(json::invalid_type_error(*value, "struct SkillSettings")));
  SkillSettings settings;
  // The flags default only when absent: a null is a wrong type, as for any boolean.
  if (json::find_field(*value, "shareEnabled")) {
    auto read = json::read_field<bool>(*value, "shareEnabled");
    if (!read) return fail(reader_error(read.error()));
    settings.shareEnabled = *read;
  }
  auto consented = json::read_optional_field<std::string>(*value, "shareConsentedAt");
  if (!consented) return fail(reader_error(consented.error()));
  settings.shareConsentedAt = consented->value;
  if (json::find_field(*value, "disclosureSeen")) {
    auto read = json::read_field<bool>(*value, "disclosureSeen");
    if (!read) return fail(reader_error(read.error()));
    settings.disclosureSeen = *read;
  }
  auto proposed = json::read_optional_field<std::string>(*value, "lastProposalAt");
  if (!proposed) return fail(reader_error(proposed.error()));
  settings.lastProposalAt = proposed->value;
  return settings;
}

OrderedJson optional_text(const std::optional<std::string>& value) {
  return value ? OrderedJson(*value) : OrderedJson(nullptr);
}

// Key order in the file follows these assignments. Empty times are written as null, which the
// optional reads in parse_settings take back as empty.
OrderedJson settings_json(const SkillSettings& settings) {
  OrderedJson out = OrderedJson::object();
  out["shareEnabled"] = settings.shareEnabled;
  out["shareConsentedAt"] = optional_text(settings.shareConsentedAt);
  out["disclosureSeen"] = settings.disclosureSeen;
  out["lastProposalAt"] = optional_text(settings.lastProposalAt);
  return out;
}

// Both keys are required, but only their type is checked: the length and alphabet of a stored id
// are not.
Result<SourceIdRecord> parse_source_id(std::string_view text) {
  auto value = json::parse_strict(text);
  if (!value) return fail(reader_error(value.error()));
  if (!value->is_object()) return fail(reader_error(json::invalid_type_error(*value, "struct SourceIdRecord")));
  auto id = json::read_field<std::string>(*value, "sourceUserId");
  if (!id) return fail(reader_error(id.error()));
  auto minted = json::read_field<std::string>(*value, "mintedAt");
  if (!minted) return fail(reader_error(minted.error()));
  return SourceIdRecord{std::move(*id), std::move(*minted)};
}

// 16 bytes are 128 bits; at 5 bits for each base32 character that takes 26 characters, the last
// one only partly filled.
std::string mint_source_user_id() {
  std::array<std::uint8_t, 16> bytes{};
  secure_random_bytes(bytes);
  return base32_encode(bytes);
}

// Every entry of `dir` for which `wanted` holds is removed as a file (a directory stays); a
// failed removal is ignored. A listing or entry-read failure is io.
template <class Wanted>
Status remove_files_in(const stdfs::path& dir, Wanted wanted) {
  std::error_code ec;
  stdfs::directory_iterator it(dir, ec);
  if (ec) return fail(io_error(ec.message()));
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail(io_error(ec.message()));
    // The converted name serves only for the test. The removal uses the original path, so a file
    // whose name is not UTF-8 is still removed.
    const std::string name = text::lossy_utf8(it->path().filename().native());
    if (wanted(name)) ::unlink(it->path().c_str());
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops before its own
  // check; the error is picked up here.
  if (ec) return fail(io_error(ec.message()));
  return {};
}

}  // namespace

// Counts in years that begin in March, which puts the leap day last. For 1970-01-01: y = 1969, era
// = 4, yoe = 369, doy = 306 and doe = 135,080; 4 * 146,097 + 135,080 - 719,468 = 0.
std::int64_t days_from_civil(std::int64_t year, std::uint32_t month, std::uint32_t day) {
  // Made signed before any subtraction: with the unsigned arguments, a day of 0 would wrap round
  // to a huge number in `d - 1`.
  const std::int64_t m = month, d = day;
  const std::int64_t y = m < 3 ? year - 1 : year;
  // Integer division rounds toward zero, so negative years are shifted first to round down: y = -1
  // gives era -1 and yoe 399, keeping yoe within 0 to 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t mp = m < 3 ? m + 9 : m - 3;
  // From March on, each five months have 153 days, and the rounding places the 31-day ones: April
  // (mp 1) starts at day 31 and May (mp 2) at day 61.
  const std::int64_t doy = (153 * mp + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 400 Gregorian years have 146,097 days, and 719,468 days lie between 0000-03-01 and 1970-01-01.
  return era * 146'097 + doe - 719'468;
}

std::string utc_timestamp_now() { return format_iso8601_secs(static_cast<std::int64_t>(now_secs())); }

Result<stdfs::path> skills_root_dir() { return data_subdir("skills"); }
Result<stdfs::path> adaptation_dir() { return data_subdir("adaptation"); }
// Asking for the path already creates the directory, so even a plain read of the settings does so.
Result<stdfs::path> skill_settings_path() { return TRY(skills_root_dir()) / "settings.json"; }
Result<stdfs::path> source_id_path() { return TRY(skills_root_dir()) / "source-id.json"; }

// Not the same mutex as skill_store_lock(), which guards the state files of the authored skills
// under the same directory.
std::mutex& sharing_lock() {
  static std::mutex lock;
  return lock;
}

Result<SkillSettings> read_skill_settings() {
  const stdfs::path path = TRY(skill_settings_path());
  if (!file_present(path)) return SkillSettings{};
  return parse_settings(TRY(read_text(path)));
}

// Takes no lock itself: skills_settings_set calls it with the lock held, and the mutex is not
// recursive.
Status write_skill_settings(const SkillSettings& settings) {
  const stdfs::path path = TRY(skill_settings_path());
  return publish(path, json::dump_pretty(settings_json(settings)));
}

// Reads without the lock. `sourceIdMinted` tells only that the file is there, not that it holds a
// valid record.
Result<SkillSettingsView> skill_settings_view() {
  SkillSettings settings = TRY(read_skill_settings());
  const stdfs::path source_id = TRY(source_id_path());
  return SkillSettingsView{settings.shareEnabled, std::move(settings.shareConsentedAt), settings.disclosureSeen,
                           std::move(settings.lastProposalAt), file_present(source_id)};
}

nlohmann::ordered_json serialize_settings_view(SkillSettingsView view) {
  OrderedJson out = OrderedJson::object();
  out["shareEnabled"] = view.shareEnabled;
  out["shareConsentedAt"] = optional_text(view.shareConsentedAt);
  out["disclosureSeen"] = view.disclosureSeen;
  out["lastProposalAt"] = optional_text(view.lastProposalAt);
  out["sourceIdMinted"] = view.sourceIdMinted;
  return out;
}

Result<SkillSettingsView> skills_settings_set(const SkillsSettingsPatch& patch) {
  {
    std::lock_guard lock(sharing_lock());
    // A settings file that does not parse ends the call here, before the write, and so stays as it
    // is.
    SkillSettings settings = TRY(read_skill_settings());
    if (patch.shareEnabled) settings.shareEnabled = *patch.shareEnabled;
    if (patch.disclosureSeen) settings.disclosureSeen = *patch.disclosureSeen;
    // False and absent both do nothing, so consent cannot be withdrawn this way, and a later true
    // keeps the first time.
    if (patch.markConsented == true && !settings.shareConsentedAt) settings.shareConsentedAt = now_iso_utc();
    TRY(write_skill_settings(settings));
  }
  // The inner block has released the lock by now, so the view may already show a change made by
  // another caller.
  return skill_settings_view();
}

Result<SourceIdRecord> ensure_source_id() {
  const stdfs::path path = TRY(source_id_path());
  std::lock_guard lock(sharing_lock());
  // Tested under the lock, so a second caller that waited finds the file written by the first and
  // returns that id.
  if (file_present(path)) return parse_source_id(TRY(read_text(path)));
  SourceIdRecord record{mint_source_user_id(), now_iso_utc()};
  OrderedJson out = OrderedJson::object();
  out["sourceUserId"] = record.sourceUserId;
  out["mintedAt"] = record.mintedAt;
  // The new id is returned only once it is stored; if publishing fails the caller gets the error,
  // not an id that would differ next time.
  TRY(publish(path, json::dump_pretty(out)));
  return record;
}

// Returns nothing, so the line on standard error is the only trace of a failure.
void reset_adaptation_storage() {
  auto report = [](const ErrorRecord& error) {
    std::fputs(fmt::format("[skills] reset_adaptation_storage failed (ignored): {}\n", error.message).c_str(), stderr);
  };
  auto dir = adaptation_dir();
  if (!dir) return report(dir.error());
  if (Status removed = remove_files_in(*dir, [](const std::string&) { return true; }); !removed)
    report(removed.error());
}

Status skills_reset_adaptation() {
  const stdfs::path skills = TRY(skills_root_dir());
  if (file_present(skills)) {
    std::lock_guard lock(sharing_lock());
    // Matching by prefix also catches leftovers such as "settings.json.tmp-…". If the listing
    // fails, the call returns here and the adaptation directory is not emptied.
    TRY(remove_files_in(skills, [](const std::string& name) {
      return name.starts_with("source-id.json") || name.starts_with("settings.json");
    }));
  }
  // Runs after the sharing lock is released, as the adaptation data is not among the files it
  // guards.
  reset_adaptation_storage();
  return {};
}

}  // namespace orrivel::skills
