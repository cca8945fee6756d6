/*
 * Holds the local tool catalogue to its contract: schema texts, order, limits, audit kinds,
 * capabilities and lookup. The schemas are checked twice, once as raw text against stored digests
 * and once as parsed JSON walked recursively for key order and shape. The other tests go through
 * the same catalogue and compare totals and per-tool values with constants written here, so a tool
 * added or reclassified means updating several of them together. The last test ties the catalogue
 * to the action classifier, whose answers must agree with each tool's governance class.
 */
#include "bridge/tools/catalog.h"

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bridge/json_strict.h"
#include "bridge/secure_random.h"
#include "bridge/tools/action_classes.h"

namespace orrivel::tools {
namespace {

using ordered = nlohmann::ordered_json;

// Compared with whole schema texts byte for byte, so its key order and lack of spaces matter.
constexpr std::string_view kNoArguments = R"({"type":"object","additionalProperties":false,"properties":{}})";
// The one accepted text for a userConfirmed property. The test compares the property after a
// compact dump, which means a changed description fails just as a changed type does.
constexpr std::string_view kUserConfirmed =
    R"({"type":"boolean","description":"Optional legacy compatibility field; ignored for authorization."})";

// Reads whitespace-separated pairs of tool name and digest, keeping file order because the caller
// compares by position. A file that cannot be opened gives an empty list rather than an error, and
// a final name with no digest is dropped; both then show up as a size mismatch in the test.
std::vector<std::pair<std::string, std::string>> read_golden() {
  std::ifstream in(std::string(ORRIVEL_TEST_SOURCE_DIR) + "/golden/tool_schemas.txt");
  std::vector<std::pair<std::string, std::string>> rows;
  std::string name, digest;
  while (in >> name >> digest) rows.emplace_back(name, digest);
  return rows;
}

TEST(ToolCatalogue, InputSchemaDigestsMatchTheGoldenFile) {
  const auto golden = read_golden();
  const auto& catalogue = local_tool_catalogue();
  // This has to be an ASSERT: the loop below indexes golden by catalogue position and would read
  // past its end if the file were shorter.
  ASSERT_EQ(golden.size(), catalogue.size()) << "tests/golden/tool_schemas.txt is missing or incomplete";
  for (std::size_t i = 0; i < catalogue.size(); ++i) {
    EXPECT_EQ(catalogue[i].name, golden[i].first) << "catalogue order changed at entry " << i + 1;
    // The digest covers the schema text as stored, so a change of spacing or key order counts as a
    // change even when the JSON means the same.
    EXPECT_EQ(sha256_hex(catalogue[i].input_schema), golden[i].second)
        << catalogue[i].name << ": the input schema text changed, and with it the contract digest";
  }
}

// Key order inside one property (or nested schema) of the canonical form.
const std::vector<std::string>& key_order() {
  static const std::vector<std::string> order = {
      "type",    "const",   "additionalProperties", "required", "properties", "enum",     "minLength",
      "maxLength", "minimum", "maximum",            "pattern",  "minItems",   "maxItems", "items",
      "description"};
  return order;
}

// Walks a schema and reports the first place where the canonical form is broken. `required_order`
// says whether "required" must follow the order of "properties" here.
void check_canonical(const ordered& schema, const std::string& where, bool required_follows_properties,
                     std::vector<std::string>& faults) {
  // Returning here matters because the lookups below assume an object.
  if (!schema.is_object()) {
    faults.push_back(where + ": not an object");
    return;
  }
  // Tracks the rank of the previous known key, and each new key must rank strictly higher. With
  // "type", "required", "properties" the ranks are 0, 3, 4 and pass; with "properties" before
  // "required" they are 4 then 3, and "required" is reported.
  std::size_t last = 0;
  // Needed because last starts at 0, which is also the rank of "type"; without the flag a leading
  // "type" would be reported as out of order.
  bool first = true;
  for (auto it = schema.begin(); it != schema.end(); ++it) {
    const auto pos = std::find(key_order().begin(), key_order().end(), it.key()) - key_order().begin();
    if (pos == static_cast<std::ptrdiff_t>(key_order().size())) {
      faults.push_back(where + ": unknown key " + it.key());
      // An unknown key has no rank, so it leaves last untouched and the keys after it are still
      // judged against the last known one.
      continue;
    }
    if (!first && static_cast<std::size_t>(pos) <= last) faults.push_back(where + ": key out of order " + it.key());
    last = static_cast<std::size_t>(pos);
    first = false;
  }
  if (schema.contains("const") && schema.size() != 1) faults.push_back(where + ": const must stand alone");
  // Absence is accepted here, since some result schemas are open; only a present value other than
  // false is a fault.
  if (schema.contains("additionalProperties") && schema["additionalProperties"] != false) {
    faults.push_back(where + ": additionalProperties must be false when present");
  }
  if (schema.contains("properties")) {
    const auto& props = schema["properties"];
    for (auto it = props.begin(); it != props.end(); ++it) {
      // Nested schemas are checked with the flag set to true, whatever the caller passed. An
      // exemption from the required order therefore covers just the top level.
      check_canonical(*it, where + "." + it.key(), true, faults);
    }
    if (required_follows_properties && schema.contains("required")) {
      // Rebuilds the required list in the order of the properties and compares it with the real
      // one. With properties a, b, c and required ["c","a"], the rebuilt list is a, c, which
      // differs. A required name that is not a property is missing from the rebuilt list and so is
      // caught as well.
      std::vector<std::string> in_property_order;
      for (auto it = props.begin(); it != props.end(); ++it) {
        for (const auto& r : schema["required"]) {
          if (r == it.key()) in_property_order.push_back(it.key());
        }
      }
      if (in_property_order != schema["required"].get<std::vector<std::string>>()) {
        faults.push_back(where + ": required not in property order");
      }
    }
  }
  // The "[]" suffix marks array elements in the reported path, for example "input.edits[]".
  if (schema.contains("items")) check_canonical(schema["items"], where + "[]", true, faults);
}

TEST(ToolCatalogue, SchemaTextsAreCanonical) {
  // The seven result schemas whose required keys are listed in an order of their own.
  const std::set<std::string_view> own_required_order = {
      "files.list", "files.search", "tools.authored.review", "browser.navigate", "browser.snapshot",
      "vault.save", "vault.list"};
  std::size_t open_outputs = 0;
  for (const auto& tool : local_tool_catalogue()) {
    SCOPED_TRACE(std::string(tool.name));
    for (const auto text : {tool.input_schema, tool.output_schema}) {
      // The ordered parser is needed here because the round trip below compares bytes; a parser
      // that sorts keys would change the text when dumped.
      const auto parsed = orrivel::json::parse_strict_ordered(text);
      // Stops the test before the dereference below, and also covers the two unchecked
      // dereferences after this loop, which parse the same texts again.
      ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
      EXPECT_EQ(orrivel::json::dump_compact(*parsed), text) << "not in compact canonical form";
    }
    const auto input = *orrivel::json::parse_strict_ordered(tool.input_schema);
    EXPECT_TRUE(tool.input_schema.starts_with(R"({"type":"object","additionalProperties":false,)"));
    EXPECT_TRUE(input.contains("properties"));
    // Collects the faults of both schemas so that one run reports everything wrong with a tool,
    // not just the first finding.
    std::vector<std::string> faults;
    check_canonical(input, "input", true, faults);
    const auto output = *orrivel::json::parse_strict_ordered(tool.output_schema);
    // Input schemas get no such exemption: the set of names applies to the result schema alone.
    check_canonical(output, "output", !own_required_order.contains(tool.name), faults);
    EXPECT_TRUE(faults.empty()) << ::testing::PrintToString(faults);

    if (input["properties"].contains("userConfirmed")) {
      EXPECT_EQ(orrivel::json::dump_compact(input["properties"]["userConfirmed"]), kUserConfirmed);
    }
    // Looks at the top level of the result schema only. The total below makes opening or closing
    // any one of them a deliberate change.
    if (!output.contains("additionalProperties")) ++open_outputs;
  }
  EXPECT_EQ(open_outputs, 19u);
}

TEST(ToolCatalogue, ArgumentlessToolsShareOneSchemaAndScrollKeepsAnEmptyRequiredList) {
  std::size_t argumentless = 0;
  for (const auto& tool : local_tool_catalogue()) {
    // Compares the complete text, so a schema that takes no arguments but is written differently
    // is not counted.
    if (tool.input_schema == kNoArguments) ++argumentless;
  }
  EXPECT_EQ(argumentless, 19u);
  EXPECT_EQ(sha256_hex(find_local_tool("time.now")->input_schema),
            sha256_hex(find_local_tool("vault.lock")->input_schema));
  // The trailing comma in the search text shows that another key follows the empty list. Dropping
  // the list would leave the meaning alone but change the schema's digest.
  EXPECT_NE(find_local_tool("cursor.scroll")->input_schema.find(R"("required":[],)"), std::string_view::npos);
}

// Checks each tool's limits in one pass and gathers totals, which are compared after the loop. The
// totals catch a tool that moves between classes while its own limits still look valid.
TEST(ToolCatalogue, ClassesLimitsAndAuditKinds) {
  std::map<GovernanceClass, int> per_class;
  int with_unresolved_limit = 0;
  for (const auto& tool : local_tool_catalogue()) {
    SCOPED_TRACE(std::string(tool.name));
    ++per_class[tool.governance_class];
    EXPECT_GT(tool.max_calls, 0u);
    // An absent limit is allowed for any class, but a present one must be 1 and sit on a material
    // tool. With 11 material tools and 10 limits, exactly one material tool goes without:
    // tools.authored.approve, as asserted below.
    if (tool.max_unresolved) {
      ++with_unresolved_limit;
      EXPECT_EQ(*tool.max_unresolved, 1u);
      EXPECT_EQ(tool.governance_class, GovernanceClass::material);
    }
    const std::set<std::string_view> long_window = {"librarian.index", "librarian.embed", "vault.get",
                                                    "runtime.restart"};
    // Windows are in milliseconds: a day (86400000) for the identity rotation, ten minutes
    // (600000) for the four listed tools and one minute (60000) for the rest.
    const std::uint64_t window = tool.name == "security.rotateDeviceIdentity" ? 86400000
                                 : long_window.contains(tool.name)            ? 600000
                                                                              : 60000;
    EXPECT_EQ(tool.window_ms, window);
  }
  EXPECT_EQ(per_class[GovernanceClass::read], 32);
  EXPECT_EQ(per_class[GovernanceClass::write], 53);
  EXPECT_EQ(per_class[GovernanceClass::material], 11);
  EXPECT_EQ(with_unresolved_limit, 10);
  EXPECT_FALSE(find_local_tool("tools.authored.approve")->max_unresolved.has_value());

  const auto* rotate = find_local_tool("security.rotateDeviceIdentity");
  EXPECT_EQ(rotate->max_calls, 1u);
  EXPECT_EQ(rotate->audit_kind, "agent.tool.security.rotate_device_identity");
  EXPECT_EQ(find_local_tool("runtime.restart")->max_calls, 2u);

  const std::map<std::string_view, std::string_view> snake_case_kinds = {
      {"channels.enableTeams", "agent.tool.channels.enable_teams"},
      {"files.deletePermanent", "agent.tool.files.delete_permanent"},
      {"browser.fillSensitive", "agent.tool.browser.fill_sensitive"},
      {"security.rotateDeviceIdentity", "agent.tool.security.rotate_device_identity"}};
  for (const auto& tool : local_tool_catalogue()) {
    const auto special = snake_case_kinds.find(tool.name);
    // Unlisted tools use their name unchanged after the prefix, so "time.now" gives
    // "agent.tool.time.now". A new tool whose audit kind is written in snake case must be added to
    // the map above.
    const std::string expected =
        special != snake_case_kinds.end() ? std::string(special->second) : "agent.tool." + std::string(tool.name);
    EXPECT_EQ(tool.audit_kind, expected);
  }

  EXPECT_EQ(governance_class_name(GovernanceClass::read), "read");
  EXPECT_EQ(governance_class_name(GovernanceClass::write), "write");
  EXPECT_EQ(governance_class_name(GovernanceClass::material), "material");
}

TEST(ToolCatalogue, Capabilities) {
  const std::set<std::string_view> listed = {
      "runtime:read",          "runtime:repair",       "time:read",
      "channels:read",         "channels:write",       "telegram:read",
      "telegram:write",        "librarian:read",       "librarian:write",
      "attachments:read",      "web:read",             "mail:read",
      "mail:write",            "calendar:read",        "calendar:write",
      "jobs:read",             "jobs:write",           "screen:read",
      "mcp:read",              "mcp:write",            "memory:read",
      "memory:write",          "skills:read",          "skills:write",
      "tools.authored:read",   "tools.authored:write", "tools.authored:execute",
      "tools.authored:approve", "files:read",          "files:write",
      "shell:execute",         "git:read",             "git:write",
      "git:push",              "git:rewrite",          "agents:run",
      "agents:read",           "agents:write",         "vault:read",
      "vault:write",           "vault:read-secret",    "toolchains:read",
      "image:write",           "cursor:read",          "cursor:write",
      "keyboard:write",        "apps:read",            "apps:write",
      "browser:read",          "browser:write",        "browser:automate",
      "security:rotate-device"};
  // A set silently drops repeats, so the size check catches a capability entered twice in the list
  // above, as well as one left out.
  ASSERT_EQ(listed.size(), 52u);
  std::set<std::string_view> used;
  for (const auto& tool : local_tool_catalogue()) {
    const auto caps = tool.required_capabilities();
    // Each tool needs exactly one capability, with librarian.embed as the sole exception at two.
    EXPECT_EQ(caps.size(), tool.name == "librarian.embed" ? 2u : 1u) << tool.name;
    used.insert(caps.begin(), caps.end());
  }
  // Equality works in both directions: it fails for a capability a tool uses but the list lacks,
  // and for a listed one that no tool uses any more.
  EXPECT_EQ(used, listed);
  const auto embed = find_local_tool("librarian.embed")->required_capabilities();
  // Copied into a vector so that the order of the two capabilities is checked too, which the set
  // above cannot do.
  EXPECT_EQ(std::vector<std::string_view>(embed.begin(), embed.end()),
            (std::vector<std::string_view>{"librarian:write", "web:read"}));
}

TEST(ToolCatalogue, LookupIsExactByteMatch) {
  const auto& catalogue = local_tool_catalogue();
  // Compares addresses, so lookup must return the catalogue's own entry and not a copy. Two
  // entries with the same name would also fail here, because one lookup result cannot equal both
  // addresses.
  for (const auto& tool : catalogue) EXPECT_EQ(find_local_tool(tool.name), &tool);
  // The last entry passes its length explicitly: ten characters plus a NUL make 11 bytes. Without
  // the length the view would end at the NUL and match the real "files.read".
  const std::string_view misses[] = {"files.Read", "Files.read", " files.read", "files.read ",
                                     "files.rea",  "files.readx", "",          "files",
                                     "payments.execute", std::string_view("files.read\0", 11)};
  for (const auto miss : misses) {
    EXPECT_EQ(find_local_tool(miss), nullptr) << '"' << miss << '"';
  }
  EXPECT_EQ(catalogue.front().name, "runtime.status");
  EXPECT_EQ(catalogue.back().name, "security.rotateDeviceIdentity");
}

TEST(ToolCatalogue, MaterialClassExactlyForMaterialToolsAndNinetyThreeRegistered) {
  int registered = 0;
  for (const auto& tool : local_tool_catalogue()) {
    const bool material = tool.governance_class == GovernanceClass::material;
    // Agreement is required both ways: a material tool must have a class, and a read or write tool
    // must have none. A catalogue tool that the classifier does not know would come back as
    // opaque_external_effect and fail here unless it is material.
    EXPECT_EQ(classify_tool_action(tool.name).material_class.has_value(), material) << tool.name;
    if (material_approval_eligible(tool.name)) {
      EXPECT_TRUE(material) << tool.name;
    }
    // Counts tools that are either not material or eligible for exact approval: 32 read plus 53
    // write plus 8 eligible material tools make 93. The three remaining material tools are left
    // out.
    if (!material || material_approval_eligible(tool.name)) ++registered;
  }
  EXPECT_EQ(registered, 93);
}

}  // namespace
}  // namespace orrivel::tools
