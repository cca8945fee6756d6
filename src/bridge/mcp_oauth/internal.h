// What the files of the OAuth module share, and the steps its tests reach one by one.
#pragma once

#include <chrono>
#include <future>
#include <map>
#include <string>
#include <string_view>

#include "bridge/mcp_oauth.h"

namespace orrivel::mcp_oauth::detail {

// mcp_oauth_connect with the wait for the callback given, counted from the browser step's
// success; the timeout text names it in whole seconds.
Result<OAuthConnection> connect_with_wait(const OAuthConnectRequest& request, const OAuthPlatform& platform,
                                          std::chrono::milliseconds callback_wait);

// The callback's outcome within `wait`: "timeout" when it runs out, "authorize_failed"
// "callback channel dropped" when the sending end went away unkept, else what was sent.
CallbackOutcome await_callback(std::future<CallbackOutcome>& receiver, std::chrono::milliseconds wait);

// The compact registration body, members in byte order, with the five redirect URIs.
std::string registration_body();

// The checks of a token response, in order.
Result<OAuthTokens> parse_token_response(std::string_view body);

// The query parameters of a callback request as read from the socket (bytes, not yet UTF-8).
std::map<std::string, std::string> callback_parameters(std::string_view request_bytes);

// The Connected page for a provider label (inserted as it is).
std::string callback_page(std::string_view label);

// The excerpt of a body in JSON errors: the first 120 bytes, cut before a split character.
std::string_view body_excerpt(std::string_view body);

}  // namespace orrivel::mcp_oauth::detail
