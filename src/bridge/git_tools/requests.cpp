/*
 * Turns the JSON of a git tool call into a typed request record. Text goes through parse_then,
 * which parses it strictly and passes the value to the matching deserialize function; that
 * function gives read_record its key list, its count of required fields and a setter that stores
 * values by field index. read_record checks the shape and decides which errors a caller sees,
 * while the small read_* helpers convert single values. The key list and the setter's cases share
 * one numbering, so a field added or moved in one must change in the other, with required fields
 * kept first.
 */
#include "bridge/git_tools/requests.h"

#include <array>
#include <cstddef>
#include <initializer_list>

#include <fmt/format.h>

#include "bridge/json_strict.h"

namespace orrivel::git_tools {
namespace {

using nlohmann::json;
namespace sj = orrivel::json;

// The position of a name is the numeric value of its enumerator: serialize indexes this table with
// the enumerator and parse casts the index back. Reordering one without the other would silently
// turn one destructive operation into another.
constexpr std::array<std::string_view, 4> kOperationNames = {"force_push_with_lease", "reset_hard",
                                                              "clean_untracked", "delete_branch"};

Status read_text(const json& v, std::string& out) {
  out = TRY(sj::read_value<std::string>(v));
  return {};
}

// An optional text reads null as absent, as the record readers these requests share do.
Status read_optional_text(const json& v, std::optional<std::string>& out) {
  // The null test comes first because null is not a string. {"initialBranch": null} and a record
  // without that key therefore give equal requests.
  if (v.is_null()) {
    out.reset();
    return {};
  }
  out = TRY(sj::read_value<std::string>(v));
  return {};
}

Status read_bool(const json& v, bool& out) {
  out = TRY(sj::read_value<bool>(v));
  return {};
}

Status read_text_list(const json& v, std::vector<std::string>& out) {
  out = TRY(sj::read_value<std::vector<std::string>>(v));
  return {};
}

Status read_operation(const json& v, DestructiveGitOperation& out) {
  // get_ptr gives a null pointer for a value that is not a string, so a wrong type becomes an
  // error result here instead of an exception.
  const auto* name = v.get_ptr<const json::string_t*>();
  if (name == nullptr) return fail(sj::invalid_type_error(v, "a string"));
  const auto op = parse_git_rewrite_operation(*name);
  if (!op) {
    // The names are listed one by one because they form an initializer list. A fifth operation
    // would have to be added here as well as to the table.
    return fail(sj::unknown_variant_error(
        *name, {kOperationNames[0], kOperationNames[1], kOperationNames[2], kOperationNames[3]}));
  }
  out = *op;
  return {};
}

// Walks an object (or the array form, values in field order) and hands each value to `set` with
// the index of its field. The first `required` fields must be present. A parsed object holds each
// key once; repeated keys are refused by the strict parser before a value gets here.
template <class Setter>
Status read_record(const json& value, std::string_view record, std::initializer_list<std::string_view> keys,
                   std::size_t required, Setter&& set) {
  const std::size_t n = keys.size();
  if (value.is_object()) {
    // One bit per field, so a record can have at most 32 fields; the largest here has four.
    std::uint32_t seen = 0;
    // nlohmann's default object is sorted by key, so with several bad fields the first error
    // follows key order, not the order of the text.
    for (auto it = value.begin(); it != value.end(); ++it) {
      std::size_t index = 0;
      while (index < n && keys.begin()[index] != it.key()) ++index;
      if (index == n) return fail(sj::unknown_field_error(it.key(), keys));
      TRY(set(index, *it));
      seen |= 1u << index;
    }
    // Runs after every present key was read, so a bad value is reported before a missing field.
    // For GitCommitRequest with only repoPath and paths, seen is 0b101; bit 1 is clear and
    // `message` is reported.
    for (std::size_t i = 0; i < required; ++i) {
      if ((seen & (1u << i)) == 0) return fail(sj::missing_field_error(keys.begin()[i]));
    }
    return {};
  }
  if (value.is_array()) {
    const std::size_t len = value.size();
    for (std::size_t i = 0; i < len; ++i) {
      // Refused before the setter is called, so a setter never gets an index past its last field
      // and its default case means exactly the last one.
      if (i >= n) return fail(sj::invalid_length_error(len, "fewer elements in array"));
      TRY(set(i, value[i]));
    }
    // Trailing optional fields may be left off. For GitCommitRequest ["/r"] fails, having one of
    // two required elements, while ["/r", "msg"] passes and leaves paths empty and all false.
    if (len < required) {
      return fail(sj::invalid_length_error(len, fmt::format("struct {} with {} element{}", record, required,
                                                            required == 1 ? "" : "s")));
    }
    return {};
  }
  return fail(sj::invalid_type_error(value, fmt::format("struct {}", record)));
}

// Record is deduced from the function pointer. The parsed value lives only during this call, which
// is enough because the records own their strings.
template <class Record>
Result<Record> parse_then(std::string_view text, Result<Record> (*read)(const json&)) {
  const json value = TRY(sj::parse_strict(text));
  return read(value);
}

}  // namespace

std::string_view serialize_git_rewrite_operation(DestructiveGitOperation operation) {
  // The operation must be one of the declared enumerators, as the index is not checked.
  return kOperationNames[static_cast<std::size_t>(operation)];
}

std::optional<DestructiveGitOperation> parse_git_rewrite_operation(std::string_view name) {
  for (std::size_t i = 0; i < kOperationNames.size(); ++i) {
    // The comparison is exact and case-sensitive: "clean_untracked" gives index 2,
    // "Clean_Untracked" gives nullopt.
    if (kOperationNames[i] == name) return static_cast<DestructiveGitOperation>(i);
  }
  return std::nullopt;
}

Result<GitStatusRequest> deserialize_git_status_request(const json& value) {
  GitStatusRequest r;
  // The index is ignored because read_record passes only 0 for a list of one key.
  TRY(read_record(value, "GitStatusRequest", {"repoPath"}, 1,
                  [&](std::size_t, const json& v) { return read_text(v, r.repoPath); }));
  return r;
}

Result<GitDiffRequest> deserialize_git_diff_request(const json& value) {
  GitDiffRequest r;
  // Only repoPath is required; without the others the request keeps staged false and paths empty.
  TRY(read_record(value, "GitDiffRequest", {"repoPath", "staged", "paths"}, 1, [&](std::size_t i, const json& v) {
    switch (i) {
      case 0: return read_text(v, r.repoPath);
      case 1: return read_bool(v, r.staged);
      default: return read_text_list(v, r.paths);
    }
  }));
  return r;
}

Result<GitInitRequest> deserialize_git_init_request(const json& value) {
  GitInitRequest r;
  TRY(read_record(value, "GitInitRequest", {"repoPath", "initialBranch"}, 1, [&](std::size_t i, const json& v) {
    return i == 0 ? read_text(v, r.repoPath) : read_optional_text(v, r.initialBranch);
  }));
  return r;
}

Result<GitCommitRequest> deserialize_git_commit_request(const json& value) {
  GitCommitRequest r;
  // The required count of 2 covers repoPath and message, the first two keys. An empty message is
  // still present and passes here.
  TRY(read_record(value, "GitCommitRequest", {"repoPath", "message", "paths", "all"}, 2,
                  [&](std::size_t i, const json& v) {
                    switch (i) {
                      case 0: return read_text(v, r.repoPath);
                      case 1: return read_text(v, r.message);
                      case 2: return read_text_list(v, r.paths);
                      default: return read_bool(v, r.all);
                    }
                  }));
  return r;
}

Result<RoutinePushRequest> deserialize_routine_push_request(const json& value) {
  RoutinePushRequest r;
  TRY(read_record(value, "RoutinePushRequest", {"repoPath", "remote"}, 1, [&](std::size_t i, const json& v) {
    return i == 0 ? read_text(v, r.repoPath) : read_optional_text(v, r.remote);
  }));
  return r;
}

Result<DestructiveGitRequest> deserialize_destructive_git_request(const json& value) {
  DestructiveGitRequest r;
  // operation is required, so the enumerator the record starts with is always overwritten before a
  // request is returned. Whether target is needed depends on the operation and is left to the
  // preflight.
  TRY(read_record(value, "DestructiveGitRequest", {"repoPath", "operation", "target", "remote"}, 2,
                  [&](std::size_t i, const json& v) {
                    switch (i) {
                      case 0: return read_text(v, r.repoPath);
                      case 1: return read_operation(v, r.operation);
                      case 2: return read_optional_text(v, r.target);
                      default: return read_optional_text(v, r.remote);
                    }
                  }));
  return r;
}

Result<GitStatusRequest> parse_git_status_request(std::string_view text) {
  return parse_then(text, &deserialize_git_status_request);
}
Result<GitDiffRequest> parse_git_diff_request(std::string_view text) {
  return parse_then(text, &deserialize_git_diff_request);
}
Result<GitInitRequest> parse_git_init_request(std::string_view text) {
  return parse_then(text, &deserialize_git_init_request);
}
Result<GitCommitRequest> parse_git_commit_request(std::string_view text) {
  return parse_then(text, &deserialize_git_commit_request);
}
Result<RoutinePushRequest> parse_routine_push_request(std::string_view text) {
  return parse_then(text, &deserialize_routine_push_request);
}
Result<DestructiveGitRequest> parse_destructive_git_request(std::string_view text) {
  return parse_then(text, &deserialize_destructive_git_request);
}

}  // namespace orrivel::git_tools
