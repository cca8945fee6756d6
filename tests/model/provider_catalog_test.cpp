#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/fake_program.h"
#include "support/temp_home.h"

namespace orrivel {
namespace {

using nlohmann::json;

json invoke_ok(const std::string& name, const json& args = json::object()) {
  auto r = testing::run_program({ORRIVEL_INVOKE_PATH, name, args.dump()});
  EXPECT_EQ(r.exit_code, 0) << name << " -> " << r.out << r.err;
  return json::parse(r.out, nullptr, false);
}

TEST(ProviderCatalog, ListsNineEntriesInOrder) {
  json list = invoke_ok("provider_catalog_list");
  ASSERT_EQ(list.size(), 9u);
  std::vector<std::string> keys;
  for (const json& entry : list) {
    keys.push_back(entry["key"]);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"orrivel", "lumivane", "notion", "linear", "github", "slack", "stripe",
                                            "openai", "anthropic"}));
  // The answer's own member order, as the pages receive it.
  auto r = testing::run_program({ORRIVEL_INVOKE_PATH, "provider_catalog_list", "{}"});
  EXPECT_TRUE(r.out.starts_with(R"([{"key":"orrivel","label":"Orrivel AI","blurb":)")) << r.out;
  EXPECT_NE(r.out.find(R"("auth":{"kind":"oauth","scopes":["read_agents","write_agents"],"metadata_fallback":null,)"
                       R"("preregistered_client":null},"docs_url":")"),
            std::string::npos);
  EXPECT_NE(r.out.find(R"("auth":{"kind":"api_key","key_generation_url":"https://console.anthropic.com/settings/keys",)"
                       R"("guidance":"Click \"Create key\" on the page I just opened. Copy the sk-ant-... value and )"
                       R"(paste it back to me.","clipboard_prefix_hints":["sk-ant-"]})"),
            std::string::npos);
  for (const json& entry : list) {
    EXPECT_TRUE(entry["mcp_server_url"].get<std::string>().starts_with("https://"));
    EXPECT_TRUE(entry["docs_url"].get<std::string>().starts_with("https://"));
  }
}

TEST(ProviderCatalog, LookupAndMatch) {
  EXPECT_EQ(invoke_ok("provider_catalog_lookup", {{"key", "GitHub"}})["key"], "github");
  EXPECT_EQ(invoke_ok("provider_catalog_lookup", {{"key", "GITHUB"}})["key"], "github");
  EXPECT_TRUE(invoke_ok("provider_catalog_lookup", {{"key", "git"}}).is_null());

  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"Connect my GitHub", {"github"}},
      {"Open my inbox", {"notion"}},  // "in" of Notion's blurb occurs inside "inbox"
      {"my Linear tickets", {"notion", "linear"}},
      {"", {}},
      {"ORRIVEL", {"orrivel"}},
  };
  for (const auto& [text, keys] : cases)
    EXPECT_EQ(invoke_ok("provider_catalog_match", {{"text", text}})["suggestedKeys"], json(keys)) << text;
  // Every entry whose blurb holds a word inside the text comes along, in catalogue order.
  json stripe = invoke_ok("provider_catalog_match", {{"text", "connect to stripe"}})["suggestedKeys"];
  ASSERT_FALSE(stripe.empty());
  EXPECT_NE(std::find(stripe.begin(), stripe.end(), "stripe"), stripe.end());
}

}  // namespace
}  // namespace orrivel
