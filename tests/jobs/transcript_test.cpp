// Transcript events: the golden line of every kind, the lenient line reader (each odd line set
// between two good ones), and the transcript file's append and tail.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "bridge/jobs.h"
#include "samples.h"
#include "support/temp_home.h"

namespace orrivel::jobs {
namespace {

namespace stdfs = std::filesystem;
using orrivel::testing::read_file;
using orrivel::testing::write_file;

// Passing the cursor back on each call is what moves the read forward. An empty result ends the
// loop and so has to mean the end of the text; a line that cannot be read is passed over inside
// the reader, otherwise the good lines behind it would be lost here.
std::vector<TranscriptEvent> read_all(std::string_view text) {
  std::vector<TranscriptEvent> out;
  TranscriptCursor cursor{text};
  while (auto event = read_transcript_event(cursor)) out.push_back(std::move(*event));
  return out;
}

// The time follows from the number: seq 1 gives ts 101. The hand-written lines in the tests below
// carry "ts":101,"seq":1 for that reason and compare equal to pause_event("x", 1).
TranscriptEvent pause_event(std::string reason, std::uint64_t seq) {
  return TranscriptEvent{event::Pause{std::move(reason)}, 100 + seq, seq};
}

// Checks writer and reader against the same fixture bytes, so that a change made alike to both,
// which a plain round trip would let through, still shows.
TEST(JobTranscript, EveryKindIsWrittenAsItsGoldenLineAndReadBackEqual) {
  const auto events = samples::one_event_per_kind();
  const std::string golden = samples::fixture("transcript_kinds.jsonl");
  ASSERT_FALSE(golden.empty());
  std::string written;
  // The writer returns the bare object; the line feed belongs to whoever joins the lines.
  for (const auto& e : events) written += write_transcript_event(e) + "\n";
  EXPECT_EQ(written, golden);
  EXPECT_EQ(read_all(golden), events);
  // The names stand in the order of the sample events. The loop is bounded by the events and not
  // by this array, so a kind added to the samples needs its name here at the same place.
  const char* kinds[] = {"user_prompt",      "plan_started",     "plan_updated",    "action", "reflection",
                         "approval_requested", "approval_granted", "approval_denied", "pause",  "resume",
                         "cancel",           "done",             "failed"};
  for (std::size_t i = 0; i < events.size(); ++i) EXPECT_EQ(transcript_event_kind(events[i]), kinds[i]);
}

TEST(JobTranscript, TheWriterEscapesControlCharactersAndWritesAnAbsentErrorAsNull) {
  TranscriptEvent action{event::Action{"s", "a", "", 1, 2, 3, "\x1f\b\f\r/\x7f\u00e9", std::nullopt}, 4, 5};
  EXPECT_EQ(write_transcript_event(action),
            R"({"kind":"action","step_id":"s","action_name":"a","argument_summary":"","tokens_in":1,"tokens_out":2,)"
            R"("cost_cents":3,"observation":"\u001f\b\f\r/)"
            "\x7f\u00e9"
            R"(","error":null,"ts":4,"seq":5})");
  // Resume has no fields of its own, so ts and seq follow the kind directly; zeros are written and
  // not left out.
  EXPECT_EQ(write_transcript_event({event::Resume{}, 0, 0}), R"({"kind":"resume","ts":0,"seq":0})");
}

// The good lines carry seq 0 and 2 and the odd one seq 1. A reader that gave up at a bad line
// would lose "after", and one that ran past its line feed would swallow it.
TEST(JobTranscript, EachOddLineIsReadOrSkippedAloneAndItsNeighboursStillRead) {
  const std::string before = write_transcript_event(pause_event("before", 0));
  const std::string after = write_transcript_event(pause_event("after", 2));
  struct Case {
    const char* what;
    std::string line;
    std::optional<TranscriptEvent> event;  // what the line reads as, or nothing
  };
  const TranscriptEvent pause_x = pause_event("x", 1);
  // A key the kind uses must appear once and with the right type; keys it does not use are
  // ignored, even when repeated. Integers must be written as such: 1.0, 1e0 and -0 are refused for
  // seq, and plan_revision takes 4294967295 but not 4294967296. In an action, a missing
  // observation reads as empty text and a missing or null error as no error, yet a null
  // observation drops the line. The plan_started line ends in U+3000, which JSON does not count as
  // white space, and is still read.
  const Case cases[] = {
      {"a kind in another case", R"({"kind":"Pause","reason":"x","ts":101,"seq":1})", std::nullopt},
      {"kind last", R"({"reason":"x","ts":101,"seq":1,"kind":"pause"})", pause_x},
      {"kind escaped", R"({"kind":"\u0070ause","reason":"x","ts":101,"seq":1})", pause_x},
      {"kind missing", R"({"reason":"x","ts":101,"seq":1})", std::nullopt},
      {"kind a number", R"({"kind":8,"reason":"x","ts":101,"seq":1})", std::nullopt},
      {"kind twice", R"({"kind":"pause","kind":"pause","reason":"x","ts":101,"seq":1})", std::nullopt},
      {"ts missing", R"({"kind":"pause","reason":"x","seq":1})", std::nullopt},
      {"seq missing", R"({"kind":"pause","reason":"x","ts":101})", std::nullopt},
      {"ts twice", R"({"kind":"pause","reason":"x","ts":101,"ts":101,"seq":1})", std::nullopt},
      {"an extra key", R"({"kind":"pause","reason":"x","ts":101,"seq":1,"extra":{"a":[1]}})", pause_x},
      {"reason twice", R"({"kind":"pause","reason":"x","reason":"x","ts":101,"seq":1})", std::nullopt},
      {"a foreign key twice", R"({"kind":"pause","reason":"x","n":1,"n":2,"ts":101,"seq":1})", pause_x},
      {"a field of another kind twice", R"({"kind":"pause","reason":"x","notes":1,"notes":2,"ts":101,"seq":1})",
       pause_x},
      {"seq -1", R"({"kind":"pause","reason":"x","ts":101,"seq":-1})", std::nullopt},
      {"seq 1.5", R"({"kind":"pause","reason":"x","ts":101,"seq":1.5})", std::nullopt},
      {"seq 1.0", R"({"kind":"pause","reason":"x","ts":101,"seq":1.0})", std::nullopt},
      {"seq 1e0", R"({"kind":"pause","reason":"x","ts":101,"seq":1e0})", std::nullopt},
      {"seq -0", R"({"kind":"pause","reason":"x","ts":101,"seq":-0})", std::nullopt},
      {"seq 2^64", R"({"kind":"pause","reason":"x","ts":101,"seq":18446744073709551616})", std::nullopt},
      {"seq a string", R"({"kind":"pause","reason":"x","ts":101,"seq":"1"})", std::nullopt},
      {"reason null", R"({"kind":"pause","reason":null,"ts":101,"seq":1})", std::nullopt},
      {"plan_revision 2^32", R"({"kind":"plan_started","plan_revision":4294967296,"ts":101,"seq":1})", std::nullopt},
      {"a hand-written plan_started", "  {  \"kind\" : \"plan_started\" ,\t\"plan_revision\" : 4294967295 , "
                                      "\"ts\" : 101 , \"seq\" : 1 }\u3000 ",
       TranscriptEvent{event::PlanStarted{4294967295u}, 101, 1}},
      {"goal_achieved as text",
       R"({"kind":"reflection","plan_revision":1,"goal_achieved":"true","notes":"n","ts":101,"seq":1})", std::nullopt},
      {"an action without observation and error",
       R"({"kind":"action","step_id":"s","action_name":"a","argument_summary":"g","tokens_in":1,"tokens_out":2,)"
       R"("cost_cents":3,"ts":101,"seq":1})",
       TranscriptEvent{event::Action{"s", "a", "g", 1, 2, 3, "", std::nullopt}, 101, 1}},
      {"an action with a null error",
       R"({"kind":"action","step_id":"s","action_name":"a","argument_summary":"g","tokens_in":1,"tokens_out":2,)"
       R"("cost_cents":3,"observation":"o","error":null,"ts":101,"seq":1})",
       TranscriptEvent{event::Action{"s", "a", "g", 1, 2, 3, "o", std::nullopt}, 101, 1}},
      {"an action with a null observation",
       R"({"kind":"action","step_id":"s","action_name":"a","argument_summary":"g","tokens_in":1,"tokens_out":2,)"
       R"("cost_cents":3,"observation":null,"ts":101,"seq":1})",
       std::nullopt},
      {"an action without tokens_out",
       R"({"kind":"action","step_id":"s","action_name":"a","argument_summary":"g","tokens_in":1,)"
       R"("cost_cents":3,"ts":101,"seq":1})",
       std::nullopt},
      {"two objects on a line", before + after, std::nullopt},
      {"a string", R"("pause")", std::nullopt},
      {"null", "null", std::nullopt},
      {"an array", R"([{"kind":"pause","reason":"x","ts":101,"seq":1}])", std::nullopt},
      {"a cut line", R"({"kind":"pause","reason":"x","ts":1)", std::nullopt},
      {"bytes that are not UTF-8", "{\"kind\":\"pause\",\"reason\":\"\xC3\",\"ts\":101,\"seq\":1}", std::nullopt},
      {"a blank line", "", std::nullopt},
      {"a line of spaces", " \t \u00a0 ", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A skipped line leaves two events, seq 0 and 2; a readable one adds its event between them,
    // so order is checked as well as number.
    std::vector<TranscriptEvent> expected = {pause_event("before", 0)};
    if (c.event) expected.push_back(*c.event);
    expected.push_back(pause_event("after", 2));
    EXPECT_EQ(read_all(before + "\n" + c.line + "\n" + after + "\n"), expected);
    // The single-line parser has to give the same verdict as the cursor, including nothing for a
    // blank line.
    EXPECT_EQ(parse_transcript_line(c.line), c.event);
  }
}

TEST(JobTranscript, LineEndsCrlfAndALastLineWithoutLineFeed) {
  const auto events = samples::one_event_per_kind();
  std::string crlf, no_final_lf;
  for (const auto& e : events) crlf += write_transcript_event(e) + "\r\n";
  // Puts a blank line between events and nothing after the last: the separator is added before
  // each event but the first.
  for (const auto& e : events) no_final_lf += (no_final_lf.empty() ? "" : "\n\n") + write_transcript_event(e);
  EXPECT_EQ(read_all(crlf), events);
  EXPECT_EQ(read_all(no_final_lf), events);
  EXPECT_TRUE(read_all("").empty());
  // Text made of line ends and blanks alone holds no event, with either kind of line end.
  EXPECT_TRUE(read_all("\n\r\n \n").empty());
}

// Gives each test its own directory with a jobs root inside it. The root lies one level down so
// that a test can place a file outside the root and still have it cleaned up.
class TranscriptFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X's in place, so it needs a writable buffer, and the string holds
    // the real path afterwards.
    std::string pattern = (stdfs::temp_directory_path() / "orrivel-jobs-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = stdfs::path(pattern) / "jobs";
    stdfs::create_directories(root_ / "job_000000000001");
  }
  // Removes the parent, which is the directory mkdtemp made; removing root_ alone would leave it
  // behind.
  void TearDown() override { stdfs::remove_all(root_.parent_path()); }
  stdfs::path transcript() const { return root_ / "job_000000000001" / "transcript.jsonl"; }
  // A failed read is recorded with its message and then returned as no events, so that the
  // caller's comparison can go on. Tests that expect an error call tail_transcript themselves.
  std::vector<TranscriptEvent> tail(std::uint32_t limit) {
    auto events = tail_transcript(root_, "job_000000000001", limit);
    EXPECT_TRUE(events) << events.error().message;
    return events ? *events : std::vector<TranscriptEvent>{};
  }
  stdfs::path root_;
};

// Comparing numbers shows which events came back and in what order; reason and ts are not looked
// at.
std::vector<std::uint64_t> seqs(const std::vector<TranscriptEvent>& events) {
  std::vector<std::uint64_t> out;
  for (const auto& e : events) out.push_back(e.seq);
  return out;
}

// With seq 0 to 6 in the file, a limit of 5 drops the two oldest and returns 2 to 6, still oldest
// first.
TEST_F(TranscriptFile, TailKeepsTheLastEventsInFileOrder) {
  for (std::uint64_t seq = 0; seq < 7; ++seq) ASSERT_TRUE(append_jsonl_line(transcript(), pause_event("p", seq)));
  EXPECT_EQ(seqs(tail(5)), (std::vector<std::uint64_t>{2, 3, 4, 5, 6}));
  EXPECT_TRUE(tail(0).empty());
  EXPECT_EQ(seqs(tail(5000)), (std::vector<std::uint64_t>{0, 1, 2, 3, 4, 5, 6}));
  // At a limit equal to the number of events, whole events are compared and not just their
  // numbers.
  EXPECT_EQ(tail(7), read_all(read_file(transcript())));
}

TEST_F(TranscriptFile, TailAgreesWithReadingFromTheStartOnAMixedFile) {
  std::string text;
  for (std::uint64_t seq = 0; seq < 40; ++seq) {
    // Every third event, from seq 0 on, ends in CRLF, so both line ends stand in one file.
    text += write_transcript_event(pause_event("p", seq)) + (seq % 3 ? "\n" : "\r\n");
    if (seq % 4 == 0) text += "  \n{\"kind\":\"pause\"}\n";
    // This piece has no line feed, so the next event is glued to it and lost. It happens after seq
    // 0, 7, 14, 21, 28 and 35, which loses 1, 8, 15, 22, 29 and 36 and leaves 34 of the 40 events.
    if (seq % 7 == 0) text += "{\"kind\":\"pa";
  }
  write_file(transcript(), text);
  const auto all = read_all(text);
  for (std::uint32_t limit : {0u, 1u, 5u, 17u, 39u, 40u, 100u}) {
    // The min keeps the start inside the vector: with 34 events a limit of 40 takes all of them,
    // and a limit of 0 gives an empty range.
    std::vector<TranscriptEvent> last(all.end() - std::min<std::size_t>(limit, all.size()), all.end());
    EXPECT_EQ(tail(limit), last) << limit;
  }
}

TEST_F(TranscriptFile, TailAgreesWithReadingFromTheStartAcrossLongLinesAndPieces) {
  // Lines far longer than one piece of the backward read, cut lines and CRLF at every distance
  // from the pieces' edges.
  std::string text;
  for (std::uint64_t seq = 0; seq < 300; ++seq) {
    // Every fiftieth reason is over 200000 bytes; the others vary below 1500, such as 37 bytes for
    // seq 1 and 17 for seq 41 (1517 % 1500), so line starts fall at uneven offsets.
    std::string reason(seq % 50 == 0 ? 200000 + seq : seq * 37 % 1500, 'r');
    text += write_transcript_event(pause_event(reason, seq)) + (seq % 5 ? "\n" : "\r\n");
    if (seq % 11 == 0) text += std::string(70000, ' ') + "\n";
    // The string is left open but the line feed is there, so this line costs no event after it,
    // unlike the cut pieces in the test before.
    if (seq % 13 == 0) text += "{\"kind\":\"pause\",\"reason\":\"" + std::string(90000, 'c') + "\n";
  }
  text += write_transcript_event(pause_event("last, without a line feed", 300));
  write_file(transcript(), text);
  const auto all = read_all(text);
  // Confirms the reference reading first: 300 events from the loop and the unterminated last one.
  // Without it, a loss common to both ways of reading would pass.
  ASSERT_EQ(all.size(), 301u);
  for (std::uint32_t limit : {1u, 2u, 7u, 150u, 301u, 1000u}) {
    std::vector<TranscriptEvent> last(all.end() - std::min<std::size_t>(limit, all.size()), all.end());
    EXPECT_EQ(tail(limit), last) << limit;
  }
}

// A line past the store's limit is dropped, whatever it holds, and nothing else is: a line just
// within it is read as before.
TEST_F(TranscriptFile, ALinePastTheStoreLimitLosesOnlyItself) {
  // The reason stops 100 bytes short of 63 MiB, which leaves room for the JSON around it. The line
  // of 'g' below is 65 MiB, so the two lie on either side of the limit.
  const std::string within = write_transcript_event(pause_event(std::string((63u << 20) - 100, 'w'), 1));
  std::string text = write_transcript_event(pause_event("before", 0)) + "\n" + within + "\n" +
                     std::string(65u << 20, 'g') + "\n" + write_transcript_event(pause_event("after", 2)) + "\n";
  write_file(transcript(), text);
  // Swapping with an empty string gives back the buffer of about 128 MiB before the file is read;
  // clear() may keep the capacity.
  std::string().swap(text);
  EXPECT_EQ(seqs(tail(5)), (std::vector<std::uint64_t>{0, 1, 2}));
  // The same line unfinished at the end of the file.
  write_file(transcript(), write_transcript_event(pause_event("only", 7)) + "\n" + std::string(65u << 20, 'g'));
  EXPECT_EQ(seqs(tail(5)), (std::vector<std::uint64_t>{7}));
}

TEST_F(TranscriptFile, MissingFilesAndIdsThatNameNoJobGiveNoEvents) {
  EXPECT_TRUE(tail(5).empty()) << "no transcript yet";
  // A decoy one level above the root: the id ".." joined to the root leads exactly here, so an id
  // used unchecked would bring back the "outside" event.
  write_file(root_.parent_path() / "transcript.jsonl", write_transcript_event(pause_event("outside", 0)) + "\n");
  // The explicit length keeps the NUL inside the last id. Taken as a C string it would end there
  // and name "..".
  for (std::string_view id : std::initializer_list<std::string_view>{"..", ".", "", "job_000000000001/../..", std::string_view("..\0x", 4)}) {
    auto events = tail_transcript(root_, id, 5);
    // Such an id is a success with no events and not an error, the same answer as for a job
    // without a transcript.
    ASSERT_TRUE(events);
    EXPECT_TRUE(events->empty()) << id;
  }
}

TEST_F(TranscriptFile, AFileThatCannotBeReadFails) {
  // A directory in the file's place exists but cannot be read as a file. Unlike a file without
  // read permission, it also fails when the tests run as root.
  stdfs::create_directories(transcript());
  auto events = tail_transcript(root_, "job_000000000001", 5);
  ASSERT_FALSE(events);
  EXPECT_EQ(events.error().kind, "io");
  EXPECT_TRUE(events.error().message.starts_with("read transcript: ")) << events.error().message;
}

TEST_F(TranscriptFile, LinesCutInsideTheirJsonOrInsideACharacterAreSkipped) {
  const std::string cut_char = write_transcript_event(pause_event("caf\u00e9", 1));
  // The first 20 bytes of the seq 1 line end inside the key "reason". The cut at é keeps the first
  // of its two UTF-8 bytes, so that line ends in half a character.
  const std::string text = write_transcript_event(pause_event("p", 0)) + "\n" +
                           write_transcript_event(pause_event("p", 1)).substr(0, 20) + "\n" +
                           write_transcript_event(pause_event("p", 2)) + "\n" +
                           cut_char.substr(0, cut_char.find("\u00e9") + 1) + "\n" +
                           write_transcript_event(pause_event("p", 3)) + "\n";
  write_file(transcript(), text);
  EXPECT_EQ(seqs(tail(10)), (std::vector<std::uint64_t>{0, 2, 3}));
}

TEST_F(TranscriptFile, AnEventAppendedAfterACutLineIsReadBack) {
  ASSERT_TRUE(append_jsonl_line(transcript(), pause_event("p", 0)));
  const std::string whole = read_file(transcript());
  // The 25 bytes end right after the colon that follows "reason", and no line feed comes after
  // them, as when a write stopped halfway.
  write_file(transcript(), whole + write_transcript_event(pause_event("cut", 1)).substr(0, 25));
  ASSERT_TRUE(append_jsonl_line(transcript(), pause_event("p", 1)));
  EXPECT_EQ(seqs(tail(10)), (std::vector<std::uint64_t>{0, 1}));
  const std::string after = read_file(transcript());
  EXPECT_TRUE(after.ends_with("\n" + write_transcript_event(pause_event("p", 1)) + "\n"));
  // One line feed ends the first event, one closes the cut line and one ends the new event.
  // Without the second, the new event would be glued to the cut one and lost.
  EXPECT_EQ(std::count(after.begin(), after.end(), '\n'), 3);
}

TEST_F(TranscriptFile, AppendCreatesAnOwnerOnlyFileAndReportsItsErrors) {
  ASSERT_TRUE(append_jsonl_line(transcript(), pause_event("p", 0)));
  struct stat st {};
  ASSERT_EQ(::stat(transcript().c_str(), &st), 0);
  // The mask removes the file type bits that st_mode also holds.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A new file starts with the event itself; no line feed is put before it.
  EXPECT_EQ(read_file(transcript()), write_transcript_event(pause_event("p", 0)) + "\n");

  // The job directory does not exist, and append reports that instead of creating it.
  const stdfs::path nowhere = root_ / "no-such-job" / "transcript.jsonl";
  auto missing_dir = append_jsonl_line(nowhere, pause_event("p", 0));
  ASSERT_FALSE(missing_dir);
  EXPECT_EQ(missing_dir.error(), (ErrorRecord{"io", "open " + nowhere.string() + ": No such file or directory"}));

  // A full device fails the write itself.
  if (stdfs::exists("/dev/full")) {
    // /dev/full can be opened but refuses every write for lack of space, which reaches the error
    // path behind a successful open. The check above skips this on systems without the device.
    auto full = append_jsonl_line("/dev/full", pause_event("p", 0));
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error(), (ErrorRecord{"io", "write /dev/full: No space left on device"}));
  }
}

}  // namespace
}  // namespace orrivel::jobs
