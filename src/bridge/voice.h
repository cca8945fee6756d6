// The overlay's voice mode: playback of the model's audio per session, the voice session table
// with each session's outgoing event queue, and the microphone and dictation commands. This
// platform has no audio input or output and opens no session: the commands that would need them
// refuse, and the rest work on tables that stay empty.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/error.h"

namespace orrivel::commands {
class CommandRegistry;
}

namespace orrivel::voice {

// ---- Playback ----

struct PlaybackStatus {
  std::string session_id;
  std::uint64_t samples_buffered = 0;
  std::uint64_t samples_played = 0;
  std::uint64_t underruns = 0;
  std::uint64_t elapsed_ms = 0;
};
nlohmann::ordered_json playback_status_json(const PlaybackStatus& status);

// Signed 16-bit little-endian samples scaled by 1/32768; a final odd byte is ignored.
std::vector<float> pcm_s16le_to_f32(std::span<const std::uint8_t> bytes);

// {"platform_unsupported", "voice playback is macOS-only in v0"}.
ErrorRecord voice_playback_unsupported();
// The base64 is checked before the session is looked up. Answers the samples appended.
Result<std::uint64_t> voice_playback_enqueue_pcm(std::string_view session_id, std::string_view audio_b64);
// Answers the samples discarded.
Result<std::uint64_t> voice_playback_clear(std::string_view session_id);
Result<PlaybackStatus> voice_playback_status(std::string_view session_id);

// ---- Sessions ----

// The outgoing events of one session, for the connection that drains it. Closed once the
// session's entry is gone and no other sender holds it.
class SessionQueue {
 public:
  static constexpr std::size_t kCapacity = 256;
  enum class Push { queued, closed, full };
  Push push(std::string event);
  std::optional<std::string> pop();
  void close();

 private:
  std::mutex mutex_;
  std::deque<std::string> events_;
  bool closed_ = false;
};

struct VoiceSessionInfo {
  std::string session_id;
  std::string relay_url;
  std::string model;
};

// {"type":"input_audio_buffer.append","audio":<base64>} without white space.
std::string audio_append_event(std::string_view audio_b64);

// The opening of a session that a platform with a relay connection would perform: enters the
// session and hands back its queue. Nothing calls it on this platform.
std::shared_ptr<SessionQueue> enter_voice_session(std::string session_id, std::string relay_url, std::string model);

// {"platform_unsupported", "voice mode is supported on macOS and Windows. ..."}.
ErrorRecord voice_session_unsupported();
std::vector<VoiceSessionInfo> voice_session_list();
Status voice_session_send_event(std::string_view session_id, std::string json_event);
// The base64 is checked (and discarded) before the table is looked at.
Status voice_session_send_audio(std::string_view session_id, std::string_view audio_b64);
Status voice_session_close(std::string_view session_id);

// ---- Microphone and dictation ----

ErrorRecord voice_mic_unsupported();
ErrorRecord voice_dictation_unsupported();

void register_voice_commands(commands::CommandRegistry& registry);

}  // namespace orrivel::voice
