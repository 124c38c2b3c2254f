// A growable byte buffer for child output that may run to hundreds of
// megabytes. It lives in its own anonymous mapping, and handing the bytes
// over as a std::string releases each source page once it is copied. On
// Linux growing moves page tables (mremap) instead of copying bytes, so a
// large capture never holds two full copies at once. Elsewhere a growth
// extends the mapping in place when the addresses after it are free, and
// otherwise copies into a mapping twice the size, unmapping each source
// slice once copied: memory stays near one copy, but the bytes are copied
// once more and the address space briefly holds both mappings.
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>

namespace proc {

class PageBuffer {
 public:
  PageBuffer() = default;
  ~PageBuffer();
  PageBuffer(PageBuffer&& other) noexcept;
  PageBuffer& operator=(PageBuffer&& other) noexcept;
  PageBuffer(const PageBuffer&) = delete;
  PageBuffer& operator=(const PageBuffer&) = delete;

  // Writable space of at least `n` bytes after the current end; empty when
  // memory is exhausted. Bytes written there count once commit()ed.
  std::span<char> spare(std::size_t n);
  void commit(std::size_t n);

  std::size_t size() const { return size_; }

  // The contents as a string; the buffer is empty afterwards. The mapping
  // is first cut to the contents, and each slice is unmapped once copied,
  // so the hand-over never needs the doubled capacity beside the string.
  // ENOMEM (the buffer kept) when the string cannot be allocated.
  std::expected<std::string, int> take();

 private:
  void release();
  void shrink_to_fit();

  char* base_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  // Bytes at the start of the mapping already unmapped by a hand-over in
  // progress: never unmapped again, since another thread may have been
  // given those addresses meanwhile.
  std::size_t unmapped_ = 0;
};

}  // namespace proc
