#include <map>
#include <string>

#include <gtest/gtest.h>

#include "bridge/tools/arg_rules.h"
#include "bridge/tools/catalog.h"

namespace orrivel::tools {
namespace {

TEST(RuleCoverage, EveryCatalogueToolHasExactlyOneRule) {
  std::map<std::string, int> rules_per_tool;
  for (const auto& rule : local_tool_rules()) {
    EXPECT_NE(find_local_tool(rule.tool), nullptr) << "rule for a tool outside the catalogue: " << rule.tool;
    ++rules_per_tool[std::string(rule.tool)];
  }
  for (const auto& tool : local_tool_catalogue()) {
    EXPECT_EQ(rules_per_tool[std::string(tool.name)], 1) << tool.name;
  }
  EXPECT_EQ(local_tool_rules().size(), kLocalToolCount);
  // The joined list is built once: every call sees the same storage.
  EXPECT_EQ(local_tool_rules().data(), local_tool_rules().data());
}

}  // namespace
}  // namespace orrivel::tools
