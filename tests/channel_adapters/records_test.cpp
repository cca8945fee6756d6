// The adapter records read from stored files and written back: the fixtures under fixtures/ are
// files as a person or an older build may have left them.
#include "bridge/channel_adapters.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "bridge/json_strict.h"
#include "support/temp_home.h"

namespace orrivel::channel_adapters {
namespace {

// The full fixtures are compared byte for byte with what the writers emit, so changing one, even
// in its whitespace or by a final newline, breaks the round trip.
std::string fixture(const char* name) {
  return testing::read_file(std::filesystem::path(ORRIVEL_TEST_SOURCE_DIR) / "channel_adapters" / "fixtures" / name);
}

// A few members are checked by value first, so that a reader and a writer sharing the same mistake
// cannot cancel each other out. The byte comparison then covers the remaining members, their order
// and the indentation.
TEST(AdapterRecords, AFullSpecAndAFullStateRoundTripByteForByte) {
  const std::string spec_text = fixture("spec_full.json");
  auto spec = read_adapter_spec(spec_text);
  ASSERT_TRUE(spec) << spec.error().message;
  EXPECT_EQ(spec->send.method, AdapterMethod::PUT);
  // This has to be an ASSERT: indexing the second header of a shorter vector would be undefined
  // behaviour, not a failed check.
  ASSERT_EQ(spec->send.headers.size(), 2u);
  EXPECT_EQ(spec->send.headers[1], (HeaderPair{"Content-Type", "application/json"}));
  // The block is optional, so the test must stop here before reading through it.
  ASSERT_TRUE(spec->receive);
  EXPECT_EQ(spec->receive->idPath, "event_id");
  EXPECT_EQ(spec->pollSeconds, 30u);
  EXPECT_EQ(write_adapter_spec(*spec), spec_text);

  const std::string state_text = fixture("state_full.json");
  auto state = read_adapter_state(state_text);
  ASSERT_TRUE(state) << state.error().message;
  EXPECT_EQ(state->pairingCodeIssuedAt, 1797552000123u);
  // The whole vector is compared, so the fixture must hold exactly one attempt record, with a
  // count of 2.
  EXPECT_EQ(state->pairingAttempts, (std::vector<pairing_budget::PairingAttemptRecord>{{"@stranger:example.org", 2}}));
  EXPECT_EQ(write_adapter_state(*state), state_text);

  // The tool's argument arrives as a parsed value and reads to the same record.
  auto from_value = adapter_spec_from_value(*json::parse_strict(spec_text));
  // The parse result above is dereferenced without a check of its own. That holds because the same
  // text was already read as a spec at the top of the test.
  ASSERT_TRUE(from_value) << from_value.error().message;
  EXPECT_EQ(*from_value, *spec);
}

// An optional member left out of the file is filled in by the reader, and the writer then spells
// it out. A file read and saved again therefore grows to the full set of members instead of
// staying short.
TEST(AdapterRecords, DefaultsAreReadInAndWrittenOut) {
  auto minimal = read_adapter_spec(fixture("spec_minimal.json"));
  ASSERT_TRUE(minimal) << minimal.error().message;
  EXPECT_EQ(minimal->pollSeconds, 15u);
  EXPECT_FALSE(minimal->receive);
  EXPECT_TRUE(minimal->send.headers.empty());
  // The exact text is the contract here: member order, two-space indent, an empty list as [], an
  // absent receive block as null, and no newline after the last brace. Three fixtures are held
  // against it, so they must agree in each known value.
  const std::string written =
      "{\n  \"id\": \"a\",\n  \"displayName\": \"A\",\n  \"send\": {\n    \"method\": \"POST\",\n"
      "    \"url\": \"https://x.example/s\",\n    \"headers\": [],\n    \"body\": \"{text}\"\n  },\n"
      "  \"receive\": null,\n  \"pollSeconds\": 15\n}";
  EXPECT_EQ(write_adapter_spec(*minimal), written);

  // A receive of null is the same send-only adapter; extra members vanish at the write.
  for (const char* name : {"spec_receive_null.json", "spec_extra_members.json"}) {
    // The fixtures differ from the minimal one only in ways the record does not keep, which is why
    // one expected text serves them all.
    auto read = read_adapter_spec(fixture(name));
    ASSERT_TRUE(read) << name << ": " << read.error().message;
    EXPECT_EQ(write_adapter_spec(*read), written) << name;
  }

  auto no_path = read_adapter_spec(fixture("spec_receive_without_messages_path.json"));
  ASSERT_TRUE(no_path) << no_path.error().message;
  ASSERT_TRUE(no_path->receive);
  // A missing messagesPath reads as the empty string and is no refusal, while the receive block
  // itself still counts as present.
  EXPECT_EQ(no_path->receive->messagesPath, "");
  EXPECT_EQ(no_path->send.method, AdapterMethod::GET);
  // The search includes the comma and line break, so it shows both that the empty path is written
  // out and that another member follows it.
  EXPECT_NE(write_adapter_spec(*no_path).find("\"messagesPath\": \"\",\n"), std::string::npos);

  // Of the state's members only `enabled` has to be in the file. The others come back as null, an
  // empty list or zero, and are written that way.
  const std::string default_state =
      "{\n  \"ownerConversation\": null,\n  \"ownerSender\": null,\n  \"cursor\": null,\n  \"enabled\": true,\n"
      "  \"pairingCode\": null,\n  \"pairingCodeIssuedAt\": null,\n  \"pairingAttempts\": [],\n"
      "  \"pairingFailedTotal\": 0\n}";
  auto enabled = read_adapter_state(fixture("state_enabled_only.json"));
  ASSERT_TRUE(enabled) << enabled.error().message;
  // A default-constructed state is disabled, so the flag must be set before the comparison.
  // Comparing whole records also proves that no other member was touched.
  AdapterState expected;
  expected.enabled = true;
  EXPECT_EQ(*enabled, expected);
  EXPECT_EQ(write_adapter_state(*enabled), default_state);

  auto extra = read_adapter_state(fixture("state_extra_member.json"));
  ASSERT_TRUE(extra) << extra.error().message;
  // The 3 shows that a known member survives next to the unknown one. The search for the tag then
  // shows that only the unknown one was dropped.
  EXPECT_EQ(extra->pairingFailedTotal, 3u);
  EXPECT_EQ(write_adapter_state(*extra).find("tag"), std::string::npos);
}

// The messages are compared in full because they tell the adapter's author which member to mend. A
// change of wording in the reader has to be matched here.
TEST(AdapterRecords, RefusalsNameWhatIsWrong) {
  struct Case {
    const char* fixture;
    const char* message;
  };
  // Method names are matched case-sensitively, a body is required even for GET, and a header is a
  // pair of exactly two elements, so both one and three are refused.
  const std::vector<Case> specs = {
      {"spec_method_lower.json", "unknown variant `post`, expected one of `POST`, `PUT`, `GET`"},
      {"spec_get_without_body.json", "missing field `body`"},
      {"spec_header_one.json", "invalid length 1, expected a tuple of size 2"},
      {"spec_header_three.json", "invalid length 3, expected a tuple of size 2"},
  };
  for (const Case& c : specs) {
    auto read = read_adapter_spec(fixture(c.fixture));
    ASSERT_FALSE(read) << c.fixture;
    EXPECT_EQ(read.error().kind, "parse") << c.fixture;
    EXPECT_EQ(read.error().message, c.message) << c.fixture;
  }
  auto duplicate = read_adapter_spec(fixture("spec_duplicate.json"));
  ASSERT_FALSE(duplicate);
  // Only the start is compared, since the message may go on after the name of the repeated member.
  EXPECT_TRUE(duplicate.error().message.starts_with("duplicate field `url`")) << duplicate.error().message;

  auto state = read_adapter_state(fixture("state_without_enabled.json"));
  ASSERT_FALSE(state);
  // Unlike the other state members, `enabled` has no default. This is what lets an empty object
  // count as a damaged state file instead of a fresh one.
  EXPECT_EQ(state.error().message, "missing field `enabled`");
}

// Null only where a record allows it; numbers within their field's type.
TEST(AdapterRecords, NullsAndNumbersOutsideTheirFieldAreRefused) {
  // A complete send block shared by the cases, so that the one member a case alters is the only
  // reason for its refusal.
  const std::string send = R"("send":{"method":"POST","url":"u","body":"b"})";
  struct Case {
    std::string text;
    // Picks the reader: true sends the text to the spec reader, false to the state reader.
    bool spec;
    const char* message;
  };
  // The large numbers sit one past their type. 18446744073709551616 is 2^64, too big for any
  // 64-bit integer, so it is reported as a floating point number. 4294967296 is 2^32: it still
  // parses as an integer and is refused for its value, not its type.
  const std::vector<Case> cases = {
      {R"({"id":"a","displayName":"A",)" + send + R"(,"pollSeconds":-5})", true,
       "invalid value: integer `-5`, expected u64"},
      {R"({"id":"a","displayName":"A",)" + send + R"(,"pollSeconds":15.5})", true,
       "invalid type: floating point `15.5`, expected u64"},
      {R"({"id":"a","displayName":"A",)" + send + R"(,"pollSeconds":18446744073709551616})", true,
       "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {R"({"id":"a","displayName":"A",)" + send + R"(,"pollSeconds":null})", true, "invalid type: null, expected u64"},
      {R"({"id":null,"displayName":"A",)" + send + "}", true, "invalid type: null, expected a string"},
      {R"({"id":"a","displayName":"A","send":null})", true, "invalid type: null, expected struct SendSpec"},
      {R"({"id":"a","displayName":"A","send":{"method":"POST","url":"u","headers":null,"body":"b"}})", true,
       "invalid type: null, expected a sequence"},
      {R"({"enabled":true,"pairingFailedTotal":4294967296})", false,
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"enabled":true,"pairingCodeIssuedAt":-1})", false, "invalid value: integer `-1`, expected u64"},
      {R"({"enabled":null})", false, "invalid type: null, expected a boolean"},
      {R"({"enabled":true,"pairingAttempts":null})", false, "invalid type: null, expected a sequence"},
      {R"({"enabled":true,"pairingFailedTotal":null})", false, "invalid type: null, expected u32"},
  };
  for (const Case& c : cases) {
    // The two readers return different result types, so the error is copied into one common place.
    // If it is still empty after the branch, the text was accepted, and the ASSERT below reports
    // that text.
    std::optional<ErrorRecord> refusal;
    if (c.spec) {
      if (auto read = read_adapter_spec(c.text); !read) refusal = read.error();
    } else if (auto read = read_adapter_state(c.text); !read) {
      refusal = read.error();
    }
    ASSERT_TRUE(refusal) << c.text;
    EXPECT_EQ(refusal->message, c.message) << c.text;
  }
  // The nullable members of the state take null.
  auto nulls = read_adapter_state(
      R"({"ownerConversation":null,"ownerSender":null,"cursor":null,"enabled":false,"pairingCode":null,"pairingCodeIssuedAt":null})");
  ASSERT_TRUE(nulls) << nulls.error().message;
  // Null and absent mean the same for these members: the record equals one that was never filled
  // in.
  EXPECT_EQ(*nulls, AdapterState{});
}

}  // namespace
}  // namespace orrivel::channel_adapters
