// The task files: one JSON record per task in `~/.orrivel-studio/scheduled-tasks`, written durably
// under one lock, read strictly, listed oldest first.
#include <algorithm>
#include <cerrno>
#include <exception>
#include <limits>
#include <mutex>
#include <string>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include "bridge/clock.h"
#include "bridge/fsutil.h"
#include "bridge/json_strict.h"
#include "bridge/paths.h"
#include "bridge/scheduled_tasks.h"
#include "bridge/secure_random.h"
#include "bridge/text.h"

namespace orrivel::scheduled_tasks {

namespace stdfs = std::filesystem;
using nlohmann::ordered_json;

namespace {

// Serialises writes and removals so two savers never share a temporary file and a remove never
// races a rename. Never destroyed: a worker may still hold it while the process exits.
std::mutex& store_lock() {
  static auto* m = new std::mutex;
  return *m;
}

ErrorRecord no_task_error(std::string_view id) { return not_found_error("task " + std::string(id)); }

bool is_regular(const stdfs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Only the last extension counts, and a name that is nothing but ".json" has none.
bool has_json_extension(std::string_view name) {
  const auto dot = name.rfind('.');
  return dot != std::string_view::npos && dot > 0 && name.substr(dot + 1) == "json";
}

template <class T>
ordered_json optional_json(const std::optional<T>& v) {
  return v ? ordered_json(*v) : ordered_json(nullptr);
}

Result<ScheduledTask> read_record(const ordered_json& doc) {
  ScheduledTask t;
  t.id = TRY(json::read_field<std::string>(doc, "id"));
  t.goal = TRY(json::read_field<std::string>(doc, "goal"));
  t.scheduleExpr = TRY(json::read_field<std::string>(doc, "scheduleExpr"));
  t.enabled = TRY(json::read_field<bool>(doc, "enabled"));
  t.lastRunAt = TRY(json::read_optional_field<int64_t>(doc, "lastRunAt")).value;
  t.nextRunAt = TRY(json::read_optional_field<int64_t>(doc, "nextRunAt")).value;
  t.maxRuns = TRY(json::read_optional_field<uint32_t>(doc, "maxRuns")).value;
  // May be left out, but a null is a wrong type.
  if (const auto* count = json::find_field(doc, "runCount")) t.runCount = TRY(json::read_value<uint32_t>(*count));
  t.notes = TRY(json::read_optional_field<std::string>(doc, "notes")).value;
  t.createdAt = TRY(json::read_field<int64_t>(doc, "createdAt"));
  t.updatedAt = TRY(json::read_field<int64_t>(doc, "updatedAt"));
  // The id decides where the next save writes, so one that leaves the directory is refused here,
  // which also keeps it out of every listing.
  if (!names_task(t.id)) return fail(json::invalid_value_error(*json::find_field(doc, "id"), "a task id"));
  return t;
}

// The durable writer words its failures "write <tmp>: <reason>" and "rename <target>: <reason>";
// the store's callers know them as "write tmp: " and "rename: ".
ErrorRecord write_failure(const ErrorRecord& e, const stdfs::path& target, const stdfs::path& temp) {
  const std::string write_prefix = "write " + temp.string() + ": ";
  const std::string rename_prefix = "rename " + target.string() + ": ";
  if (e.message.starts_with(rename_prefix)) return io_error("rename: " + e.message.substr(rename_prefix.size()));
  if (e.message.starts_with(write_prefix)) return io_error("write tmp: " + e.message.substr(write_prefix.size()));
  return io_error("write tmp: " + e.message);
}

}  // namespace

bool names_task(std::string_view id) {
  return !id.empty() && id != "." && id != ".." && id.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

Result<stdfs::path> scheduled_tasks_dir() {
  const auto home = home_dir();
  if (!home) return fail(io_error("HOME/USERPROFILE not set"));
  if (auto ec = fs::ensure_private_dirs(*home, stdfs::path(".orrivel-studio") / "scheduled-tasks"))
    return fail(io_error("create_dir_all: " + ec.message()));
  return *home / ".orrivel-studio" / "scheduled-tasks";
}

stdfs::path scheduled_task_path(const stdfs::path& dir, std::string_view id) { return dir / (std::string(id) + ".json"); }

ScheduledTask new_scheduled_task(std::string goal, std::string schedule_expr) {
  ScheduledTask t;
  t.id = "st_" + random_hex(6);
  t.goal = std::move(goal);
  t.scheduleExpr = std::move(schedule_expr);
  t.enabled = true;
  t.createdAt = t.updatedAt = static_cast<int64_t>(now_secs());
  return t;
}

ordered_json scheduled_task_json(const ScheduledTask& t) {
  ordered_json j = ordered_json::object();
  j["id"] = t.id;
  j["goal"] = t.goal;
  j["scheduleExpr"] = t.scheduleExpr;
  j["enabled"] = t.enabled;
  j["lastRunAt"] = optional_json(t.lastRunAt);
  j["nextRunAt"] = optional_json(t.nextRunAt);
  j["maxRuns"] = optional_json(t.maxRuns);
  j["runCount"] = t.runCount;
  j["notes"] = optional_json(t.notes);
  j["createdAt"] = t.createdAt;
  j["updatedAt"] = t.updatedAt;
  return j;
}

Result<ScheduledTask> parse_scheduled_task(std::string_view bytes) {
  const auto doc = TRY(json::parse_strict_ordered(bytes));
  return read_record(doc);
}

Result<ScheduledTask> load_scheduled_task(const stdfs::path& dir, std::string_view id) {
  if (!names_task(id)) return fail(no_task_error(id));
  const stdfs::path path = scheduled_task_path(dir, id);
  if (!is_regular(path)) return fail(no_task_error(id));
  auto bytes = fs::read_file_bounded(path, std::numeric_limits<uint64_t>::max());
  if (!bytes) return fail(io_error("read: " + bytes.error().message()));
  auto task = parse_scheduled_task(*bytes);
  if (!task) return fail(parse_error("parse: " + task.error().message));
  // Saves go to the file the record's id names; a record under another name would stay due in
  // its own file for ever while its runs were counted in the other.
  if (task->id != id) return fail(parse_error("parse: id " + task->id + " does not match the file name"));
  return task;
}

Status save_scheduled_task(const stdfs::path& dir, ScheduledTask& task) {
  // Checked before anything is written: the file name comes from the record itself.
  if (!names_task(task.id)) return fail(no_task_error(task.id));
  std::lock_guard guard(store_lock());
  task.updatedAt = static_cast<int64_t>(now_secs());
  std::string bytes;
  try {
    bytes = json::dump_pretty(scheduled_task_json(task));
  } catch (const std::exception& e) {
    return fail(parse_error(std::string("serialize: ") + e.what()));
  }
  const stdfs::path target = scheduled_task_path(dir, task.id);
  fs::DurableWrite options;
  options.temp_path = fs::writer_temp_path(dir / (task.id + ".tmp"));
  options.mode = 0600;
  options.exclusive = true;
  if (auto written = fs::write_durable(target, bytes, options); !written)
    return fail(write_failure(written.error(), target, options.temp_path));
  return {};
}

Result<std::vector<ScheduledTask>> list_scheduled_tasks(const stdfs::path& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::vector<ScheduledTask>{};
  DIR* d = ::opendir(dir.c_str());
  if (!d) return fail(io_error("readdir: " + errno_text(errno)));
  std::vector<ScheduledTask> tasks;
  while (const dirent* entry = ::readdir(d)) {
    const std::string_view name = entry->d_name;
    if (!has_json_extension(name)) continue;
    const std::string_view stem = name.substr(0, name.size() - 5);
    if (!text::is_valid_utf8(stem)) continue;
    // A file that fails to load (a directory, unreadable, refused) is left where it is, unlisted.
    if (auto task = load_scheduled_task(dir, stem)) tasks.push_back(std::move(*task));
  }
  ::closedir(d);
  std::stable_sort(tasks.begin(), tasks.end(),
                   [](const ScheduledTask& a, const ScheduledTask& b) { return a.createdAt < b.createdAt; });
  return tasks;
}

Result<bool> remove_scheduled_task(const stdfs::path& dir, std::string_view id) {
  if (!names_task(id)) return false;
  std::lock_guard guard(store_lock());
  const stdfs::path path = scheduled_task_path(dir, id);
  if (!is_regular(path)) return false;
  if (::unlink(path.c_str()) != 0) return fail(io_error("remove: " + errno_text(errno)));
  return true;
}

}  // namespace orrivel::scheduled_tasks
