// The chat and project store: identifiers, the record readers and writers, finding chats, the
// backup slot, private modes, serialised read-modify-writes and crash safety of write_chat.
#include <csignal>
#include <random>
#include <regex>
#include <set>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "bridge/chats.h"
#include "bridge/json_strict.h"
#include "bridge/text.h"
#include "support/temp_home.h"

namespace orrivel::chats {
namespace {

namespace stdfs = std::filesystem;
using orrivel::testing::read_file;
using orrivel::testing::TempHomeTest;
using orrivel::testing::write_file;

// Checks the chat store from identifiers down to the bytes on disk. Rules for ids, records and
// parse errors run as plain tests, while those that touch files run on a temporary home. The write
// tests take a path from chats_dir(), go through write_chat and read the raw file back, often
// against encode_chat_pretty, so the encoder defines what a whole file looks like. Helpers build
// chats whose content follows from their arguments alone, which lets a test rebuild the expected
// bytes. The last two tests add competing threads and killed child processes.
unsigned mode_of(const stdfs::path& p) {
  struct stat st {};
  // lstat reports on a link itself, not on its target. A path that cannot be read gives 0, which
  // equals none of the modes expected below, so a missing file fails the comparison.
  if (::lstat(p.c_str(), &st) != 0) return 0;
  // Drops the file type but keeps the setuid, setgid and sticky bits, so a directory with one of
  // those set does not pass for plain 0700.
  return st.st_mode & 07777;
}

std::vector<std::string> file_names_in(const stdfs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // With the error code, a directory that cannot be opened gives an empty list instead of an
  // exception. The crash test needs this, as its first kill may come before the backup directory
  // exists. Iteration order is unspecified, hence the sort below.
  for (const auto& e : stdfs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Uses fixed times and texts m0, m1 and so on, so two calls with the same arguments encode to the
// same bytes. Tests rely on this to compute the expected file content.
Chat sample_chat(std::string id, int messages) {
  Chat c;
  c.id = std::move(id);
  c.title = "Title";
  c.createdAt = "2026-03-07T09:05:00Z";
  c.updatedAt = "2026-03-07T09:05:00Z";
  // The initialisers are positional: role, text, ts, then four optional members. Left empty, those
  // four put no key in the stored message.
  for (int i = 0; i < messages; ++i) c.messages.push_back({"user", "m" + std::to_string(i), "t", {}, {}, {}, {}});
  return c;
}

TEST(ChatIds, IdentifierRule) {
  struct Case {
    std::string id;
    bool valid;
  };
  // The length limit is tested on both sides, at 64 and 65. A dot is a permitted character, yet
  // "." and ".." are refused because they name directories, while "..." is an ordinary name. The
  // id with an embedded NUL needs its explicit length of 5, or the string would end at "ab".
  const Case cases[] = {
      {"", false},
      {std::string(65, 'a'), false},
      {std::string(64, 'a'), true},
      {"a/b", false},
      {"..", false},
      {".", false},
      {"...", true},
      {"a.b-c_D9", true},
      {"caf\xC3\xA9", false},
      {std::string("ab\0cd", 5), false},
      {"a b", false},
      {"a\\b", false},
      {"0123456789abcdef0123456789abcdef", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_store_id(c.id), c.valid) << text::escape_debug(c.id);
  // The id holds a raw quote and a line feed. The message must show both escaped, so a refused id
  // cannot split the error over two lines.
  EXPECT_EQ(invalid_store_id_error("a\"b\n").message,
            "chat / project id must be 1-64 chars of [a-zA-Z0-9._-]; got \"a\\\"b\\n\"");
  EXPECT_EQ(invalid_store_id_error("x").kind, "invalid_id");
  EXPECT_EQ(store_not_found_error("chat", "0a1b").message, "chat \"0a1b\" does not exist");
  EXPECT_EQ(store_not_found_error("chat", "0a1b").kind, "not_found");
}

TEST(ChatIds, NewIdsAndTimestamps) {
  // This is a version 4 UUID without hyphens: 12 + 1 + 3 + 1 + 15 = 32 hex digits, with the
  // version digit 4 in 13th place and the variant digit in 17th. That length fits the 64-character
  // rule for ids.
  const std::regex uuid("[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}");
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const std::string id = new_store_id();
    EXPECT_TRUE(std::regex_match(id, uuid)) << id;
    EXPECT_TRUE(is_valid_store_id(id));
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 50u);
  // regex_match has to cover the whole string, so fractional seconds or a numeric offset in place
  // of Z would fail.
  EXPECT_TRUE(std::regex_match(now_iso8601(), std::regex(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z)"))) << now_iso8601();
}

// The stored form, byte for byte: key order, null projectId, optional keys only when present,
// free JSON sorted, no final line feed.
TEST(ChatRecords, WritesTheStoredForm) {
  Chat c = sample_chat("abc", 0);
  // The receipt is given with z before a and must come out as a before z. The sixth member is left
  // empty and its key vanishes, whereas the last is an empty array that is present and must be
  // written as [].
  ChatMessage m{"assistant", "hé \"q\"\n", "2026-03-07T09:05:00.123Z", "completed", nlohmann::json::parse(R"([{"z":1,"a":[]}])"),
                {}, nlohmann::json::array()};
  c.messages = {m, {"user", "", "", {}, {}, {}, {}}};
  const std::string expected = R"({
  "id": "abc",
  "title": "Title",
  "projectId": null,
  "createdAt": "2026-03-07T09:05:00Z",
  "updatedAt": "2026-03-07T09:05:00Z",
  "messages": [
    {
      "role": "assistant",
      "text": "hé \"q\"\n",
      "ts": "2026-03-07T09:05:00.123Z",
      "terminalState": "completed",
      "receipts": [
        {
          "a": [],
          "z": 1
        }
      ],
      "notes": []
    },
    {
      "role": "user",
      "text": "",
      "ts": ""
    }
  ]
})";
  EXPECT_EQ(encode_chat_pretty(c), expected);
  // Reading the text and writing it again must give the same bytes, which shows that absent
  // members stay absent and that the empty notes array is not lost on the way.
  auto back = parse_chat_json(expected);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(encode_chat_pretty(*back), expected);

  // Unset instructions are written as null, like a chat's projectId and unlike the optional
  // message keys, which are left out.
  Project p{"p1", "Q3", {}, "2026-03-07T09:05:00Z"};
  EXPECT_EQ(encode_project_pretty(p), R"({
  "id": "p1",
  "name": "Q3",
  "instructions": null,
  "createdAt": "2026-03-07T09:05:00Z"
})");
}

TEST(ChatRecords, ReadingRules) {
  // Holds the required string fields without the braces or messages, so that each case can add its
  // own members and close the object itself.
  const std::string head = R"("id":"a","title":"t","createdAt":"c","updatedAt":"u")";
  struct Case {
    std::string text;
    std::string error;  // empty: readable
  };
  // Null counts as absent for projectId, terminalState and receipts but is a type error for id. A
  // repeated record key is refused whatever its values: projectId given as null and then as "p" is
  // still a duplicate, so the reader must remember that it saw the key, not just whether a value
  // was set.
  const Case cases[] = {
      {"{" + head + R"(,"messages":[],"extra":{"deep":[1,2]}})", ""},
      {"{" + head + R"(,"projectId":null,"messages":[]})", ""},
      {"{" + head + R"(,"messages":[{"role":"r","text":"x","ts":"t","terminalState":null,"receipts":null}]})", ""},
      {"{" + head + R"(,"messages":[{"role":"r","text":"x"}]})", "missing field `ts`"},
      {"{" + head + "}", "missing field `messages`"},
      {"{" + head + R"(,"messages":[],"title":"again"})", "duplicate field `title`"},
      {"{" + head + R"(,"messages":[{"role":"r","role":"r","text":"x","ts":"t"}]})", "duplicate field `role`"},
      {"{" + head + R"(,"projectId":null,"projectId":"p","messages":[]})", "duplicate field `projectId`"},
      {"{" + head + R"(,"messages":[],"title":null})", "duplicate field `title`"},
      {R"({"id":null,"title":"t","createdAt":"c","updatedAt":"u","messages":[]})", "invalid type: null, expected a string"},
      {"{" + head + R"(,"messages":{}})", "invalid type: map, expected a sequence"},
      {"{" + head + R"(,"messages":[{"role":"r","text":"x","ts":"t","steps":{}}]})", "invalid type: map, expected a sequence"},
      {"{" + head + R"(,"messages":[{"role":"r","text":"x","ts":"t","terminalState":5}]})",
       "invalid type: integer `5`, expected a string"},
      {"{" + head + R"(,"messages":["x"]})", "invalid type: string \"x\", expected struct ChatMessage"},
      {"[]", "invalid type: sequence, expected struct Chat"},
      {"{" + head + R"(,"messages":[]} )", ""},
      {"{" + head + R"(,"messages":[]} x)", "trailing characters"},
      {"\xEF\xBB\xBF{" + head + R"(,"messages":[]})", "expected value"},
      {"{" + head + R"(,"messages":[)", "EOF while parsing"},
  };
  for (const auto& c : cases) {
    auto r = parse_chat_json(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.text << "\n" << r.error().message;
    } else {
      // This stops the test before error() is read from a result that holds a chat. Only part of
      // the message is compared, which leaves room for position details around it.
      ASSERT_FALSE(r) << c.text;
      EXPECT_NE(r.error().message.find(c.error), std::string::npos) << c.text << "\n" << r.error().message;
    }
  }
  // Unknown keys are dropped, and no project reads back as null.
  auto kept = parse_chat_json("{" + head + R"(,"messages":[{"role":"r","text":"x","ts":"t","turnId":"9"}],"extra":1})");
  ASSERT_TRUE(kept);
  const std::string rewritten = encode_chat_pretty(*kept);
  EXPECT_EQ(rewritten.find("extra"), std::string::npos);
  EXPECT_EQ(rewritten.find("turnId"), std::string::npos);
  EXPECT_NE(rewritten.find("\"projectId\": null"), std::string::npos);
  EXPECT_EQ(rewritten.find("terminalState"), std::string::npos);
}

TEST(ChatRecords, FreeJsonKeepsTheLastDuplicateAndDepthStopsAt127) {
  const std::string head = R"({"id":"a","title":"t","createdAt":"c","updatedAt":"u","messages":[{"role":"r","text":"x","ts":"t",)";
  // Inside free JSON a repeated key is allowed, unlike in the record itself: k is 1, then 2, and 2
  // is kept.
  auto dup = parse_chat_json(head + R"("receipts":[{"k":1,"b":true,"k":2}]}]})");
  ASSERT_TRUE(dup) << dup.error().message;
  EXPECT_EQ(dup->messages[0].receipts->dump(), R"([{"b":true,"k":2}])");

  // The chat object, the messages array, the message and `notes` make 4 levels.
  auto nested = [&](int levels) { return head + R"("notes":)" + std::string(levels, '[') + std::string(levels, ']') + "}]}"; };
  // The outermost bracket is the notes array itself. Under the three levels around it, 124
  // brackets reach depth 127 and are read, while 125 reach 128 and are refused.
  EXPECT_TRUE(parse_chat_json(nested(124)));
  auto deep = parse_chat_json(nested(125));
  ASSERT_FALSE(deep);
  EXPECT_NE(deep.error().message.find("recursion limit exceeded"), std::string::npos);
  // Deep nesting under a key the record does not have counts too.
  auto ignored = parse_chat_json(R"({"x":)" + std::string(127, '[') + std::string(127, ']') + "}");
  ASSERT_FALSE(ignored);
  EXPECT_NE(ignored.error().message.find("recursion limit exceeded"), std::string::npos);
}

// The chat reader accepts exactly what the strict reader accepts, and reads the same values:
// each case is a JSON text placed as one element of a message's `receipts`.
TEST(ChatRecords, ReadsFreeJsonAsTheStrictReaderDoes) {
  // The table gives no expected outcomes, since the strict reader decides each one. It covers
  // numbers at and past the 64-bit and double limits, malformed UTF-8, lone surrogates and broken
  // syntax. "[1]]" closes receipts too early and so upsets the text after it. The vertical tab is
  // a literal of its own because "\x0B1" would be read as one longer hex escape.
  const std::vector<std::string> values = {
      "0", "-0", "1", "-1", "1.5", "-1.25e-3", "1E+2", "1e400", "-1e400", "1e-400", "-1e-400", "0.1e400",
      "18446744073709551615", "18446744073709551616", "-9223372036854775808", "-9223372036854775809",
      "2.5e-324", "01", "1.", ".5", "-", "1e", "+1", "1e+", "0x10", "00", "-01", "1.0e-5",
      "true", "false", "null", "tru", "nul", "nulll", "True",
      R"("")", R"("a\"b\\c\/d\b\f\n\r\t")", R"("\u00e9\u4e2d\ud83d\ude00")", R"("\ud83d")", R"("\ude00")",
      R"("\ud83d\u0041")", R"("\u00")", R"("\x41")", R"("\u0000")", "\"tab\there\"", "\"caf\xC3\xA9\"",
      "\"\xF0\x9F\x98\x80\"", "\"\xC3\"", "\"\xE0\x80\xAF\"", "\"\xED\xA0\x80\"", "\"\xF4\x90\x80\x80\"",
      "\"\xC0\xAF\"", "\"\xFF\"", "\"\x7F\"", "\"unterminated",
      "[]", "{}", "[1,2,]", "[,]", "{\"a\":1,}", "{\"a\" 1}", "{1:2}", "{\"a\":1,\"a\":2}", "[1 2]",
      "[\n\t1 ,\r 2 ]", "{\"b\":{\"c\":[{}]}}", "[1]]", "\f1", "\x0B" "1",
  };
  for (const std::string& v : values) {
    const std::string chat = R"({"id":"a","title":"t","createdAt":"c","updatedAt":"u","messages":[{"role":"r","text":"x","ts":"t","receipts":[)" +
                             v + "]}]}";
    orrivel::json::ParseOptions lenient;
    // The case with "a" twice needs this, because the chat reader accepts repeated keys in free
    // JSON and the two readers would otherwise disagree on it.
    lenient.refuse_duplicate_keys = false;
    auto strict = orrivel::json::parse_strict(chat, lenient);
    auto ours = parse_chat_json(chat);
    // Both readers must agree before either result is opened, since the branches below take a
    // value or an error from both on the strength of one check.
    ASSERT_EQ(static_cast<bool>(ours), static_cast<bool>(strict)) << text::escape_debug(v);
    if (strict) {
      const auto& expected = (*strict)["messages"][0]["receipts"][0];
      const auto& got = (*ours->messages[0].receipts)[0];
      EXPECT_EQ(orrivel::json::dump_compact(got), orrivel::json::dump_compact(expected)) << text::escape_debug(v);
      // The text alone is not enough: a signed and an unsigned 1 both print as 1 but are different
      // types in the JSON library.
      EXPECT_EQ(got.type(), expected.type()) << text::escape_debug(v);
    } else {
      EXPECT_EQ(ours.error().message, strict.error().message) << text::escape_debug(v);
    }
  }
}

using ChatStore = TempHomeTest;

TEST_F(ChatStore, FindChatPathPrefersTheTopLevelFileAndNamesWhatIsMissing) {
  auto missing = find_chat_path("0a1b");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), (ErrorRecord{"not_found", "chat \"0a1b\" does not exist"}));
  // A fresh home gets its store directories, private.
  const stdfs::path root = home.state_dir();
  EXPECT_EQ(mode_of(root / "chats"), 0700u);
  EXPECT_EQ(mode_of(root / "projects"), 0700u);

  // The file holds only {}, which is not a readable chat, and the project has no record of its
  // own. Finding a chat therefore goes by file name and place, not by content.
  write_file(root / "projects" / "p" / "chats" / "x.json", "{}");
  auto in_project = find_chat_path("x");
  ASSERT_TRUE(in_project);
  EXPECT_EQ(*in_project, root / "projects" / "p" / "chats" / "x.json");
  write_file(root / "chats" / "x.json", "{}");
  EXPECT_EQ(*find_chat_path("x"), root / "chats" / "x.json");
  // An id with a path separator is refused as invalid rather than looked up and reported as
  // missing.
  EXPECT_EQ(find_chat_path("../x").error().kind, "invalid_id");
}

TEST(ChatIds, MessagesQuoteTheIdAsTheStoreDoes) {
  struct Case {
    std::string id;
    std::string quoted;
  };
  const Case cases[] = {
      {"0a1b", R"("0a1b")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"t\tr\rn\n", R"("t\tr\rn\n")"},
      {std::string("nul\0x", 5), R"("nul\u{0}x")"},
      {"\x01\x1f\x7f", R"("\u{1}\u{1f}\u{7f}")"},
      {"c1\u0085\u009f", R"("c1\u{85}\u{9f}")"},
      // Not control characters: as they are, with the apostrophe, the space and combining marks.
      {"nb\u00a0zw\u200b'e\u0301 x", "\"nb\u00a0zw\u200b'e\u0301 x\""},
      {"caf\xC3\xA9\U0001F600", "\"caf\xC3\xA9\U0001F600\""},
      {"", R"("")"},
      {"bad\xFF", "\"bad\xEF\xBF\xBD\""},  // an ill-formed byte reads as U+FFFD
  };
  for (const Case& c : cases) {
    EXPECT_EQ(invalid_store_id_error(c.id).message, "chat / project id must be 1-64 chars of [a-zA-Z0-9._-]; got " + c.quoted)
        << c.quoted;
    EXPECT_EQ(store_not_found_error("project", c.id).message, "project " + c.quoted + " does not exist") << c.quoted;
  }
}

TEST_F(ChatStore, WriteChatKeepsOneBackupOfThePreviousBytes) {
  const stdfs::path root = home.state_dir();
  const stdfs::path path = *chats_dir() / "abc.json";
  const stdfs::path backup = root / "chats-backup" / "abc.bak.json";

  ::testing::internal::CaptureStderr();
  // The first write has no previous file to keep, so it must make no backup and print no warning
  // about that.
  ASSERT_TRUE(write_chat(path, sample_chat("abc", 1)));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(stdfs::exists(backup));
  const std::string first = read_file(path);

  ASSERT_TRUE(write_chat(path, sample_chat("abc", 2)));
  EXPECT_EQ(read_file(backup), first);
  const std::string second = read_file(path);
  // There is one slot per chat, so the third write replaces the first version's bytes with the
  // second's.
  ASSERT_TRUE(write_chat(path, sample_chat("abc", 3)));
  EXPECT_EQ(read_file(backup), second);
  EXPECT_EQ(read_file(path), encode_chat_pretty(sample_chat("abc", 3)));

  // Private files in private directories, and no temporary file left behind.
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(mode_of(backup), 0600u);
  EXPECT_EQ(mode_of(root / "chats-backup"), 0700u);
  EXPECT_EQ(file_names_in(root / "chats"), std::vector<std::string>{"abc.json"});
  EXPECT_EQ(file_names_in(root / "chats-backup"), std::vector<std::string>{"abc.bak.json"});
}

TEST_F(ChatStore, AFailedBackupIsReportedAndTheWriteGoesOn) {
  const stdfs::path path = *chats_dir() / "abc.json";
  ASSERT_TRUE(write_chat(path, sample_chat("abc", 1)));
  // A plain file in this place makes creating the directory fail, which forces the backup step to
  // fail while the chat itself can still be written.
  write_file(home.state_dir() / "chats-backup", "a file where the backup directory belongs");
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(write_chat(path, sample_chat("abc", 2)));
  const std::string err = ::testing::internal::GetCapturedStderr();
  // rfind with position 0 matches only at the start, so this is a prefix test. The system's own
  // error text, between this prefix and the code at the end, is left open.
  EXPECT_EQ(err.rfind("[chats] backup before write failed (non-fatal): mkdir backup: ", 0), 0u) << err;
  EXPECT_NE(err.find(" (io_failed)\n"), std::string::npos) << err;
  EXPECT_EQ(read_file(path), encode_chat_pretty(sample_chat("abc", 2)));
}

TEST_F(ChatStore, ACraftedIdNeverNamesAFile) {
  const stdfs::path path = *chats_dir() / "abc.json";
  ASSERT_TRUE(write_chat(path, sample_chat("abc", 1)));
  const std::string before = read_file(path);
  // The path is good in each round, and only the id inside the chat is bad. That id needs its own
  // check because the backup's file name is made from it.
  for (const std::string& id : std::vector<std::string>{"../../escape", "", "..", std::string("a\0b", 3)}) {
    auto r = write_chat(path, sample_chat(id, 2));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, "invalid_id");
  }
  // The refusal must come before anything is touched. A previous file exists, so a backup made
  // ahead of the check would show up as the directory tested next.
  EXPECT_EQ(read_file(path), before);
  EXPECT_FALSE(stdfs::exists(home.state_dir() / "chats-backup"));
  EXPECT_FALSE(stdfs::exists(home.path() / "escape.bak.json"));
}

TEST_F(ChatStore, NarrowsStoreDirectoriesOfAnEarlierRelease) {
  const stdfs::path chats = home.state_dir() / "chats";
  stdfs::create_directories(chats);
  ::chmod(chats.c_str(), 0755);
  ASSERT_TRUE(chats_dir());
  EXPECT_EQ(mode_of(chats), 0700u);
}

// Writers that each append one message under the chat's lock lose none of them.
TEST_F(ChatStore, ReadModifyWritesUnderTheChatLockLoseNoUpdate) {
  const stdfs::path path = *chats_dir() / "busy.json";
  ASSERT_TRUE(write_chat(path, sample_chat("busy", 0)));
  constexpr int kThreads = 8, kEach = 15;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // The lock must be taken before the chat is found and read, and it lasts to the end of
        // each pass, including one cut short by continue. If two threads read the same bytes
        // before locking, the later write would drop the other's message.
        ChatLock lock("busy");
        auto found = find_chat_path("busy");
        auto chat = found ? parse_chat_json(read_file(*found)) : Result<Chat>(fail(found.error()));
        if (!chat) {
          ++failures;
          continue;
        }
        chat->messages.push_back({"assistant", std::to_string(t) + ":" + std::to_string(i), now_iso8601(), {}, {}, {}, {}});
        if (!write_chat(*found, *chat)) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);
  auto final_chat = parse_chat_json(read_file(path));
  ASSERT_TRUE(final_chat);
  // 8 threads with 15 appends each make 120 messages on top of an empty chat, and a lost update
  // would leave fewer.
  EXPECT_EQ(final_chat->messages.size(), static_cast<std::size_t>(kThreads * kEach));
}

// Version n of a chat: its title names n and its messages are derived from n, so a torn or mixed
// file cannot pass for a whole version.
Chat version(int n) {
  Chat c = sample_chat("crash", 0);
  c.title = "v" + std::to_string(n);
  // The message count runs from 20 to 79 and each text from 200 to 499 characters. Version 1 has
  // 21 messages, the first being 231 times 'b'. As sizes rise and fall between versions, a short
  // one written over the tail of a long one would be noticed.
  for (int i = 0; i < 20 + n % 60; ++i)
    c.messages.push_back({i % 2 ? "assistant" : "user", std::string(200 + (n * 31 + i) % 300, static_cast<char>('a' + (n + i) % 26)),
                          std::to_string(n) + "." + std::to_string(i), {}, {}, {}, {}});
  return c;
}

void expect_whole_version(const stdfs::path& file, int round) {
  auto chat = parse_chat_json(read_file(file));
  // A failed assertion leaves only this helper, so the calling test goes on to its next file.
  ASSERT_TRUE(chat) << file << " in round " << round << ": " << chat.error().message;
  ASSERT_TRUE(chat->title.starts_with("v")) << file;
  // The title says which version to rebuild: "v12" gives 12, and the file must then equal version
  // 12 byte for byte.
  const int n = std::stoi(chat->title.substr(1));
  EXPECT_EQ(read_file(file), encode_chat_pretty(version(n))) << file << " in round " << round;
}

TEST_F(ChatStore, AWriterKilledAtAnyPointLeavesAWholeVersion) {
  const stdfs::path path = *chats_dir() / "crash.json";
  // Written before the first fork, so that a chat file is there in every round even if the child
  // dies before finishing a write.
  ASSERT_TRUE(write_chat(path, version(0)));
  // The fixed seed repeats the same delays on each run, though where in a write the kill lands
  // still depends on scheduling.
  std::mt19937 rng(20260307);
  for (int round = 0; round < 30; ++round) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The child writes without end, so that only the kill can stop it. On a failed write it
      // leaves through _exit, which skips the exit handlers and buffers it inherited from the test
      // process.
      for (int n = 1;; ++n)
        if (!write_chat(path, version(n))) ::_exit(3);
    }
    ::usleep(std::uniform_int_distribution<int>(500, 30000)(rng));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    // A child that left with code 3 was not ended by a signal, so a failing writer is not mistaken
    // for a killed one.
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer failed on its own in round " << round;
    // Every chat file left behind, the backup included, is one whole written version; leftover
    // temporary files are not chat files.
    for (const auto& dir : {home.state_dir() / "chats", home.state_dir() / "chats-backup"})
      for (const auto& name : file_names_in(dir))
        if (name.ends_with(".json")) expect_whole_version(dir / name, round);
    auto listed = file_names_in(home.state_dir() / "chats");
    // Leftover temporary files are tolerated only because their names do not end in .json. One
    // that did would raise this count above 1.
    EXPECT_EQ(std::count_if(listed.begin(), listed.end(), [](const std::string& n) { return n.ends_with(".json"); }), 1);
  }
  // The store goes on working over what the kills left.
  ASSERT_TRUE(write_chat(path, version(7)));
  expect_whole_version(path, -1);
}

}  // namespace
}  // namespace orrivel::chats
