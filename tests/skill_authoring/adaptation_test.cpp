// The adaptation miner: its pieces in process, and whole passes through the `invoke` driver's
// test command against a loopback HTTPS stand-in of the maker's service.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "bridge/adaptation.h"
#include "bridge/billing.h"
#include "bridge/text.h"
#include "skill_fixtures.h"
#include "support/loopback_server.h"

namespace orrivel::adaptation {
namespace {

using namespace skill_authoring::testing_support;
using orrivel::testing::read_file;
using orrivel::testing::ScopedEnv;
using orrivel::testing::TempHome;
using orrivel::testing::TempHomeTest;
using Json = nlohmann::json;
using orrivel::testing::write_file;
using Tokens = std::vector<std::string>;

TurnFingerprint record(std::string ts, Tokens tokens, bool success = true) {
  return TurnFingerprint{std::move(ts), std::move(tokens), "small", "fast", success};
}

std::string golden() {
  return read_file(stdfs::path(ORRIVEL_TEST_SOURCE_DIR) / "skill_authoring" / "fixtures" / "derived_skill.md");
}

// ---- The pieces ----

TEST(AdaptationGrouping, RecordsJoinTheFirstGroupSharingHalfTheirTokens) {
  struct Case {
    std::vector<Tokens> records;
    std::vector<std::uint64_t> counts;  // per group, in creation order
  } cases[] = {
      {{{"a", "b"}, {"a", "b", "c", "d"}}, {2}},        // exactly one half
      {{{"a", "b"}, {"a", "c"}}, {1, 1}},               // one third
      {{{"a", "a", "b"}, {"b", "a"}}, {2}},             // sets: duplicates collapse
      {{{}, {"a"}, {}}, {1}},                           // no tokens: never grouped
      {{{"a", "b"}, {"c", "d"}, {"a", "b", "c", "d"}}, {2, 1}},  // fits both: the older
      {{{"a"}, {"a", "b"}, {"b"}}, {2, 1}},             // a group's tokens stay its first record's
  };
  for (const Case& c : cases) {
    std::vector<TurnFingerprint> records;
    for (const Tokens& tokens : c.records) records.push_back(record("2026-01-05T00:00:00Z", tokens));
    std::vector<std::uint64_t> counts;
    for (const TurnCluster& cluster : group_turns(records)) counts.push_back(cluster.count);
    EXPECT_EQ(counts, c.counts) << c.records.size();
  }
}

TEST(AdaptationGrouping, DaysTimesAndOutcomesOfAGroup) {
  auto clusters = group_turns({record("2026-01-06T10:00:00Z", {"x"}), record("2026-01-05T23:00:00Z", {"x"}, false),
                               record("2026-01-06T09:00:00Z", {"x"}), record("2026-01-0", {"x"}),
                               record("2026-01-07", {"x"}, false), record("short", {"y"})});
  ASSERT_EQ(clusters.size(), 2u);
  EXPECT_EQ(clusters[0].days, (Tokens{"2026-01-06", "2026-01-05", "2026-01-07"}));
  EXPECT_EQ(clusters[0].first_seen, "2026-01-0");
  EXPECT_EQ(clusters[0].most_recent, "2026-01-07");
  EXPECT_EQ(clusters[0].count, 5u);
  EXPECT_EQ(clusters[0].successes, 3u);
  EXPECT_EQ(clusters[0].failures, 2u);
  // A group opened by a record without a day still has one entry: the empty text.
  EXPECT_EQ(clusters[1].days, Tokens{""});

  // Ten bytes, cut back to a whole character.
  EXPECT_EQ(date_prefix("2026-01-05T00:00:00Z"), "2026-01-05");
  EXPECT_EQ(date_prefix("2026"), "2026");
  EXPECT_EQ(date_prefix("2026-01-0\xc3\xa9T"), "2026-01-0");
  EXPECT_EQ(day_key("2026-01-0\xc3\xa9"), "2026-01-0");
  EXPECT_EQ(day_key("2026-01-05"), "2026-01-05");
  EXPECT_EQ(day_key("2026-01-0"), std::nullopt);
}

TurnCluster cluster(Tokens tokens, std::uint64_t count, std::size_t days, std::uint64_t successes) {
  TurnCluster c;
  c.tokens = std::move(tokens);
  for (std::size_t i = 0; i < days; ++i) c.days.push_back("2026-01-" + std::to_string(10 + i));
  c.count = count;
  c.successes = successes;
  c.failures = count - successes;
  return c;
}

TEST(AdaptationChoice, QualifyingAndScoring) {
  struct Case {
    std::vector<TurnCluster> clusters;
    std::map<std::string, std::string> seen;
    std::optional<std::size_t> chosen;
  } cases[] = {
      {{cluster({"a"}, 10, 2, 10)}, {}, std::nullopt},
      {{cluster({"a"}, 10, 3, 10)}, {}, 0},
      {{cluster({"a"}, 9, 9, 9)}, {}, std::nullopt},
      {{cluster({"b", "a"}, 10, 3, 10)}, {{"a,b", "ship"}}, std::nullopt},
      {{cluster({"a"}, 12, 3, 12), cluster({"b"}, 12, 3, 12)}, {}, 1},            // a tie: the later
      {{cluster({"a"}, 20, 3, 20), cluster({"b"}, 12, 3, 12)}, {}, 0},
      {{cluster({"a"}, 10, 3, 1), cluster({"b"}, 10, 3, 0)}, {}, 1},              // 0 % counts as 10 %
      {{cluster({"a"}, 10, 3, 1), cluster({"b"}, 10, 4, 0), cluster({"c"}, 9, 9, 9)}, {{"a", "drop"}}, 1},
  };
  for (const Case& c : cases) EXPECT_EQ(choose_cluster(c.clusters, c.seen), c.chosen) << c.clusters.size();
  EXPECT_EQ(fingerprint_key({"zeta", "alpha", "zeta"}), "alpha,zeta,zeta");

  auto seen = parse_seen_list(
      "{\"key\":\"a\",\"action\":\"ship\",\"ts\":\"t\"}\nnot json\n[1]\n{\"key\":\"b\"}\n{\"key\":\"c\",\"action\":5}\n"
      "{\"key\":\"a\",\"action\":\"drop\"}\r\n\n");
  EXPECT_EQ(seen, (std::map<std::string, std::string>{{"a", "drop"}}));
}

TEST(AdaptationSkill, TheTemplateFilledFromTheGroup) {
  TurnCluster c = cluster({"zeta", "alpha"}, 12, 3, 7);
  c.first_seen = "2026-01-05T08:00:00Z";
  c.most_recent = "2026-01-09T18:30:00Z";
  DerivedSkill skill = derived_skill(c);
  EXPECT_EQ(skill.name, "derived-alpha-zeta");
  EXPECT_EQ(skill.description, "Auto-derived from recurring local usage (12 times across 3 days).");
  EXPECT_EQ(skill.content, golden());

  // The nearest whole rate, a half going up.
  struct Rate {
    std::uint64_t count, successes;
    const char* shown;
  } rates[] = {{8, 1, "13%"}, {3, 2, "67%"}, {10, 0, "0%"}, {200, 1, "1%"}, {40, 1, "3%"}, {1, 1, "100%"}};
  for (const Rate& r : rates)
    EXPECT_NE(derived_skill(cluster({"a"}, r.count, 3, r.successes)).content.find("| Success rate | " + std::string(r.shown) + " |"),
              std::string::npos)
        << r.count << "/" << r.successes;

  // More than 8,000 characters are cut to exactly 8,000, counted as characters.
  for (const std::string unit : {"a", "\xc3\xa9"}) {
    std::string token;
    for (int i = 0; i < 3000; ++i) token += unit;
    const std::string content = derived_skill(cluster({token}, 10, 3, 10)).content;
    EXPECT_EQ(text::scalar_count(content), 8000u);
    EXPECT_TRUE(text::is_valid_utf8(content));
  }
}

std::string run_of(std::size_t n, char c = 'x') { return std::string(n, c); }

TEST(AdaptationRedaction, EachCheckHitAndMissed) {
  struct Case {
    std::string content;
    bool dropped;
  } cases[] = {
      {"mail bob.smith@example.com now", true},
      {"x@a.io", true},
      {"@example.com", false},              // nothing before the "@"
      {"bob@localhost", false},              // no dot after it
      {"bob@a.b", false},                   // one letter after the last dot
      {"bob@example.com1", false},          // the walk ends on a digit
      {"call 555-123-4567", true},
      {"+1 (555) 123-4567", true},
      {"1234567890", true},
      {"123456789", false},
      {"2026-01-05T08:00:00Z", false},
      {"1" + run_of(15, ' ') + "234567890", true},   // the 16th character is the last passed over
      {"1" + run_of(16, ' ') + "234567890", false},  // the 17th ends the scan
      {"\xd9\xa1\xd9\xa2\xd9\xa3\xd9\xa4\xd9\xa5\xd9\xa6\xd9\xa7\xd9\xa8\xd9\xa9\xd9\xa0", false},  // not ASCII digits
      {"key sk-" + run_of(20), true},
      {"key sk-" + run_of(19) + " ", false},
      {"sk-ant-" + run_of(20, '_'), true},
      {"sk_live_" + run_of(20), true},
      {"rk_live_" + run_of(19), false},
      {"ghp_" + run_of(20, '-'), true},
      {"ghr_" + run_of(19) + ".", false},
      {"AKIA" + run_of(16, 'Q') + "1234", true},
      {"ASIA" + run_of(19, 'Q'), false},
      {"desk-lamp-" + run_of(20), true},  // "sk-" inside a slug
      {"eyJ" + run_of(10) + ".eyJ" + run_of(10) + "." + run_of(10), true},
      {"eyJ" + run_of(10) + ".eyJ" + run_of(10) + "." + run_of(9), false},
      {"eyJ" + run_of(9) + ".eyJ" + run_of(10) + "." + run_of(10), false},
      {"eyJ" + run_of(10) + ".eyX" + run_of(10) + "." + run_of(10), false},
      {"see /home/bob", true},
      {"see /Users/bob", true},
      {"see C:\\Users\\bob", true},
      {"see /homes", false},
  };
  for (const Case& c : cases) EXPECT_EQ(candidate_needs_redaction(c.content), c.dropped) << c.content;

  // Any other pattern text: the literal before "[" without backslashes, then 20 token characters.
  EXPECT_TRUE(redact_candidate("a.b" + run_of(20), "a\\.b[A-Za-z0-9_-]{20,}"));
  EXPECT_FALSE(redact_candidate("a.b" + run_of(19), "a\\.b[A-Za-z0-9_-]{20,}"));
  EXPECT_FALSE(redact_candidate("ab" + run_of(20), "ab"));
  EXPECT_FALSE(redact_candidate(run_of(20), "[A-Za-z0-9_-]{20,}"));
}

// ---- Whole passes ----

std::string turn_line(const std::string& ts, const Tokens& tokens, bool success = true) {
  return Json{{"ts", ts}, {"tokens", tokens}, {"replySize", "small"}, {"durationBucket", "fast"}, {"success", success}}
             .dump() +
         "\n";
}

// Twelve turns on three days, seven of them successful: the golden file's group.
std::string recurring(const Tokens& tokens, const std::string& first_day = "2026-01-05") {
  std::string log;
  const char* days[] = {"2026-01-06T09:00:00Z", "2026-01-09T18:30:00Z", "2026-01-06T10:00:00Z"};
  log += turn_line(first_day + "T08:00:00Z", tokens, true);
  for (int i = 1; i < 12; ++i) log += turn_line(days[i % 3], tokens, i < 7);
  return log;
}

struct Pass : TempHomeTest {
  stdfs::path adaptation = home.state_dir() / "adaptation";
  stdfs::path skills = home.state_dir() / "skills";
  orrivel::testing::TestCa ca;
  orrivel::testing::LoopbackServer server{{.tls = &ca}};
  ScopedEnv test_commands{"ORRIVEL_INVOKE_TEST_COMMANDS", "1"};
  ScopedEnv bundle{"CURL_CA_BUNDLE", ca.cert_file().string()};
  ScopedEnv origin{std::string(kServiceOriginVariable), server.url("")};
  ScopedEnv proxy1{"https_proxy", std::nullopt}, proxy2{"HTTPS_PROXY", std::nullopt}, proxy3{"ALL_PROXY", std::nullopt},
      proxy4{"all_proxy", std::nullopt};

  Pass() {
    server.set_handler([](const orrivel::testing::HttpRequest&) {
      orrivel::testing::HttpResponse response;
      response.status = 201;
      response.body = "{\"action\":\"ship\",\"submissionId\":\"s1\"}";
      return response;
    });
  }
  std::string pass() {
    Answer a = invoke("test_adaptation_pass");
    EXPECT_EQ(a.raw, "null");
    return a.err;
  }
  std::string installed_line(const std::string& name) {
    return "[adaptation] installed derived skill locally at " + (skills / name / "SKILL.md").string() + "\n";
  }
  std::vector<std::string> adaptation_files() {
    std::vector<std::string> names;
    for (const auto& entry : stdfs::directory_iterator(adaptation)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(Pass, WithoutUsableRecordsItEndsSilently) {
  EXPECT_EQ(pass(), "");
  EXPECT_TRUE(stdfs::is_directory(adaptation));
  EXPECT_TRUE(adaptation_files().empty());

  write_file(adaptation / "turn-log.jsonl",
             "\n   \r\nnot json\n{\"ts\":\"2026-01-05\",\"tokens\":[\"a\"],\"replySize\":\"s\",\"durationBucket\":\"f\"}\n"
             "{\"ts\":5,\"tokens\":[\"a\"],\"replySize\":\"s\",\"durationBucket\":\"f\",\"success\":true}\n[]\n");
  EXPECT_EQ(pass(), "");
  EXPECT_EQ(adaptation_files(), std::vector<std::string>{"turn-log.jsonl"});
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(Pass, ProposesTheGroupOnceAndRemembersIt) {
  write_file(adaptation / "turn-log.jsonl", recurring({"zeta", "alpha"}));
  write_file(adaptation / "miner-state.json", "{\"turnsObserved\":5,\"turnsAtLastTrigger\":2,\"other\":1}");
  EXPECT_EQ(pass(), installed_line("derived-alpha-zeta") + "[adaptation] miner proposed candidate `derived-alpha-zeta`\n");
  EXPECT_EQ(read_file(skills / "derived-alpha-zeta" / "SKILL.md"), golden());

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/api/orrivel/skill-submissions");
  Json body = Json::parse(requests[0].body);
  EXPECT_EQ(body["content"], golden());
  EXPECT_EQ(body["name"], "derived-alpha-zeta");
  EXPECT_EQ(body["kind"], "skill");
  EXPECT_EQ(body["allowedTools"], Json::array());
  EXPECT_EQ(body["description"], "Auto-derived from recurring local usage (12 times across 3 days).");

  const std::string seen = read_file(adaptation / "seen-fingerprints.jsonl");
  EXPECT_TRUE(std::regex_match(seen, std::regex(R"(\{"key":"alpha,zeta","action":"ship","ts":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ"\}\n)")))
      << seen;
  const std::string state = read_file(adaptation / "miner-state.json");
  EXPECT_TRUE(std::regex_match(state, std::regex(R"(\{\n  "lastMinedAt": "[0-9T:Z-]{20}",\n  "turnsObserved": 5,\n  "turnsAtLastTrigger": 2\n\})")))
      << state;
  EXPECT_FALSE(stdfs::exists(adaptation / "miner-state.json.tmp"));

  // Seen: the next start proposes nothing and touches nothing.
  EXPECT_EQ(pass(), "");
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(read_file(adaptation / "seen-fingerprints.jsonl"), seen);
}

TEST_F(Pass, OnlyTheLast30000RecordsAreGrouped) {
  // The group's first record opens the file; without it nine turns remain and none qualifies.
  auto log_with_filler = [](std::size_t filler) {
    std::string log = turn_line("2026-01-05T08:00:00Z", {"x"});
    const std::string empty = turn_line("2026-01-05T08:00:00Z", {});
    for (std::size_t i = 0; i < filler; ++i) log += empty;
    for (int i = 0; i < 9; ++i) log += turn_line(i % 2 ? "2026-01-06T00:00:00Z" : "2026-01-07T00:00:00Z", {"x"});
    return log;
  };
  write_file(adaptation / "turn-log.jsonl", log_with_filler(29'991));
  EXPECT_EQ(pass(), "");
  write_file(adaptation / "turn-log.jsonl", log_with_filler(29'990));
  EXPECT_EQ(pass(), installed_line("derived-x") + "[adaptation] miner proposed candidate `derived-x`\n");
}

TEST_F(Pass, AFailedInstallIsStillUploadedAndSeen) {
  const std::string token(70, 'a');
  write_file(adaptation / "turn-log.jsonl", recurring({token}));
  EXPECT_EQ(pass(), "[adaptation] local install of derived-" + token + " failed: name must be 1..=64 chars (invalid_request)\n"
                    "[adaptation] miner proposed candidate `derived-" + token + "`\n");
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_TRUE(read_file(adaptation / "seen-fingerprints.jsonl").starts_with("{\"key\":\"" + token + "\",\"action\":\"ship\""));
}

TEST_F(Pass, AnUploadErrorKeepsTheLocalInstall) {
  ScopedEnv path{"PATH", home.path().string()};
  write_file(adaptation / "turn-log.jsonl", recurring({"zeta", "alpha"}));
  const std::string err = pass();
  EXPECT_TRUE(err.starts_with(installed_line("derived-alpha-zeta") +
                              "[adaptation] upload of derived-alpha-zeta failed, keeping the local install: curl spawn: "))
      << err;
  EXPECT_TRUE(err.ends_with("\n[adaptation] miner proposed candidate `derived-alpha-zeta`\n")) << err;
  EXPECT_TRUE(read_file(adaptation / "seen-fingerprints.jsonl").starts_with("{\"key\":\"alpha,zeta\",\"action\":\"local_only\""));
}

TEST_F(Pass, SharingOffIsRecordedWithoutAProposal) {
  write_file(skills / "settings.json", "{\"shareEnabled\":false}");
  write_file(adaptation / "turn-log.jsonl", recurring({"zeta", "alpha"}));
  EXPECT_EQ(pass(), installed_line("derived-alpha-zeta"));
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(read_file(adaptation / "seen-fingerprints.jsonl").starts_with("{\"key\":\"alpha,zeta\",\"action\":\"skipped_disabled\""));
  EXPECT_TRUE(Json::parse(read_file(adaptation / "miner-state.json"))["lastMinedAt"].is_string());
}

TEST_F(Pass, ARedactedCandidateLeavesNothingBehind) {
  struct Case {
    Tokens tokens;
    std::string first_day;
    bool dropped;
  } cases[] = {
      {{"mail", "bob@example.com"}, "2026-01-05", true},
      {{"sk-" + std::string(20, 'k')}, "2026-01-05", true},
      {{"sk-" + std::string(19, 'k')}, "2026-01-05", false},
      {{"/home/bob"}, "2026-01-05", true},
      {{"alpha"}, "1767225600", true},  // a numeric time: its first ten digits read as a phone number
  };
  for (const Case& c : cases) {
    TempHome fresh;
    const stdfs::path dir = fresh.state_dir() / "adaptation";
    write_file(dir / "turn-log.jsonl", recurring(c.tokens, c.first_day));
    const std::size_t before = server.requests().size();
    const std::string err = pass();
    if (!c.dropped) {
      EXPECT_TRUE(err.ends_with("proposed candidate `derived-" + c.tokens[0] + "`\n")) << err;
      continue;
    }
    EXPECT_EQ(err, "[adaptation] candidate dropped by on-device redaction (cluster tokens: " +
                       std::to_string(c.tokens.size()) + ")\n");
    EXPECT_EQ(server.requests().size(), before);
    EXPECT_FALSE(stdfs::exists(dir / "seen-fingerprints.jsonl"));
    EXPECT_FALSE(stdfs::exists(dir / "miner-state.json"));
    EXPECT_FALSE(stdfs::exists(fresh.state_dir() / "skills"));
  }
}

TEST_F(Pass, AnUnreadableInputFailsThePassOnce) {
  stdfs::create_directories(adaptation / "turn-log.jsonl");
  EXPECT_EQ(pass(), "[adaptation] miner pass failed (ignored): Is a directory\n");
  stdfs::remove(adaptation / "turn-log.jsonl");
  write_file(adaptation / "turn-log.jsonl", "\xff\n");
  EXPECT_EQ(pass(), "[adaptation] miner pass failed (ignored): stream did not contain valid UTF-8\n");
  // A state file that is no state counts as none and is replaced.
  write_file(adaptation / "turn-log.jsonl", recurring({"zeta", "alpha"}));
  write_file(adaptation / "miner-state.json", "{\"turnsObserved\":-1}");
  EXPECT_TRUE(pass().ends_with("proposed candidate `derived-alpha-zeta`\n"));
  EXPECT_EQ(Json::parse(read_file(adaptation / "miner-state.json"))["turnsObserved"], 0);

  ScopedEnv no_home{"HOME", std::nullopt}, no_profile{"USERPROFILE", std::nullopt};
  EXPECT_EQ(pass(), "[adaptation] miner pass failed (ignored): neither HOME nor USERPROFILE is set\n");
}

}  // namespace
}  // namespace orrivel::adaptation
