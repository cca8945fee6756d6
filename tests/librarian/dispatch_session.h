// The librarian's tools called the way the agent calls them: each call a line of one
// `dispatch --session`, each answer a line back.
#pragma once

#include <chrono>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bridge/json_strict.h"
#include "support/fake_program.h"

namespace orrivel::librarian::testing {

inline std::vector<nlohmann::json> dispatch_session(
    const std::vector<std::pair<std::string, nlohmann::json>>& calls) {
  std::string input;
  for (const auto& [tool, args] : calls) input += tool + " " + args.dump() + "\n";
  auto r = orrivel::testing::run_program({ORRIVEL_DISPATCH_PATH, "--session"}, input, std::chrono::seconds(120));
  std::vector<nlohmann::json> out;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);)
    out.push_back(::orrivel::json::parse_strict(line).value_or(nlohmann::json()));
  EXPECT_EQ(out.size(), calls.size()) << r.out << r.err;
  out.resize(calls.size());
  return out;
}

}  // namespace orrivel::librarian::testing
