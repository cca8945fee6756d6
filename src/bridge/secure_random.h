// The system's secure random source and the digests every module shares.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace orrivel {

// Fills the buffer from the kernel's random source; a failing source ends the process, since no
// caller could continue safely without randomness.
void secure_random_bytes(std::span<uint8_t> out);
// n random bytes as 2n lower-case hexadecimal digits.
std::string random_hex(size_t n);

using Sha256 = std::array<uint8_t, 32>;
Sha256 sha256(std::string_view bytes);
std::string sha256_hex(std::string_view bytes);
// The same digest under the name the tool and instruction code use.
std::string tool_content_sha256(std::string_view bytes);

// The SHA-256 of everything a descriptor holds, read from offset 0 in 64 KiB pieces, with the
// number of bytes read. More than `max_bytes` fails with too_large; a failed read with its errno.
// An interrupted read is tried again unless the caller asks to see it.
struct DescriptorDigest {
  std::string hex;  // 64 lower-case hexadecimal digits
  std::uint64_t bytes = 0;
};
struct DescriptorHashFailure {
  int err = 0;  // the read's errno; 0 with too_large
  bool too_large = false;
};
enum class ReadInterrupts { retry, fail };
std::expected<DescriptorDigest, DescriptorHashFailure> sha256_hex_of_descriptor(
    int fd, std::uint64_t max_bytes, ReadInterrupts interrupts = ReadInterrupts::retry);

Sha256 hmac_sha256(std::string_view key, std::string_view message);

}  // namespace orrivel
