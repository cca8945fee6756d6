/*
 * Answers web view requests on the app's own scheme from assets already in memory.
 * register_app_scheme hands WebKit a heap-allocated server record, and for each request serve
 * checks the origin, looks the path up with find_asset and streams the bytes with explicit
 * headers. For HTML, find_asset also derives a policy from the page itself: inline_hashes digests
 * its inline script and style blocks and extend_directive puts the digests into the base policy.
 * That policy is worked out afresh on each request, from the same bytes that are sent.
 */
#include "lib/desktop/assets_scheme.h"

#include <algorithm>
#include <cctype>
#include <memory>

#include "bridge/codec.h"
#include "bridge/secure_random.h"

namespace orrivel::desktop {
namespace {

struct ContentType {
  std::string_view extension;
  std::string_view type;
};

constexpr ContentType kContentTypes[] = {
    {".html", "text/html; charset=utf-8"}, {".js", "text/javascript; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},   {".json", "application/json"},
    {".svg", "image/svg+xml"},             {".png", "image/png"},
    {".jpg", "image/jpeg"},                {".jpeg", "image/jpeg"},
    {".webp", "image/webp"},               {".gif", "image/gif"},
    {".ico", "image/x-icon"},              {".woff2", "font/woff2"},
};

// The suffix comparison is case-sensitive, so "/a.PNG" falls through to the generic binary type.
std::string_view content_type_of(std::string_view path) {
  for (const ContentType& ct : kContentTypes)
    if (path.ends_with(ct.extension)) return ct.type;
  return "application/octet-stream";
}

// std::tolower needs a value in unsigned char's range; a negative char passed directly would be
// undefined behaviour.
char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

size_t find_ci(std::string_view hay, std::string_view needle, size_t from) {
  if (needle.size() > hay.size()) return std::string_view::npos;
  for (size_t i = from; i + needle.size() <= hay.size(); ++i) {
    bool same = true;
    for (size_t j = 0; j < needle.size() && same; ++j) same = lower(hay[i + j]) == lower(needle[j]);
    if (same) return i;
  }
  return std::string_view::npos;
}

// The 'sha256-…' sources of every inline block of `tag` (blocks with a src attribute load from
// the origin and need no hash).
std::string inline_hashes(std::string_view html, std::string_view tag) {
  // Neither string has its ">", so tags with attributes and an end tag such as "</script >" are
  // found too.
  std::string open = "<" + std::string(tag);
  std::string close = "</" + std::string(tag);
  std::string out;
  size_t pos = 0;
  while ((pos = find_ci(html, open, pos)) != std::string_view::npos) {
    size_t after = pos + open.size();
    // "<scripts" or "<styled" are other tags.
    if (after < html.size() && (std::isalnum(static_cast<unsigned char>(html[after])) || html[after] == '-')) {
      pos = after;
      continue;
    }
    size_t tag_end = html.find('>', after);
    if (tag_end == std::string_view::npos) break;
    std::string_view attributes = html.substr(after, tag_end - after);
    size_t body_end = find_ci(html, close, tag_end + 1);
    if (body_end == std::string_view::npos) break;
    if (find_ci(attributes, "src=", 0) == std::string_view::npos) {
      // A browser hashes the exact text between the tags, so whitespace counts. In
      // "<script>a()</script>" the tag ends at 7 and the end tag starts at 11, so three characters
      // from 8, "a()", are hashed.
      Sha256 digest = sha256(html.substr(tag_end + 1, body_end - tag_end - 1));
      out += " 'sha256-" + base64_encode(std::span<const uint8_t>(digest)) + "'";
    }
    pos = body_end + close.size();
  }
  return out;
}

// Adds `extra` to the directive named `name` of the policy.
std::string extend_directive(std::string policy, std::string_view name, std::string_view extra) {
  if (extra.empty()) return policy;
  // The space keeps "script-src" from matching a longer name such as "script-src-elem".
  std::string key = std::string(name) + " ";
  size_t at = policy.find(key);
  if (at == std::string::npos) return policy;
  size_t end = policy.find(';', at);
  // Each hash begins with a space, so it lands as one more source before the semicolon:
  // "script-src 'self';" becomes "script-src 'self' 'sha256-…';".
  policy.insert(end == std::string::npos ? policy.size() : end, extra);
  return policy;
}

// One per registration; `assets` is only a view, while the policy text is owned here.
struct SchemeServer {
  std::span<const assets::Asset> assets;
  std::string base_csp;
};

void finish_not_found(WebKitURISchemeRequest* request) {
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

void serve(WebKitURISchemeRequest* request, gpointer data) {
  const auto* server = static_cast<const SchemeServer*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  if (!uri || !is_app_origin(uri)) return finish_not_found(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  AssetReply reply = find_asset(server->assets, path ? path : "", server->base_csp);
  if (!reply.found) return finish_not_found(request);

  // The bytes are static: the stream reads them in place.
  GInputStream* stream = g_memory_input_stream_new_from_data(reply.bytes.data(),
                                                            static_cast<gssize>(reply.bytes.size()), nullptr);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(reply.bytes.size()));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, reply.content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // The header list replaces what set_content_type said: without the type here, nosniff would
  // refuse every script and style sheet the pages load.
  soup_message_headers_append(headers, "Content-Type", reply.content_type.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  if (!reply.content_security_policy.empty())
    soup_message_headers_append(headers, "Content-Security-Policy", reply.content_security_policy.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  // Drops the references that the two constructors gave this function; the headers are not
  // released here because the response took them.
  g_object_unref(response);
  g_object_unref(stream);
}

}  // namespace

std::string app_url(std::string_view path) { return std::string(kAppOrigin) + std::string(path); }

bool is_app_origin(std::string_view uri) {
  if (!uri.starts_with(kAppOrigin)) return false;
  std::string_view rest = uri.substr(kAppOrigin.size());
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

std::string base_content_security_policy() {
  return "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self'; font-src 'self'; "
         "connect-src 'self'; media-src 'self'; worker-src 'self'; object-src 'none'; frame-src 'none'; "
         "child-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
}

std::string page_content_security_policy(std::string_view base, std::string_view html) {
  std::string policy(base);
  policy = extend_directive(std::move(policy), "script-src", inline_hashes(html, "script"));
  policy = extend_directive(std::move(policy), "style-src", inline_hashes(html, "style"));
  return policy;
}

AssetReply find_asset(std::span<const assets::Asset> assets, std::string_view path, std::string_view base_csp) {
  // npos is the largest size_t, so min picks whichever delimiter comes first, or keeps the whole
  // path when neither occurs. For "/a.html#x?y" the two are at 9 and 7, which leaves "/a.html".
  path = path.substr(0, std::min(path.find('?'), path.find('#')));
  for (const assets::Asset& asset : assets) {
    // Paths must match exactly, leading slash included: no index page is tried for "/".
    if (!asset.path || asset.path != path) continue;
    AssetReply reply{true, asset.bytes, std::string(content_type_of(path)), {}};
    if (path.ends_with(".html")) reply.content_security_policy = page_content_security_policy(base_csp, asset.bytes);
    return reply;
  }
  return {};
}

void register_app_scheme(WebKitWebContext* context, std::span<const assets::Asset> assets, std::string base_csp) {
  // WebKit holds this as plain user data; the lambda below deletes it when WebKit lets the
  // registration go.
  auto* server = new SchemeServer{assets, std::move(base_csp)};
  std::string scheme(kAppScheme);
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), serve, server,
                                         [](gpointer data) { delete static_cast<SchemeServer*>(data); });
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // A secure scheme counts like https in WebKit's mixed-content rules.
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
}

}  // namespace orrivel::desktop
