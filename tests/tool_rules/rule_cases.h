// Shared by the family rule tests: a table of calls, each accepted or refused with the one
// validation message.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "bridge/json_strict.h"
#include "bridge/tools/validation.h"

namespace orrivel::tools::rule_cases {

using nlohmann::json;

inline constexpr std::string_view kFailed = "local tool arguments failed strict validation";
inline const std::string kEuro = "\xe2\x82\xac";  // three UTF-8 bytes, one character

inline std::string repeat(std::string_view unit, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += unit;
  return s;
}

inline json parse(std::string_view text) {
  auto parsed = orrivel::json::parse_strict(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed ? *parsed : json();
}

// "ok", or the error's kind and message.
inline std::string verdict(const json& args, std::string_view tool) {
  const auto r = validate_local_tool_args(args, tool);
  return r ? std::string("ok") : r.error().kind + ": " + r.error().message;
}

struct Case {
  std::string_view tool;
  json args;
  bool accepted;
  std::string label;
};

inline void check(const std::vector<Case>& cases) {
  const std::string refused = "invalid_args: " + std::string(kFailed);
  for (const auto& c : cases) {
    EXPECT_EQ(verdict(c.args, c.tool), c.accepted ? "ok" : refused)
        << c.tool << ": " << c.label << " " << c.args.dump().substr(0, 200);
  }
}

inline json with(json base, const std::string& key, json value) {
  base[key] = std::move(value);
  return base;
}

}  // namespace orrivel::tools::rule_cases
