// Pairing codes as the channels use them: minting from a fed random source, finding the code in
// inbound texts, the attempt budget over a sequence of wrong codes, and the stored list.
#include "bridge/pairing_budget.h"

#include <deque>
#include <limits>
#include <regex>

#include <gtest/gtest.h>

#include "bridge/json_strict.h"

namespace orrivel::pairing_budget {
namespace {

using Kind = PairingBudgetOutcome::Kind;
// Calls the pairing functions directly, with the attempt list and code-wide total held by the
// test. match_pairing_code only sorts a text into match, wrong count or nothing;
// record_pairing_failure spends tries by changing the list and total; judge_pairing_message does
// both in one call. As list and total are changed in place, the order of calls within a budget
// test matters.
constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();

TEST(PairingCode, DrawsAboveTheFairRangeAreDiscardedAndCodesKeepTheirZeros) {
  struct Case {
    std::deque<std::uint32_t> draws;
    std::string code;
    std::size_t used;
  };
  // A draw becomes a code by its remainder modulo 1000000, padded to six digits: 4293123456 gives
  // 123456. 4294000000 is the largest multiple of 1000000 that fits in 32 bits; draws from there
  // up would make codes 000000 to 967295 slightly likelier, so they are skipped and another is
  // drawn.
  const std::vector<Case> cases = {
      {{7}, "000007", 1},
      {{4293999999u}, "999999", 1},
      {{4294000000u, 7}, "000007", 2},
      {{kMax, 4294000000u, 4293123456u}, "123456", 3},
      {{1000000}, "000000", 1},
  };
  for (const Case& c : cases) {
    // The source pops from a copy, so the case stays whole for the failure message.
    std::deque<std::uint32_t> draws = c.draws;
    std::size_t used = 0;
    const std::string code = generate_pairing_code([&] {
      ++used;
      const std::uint32_t v = draws.front();
      draws.pop_front();
      return v;
    });
    EXPECT_EQ(code, c.code) << c.draws.front();
    EXPECT_EQ(used, c.used) << c.draws.front();
  }
  const std::string real = generate_pairing_code();
  EXPECT_TRUE(std::regex_match(real, std::regex("[0-9]{6}"))) << real;
}

TEST(PairingMatch, FindsTheCodeAmongOtherNumbersAndCountsWrongCandidates) {
  const PairingMatch matched{PairingMatch::Kind::Matched, 0};
  const PairingMatch none{};
  auto wrong = [](std::uint32_t n) { return PairingMatch{PairingMatch::Kind::WrongCode, n}; };
  struct Case {
    const char* text;
    PairingMatch expected;
  };
  // A run of exactly six digits is a candidate by itself; a text of shorter runs counts as one
  // candidate when its joined digits make six. So "04 20 43" is one wrong code, while the eight
  // digits of "12 34 56 78" are nothing.
  const std::vector<Case> cases = {
      {"my code is 042042, thanks", matched},
      {"042 042", matched},
      {"0-4-2-0-4-2", matched},
      {"4042042", none},  // a seven-digit run is no candidate, and its digits are seven
      {"042043", wrong(1)},
      {"111111 and 222222", wrong(2)},
      {"123456 then 042042", matched},
      {"04 20 43", wrong(1)},  // the joined digits have the code's length and differ
      {"12 34 56 78", none},
      {"hello", none},
      {"", none},
      {"\u0660\u0664\u0662\u0660\u0664\u0662", none},  // Arabic-Indic digits are not digits here
      {"\u0660042042\u0660", matched},
  };
  for (const Case& c : cases) EXPECT_EQ(match_pairing_code(c.text, "042042"), c.expected) << c.text;
  EXPECT_EQ(match_pairing_code("no digits", ""), none);
}

TEST(PairingBudget, ASenderIsLockedAfterFiveTriesWithoutMovingTheCodeWideCount) {
  std::vector<PairingAttemptRecord> list;
  std::uint32_t total = 0;
  const std::vector<PairingBudgetOutcome> expected = {
      {Kind::TriesLeft, 4}, {Kind::TriesLeft, 3}, {Kind::TriesLeft, 2}, {Kind::TriesLeft, 1}, {Kind::LastTry, 0}};
  for (const PairingBudgetOutcome& want : expected) EXPECT_EQ(record_pairing_failure(list, total, "alice", 1), want);
  EXPECT_EQ(list, (std::vector<PairingAttemptRecord>{{"alice", 5}}));
  EXPECT_EQ(total, 5u);

  EXPECT_EQ(record_pairing_failure(list, total, "alice", 1), (PairingBudgetOutcome{Kind::SenderLocked, 0}));
  // Adding kMax to 5 would wrap round to 4 and unlock the sender, so a locked record must stay
  // untouched.
  EXPECT_EQ(record_pairing_failure(list, total, "alice", kMax), (PairingBudgetOutcome{Kind::SenderLocked, 0}));
  EXPECT_EQ(list, (std::vector<PairingAttemptRecord>{{"alice", 5}}));
  EXPECT_EQ(total, 5u);

  // Senders are told apart byte for byte.
  EXPECT_EQ(record_pairing_failure(list, total, "Alice", 2), (PairingBudgetOutcome{Kind::TriesLeft, 3}));
  EXPECT_EQ(list.back(), (PairingAttemptRecord{"Alice", 2}));
}

TEST(PairingBudget, TheCodeRetiresOnItsFiftiethWrongCodeOrOnAFiftyFirstSender) {
  std::vector<PairingAttemptRecord> list;
  std::uint32_t total = 0;
  PairingBudgetOutcome last{};
  for (int sender = 0; sender < 10; ++sender)
    for (int attempt = 0; attempt < 5; ++attempt)
      last = record_pairing_failure(list, total, "s" + std::to_string(sender), 1);
  // The fiftieth failure is also s9's fifth, and the code's retirement wins over LastTry.
  EXPECT_EQ(last, (PairingBudgetOutcome{Kind::CodeRetired, 0}));
  EXPECT_EQ(total, 50u) << "the count stays raised for the caller to clear";
  // s9 keeps 4: the failure that retires the code raises the total but not the sender's record.
  EXPECT_EQ(list.back(), (PairingAttemptRecord{"s9", 4}));

  list.clear();
  for (int sender = 0; sender < 50; ++sender) list.push_back({"s" + std::to_string(sender), 1});
  // Well under 50, so only the full list of 50 senders can retire the code here.
  total = 10;
  EXPECT_EQ(record_pairing_failure(list, total, "newcomer", 1), (PairingBudgetOutcome{Kind::CodeRetired, 0}));
  // The newcomer is not added, yet the wrong code still counts.
  EXPECT_EQ(list.size(), 50u);
  EXPECT_EQ(total, 11u);
  // A sender already recorded is still counted.
  EXPECT_EQ(record_pairing_failure(list, total, "s3", 1), (PairingBudgetOutcome{Kind::TriesLeft, 3}));
}

TEST(PairingBudget, SeveralCandidatesCountAtOnceAndAdditionsSaturate) {
  std::vector<PairingAttemptRecord> list;
  std::uint32_t total = 0;
  EXPECT_EQ(record_pairing_failure(list, total, "bob", 2), (PairingBudgetOutcome{Kind::TriesLeft, 3}));
  EXPECT_EQ(list, (std::vector<PairingAttemptRecord>{{"bob", 2}}));
  EXPECT_EQ(record_pairing_failure(list, total, "bob", 7), (PairingBudgetOutcome{Kind::LastTry, 0}));
  EXPECT_EQ(list.front().wrong, 9u);

  // Adding 5 would wrap round to 3 and make a worn-out code look nearly fresh.
  total = kMax - 1;
  EXPECT_EQ(record_pairing_failure(list, total, "carol", 5), (PairingBudgetOutcome{Kind::CodeRetired, 0}));
  EXPECT_EQ(total, kMax) << "saturates instead of wrapping round to a small count";
}

// Where the channels' shared table does not reach: which candidates are compared at the edges of
// the tries left.
TEST(PairingVerdict, OnlyTheCandidatesTheTriesLeftAllowAreCompared) {
  using Verdict = PairingVerdict::Kind;
  struct Case {
    const char* text;
    std::uint32_t sender_wrong;
    std::uint32_t code_wide;
    PairingVerdict expected;
    std::uint32_t code_wide_after;
  };
  // The sender has five tries and the code fifty. With four used, "111111 042042" has one try
  // left: only 111111 is compared, the right code after it is not accepted, and both candidates
  // are counted, so 4 becomes 6. With 49 used on the code, the one try left can still match, and a
  // match adds nothing to the total.
  const std::vector<Case> cases = {
      {"04 20 42", 4, 4, {Verdict::Matched, 0}, 4},  // the joined digits are one candidate
      {"111111 042042", 4, 4, {Verdict::LastTry, 0}, 6},
      {"042042", 0, 49, {Verdict::Matched, 0}, 49},
      {"042042", 0, 50, {Verdict::CodeRetired, 0}, 51},  // no try left on the code: nothing compared
      {"no digits", 5, 5, {Verdict::SenderLocked, 0}, 5},
      {"no digits", 4, 4, {Verdict::NoCode, 0}, 4},
      {"111111 222222", 0, 0, {Verdict::TriesLeft, 3}, 2},
  };
  for (const Case& c : cases) {
    std::vector<PairingAttemptRecord> list;
    if (c.sender_wrong) list.push_back({"eve", c.sender_wrong});
    std::uint32_t total = c.code_wide;
    EXPECT_EQ(judge_pairing_message(list, total, "eve", c.text, "042042"), c.expected) << c.text;
    EXPECT_EQ(total, c.code_wide_after) << c.text;
  }
}

TEST(PairingAttempts, TheStoredListReadsStrictlyAndIsAlwaysWritten) {
  EXPECT_EQ(json::dump_compact(serialize_pairing_attempts({})), "[]");
  const std::vector<PairingAttemptRecord> records{{"42", 3}, {"u\u00e9", 0}};
  const std::string written = json::dump_compact(serialize_pairing_attempts(records));
  EXPECT_EQ(written, R"([{"sender":"42","wrong":3},{"sender":"u)" "\u00e9" R"(","wrong":0}])");
  auto back = read_pairing_attempts(*json::parse_strict(written));
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, records);

  // Unknown fields are passed over, while a missing known one is refused below.
  auto extra = read_pairing_attempts(*json::parse_strict(R"([{"sender":"a","wrong":1,"note":true}])"));
  ASSERT_TRUE(extra) << extra.error().message;
  EXPECT_EQ(*extra, (std::vector<PairingAttemptRecord>{{"a", 1}}));

  struct Bad {
    const char* text;
    const char* message;
  };
  // 4294967296 is one more than a u32 holds, and 1.0 is refused for its form though its value is
  // whole. A null does not pass for an empty list.
  const std::vector<Bad> bad = {
      {R"([{"sender":"a"}])", "missing field `wrong`"},
      {R"([{"wrong":1}])", "missing field `sender`"},
      {R"([{"sender":"a","wrong":-1}])", "invalid value: integer `-1`, expected u32"},
      {R"([{"sender":"a","wrong":4294967296}])", "invalid value: integer `4294967296`, expected u32"},
      {R"([{"sender":"a","wrong":1.0}])", "invalid type: floating point `1.0`, expected u32"},
      {R"([{"sender":null,"wrong":1}])", "invalid type: null, expected a string"},
      {R"(null)", "invalid type: null, expected a sequence"},
  };
  for (const Bad& b : bad) {
    auto read = read_pairing_attempts(*json::parse_strict(b.text));
    ASSERT_FALSE(read) << b.text;
    EXPECT_EQ(read.error().kind, "parse") << b.text;
    EXPECT_EQ(read.error().message, b.message) << b.text;
  }
}

}  // namespace
}  // namespace orrivel::pairing_budget
