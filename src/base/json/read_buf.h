// A growing run of bytes read from a peer, where one line may run to many megabytes.
//
// Small, it lives on the heap. Past `kMappedBytes` it moves to a mapping of its own that grows in
// place (so a long line is not copied each time the buffer doubles) and asks for huge pages (so
// it is not faulted in 4 KiB at a time); once it is empty again it goes back to the heap. The
// `json::kReadPadding` bytes past the end are always readable, so a JSON text read into it can
// be parsed where it lies (`json::Tail::padded`).
#pragma once

#include <cstddef>
#include <string_view>

namespace talvo {

class ReadBuf {
 public:
  static constexpr std::size_t kMappedBytes = std::size_t{1} << 20;

  ReadBuf() = default;
  ReadBuf(ReadBuf&& o) noexcept;
  ReadBuf& operator=(ReadBuf&& o) noexcept;
  ReadBuf(const ReadBuf&) = delete;
  ReadBuf& operator=(const ReadBuf&) = delete;
  ~ReadBuf();

  const char* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::size_t capacity() const { return cap_; }
  std::string_view view() const { return {data_, size_}; }

  // Where the next `n` bytes go: room for them (and the padding) past the end. Null when memory
  // ran out.
  char* room(std::size_t n);
  // The first `n` bytes of the room were written.
  void commit(std::size_t n) { size_ += n; }
  // Drops the first `n` bytes (all of them when `n` is past the end); an emptied buffer that
  // grew large gives its storage back.
  void consume(std::size_t n);

 private:
  void release();

  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t cap_ = 0;  // bytes usable before the padding
  bool mapped_ = false;
};

}  // namespace talvo
