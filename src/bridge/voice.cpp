/*
 * Manages voice playback buffers and outgoing voice session events, and registers the app commands
 * that reach them. Incoming playback audio goes from base64 to 16-bit PCM to float samples in a
 * session's queue. Outgoing events go through the session table into a bounded SessionQueue, which
 * the holder of the pointer returned by enter_voice_session drains with pop. Both tables are
 * process-wide, each behind its own mutex, and code needing a table and one of its queues locks
 * the table first. Commands for features unsupported on this platform are still registered and
 * answer with a fixed error.
 */
#include "bridge/voice.h"

#include <chrono>
#include <map>
#include <unordered_map>

#include "bridge/codec.h"
#include "bridge/text.h"
#include "lib/core/commands.h"

namespace orrivel::voice {
namespace {

// ---- Playback registry ----

struct PlaybackSession {
  // Guards queue. It is taken while the registry mutex is already held, and that order must be
  // kept to avoid deadlock.
  std::mutex queue_mutex;
  std::deque<float> queue;
  std::uint64_t samples_played = 0;
  std::uint64_t underruns = 0;
  // A steady clock keeps the elapsed time unaffected by changes to the system time.
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
};

struct PlaybackRegistry {
  // Held for as long as a found session is in use, not just for the lookup, because the map is the
  // sole owner of each session.
  std::mutex mutex;
  // The transparent comparator lets find take a string_view without building a temporary string.
  std::map<std::string, std::unique_ptr<PlaybackSession>, std::less<>> sessions;
};

// The local static is built on first use, and the language makes that initialization thread-safe.
PlaybackRegistry& playback_registry() {
  static PlaybackRegistry registry;
  return registry;
}

ErrorRecord unknown_playback_session(std::string_view id) {
  return ErrorRecord{"unknown_session", "no playback session with id " + std::string(id)};
}

// ---- Session table ----

struct VoiceSession {
  std::string relay_url;
  std::string model;
  // Shared with the caller of enter_voice_session, so the queue stays valid for that caller after
  // the table entry is erased.
  std::shared_ptr<SessionQueue> queue;
};

struct SessionTable {
  std::mutex mutex;
  std::unordered_map<std::string, VoiceSession> sessions;
};

SessionTable& session_table() {
  static SessionTable table;
  return table;
}

// The id is passed through escape_debug before it enters the message, unlike in the playback
// counterpart.
ErrorRecord unknown_voice_session(std::string_view id) {
  return ErrorRecord{"unknown_session",
                     "no voice session with id " + text::escape_debug(id) + ". Was it closed already, or never opened?"};
}

// The push happens under the table mutex, so voice_session_close cannot remove the entry between
// the lookup and the push.
Status queue_event(std::string_view session_id, std::string event) {
  SessionTable& table = session_table();
  std::lock_guard lock(table.mutex);
  auto it = table.sessions.find(std::string(session_id));
  if (it == table.sessions.end()) return fail(unknown_voice_session(session_id));
  switch (it->second.queue->push(std::move(event))) {
    case SessionQueue::Push::queued: return {};
    // A closed and a full queue share the send_failed code; only the message tells them apart.
    case SessionQueue::Push::closed: return fail("send_failed", "send queue closed: channel closed");
    case SessionQueue::Push::full: return fail("send_failed", "send queue full: channel full");
  }
  return {};
}

}  // namespace

// ---- Playback ----

nlohmann::ordered_json playback_status_json(const PlaybackStatus& s) {
  // The ordered JSON type keeps insertion order, so the order of these assignments is the order of
  // the output.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["session_id"] = s.session_id;
  out["samples_buffered"] = s.samples_buffered;
  out["samples_played"] = s.samples_played;
  out["underruns"] = s.underruns;
  out["elapsed_ms"] = s.elapsed_ms;
  return out;
}

// Joins each pair of bytes, low byte first, into a signed 16-bit sample and scales it to the range
// from -1.0 up to just below 1.0.
std::vector<float> pcm_s16le_to_f32(std::span<const std::uint8_t> bytes) {
  std::vector<float> samples;
  samples.reserve(bytes.size() / 2);
  // Testing i + 1 leaves out a trailing odd byte, so five bytes give two samples. It also handles
  // empty input, where size() - 1 would wrap around.
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    // The cast to int16_t restores the sign: bytes 00 80 form 0x8000, which becomes -32768 and
    // then -1.0, while FF 7F becomes 32767 and then about 0.99997.
    const auto sample = static_cast<std::int16_t>(static_cast<std::uint16_t>(bytes[i] | (bytes[i + 1] << 8)));
    samples.push_back(static_cast<float>(sample) * (1.0f / 32768.0f));
  }
  return samples;
}

ErrorRecord voice_playback_unsupported() {
  return ErrorRecord{"platform_unsupported", "voice playback is macOS-only in v0"};
}

// Decoding and conversion finish before a lock is taken, so bad base64 is reported even when the
// session id is unknown. The result is the number of samples added by this call, not the queue's
// total length.
Result<std::uint64_t> voice_playback_enqueue_pcm(std::string_view session_id, std::string_view audio_b64) {
  auto bytes = base64_decode(audio_b64);
  if (!bytes) return fail("invalid_audio_b64", "audio payload not valid base64: " + bytes.error().message);
  std::vector<float> samples = pcm_s16le_to_f32(*bytes);
  PlaybackRegistry& registry = playback_registry();
  std::lock_guard lock(registry.mutex);
  auto it = registry.sessions.find(session_id);
  if (it == registry.sessions.end()) return fail(unknown_playback_session(session_id));
  std::lock_guard queue_lock(it->second->queue_mutex);
  it->second->queue.insert(it->second->queue.end(), samples.begin(), samples.end());
  return samples.size();
}

// Drops what is waiting and returns how many samples that was; the session and its counters stay
// as they are.
Result<std::uint64_t> voice_playback_clear(std::string_view session_id) {
  PlaybackRegistry& registry = playback_registry();
  std::lock_guard lock(registry.mutex);
  auto it = registry.sessions.find(session_id);
  if (it == registry.sessions.end()) return fail(unknown_playback_session(session_id));
  std::lock_guard queue_lock(it->second->queue_mutex);
  // The size has to be read before clear, which resets it to zero.
  const std::uint64_t discarded = it->second->queue.size();
  it->second->queue.clear();
  return discarded;
}

Result<PlaybackStatus> voice_playback_status(std::string_view session_id) {
  PlaybackRegistry& registry = playback_registry();
  std::lock_guard lock(registry.mutex);
  auto it = registry.sessions.find(session_id);
  if (it == registry.sessions.end()) return fail(unknown_playback_session(session_id));
  PlaybackSession& session = *it->second;
  PlaybackStatus status;
  status.session_id = std::string(session_id);
  {
    // The queue lock covers only the size read, so whoever else needs the queue is held up as
    // briefly as possible.
    std::lock_guard queue_lock(session.queue_mutex);
    status.samples_buffered = session.queue.size();
  }
  status.samples_played = session.samples_played;
  status.underruns = session.underruns;
  // The conversion truncates to whole milliseconds, so 1.9 ms is reported as 1.
  status.elapsed_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - session.started).count());
  return status;
}

// ---- Sessions ----

SessionQueue::Push SessionQueue::push(std::string event) {
  std::lock_guard lock(mutex_);
  // Closed is tested before full, so a queue that is both reports closed, which will not change,
  // rather than full, which a pop could relieve.
  if (closed_) return Push::closed;
  // A full queue refuses the new event; it neither waits for room nor discards an older event.
  if (events_.size() >= kCapacity) return Push::full;
  events_.push_back(std::move(event));
  return Push::queued;
}

// Takes the oldest event without waiting. An empty result looks the same for an open queue and a
// closed one, and events queued before close can still be popped.
std::optional<std::string> SessionQueue::pop() {
  std::lock_guard lock(mutex_);
  if (events_.empty()) return std::nullopt;
  std::string event = std::move(events_.front());
  events_.pop_front();
  return event;
}

// Stops further pushes but keeps queued events. Calling it again changes nothing.
void SessionQueue::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
}

// Wraps the audio, still as base64 text, in an append event and serializes it through the JSON
// library, which takes care of quoting.
std::string audio_append_event(std::string_view audio_b64) {
  nlohmann::ordered_json event = nlohmann::ordered_json::object();
  event["type"] = "input_audio_buffer.append";
  event["audio"] = audio_b64;
  return event.dump();
}

// Creates the queue, stores one reference in the table and returns another, so senders and the
// consumer work on the same object. An id already in the table has its entry replaced.
std::shared_ptr<SessionQueue> enter_voice_session(std::string session_id, std::string relay_url, std::string model) {
  auto queue = std::make_shared<SessionQueue>();
  SessionTable& table = session_table();
  std::lock_guard lock(table.mutex);
  auto [it, inserted] = table.sessions.insert_or_assign(std::move(session_id),
                                                        VoiceSession{std::move(relay_url), std::move(model), queue});
  (void)it;
  (void)inserted;
  return queue;
}

ErrorRecord voice_session_unsupported() {
  return ErrorRecord{"platform_unsupported",
                     "voice mode is supported on macOS and Windows. This OS isn't covered yet \xe2\x80\x94 please file "
                     "a feature request."};
}

// Copies the details out under the lock, so the result stays valid when sessions later close. The
// map is unordered, so callers cannot rely on the order of the list.
std::vector<VoiceSessionInfo> voice_session_list() {
  SessionTable& table = session_table();
  std::lock_guard lock(table.mutex);
  std::vector<VoiceSessionInfo> out;
  for (const auto& [id, session] : table.sessions) out.push_back({id, session.relay_url, session.model});
  return out;
}

// The event text is queued as given; it is not parsed or checked as JSON here.
Status voice_session_send_event(std::string_view session_id, std::string json_event) {
  return queue_event(session_id, std::move(json_event));
}

// The decoding serves only as a check, and its bytes are discarded: the event carries the original
// base64 text. Bad audio is therefore reported before the session is looked up.
Status voice_session_send_audio(std::string_view session_id, std::string_view audio_b64) {
  if (auto decoded = base64_decode(audio_b64); !decoded)
    return fail("invalid_audio_b64", "audio payload is not valid base64: " + decoded.error().message);
  return queue_event(session_id, audio_append_event(audio_b64));
}

// Removes the session first and closes its queue afterwards. A second close of the same id returns
// unknown_session, as does a send that comes after the removal.
Status voice_session_close(std::string_view session_id) {
  std::shared_ptr<SessionQueue> queue;
  {
    SessionTable& table = session_table();
    std::lock_guard lock(table.mutex);
    auto it = table.sessions.find(std::string(session_id));
    if (it == table.sessions.end()) return fail(unknown_voice_session(session_id));
    // The pointer is moved out before the erase, because erasing destroys the entry and this
    // function still needs the queue.
    queue = std::move(it->second.queue);
    table.sessions.erase(it);
  }
  // The table held the one sender: with the entry gone the queue takes no more events.
  queue->close();
  return {};
}

// ---- Microphone and dictation ----

ErrorRecord voice_mic_unsupported() { return ErrorRecord{"platform_unsupported", "voice mic is macOS-only in v0"}; }

ErrorRecord voice_dictation_unsupported() {
  return ErrorRecord{"platform_unsupported", "voice dictation is macOS/Windows only"};
}

// ---- App commands ----

void register_voice_commands(commands::CommandRegistry& registry) {
  using commands::Answer;
  using commands::ArgSpec;
  using commands::ArgType;
  using commands::CommandContext;
  using Args = nlohmann::json;
  // The argument specs below store the addresses of these records, so static storage keeps those
  // pointers valid after this function returns.
  static const commands::RecordSpec kEnqueueArgs{
      "EnqueueArgs", {{"session_id", ArgType::string}, {"audio_b64", ArgType::string}}};
  static const commands::RecordSpec kOpenOpts{"VoiceOpenOpts",
                                              {{"relay_url", ArgType::string, true},
                                               {"model", ArgType::string, true},
                                               {"bearer_token", ArgType::string, true}}};
  static const commands::RecordSpec kSendArgs{
      "VoiceSendArgs", {{"session_id", ArgType::string}, {"json_event", ArgType::string}}};
  static const commands::RecordSpec kAudioArgs{
      "VoiceAudioArgs", {{"session_id", ArgType::string}, {"audio_b64", ArgType::string}}};
  static const commands::RecordSpec kTranscribeStopArgs{"TranscribeStopArgs",
                                                        {{"model", ArgType::string, true},
                                                         {"language", ArgType::string, true},
                                                         {"prompt", ArgType::string, true},
                                                         {"bearer_token", ArgType::string, true}}};
  // Commands that take a bare id name it sessionId, while the record arguments spell the field
  // session_id. The two spellings are part of the command interface and are not interchangeable.
  const std::vector<ArgSpec> session_id{{"sessionId", ArgType::string}};
  auto id_of = [](const Args& a) { return a["sessionId"].get<std::string>(); };
  // Builds a handler that ignores its arguments and returns the same error on each call. The error
  // is captured by value because the handler outlives this function.
  auto refuse = [](ErrorRecord e) {
    return [e = std::move(e)](const Args&, const CommandContext&) -> Result<Answer> { return fail(e); };
  };
  // Turns a Status into a command answer: JSON null on success, the original error otherwise.
  auto null_or = [](const Status& s) -> Result<Answer> {
    if (!s) return fail(s.error());
    return Answer(nullptr);
  };

  // Playback.
  registry.add({"voice_playback_start", session_id, refuse(voice_playback_unsupported())});
  registry.add({"voice_playback_stop", session_id, refuse(voice_playback_unsupported())});
  registry.add({"voice_playback_enqueue_pcm", {{"args", ArgType::record, false, &kEnqueueArgs}},
                [](const Args& a, const CommandContext&) -> Result<Answer> {
                  // The fields sit one level down, under the "args" key, not at the top of the
                  // argument object.
                  const Args& args = a["args"];
                  return Answer(TRY(voice_playback_enqueue_pcm(args["session_id"].get<std::string>(),
                                                               args["audio_b64"].get<std::string>())));
                }});
  // id_of is captured by copy, since the registered handler runs after this local has gone out of
  // scope.
  registry.add({"voice_playback_clear", session_id, [id_of](const Args& a, const CommandContext&) -> Result<Answer> {
                  return Answer(TRY(voice_playback_clear(id_of(a))));
                }});
  registry.add({"voice_playback_status", session_id, [id_of](const Args& a, const CommandContext&) -> Result<Answer> {
                  return playback_status_json(TRY(voice_playback_status(id_of(a))));
                }});

  // Sessions. The page's bearer token is read with the options and dropped with them.
  registry.add({"voice_session_open", {{"opts", ArgType::record, false, &kOpenOpts}}, refuse(voice_session_unsupported())});
  registry.add({"voice_session_list", {}, [](const Args&, const CommandContext&) -> Result<Answer> {
                  // Starting from an explicit array makes the answer [] rather than null when no
                  // session is open.
                  Answer out = Answer::array();
                  for (const VoiceSessionInfo& info : voice_session_list()) {
                    Answer item = Answer::object();
                    item["session_id"] = info.session_id;
                    item["relay_url"] = info.relay_url;
                    item["model"] = info.model;
                    out.push_back(std::move(item));
                  }
                  return out;
                }});
  registry.add({"voice_session_send_event", {{"args", ArgType::record, false, &kSendArgs}},
                [null_or](const Args& a, const CommandContext&) -> Result<Answer> {
                  const Args& args = a["args"];
                  return null_or(voice_session_send_event(args["session_id"].get<std::string>(),
                                                          args["json_event"].get<std::string>()));
                }});
  registry.add({"voice_session_send_audio", {{"args", ArgType::record, false, &kAudioArgs}},
                [null_or](const Args& a, const CommandContext&) -> Result<Answer> {
                  const Args& args = a["args"];
                  return null_or(voice_session_send_audio(args["session_id"].get<std::string>(),
                                                          args["audio_b64"].get<std::string>()));
                }});
  registry.add({"voice_session_close", session_id, [id_of, null_or](const Args& a, const CommandContext&) {
                  return null_or(voice_session_close(id_of(a)));
                }});

  // Microphone: no session is looked up.
  registry.add({"voice_mic_start", session_id, refuse(voice_mic_unsupported())});
  registry.add({"voice_mic_stop", session_id, refuse(voice_mic_unsupported())});
  registry.add({"voice_mic_status", session_id, refuse(voice_mic_unsupported())});
  // Accepts both arguments and answers null without reading either, so pausing succeeds for
  // whatever id is passed.
  registry.add({"voice_mic_set_paused", {{"sessionId", ArgType::string}, {"paused", ArgType::boolean}},
                [](const Args&, const CommandContext&) -> Result<Answer> { return Answer(nullptr); }});
  // The answer is a constant false, not a lookup or an error, so a caller polling this status
  // needs no failure path.
  registry.add({"voice_mic_apm_status", session_id,
                [](const Args&, const CommandContext&) -> Result<Answer> { return Answer(false); }});

  // Dictation: the options of a stop are discarded, the credential among them.
  registry.add({"voice_transcribe_start", {}, refuse(voice_dictation_unsupported())});
  // The argument record is declared even though the handler refuses, so the command keeps its full
  // argument description in the registry.
  registry.add({"voice_transcribe_stop", {{"args", ArgType::record, false, &kTranscribeStopArgs}},
                refuse(voice_dictation_unsupported())});
  registry.add({"voice_transcribe_cancel", {}, refuse(voice_dictation_unsupported())});
}

}  // namespace orrivel::voice
