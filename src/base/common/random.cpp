/*
 * Fills buffers from the system's random source and builds version 4 UUID text from 16 such bytes.
 */
#include "base/common/random.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdlib>

#include "base/common/log.h"

namespace talvo::random {

void fill(std::span<unsigned char> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    // getrandom may return fewer bytes than asked, so `done` tracks progress; an empty span makes
    // no call.
    const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      log::write_stderr("the system's random source failed\n");
      std::abort();
    }
    done += static_cast<std::size_t>(n);
  }
}

std::string uuid_v4() {
  std::array<unsigned char, 16> b{};
  fill(b);
  // The high nibble becomes version 4 (0xab to 0x4b), and byte 8 gets variant bits 10 (0xff to
  // 0xbf).
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kDigits[b[i] >> 4];
    out += kDigits[b[i] & 0x0f];
  }
  return out;
}

}  // namespace talvo::random
