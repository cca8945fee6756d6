// The subset of the WHATWG URL parser that outbound HTTPS needs, behind the endpoint policy and
// shared with the other components that judge URLs the same way before anything is sent. Special
// schemes other than "file" are parsed completely (authority, host with percent-decoding, IDNA and
// IPv4 number forms, IPv6, port, path with dot segments, query, fragment); any other scheme is
// recognised and left unexamined, since the policy refuses it anyway.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orrivel::endpoint_url {

enum class HostKind : std::uint8_t { domain, ipv4, ipv6 };

struct Host {
  HostKind kind = HostKind::domain;
  // As serialised: the ASCII domain, dotted decimal, or "[v6]".
  std::string text;
  // Network byte order; IPv4 in the first four bytes.
  std::array<std::uint8_t, 16> bytes{};
};

struct Url {
  std::string scheme;
  // A scheme outside those parsed here: nothing after it was examined.
  bool unexamined = false;
  std::string username;  // as written, before percent-encoding
  std::string password;
  Host host;
  std::optional<std::uint16_t> port;  // none when absent or the scheme's default
  std::vector<std::string> path;      // percent-encoded segments
  std::optional<std::string> query;   // percent-encoded
  std::optional<std::string> fragment;

  // The path as serialised: "/" before each segment.
  std::string path_text() const;
  std::string serialize(bool with_fragment) const;
};

// An absolute URL, or a reference resolved against `base`. None on failure.
std::optional<Url> parse(std::string_view input, const Url* base = nullptr);

// The host parser of special schemes.
std::optional<Host> parse_host(std::string_view input);

// WHATWG "ends in a number": the host is to be read as IPv4.
bool ends_in_number(std::string_view host);
// The WHATWG IPv4 parser (decimal, octal, hexadecimal, 1 to 4 parts).
std::optional<std::uint32_t> parse_ipv4(std::string_view host);
std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view text);
// Lower-case hexadecimal with the first longest run of two or more zero pieces compressed.
std::string serialize_ipv6(const std::array<std::uint16_t, 8>& pieces);

}  // namespace orrivel::endpoint_url
