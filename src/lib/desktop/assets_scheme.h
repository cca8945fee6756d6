// The app's own origin: the embedded pages and images served to the web views through a custom
// URI scheme, each HTML page with a content-security policy that admits only this origin.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include <webkit2/webkit2.h>

#include "lib/assets.h"

namespace orrivel::desktop {

inline constexpr std::string_view kAppScheme = "orrivel-app";
inline constexpr std::string_view kAppOrigin = "orrivel-app://localhost";

// "orrivel-app://localhost" followed by the asset path.
std::string app_url(std::string_view path);
// True for a URI on the app's origin exactly (no other host, no port, no user info).
bool is_app_origin(std::string_view uri);

// The policy every page gets: everything from the app's origin only, nothing embedded or framed.
std::string base_content_security_policy();
// The base policy with the hashes of the page's inline <script> and <style> blocks added, so
// those blocks run while any other inline code (injected markup, attributes) does not.
std::string page_content_security_policy(std::string_view base, std::string_view html);

struct AssetReply {
  bool found = false;
  std::string_view bytes;
  std::string content_type;
  std::string content_security_policy;  // HTML only
};

// The asset for a request path on the app's origin; a query or fragment is ignored.
AssetReply find_asset(std::span<const assets::Asset> assets, std::string_view path, std::string_view base_csp);

// Registers the scheme on the context: secure, served from `assets`. The assets must outlive
// the context.
void register_app_scheme(WebKitWebContext* context, std::span<const assets::Asset> assets, std::string base_csp);

}  // namespace orrivel::desktop
