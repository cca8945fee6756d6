// Feeds arbitrary bytes, read as JSON, to the argument checks of every catalogue tool, to the
// rejection explanation and to the rule engine over rules that use every form and key rule.
// Any crash, sanitizer report or broken invariant below aborts the run.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "bridge/tools/action_classes.h"
#include "bridge/tools/arg_rules.h"
#include "bridge/tools/catalog.h"
#include "bridge/tools/rejection.h"
#include "bridge/tools/validation.h"

namespace {

using nlohmann::json;
using namespace orrivel::tools;

constexpr std::string_view kChoices[] = {"left", "right", "middle"};
constexpr ValueRule kElement = form::text_bytes(16);

constexpr ValueRule kForms[] = {
    form::text(8),
    form::free_text(8),
    form::non_empty_text(8),
    form::text_bytes(8),
    form::byte_string(8),
    form::bytes(0, 8),
    form::path(),
    form::absolute_path(),
    form::integer(1, 20),
    form::positive_integer(),
    form::boolean(),
    form::one_of(kChoices),
    form::array_of(0, 4, &kElement),
    form::array_of(1, 2, nullptr),
};

bool has_key(const json& args) { return args.is_object() && !args.empty(); }
bool accepts_all(const json&) { return true; }

constexpr FieldRule kFields[] = {
    {.key = "path", .required = true, .value = form::path()},
    {.key = "limit", .value = form::integer(1, 50)},
    {.key = "text", .value = form::text(4000)},
    {.key = "items", .value = form::array_of(0, 8, &kElement)},
    {.key = "button", .value = form::one_of(kChoices)},
    kUserConfirmedField,
};
constexpr FieldRule kNamed[] = {{.key = "text", .required = true, .value = form::text(4000)}};

constexpr ToolRule kRules[] = {
    {.tool = "fuzz.none", .key_rule = KeyRule::no_keys},
    {.tool = "fuzz.named", .key_rule = KeyRule::only_named, .fields = kNamed},
    {.tool = "fuzz.within", .key_rule = KeyRule::within_set, .fields = kFields, .conditions = has_key},
    {.tool = "fuzz.typed", .key_rule = KeyRule::typed_request, .typed_request = accepts_all},
};

void require(bool condition) {
  if (!condition) std::abort();
}

void check_value(const json& value) {
  for (const auto& rule : kForms) (void)value_matches(value, rule);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // The raw bytes as a tool name: lookups must never match a near miss.
  if (const auto* def = find_local_tool(bytes)) require(def->name == bytes);
  (void)classify_tool_action(bytes);
  (void)material_approval_eligible(bytes);

  const json args = json::parse(bytes, nullptr, /*allow_exceptions=*/false);
  if (args.is_discarded()) return 0;

  for (const auto& tool : local_tool_catalogue()) {
    const ArgsVerdict verdict = judge_local_tool_args(args, tool.name);
    require(verdict != ArgsVerdict::not_an_object || !args.is_object());
    // The entry point the dispatcher calls agrees with the verdict.
    require(validate_local_tool_args(args, tool.name).has_value() == (verdict == ArgsVerdict::accepted));
    const std::string message = check_args_against_schema(tool, args);
    require(message.starts_with(tool.name));
  }
  for (const auto& rule : kRules) {
    const ArgsVerdict verdict = judge_args(args, &rule);
    if (verdict == ArgsVerdict::accepted) require(args.is_object());
  }
  check_value(args);
  if (args.is_object() || args.is_array()) {
    for (const auto& member : args) check_value(member);
  }
  return 0;
}
