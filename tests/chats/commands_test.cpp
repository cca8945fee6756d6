// The chat and project commands end to end: each call runs the real `invoke` driver against a
// temporary HOME and is judged by its JSON answer and the files it leaves.
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <thread>

#include "bridge/chats.h"
#include "lib/core/commands.h"
#include "support/fake_program.h"
#include "support/temp_home.h"

namespace orrivel::chats {
namespace {

namespace stdfs = std::filesystem;
using nlohmann::json;
using orrivel::testing::read_file;
using orrivel::testing::TempHomeTest;
using orrivel::testing::write_file;

// What one run of the driver left behind. The raw text is kept beside the parsed value so that a
// failed expectation can still show the output when it was empty or not JSON.
struct Answer {
  int exit_code;
  json value;
  std::string raw;
};

// Passes the command name and the dumped arguments to the driver program and collects its exit
// code and standard output. Each call is a program run of its own, so what one call leaves for the
// next is what it wrote under the temporary HOME.
Answer invoke(const std::string& name, const json& args = json::object()) {
  auto r = orrivel::testing::run_program({ORRIVEL_INVOKE_PATH, name, args.dump()});
  Answer a{r.exit_code, json(), r.out};
  // Parsing with exceptions switched off turns bad output into a discarded value, which the
  // caller's expectations then reject. With no output the value stays null.
  if (!r.out.empty()) a.value = json::parse(r.out, nullptr, false);
  return a;
}

// For calls that must succeed. The check is an EXPECT, so after a wrong exit code the test goes on
// with whatever value came back; the logged output then explains later failures.
json ok(const std::string& name, const json& args = json::object()) {
  Answer a = invoke(name, args);
  EXPECT_EQ(a.exit_code, 0) << name << " " << args.dump() << " -> " << a.raw;
  return a.value;
}

// For calls that must be turned down. The exit code has to be exactly 1, so a run that ends with
// another status does not pass as a refusal. The answer is the error record with its `kind` and
// `message`.
json refused(const std::string& name, const json& args) {
  Answer a = invoke(name, args);
  EXPECT_EQ(a.exit_code, 1) << name << " " << args.dump() << " -> " << a.raw;
  return a.value;
}

// Every path under the root with its bytes, to show that a refused call changed nothing.
std::map<std::string, std::string> tree(const stdfs::path& root) {
  // A map keyed by path makes two walks comparable whatever order the directories are read in.
  // Directories get an entry too, so a refused call that creates an empty one is noticed. Modes
  // and times are not recorded.
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = stdfs::recursive_directory_iterator(root, ec); !ec && it != stdfs::recursive_directory_iterator();
       it.increment(ec))
    out[it->path().string()] = it->is_regular_file() ? read_file(it->path()) : std::string("<dir>");
  return out;
}

// Reduces a list answer to its ids in the order given, so a test can compare membership and order
// at once.
std::vector<std::string> ids_of(const json& list) {
  std::vector<std::string> out;
  for (const auto& item : list) out.push_back(item["id"].get<std::string>());
  return out;
}

// Works out where the store keeps a chat: `chats/<id>.json` at the top level, or
// `projects/<project>/chats/<id>.json` once it is filed. The tests use these paths both to check
// what a command wrote and to plant files that no command produced.
class ChatCommands : public TempHomeTest {
 protected:
  stdfs::path root() const { return home.state_dir(); }
  stdfs::path top(const std::string& id) const { return root() / "chats" / (id + ".json"); }
  stdfs::path in_project(const std::string& project, const std::string& id) const {
    return root() / "projects" / project / "chats" / (id + ".json");
  }
  json stored(const stdfs::path& p) const { return json::parse(read_file(p)); }
};

TEST_F(ChatCommands, FreshHomeListsNothingAndLeavesTheStoreDirectories) {
  // The list calls run first and the directories are looked for afterwards, so reading a fresh
  // store has to be enough to leave them in place.
  EXPECT_EQ(ok("chats_list"), json::array());
  EXPECT_EQ(ok("projects_list"), json::array());
  EXPECT_TRUE(stdfs::is_directory(root() / "chats"));
  EXPECT_TRUE(stdfs::is_directory(root() / "projects"));
  // With no snapshot taken, `latestSnapshot` is null, and an empty store then counts as nothing
  // missing rather than as a loss.
  EXPECT_EQ(ok("chats_integrity_check"),
            json::parse(R"({"liveChatCount":0,"liveMessageCount":0,"latestSnapshot":null,"potentialDataLoss":false,"missingChatCount":0})"));
}

TEST_F(ChatCommands, CreateUpdateMoveLoadAndDelete) {
  // An empty record is enough to create a chat: the title falls back to a default, the chat
  // belongs to no project, and both times are the same.
  const json created = ok("chats_create", {{"args", json::object()}});
  const std::string id = created["id"];
  EXPECT_EQ(created["title"], "New chat");
  EXPECT_TRUE(created["projectId"].is_null());
  EXPECT_EQ(created["messages"], json::array());
  EXPECT_EQ(created["createdAt"], created["updatedAt"]);
  // The answer and the file must hold the same record, so a caller can go on from the answer
  // without loading the chat again.
  EXPECT_EQ(stored(top(id)), created);
  EXPECT_EQ(ok("chats_create", {{"args", {{"title", ""}}}})["title"], "");

  // Project ids are taken from the answers rather than assumed, because the directory on disk is
  // named by the id and not by the name.
  const json a = ok("projects_create", {{"args", {{"name", "a"}}}});
  const json b = ok("projects_create", {{"args", {{"name", "b"}}}});
  const std::string pa = a["id"], pb = b["id"];

  // The page's save: title null keeps the title; keys ChatMessage lacks are not stored.
  json msgs = json::parse(R"([{"role":"user","text":"hi","ts":"2026-03-07T09:05:00.000Z","turnId":"t1"},
                              {"role":"assistant","text":"yo","ts":"x","terminalState":"completed","steps":[{"b":1,"a":2}],"startedAtMs":5}])");
  json saved = ok("chats_update", {{"args", {{"chatId", id}, {"title", nullptr}, {"messages", msgs}}}});
  EXPECT_EQ(saved["title"], "New chat");
  EXPECT_EQ(saved["messages"].size(), 2u);
  EXPECT_FALSE(saved["messages"][0].contains("turnId"));
  EXPECT_FALSE(saved["messages"][1].contains("startedAtMs"));
  // `json` keeps object keys sorted, so this compares the content of the steps and does not depend
  // on the order in which their keys were sent.
  EXPECT_EQ(saved["messages"][1]["steps"], json::parse(R"([{"a":2,"b":1}])"));
  EXPECT_EQ(ok("chats_load", {{"chatId", id}}), saved);
  // Has to be read before the next save, since that save replaces the file and these bytes are
  // what the backup is compared with.
  const std::string before_title_change = read_file(top(id));

  // Only chatId: updatedAt may move, nothing else, and the previous bytes become the backup.
  json touched = ok("chats_update", {{"args", {{"chatId", id}}}});
  touched.erase("updatedAt");
  json expected = saved;
  expected.erase("updatedAt");
  EXPECT_EQ(touched, expected);
  // Compares raw text, not parsed JSON: a backup that was encoded anew with another layout would
  // fail here.
  EXPECT_EQ(read_file(root() / "chats-backup" / (id + ".bak.json")), before_title_change);

  // Into project a, then b, then the same b again (in place), then out with null.
  EXPECT_EQ(ok("chats_update", {{"args", {{"chatId", id}, {"title", "Renamed"}, {"projectId", pa}}}})["projectId"], pa);
  // Each move is checked at both ends. A chat left in the old place as well as the new one would
  // exist twice under one id.
  EXPECT_FALSE(stdfs::exists(top(id)));
  EXPECT_TRUE(stdfs::exists(in_project(pa, id)));
  EXPECT_EQ(ok("chats_update", {{"args", {{"chatId", id}, {"projectId", pb}}}})["projectId"], pb);
  EXPECT_FALSE(stdfs::exists(in_project(pa, id)));
  EXPECT_EQ(stored(in_project(pb, id))["title"], "Renamed");
  EXPECT_EQ(ok("chats_update", {{"args", {{"chatId", id}, {"projectId", pb}}}})["projectId"], pb);
  // When source and destination are the same path, a move that writes the new file and then
  // removes the old one would delete the chat. The file must still be there.
  EXPECT_TRUE(stdfs::exists(in_project(pb, id)));
  // Absent projectId leaves it where it is.
  EXPECT_EQ(ok("chats_update", {{"args", {{"chatId", id}, {"title", "Still in b"}}}})["projectId"], pb);
  EXPECT_TRUE(stdfs::exists(in_project(pb, id)));
  // An explicit null takes the chat out of its project, whereas the absent key just above left it
  // in place. The two must stay distinct all the way through argument parsing.
  const json out = ok("chats_update", {{"args", {{"chatId", id}, {"projectId", nullptr}}}});
  EXPECT_TRUE(out["projectId"].is_null());
  EXPECT_FALSE(stdfs::exists(in_project(pb, id)));
  EXPECT_TRUE(stored(top(id))["projectId"].is_null());
  EXPECT_EQ(stored(top(id))["title"], "Still in b");
  // The array form of the record carries the same three states.
  EXPECT_EQ(ok("chats_update", {{"args", json::array({id, nullptr, nullptr, pa})}})["projectId"], pa);
  // In the array form the fourth slot is the project, so `pa` there files the chat and null there
  // takes it out again. The null in the title slot does not clear the title, as with the named
  // form.
  EXPECT_TRUE(ok("chats_update", {{"args", json::array({id, nullptr, nullptr, nullptr})}})["projectId"].is_null());
  EXPECT_TRUE(stdfs::exists(top(id)));

  // Moving into a project that does not exist writes nothing.
  EXPECT_EQ(refused("chats_update", {{"args", {{"chatId", id}, {"projectId", "nope"}}}})["kind"], "not_found");
  EXPECT_TRUE(stdfs::exists(top(id)));

  // Deleting is repeatable: the second delete finds nothing and still answers null with exit code
  // 0. Loading the same id is an error, so the two commands treat a missing chat differently.
  EXPECT_TRUE(ok("chats_delete", {{"chatId", id}}).is_null());
  EXPECT_FALSE(stdfs::exists(top(id)));
  EXPECT_TRUE(ok("chats_delete", {{"chatId", id}}).is_null());
  EXPECT_EQ(refused("chats_load", {{"chatId", id}}),
            json({{"kind", "not_found"}, {"message", "chat \"" + id + "\" does not exist"}}));
}

TEST_F(ChatCommands, ListIsNewestFirstStableAndSkipsBrokenFiles) {
  // Builds the text of a stored chat directly, so ids and times can be chosen. The number of
  // messages equals the length of the id, which gives a known count to expect: `mid` has 3 letters
  // and so 3 messages.
  const auto chat_text = [](const std::string& id, const std::string& updated, const char* project) {
    Chat c{id, "t-" + id, project ? std::optional<std::string>(project) : std::nullopt, "2026-01-01T00:00:00Z", updated, {}};
    c.messages.resize(id.size());
    return encode_chat_pretty(c);
  };
  write_file(top("old"), chat_text("old", "2026-01-01T00:00:00Z", nullptr));
  write_file(top("new"), chat_text("new", "2026-03-01T00:00:00Z", nullptr));
  write_file(in_project("p", "mid"), chat_text("mid", "2026-02-01T00:00:00Z", "p"));
  write_file(in_project("p", "same"), chat_text("same", "2026-01-01T00:00:00Z", "p"));
  write_file(top("broken"), "{ not json");
  // Dated later than the other chats, so it would head the list if a file ending in `.json.tmp`
  // were taken for a chat.
  write_file(root() / "chats" / "leftover.json.tmp", chat_text("leftover", "2027-01-01T00:00:00Z", nullptr));

  const json list = ok("chats_list");
  // Six files were written and four are chats to be listed. This is an ASSERT because the lines
  // below index into the list.
  ASSERT_EQ(list.size(), 4u) << list.dump();
  EXPECT_EQ(list[0]["id"], "new");
  EXPECT_EQ(list[1]["id"], "mid");
  // Equal times keep the collection order: top-level chats before those of projects.
  EXPECT_EQ(list[2]["id"], "old");
  EXPECT_EQ(list[3]["id"], "same");
  // Comparing the whole object also fixes what an entry leaves out: it carries a `messageCount` in
  // place of the messages themselves.
  EXPECT_EQ(list[1], json::parse(R"({"id":"mid","title":"t-mid","projectId":"p","createdAt":"2026-01-01T00:00:00Z",
                                     "updatedAt":"2026-02-01T00:00:00Z","messageCount":3})"));
  // The unreadable chat that the list passes over in silence is reported when it is asked for by
  // id.
  const json broken = refused("chats_load", {{"chatId", "broken"}});
  EXPECT_EQ(broken["kind"], "io_failed");
  // `rfind` with position 0 tests for a prefix. The parser's own wording after it is left open.
  EXPECT_EQ(broken["message"].get<std::string>().rfind("parse chat: ", 0), 0u) << broken;
}

TEST_F(ChatCommands, MalformedIdentifiersAreRefusedBeforeAnyFileIsTouched) {
  // A project and a chat are in place before the first bad call, so there is something in the
  // store that a wrongly accepted identifier could damage.
  ok("projects_create", {{"args", {{"name", "keep"}}}});
  write_file(top("victim"), encode_chat_pretty(Chat{"victim", "t", {}, "c", "u", {}}));
  // The length is passed along with the string holding a NUL, since the plain constructor would
  // stop at the NUL and yield the acceptable `ab`. The others cover path parts, a space, a letter
  // outside ASCII and a name of 65 characters.
  const std::vector<std::string> bad = {"",      "..",   ".",    "a/b",  "../chats", std::string("ab\0c", 4),
                                        std::string(65, 'x'), "caf\xC3\xA9", "/etc", "a b"};
  const auto before = tree(home.path());
  for (const std::string& id : bad) {
    const json msg = json(id);
    EXPECT_EQ(refused("chats_load", {{"chatId", msg}})["kind"], "invalid_id") << msg;
    EXPECT_EQ(refused("chats_delete", {{"chatId", msg}})["kind"], "invalid_id") << msg;
    EXPECT_EQ(refused("chats_update", {{"args", {{"chatId", msg}}}})["kind"], "invalid_id") << msg;
    EXPECT_EQ(refused("chats_create", {{"args", {{"projectId", msg}}}})["kind"], "invalid_id") << msg;
    // The chat id is valid and the chat exists here, so the refusal can come only from the project
    // id.
    EXPECT_EQ(refused("chats_update", {{"args", {{"chatId", "victim"}, {"projectId", msg}}}})["kind"], "invalid_id") << msg;
  }
  // projects_delete answers null for a name where nothing exists, and refuses names that exist.
  for (const std::string& id : {std::string(".."), std::string("."), std::string("../chats"), std::string("")})
    EXPECT_EQ(refused("projects_delete", {{"projectId", id}})["kind"], "invalid_id") << id;
  // Nothing exists under `projects` by these names, so there is nothing to delete. `../chats`, in
  // the loop above, does lead to an existing directory, the store's own chats, and removing that
  // would take the top-level chats with it.
  for (const std::string& id : {std::string("a/b"), std::string(65, 'x'), std::string("ab\0c", 4)})
    EXPECT_TRUE(ok("projects_delete", {{"projectId", id}}).is_null()) << id;
  // One comparison after both loops covers the refused calls and the deletes that answered null:
  // neither may add, change or remove a file.
  EXPECT_EQ(tree(home.path()), before);
}

TEST_F(ChatCommands, AFileWhoseOwnIdIsCraftedCannotMoveOutOfTheStore) {
  const std::string project = ok("projects_create", {{"args", {{"name", "p"}}}})["id"];
  write_file(top("plain"), encode_chat_pretty(Chat{"plain", "t", {}, "c", "u", {}}));
  std::string crafted = read_file(top("plain"));
  // The first quoted `plain` in the text is the value of `id`, 7 characters with its quotes. The
  // file keeps its name, so a lookup by `plain` finds it while the record inside claims another
  // id.
  crafted.replace(crafted.find("\"plain\""), 7, "\"../../../escaped\"");
  write_file(top("plain"), crafted);
  const auto before = tree(home.path());
  // The chat id in the call is well formed, so the stored id has to be checked as well. Joined to
  // the project's `chats` directory, `../../../escaped` would climb over `chats`, the project and
  // `projects`, and land in the root of the store.
  EXPECT_EQ(refused("chats_update", {{"args", {{"chatId", "plain"}, {"projectId", project}}}})["kind"], "invalid_id");
  // The stored id is checked for a save in place too, not just for a move.
  EXPECT_EQ(refused("chats_update", {{"args", {{"chatId", "plain"}}}})["kind"], "invalid_id");
  EXPECT_EQ(tree(home.path()), before);
}

TEST_F(ChatCommands, ArgumentsAreCheckedBeforeTheBodyRuns) {
  // A real chat, so that in the rows that use its id the shape of the other arguments is what is
  // left to refuse.
  const std::string id = ok("chats_create", {{"args", json::object()}})["id"];
  const auto before = tree(home.path());
  struct Case {
    const char* name;
    json args;
  };
  // Each row has one thing wrong: a missing key, a null or a value of the wrong type. In the last
  // row the date is well formed but has no snapshot; the answer must still be `invalid_args` and
  // not `not_found`, which shows that the types are checked before the command looks for files.
  const Case cases[] = {
      {"chats_update", json::object()},
      {"chats_update", {{"args", nullptr}}},
      {"chats_update", {{"args", {{"title", "x"}}}}},
      {"chats_update", {{"args", {{"chatId", id}, {"messages", json::parse(R"([{"role":"user","text":"x"}])")}}}}},
      {"chats_update", {{"args", {{"chatId", id}, {"messages", json::parse(R"([{"role":1,"text":"x","ts":"t"}])")}}}}},
      {"chats_update", {{"args", {{"chatId", id}, {"messages", "none"}}}}},
      {"chats_update", {{"args", {{"chatId", id}, {"projectId", 5}}}}},
      {"chats_load", json::object()},
      {"chats_create", {{"args", {{"title", 3}}}}},
      {"projects_create", {{"args", json::object()}}},
      {"chats_history_restore", {{"args", {{"date", "2026-01-01"}, {"includeProjects", "yes"}}}}},
  };
  for (const auto& c : cases) {
    const json e = refused(c.name, c.args);
    EXPECT_EQ(e["kind"], "invalid_args") << c.name << " " << c.args.dump() << " -> " << e.dump();
  }
  // A refusal for bad arguments must also come before any save, so the chat created above keeps
  // its bytes and no project appears.
  EXPECT_EQ(tree(home.path()), before);
}

TEST_F(ChatCommands, ProjectNamesAreTrimmedAndBounded) {
  const json q3 = ok("projects_create", {{"args", {{"name", "  Q3  "}, {"instructions", ""}}}});
  EXPECT_EQ(q3["name"], "Q3");
  EXPECT_EQ(q3["instructions"], "");
  // `project.json` lies in a directory named by the project's id and holds the same record as the
  // answer.
  EXPECT_EQ(json::parse(read_file(root() / "projects" / q3["id"].get<std::string>() / "project.json")), q3);
  EXPECT_TRUE(ok("projects_create", {{"args", {{"name", "x"}}}})["instructions"].is_null());

  // U+3000 is the ideographic space, so trimming has to know white space beyond ASCII. A name made
  // of nothing else ends up empty and is refused.
  EXPECT_EQ(refused("projects_create", {{"args", {{"name", " \t\u3000 "}}}}),
            json({{"kind", "invalid_input"}, {"message", "project name cannot be empty"}}));
  const std::string too_long = "project name must be ≤ 80 chars";
  // The limit counts characters, not bytes. Eighty of the three-byte letter take 240 bytes and are
  // accepted, while 81 of the plain `a` take 81 bytes and are refused.
  for (const std::string letter : {"a", "\xC3\xA9", "\xE4\xB8\xAD"}) {  // 1, 2 and 3 bytes each
    std::string eighty;
    for (int i = 0; i < 80; ++i) eighty += letter;
    EXPECT_EQ(ok("projects_create", {{"args", {{"name", eighty}}}})["name"], eighty);
    EXPECT_EQ(refused("projects_create", {{"args", {{"name", eighty + letter}}}}),
              json({{"kind", "invalid_input"}, {"message", too_long}}));
  }
}

TEST_F(ChatCommands, ProjectsSortByLowerCasedNameAndDeleteWithTheirChats) {
  const std::string beta = ok("projects_create", {{"args", {{"name", "beta"}}}})["id"];
  ok("projects_create", {{"args", {{"name", "Alpha"}}}});
  ok("projects_create", {{"args", {{"name", "gamma"}}}});
  // A directory whose `project.json` cannot be parsed is left out of the list and does not make
  // the listing fail, so three projects remain.
  write_file(root() / "projects" / "junk" / "project.json", "{");
  const json list = ok("projects_list");
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["name"], "Alpha");
  EXPECT_EQ(list[1]["name"], "beta");
  EXPECT_EQ(list[2]["name"], "gamma");

  const std::string chat = ok("chats_create", {{"args", {{"projectId", beta}, {"title", "in beta"}}}})["id"];
  EXPECT_TRUE(stdfs::exists(in_project(beta, chat)));
  // Chats filed in a project appear in the same list as top-level ones, which is what makes the
  // empty list after the project's delete meaningful.
  EXPECT_EQ(ids_of(ok("chats_list")), std::vector<std::string>{chat});
  EXPECT_TRUE(ok("projects_delete", {{"projectId", beta}}).is_null());
  EXPECT_FALSE(stdfs::exists(root() / "projects" / beta));
  EXPECT_EQ(ok("chats_list"), json::array());
  EXPECT_TRUE(ok("projects_delete", {{"projectId", beta}}).is_null());
  // Creating a chat must not bring its project's directory back. The call is refused, and the next
  // line checks that no directory was made on the way.
  EXPECT_EQ(refused("chats_create", {{"args", {{"projectId", beta}}}})["kind"], "not_found");
  EXPECT_FALSE(stdfs::exists(root() / "projects" / beta));

  // A symbolic link in a project's place is removed itself, never followed.
  const stdfs::path outside = home.path() / "outside";
  write_file(outside / "precious.txt", "keep");
  stdfs::create_directory_symlink(outside, root() / "projects" / "linked");
  EXPECT_TRUE(ok("projects_delete", {{"projectId", "linked"}}).is_null());
  // `exists` follows links and the target directory is still there, so a false answer means that
  // the link itself is gone.
  EXPECT_FALSE(stdfs::exists(root() / "projects" / "linked"));
  EXPECT_EQ(read_file(outside / "precious.txt"), "keep");
}

// The page saves after a turn: chats_load, then chats_update with the whole list. A notice that
// another writer appends in between survives a save that names the loaded count.
TEST_F(ChatCommands, APageSaveKeepsWhatWasAppendedAfterTheLoad) {
  const std::string id = ok("chats_create", {{"args", json::object()}})["id"];
  const json first = json::parse(R"([{"role":"user","text":"q1","ts":"1"},{"role":"assistant","text":"a1","ts":"2"}])");
  ok("chats_update", {{"args", {{"chatId", id}, {"messages", first}}}});

  // Plays the other writer from inside the test process. The lock is held from the read to the
  // write, so a save cannot fall between them and be overwritten with older messages; it is
  // released when the lambda returns. The ASSERT leaves the lambda only, not the whole test.
  auto notice = [&](const std::string& text) {
    ChatLock lock(id);
    const stdfs::path path = *find_chat_path(id);
    Chat chat = *parse_chat_json(read_file(path));
    chat.messages.push_back({"assistant", text, "n", {}, {}, {}, {}});
    ASSERT_TRUE(write_chat(path, chat));
  };
  // Reads the texts from the file on each call, so the checks see what was stored and not what a
  // command answered.
  auto texts = [&] {
    std::vector<std::string> out;
    const json chat = stored(top(id));
    for (const auto& m : chat["messages"]) out.push_back(m["text"]);
    return out;
  };

  // The order matters: the page's copy holds 2 messages, and the notice then makes 3 in the file.
  // The page does not know about the third when it saves.
  const json loaded = ok("chats_load", {{"chatId", id}});
  notice("job done");
  json page = loaded["messages"];
  page.push_back({{"role", "user"}, {"text", "q2"}, {"ts", "3"}});
  page.push_back({{"role", "assistant"}, {"text", "a2"}, {"ts", "4"}});
  const json saved = ok("chats_update", {{"args", {{"chatId", id}, {"title", nullptr}, {"messages", page},
                                                   {"loadedMessageCount", loaded["messages"].size()}}}});
  // The file held q1, a1 and the notice, and the save named 2 as the loaded count. What lies past
  // the first 2 in the file is new to the page, so it is kept and put after the page's 4 messages,
  // 5 in all.
  EXPECT_EQ(texts(), (std::vector<std::string>{"q1", "a1", "q2", "a2", "job done"}));
  EXPECT_EQ(saved, stored(top(id)));
  // Saved again from what the page now holds: nothing is doubled.
  ok("chats_update", {{"args", {{"chatId", id}, {"messages", saved["messages"]}, {"loadedMessageCount", 5}}}});
  // The page now holds all 5 messages and names 5, so nothing in the file lies past the count and
  // nothing is added again.
  EXPECT_EQ(texts().size(), 5u);

  // Without the count the list replaces the messages, and an empty list empties the chat.
  notice("late");
  // The file holds 6 messages at this point. With no count there is no telling which are new to
  // the caller, so the given list stands as it is and the notices go.
  ok("chats_update", {{"args", {{"chatId", id}, {"messages", first}}}});
  EXPECT_EQ(texts(), (std::vector<std::string>{"q1", "a1"}));
  // The count of 2 matches the 2 messages in the file, so there is nothing later to keep and the
  // empty list is stored as such.
  ok("chats_update", {{"args", {{"chatId", id}, {"messages", json::array()}, {"loadedMessageCount", 2}}}});
  EXPECT_TRUE(texts().empty());
  // A negative count is turned down as a bad argument even though the call brings no messages to
  // merge.
  EXPECT_EQ(refused("chats_update", {{"args", {{"chatId", id}, {"loadedMessageCount", -1}}}})["kind"], "invalid_args");
}

// A chat saved while its project is deleted is not written back as an orphan.
TEST_F(ChatCommands, ADeletedProjectStaysDeletedUnderConcurrentSaves) {
  // Calls the registry within this process, so that two threads can work on the same project at
  // once without the cost of starting a program for each call.
  const auto& registry = commands::registry();
  for (int round = 0; round < 20; ++round) {
    const std::string project = registry.invoke("projects_create", {{"args", {{"name", "p"}}}}).value()["id"];
    const std::string chat =
        registry.invoke("chats_create", {{"args", {{"projectId", project}}}}).value()["id"];
    std::atomic<bool> deleted{false};
    std::thread saver([&] {
      // The results are ignored because either outcome is right here: a save succeeds before the
      // delete and is refused after it. The bound of 200 ends the loop even if the flag is never
      // seen.
      for (int i = 0; i < 200 && !deleted; ++i) {
        (void)registry.invoke("chats_update", {{"args", {{"chatId", chat}, {"title", std::to_string(i)}}}});
        (void)registry.invoke("chats_create", {{"args", {{"projectId", project}}}});
      }
      // One more after the delete is certainly over.
      auto late = registry.invoke("chats_update", {{"args", {{"chatId", chat}, {"title", "late"}}}});
      EXPECT_FALSE(late);
    });
    // The wait runs through 0, 200, 400, 600 and 800 microseconds, four rounds each, so the delete
    // meets the saver at different points of its work.
    std::this_thread::sleep_for(std::chrono::microseconds(200 * (round % 5)));
    ASSERT_TRUE(registry.invoke("projects_delete", {{"projectId", project}}));
    deleted = true;
    // Joined before the check, so no save is still running when the directory is looked for, and
    // before the strings and the flag that the thread refers to go out of scope at the end of the
    // round.
    saver.join();
    EXPECT_FALSE(stdfs::exists(root() / "projects" / project)) << "round " << round;
  }
  // Writing straight into the deleted project's place is refused and creates nothing.
  const stdfs::path gone = root() / "projects" / "gone" / "chats" / "x.json";
  // No project `gone` was ever made in this test. The writer takes the name from the path, reports
  // it in the error, and must not create the missing directories to make the write succeed.
  auto written = write_chat(gone, Chat{"x", "t", {}, "c", "u", {}});
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), (ErrorRecord{"not_found", "project \"gone\" does not exist"}));
  EXPECT_FALSE(stdfs::exists(root() / "projects" / "gone"));
}

}  // namespace
}  // namespace orrivel::chats
