// The application's routing: the argument readers on the values a validated call can carry, and
// calls through the whole dispatcher reaching the real executors.
#include "bridge/local_tool_broker/routing.h"

#include <fstream>
#include <set>

#include "dispatcher/dispatcher_support.h"

namespace orrivel::dispatch_testing {
namespace {

using nlohmann::json;

// The readers convert nothing: a value of another JSON type is treated like a missing key. The
// string "7" is no count, and neither the string "true" nor the number 1 is a flag.
TEST(ArgumentReaders, CountsFlagsAndTextsTakeOnlyTheirOwnType) {
  const json a = json::parse(R"({"n": 5, "neg": -1, "frac": 2.5, "s": "7", "t": true, "ts": "true", "one": 1,
                                 "list": ["a", 2, "b", null], "empty": []})");
  EXPECT_EQ(read_count_opt(a, "n"), 5u);
  // Each key fails for its own reason: a negative number, a fraction, a string holding a digit,
  // and no such key.
  for (const char* key : {"neg", "frac", "s", "missing"}) EXPECT_FALSE(read_count_opt(a, key)) << key;
  EXPECT_EQ(read_count_or(a, "missing", 40000), 40000u);
  EXPECT_TRUE(read_flag(a, "t"));
  for (const char* key : {"ts", "one", "missing"}) EXPECT_FALSE(read_flag(a, key)) << key;
  EXPECT_EQ(read_text_opt(a, "s"), "7");
  EXPECT_FALSE(read_text_opt(a, "n"));
  // Elements that are not strings are dropped one at a time and the others keep their order, so
  // ["a", 2, "b", null] reads as a, b.
  EXPECT_EQ(read_text_list(a, "list"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(read_text_list(a, "missing").empty());
  // Absent and empty stay apart.
  EXPECT_FALSE(read_text_array_opt(a, "missing"));
  // This has to be an ASSERT, since the next line dereferences the optional.
  ASSERT_TRUE(read_text_array_opt(a, "empty"));
  EXPECT_TRUE(read_text_array_opt(a, "empty")->empty());
  EXPECT_EQ(read_coordinate(a, "neg"), -1.0);
  EXPECT_EQ(read_coordinate(a, "frac"), 2.5);
}

TEST(ArgumentReaders, ClampedIntegersModifiersAndRefs) {
  const json a = json::parse(R"({"f": 3.5, "big": 5000000000, "small": -5000000000, "huge": 18446744073709551615,
                                 "ok": -12, "ref": 4294967301})");
  // A fraction is not cut down to 3; it reads as 0, the same as a missing key.
  EXPECT_EQ(read_clamped_i32(a, "f"), 0);
  EXPECT_EQ(read_clamped_i32(a, "big"), 2147483647);
  EXPECT_EQ(read_clamped_i32(a, "small"), -2147483648);
  // 18446744073709551615 is the largest unsigned 64-bit number and does not fit a signed one. It
  // reads as 0, unlike 5000000000, which is held at the 32-bit maximum.
  EXPECT_EQ(read_clamped_i32(a, "huge"), 0);
  EXPECT_EQ(read_clamped_i32(a, "ok"), -12);
  EXPECT_EQ(read_clamped_i32(a, "missing"), 0);
  // 4294967301 is 2^32 + 5: a ref keeps its low 32 bits instead of being clamped.
  EXPECT_EQ(read_ref(a), 5u);

  // Only a JSON true sets a modifier. The string "true" leaves shift off, while control sets the
  // fourth member of ModifierFlags.
  EXPECT_EQ(read_modifier_flags(json::parse(R"({"modifiers": {"shift": "true", "control": true}})")),
            (ModifierFlags{false, false, false, true}));
  // A list of names or no modifiers at all gives an empty optional, which differs from a set of
  // flags that are all false.
  EXPECT_FALSE(read_modifier_flags(json::parse(R"({"modifiers": ["shift"]})")));
  EXPECT_FALSE(read_modifier_flags(json::object()));
}

TEST(ArgumentReaders, EditsFromTheListOrFromTheTopLevel) {
  // Without an "edits" list the top level itself is the one edit, so even an empty object gives
  // one entry, with both texts empty.
  auto one = parse_file_edits(json::object());
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].oldText, "");
  EXPECT_EQ(one[0].newText, "");

  // The list wins over a top-level oldText. An entry whose oldText is a number is kept with an
  // empty text, so the result has as many entries as the list.
  auto listed = parse_file_edits(json::parse(
      R"({"oldText": "ignored", "edits": [{"oldText": "a", "newText": "b", "replaceAll": true}, {"oldText": 3}]})"));
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].oldText, "a");
  EXPECT_TRUE(listed[0].replaceAll);
  EXPECT_EQ(listed[1].oldText, "");

  auto docs = parse_document_edits(json::parse(R"({"edits": [{"oldText": "x", "newText": "y", "replaceAll": 1}]})"));
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(docs[0].newText, "y");
  EXPECT_FALSE(docs[0].replaceAll);
}

// Every catalogue tool has one rule: an executor, or the one answer of a module this build lacks.
// A route under a name the catalogue does not have would never run.
TEST(HostRouting, EveryRoutedNameIsACatalogueToolAndTheRestAreTheModulesNotInThisBuild) {
  std::set<std::string_view> catalogue;
  for (const auto& def : tools::local_tool_catalogue()) catalogue.insert(def.name);
  ASSERT_EQ(catalogue.size(), 96u);
  // Starts as the whole catalogue and loses each routed name, so a failure below prints the names
  // of the tools that have no route.
  std::set<std::string_view> unrouted = catalogue;
  for (auto name : routed_tool_names()) {
    EXPECT_TRUE(catalogue.count(name)) << name;
    unrouted.erase(name);
  }
  EXPECT_EQ(unrouted, std::set<std::string_view>{});
}

// Calls without a test routing: the application's own.
using HostRoutingDispatch = DispatchTest;

TEST_F(HostRoutingDispatch, WriteThenReadReachTheFileWithTheDefaultsOfTheRouting) {
  auto write = host_call("files.write", {{"path", "~/plan.txt"}, {"content", "one\ntwo\nthree\n"}});
  auto written = DispatchProducer::run(write);
  ASSERT_EQ(kind_of(written), "completed") << message_of(written);
  // std::get throws on any other alternative of the result, hence the ASSERT on its kind first.
  const auto& out = std::get<CompletedToolCall>(written).output;
  EXPECT_TRUE(out["rollbackReference"].is_string());
  EXPECT_EQ(out["created"], true);
  EXPECT_EQ(rows(write).back().outcome, "completed");

  // The offset counts lines from 1: 2 starts at "two", the second line of the three written above.
  auto read = host_call("files.read", {{"path", "~/plan.txt"}, {"offset", 2}});
  auto got = DispatchProducer::run(read);
  ASSERT_EQ(kind_of(got), "completed") << message_of(got);
  // Without a limit the window runs to the end of the file.
  EXPECT_EQ(std::get<CompletedToolCall>(got).output["content"], "two\nthree\n");
}

TEST_F(HostRoutingDispatch, AnExecutorErrorKeepsItsKindAndAToolWithoutExecutorSaysSo) {
  std::filesystem::create_directory(home.path() / "box");
  auto directory = host_call("files.read", {{"path", "~/box"}});
  auto failed = DispatchProducer::run(directory);
  EXPECT_EQ(kind_of(failed), "is_a_directory") << message_of(failed);
  // The row keeps the general code host_dispatch_failed and, beside it, the executor's own kind,
  // which is also the kind the caller sees.
  EXPECT_EQ(rows(directory).back(), (Row{"failed", "host_dispatch_failed", "is_a_directory"}));

  // A build without a tool's module.
  auto unrouted = host_call("browser.open", {{"url", "https://example.com/"}});
  // The replaced routing belongs to this one call's context, so the other calls keep the
  // application's own.
  unrouted.ctx.routing = host_routing_without_for_testing("browser.open");
  auto refused = DispatchProducer::run(unrouted);
  EXPECT_EQ(kind_of(refused), "executor_unavailable");
  EXPECT_EQ(message_of(refused), "browser.open has no executor in this build");
}

}  // namespace
}  // namespace orrivel::dispatch_testing
