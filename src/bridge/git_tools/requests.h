// The request records of the six git tools and their strict readers.
//
// A reader accepts a JSON object (or an array of the record's values in field order) and refuses
// a key the record does not name, a missing required field and a value of the wrong JSON type;
// JSON null for an optional text reads as its absence. No length bound is checked here: the
// executors decide what a path or a name may be.
//
// A parsed JSON value holds each key once, so a repeated key can only be seen in the text: the
// parse_* forms read text with the strict parser, which refuses a repeated key at any depth. A
// caller holding a parsed value must have read it with that parser for the refusal to hold.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/error.h"

namespace orrivel::git_tools {

struct GitStatusRequest {
  std::string repoPath;
  bool operator==(const GitStatusRequest&) const = default;
};

struct GitDiffRequest {
  std::string repoPath;
  bool staged = false;
  std::vector<std::string> paths;
  bool operator==(const GitDiffRequest&) const = default;
};

struct GitInitRequest {
  std::string repoPath;
  std::optional<std::string> initialBranch;
  bool operator==(const GitInitRequest&) const = default;
};

struct GitCommitRequest {
  std::string repoPath;
  std::string message;
  std::vector<std::string> paths;
  bool all = false;
  bool operator==(const GitCommitRequest&) const = default;
};

struct RoutinePushRequest {
  std::string repoPath;
  std::optional<std::string> remote;
  bool operator==(const RoutinePushRequest&) const = default;
};

// In this order; the index is the value the request and the captured record carry.
enum class DestructiveGitOperation : std::uint8_t {
  force_push_with_lease = 0,
  reset_hard = 1,
  clean_untracked = 2,
  delete_branch = 3,
};

// "force_push_with_lease", "reset_hard", "clean_untracked", "delete_branch".
std::string_view serialize_git_rewrite_operation(DestructiveGitOperation operation);
// The operation of that exact name; nullopt for any other text.
std::optional<DestructiveGitOperation> parse_git_rewrite_operation(std::string_view name);

struct DestructiveGitRequest {
  std::string repoPath;
  DestructiveGitOperation operation = DestructiveGitOperation::force_push_with_lease;
  std::optional<std::string> target;
  std::optional<std::string> remote;
  bool operator==(const DestructiveGitRequest&) const = default;
};

// Errors have kind "parse" and the record reader's text ("unknown field `x`, expected ...",
// "missing field `repoPath`", "invalid type: ...", "unknown variant `x`, expected ...").
Result<GitStatusRequest> deserialize_git_status_request(const nlohmann::json& value);
Result<GitDiffRequest> deserialize_git_diff_request(const nlohmann::json& value);
Result<GitInitRequest> deserialize_git_init_request(const nlohmann::json& value);
Result<GitCommitRequest> deserialize_git_commit_request(const nlohmann::json& value);
Result<RoutinePushRequest> deserialize_routine_push_request(const nlohmann::json& value);
Result<DestructiveGitRequest> deserialize_destructive_git_request(const nlohmann::json& value);

// The same from JSON text; a repeated key fails as "duplicate field `k` at line L column C".
Result<GitStatusRequest> parse_git_status_request(std::string_view text);
Result<GitDiffRequest> parse_git_diff_request(std::string_view text);
Result<GitInitRequest> parse_git_init_request(std::string_view text);
Result<GitCommitRequest> parse_git_commit_request(std::string_view text);
Result<RoutinePushRequest> parse_routine_push_request(std::string_view text);
Result<DestructiveGitRequest> parse_destructive_git_request(std::string_view text);

}  // namespace orrivel::git_tools
