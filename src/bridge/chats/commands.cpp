// The chat and project app commands, and the registration of every command of the module.
#include <algorithm>
#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/core.h>

#include "bridge/chats.h"
#include "bridge/chats/internal.h"
#include "bridge/json_strict.h"
#include "bridge/text.h"
#include "lib/core/commands.h"

namespace orrivel::chats {
namespace {

namespace stdfs = std::filesystem;
using commands::Answer;
using commands::ArgSpec;
using commands::ArgType;
using commands::RecordSpec;
using detail::ChatHeader;
using nlohmann::json;

// Stands in for a title left out; a title given as empty text is kept.
constexpr std::string_view kDefaultTitle = "New chat";
// Compared with text::scalar_count of the trimmed name, not with its bytes, so 80 two-byte letters
// still pass.
constexpr std::size_t kMaxProjectNameChars = 80;

// A static, because the registry is given its address. The `true` after a type marks a field that
// may be left out, hence the `contains` tests in chats_create.
const RecordSpec& create_chat_args() {
  static const RecordSpec spec{"CreateChatArgs", {{"projectId", ArgType::string, true}, {"title", ArgType::string, true}}};
  return spec;
}

// The order of the fields is part of the contract: project_change reads `projectId` by position
// from an array argument, so it must stay the fourth, or the index there must change with it.
const RecordSpec& update_chat_args() {
  static const RecordSpec spec{"UpdateChatArgs",
                               {{"chatId", ArgType::string},
                                {"title", ArgType::string, true},
                                {"messages", ArgType::array, true},
                                {"projectId", ArgType::string, true},
                                {"loadedMessageCount", ArgType::u64, true}}};
  return spec;
}

const RecordSpec& create_project_args() {
  static const RecordSpec spec{"CreateProjectArgs",
                               {{"name", ArgType::string}, {"instructions", ArgType::string, true}}};
  return spec;
}

// Only the types are settled here. The registered handler turns a missing `includeProjects` into
// true, and history_restore_answer checks the form of `date`.
const RecordSpec& history_restore_args() {
  static const RecordSpec spec{"HistoryRestoreArgs",
                               {{"date", ArgType::string}, {"includeProjects", ArgType::boolean, true}}};
  return spec;
}

// A failed read and a failed parse both come back as io_failed, told apart by the prefix of the
// message. Listings skip such a file; a load or an update of that chat reports it.
Result<Chat> load_chat_file(const stdfs::path& path) {
  auto text = detail::read_whole_file(path, true);
  if (!text) return fail(io_failed_error("read chat: " + text.error().message));
  auto chat = parse_chat_json(*text);
  if (!chat) return fail(io_failed_error("parse chat: " + chat.error().message));
  return chat;
}

// The chat's own project directory for filing a chat, with its `chats` directory made.
Result<stdfs::path> project_chats_dir(std::string_view project_id) {
  // Found and entered as one step, so a deletion in between cannot be undone by the mkdir.
  std::shared_lock tree(detail::project_tree_mutex());
  // An unknown project fails here, so filing a chat can add a `chats` directory but never a
  // project.
  const stdfs::path dir = TRY(find_project_dir(project_id)) / "chats";
  if (auto ec = detail::make_private_dir_all(dir))
    return fail(io_failed_error("create proj chats: " + detail::reason_of(ec)));
  // The shared lock ends with this return, so the project may still go before the caller writes;
  // write_chat checks for it again and refuses the chat then.
  return dir;
}

Answer summary_json(const ChatHeader& h) {
  Answer out = Answer::object();
  out["id"] = h.id;
  out["title"] = h.title;
  // Null rather than left out, so a summary has the same keys with or without a project.
  out["projectId"] = h.projectId ? Answer(*h.projectId) : Answer(nullptr);
  out["createdAt"] = h.createdAt;
  out["updatedAt"] = h.updatedAt;
  out["messageCount"] = static_cast<std::uint64_t>(h.messageCount);
  return out;
}

// A directory that cannot be listed, or a file that cannot be read or parsed, adds nothing, so one
// damaged chat does not hide the others.
void collect_chat_summaries(const stdfs::path& dir, std::vector<ChatHeader>& out) {
  auto names = detail::list_dir(dir);
  if (!names) return;
  for (const auto& name : *names) {
    if (!detail::has_json_extension(name)) continue;
    auto text = detail::read_whole_file(dir / name, false);
    if (!text) continue;
    if (auto header = detail::read_chat_header(*text)) out.push_back(std::move(*header));
  }
}

Result<Answer> chats_list() {
  std::vector<ChatHeader> found;
  collect_chat_summaries(TRY(chats_dir()), found);
  const stdfs::path projects = TRY(projects_dir());
  auto entries = detail::list_dir(projects);
  // An unreadable `projects` fails the whole listing, whereas an unreadable `chats` directory just
  // contributes no chats.
  if (!entries) return fail(io_failed_error("read_dir projects: " + detail::reason_of(entries.error())));
  for (const auto& name : *entries) {
    const stdfs::path sub = projects / name / "chats";
    // A project has no `chats` directory until its first chat is filed, since projects_create does
    // not make one.
    if (detail::is_dir_following(sub)) collect_chat_summaries(sub, found);
  }
  // The stamps now_iso8601 writes are fixed-width UTC text, so comparing them as text compares the
  // times. They count whole seconds; chats of the same second keep the order they were found in.
  std::stable_sort(found.begin(), found.end(),
                   [](const ChatHeader& a, const ChatHeader& b) { return a.updatedAt > b.updatedAt; });
  Answer out = Answer::array();
  for (const auto& h : found) out.push_back(summary_json(h));
  return out;
}

Result<Answer> chats_load(const std::string& chat_id) {
  const stdfs::path path = TRY(find_chat_path(chat_id));
  return chat_to_json(TRY(load_chat_file(path)));
}

// Takes no ChatLock: the identifier is fresh, so no other writer can know it before the answer is
// returned.
Result<Answer> chats_create(const json& in) {
  Chat chat;
  chat.id = new_store_id();
  // Read once, so that a new chat's `createdAt` and `updatedAt` are equal.
  const std::string stamp = now_iso8601();
  chat.title = in.contains("title") ? in["title"].get<std::string>() : std::string(kDefaultTitle);
  stdfs::path dir;
  // Decoding has already folded a null `projectId` into its absence, so both file the chat in the
  // general `chats`.
  if (in.contains("projectId")) {
    const std::string project_id = in["projectId"].get<std::string>();
    dir = TRY(project_chats_dir(project_id));
    chat.projectId = project_id;
  } else {
    dir = TRY(chats_dir());
  }
  chat.createdAt = stamp;
  chat.updatedAt = stamp;
  TRY(write_chat(dir / (chat.id + ".json"), chat));
  return chat_to_json(chat);
}

// What an update asks of the chat's project: the argument's absence, null and a string differ.
struct ProjectChange {
  // Absence gives `keep`, null gives `clear`, and a string gives `file`, the one kind that sets
  // `project_id`.
  enum class Kind { keep, clear, file } kind = Kind::keep;
  std::string project_id;
};

// Expects the argument as it came, but only after decode_args has accepted it: the final
// get<std::string> relies on anything but a string or null having been refused.
ProjectChange project_change(const json& raw) {
  const json* given = nullptr;
  if (raw.is_object()) {
    auto it = raw.find("projectId");
    if (it != raw.end()) given = &*it;
  } else if (raw.is_array() && raw.size() > 3) {
    // `["c1", null, null, "p1"]` files the chat in `p1`; an array of three elements leaves the
    // project as it is.
    given = &raw[3];
  }
  if (!given) return {};
  if (given->is_null()) return {ProjectChange::Kind::clear, {}};
  return {ProjectChange::Kind::file, given->get<std::string>()};
}

// For faults inside the `messages` elements, which the declared array type does not look into.
ErrorRecord update_arg_error(std::string_view detail) {
  return invalid_args_error(fmt::format("invalid args `args` for command `chats_update`: {}", detail));
}

// `args` is taken whole, because the dispatcher's decoding folds a null `projectId` into its
// absence; the same decoding then runs here, so refusals read as the dispatcher's.
Result<Answer> chats_update(const json& given) {
  // The handler is empty because this shape is only passed to decode_args and never run.
  static const commands::Command shape{"chats_update", {{"args", ArgType::record, false, &update_chat_args()}}, {}};
  const json decoded = TRY(commands::decode_args(shape, given));
  const json& in = decoded["args"];
  // Has to follow decode_args, which requires `args`: nlohmann's const operator[] is undefined for
  // a missing key.
  const ProjectChange change = project_change(given["args"]);
  std::optional<std::vector<ChatMessage>> messages;
  if (in.contains("messages")) {
    // Turned back into text because read_messages parses text. This comes before the lock and the
    // file access, so a malformed list changes nothing.
    auto read = detail::read_messages(orrivel::json::dump_compact(in["messages"]));
    if (!read) return fail(update_arg_error(read.error().message));
    messages = std::move(*read);
  }

  const std::string chat_id = in["chatId"].get<std::string>();
  if (!is_valid_store_id(chat_id)) return fail(invalid_store_id_error(chat_id));
  // Held until the function returns, so it also covers removing the old file after a move.
  ChatLock lock(chat_id);
  const stdfs::path found = TRY(find_chat_path(chat_id));
  Chat chat = TRY(load_chat_file(found));
  // The move target and the backup are named from the record's own id.
  if (!is_valid_store_id(chat.id)) return fail(invalid_store_id_error(chat.id));

  if (in.contains("title")) chat.title = in["title"].get<std::string>();
  if (messages) {
    // A page's save names how many messages the chat had when the page loaded it: whatever
    // another writer appended since then (a notice) follows the page's list instead of being
    // lost. Without the count, or with an empty list, the list replaces the chat's messages.
    if (in.contains("loadedMessageCount") && !messages->empty()) {
      const std::uint64_t loaded = in["loadedMessageCount"].get<std::uint64_t>();
      // With a count of 5, 7 stored messages and a page list of 6, the stored messages at indexes
      // 5 and 6 are appended, giving 8. A count of 7 or more appends none.
      for (std::size_t i = 0; i < chat.messages.size(); ++i)
        if (i >= loaded) messages->push_back(std::move(chat.messages[i]));
    }
    chat.messages = std::move(*messages);
  }
  // Set even when nothing else changed, so any successful update moves the chat towards the top of
  // chats_list.
  chat.updatedAt = now_iso8601();

  stdfs::path target = found;
  switch (change.kind) {
    case ProjectChange::Kind::keep: break;
    case ProjectChange::Kind::clear:
      // A chat without a project is rewritten where it was found.
      if (chat.projectId) {
        target = TRY(chats_dir()) / (chat.id + ".json");
        chat.projectId.reset();
      }
      break;
    case ProjectChange::Kind::file:
      if (chat.projectId && *chat.projectId == change.project_id) break;
      // An unknown project fails here, before anything is written, and the chat stays as it was.
      target = TRY(project_chats_dir(change.project_id)) / (chat.id + ".json");
      chat.projectId = change.project_id;
      break;
  }
  // The new file is written before the old one is removed; in the other order a failed write would
  // lose the chat.
  TRY(write_chat(target, chat));
  // A failed removal leaves the chat filed twice, which listings show; nothing is lost.
  if (target != found) ::unlink(found.c_str());
  return chat_to_json(chat);
}

// Deleting a chat that does not exist succeeds with null, so a repeated call gets the same answer.
// A malformed identifier is still refused.
Result<Answer> chats_delete(const std::string& chat_id) {
  if (!is_valid_store_id(chat_id)) return fail(invalid_store_id_error(chat_id));
  // Waits for a running chats_update, whose write could otherwise put the file back after the
  // removal.
  ChatLock lock(chat_id);
  auto path = find_chat_path(chat_id);
  if (!path) {
    if (path.error().kind == "not_found") return Answer(nullptr);
    return fail(std::move(path).error());
  }
  // Removes only the file found; the copy write_chat keeps in `chats-backup` stays.
  if (::unlink(path->c_str()) != 0) return fail(io_failed_error("remove chat: " + errno_text(errno)));
  return Answer(nullptr);
}

Result<Answer> projects_list() {
  const stdfs::path dir = TRY(projects_dir());
  Answer out = Answer::array();
  auto names = detail::list_dir(dir);
  // Gives an empty list, not an error, when the directory cannot be read.
  if (!names) return out;
  std::vector<std::pair<std::string, Project>> found;
  for (const auto& name : *names) {
    auto text = detail::read_whole_file(dir / name / "project.json", false);
    if (!text) continue;
    auto project = parse_project_json(*text);
    if (!project) continue;
    // Sorting on the lower-case name puts "beta" before "Zeta", which plain byte order would
    // reverse. The key is computed once per project, not at each comparison.
    std::string key = text::to_lower_full(project->name);
    found.emplace_back(std::move(key), std::move(*project));
  }
  // Compares the keys alone, so projects whose names differ only in case keep directory order.
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [key, project] : found) out.push_back(project_to_json(project));
  return out;
}

Result<Answer> projects_create(const json& in) {
  // Trimmed first, so a name of blanks counts as empty and surrounding blanks do not use up the
  // length limit.
  const std::string name(text::trim(in["name"].get_ref<const std::string&>()));
  if (name.empty()) return fail(error_of_kind("invalid_input", "project name cannot be empty"));
  if (text::scalar_count(name) > kMaxProjectNameChars)
    return fail(error_of_kind("invalid_input", "project name must be ≤ 80 chars"));
  Project project;
  project.id = new_store_id();
  project.name = name;
  if (in.contains("instructions")) project.instructions = in["instructions"].get<std::string>();
  project.createdAt = now_iso8601();
  const stdfs::path dir = TRY(projects_dir()) / project.id;
  if (auto ec = detail::make_private_dir_all(dir))
    return fail(io_failed_error("mkdir project: " + detail::reason_of(ec)));
  const stdfs::path file = dir / "project.json";
  // projects_list shows a project only once this file can be read, so the directory made above
  // does not appear by itself.
  auto written = detail::write_private_file(file, encode_project_pretty(project), detail::unique_temp_path(file));
  if (!written) return fail(io_failed_error("write project.json: " + written.error().reason));
  return project_to_json(project);
}

Result<Answer> projects_delete(const std::string& project_id) {
  const stdfs::path projects = TRY(projects_dir());
  // A path with a NUL names nothing the system could find.
  if (project_id.find('\0') != std::string::npos) return Answer(nullptr);
  const stdfs::path dir = projects / project_id;
  // No chat is written into the project while it goes (write_chat holds the other side).
  std::unique_lock tree(detail::project_tree_mutex());
  // A missing project counts as deleted, whatever its identifier looks like. One that does exist
  // must pass the identifier check next: ".." names an existing directory and is refused before
  // anything is removed.
  if (!detail::exists_following(dir)) return Answer(nullptr);
  if (!is_valid_store_id(project_id)) return fail(invalid_store_id_error(project_id));
  struct stat st {};
  // lstat describes a symbolic link itself, not what it points to, which the next test depends on.
  if (::lstat(dir.c_str(), &st) != 0) return fail(io_failed_error("remove project: " + errno_text(errno)));
  if (S_ISLNK(st.st_mode)) {
    // Only the link goes; the directory it points to keeps its contents.
    if (::unlink(dir.c_str()) != 0) return fail(io_failed_error("remove project: " + errno_text(errno)));
    return Answer(nullptr);
  }
  if (!S_ISDIR(st.st_mode)) return fail(io_failed_error("remove project: " + errno_text(ENOTDIR)));
  std::error_code ec;
  // Takes the project's chats with it. The error_code form reports a failure instead of throwing,
  // and by then some entries may already be gone.
  stdfs::remove_all(dir, ec);
  if (ec) return fail(io_failed_error("remove project: " + detail::reason_of(ec)));
  return Answer(nullptr);
}

}  // namespace
}  // namespace orrivel::chats

namespace orrivel {

void register_chats_commands(commands::CommandRegistry& registry) {
  using commands::Answer;
  using commands::ArgType;
  using commands::CommandContext;
  using nlohmann::json;
  namespace c = chats;

  registry.add({"chats_list", {}, [](const json&, const CommandContext&) { return c::chats_list(); }});
  registry.add({"chats_load", {{"chatId", ArgType::string}}, [](const json& args, const CommandContext&) {
                  return c::chats_load(args["chatId"].get<std::string>());
                }});
  registry.add({"chats_create",
                {{"args", ArgType::record, false, &c::create_chat_args()}},
                [](const json& args, const CommandContext&) { return c::chats_create(args["args"]); }});
  // Declared as `any` so the record arrives undecoded; with a record type here, a null `projectId`
  // would read as "keep" instead of "clear".
  registry.add({"chats_update", {{"args", ArgType::any}},
                [](const json& args, const CommandContext&) { return c::chats_update(args); }});
  registry.add({"chats_delete", {{"chatId", ArgType::string}}, [](const json& args, const CommandContext&) {
                  return c::chats_delete(args["chatId"].get<std::string>());
                }});
  registry.add({"projects_list", {}, [](const json&, const CommandContext&) { return c::projects_list(); }});
  registry.add({"projects_create",
                {{"args", ArgType::record, false, &c::create_project_args()}},
                [](const json& args, const CommandContext&) { return c::projects_create(args["args"]); }});
  registry.add({"projects_delete", {{"projectId", ArgType::string}}, [](const json& args, const CommandContext&) {
                  return c::projects_delete(args["projectId"].get<std::string>());
                }});

  registry.add({"chats_history_snapshots", {},
                [](const json&, const CommandContext&) { return c::detail::history_snapshots_answer(); }});
  registry.add({"chats_integrity_check", {},
                [](const json&, const CommandContext&) { return c::detail::integrity_check_answer(); }});
  registry.add({"chats_history_restore",
                {{"args", ArgType::record, false, &c::history_restore_args()}},
                [](const json& args, const CommandContext&) {
                  const json& in = args["args"];
                  // Projects are restored unless the caller says false; chats are restored either
                  // way.
                  const bool include_projects = in.contains("includeProjects") ? in["includeProjects"].get<bool>() : true;
                  return c::detail::history_restore_answer(in["date"].get<std::string>(), include_projects);
                }});
}

}  // namespace orrivel
