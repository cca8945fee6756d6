// The error record every module returns, the Result alias and the TRY propagation macro.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace orrivel {

// {kind, message}: kind is a short snake_case code callers match on; message is for people.
struct ErrorRecord {
  std::string kind;
  std::string message;
  bool operator==(const ErrorRecord&) const = default;
};

template <class T>
using Result = std::expected<T, ErrorRecord>;
using Status = Result<void>;

inline std::unexpected<ErrorRecord> fail(std::string kind, std::string message) {
  return std::unexpected(ErrorRecord{std::move(kind), std::move(message)});
}
inline std::unexpected<ErrorRecord> fail(ErrorRecord e) { return std::unexpected(std::move(e)); }

namespace detail {
template <class T, class E>
T take_value(std::expected<T, E>& r) {
  return std::move(*r);
}
template <class E>
void take_value(std::expected<void, E>&) {}
}  // namespace detail

}  // namespace orrivel

// Yields the value of a Result, or returns its error from the enclosing function. The enclosing
// function's error type must be constructible from the expression's error type.
#define TRY(expr)                                                     \
  ({                                                                  \
    auto _try_result = (expr);                                        \
    if (!_try_result) return std::unexpected(std::move(_try_result).error()); \
    ::orrivel::detail::take_value(_try_result);                       \
  })

namespace orrivel {

ErrorRecord error_of_kind(std::string_view kind, std::string message);
ErrorRecord io_failed_error(std::string message);
ErrorRecord invalid_request_error(std::string message);
ErrorRecord invalid_error(std::string message);
ErrorRecord invalid_args_error(std::string message);
ErrorRecord auth_error(std::string message);
ErrorRecord network_error(std::string message);
ErrorRecord upstream_error(std::string message);
ErrorRecord io_error(std::string message);
ErrorRecord profile_io_error(std::string message);
ErrorRecord parse_error(std::string message);
ErrorRecord not_found_error(std::string message);
ErrorRecord file_error(std::string_view kind, std::string message);

// The message of a "path_not_found" error: says what the parent holds, or the right spelling.
std::string list_directory_hint(const std::filesystem::path& path);
// Sorts an operating-system error on a path into path_not_found, permission_denied,
// already_exists or io_error, each with its message.
ErrorRecord file_io_error(const std::filesystem::path& path, std::error_code error);

// The system's text for an errno value ("No such file or directory").
std::string errno_text(int err);

// One diagnostic line (a line feed is added) on standard error, written by one call so that the
// lines of two threads never interleave.
void diagnostic_line(std::string_view line);

}  // namespace orrivel
