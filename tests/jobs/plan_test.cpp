// The plan: the golden file in both renderings, the array form, defaults and the refusals.
#include <gtest/gtest.h>

#include "bridge/jobs.h"
#include "samples.h"

namespace orrivel::jobs {
namespace {

// Pins the JSON form of a plan in both directions: write_plan must give exact text, and read_plan
// must give either an equal Plan or a parse error with a set message. The two-step sample is the
// common reference, compared with the golden texts here and with the array form further down. The
// remaining tests cover what may be left out, what is filled in and how a refusal names the place
// of the fault.
TEST(JobPlan, GoldenFileIsWrittenByteForByteAndReadBackEqual) {
  const Plan plan = samples::two_step_plan();
  const std::string pretty = samples::fixture("plan_two_steps.json");
  const std::string compact = samples::fixture("plan_two_steps.compact.json");
  ASSERT_FALSE(pretty.empty());
  EXPECT_EQ(write_plan(plan), pretty);
  EXPECT_EQ(write_plan(plan, Rendering::compact), compact);
  // Both layouts must read back to the same plan, so the whitespace carries no meaning.
  for (const std::string& text : {pretty, compact}) {
    auto read = read_plan(text);
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(*read, plan);
  }
}

// A plan written from its defaults has revision 0 and the goal kind produce_artifact, and the
// pretty text ends without a newline. On reading, unknown members such as "notes" are ignored in
// the plan and in a step.
TEST(JobPlan, TheEmptyPlanAndMissingOptionalMembers) {
  EXPECT_EQ(write_plan(Plan{}),
            "{\n  \"goalSummary\": \"\",\n  \"goalKind\": \"produce_artifact\",\n  \"steps\": [],\n  \"revision\": 0\n}");
  auto plan = read_plan(R"({"goalSummary":"g","goalKind":"mutate_state","steps":[)"
                        R"({"id":"a","title":"t","detail":"d","status":"skipped"},)"
                        R"({"id":"a","title":"t2","detail":"d2","status":"failed","notes":"dropped"}],"notes":"x"})");
  ASSERT_TRUE(plan) << plan.error().message;
  EXPECT_EQ(plan->revision, 0u);
  ASSERT_EQ(plan->steps.size(), 2u);
  EXPECT_EQ(plan->steps[0], (PlanStep{"a", "t", "d", {}, PlanStepStatus::skipped, 0}));
  EXPECT_EQ(plan->steps[1].title, "t2") << "steps keep their order, ids need not be unique";
  // The defaults are written out in full, so the text gains toolAffinity, estimatedTokens and
  // revision, which the input did not have, and loses the unknown members.
  EXPECT_EQ(write_plan(*plan, Rendering::compact),
            R"({"goalSummary":"g","goalKind":"mutate_state","steps":[)"
            R"({"id":"a","title":"t","detail":"d","toolAffinity":[],"status":"skipped","estimatedTokens":0},)"
            R"({"id":"a","title":"t2","detail":"d2","toolAffinity":[],"status":"failed","estimatedTokens":0}],)"
            R"("revision":0})");
}

// Members are taken by position: summary, kind, steps and revision for the plan; id, title,
// detail, tools, status and tokens for a step. Array and object steps may stand side by side in
// one list.
TEST(JobPlan, TheArrayFormReadsForThePlanAndForEachStep) {
  auto plan = read_plan(R"(["Write the report","bounded_enumeration",[)"
                        R"(["s1","Gather","Read the files",["read_files"],"done",1200],)"
                        R"({"id":"s2","title":"Write","detail":"Draft \"it\"","status":"pending"}],3])");
  ASSERT_TRUE(plan) << plan.error().message;
  EXPECT_EQ(*plan, samples::two_step_plan());

  // The revision comes last and may be left off, which gives 0 as in the object form.
  auto short_plan = read_plan(R"(["g","produce_artifact",[]])");
  ASSERT_TRUE(short_plan) << short_plan.error().message;
  EXPECT_EQ(short_plan->revision, 0u);
}

// Each refusal has the kind "parse", and its message leads from the outer field to the inner one,
// as in "field `steps`: field `status`: ...".
TEST(JobPlan, RefusedPlansNameWhatIsWrong) {
  const std::string step = R"({"id":"s","title":"t","detail":"d","status":"pending"})";
  // Wraps the given step text in an otherwise valid plan, so the step alone can cause the refusal.
  // The text may also hold several steps separated by commas.
  auto plan_with_step = [](const std::string& s) {
    return R"({"goalSummary":"g","goalKind":"produce_artifact","steps":[)" + s + "]}";
  };
  const std::string statuses = "expected one of `pending`, `running`, `done`, `failed`, `skipped`";
  struct Case {
    const char* what;
    std::string text;
    std::string message;
  };
  // Among several missing members the first in the plan's order is named, so goalSummary is
  // reported before steps. Numbers are checked for range and type: -1 and 2^32 do not fit the
  // revision, and 1.5 is no token count. Names of kinds and statuses are case-sensitive.
  const Case cases[] = {
      {"null", "null", "invalid type: null, expected struct Plan"},
      {"a string", R"("plan")", "invalid type: string \"plan\", expected struct Plan"},
      {"steps missing", R"({"goalSummary":"g","goalKind":"produce_artifact"})", "missing field `steps`"},
      {"goalSummary before steps", R"({"goalKind":"produce_artifact"})", "missing field `goalSummary`"},
      {"goalKind unknown", R"({"goalSummary":"g","goalKind":"Produce_artifact","steps":[]})",
       "field `goalKind`: unknown variant `Produce_artifact`, expected one of `produce_artifact`, `mutate_state`, "
       "`bounded_enumeration`, `open_ended_exploration`, `reactive_watch`"},
      {"revision 2^32", R"({"goalSummary":"g","goalKind":"produce_artifact","steps":[],"revision":4294967296})",
       "field `revision`: invalid value: integer `4294967296`, expected u32"},
      {"revision -1", R"({"goalSummary":"g","goalKind":"produce_artifact","steps":[],"revision":-1})",
       "field `revision`: invalid value: integer `-1`, expected u32"},
      {"revision null", R"({"goalSummary":"g","goalKind":"produce_artifact","steps":[],"revision":null})",
       "field `revision`: invalid type: null, expected u32"},
      {"step status Done", plan_with_step(R"({"id":"s","title":"t","detail":"d","status":"Done"})"),
       "field `steps`: field `status`: unknown variant `Done`, " + statuses},
      {"step status completed", plan_with_step(R"({"id":"s","title":"t","detail":"d","status":"completed"})"),
       "field `steps`: field `status`: unknown variant `completed`, " + statuses},
      {"step status null", plan_with_step(R"({"id":"s","title":"t","detail":"d","status":null})"),
       "field `steps`: field `status`: invalid type: null, expected variant identifier"},
      {"step status twice", plan_with_step(R"({"id":"s","title":"t","detail":"d","status":"done","status":"done"})"),
       "duplicate field `status` at line 1 column …"},
      {"step without detail", plan_with_step(R"({"id":"s","title":"t","status":"done"})"),
       "field `steps`: missing field `detail`"},
      {"step null", plan_with_step("null"), "field `steps`: invalid type: null, expected struct PlanStep"},
      {"toolAffinity of numbers", plan_with_step(R"({"id":"s","title":"t","detail":"d","toolAffinity":[1],"status":"done"})"),
       "field `steps`: field `toolAffinity`: invalid type: integer `1`, expected a string"},
      {"estimatedTokens 1.5", plan_with_step(R"({"id":"s","title":"t","detail":"d","status":"done","estimatedTokens":1.5})"),
       "field `steps`: field `estimatedTokens`: invalid type: floating point `1.5`, expected u64"},
      {"one bad step among good ones", plan_with_step(step + "," + step + R"(,{"id":"s"})"),
       "field `steps`: missing field `title`"},
      {"a short step array", plan_with_step(R"(["s","t","d"])"),
       "field `steps`: invalid length 3, expected struct PlanStep with 6 elements"},
      {"a long plan array", R"(["g","produce_artifact",[],0,1])", "invalid length 5, expected fewer elements in array"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto plan = read_plan(c.text);
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error().kind, "parse");
    // The ellipsis marks a message whose end is left open. It takes three bytes in UTF-8, so
    // cutting three leaves the text up to "column " as the required start, and the column itself
    // is not pinned.
    if (c.message.ends_with("…"))
      EXPECT_TRUE(plan.error().message.starts_with(c.message.substr(0, c.message.size() - 3))) << plan.error().message;
    else
      EXPECT_EQ(plan.error().message, c.message);
  }
  // The largest value of 32 bits is still accepted, one below the 4294967296 refused above.
  auto max = read_plan(R"({"goalSummary":"g","goalKind":"produce_artifact","steps":[],"revision":4294967295})");
  ASSERT_TRUE(max);
  EXPECT_EQ(max->revision, 4294967295u);
}

}  // namespace
}  // namespace orrivel::jobs
