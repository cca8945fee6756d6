// The voice commands as the overlay meets them through `invoke`, and the session table behind
// them with a session entered the way a relay connection would enter one.
#include <gtest/gtest.h>

#include "bridge/codec.h"
#include "bridge/process.h"
#include "bridge/voice.h"
#include "support/temp_home.h"

namespace orrivel::voice {
namespace {

// Runs voice commands as child processes and compares exit code and output as exact text, then
// exercises the sample conversion and the session table by direct calls in this process. The
// command tests go through invoke, and their expected refusals are built by error and
// unknown_voice, so a change of wording, key order or spacing fails them. The table test needs an
// empty table at its start and closes its one session itself.
struct Answer {
  int exit_code = -1;
  std::string out;
};

// Passes args as one argument holding the JSON text, or leaves it out when empty. A run that fails
// outright gives -1 with the failure's message, and one that ends without an exit code gives -1
// with empty text; neither matches the 0 or 1 the tests expect.
Answer invoke(const std::string& name, const std::string& args) {
  process::RunOptions run;
  run.argv = {ORRIVEL_INVOKE_PATH, name};
  if (!args.empty()) run.argv.push_back(args);
  run.inherit_env = true;
  run.timeout = std::chrono::seconds(30);
  auto outcome = process::run(run);
  if (!outcome || !outcome->exit_code) return {-1, outcome ? "" : outcome.error().message};
  std::string out = outcome->out.bytes;
  // Takes off a single newline, so a command that printed two would still fail the exact
  // comparison.
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return {*outcome->exit_code, out};
}

// Joins the texts without escaping them, so a caller must hand over a message already escaped for
// JSON, such as a\"b for the id a"b.
std::string error(const std::string& kind, const std::string& message) {
  return R"({"kind":")" + kind + R"(","message":")" + message + R"("})";
}

// The texts name macOS or Windows as the supported systems, so the cases that expect them fit a
// build for neither.
const std::string kPlaybackUnsupported = error("platform_unsupported", "voice playback is macOS-only in v0");
const std::string kMicUnsupported = error("platform_unsupported", "voice mic is macOS-only in v0");
const std::string kDictationUnsupported = error("platform_unsupported", "voice dictation is macOS/Windows only");
const std::string kOpenUnsupported =
    error("platform_unsupported",
          "voice mode is supported on macOS and Windows. This OS isn't covered yet \xe2\x80\x94 please file a feature "
          "request.");
// The id is quoted twice, first as a debug string and then for JSON: v1 becomes "v1" and then
// \"v1\", and a newline becomes \n and then \\n.
std::string unknown_voice(const std::string& quoted_json) {
  return error("unknown_session",
               "no voice session with id " + quoted_json + ". Was it closed already, or never opened?");
}

using VoiceCommands = testing::TempHomeTest;

TEST_F(VoiceCommands, EachCommandAnswersAsThisPlatformDoes) {
  struct Case {
    std::string name, args;
    int exit_code;
    std::string out;
  };
  // Rows with two faults pin the order of checks: AAECAwQ has seven characters and lacks its
  // padding, so it is refused as base64 although s1 is unknown too, while AAECAwQ= gets as far as
  // the lookup. Empty audio counts as valid, and an unknown member such as extra is ignored.
  const std::vector<Case> cases = {
      // Playback: the id is shown as given; the audio is checked before the lookup.
      {"voice_playback_start", R"({"sessionId":"s1"})", 1, kPlaybackUnsupported},
      {"voice_playback_stop", R"({"sessionId":""})", 1, kPlaybackUnsupported},
      {"voice_playback_enqueue_pcm", R"({"args":{"session_id":"s1","audio_b64":"AAECAwQ"}})", 1,
       error("invalid_audio_b64", "audio payload not valid base64: Invalid padding")},
      {"voice_playback_enqueue_pcm", R"({"args":["s1","AAECAwQ="]})", 1,
       error("unknown_session", "no playback session with id s1")},
      {"voice_playback_enqueue_pcm", R"({"args":{"session_id":"a\"b","audio_b64":"","extra":1}})", 1,
       error("unknown_session", R"(no playback session with id a\"b)")},
      {"voice_playback_clear", R"({"sessionId":"s1"})", 1, error("unknown_session", "no playback session with id s1")},
      {"voice_playback_status", R"({"sessionId":"s1"})", 1, error("unknown_session", "no playback session with id s1")},
      // Sessions: none opens, the table stays empty, the id is debug-quoted.
      {"voice_session_open", R"({"opts":{"relay_url":"wss://relay.example","model":"m","bearer_token":"tok-123"}})", 1,
       kOpenUnsupported},
      {"voice_session_open", R"({"opts":{}})", 1, kOpenUnsupported},
      {"voice_session_open", R"({"opts":[null,null,"tok-123"]})", 1, kOpenUnsupported},
      {"voice_session_list", "", 0, "[]"},
      {"voice_session_send_event", R"({"args":{"session_id":"v1","json_event":"not json"}})", 1,
       unknown_voice(R"(\"v1\")")},
      {"voice_session_send_event", R"({"args":["","{}"]})", 1, unknown_voice(R"(\"\")")},
      {"voice_session_send_audio", R"({"args":{"session_id":"v1","audio_b64":"AAA"}})", 1,
       error("invalid_audio_b64", "audio payload is not valid base64: Invalid padding")},
      {"voice_session_send_audio", R"({"args":["a\"b\n","AAA="]})", 1, unknown_voice(R"(\"a\\\"b\\n\")")},
      {"voice_session_close", R"({"sessionId":"v1"})", 1, unknown_voice(R"(\"v1\")")},
      // Microphone and dictation: fixed answers, no session looked up.
      {"voice_mic_start", R"({"sessionId":"v1"})", 1, kMicUnsupported},
      {"voice_mic_stop", R"({"sessionId":"v1"})", 1, kMicUnsupported},
      {"voice_mic_status", R"({"sessionId":"v1"})", 1, kMicUnsupported},
      {"voice_mic_set_paused", R"({"sessionId":"v1","paused":true})", 0, "null"},
      {"voice_mic_set_paused", R"({"sessionId":"","paused":false})", 0, "null"},
      {"voice_mic_apm_status", R"({"sessionId":"anything"})", 0, "false"},
      {"voice_transcribe_start", "", 1, kDictationUnsupported},
      {"voice_transcribe_stop", R"({"args":{}})", 1, kDictationUnsupported},
      {"voice_transcribe_stop", R"({"args":{"model":"m","language":"en","prompt":"p","bearer_token":"tok-123"}})", 1,
       kDictationUnsupported},
      {"voice_transcribe_stop", R"({"args":["m","en","p","tok-123"]})", 1, kDictationUnsupported},
      {"voice_transcribe_cancel", "", 1, kDictationUnsupported},
  };
  for (const Case& c : cases) {
    const Answer a = invoke(c.name, c.args);
    EXPECT_EQ(a.exit_code, c.exit_code) << c.name << " " << c.args;
    EXPECT_EQ(a.out, c.out) << c.name << " " << c.args;
    EXPECT_EQ(a.out.find("tok-123"), std::string::npos) << "the page's credential is never echoed";
  }
}

// An empty object for voice_transcribe_stop is refused here, while {"args":{}} reaches the
// platform answer in the table above: the wrapper is required, its fields are not. voice_mic_start
// with its id would answer platform_unsupported, so invalid_args shows that decoding comes first.
TEST_F(VoiceCommands, MissingOrMistypedArgumentsAreRefusedBeforeTheBody) {
  for (const auto& [name, args] : std::vector<std::pair<std::string, std::string>>{
           {"voice_mic_start", "{}"},
           {"voice_playback_start", "{}"},
           {"voice_session_close", R"({"sessionId":7})"},
           {"voice_mic_set_paused", R"({"sessionId":"v1"})"},
           {"voice_session_send_event", R"({"args":{"session_id":"v1"}})"},
           {"voice_playback_enqueue_pcm", R"({"args":["s1"]})"},
           {"voice_transcribe_stop", "{}"},
       }) {
    const Answer a = invoke(name, args);
    EXPECT_EQ(a.exit_code, 1) << name;
    EXPECT_TRUE(a.out.starts_with(R"({"kind":"invalid_args","message":"invalid args `)")) << name << ": " << a.out;
  }
}

// Byte pairs are read low byte first: ff 7f is 32767, 00 80 is -32768, ff ff is -1 and 00 40 is
// 16384, which over 32768 gives 0.5. Exact comparison works because a 16-bit integer divided by a
// power of two has an exact float value.
TEST(PlaybackAudio, SignedLittleEndianSamplesScaleByTheInt16Range) {
  const std::vector<std::uint8_t> bytes{0x00, 0x00, 0xff, 0x7f, 0x00, 0x80, 0xff, 0xff, 0x00, 0x40, 0x11};
  const std::vector<float> samples = pcm_s16le_to_f32(bytes);
  ASSERT_EQ(samples.size(), 5u) << "the final odd byte is ignored";
  EXPECT_EQ(samples[0], 0.0f);
  EXPECT_EQ(samples[1], 32767.0f / 32768.0f);
  EXPECT_EQ(samples[2], -1.0f);
  EXPECT_EQ(samples[3], -1.0f / 32768.0f);
  EXPECT_EQ(samples[4], 0.5f);
  EXPECT_TRUE(pcm_s16le_to_f32(std::vector<std::uint8_t>{0x01}).empty());
}

TEST(VoiceSessionTable, EnteredSessionsQueueEventsUnchangedUntilClosed) {
  // The returned handle must stay usable after the session is closed, since the late push below
  // goes through it.
  auto queue = enter_voice_session("table-test", "wss://relay.example/v1", "realtime");
  auto listed = voice_session_list();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].session_id, "table-test");
  EXPECT_EQ(listed[0].relay_url, "wss://relay.example/v1");

  ASSERT_TRUE(voice_session_send_event("table-test", "{not json"));
  ASSERT_TRUE(voice_session_send_audio("table-test", "AAECAw=="));
  EXPECT_EQ(queue->pop(), std::optional<std::string>("{not json"));
  EXPECT_EQ(queue->pop(), std::optional<std::string>(R"({"type":"input_audio_buffer.append","audio":"AAECAw=="})"));
  EXPECT_EQ(queue->pop(), std::nullopt);

  // Bad audio changes nothing, known session or not.
  auto bad = voice_session_send_audio("table-test", "AAECAw=");
  // The text is one = short of a multiple of four. The session exists, so the refusal can only
  // come from the audio check.
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, "invalid_audio_b64");
  EXPECT_EQ(queue->pop(), std::nullopt);

  ASSERT_TRUE(voice_session_close("table-test"));
  EXPECT_TRUE(voice_session_list().empty());
  // Closing shuts the queue as well, so a holder of the handle is told closed instead of filling a
  // queue whose session has gone.
  EXPECT_EQ(queue->push("late"), SessionQueue::Push::closed);
  auto again = voice_session_close("table-test");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, "unknown_session");
  EXPECT_EQ(voice_session_send_event("table-test", "{}").error().kind, "unknown_session");
}

}  // namespace
}  // namespace orrivel::voice
