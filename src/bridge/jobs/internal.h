// What the job record, plan and transcript files share: the enumeration tables and one reader of
// records laid out as a table of members.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "bridge/error.h"
#include "bridge/json_strict.h"

namespace orrivel::jobs::detail {

using Json = nlohmann::ordered_json;

// The most of one store file (a record, a plan) or of one transcript line held in memory. A job
// record is a few kilobytes; this only keeps a runaway file from filling memory.
inline constexpr std::uint64_t kStoreFileLimit = 64ull << 20;

// Texts in declaration order; the position of a text is the enumerator's value.
inline constexpr std::string_view kJobStatusTexts[] = {
    "pending", "planning", "running", "waiting_user", "paused", "done", "failed", "cancelled"};
inline constexpr std::string_view kJobClassTexts[] = {"quick_reply", "single_step_job",
                                                                           "multi_step_job"};
inline constexpr std::string_view kJobOriginTexts[] = {
    "user_chat", "scheduled_task", "telegram", "slack", "email_in", "teams", "voice_session", "resume"};
inline constexpr std::string_view kHandoffKindTexts[] = {"update", "needs_input",
                                                                              "needs_approval", "done", "failed"};
inline constexpr std::string_view kGoalKindTexts[] = {
    "produce_artifact", "mutate_state", "bounded_enumeration", "open_ended_exploration", "reactive_watch"};
inline constexpr std::string_view kPlanStepStatusTexts[] = {"pending", "running", "done",
                                                                                 "failed", "skipped"};

template <class E>
std::string_view enum_text(E value, std::span<const std::string_view> texts) {
  return texts[static_cast<std::size_t>(value)];
}

template <class E>
Result<E> enum_from_text(std::string_view text, std::span<const std::string_view> texts) {
  for (std::size_t i = 0; i < texts.size(); ++i)
    if (texts[i] == text) return static_cast<E>(i);
  return fail(json::unknown_variant_error(text, texts));
}

template <class E>
Result<E> enum_from_json(const Json& value, std::span<const std::string_view> texts) {
  if (!value.is_string()) return fail(json::invalid_type_error(value, "variant identifier"));
  return enum_from_text<E>(value.get_ref<const std::string&>(), texts);
}

// The error of a member's value, with the member named in front.
inline ErrorRecord in_field(std::string_view key, ErrorRecord error) {
  error.message = fmt::format("field `{}`: {}", key, error.message);
  return error;
}

// One member of a record: its key, whether a record without it fails, and how its value is read
// into the record.
template <class R>
struct Member {
  std::string_view key;
  bool required;
  Status (*read)(R& record, const Json& value);
};

// One member whose value is read by `stmt`, which sees the record as `r` and the value as `v`.
#define JOBS_MEMBER(R, key, required, stmt)        \
  ::orrivel::jobs::detail::Member<R> {             \
    key, required, [](R& r, const ::orrivel::jobs::detail::Json& v) -> Status { \
      stmt;                                        \
      return {};                                   \
    }                                              \
  }

enum class UnknownKeys { skip, refuse };

// A record from its JSON object. Members are read in the order the object gives them, so the
// first bad value met is the one reported; keys outside the table are skipped or refused. At the
// end the first missing required member in table order is named. Keys given twice never reach
// here: the strict parser refuses them.
template <class R>
Result<R> read_record(const Json& value, std::string_view expected, std::span<const Member<R>> members,
                      UnknownKeys unknown = UnknownKeys::skip) {
  if (!value.is_object()) return fail(json::invalid_type_error(value, expected));
  R record{};
  std::vector<bool> seen(members.size(), false);
  for (auto it = value.begin(); it != value.end(); ++it) {
    const std::string& key = it.key();
    std::size_t i = 0;
    while (i < members.size() && members[i].key != key) ++i;
    if (i == members.size()) {
      if (unknown == UnknownKeys::refuse) {
        std::vector<std::string_view> names;
        for (const auto& m : members) names.push_back(m.key);
        return fail(json::unknown_field_error(key, names));
      }
      continue;
    }
    seen[i] = true;
    if (auto status = members[i].read(record, it.value()); !status) return fail(in_field(key, status.error()));
  }
  for (std::size_t i = 0; i < members.size(); ++i)
    if (members[i].required && !seen[i]) return fail(json::missing_field_error(members[i].key));
  return record;
}

// A record from the array form: the values in table order. A missing optional value at the end
// keeps its default; a missing required one fails as "invalid length N, expected struct X with M
// elements", as do more values than members ("fewer elements in array").
template <class R>
Result<R> read_record_array(const Json& value, std::string_view expected, std::span<const Member<R>> members) {
  R record{};
  const std::size_t n = value.size();
  if (n > members.size()) return fail(json::invalid_length_error(n, "fewer elements in array"));
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i >= n) {
      if (members[i].required)
        return fail(json::invalid_length_error(n, fmt::format("{} with {} elements", expected, members.size())));
      continue;
    }
    if (auto status = members[i].read(record, value[i]); !status) return fail(in_field(members[i].key, status.error()));
  }
  return record;
}

// A string, or none for null.
inline Result<std::optional<std::string>> nullable_string(const Json& value) {
  if (value.is_null()) return std::optional<std::string>{};
  return std::optional<std::string>(TRY(json::read_value<std::string>(value)));
}

inline Json nullable_json(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

}  // namespace orrivel::jobs::detail
