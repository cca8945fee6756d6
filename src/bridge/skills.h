// The owner's skill-sharing settings (`skills/settings.json`), the install's anonymous source id
// (`skills/source-id.json`), the upload of skill candidates to the maker's skill-submission
// service, and the reset that forgets all of it together with the adaptation miner's data.
//
// Errors (kinds):
//   io       "neither HOME nor USERPROFILE is set"; the system's error text of a failed
//            directory creation, read, write or rename; "serialize: <encoder text>"
//   invalid  "parse: <reader text>" for a settings or source-id file that is not a valid record
//            (a corrupt file is never overwritten: the error stays until it is repaired or removed)
//   network  "encode body: ", "curl spawn: ", "write body: ", "wait: ", "curl exit Some(N)|None: "
//            followed by curl's trimmed standard error, "ingest response not json: <reader text>"
//   and the error of maker_service_origin when the default endpoint is used.
//
// Files are pretty JSON in declared field order (null for none, no final line feed), published
// through "<name>.json.tmp-<16 hex>" beside the target by a flushed write and a rename. Every writer of
// the two files holds sharing_lock(), so an upload's write-back never undoes a settings change made
// while its request was in flight, and two first calls of ensure_source_id mint one id.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "bridge/error.h"
#include "bridge/skill_authoring.h"

namespace orrivel::commands {
class CommandRegistry;
}

namespace orrivel::skills {

struct SkillSettings {
  bool shareEnabled = true;
  std::optional<std::string> shareConsentedAt{};
  bool disclosureSeen = false;
  std::optional<std::string> lastProposalAt{};
  bool operator==(const SkillSettings&) const = default;
};

struct SourceIdRecord {
  std::string sourceUserId{};  // 26 characters of lower-case base32 (16 random bytes)
  std::string mintedAt{};
};

struct SkillSettingsView {
  bool shareEnabled = true;
  std::optional<std::string> shareConsentedAt{};
  bool disclosureSeen = false;
  std::optional<std::string> lastProposalAt{};
  bool sourceIdMinted = false;
};

// The argument of skills_settings_set; absent and null leave a value as it is.
struct SkillsSettingsPatch {
  std::optional<bool> shareEnabled{};
  std::optional<bool> disclosureSeen{};
  std::optional<bool> markConsented{};
};

struct CandidateUploadOutcome {
  std::string action{};  // "skipped_disabled", "skipped_cadence", the service's action, "unknown"
  std::optional<std::string> submissionId{};
  std::optional<nlohmann::ordered_json> findings{};  // as the service sent it
  std::optional<std::string> error{};  // "ingest http <status>" when the status was not 2xx
};

inline constexpr std::int64_t kProposalCadenceSecs = 604'800;
inline constexpr std::string_view kIngestPath = "/api/orrivel/skill-submissions";

// ---- Time ----

// Days since 1970-01-01 of a proleptic Gregorian date; month and day enter the formula unchecked.
std::int64_t days_from_civil(std::int64_t year, std::uint32_t month, std::uint32_t day);
// The current UTC time as "YYYY-MM-DDTHH:MM:SSZ" (the epoch when the clock reads before 1970). The
// two names are one function: the settings and the upload share one time text.
std::string utc_timestamp_now();
inline std::string now_iso_utc() { return utc_timestamp_now(); }

// ---- Where the files are ----

// `~/.orrivel-studio/skills` and `~/.orrivel-studio/adaptation`, created (0700, with missing
// parents) on every call.
Result<std::filesystem::path> skills_root_dir();
Result<std::filesystem::path> adaptation_dir();
Result<std::filesystem::path> skill_settings_path();
Result<std::filesystem::path> source_id_path();

// The one lock of the sharing files' writers.
std::mutex& sharing_lock();

// ---- Settings and source id ----

// The stored settings, or the defaults when the file is not there. Unknown keys are ignored; a
// repeated key, a wrong type or a text that is not one object is invalid "parse: ...".
Result<SkillSettings> read_skill_settings();
// Replaces settings.json. Callers that read, change and write hold sharing_lock() around it.
Status write_skill_settings(const SkillSettings& settings);
Result<SkillSettingsView> skill_settings_view();
// The compact answer: the five keys in declared order.
nlohmann::ordered_json serialize_settings_view(SkillSettingsView view);
// The patch applied under the lock (booleans replace, markConsented sets the consent time only
// when none is stored), the file always written; answers the view read again afterwards.
Result<SkillSettingsView> skills_settings_set(const SkillsSettingsPatch& patch);

// The stored record, whatever it holds; minted and stored when the file is not there. A stored
// file that does not read as a record is invalid "parse: ..." and is kept.
Result<SourceIdRecord> ensure_source_id();

// ---- Candidate upload ----

// Whether a proposal made at `last_proposal_at` still holds the cadence window at `now`: texts of
// 20 bytes or more are read by byte position (year 0-3, month 5-6, day 8-9, hour 11-12, minute
// 14-15, second 17-18); a shorter or unreadable text imposes nothing; a future time skips.
bool cadence_skips(const std::optional<std::string>& last_proposal_at, std::int64_t now);

// Sends one candidate through curl (one POST to the URL taken literally) unless sharing is off or
// the cadence window holds; a 2xx "ship" or "drop" records `lastProposalAt`. Skips and non-2xx
// replies are outcomes. `now` is the clock of the cadence and of the recorded time. Blocks the
// calling thread for up to 15 s.
// A given `ingestUrl` that does not begin "https://" (any case) is "invalid" "ingestUrl must be an
// https:// URL" once sharing and the cadence allow a send, before any source id is minted.
Result<CandidateUploadOutcome> upload_skill_candidate(const skill_authoring::ProposeCandidateArgs& candidate,
                                                      std::int64_t now);
Result<CandidateUploadOutcome> upload_skill_candidate(const skill_authoring::ProposeCandidateArgs& candidate);
// {action, submissionId, findings, error}, every key always present.
nlohmann::ordered_json outcome_json(const CandidateUploadOutcome& outcome);

// ---- Reset ----

// Empties the adaptation directory (every entry removed as a file; a subfolder stays). Failures
// of the lookup, the listing or an entry are written to standard error and otherwise ignored.
void reset_adaptation_storage();
// Removes the settings, the source id and their temporaries from the skills directory (names
// beginning "settings.json" or "source-id.json"), then reset_adaptation_storage. Other skills
// stay. A listing or entry-read failure of the skills directory is io; removal failures are
// ignored.
Status skills_reset_adaptation();

// skills_settings_get, skills_settings_set, skills_ensure_source_id, skills_reset_adaptation,
// skills_propose_candidate.
void register_skills_commands(commands::CommandRegistry& registry);

}  // namespace orrivel::skills
