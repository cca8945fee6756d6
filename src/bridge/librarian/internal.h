// What the librarian's sources share among themselves and nobody else needs.
#pragma once

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "bridge/files.h"
#include "bridge/librarian.h"
#include "bridge/sqlite.h"

namespace orrivel::librarian::detail {

// The protected-path classes of the paths one operation meets, each distinct path classified
// once: a chunk row repeats its file's path, and the classifier resolves the path on disk every
// time. Meant for one purge or one walk, under a files::ProtectedPathScope.
class PathClassMemo {
 public:
  std::optional<std::string> classify(const std::string& path);

 private:
  std::unordered_map<std::string, std::optional<std::string>> known_;
};

// The path classified last and its class, so that the next check of the same path (the walk
// looks at an entry, then opens it) takes the class it already has.
struct LastPathClass {
  std::string path;
  std::optional<std::string> cls;
  bool valid = false;

  std::optional<std::string> classify(const std::string& candidate);
};

// open_under_root with what one run already knows: the root's canonical form (none: resolved
// here, at its step) and the class of the last path looked at.
Result<OpenedFile> open_under_canonical_root(const std::string& path, const std::string& root,
                                             const std::string* canonical_root, LastPathClass& last);

// The search options' path prefix and extensions as further " AND …" conditions, each value a
// bound parameter numbered after those already in `params`.
void append_scope_conditions(const SearchOptions& options, std::string& conditions,
                             std::vector<sqlite::Value>& params);

}  // namespace orrivel::librarian::detail
