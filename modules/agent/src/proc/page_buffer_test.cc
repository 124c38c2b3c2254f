#include "proc/page_buffer.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

namespace proc {
namespace {

// Fills `buf` with `total` bytes in reads of `chunk`, as the reader does.
void fill(PageBuffer& buf, std::size_t total, std::size_t chunk) {
  for (std::size_t done = 0; done < total;) {
    const std::span<char> space = buf.spare(chunk);
    ASSERT_FALSE(space.empty());
    const std::size_t n = std::min({chunk, space.size(), total - done});
    for (std::size_t i = 0; i < n; ++i) space[i] = static_cast<char>('a' + (done + i) % 23);
    buf.commit(n);
    done += n;
  }
}

// Growing (in place, moved, or copied where there is no mremap) and the
// hand-over keep every byte in order.
TEST(PageBuffer, GrowthAndHandOverKeepEveryByte) {
  for (const std::size_t total : {std::size_t{0}, std::size_t{1}, std::size_t{65536},
                                  std::size_t{3 << 20} + 17}) {
    SCOPED_TRACE(total);
    PageBuffer buf;
    fill(buf, total, 4093);
    EXPECT_EQ(buf.size(), total);
    auto text = buf.take();
    ASSERT_TRUE(text);
    ASSERT_EQ(text->size(), total);
    for (std::size_t i = 0; i < total; ++i) {
      if ((*text)[i] != static_cast<char>('a' + i % 23)) FAIL() << "byte " << i;
    }
    EXPECT_EQ(buf.size(), 0u);
  }
}

long minor_faults() {
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  return r.ru_minflt;
}

// A mapping grown for a whole pipe's worth that holds a few bytes: growing
// it again touches those bytes, not the room that was never written
// (copied, where there is no mremap, each page of it would be faulted in).
TEST(PageBuffer, GrowthTouchesOnlyTheBytesHeld) {
  PageBuffer buf;
  ASSERT_FALSE(buf.spare(4 << 20).empty());
  std::memcpy(buf.spare(3).data(), "hi\n", 3);
  buf.commit(3);
  const std::size_t room = buf.spare(1).size();
  const long before = minor_faults();
  ASSERT_FALSE(buf.spare(room + 1).empty());
  const long faults = minor_faults() - before;
  EXPECT_LT(faults, 64) << "a growth over " << room << " bytes of room";
  auto text = buf.take();
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "hi\n");
}

// The hand-over unmaps the buffer slice by slice; whatever another thread
// maps meanwhile may land in those holes, and must survive the end of the
// hand-over.
TEST(PageBuffer, HandOverLeavesMappingsMadeMeanwhileAlone) {
  constexpr std::size_t kTheirs = 1 << 20;
  std::vector<char*> theirs;
  for (int round = 0; round < 10; ++round) {
    PageBuffer buf;
    fill(buf, std::size_t{64} << 20, std::size_t{1} << 20);
    std::atomic<bool> done{false};
    std::thread mapper([&] {
      while (!done.load() && theirs.size() < 4000) {
        void* p = mmap(nullptr, kTheirs, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) break;
        static_cast<char*>(p)[0] = 1;
        theirs.push_back(static_cast<char*>(p));
      }
    });
    auto text = buf.take();
    done.store(true);
    mapper.join();
    ASSERT_TRUE(text);
  }
  std::size_t lost = 0;
  for (char* p : theirs) {
    // msync fails with ENOMEM on a range that is no longer mapped.
    if (msync(p, kTheirs, MS_ASYNC) != 0 && errno == ENOMEM) ++lost;
    else munmap(p, kTheirs);
  }
  EXPECT_EQ(lost, 0u) << "of " << theirs.size() << " mappings made during hand-overs";
}

}  // namespace
}  // namespace proc
