// The authored-skill commands end to end: each call runs the real `invoke` driver against a
// temporary HOME and is judged by its answer and the files it leaves.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "bridge/clock.h"
#include "skill_fixtures.h"

namespace orrivel::skill_authoring {
namespace {

using namespace testing_support;
using orrivel::testing::read_file;
using orrivel::testing::ScopedEnv;
using orrivel::testing::TempHomeTest;
using orrivel::testing::write_file;

std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

struct SkillCommands : TempHomeTest {
  stdfs::path skills = home.state_dir() / "skills";

  static json create_args(json spec, std::string source = "print('hi')\n") {
    return {{"args", {{"spec", std::move(spec)}, {"source", std::move(source)}}}};
  }
  static json new_spec(std::string language = "python") {
    return {{"name", "Tidy"},           {"description", "tidies up"}, {"problemStatement", ""},
            {"language", language},     {"inputSchema", {{"type", "object"}}}, {"outputSchema", nullptr}};
  }
  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : stdfs::directory_iterator(skills, ec)) out.push_back(e.path().filename().string());
    return out;
  }
};

TEST_F(SkillCommands, CreateWritesSpecSourceAndStateForEachLanguage) {
  const struct {
    std::string language, extension;
  } cases[] = {{"python", "py"}, {"type_script", "ts"}, {"bash", "sh"}};
  for (const auto& c : cases) {
    json spec = new_spec(c.language);
    spec["id"] = "mine";  // replaced by the minted id
    spec["extra"] = 1;    // ignored
    const std::uint64_t before = now_secs();
    Answer a = invoke("skills_create", create_args(spec, "line one\r\nline two"));
    const std::uint64_t after = now_secs();
    ASSERT_EQ(a.exit_code, 0) << a.raw;
    const std::string id = a.value["spec"]["id"];
    ASSERT_EQ(id.size(), 15u) << id;
    EXPECT_TRUE(id.starts_with("sk_") && id.find_first_not_of("0123456789abcdef", 3) == std::string::npos) << id;
    const std::uint64_t created = a.value["spec"]["createdAt"];
    EXPECT_GE(created, before);
    EXPECT_LE(created, after);
    const std::uint64_t updated = a.value["state"]["updatedAt"];
    const std::string source_name = "source." + c.extension;

    const stdfs::path dir = skills / id;
    EXPECT_EQ(read_file(dir / source_name), "line one\r\nline two");
    EXPECT_EQ(read_file(dir / "spec.json"),
              "{\n  \"id\": \"" + id +
                  "\",\n  \"name\": \"Tidy\",\n  \"description\": \"tidies up\",\n  \"problemStatement\": \"\",\n"
                  "  \"language\": \"" + c.language +
                  "\",\n  \"inputSchema\": {\n    \"type\": \"object\"\n  },\n  \"outputSchema\": null,\n"
                  "  \"tags\": [],\n  \"createdAt\": " + std::to_string(created) +
                  ",\n  \"createdBy\": \"agent\"\n}");
    const std::string state_text =
        "{\n  \"id\": \"" + id + "\",\n  \"status\": \"generated\",\n  \"sourcePath\": \"" + source_name +
        "\",\n  \"smokePassed\": null,\n  \"smokeError\": null,\n  \"runCount\": 0,\n  \"successCount\": 0,\n"
        "  \"lastRunAt\": null,\n  \"shareWithCommunity\": false,\n  \"submittedAt\": null,\n  \"updatedAt\": " +
        std::to_string(updated) + "\n}";
    EXPECT_EQ(read_file(dir / "state.json"), state_text);
    std::vector<std::string> files;
    for (const auto& e : stdfs::directory_iterator(dir)) files.push_back(e.path().filename().string());
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{source_name, "spec.json", "state.json"}));  // no .tmp left
    struct stat st {};
    ASSERT_EQ(::stat(skills.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    // The answer is the view in declared order, the spec as stored.
    EXPECT_EQ(a.raw, "{\"spec\":" + nlohmann::ordered_json::parse(read_file(dir / "spec.json")).dump() + ",\"state\":{\"id\":\"" + id +
                         "\",\"status\":\"generated\",\"sourcePath\":\"" + source_name +
                         "\",\"smokePassed\":null,\"smokeError\":null,\"runCount\":0,\"successCount\":0,"
                         "\"lastRunAt\":null,\"shareWithCommunity\":false,\"submittedAt\":null,\"updatedAt\":" +
                         std::to_string(updated) + "},\"sourcePreview\":\"line one\\r\\nline two\"}");
  }
}

TEST_F(SkillCommands, CreateCompletesOnlyWhatIsAbsent) {
  json spec = new_spec();
  spec["createdBy"] = "user";
  spec["createdAt"] = 42;
  spec["inputSchema"] = nullptr;
  spec["tags"] = {"a", "b"};
  Answer a = invoke("skills_create", create_args(spec));
  ASSERT_EQ(a.exit_code, 0) << a.raw;
  EXPECT_EQ(a.value["spec"]["createdBy"], "user");
  EXPECT_EQ(a.value["spec"]["createdAt"], 42);
  EXPECT_TRUE(a.value["spec"]["inputSchema"].is_null());
  EXPECT_EQ(a.value["spec"]["tags"], json({"a", "b"}));
  // Names are stored as given; only the blank test trims.
  spec = new_spec();
  spec["name"] = "  padded  ";
  a = invoke("skills_create", create_args(spec, "  x  "));
  ASSERT_EQ(a.exit_code, 0) << a.raw;
  EXPECT_EQ(a.value["spec"]["name"], "  padded  ");
  EXPECT_EQ(read_file(skills / a.value["spec"]["id"].get<std::string>() / "source.py"), "  x  ");
}

TEST_F(SkillCommands, CreateRefusesBadSpecsAndBlankTextsBeforeWriting) {
  auto with = [](std::initializer_list<std::pair<const char*, json>> changes, bool erase_input = false) {
    json spec = new_spec();
    for (const auto& [k, v] : changes) spec[k] = v;
    if (erase_input) spec.erase("inputSchema");
    return spec;
  };
  const struct {
    json spec;
    std::string source;
    std::string kind, message;
  } cases[] = {
      {with({{"createdAt", nullptr}}), "x", "parse", "invalid spec: invalid type: null, expected u64"},
      {with({}, true), "x", "parse", "invalid spec: missing field `inputSchema`"},
      {with({{"language", "javascript"}}), "x", "parse",
       "invalid spec: unknown variant `javascript`, expected one of `type_script`, `python`, `bash`"},
      {with({{"createdBy", "robot"}}), "x", "parse",
       "invalid spec: unknown variant `robot`, expected one of `agent`, `user`, `bundled_template`"},
      {with({{"tags", nullptr}}), "x", "parse", "invalid spec: invalid type: null, expected a sequence"},
      {with({{"createdAt", -1}}), "x", "parse", "invalid spec: invalid value: integer `-1`, expected u64"},
      {json("not an object"), "x", "parse", "invalid spec: invalid type: string \"not an object\", expected struct SkillSpec"},
      {with({{"name", " \t "}, {"description", "  "}}), "  ", "invalid", "name required"},
      {with({{"description", "\n"}}), "x", "invalid", "description required"},
      {with({}), " \n\t", "invalid", "source required"},
  };
  for (const auto& c : cases) {
    Answer a = invoke("skills_create", create_args(c.spec, c.source));
    EXPECT_EQ(a.exit_code, 1) << c.spec.dump();
    EXPECT_EQ(a.value, json({{"kind", c.kind}, {"message", c.message}})) << c.spec.dump();
  }
  EXPECT_TRUE(entries().empty());
  // A source that is not a string is the command layer's refusal.
  Answer a = invoke("skills_create", {{"args", {{"spec", new_spec()}, {"source", 5}}}});
  EXPECT_EQ(a.value["kind"], "invalid_args") << a.raw;
}

TEST_F(SkillCommands, CreateWithoutHomeWritesNothing) {
  ScopedEnv no_home("HOME", std::nullopt);
  ScopedEnv no_profile("USERPROFILE", "  ");
  Answer a = invoke("skills_create", create_args(new_spec()));
  EXPECT_EQ(a.value, json({{"kind", "io"}, {"message", "HOME/USERPROFILE not set"}})) << a.raw;
  EXPECT_FALSE(stdfs::exists(home.state_dir()));
}

TEST_F(SkillCommands, PreviewCountsCharactersNotBytes) {
  const struct {
    std::string source, preview;
  } cases[] = {
      {repeat("a", 600), repeat("a", 600)},
      {repeat("a", 601), repeat("a", 600) + "\n\u2026"},
      {repeat("\u00e9", 600), repeat("\u00e9", 600)},
      {repeat("\U0001F600", 601), repeat("\U0001F600", 600) + "\n\u2026"},
  };
  for (const auto& c : cases) {
    Answer a = invoke("skills_create", create_args(new_spec(), c.source));
    ASSERT_EQ(a.exit_code, 0) << a.raw;
    EXPECT_EQ(a.value["sourcePreview"], c.preview);
    const std::string id = a.value["spec"]["id"];
    EXPECT_EQ(invoke("skills_get", id_args(id)).value["sourcePreview"], c.preview);
    EXPECT_EQ(invoke("skills_get_source", id_args(id)).value, c.source);
  }
}

TEST_F(SkillCommands, ListShowsLoadableSkillsNewestFirst) {
  put_skill(skills, "sk_old", 10);
  put_skill(skills, "sk_new", 30);
  put_skill(skills, "tie_a", 20);
  put_skill(skills, "tie_b", 20);
  put_skill(skills, "tie_c", 20);
  put_skill(skills, "sk_damaged", 40);
  write_file(skills / "sk_damaged" / "state.json", "{\"id\": ");
  put_skill(skills, "sk_nostate", 40);
  stdfs::remove(skills / "sk_nostate" / "state.json");
  write_file(skills / "tidy-notes" / "SKILL.md", "---\nname: tidy-notes\n---\n");
  write_file(skills / "settings.json", "{\"shareEnabled\": true}");
  std::vector<std::string> ties;
  for (const auto& e : stdfs::directory_iterator(skills)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("tie_")) ties.push_back(name);
  }
  Answer a = invoke("skills_list");
  ASSERT_EQ(a.exit_code, 0) << a.raw;
  std::vector<std::string> ids;
  for (const auto& r : a.value) ids.push_back(r["spec"]["id"]);
  std::vector<std::string> expected{"sk_new"};
  expected.insert(expected.end(), ties.begin(), ties.end());
  expected.push_back("sk_old");
  EXPECT_EQ(ids, expected);
  // An empty store lists nothing.
  stdfs::remove_all(skills);
  EXPECT_EQ(invoke("skills_list").raw, "[]");
}

TEST_F(SkillCommands, GetAndSourceOfOneSkill) {
  put_skill(skills, "sk_plain", 5, {}, "print(1)\n");
  put_skill(skills, "sk_nosource", 5, {{"sourcePath", nullptr}});
  put_skill(skills, "sk_gone", 5, {{"sourcePath", "missing.py"}});
  put_skill(skills, "sk_latin1", 5, {{"sourcePath", "latin1.py"}});
  write_file(skills / "sk_latin1" / "latin1.py", "caf\xe9");

  Answer a = invoke("skills_get", id_args("sk_plain"));
  ASSERT_EQ(a.exit_code, 0) << a.raw;
  EXPECT_EQ(a.value["sourcePreview"], "print(1)\n");
  EXPECT_EQ(a.value["state"], state_value("sk_plain"));
  EXPECT_EQ(invoke("skills_get_source", id_args("sk_plain")).value, "print(1)\n");

  EXPECT_TRUE(invoke("skills_get", id_args("sk_nosource")).value["sourcePreview"].is_null());
  EXPECT_EQ(invoke("skills_get_source", id_args("sk_nosource")).value,
            json({{"kind", "not_found"}, {"message", "no source for skill"}}));
  for (const char* id : {"sk_gone", "sk_latin1"}) {
    a = invoke("skills_get", id_args(id));
    EXPECT_EQ(a.exit_code, 0) << a.raw;
    EXPECT_TRUE(a.value["sourcePreview"].is_null()) << id;
    a = invoke("skills_get_source", id_args(id));
    EXPECT_EQ(a.value["kind"], "io") << a.raw;
    EXPECT_TRUE(a.value["message"].get<std::string>().starts_with("read source: ")) << a.raw;
  }
  EXPECT_EQ(invoke("skills_get", id_args("sk_absent")).value,
            json({{"kind", "not_found"}, {"message", "skill sk_absent"}}));
  write_file(skills / "sk_badspec" / "spec.json", "{\"id\": 1}");
  a = invoke("skills_get", id_args("sk_badspec"));
  EXPECT_EQ(a.value["kind"], "parse");
  EXPECT_EQ(a.value["message"], "parse spec: invalid type: integer `1`, expected a string") << a.raw;
  put_skill(skills, "sk_dup", 5);
  write_file(skills / "sk_dup" / "state.json", "{\"id\": \"a\", \"id\": \"b\"}");
  a = invoke("skills_get", id_args("sk_dup"));
  EXPECT_TRUE(a.value["message"].get<std::string>().starts_with("parse state: duplicate field `id`")) << a.raw;
  put_skill(skills, "sk_wide", 5, {{"runCount", 4294967296ull}});
  a = invoke("skills_get", id_args("sk_wide"));
  EXPECT_EQ(a.value["message"], "parse state: invalid value: integer `4294967296`, expected u32") << a.raw;
}

// Paths that come from state.json stay inside the skill directory.
TEST_F(SkillCommands, PathsFromTheStateFileStayInsideTheSkill) {
  write_file(home.path() / "secret.txt", "secret");
  for (const std::string path : {"/etc/passwd", "../../../secret.txt", "sub/../source.py"}) {
    put_skill(skills, "sk_escape", 5, {{"sourcePath", path}});
    Answer a = invoke("skills_get", id_args("sk_escape"));
    ASSERT_EQ(a.exit_code, 0) << a.raw;
    EXPECT_TRUE(a.value["sourcePreview"].is_null()) << path;
    a = invoke("skills_get_source", id_args("sk_escape"));
    EXPECT_EQ(a.value["kind"], "io") << path;
    EXPECT_TRUE(a.value["message"].get<std::string>().starts_with("read source: ")) << a.raw;
  }
  put_skill(skills, "sk_elsewhere", 5, {{"id", "../x"}});
  const auto before = tree(home.path());
  Answer a = invoke("skills_set_share", {{"args", {{"skill_id", "sk_elsewhere"}, {"share", true}}}});
  EXPECT_EQ(a.value, json({{"kind", "invalid"}, {"message", "invalid skill id \"../x\""}})) << a.raw;
  a = invoke("skills_record_smoke", {{"args", {{"skill_id", "sk_elsewhere"}, {"passed", true}}}});
  EXPECT_EQ(a.value["kind"], "invalid") << a.raw;
  EXPECT_EQ(tree(home.path()), before);
}

TEST_F(SkillCommands, IdsThatAreNotOnePlainNameTouchNothing) {
  put_skill(skills, "sk_keep", 5);
  write_file(home.state_dir() / "outside" / "spec.json", "{}");
  const auto before = tree(home.path());
  const std::string ids[] = {"", ".", "..", "a/b", "/etc", std::string("a\0b", 3), "a\\b", "../outside"};
  const std::pair<std::string, json> commands[] = {
      {"skills_get", json::object()},
      {"skills_get_source", json::object()},
      {"skills_delete", json::object()},
      {"skills_set_share", {{"share", true}}},
      {"skills_record_smoke", {{"passed", true}}},
      {"skills_submit_to_community", json::object()},
  };
  for (const std::string& id : ids)
    for (const auto& [name, extra] : commands) {
      json args = extra;
      args["skill_id"] = id;
      Answer a = invoke(name, {{"args", args}});
      EXPECT_EQ(a.exit_code, 1) << name << " " << json(id).dump();
      EXPECT_EQ(a.value["kind"], "invalid") << name << " " << a.raw;
      EXPECT_TRUE(a.value["message"].get<std::string>().starts_with("invalid skill id \"")) << a.raw;
    }
  EXPECT_EQ(tree(home.path()), before);
  EXPECT_EQ(invoke("skills_get", id_args("a\\b")).value["message"], "invalid skill id \"a\\\\b\"");
}

TEST_F(SkillCommands, DeleteRemovesAFolderOnceAndALinkAsALink) {
  put_skill(skills, "sk_one", 5);
  EXPECT_EQ(invoke("skills_delete", id_args("sk_one")).raw, "true");
  EXPECT_FALSE(stdfs::exists(skills / "sk_one"));
  EXPECT_EQ(invoke("skills_delete", id_args("sk_one")).raw, "false");
  EXPECT_FALSE(stdfs::exists(skills / "sk_one"));
  // Whatever the folder holds.
  write_file(skills / "tidy-notes" / "SKILL.md", "---\n");
  EXPECT_EQ(invoke("skills_delete", id_args("tidy-notes")).raw, "true");
  EXPECT_FALSE(stdfs::exists(skills / "tidy-notes"));
  // A file of that name is not a skill.
  write_file(skills / "settings.json", "{}");
  EXPECT_EQ(invoke("skills_delete", id_args("settings.json")).raw, "false");
  EXPECT_TRUE(stdfs::exists(skills / "settings.json"));
  // A link is removed, its target kept whole.
  put_skill(home.path() / "elsewhere", "target", 5);
  stdfs::create_directory_symlink(home.path() / "elsewhere" / "target", skills / "sk_link");
  const auto target_before = tree(home.path() / "elsewhere");
  EXPECT_EQ(invoke("skills_delete", id_args("sk_link")).raw, "true");
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(skills / "sk_link")));
  EXPECT_EQ(tree(home.path() / "elsewhere"), target_before);
  EXPECT_EQ(target_before.size(), 4u);
}

TEST_F(SkillCommands, SmokeAndShareChangeOnlyTheirFields) {
  put_skill(skills, "sk_s", 5, {{"status", "submitted"}, {"submittedAt", 77}, {"shareWithCommunity", true},
                                {"smokeError", "old"}, {"runCount", 3}, {"lastRunAt", 9}});
  const std::uint64_t before = now_secs();
  Answer a = invoke("skills_record_smoke", {{"args", {{"skill_id", "sk_s"}, {"passed", false}}}});
  EXPECT_EQ(a.raw, "true");
  json s = state_on_disk(skills, "sk_s");
  EXPECT_EQ(s["status"], "failed");
  EXPECT_EQ(s["smokePassed"], false);
  EXPECT_TRUE(s["smokeError"].is_null());
  EXPECT_GE(s["updatedAt"].get<std::uint64_t>(), before);

  a = invoke("skills_record_smoke", {{"args", {{"skill_id", "sk_s"}, {"passed", true}, {"error", "flaky"}}}});
  EXPECT_EQ(a.raw, "true");
  s = state_on_disk(skills, "sk_s");
  json expected = state_value("sk_s");
  const json changes = {{"status", "ready"}, {"submittedAt", 77}, {"shareWithCommunity", true}, {"smokePassed", true},
                        {"smokeError", "flaky"}, {"runCount", 3}, {"lastRunAt", 9}, {"updatedAt", s["updatedAt"]}};
  for (const auto& [k, v] : changes.items()) expected[k] = v;
  EXPECT_EQ(s, expected);

  put_skill(skills, "sk_never", 5);
  a = invoke("skills_set_share", {{"args", {{"skill_id", "sk_never"}, {"share", false}}}});
  ASSERT_EQ(a.exit_code, 0) << a.raw;
  const std::string stored = read_file(skills / "sk_never" / "state.json");
  EXPECT_EQ(json::parse(a.raw), json::parse(stored));
  EXPECT_GE(json::parse(stored)["updatedAt"].get<std::uint64_t>(), before);
  EXPECT_TRUE(a.raw.starts_with("{\"id\":\"sk_never\",\"status\":\"generated\",\"sourcePath\":")) << a.raw;
  a = invoke("skills_set_share", {{"args", {{"skill_id", "sk_never"}, {"share", true}}}});
  EXPECT_EQ(a.value["shareWithCommunity"], true);
  EXPECT_TRUE(a.value["smokePassed"].is_null());
  EXPECT_EQ(invoke("skills_set_share", {{"args", {{"skill_id", "sk_absent"}, {"share", true}}}}).value["kind"],
            "not_found");
  EXPECT_EQ(invoke("skills_set_share", {{"args", {{"skill_id", "sk_never"}}}}).value["kind"], "invalid_args");
}

// A link planted where the state's temporary used to be: the state is written beside it, the
// link's target keeps its bytes and mode, and the state stays a file of its own.
TEST_F(SkillCommands, ALinkAtTheOldTemporaryNameIsNeverWrittenThrough) {
  put_skill(skills, "sk_linked", 5);
  const stdfs::path thesis = home.path() / "thesis.txt";
  write_file(thesis, "chapter one");
  stdfs::permissions(thesis, stdfs::perms::owner_read | stdfs::perms::owner_write | stdfs::perms::group_read);
  stdfs::create_symlink(thesis, skills / "sk_linked" / "state.tmp");
  Answer a = invoke("skills_set_share", {{"args", {{"skill_id", "sk_linked"}, {"share", true}}}});
  ASSERT_EQ(a.exit_code, 0) << a.raw;
  EXPECT_EQ(read_file(thesis), "chapter one");
  EXPECT_EQ(stdfs::status(thesis).permissions(),
            stdfs::perms::owner_read | stdfs::perms::owner_write | stdfs::perms::group_read);
  EXPECT_TRUE(stdfs::is_regular_file(stdfs::symlink_status(skills / "sk_linked" / "state.json")));
  EXPECT_EQ(json::parse(read_file(skills / "sk_linked" / "state.json"))["shareWithCommunity"], true);
}

}  // namespace
}  // namespace orrivel::skill_authoring
