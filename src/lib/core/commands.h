// The app-command registry and dispatcher. Each module registers its commands next to their
// bodies through one register_<module>_commands function; the pages and the `invoke` test driver
// reach them by name.
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/error.h"

namespace orrivel::commands {

enum class ArgType { string, boolean, i64, u64, u32, u16, u8, f64, object, array, string_array, any, record };

struct RecordSpec;

// One named argument of a command, or one member of an argument record. Names are used exactly
// as declared (camelCase or snake_case, as the command's record has them).
struct ArgSpec {
  std::string_view name;
  ArgType type;
  bool optional = false;               // absent or null means none
  const RecordSpec* record = nullptr;  // the record's members, for ArgType::record
};

// A record may arrive as an object or as an array of its members in declared order; other keys
// of an object are ignored.
struct RecordSpec {
  std::string_view name;  // appears in messages as "struct <name>"
  std::vector<ArgSpec> fields;
};

struct CommandContext {
  std::string_view command;
  std::string_view window;  // "overlay", "wizard", or empty outside a window
};

// Answers keep the order in which the body wrote their members (records in declared order).
using Answer = nlohmann::ordered_json;

// A failed command. Most fail with an ErrorRecord, which the page receives as {"kind", "message"};
// the agent commands add a `debug` value after those two, and a command may instead answer one
// bare value in place of the record (a plain string, for instance). In-process callers still read
// `kind` and `message`; the page form comes from error_json.
struct CommandError : ErrorRecord {
  std::optional<nlohmann::json> debug{};   // written as "debug" when present
  std::optional<Answer> page_value{};      // when present, the page receives this value alone

  CommandError(ErrorRecord error) : ErrorRecord(std::move(error)) {}  // implicit: any record will do
  static CommandError with_debug(ErrorRecord error, std::optional<nlohmann::json> debug);
  // `record` is what in-process callers see; the page receives `value`.
  static CommandError bare(ErrorRecord record, Answer value);
};

// A body may return Result<Answer>: its ErrorRecord converts to a CommandError.
using CommandResult = std::expected<Answer, CommandError>;

// The body receives its arguments decoded: an object holding each declared argument that was
// given, with records always in object form.
using CommandBody = std::function<CommandResult(const nlohmann::json& args, const CommandContext&)>;

struct Command {
  std::string name;
  std::vector<ArgSpec> args;
  CommandBody body;
};

// Decodes and checks the page's arguments; the error is the shell's argument error, kind
// "invalid_args": "invalid args `<arg>` for command `<command>`: <decoder message>".
Result<nlohmann::json> decode_args(const Command& command, const nlohmann::json& args);

// The page's form of a failure: {"kind", "message"} in that order, then "debug" when present; or
// the bare value the command chose instead.
nlohmann::ordered_json error_json(const CommandError& error);
std::string error_json_text(const CommandError& error);

class CommandRegistry {
 public:
  // A name registered twice is a programming error and aborts at start-up.
  void add(Command command);
  const Command* find(std::string_view name) const;
  std::vector<std::string> names() const;

  // Decodes the arguments and runs the body on the calling thread.
  CommandResult invoke(std::string_view name, const nlohmann::json& args, std::string_view window = {}) const;
  // The same from the page's JSON text of the arguments, read strictly (a repeated key is refused).
  CommandResult invoke_text(std::string_view name, std::string_view args_json, std::string_view window = {}) const;
  // Runs the command as its own task on the worker pool; `done` runs on the worker.
  void dispatch(std::string name, nlohmann::json args, std::string window,
                std::function<void(CommandResult)> done) const;

 private:
  std::map<std::string, Command, std::less<>> commands_;
};

// The process-wide registry, filled once with every module's commands.
const CommandRegistry& registry();
// The one list of every module's register_<module>_commands.
void register_all_commands(CommandRegistry& registry);

}  // namespace orrivel::commands
