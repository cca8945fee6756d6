// The review commands as the overlay meets them: through `invoke` in a fresh HOME, where no turn
// loop has proposed anything, and through the registry in one process with a proposal pending.
#include "lib/core/commands.h"
#include "material_approval/material_support.h"
#include "support/fake_program.h"

namespace orrivel::material_testing {
namespace {

// Checks the material approval commands from two distances. invoke starts a separate program for
// each call, so nothing is carried over in memory and the answers are those of an empty pending
// table. The registry test stays in one process, where a proposal can be listed, begun and
// executed with the same id and challenge. Exit codes, printed JSON and error text are compared
// exactly.
struct Invoked {
  int exit_code;
  std::string out;
};

// Keeps only the exit code and the regular output, so error cases too are judged by the JSON
// printed there.
Invoked invoke(const std::string& name, const std::string& args) {
  auto r = testing::run_program({ORRIVEL_INVOKE_PATH, name, args}, {}, std::chrono::seconds(60));
  return {r.exit_code, r.out};
}

class MaterialFreshHome : public testing::TempHomeTest {};

TEST_F(MaterialFreshHome, NothingIsPendingWithoutATurnLoop) {
  // Each row holds the command, its arguments, the exit code and the whole output with its
  // newline. Denying an unknown proposal succeeds with "denied":false, while begin and execute
  // fail with exit code 1 and differ in their wording.
  const std::vector<std::tuple<std::string, std::string, int, std::string>> cases = {
      {"material_approval_list", "{}", 0, "[]\n"},
      {"material_approval_begin", R"({"proposalId":"p-1"})", 1,
       R"({"kind":"approval_not_found","message":"That material proposal is missing or expired."})"
       "\n"},
      {"material_approval_deny", R"({"proposalId":"p-1"})", 0, R"({"denied":false,"proposalId":"p-1"})"
                                                               "\n"},
      {"material_approval_execute", R"({"proposalId":"p-1","challenge":"00"})", 1,
       R"({"kind":"approval_not_found","message":"That material proposal is missing, consumed, or expired."})"
       "\n"},
  };
  for (const auto& [name, args, code, out] : cases) {
    auto r = invoke(name, args);
    EXPECT_EQ(r.exit_code, code) << name;
    EXPECT_EQ(r.out, out) << name;
  }
  // Nothing was reviewed, so nothing was audited.
  EXPECT_TRUE(step_up_events(home.state_dir()).empty());
}

using MaterialCommands = MaterialTest;

TEST_F(MaterialCommands, TheOverlaysRoadListBeginExecute) {
  commands::CommandRegistry registry;
  commands::register_all_commands(registry);
  const std::string id = propose();
  ASSERT_FALSE(id.empty());

  auto listed = registry.invoke("material_approval_list", nlohmann::json::object(), "overlay");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0]["proposalId"], id);
  auto review = registry.invoke("material_approval_begin", {{"proposalId", id}}, "overlay");
  ASSERT_TRUE(review);
  // The challenge comes out of begin's answer, so execute cannot be called before it. The
  // confirmation "composer" is what the audit shows below as owner_confirmed_composer.
  auto done = registry.invoke("material_approval_execute",
                              {{"proposalId", id}, {"challenge", (*review)["challenge"]}, {"confirmation", "composer"}},
                              "overlay");
  ASSERT_TRUE(done) << done.error().kind << ": " << done.error().message;
  EXPECT_EQ((*done)["status"], "completed");
  // Entry 0 is the challenge issued by begin; entry 1 is the first event that execute adds.
  EXPECT_EQ(step_ups(home.state_dir())[1],
            (std::pair<std::string, std::string>{"agent.step_up.satisfied", "owner_confirmed_composer"}));

  // The same id and challenge that just succeeded: the completed run consumed the proposal, so it
  // is no longer found.
  auto again = registry.invoke("material_approval_execute", {{"proposalId", id}, {"challenge", (*review)["challenge"]}},
                               "overlay");
  ASSERT_FALSE(again);
  EXPECT_EQ(commands::error_json_text(again.error()),
            R"({"kind":"approval_not_found","message":"That material proposal is missing, consumed, or expired."})");
  // An argument of the wrong type is the shell's argument error.
  EXPECT_EQ(registry.invoke("material_approval_begin", {{"proposalId", 7}}).error().kind, "invalid_args");
}

}  // namespace
}  // namespace orrivel::material_testing
