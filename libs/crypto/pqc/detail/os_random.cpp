/*
 * Fills a buffer from the kernel's random source, through getrandom or, where that call does not
 * exist, the random device. It fills the whole buffer or throws.
 */
#include "crypto/pqc/detail/os_random.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

namespace rodad::crypto::pqc_detail {
namespace {

[[noreturn]] void fail(int err) {
  throw std::runtime_error(std::string("OS random source failed: ") + std::strerror(err));
}

// Kernels without getrandom: the random device, read until the buffer is full.
void from_device(std::span<std::uint8_t> out) {
  const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail(errno);
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::read(fd, out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // errno is taken before close can overwrite it; a read of 0 bytes sets none, so end of file
      // is reported as EIO.
      const int err = n < 0 ? errno : EIO;
      ::close(fd);
      fail(err);
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

}  // namespace

void os_random(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == ENOSYS) return from_device(out.subspan(done));
      fail(errno);
    }
    // A signal can cut a large request short, so the loop asks again for the remainder.
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace rodad::crypto::pqc_detail
