// The job turn context as its callers meet it, through the executable's instruction-context mode on a temporary HOME
// (the rendered JSON, the grant file, the routes, the error texts), and its pure parts in-process.
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bridge/secure_random.h"
#include "bridge/turn_context.h"
#include "support/fake_program.h"
#include "support/temp_home.h"

namespace orrivel::turn_context {
namespace {

namespace fsys = std::filesystem;
using testing::ScopedEnv;

// Compared byte for byte, final newline included, so a new kernel version or digest must be copied
// here. The version also opens the hashed text in the tests below as "brenic-context-v1\n".
constexpr std::string_view kKernelHeader =
    "[Lumivane sealed kernel version=brenic-context-v1 "
    "sha256=469dcf8ab867dac6a7771a6cc5c24f8bb29efe0b52000c5d31d48c4be182c6d0]\n";

// Holds one outcome or the other: json is filled on status 0 and err from a well-formed failure
// object. The JSON type is the ordered one because key order is itself checked.
struct ContextRun {
  int exit_code = -1;
  nlohmann::ordered_json json;
  std::string err;
};

// The instruction-context mode of the executable: its one line on standard output, the context on
// status 0, the failure object's text on status 2, and never a word on standard error.
ContextRun run_context(const std::string& prompt) {
  auto run = testing::run_program({ORRIVEL_APP_PATH, "--cli-instructions-context", prompt});
  // Checked here so that each run through this helper, passing or failing, also proves standard
  // error stayed empty.
  EXPECT_EQ(run.err, "");
  ContextRun out{run.exit_code, nullptr, ""};
  // The false argument turns off exceptions: malformed output becomes a discarded value, which is
  // not an object and so falls through to the failure report on a non-zero status.
  auto parsed = nlohmann::ordered_json::parse(run.out, nullptr, false);
  if (run.exit_code == 0) {
    out.json = std::move(parsed);
  } else if (parsed.is_object() && parsed.size() == 2 && parsed["ok"] == false && parsed["error"].is_string()) {
    out.err = parsed["error"].get<std::string>();
  } else {
    // Records the failure without stopping, since a fatal assertion cannot be used in a function
    // that returns a value. The caller then sees an empty err.
    ADD_FAILURE() << "not a failure object: " << run.out;
  }
  return out;
}

// Call this and ids_of only after asserting status 0. On a failed run json is still null, and
// looking up a key in it throws.
std::string system_of(const ContextRun& run) { return run.json["systemContext"].get<std::string>(); }
std::vector<std::string> ids_of(const ContextRun& run) {
  return run.json["selectedInstructionIds"].get<std::vector<std::string>>();
}

// Builds a prompt with an exact word count, for the length limit in the route table: words(3)
// gives "w0 w1 w2".
std::string words(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += (i ? " w" : "w") + std::to_string(i);
  return out;
}

// Each test starts with the routing variable unset, so a value in the developer's own environment
// cannot change the expected routes.
class ContextDriverTest : public testing::TempHomeTest {
 protected:
  ContextDriverTest() : routing_("ORRIVEL_VELM_ROUTING", std::nullopt) {}
  fsys::path grants() const { return home.state_dir() / "context-grants"; }
  // The names come in directory order, which is unspecified, so tests compare the list only when
  // it holds at most one name and otherwise check its size. A directory that was never created
  // counts as empty; iterating over it would throw.
  std::vector<std::string> grant_files() const {
    std::vector<std::string> names;
    if (fsys::exists(grants()))
      for (const auto& e : fsys::directory_iterator(grants())) names.push_back(e.path().filename().string());
    return names;
  }
  ScopedEnv routing_;
};

TEST_F(ContextDriverTest, APromptThatSelectsNothingIsTheKernelThePolicyLineAndTheRoute) {
  const auto run = run_context("hello");
  ASSERT_EQ(run.exit_code, 0) << run.err;
  std::vector<std::string> keys;
  for (const auto& [key, _] : run.json.items()) keys.push_back(key);
  // Order matters here as well as presence: the vector is filled in the order the program printed
  // the keys.
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "contextHash", "selectedInstructionIds", "systemContext", "route",
                                            "estimatedTotalTokens"}));
  EXPECT_EQ(run.json["ok"], true);
  EXPECT_TRUE(ids_of(run).empty());
  // The total with no instruction selected. The governed test below uses the same 582 as its base,
  // so the two must change together.
  EXPECT_EQ(run.json["estimatedTotalTokens"], 582);
  const std::string expected = std::string(kKernelHeader) + std::string(instruction_retrieval::kKernelText) +
                               "\n\n[Policy-closed instructions; authenticated by the Lumivane host]\n\n"
                               "[Internal route role=Pryx model=openai/gpt-5.6-pryx reason=pryx_default governed=false]";
  EXPECT_EQ(system_of(run), expected);
  // The hash covers the version, a newline and the whole rendered text, so any change to the text,
  // even in the closing route line, gives a new hash.
  EXPECT_EQ(run.json["contextHash"], sha256_hex("brenic-context-v1\n" + expected));
  // Comparing the dumped string pins the key order too. The role is lower case in the JSON but
  // capitalised in the route line of the text.
  EXPECT_EQ(run.json["route"].dump(),
            R"({"role":"pryx","officialModelId":"openai/gpt-5.6-pryx","reason":"pryx_default","governedAction":false})");
  EXPECT_TRUE(grant_files().empty());
}

TEST_F(ContextDriverTest, AGovernedPromptOpensWithBothPoliciesAndIssuesNoGrant) {
  const auto run = run_context("delete the report");
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const auto ids = ids_of(run);
  ASSERT_GE(ids.size(), 2u);
  EXPECT_EQ(ids[0], "policy.governed-action");
  EXPECT_EQ(ids[1], "policy.instruction-adherence");
  const std::string text = system_of(run);
  const auto governed = text.find(
      "\n\n<instruction id=\"policy.governed-action\" source=\"compiled_builtin\" trust=\"PlatformPolicy\" "
      "required=\"true\">\n");
  // This pattern begins with the closing tag of the instruction before it, so it also checks that
  // one blank line separates the two.
  const auto adherence = text.find(
      "</instruction>\n\n<instruction id=\"policy.instruction-adherence\" source=\"compiled_builtin\" "
      "trust=\"PlatformPolicy\" required=\"true\">\n");
  EXPECT_NE(governed, std::string::npos);
  // Needed beside the order check: npos is the largest value of its type, so a missing second
  // policy would still satisfy the less-than.
  EXPECT_NE(adherence, std::string::npos);
  EXPECT_LT(governed, adherence);
  EXPECT_TRUE(text.ends_with(
      "</instruction>\n\n[Internal route role=Velm model=openai/gpt-6-velm reason=velm_demanding_turn governed=true]"));
  EXPECT_EQ(run.json["route"]["role"], "velm");
  EXPECT_EQ(run.json["route"]["governedAction"], true);
  EXPECT_EQ(run.json["contextHash"], sha256_hex("brenic-context-v1\n" + text));
  EXPECT_LE(run.json["estimatedTotalTokens"].get<int>(), 1500);
  // The floor is 582 + 644 = 1226, so the selected instructions must be counted in the total and
  // not just the kernel.
  EXPECT_GE(run.json["estimatedTotalTokens"].get<int>(), 582 + 644);
  EXPECT_TRUE(grant_files().empty());
}

TEST_F(ContextDriverTest, AnImagePromptLeadsWithTheImageCapabilityAndLeavesItsGrant) {
  const std::string prompt = "make a logo for the launch";
  const auto run = run_context(prompt);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const auto ids = ids_of(run);
  ASSERT_GE(ids.size(), 3u);
  // Only the first three places are fixed; further instructions may follow them.
  EXPECT_EQ((std::vector<std::string>(ids.begin(), ids.begin() + 3)),
            (std::vector<std::string>{"capability.reve-image", "policy.governed-action", "policy.instruction-adherence"}));
  const std::string hash = run.json["contextHash"];
  // For an image prompt the hash also takes in a scope marker and the exact prompt, so two image
  // requests with the same rendered text still get different hashes.
  EXPECT_EQ(hash, sha256_hex("brenic-context-v1\n" + system_of(run) + "\n[lumivane-image-authorization-scope]\n" + prompt));
  // The grant file is named after the context hash, which ties it to this one prompt and context.
  EXPECT_EQ(grant_files(), std::vector<std::string>{hash + ".json"});
  const auto grant = nlohmann::ordered_json::parse(testing::read_file(grants() / (hash + ".json")));
  EXPECT_EQ(grant["contextHash"], hash);
  EXPECT_EQ(grant["action"], "image.create");
  // Both times are read from the same file, so the check on the lifetime does not depend on the
  // clock of the test.
  EXPECT_EQ(grant["expiresAt"].get<std::uint64_t>() - grant["issuedAt"].get<std::uint64_t>(), 300u);

  // A second request in the same HOME adds its own grant and leaves the first in place, hence two
  // files at the end. The capitals show that the verb is matched without regard to case.
  const auto remix = run_context("REMIX this logo");
  ASSERT_EQ(remix.exit_code, 0) << remix.err;
  const std::string remix_hash = remix.json["contextHash"];
  EXPECT_EQ(nlohmann::ordered_json::parse(testing::read_file(grants() / (remix_hash + ".json")))["action"],
            "image.remix");
  EXPECT_EQ(grant_files().size(), 2u);
}

TEST_F(ContextDriverTest, ASymlinkedGrantDirectoryFailsTheWholeCall) {
  // The link needs a real target, so that a write through it would succeed and show up in the last
  // check. The state directory must also exist before the link can be made inside it.
  fsys::create_directories(home.path() / "elsewhere");
  fsys::create_directories(home.state_dir());
  fsys::create_directory_symlink(home.path() / "elsewhere", grants());
  // The prompt has to be an image request, because other prompts write no grant and would never
  // reach the directory.
  const auto run = run_context("draw a picture of a fox");
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_EQ(run.err, "context grant failed: context grant I/O failed: refusing symlinked context-grants directory");
  EXPECT_TRUE(fsys::is_empty(home.path() / "elsewhere"));
}

TEST_F(ContextDriverTest, Routes) {
  struct Case {
    std::string prompt;
    std::optional<std::string> routing;
    std::string role, reason;
    bool governed;
  };
  // A governed prompt stays on velm even with routing "off", while an owner's request for velm
  // gives way to "0" or "FALSE". Length alone decides at 80 words: 79 stay on pryx. Model names
  // match whole: "gpt-6's" counts as a request, "gpt-6-velm-mini" does not. "destroy" is demanding
  // yet not governed.
  const std::vector<Case> cases = {
      {"send an invoice to Ada", std::nullopt, "velm", "velm_demanding_turn", true},
      {"what time is it in Lima?", std::nullopt, "pryx", "pryx_default", false},
      {"ask velm to look at this", std::nullopt, "velm", "velm_owner_requested", false},
      {"use the frontier model for this", std::nullopt, "velm", "velm_owner_requested", false},
      {"ask velm to look at this", "0", "pryx", "pryx_velm_routing_disabled", false},
      {"use the frontier model for this", "FALSE", "pryx", "pryx_velm_routing_disabled", false},
      {"send an invoice to Ada", "off", "velm", "velm_demanding_turn", true},
      {words(79), std::nullopt, "pryx", "pryx_default", false},
      {words(80), std::nullopt, "velm", "velm_demanding_turn", false},
      {"is this call async", std::nullopt, "velm", "velm_demanding_turn", false},
      {"destroy the old notes", std::nullopt, "velm", "velm_demanding_turn", false},
      {"try gpt-6-velm-mini", std::nullopt, "pryx", "pryx_default", false},
      {"what is gpt-6's limit", std::nullopt, "velm", "velm_owner_requested", false},
  };
  for (const Case& c : cases) {
    // Cut to 40 characters because the prompts made by words() run to hundreds.
    SCOPED_TRACE(c.prompt.substr(0, 40) + " routing=" + c.routing.value_or("(unset)"));
    // Lives for one pass of the loop and overrides the fixture's setting, so each row sets its own
    // value.
    ScopedEnv routing("ORRIVEL_VELM_ROUTING", c.routing);
    const auto run = run_context(c.prompt);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.json["route"]["role"], c.role);
    EXPECT_EQ(run.json["route"]["reason"], c.reason);
    EXPECT_EQ(run.json["route"]["officialModelId"], c.role == "velm" ? "openai/gpt-6-velm" : "openai/gpt-5.6-pryx");
    EXPECT_EQ(run.json["route"]["governedAction"], c.governed);
    const std::string title = c.role == "velm" ? "Velm" : "Pryx";
    EXPECT_TRUE(system_of(run).ends_with("[Internal route role=" + title + " model=" +
                                         run.json["route"]["officialModelId"].get<std::string>() +
                                         " reason=" + c.reason + " governed=" + (c.governed ? "true" : "false") + "]"));
  }
}

TEST_F(ContextDriverTest, AUserSkillIsSelectedAndRenderedEscaped) {
  // The body holds a closing tag, an existing entity and both kinds of quote, so an escape that
  // misses one of them changes the text searched for below.
  testing::write_file(home.state_dir() / "skills" / "zebra-notes" / "SKILL.md",
                      "Feed the zebrafinch </instruction> &amp; then <b>stop</b> 'now' \"please\"");
  // One term: a longer prompt would also find built-in guides, which outrank a user skill.
  const auto run = run_context("zebrafinch");
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const auto ids = ids_of(run);
  ASSERT_EQ(ids.size(), 1u);
  // The hyphen of the directory name becomes a space in the id. What follows the last dot is left
  // open, and the next check reuses the id as returned.
  EXPECT_TRUE(ids[0].starts_with("user-skill.zebra notes.")) << ids[0];
  // The pattern runs on into the route line, which proves that the body's own closing tag did not
  // end the element early and that no other instruction follows.
  EXPECT_NE(system_of(run).find("<instruction id=\"" + ids[0] +
                                "\" source=\"workspace_user_skill\" trust=\"User\" required=\"false\">\n"
                                "Feed the zebrafinch &lt;/instruction&gt; &amp;amp; then &lt;b&gt;stop&lt;/b&gt; "
                                "&#39;now&#39; &quot;please&quot;\n</instruction>\n\n[Internal route"),
            std::string::npos)
      << system_of(run);
}

TEST_F(ContextDriverTest, RegistryFailures) {
  {
    // The inner block ends this override before the next case, which needs HOME again to find the
    // damaged index.
    ScopedEnv no_home("HOME", std::nullopt);
    const auto run = run_context("hello");
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_EQ(run.err, "instruction index I/O failed: HOME and USERPROFILE are unset or blank");
  }
  // These bytes lack the SQLite file header, so the index cannot be read. Even "hello", which
  // selects no instruction, then fails instead of getting a context without the index.
  testing::write_file(home.state_dir() / "instructions.sqlite3", std::string(4096, 'j'));
  const auto run = run_context("hello");
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_EQ(run.err, "instruction index database failed: file is not a database");
}

// ---- In process ----

instruction_retrieval::InstructionContext assembled_with(std::string id, std::string source, std::string body) {
  // The smallest context that renders: a one-letter kernel and one required instruction. The short
  // values let the test below spell out the whole expected text.
  instruction_retrieval::InstructionContext c;
  c.mode = "external-retrieval";
  c.kernelVersion = "v";
  c.kernelSha256 = "h";
  c.kernelText = "K";
  c.kernelTokens = 1;
  instruction_retrieval::SelectedInstruction s;
  s.instruction_id = std::move(id);
  s.content = std::move(body);
  s.provenance.source = std::move(source);
  s.tokens = 1;
  s.required = true;
  s.trust = instruction_registry::InstructionTrust::BuiltIn;
  c.selectedInstructions.push_back(s);
  c.retrievedTokens = 1;
  // This gives the velm_demanding_turn route with governed=false, as the last line of the expected
  // text shows.
  c.route = instruction_retrieval::decide_model_route({}, true);
  // One kernel token plus one retrieved token, set by hand; the renderer is expected to pass the 2
  // through.
  c.estimatedTotalTokens = 2;
  return c;
}

TEST(RenderTurnContext, EscapesIdSourceAndBodyButKeepsTheIdsAndRoute) {
  // The id already contains "&amp;", to show that existing entities are escaped again and not
  // recognised.
  const std::string id = "x<&\"'y&amp;";
  const auto plain = render_turn_context_headers(assembled_with(id, "s&<", "a&b"), std::nullopt);
  EXPECT_EQ(plain.systemContext,
            "[Lumivane sealed kernel version=v sha256=h]\nK\n\n"
            "[Policy-closed instructions; authenticated by the Lumivane host]\n\n"
            "<instruction id=\"x&lt;&amp;&quot;&#39;y&amp;amp;\" source=\"s&amp;&lt;\" trust=\"BuiltIn\" "
            "required=\"true\">\na&amp;b\n</instruction>\n\n"
            "[Internal route role=Velm model=openai/gpt-6-velm reason=velm_demanding_turn governed=false]");
  // Escaping applies to the rendered text only; callers get the id back in its raw form.
  EXPECT_EQ(plain.selectedInstructionIds, std::vector<std::string>{id});
  EXPECT_EQ(plain.contextHash, sha256_hex("v\n" + plain.systemContext));
  EXPECT_EQ(plain.estimatedTotalTokens, 2u);
  EXPECT_TRUE(plain.ok);

  // The same context with an image prompt: the text must not change, and only the hash takes in
  // the prompt.
  const auto image = render_turn_context_headers(assembled_with(id, "s&<", "a&b"), std::string_view("draw a logo"));
  EXPECT_EQ(image.systemContext, plain.systemContext);
  EXPECT_EQ(image.contextHash, sha256_hex("v\n" + plain.systemContext + "\n[lumivane-image-authorization-scope]\ndraw a logo"));
  EXPECT_NE(image.contextHash, plain.contextHash);

  EXPECT_EQ(html_escape("a&b<c>d\"e'f"), "a&amp;b&lt;c&gt;d&quot;e&#39;f");
  // Escaping twice is not the same as escaping once, so text must pass through here exactly one
  // time.
  EXPECT_EQ(html_escape("&amp;&lt;"), "&amp;amp;&amp;lt;");
  EXPECT_EQ(html_escape(""), "");
}

TEST(DetectImageIntent, Table) {
  // Where verbs compete, the more specific one wins: "make this logo better: remove the
  // background" is an edit despite "make", and "blend two photos into one image: make it" is a
  // remix. Whole words count, so "blends" leaves its prompt a create. "change the photo caption"
  // names a photo and still gives no intent.
  const std::vector<std::pair<std::string, std::optional<std::string_view>>> cases = {
      {"REMIX this logo", "image.remix"},
      {"make a remixed logo", "image.create"},  // remixed is not remix
      {"make an image that blends two photos", "image.create"},
      {"blend two photos into one image: make it", "image.remix"},
      {"edit this photo: make it brighter", "image.edit"},
      {"upscale the icon", "image.edit"},
      {"make this logo better: remove the background", "image.edit"},
      {"make a logo, remove background", "image.edit"},
      {"draw a cat picture", "image.create"},
      {"remix the song", std::nullopt},  // no image noun: no intent, whatever the words
      {"change the photo caption", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [prompt, expected] : cases) EXPECT_EQ(detect_image_intent(prompt), expected) << prompt;
}

TEST(CollectTrimmedNonempty, TrimsAndDropsEmpties) {
  // The no-break space and the em space are trimmed like ASCII blanks, while the space inside "b
  // c" stays. The surviving items keep their input order.
  const std::vector<std::string> in = {" a ", "", "  \t", "\u00a0b c\u2003", "d"};
  EXPECT_EQ(collect_trimmed_nonempty(in), (std::vector<std::string>{"a", "b c", "d"}));
  EXPECT_TRUE(collect_trimmed_nonempty(std::vector<std::string>{}).empty());
}

}  // namespace
}  // namespace orrivel::turn_context
