/*
 * Draws random bytes from the kernel and computes SHA-256 and HMAC-SHA-256 through OpenSSL. The
 * hexadecimal forms wrap the raw ones, and the descriptor digest feeds the hash piece by piece, so
 * memory use does not grow with the size of the input.
 */
#include "bridge/secure_random.h"

#include "bridge/codec.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sys/random.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

namespace orrivel {

void secure_random_bytes(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    // The kernel may deliver fewer bytes than asked, so each pass requests only the rest: 10 of 32
    // delivered leaves a request for 22 at offset 10. An empty span makes no call.
    ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::fputs("[random] the system's secure random source failed\n", stderr);
      std::abort();
    }
    done += static_cast<size_t>(n);
  }
}

std::string random_hex(size_t n) {
  std::string buf(n, '\0');
  secure_random_bytes({reinterpret_cast<uint8_t*>(buf.data()), n});
  return hex_encode(std::string_view(buf));
}

Sha256 sha256(std::string_view bytes) {
  Sha256 d;
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d.data());
  return d;
}

std::string sha256_hex(std::string_view bytes) { return hex_encode(sha256(bytes)); }
std::string tool_content_sha256(std::string_view bytes) { return sha256_hex(bytes); }

std::expected<DescriptorDigest, DescriptorHashFailure> sha256_hex_of_descriptor(int fd, std::uint64_t max_bytes,
                                                                              ReadInterrupts interrupts) {
  constexpr std::size_t kChunk = 65'536;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
    return std::unexpected(DescriptorHashFailure{ENOMEM, false});
  std::vector<unsigned char> buf(kChunk);
  DescriptorDigest out;
  off_t offset = 0;
  while (true) {
    // An explicit offset leaves the descriptor's own file position unused and unchanged. After an
    // interrupted read the offset has not moved, so the retry covers the same range.
    const ssize_t n = ::pread(fd, buf.data(), buf.size(), offset);
    if (n < 0) {
      if (errno == EINTR && interrupts == ReadInterrupts::retry) continue;
      return std::unexpected(DescriptorHashFailure{errno, false});
    }
    if (n == 0) break;
    offset += n;
    out.bytes += static_cast<std::uint64_t>(n);
    // The limit is inclusive: with max_bytes 100, a 100-byte input passes and a 101-byte one fails
    // before the piece that crossed the limit is hashed.
    if (out.bytes > max_bytes) return std::unexpected(DescriptorHashFailure{0, true});
    EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<std::size_t>(n));
  }
  Sha256 md;
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), md.data(), &len);
  out.hex = hex_encode(md);
  return out;
}

Sha256 hmac_sha256(std::string_view key, std::string_view message) {
  Sha256 d;
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
       message.size(), d.data(), &len);
  return d;
}

}  // namespace orrivel
