// The broker's own executors reached the way a producer reaches them: one governed call per
// `dispatch` process against the test HOME, through the whole dispatcher and the application's
// routing, the answer on stdout and the receipt in the ledger.
#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "bridge/json_strict.h"
#include "bridge/local_tool_broker/routing.h"
#include "bridge/local_tool_ledger.h"
#include "support/dispatch_producer.h"
#include "support/fake_program.h"
#include "support/keyring.h"
#include "support/temp_home.h"

namespace orrivel {
namespace {

namespace fsys = std::filesystem;
using nlohmann::json;

// Checks tool calls by their exit code, their JSON answer and the last record in the ledger. The
// first three tests start one process per call through dispatch(), so what passes from one call to
// the next is what lies on disk under the test HOME: a script or persona written between two calls
// changes the second answer. The last test prepares its calls in this process and hands them
// straight to the routing, which lets it reach executors behind calls the dispatcher stops.
struct Answer {
  int exit_code;
  json out;
  std::string text;  // stdout as printed
};

// Output that is not strict JSON is recorded as a failure, with stderr in the message, but the
// test goes on with a null `out`, so the comparisons after it fail too. An ASSERT would not
// compile here, because the function returns a value.
Answer dispatch(const std::string& tool, const std::string& args) {
  auto r = testing::run_program({ORRIVEL_DISPATCH_PATH, tool, args}, {}, std::chrono::seconds(60));
  auto parsed = ::orrivel::json::parse_strict(r.out);
  EXPECT_TRUE(parsed) << r.out << r.err;
  return {r.exit_code, parsed ? *parsed : json(), r.out};
}

// The terminal outcome and error kind of the last record in the ledger.
std::pair<std::string, std::string> last_receipt(const testing::TempHome& home) {
  return testing::last_ledger_receipt(home.state_dir());
}

// Google Test names a suite after the token given to TEST_F, so these tests are listed and
// filtered as core_tools_dispatch through the alias below, not as DispatchFixture.
class DispatchFixture : public testing::TempHomeTest {
 protected:
  void SetUp() override { ORRIVEL_REQUIRE_SESSION_KEYRING(); }
};
using core_tools_dispatch = DispatchFixture;

TEST_F(core_tools_dispatch, StatusAndSearchAnswerThroughTheWholeRoad) {
  auto status = dispatch("runtime.status", "{}");
  EXPECT_EQ(status.exit_code, 0);
  // Compares the printed bytes rather than the parsed JSON, which also pins the key order, the
  // absence of spaces and the single newline at the end. The version is a literal, so a version
  // change has to change this line too.
  EXPECT_EQ(status.text, "{\"appVersion\":\"0.2.76\",\"architecture\":\"x86_64\",\"os\":\"linux\"}\n");
  EXPECT_EQ(last_receipt(home), (std::pair<std::string, std::string>{"completed", "-"}));

  auto search = dispatch("librarian.search", R"({"query":"quarterly plan"})");
  EXPECT_EQ(search.exit_code, 0);
  EXPECT_EQ(::orrivel::json::dump_compact(search.out), R"({"hits":[],"indexed":false})");
  // Asking before anything is indexed must not create the database as a side effect.
  EXPECT_FALSE(fsys::exists(home.state_dir() / "librarian.sqlite3"));

  auto skills = dispatch("skills.list", "{}");
  EXPECT_EQ(skills.exit_code, 0);
  EXPECT_EQ(::orrivel::json::dump_compact(skills.out), R"({"artifacts":[]})");
}

// The directory is prepared before the platform is refused, so even a call that fails leaves it
// behind. The second half relies on that order.
TEST_F(core_tools_dispatch, CaptureLeavesAPrivateDirectoryAndRefusesALinkedOne) {
  auto shot = dispatch("screen.capture", "{}");
  EXPECT_EQ(shot.exit_code, 1);
  EXPECT_EQ(shot.out, (json{{"kind", "platform_unsupported"}, {"message", "screen_capture_to_file is macOS-only in v0"}}));
  struct stat st {};
  // lstat does not follow links, so a link to a directory would fail the S_ISDIR check below,
  // where stat would let it pass.
  ASSERT_EQ(::lstat((home.state_dir() / "captures").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The mask keeps the setuid, setgid and sticky bits as well as the permissions, so exactly 0700
  // means that none of them is set.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_TRUE(fsys::is_empty(home.state_dir() / "captures"));
  EXPECT_EQ(last_receipt(home), (std::pair<std::string, std::string>{"failed", "platform_unsupported"}));

  // std::filesystem::remove throws on a directory with entries, so this relies on the directory
  // being empty, as checked above. It clears the name for the link.
  fsys::remove(home.state_dir() / "captures");
  fsys::create_directories(home.path() / "elsewhere");
  fsys::create_directory_symlink(home.path() / "elsewhere", home.state_dir() / "captures");
  // The requested path lies outside the captures directory, yet the link is still refused, and
  // with invalid_path rather than platform_unsupported: the directory check comes first.
  auto linked = dispatch("screen.capture", R"({"path":"/tmp/x.png"})");
  EXPECT_EQ(linked.exit_code, 1);
  EXPECT_EQ(linked.out,
            (json{{"kind", "invalid_path"}, {"message", "capture directory must not be a symbolic link"}}));
  EXPECT_TRUE(fsys::is_empty(home.path() / "elsewhere"));
}

TEST_F(core_tools_dispatch, AuthoredToolsAndSubAgentsOnThisPlatform) {
  // An approval is a material call without a preflight: the dispatcher stops it before routing.
  auto approve = dispatch("tools.authored.approve", R"({"name":"count.sh","origin":"local"})");
  EXPECT_EQ(approve.exit_code, 1);
  EXPECT_EQ(approve.out["kind"], "material_preflight_unavailable");

  // The script is put in place directly, with no approval recorded, hence never_approved below.
  testing::write_file(home.state_dir() / "tools" / "count.sh", "#!/bin/sh\nwc -l\n");
  auto review = dispatch("tools.authored.review", R"({"name":"count.sh"})");
  EXPECT_EQ(review.exit_code, 0) << review.out;
  EXPECT_EQ(review.out["status"], "never_approved");
  EXPECT_EQ(review.out["source"], "#!/bin/sh\nwc -l\n");
  EXPECT_EQ(last_receipt(home), (std::pair<std::string, std::string>{"completed", "-"}));

  // The producer's session holds a standing grant, so the child run inherits it.
  auto unsaved = dispatch("agents.run", R"({"name":"critic","request":"review the plan"})");
  EXPECT_EQ(unsaved.exit_code, 1);
  EXPECT_EQ(unsaved.out["kind"], "invalid_request");
  EXPECT_EQ(unsaved.out["message"],
            "no saved sub-agent named 'critic'; call agents.list to see saved personas or agents.save to create one");

  testing::write_file(home.state_dir() / "agents" / "critic" / "AGENT.md", "You review plans.");
  auto listed = dispatch("agents.list", "{}");
  EXPECT_EQ(listed.exit_code, 0);
  ASSERT_EQ(listed.out["agents"].size(), 1u);
  EXPECT_EQ(listed.out["agents"][0]["headline"], "You review plans.");
  // The same arguments as the refused call above. Now that the persona exists the answer moves on
  // from invalid_request to the platform refusal, so the name is looked up before the platform is
  // considered.
  auto saved = dispatch("agents.run", R"({"name":"critic","request":"review the plan"})");
  EXPECT_EQ(saved.out, (json{{"kind", "platform_unsupported"},
                             {"message", "agent runtime is only wired for macOS + Windows in v0"}}));
}

// The routes themselves, for a call the dispatcher would admit: each answers its executor's own
// result, so the table cannot send a tool to the wrong executor or drop its arguments.
TEST_F(core_tools_dispatch, RoutesReachTheirExecutors) {
  auto producer = testing::DispatchProducer::open();
  ASSERT_TRUE(producer) << producer.error().message;
  // Goes from tool name and arguments to the executor's result without the dispatcher's own
  // checks. That is why tools.authored.approve answers approval_required here, while through the
  // dispatcher it stops at material_preflight_unavailable.
  auto route = [&](std::string_view tool, json args) -> Result<json> {
    auto call = producer->prepare(tool, args);
    EXPECT_TRUE(call) << call.error().message;
    const tools::ToolDefinition* def = tools::find_local_tool(tool);
    EXPECT_NE(def, nullptr) << tool;
    const std::optional<local_tool_broker::HostFacts> no_facts;
    const std::optional<local_tool_broker::RollbackScopeIds> no_scope;
    const std::optional<git_tools::RoutinePushFacts> no_push;
    const local_tool_broker::ExecutorCall executor_call{call->ctx, call->envelope, *def, call->envelope.args,
                                                        no_facts, no_scope, no_push, 1};
    return local_tool_broker::host_routing()->execute(executor_call);
  };
  // Folds a result into one string, "ok" or "kind: message", so a single comparison covers both
  // parts of an error and a failed check prints both.
  auto kind = [](const Result<json>& r) { return r ? std::string("ok") : r.error().kind + ": " + r.error().message; };

  auto approve = route("tools.authored.approve", {{"name", "count.sh"}, {"origin", "imported"}});
  ASSERT_FALSE(approve);
  EXPECT_EQ(approve.error().kind, "approval_required");
  EXPECT_EQ(kind(route("tools.authored.review", {{"name", "count.sh"}})),
            "invalid_argument: no authored tool named count.sh (list them with tools.authored.list)");
  EXPECT_EQ(kind(route("mcp.call", {{"server", "docs"}, {"tool", "search"}})),
            "unknown_server: no server named docs in mcp-servers.json \u2014 run --cli-mcp-list to see what's configured");
  EXPECT_EQ(kind(route("screen.capture", {{"path", "/tmp/x.png"}})),
            "platform_unsupported: screen_capture_to_file is macOS-only in v0");

  // The tilde must resolve to the test HOME: the file written here under its full path has to be
  // gone after the call.
  testing::write_file(home.path() / "doomed.txt", "x");
  auto removed = route("files.delete", {{"path", "~/doomed.txt"}});
  ASSERT_TRUE(removed) << kind(removed);
  EXPECT_EQ((*removed)["kind"], "file");
  EXPECT_FALSE(fsys::exists(home.path() / "doomed.txt"));

  // A call made under a child's grant may not delegate again, whatever it asks.
  auto call = producer->prepare("agents.run", {{"name", "critic"}, {"request", "go"}});
  ASSERT_TRUE(call);
  local_tool_broker::RequestAuthorization child;
  // Set after prepare(), so the call differs from an ordinary one just in its grant. This test
  // saves no persona named critic, yet the answer is the recursion refusal and not the missing
  // name, so the grant is checked before the lookup.
  child.grant.jobId = "agent-run:critic:0f1e";
  call->ctx.requestAuthorization = child;
  const tools::ToolDefinition* def = tools::find_local_tool("agents.run");
  ASSERT_NE(def, nullptr);
  const std::optional<local_tool_broker::HostFacts> no_facts;
  const std::optional<local_tool_broker::RollbackScopeIds> no_scope;
  const std::optional<git_tools::RoutinePushFacts> no_push;
  auto nested = local_tool_broker::host_routing()->execute(
      {call->ctx, call->envelope, *def, call->envelope.args, no_facts, no_scope, no_push, 1});
  EXPECT_EQ(kind(nested), "subagent_recursion_denied: a sub-agent cannot delegate to another sub-agent");
}

}  // namespace
}  // namespace orrivel
