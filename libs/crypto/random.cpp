/*
 * Fills buffers from the kernel, trying getrandom first and turning to the device file when that
 * call does not exist. The checked entry point turns the errno of a failed read into an error
 * value, and the throwing one wraps it, so both share one path and one error text.
 */
#include "crypto/random.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "crypto/openssl_util.h"

namespace rodad::crypto {
namespace {

// Reads the whole buffer from the kernel; returns 0 or the errno of the failed read.
int os_fill(std::span<std::uint8_t> buf) {
  std::size_t done = 0;
  bool use_device = false;
  while (done < buf.size()) {
    if (!use_device) {
      const ssize_t n = ::getrandom(buf.data() + done, buf.size() - done, 0);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == ENOSYS) {
        // `done` is kept across the switch, so the device supplies only the bytes still missing.
        use_device = true;
        continue;
      }
      // A result of 0 sets no errno; EIO keeps a stalled read from being returned as 0, which
      // means success.
      return n < 0 ? errno : EIO;
    }
    const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    while (done < buf.size()) {
      const ssize_t n = ::read(fd, buf.data() + done, buf.size() - done);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        // Saved before the close, which may overwrite errno.
        const int err = n < 0 ? errno : EIO;
        ::close(fd);
        return err;
      }
    }
    ::close(fd);
  }
  return 0;
}

}  // namespace

std::expected<void, CryptoError> fill_random_checked(std::span<std::uint8_t> buf) {
  if (buf.empty()) return {};
  if (const int err = os_fill(buf); err != 0)
    return std::unexpected(
        CryptoError::serialization("OsRng fill: " + std::string(std::strerror(err))));
  return {};
}

void fill_random(std::span<std::uint8_t> buf) {
  if (auto r = fill_random_checked(buf); !r) detail::fault(r.error().to_string());
}

}  // namespace rodad::crypto
