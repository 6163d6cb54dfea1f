/*
 * Manages a byte buffer's storage on the heap or in an anonymous mapping, `mapped_` telling which
 * call frees it. A caller gets space from `room`, writes there, commits, and later consumes from
 * the front. Both `room` and `consume` may move or free the bytes, so earlier pointers and views
 * end there.
 */
#include "base/json/read_buf.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "base/json/json.h"

namespace talvo {

namespace {

constexpr std::size_t kPad = json::kReadPadding;
constexpr std::size_t kMinBytes = 8192;
constexpr std::size_t kHugePage = std::size_t{2} << 20;

std::size_t round_up(std::size_t n, std::size_t to) { return (n + to - 1) / to * to; }

}  // namespace

ReadBuf::ReadBuf(ReadBuf&& o) noexcept
    : data_(std::exchange(o.data_, nullptr)),
      size_(std::exchange(o.size_, 0)),
      cap_(std::exchange(o.cap_, 0)),
      mapped_(std::exchange(o.mapped_, false)) {}

ReadBuf& ReadBuf::operator=(ReadBuf&& o) noexcept {
  if (this != &o) {
    release();
    data_ = std::exchange(o.data_, nullptr);
    size_ = std::exchange(o.size_, 0);
    cap_ = std::exchange(o.cap_, 0);
    mapped_ = std::exchange(o.mapped_, false);
  }
  return *this;
}

ReadBuf::~ReadBuf() { release(); }

void ReadBuf::release() {
  if (data_ == nullptr) return;
  if (mapped_)
    ::munmap(data_, cap_ + kPad);
  else
    std::free(data_);
  data_ = nullptr;
  size_ = cap_ = 0;
  mapped_ = false;
}

char* ReadBuf::room(std::size_t n) {
  // The null test matters for n == 0 on a fresh buffer, where 0 - 0 >= 0 holds but a null result
  // would mean failure.
  if (cap_ - size_ >= n && data_ != nullptr) return data_ + size_;
  if (n > SIZE_MAX / 4 - size_) return nullptr;
  std::size_t want = std::max({size_ + n, cap_ * 2, kMinBytes});
  // A mapped buffer never passes this test, its doubled capacity being past the limit, so
  // `realloc` sees only heap memory or null.
  if (want + kPad <= kMappedBytes) {
    auto* p = static_cast<char*>(std::realloc(data_, want + kPad));
    if (p == nullptr) return nullptr;
    data_ = p;
    cap_ = want;
    return data_ + size_;
  }
  // The mapping is whole huge pages, the padding inside it.
  const std::size_t bytes = round_up(want + kPad, kHugePage);
  void* p = nullptr;
  if (mapped_) {
    p = ::mremap(data_, cap_ + kPad, bytes, MREMAP_MAYMOVE);
  } else {
    p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p != MAP_FAILED && size_ > 0) std::memcpy(p, data_, size_);
  }
  // No member has changed yet, so a failure keeps the old bytes and capacity.
  if (p == MAP_FAILED) return nullptr;
  ::madvise(p, bytes, MADV_HUGEPAGE);
  if (!mapped_) std::free(data_);
  data_ = static_cast<char*>(p);
  cap_ = bytes - kPad;
  mapped_ = true;
  return data_ + size_;
}

void ReadBuf::consume(std::size_t n) {
  if (n >= size_) {
    size_ = 0;
    if (mapped_) release();
    return;
  }
  // The ranges may overlap: consuming 4 of 10 bytes moves the last 6 to the front.
  std::memmove(data_, data_ + n, size_ - n);
  size_ -= n;
}

}  // namespace talvo
