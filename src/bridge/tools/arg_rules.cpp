#include "bridge/tools/arg_rules.h"

#include <algorithm>

#include "bridge/text.h"

namespace orrivel::tools {
namespace {

using json = nlohmann::json;

constexpr std::string_view kUserConfirmed = "userConfirmed";

bool string_matches(const json::string_t& s, const ValueRule& rule) {
  const std::string_view v = s;
  if (rule.no_nul && v.find('\0') != std::string_view::npos) return false;
  if (rule.leading_slash && (v.empty() || v.front() != '/')) return false;
  if (rule.not_blank && text::trim(v).empty()) return false;
  if (rule.measure == Measure::bytes) return v.size() >= rule.min && v.size() <= rule.max;
  // A scalar takes 1 to 4 bytes, so the byte length bounds the count from above and, once the
  // text is non-empty, a count of at least one is certain: most strings need no decoding.
  if (v.size() <= rule.max && rule.min <= 1 && (rule.min == 0 || !v.empty())) return true;
  // Nor can it hold fewer scalars than a quarter of its bytes (an ill-formed part counts as one
  // and is shorter still), so a text four times too long fails without decoding.
  if (v.size() / 4 > rule.max) return false;
  const std::size_t count = text::scalar_count(v);
  return count >= rule.min && count <= rule.max;
}

bool array_matches(const json::array_t& a, const ValueRule& rule) {
  if (a.size() < rule.min || a.size() > rule.max) return false;
  if (rule.element == nullptr) return true;
  return std::all_of(a.begin(), a.end(), [&](const json& e) { return value_matches(e, *rule.element); });
}

const FieldRule* field_for(std::span<const FieldRule> fields, std::string_view key) {
  for (const auto& f : fields) {
    if (f.key.size() == key.size() && f.key == key) return &f;
  }
  return nullptr;
}

bool keys_within(const json& args, std::span<const FieldRule> fields) {
  std::size_t required_seen = 0;
  for (auto it = args.begin(); it != args.end(); ++it) {
    const FieldRule* f = field_for(fields, it.key());
    if (f == nullptr || !value_matches(*it, f->value)) return false;
    if (f->required) ++required_seen;
  }
  // Keys of one object are distinct, so counting the required ones seen is enough.
  const auto required_total = static_cast<std::size_t>(
      std::count_if(fields.begin(), fields.end(), [](const FieldRule& f) { return f.required; }));
  return required_seen == required_total;
}

bool typed_request_holds(const json& args, const ToolRule& rule) {
  if (rule.typed_request == nullptr) return false;
  if (!args.contains(kUserConfirmed)) return rule.typed_request(args);
  json copy = args;
  copy.erase(std::string(kUserConfirmed));
  return rule.typed_request(copy);
}

bool key_rule_holds(const json& args, const ToolRule& rule) {
  switch (rule.key_rule) {
    case KeyRule::no_keys:
      return args.empty();
    case KeyRule::only_named: {
      if (args.size() != 1 || rule.fields.size() != 1) return false;
      const auto it = args.begin();
      return it.key() == rule.fields[0].key && value_matches(*it, rule.fields[0].value);
    }
    case KeyRule::within_set:
      return keys_within(args, rule.fields);
    case KeyRule::typed_request:
      return typed_request_holds(args, rule);
  }
  return false;
}

}  // namespace

std::optional<std::uint64_t> non_negative_integer(const json& value) {
  // Unsigned first: the signed pointer is handed out for an unsigned value too, reinterpreted.
  if (const auto* u = value.get_ptr<const json::number_unsigned_t*>()) return *u;
  // Values built in code rather than parsed hold small integers as signed numbers.
  if (const auto* i = value.get_ptr<const json::number_integer_t*>()) {
    if (*i >= 0) return static_cast<std::uint64_t>(*i);
  }
  return std::nullopt;
}

bool value_matches(const json& value, const ValueRule& rule) {
  switch (rule.form) {
    case ValueForm::string: {
      const auto* s = value.get_ptr<const json::string_t*>();
      return s != nullptr && string_matches(*s, rule);
    }
    case ValueForm::integer: {
      const auto n = non_negative_integer(value);
      return n && *n >= rule.min && *n <= rule.max;
    }
    case ValueForm::boolean:
      return value.is_boolean();
    case ValueForm::one_of: {
      const auto* s = value.get_ptr<const json::string_t*>();
      if (s == nullptr) return false;
      const std::string_view v = *s;
      return std::find(rule.choices.begin(), rule.choices.end(), v) != rule.choices.end();
    }
    case ValueForm::array: {
      const auto* a = value.get_ptr<const json::array_t*>();
      return a != nullptr && array_matches(*a, rule);
    }
    case ValueForm::custom:
      return rule.check != nullptr && rule.check(value);
  }
  return false;
}

bool rule_holds(const json& args, const ToolRule& rule) {
  if (!args.is_object() || !key_rule_holds(args, rule)) return false;
  return rule.conditions == nullptr || rule.conditions(args);
}

ArgsVerdict judge_args(const json& args, const ToolRule* rule) {
  if (!args.is_object()) return ArgsVerdict::not_an_object;
  const auto it = args.find(kUserConfirmed);
  if (it != args.end() && !it->is_boolean()) return ArgsVerdict::user_confirmed_not_boolean;
  if (rule == nullptr || !rule_holds(args, *rule)) return ArgsVerdict::rule_failed;
  return ArgsVerdict::accepted;
}

ArgsVerdict judge_local_tool_args(const json& args, std::string_view tool_name) {
  return judge_args(args, find_tool_rule(tool_name));
}

const ToolRule* find_tool_rule(std::string_view tool_name) {
  for (const auto& rule : local_tool_rules()) {
    if (rule.tool.size() == tool_name.size() && rule.tool == tool_name) return &rule;
  }
  return nullptr;
}

}  // namespace orrivel::tools
