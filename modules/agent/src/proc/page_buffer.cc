#include "proc/page_buffer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

#include "kestrel_platform.h"

namespace proc {

namespace {

constexpr std::size_t kFirstCapacity = 64 * 1024;
// Copy-out granule: large enough to keep memcpy efficient, small enough
// that the overlap of source and destination stays negligible.
constexpr std::size_t kHandOverSlice = 1024 * 1024;

// Huge pages cut the page faults of a large capture by a factor of 512,
// which dominate its cost otherwise. Only whole huge pages inside the range
// are advised (the range may belong to malloc); where the kernel offers no
// huge pages this changes nothing.
void advise_huge_pages([[maybe_unused]] char* start, [[maybe_unused]] std::size_t size) {
#if KESTREL_HAVE_MADV_HUGEPAGE
  constexpr std::uintptr_t kHuge = 2 * 1024 * 1024;
  const auto begin = (reinterpret_cast<std::uintptr_t>(start) + kHuge - 1) & ~(kHuge - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(start) + size) & ~(kHuge - 1);
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#endif
}

char* map_anonymous(std::size_t size, void* hint = nullptr) {
  void* p = mmap(hint, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : static_cast<char*>(p);
}

// `base`'s mapping of `old_size` bytes, the first `used` of them held,
// grown to `new_size`, moved if need be; nullptr (the old mapping kept)
// when memory is exhausted.
char* grow_mapping(char* base, std::size_t old_size, [[maybe_unused]] std::size_t used,
                   std::size_t new_size) {
#if KESTREL_HAVE_MREMAP
  void* p = mremap(base, old_size, new_size, MREMAP_MAYMOVE);
  return p == MAP_FAILED ? nullptr : static_cast<char*>(p);
#else
  // The addresses right after it, if free, extend it in place: the hint is
  // only taken where nothing is mapped, so nothing of anyone's is touched.
  char* const after = base + old_size;
  if (char* more = map_anonymous(new_size - old_size, after); more == after) return base;
  else if (more != nullptr) munmap(more, new_size - old_size);
  char* moved = map_anonymous(new_size);
  if (moved == nullptr) return nullptr;
  // Each source slice goes as soon as it is copied (both are whole pages),
  // so the copy needs little more memory than the bytes themselves. Only
  // the bytes held are copied: the growth room was never touched, and
  // copying it would fault in every page of it (a few bytes of output in a
  // mapping grown for a whole pipe's worth cost hundreds of page faults).
  for (std::size_t done = 0; done < old_size;) {
    const std::size_t slice = std::min(kHandOverSlice, old_size - done);
    if (done < used) std::memcpy(moved + done, base + done, std::min(slice, used - done));
    munmap(base + done, slice);
    done += slice;
  }
  return moved;
#endif
}

}  // namespace

PageBuffer::~PageBuffer() { release(); }

PageBuffer::PageBuffer(PageBuffer&& other) noexcept
    : base_(std::exchange(other.base_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      unmapped_(std::exchange(other.unmapped_, 0)) {}

PageBuffer& PageBuffer::operator=(PageBuffer&& other) noexcept {
  if (this != &other) {
    release();
    base_ = std::exchange(other.base_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    unmapped_ = std::exchange(other.unmapped_, 0);
  }
  return *this;
}

void PageBuffer::release() {
  if (base_ != nullptr && capacity_ > unmapped_) munmap(base_ + unmapped_, capacity_ - unmapped_);
  base_ = nullptr;
  size_ = 0;
  capacity_ = 0;
  unmapped_ = 0;
}

std::span<char> PageBuffer::spare(std::size_t n) {
  if (capacity_ - size_ < n) {
    std::size_t wanted = std::max(capacity_ * 2, kFirstCapacity);
    while (wanted - size_ < n) wanted *= 2;
    char* grown = base_ == nullptr ? map_anonymous(wanted) : grow_mapping(base_, capacity_, size_, wanted);
    if (grown == nullptr) return {};
    base_ = grown;
    capacity_ = wanted;
    advise_huge_pages(base_, capacity_);
  }
  return {base_ + size_, capacity_ - size_};
}

void PageBuffer::commit(std::size_t n) { size_ += std::min(n, capacity_ - size_); }

void PageBuffer::shrink_to_fit() {
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  const std::size_t fitted = (size_ + page - 1) / page * page;
  if (base_ == nullptr || fitted >= capacity_) return;
  if (fitted == 0) {
    release();
    return;
  }
  // Unmapping the tail cannot fail for want of memory.
  if (munmap(base_ + fitted, capacity_ - fitted) == 0) capacity_ = fitted;
}

std::expected<std::string, int> PageBuffer::take() {
  const std::size_t total = size_;
  // Up to half the mapping may be unused growth room; it goes before the
  // string is allocated, or the two together would need three times the
  // output in address space.
  shrink_to_fit();
  std::string out;
  try {
    // The space offered may exceed `total` (libstdc++ 12 passes the grown
    // capacity), so the count we copy and return is ours, not the callback's.
    out.resize_and_overwrite(total, [this, total](char* dest, std::size_t) {
      advise_huge_pages(dest, total);
      for (std::size_t done = 0; done < total;) {
        const std::size_t slice = std::min(kHandOverSlice, total - done);
        std::memcpy(dest + done, base_ + done, slice);
        // A full slice starts and ends on a page boundary (the mapping is
        // page-aligned, the slice a whole number of pages), so it can be
        // unmapped at once: memory and address space both go back.
        if (slice == kHandOverSlice && munmap(base_ + done, slice) == 0) unmapped_ = done + slice;
        done += slice;
      }
      return total;
    });
  } catch (const std::bad_alloc&) {
    return std::unexpected(ENOMEM);
  }
  release();  // what is left
  return out;
}

}  // namespace proc
