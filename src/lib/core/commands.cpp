/*
 * Turns a call by name with JSON arguments into a checked call of a registered body, and a failure
 * into the JSON a page receives. Text calls are parsed first and dispatched calls move to the
 * worker pool, but both end in invoke, which finds the command, decodes its arguments against
 * their specs and runs the body. Records decode recursively. The shared registry is filled
 * completely before registry() returns it, and is only read afterwards, so lookups from several
 * threads need no lock.
 */
#include "lib/core/commands.h"

#include <cstdio>
#include <cstdlib>

#include <fmt/core.h>

#include "bridge/json_strict.h"
#include "bridge/runtime.h"

namespace orrivel::commands {
namespace {

using nlohmann::json;

std::string unexpected_text(const json& v) { return orrivel::json::unexpected_text(v); }

// Each phrase completes a message after "expected ", as in "invalid type: ..., expected a
// sequence".
std::string expected_text(const ArgSpec& spec) {
  switch (spec.type) {
    case ArgType::string: return "a string";
    case ArgType::boolean: return "a boolean";
    case ArgType::i64: return "i64";
    case ArgType::u64: return "u64";
    case ArgType::u32: return "u32";
    case ArgType::u16: return "u16";
    case ArgType::u8: return "u8";
    case ArgType::f64: return "f64";
    case ArgType::object: return "a map";
    case ArgType::array:
    case ArgType::string_array: return "a sequence";
    case ArgType::any: return "any value";
    case ArgType::record: return fmt::format("struct {}", spec.record ? spec.record->name : "");
  }
  return "a value";
}

Result<json> decode_value(const ArgSpec& spec, const json& v);

// Tells a wrong value from a wrong type. With max 255, 255 passes, 256 and -1 are an invalid
// value, and 1.5 or "1" an invalid type. The JSON library stores a number built from a signed C++
// integer as signed, so in-process callers must pass an unsigned one, even for 5.
Result<json> check_unsigned(const ArgSpec& spec, const json& v, uint64_t max) {
  if (v.is_number_unsigned()) {
    if (v.get<uint64_t>() > max)
      return fail("", fmt::format("invalid value: {}, expected {}", unexpected_text(v), expected_text(spec)));
    return v;
  }
  if (v.is_number_integer())
    return fail("", fmt::format("invalid value: {}, expected {}", unexpected_text(v), expected_text(spec)));
  return fail("", fmt::format("invalid type: {}, expected {}", unexpected_text(v), expected_text(spec)));
}

// Needs spec.record to be set. With fields a and optional b, the array [1] and the object {"a": 1,
// "b": null} both become {"a": 1}, while [1, 2, 3] is refused as too long.
Result<json> decode_record(const ArgSpec& spec, const json& v) {
  const RecordSpec& rec = *spec.record;
  json out = json::object();
  if (v.is_array()) {
    const size_t required = rec.fields.size();
    if (v.size() > required)
      return fail("", fmt::format("invalid length {}, expected fewer elements in array", v.size()));
    for (size_t i = 0; i < required; ++i) {
      const ArgSpec& field = rec.fields[i];
      if (i >= v.size()) {
        if (field.optional) continue;
        return fail("", fmt::format("invalid length {}, expected struct {} with {} elements", v.size(), rec.name,
                                    required));
      }
      if (v[i].is_null() && field.optional) continue;
      out[std::string(field.name)] = TRY(decode_value(field, v[i]));
    }
    return out;
  }
  if (!v.is_object())
    return fail("", fmt::format("invalid type: {}, expected struct {}", unexpected_text(v), rec.name));
  // Walking the declared fields rather than the given keys is what drops unknown keys.
  for (const ArgSpec& field : rec.fields) {
    auto it = v.find(std::string(field.name));
    if (it == v.end() || (it->is_null() && field.optional)) {
      if (field.optional) continue;
      return fail("", fmt::format("missing field `{}`", field.name));
    }
    out[std::string(field.name)] = TRY(decode_value(field, *it));
  }
  return out;
}

Result<json> decode_value(const ArgSpec& spec, const json& v) {
  auto wrong_type = [&]() {
    return fail("", fmt::format("invalid type: {}, expected {}", unexpected_text(v), expected_text(spec)));
  };
  switch (spec.type) {
    case ArgType::string:
      if (!v.is_string()) return wrong_type();
      return v;
    case ArgType::boolean:
      if (!v.is_boolean()) return wrong_type();
      return v;
    case ArgType::i64:
      if (v.is_number_integer() && !v.is_number_unsigned()) return v;
      if (v.is_number_unsigned()) {
        // The JSON parser stores non-negative integers as unsigned, so they need this upper bound:
        // 9223372036854775807 passes and 9223372036854775808 does not.
        if (v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))
          return fail("", fmt::format("invalid value: {}, expected i64", unexpected_text(v)));
        return v;
      }
      return wrong_type();
    case ArgType::u64: return check_unsigned(spec, v, UINT64_MAX);
    case ArgType::u32: return check_unsigned(spec, v, UINT32_MAX);
    case ArgType::u16: return check_unsigned(spec, v, UINT16_MAX);
    case ArgType::u8: return check_unsigned(spec, v, UINT8_MAX);
    case ArgType::f64:
      if (!v.is_number()) return wrong_type();
      // An integer passes and stays stored as one: 3 is not rewritten as 3.0.
      return v;
    case ArgType::object:
      if (!v.is_object()) return wrong_type();
      return v;
    case ArgType::array:
      if (!v.is_array()) return wrong_type();
      return v;
    case ArgType::string_array:
      if (!v.is_array()) return wrong_type();
      for (const auto& item : v)
        if (!item.is_string())
          return fail("", fmt::format("invalid type: {}, expected a string", unexpected_text(item)));
      return v;
    case ArgType::any: return v;
    case ArgType::record: return decode_record(spec, v);
  }
  return wrong_type();
}

ErrorRecord arg_error(std::string_view command, std::string_view arg, std::string_view detail) {
  return invalid_args_error(fmt::format("invalid args `{}` for command `{}`: {}", arg, command, detail));
}

}  // namespace

// Null arguments count as an empty object, so a command without required arguments can be called
// with none. Optional arguments that are absent or null are left out of the result, so a body must
// test for the key.
Result<json> decode_args(const Command& command, const json& args) {
  static const json kEmpty = json::object();
  const json& given = args.is_null() ? kEmpty : args;
  if (!given.is_object())
    return fail(invalid_args_error(fmt::format("invalid args for command `{}`: {} is not an object of named arguments",
                                               command.name, unexpected_text(given))));
  json out = json::object();
  for (const ArgSpec& spec : command.args) {
    auto it = given.find(std::string(spec.name));
    if (it == given.end() || (it->is_null() && spec.optional)) {
      if (spec.optional) continue;
      return fail(arg_error(command.name, spec.name,
                            fmt::format("command {} missing required key {}", command.name, spec.name)));
    }
    auto decoded = decode_value(spec, *it);
    // The decoders leave the error kind empty; only their message is kept, wrapped with the
    // argument and command names. A fault inside a record is thus reported under the outer
    // argument.
    if (!decoded) return fail(arg_error(command.name, spec.name, decoded.error().message));
    out[std::string(spec.name)] = std::move(*decoded);
  }
  return out;
}

CommandError CommandError::with_debug(ErrorRecord error, std::optional<nlohmann::json> debug) {
  CommandError out(std::move(error));
  out.debug = std::move(debug);
  return out;
}

CommandError CommandError::bare(ErrorRecord record, Answer value) {
  CommandError out(std::move(record));
  out.page_value = std::move(value);
  return out;
}

nlohmann::ordered_json error_json(const CommandError& error) {
  // The bare value wins even when debug is also set.
  if (error.page_value) return *error.page_value;
  nlohmann::ordered_json out;
  out["kind"] = error.kind;
  out["message"] = error.message;
  // The debug tree is a sorted map; converting it keeps that order.
  if (error.debug) out["debug"] = nlohmann::ordered_json(*error.debug);
  return out;
}

std::string error_json_text(const CommandError& error) { return orrivel::json::dump_compact(error_json(error)); }

void CommandRegistry::add(Command command) {
  // Copied first because emplace may move from command even when the insertion fails, and the
  // message below still needs the name.
  std::string name = command.name;
  if (!commands_.emplace(name, std::move(command)).second) {
    std::fprintf(stderr, "[commands] command %s registered twice\n", name.c_str());
    std::abort();
  }
}

// The map's transparent comparison allows lookup by string_view without building a string. The
// pointer stays valid as other commands are added, since map nodes do not move.
const Command* CommandRegistry::find(std::string_view name) const {
  auto it = commands_.find(name);
  return it == commands_.end() ? nullptr : &it->second;
}

std::vector<std::string> CommandRegistry::names() const {
  std::vector<std::string> out;
  for (const auto& [name, _] : commands_) out.push_back(name);
  return out;
}

CommandResult CommandRegistry::invoke(std::string_view name, const json& args, std::string_view window) const {
  const Command* command = find(name);
  if (!command) return fail("unknown_command", fmt::format("command {} not found", name));
  json decoded = TRY(decode_args(*command, args));
  try {
    // The context holds views only. A body that keeps the window name beyond its own return must
    // copy it.
    return command->body(decoded, CommandContext{command->name, window});
  } catch (const std::exception& e) {
    // A body that lets a library exception escape is a fault of that body; the page still gets
    // an answer instead of a hung promise.
    std::fprintf(stderr, "[commands] %s failed: %s\n", command->name.c_str(), e.what());
    return fail("internal", fmt::format("command {} failed: {}", command->name, e.what()));
  }
}

CommandResult CommandRegistry::invoke_text(std::string_view name, std::string_view args_json,
                                           std::string_view window) const {
  // Checked before parsing, so an unknown name with malformed arguments is reported as
  // unknown_command.
  if (!find(name)) return fail("unknown_command", fmt::format("command {} not found", name));
  auto args = orrivel::json::parse_strict(args_json.empty() ? std::string_view("{}") : args_json);
  if (!args) return fail(invalid_args_error(fmt::format("invalid args for command `{}`: {}", name, args.error().message)));
  return invoke(name, *args, window);
}

void CommandRegistry::dispatch(std::string name, json args, std::string window,
                               std::function<void(CommandResult)> done) const {
  // The task owns its name, arguments and window, as the caller may have returned before it runs.
  // It holds only a pointer to the registry, which must outlive it.
  runtime::default_pool().post([this, name = std::move(name), args = std::move(args), window = std::move(window),
                                done = std::move(done)]() { done(invoke(name, args, window)); });
}

// Never destroyed, like the pool its commands run on: a command a page asked for may still be
// running while the process exits, and must not meet a registry that static destruction freed.
const CommandRegistry& registry() {
  // Static initialisation runs once even when threads race here; the others wait until every
  // module is registered.
  static const CommandRegistry* r = [] {
    auto* built = new CommandRegistry;
    register_all_commands(*built);
    return built;
  }();
  return *r;
}

}  // namespace orrivel::commands
