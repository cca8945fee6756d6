#include "bridge/endpoint_url.h"

#include <idn2.h>

#include <cstdlib>
#include <memory>

#include "bridge/text.h"

namespace orrivel::endpoint_url {
namespace {

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_hex(char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hex_value(char c) {
  if (is_ascii_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
bool is_slash(char c) { return c == '/' || c == '\\'; }

// Default ports of the special schemes parsed here; -1 for any other scheme.
int special_default_port(std::string_view scheme) {
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "ftp") return 21;
  return -1;
}

// The percent-encode sets of the URL Standard, over bytes of UTF-8 text.
bool in_c0_control_set(unsigned char b) { return b < 0x20 || b > 0x7E; }
bool in_fragment_set(unsigned char b) {
  return in_c0_control_set(b) || b == ' ' || b == '"' || b == '<' || b == '>' || b == '`';
}
bool in_query_set(unsigned char b) {
  return in_c0_control_set(b) || b == ' ' || b == '"' || b == '#' || b == '<' || b == '>';
}
bool in_special_query_set(unsigned char b) { return in_query_set(b) || b == '\''; }
bool in_path_set(unsigned char b) { return in_query_set(b) || b == '?' || b == '`' || b == '{' || b == '}'; }
bool in_userinfo_set(unsigned char b) {
  return in_path_set(b) || b == '/' || b == ':' || b == ';' || b == '=' || b == '@' || (b >= '[' && b <= '^') ||
         b == '|';
}

template <class InSet>
void percent_encode_into(std::string& out, std::string_view bytes, InSet in_set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : bytes) {
    auto b = static_cast<unsigned char>(ch);
    if (in_set(b)) {
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xF]);
    } else {
      out.push_back(ch);
    }
  }
}

std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size() && is_ascii_hex(in[i + 1]) && is_ascii_hex(in[i + 2])) {
      out.push_back(static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2])));
      i += 2;
    } else {
      out.push_back(in[i]);
    }
  }
  return out;
}

bool is_single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
bool is_double_dot(std::string_view s) {
  if (s == "..") return true;
  if (s.size() != 4 && s.size() != 6) return false;
  std::string lower;
  for (char c : s) lower.push_back(ascii_lower(c));
  return lower == ".%2e" || lower == "%2e." || lower == "%2e%2e";
}

// The path state over `input` (a path without its query and fragment), appending to `path`.
void run_path_state(std::vector<std::string>& path, std::string_view input) {
  std::string buffer;
  for (std::size_t i = 0;; ++i) {
    const bool at_end = i == input.size();
    if (at_end || is_slash(input[i])) {
      if (is_double_dot(buffer)) {
        if (!path.empty()) path.pop_back();
        if (at_end) path.emplace_back();
      } else if (is_single_dot(buffer)) {
        if (at_end) path.emplace_back();
      } else {
        path.push_back(buffer);
      }
      buffer.clear();
      if (at_end) break;
    } else {
      percent_encode_into(buffer, input.substr(i, 1), in_path_set);
    }
  }
}

// The part after the path: "?query" and "#fragment", each optional, in that order.
void parse_query_fragment(Url& url, std::string_view tail) {
  if (!tail.empty() && tail.front() == '?') {
    std::size_t hash = tail.find('#');
    std::string_view q = tail.substr(1, hash == std::string_view::npos ? std::string_view::npos : hash - 1);
    std::string query;
    percent_encode_into(query, q, in_special_query_set);
    url.query = std::move(query);
    tail = hash == std::string_view::npos ? std::string_view() : tail.substr(hash);
  }
  if (!tail.empty() && tail.front() == '#') {
    std::string fragment;
    percent_encode_into(fragment, tail.substr(1), in_fragment_set);
    url.fragment = std::move(fragment);
  }
}

// The path (from `tail`, which begins where the authority or reference path begins), then the
// query and fragment.
void parse_path_onwards(Url& url, std::string_view tail, bool strip_leading_slash) {
  std::size_t end = tail.find_first_of("?#");
  std::string_view path = tail.substr(0, end);
  if (strip_leading_slash && !path.empty() && is_slash(path.front())) path.remove_prefix(1);
  run_path_state(url.path, path);
  parse_query_fragment(url, end == std::string_view::npos ? std::string_view() : tail.substr(end));
}

std::optional<std::uint16_t> parse_port(std::string_view digits, int default_port, bool& ok) {
  ok = true;
  if (digits.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : digits) {
    if (!is_ascii_digit(c)) {
      ok = false;
      return std::nullopt;
    }
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) {
      ok = false;
      return std::nullopt;
    }
  }
  if (static_cast<int>(value) == default_port) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// After the scheme and any slashes: authority, then path onwards.
std::optional<Url> parse_authority_onwards(Url url, std::string_view rest) {
  while (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);
  std::size_t end = rest.find_first_of("/\\?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);

  std::size_t at = authority.rfind('@');
  std::string_view host_port = authority;
  if (at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    std::size_t colon = userinfo.find(':');
    url.username = std::string(userinfo.substr(0, colon));
    url.password = colon == std::string_view::npos ? std::string() : std::string(userinfo.substr(colon + 1));
    host_port = authority.substr(at + 1);
    if (host_port.empty()) return std::nullopt;
  }

  bool inside_brackets = false;
  std::size_t split = std::string_view::npos;
  for (std::size_t i = 0; i < host_port.size(); ++i) {
    char c = host_port[i];
    if (c == '[') inside_brackets = true;
    if (c == ']') inside_brackets = false;
    if (c == ':' && !inside_brackets) {
      split = i;
      break;
    }
  }
  std::string_view host_text = host_port.substr(0, split);
  if (host_text.empty()) return std::nullopt;
  auto host = parse_host(host_text);
  if (!host) return std::nullopt;
  url.host = std::move(*host);
  if (split != std::string_view::npos) {
    bool ok;
    url.port = parse_port(host_port.substr(split + 1), special_default_port(url.scheme), ok);
    if (!ok) return std::nullopt;
  }
  parse_path_onwards(url, tail, true);
  return url;
}

std::optional<Url> parse_relative(std::string_view rest, const Url& base) {
  Url url;
  url.scheme = base.scheme;
  if (!rest.empty() && is_slash(rest.front()) && rest.size() > 1 && is_slash(rest[1]))
    return parse_authority_onwards(std::move(url), rest);
  url.username = base.username;
  url.password = base.password;
  url.host = base.host;
  url.port = base.port;
  if (!rest.empty() && is_slash(rest.front())) {
    parse_path_onwards(url, rest, true);
    return url;
  }
  url.path = base.path;
  if (rest.empty()) {
    url.query = base.query;
    return url;
  }
  if (rest.front() == '?') {
    parse_query_fragment(url, rest);
    return url;
  }
  if (rest.front() == '#') {
    url.query = base.query;
    parse_query_fragment(url, rest);
    return url;
  }
  if (!url.path.empty()) url.path.pop_back();
  parse_path_onwards(url, rest, false);
  return url;
}

bool is_forbidden_domain_code_point(unsigned char b) {
  switch (b) {
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
    case '%':
    case ' ':
      return true;
    default:
      return b < 0x20 || b == 0x7F;
  }
}

struct Idn2Free {
  void operator()(char* p) const { idn2_free(p); }
};

// UTS #46 ToASCII as the URL Standard runs it. ASCII input needs only case folding and a check
// of its "xn--" labels; anything else goes through libidn2's non-transitional TR46 mapping.
std::optional<std::string> domain_to_ascii(const std::string& domain) {
  bool ascii = true;
  for (char c : domain)
    if (static_cast<unsigned char>(c) >= 0x80) ascii = false;
  std::string out;
  if (ascii) {
    out.reserve(domain.size());
    for (char c : domain) out.push_back(ascii_lower(c));
    std::size_t start = 0;
    while (start <= out.size()) {
      std::size_t dot = out.find('.', start);
      std::string label = out.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
      if (label.size() >= 4 && label.compare(0, 4, "xn--") == 0) {
        char* checked = nullptr;
        int rc = idn2_lookup_u8(reinterpret_cast<const std::uint8_t*>(label.c_str()),
                                reinterpret_cast<std::uint8_t**>(&checked), IDN2_NONTRANSITIONAL);
        std::unique_ptr<char, Idn2Free> hold(checked);
        if (rc != IDN2_OK) return std::nullopt;
      }
      if (dot == std::string::npos) break;
      start = dot + 1;
    }
  } else {
    char* mapped = nullptr;
    int rc = idn2_lookup_u8(reinterpret_cast<const std::uint8_t*>(domain.c_str()),
                            reinterpret_cast<std::uint8_t**>(&mapped), IDN2_NONTRANSITIONAL);
    std::unique_ptr<char, Idn2Free> hold(mapped);
    if (rc != IDN2_OK || !mapped) return std::nullopt;
    out = mapped;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

// The IPv4 number parser: none on failure. Values beyond 2^32 are capped just above it, which
// every caller refuses anyway.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  std::uint64_t value = 0;
  constexpr std::uint64_t kCap = (std::uint64_t{1} << 32) + 1;
  for (char c : s) {
    int d;
    if (radix == 16) {
      if (!is_ascii_hex(c)) return std::nullopt;
      d = hex_value(c);
    } else {
      if (!is_ascii_digit(c) || c - '0' >= radix) return std::nullopt;
      d = c - '0';
    }
    value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
    if (value > kCap) value = kCap;
  }
  return value;
}

}  // namespace

std::string Url::path_text() const {
  std::string out;
  for (const auto& segment : path) {
    out.push_back('/');
    out += segment;
  }
  return out;
}

std::string Url::serialize(bool with_fragment) const {
  std::string out = scheme + "://";
  if (!username.empty() || !password.empty()) {
    percent_encode_into(out, username, in_userinfo_set);
    if (!password.empty()) {
      out.push_back(':');
      percent_encode_into(out, password, in_userinfo_set);
    }
    out.push_back('@');
  }
  out += host.text;
  if (port) out += ":" + std::to_string(*port);
  out += path_text();
  if (query) out += "?" + *query;
  if (with_fragment && fragment) out += "#" + *fragment;
  return out;
}

bool ends_in_number(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty()) {
    bool digits = true;
    for (char c : last) digits = digits && is_ascii_digit(c);
    if (digits) return true;
  }
  return parse_ipv4_number(last).has_value();
}

std::optional<std::uint32_t> parse_ipv4(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::nullopt;
  const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(address);
}

std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view in) {
  std::array<std::uint16_t, 8> address{};
  int piece = 0;
  int compress = -1;
  std::size_t p = 0;
  auto c = [&](std::size_t at) -> int { return at < in.size() ? static_cast<unsigned char>(in[at]) : -1; };
  if (c(p) == ':') {
    if (c(p + 1) != ':') return std::nullopt;
    p += 2;
    compress = ++piece;
  }
  while (c(p) != -1) {
    if (piece == 8) return std::nullopt;
    if (c(p) == ':') {
      if (compress != -1) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && c(p) != -1 && is_ascii_hex(static_cast<char>(c(p)))) {
      value = value * 16 + static_cast<unsigned>(hex_value(static_cast<char>(c(p))));
      ++p;
      ++length;
    }
    if (c(p) == '.') {
      if (length == 0) return std::nullopt;
      p -= static_cast<std::size_t>(length);
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (c(p) != -1) {
        int v4_piece = -1;
        if (numbers_seen > 0) {
          if (c(p) == '.' && numbers_seen < 4)
            ++p;
          else
            return std::nullopt;
        }
        if (c(p) == -1 || !is_ascii_digit(static_cast<char>(c(p)))) return std::nullopt;
        while (c(p) != -1 && is_ascii_digit(static_cast<char>(c(p)))) {
          int number = c(p) - '0';
          if (v4_piece == -1)
            v4_piece = number;
          else if (v4_piece == 0)
            return std::nullopt;
          else
            v4_piece = v4_piece * 10 + number;
          if (v4_piece > 255) return std::nullopt;
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + v4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    } else if (c(p) == ':') {
      ++p;
      if (c(p) == -1) return std::nullopt;
    } else if (c(p) != -1) {
      return std::nullopt;
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress != -1) {
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& pieces) {
  int compress = -1, best = 1;
  for (int i = 0; i < 8;) {
    if (pieces[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && pieces[j] == 0) ++j;
    if (j - i > best) {
      best = j - i;
      compress = i;
    }
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && pieces[i] == 0) continue;
    ignore0 = false;
    if (compress == i) {
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    std::uint16_t v = pieces[i];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      int d = (v >> shift) & 0xF;
      if (d || started || shift == 0) {
        out.push_back(kHex[d]);
        started = true;
      }
    }
    if (i != 7) out.push_back(':');
  }
  return out;
}

std::optional<Host> parse_host(std::string_view input) {
  Host host;
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return std::nullopt;
    auto pieces = parse_ipv6(input.substr(1, input.size() - 2));
    if (!pieces) return std::nullopt;
    host.kind = HostKind::ipv6;
    for (int i = 0; i < 8; ++i) {
      host.bytes[2 * i] = static_cast<std::uint8_t>((*pieces)[i] >> 8);
      host.bytes[2 * i + 1] = static_cast<std::uint8_t>((*pieces)[i] & 0xFF);
    }
    host.text = "[" + serialize_ipv6(*pieces) + "]";
    return host;
  }
  std::string domain = percent_decode(input);
  // A NUL would also end the text libidn2 reads; it is a forbidden code point in any case.
  if (!text::is_valid_utf8(domain) || domain.find('\0') != std::string::npos) return std::nullopt;
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return std::nullopt;
  for (char ch : *ascii)
    if (is_forbidden_domain_code_point(static_cast<unsigned char>(ch))) return std::nullopt;
  if (ends_in_number(*ascii)) {
    auto v4 = parse_ipv4(*ascii);
    if (!v4) return std::nullopt;
    host.kind = HostKind::ipv4;
    host.bytes[0] = static_cast<std::uint8_t>(*v4 >> 24);
    host.bytes[1] = static_cast<std::uint8_t>(*v4 >> 16);
    host.bytes[2] = static_cast<std::uint8_t>(*v4 >> 8);
    host.bytes[3] = static_cast<std::uint8_t>(*v4);
    host.text = std::to_string(host.bytes[0]) + "." + std::to_string(host.bytes[1]) + "." +
                std::to_string(host.bytes[2]) + "." + std::to_string(host.bytes[3]);
    return host;
  }
  host.kind = HostKind::domain;
  host.text = std::move(*ascii);
  return host;
}

std::optional<Url> parse(std::string_view raw, const Url* base) {
  // Leading and trailing C0 controls and spaces go, and so do tabs and newlines anywhere.
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  std::string input;
  input.reserve(raw.size());
  for (char c : raw)
    if (c != '\t' && c != '\n' && c != '\r') input.push_back(c);
  std::string_view s = input;

  std::optional<std::string> scheme;
  std::size_t after = 0;
  if (!s.empty() && is_ascii_alpha(s[0])) {
    std::size_t j = 1;
    while (j < s.size() && (is_ascii_alpha(s[j]) || is_ascii_digit(s[j]) || s[j] == '+' || s[j] == '-' || s[j] == '.'))
      ++j;
    if (j < s.size() && s[j] == ':') {
      scheme.emplace();
      for (char c : s.substr(0, j)) scheme->push_back(ascii_lower(c));
      after = j + 1;
    }
  }

  if (scheme) {
    if (special_default_port(*scheme) < 0) {
      Url url;
      url.scheme = *scheme;
      url.unexamined = true;
      return url;
    }
    std::string_view rest = s.substr(after);
    if (base && !base->unexamined && base->scheme == *scheme) return parse_relative(rest, *base);
    Url url;
    url.scheme = *scheme;
    return parse_authority_onwards(std::move(url), rest);
  }
  if (!base || base->unexamined) return std::nullopt;
  return parse_relative(s, *base);
}

}  // namespace orrivel::endpoint_url
