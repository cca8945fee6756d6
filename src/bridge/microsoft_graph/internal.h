// What the files of the Microsoft module share, and the sign-in steps its tests reach one by one.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/error.h"
#include "bridge/microsoft_graph.h"

namespace orrivel::microsoft_graph {

// load_microsoft_tokens, except that a keyring that fails the lookup is its `io` error (the
// keyring's text) instead of "no tokens".
Result<std::optional<StoredTokens>> load_microsoft_tokens_strict();

// The start of a failed answer's body that errors quote: kQuotedBodyChars scalars.
std::string quoted_body(std::string_view body);
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b);
std::string join_scopes(const std::vector<std::string>& scopes);

namespace detail {

// The four parameters of a callback request that the sign-in reads.
struct CallbackParameters {
  std::optional<std::string> code{};
  std::optional<std::string> state{};
  std::optional<std::string> error{};
  std::optional<std::string> error_description{};

  bool operator==(const CallbackParameters&) const = default;
};

// The parameters of the query of the request line's target, from the bytes as read.
CallbackParameters callback_parameters(std::string_view request_bytes);
// One value of the query: "+" a space, "%XX" its octet, any other "%" dropped with at most two
// characters after it; the octets read as lossy UTF-8.
std::string decode_callback_value(std::string_view value);
// The defaults, then each extra scope not among them yet, joined with single spaces.
std::string sign_in_scope_text(const std::vector<std::string>& extra_scopes);
// The page every callback is answered with.
std::string callback_page();

// microsoft_oauth_connect with the wait for the callback given, counted from the browser start.
Result<StoredTokens> oauth_connect_with_wait(const std::vector<std::string>& extra_scopes,
                                             std::chrono::milliseconds callback_wait);

}  // namespace detail

}  // namespace orrivel::microsoft_graph
