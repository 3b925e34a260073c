// The window copy with padding against an element-by-element model, with
// canaries around the output: every strategy (repack, gather, general plan
// with and without depth padding, windows that miss the input).
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <vector>

#include "slice_pad_copy.h"
#include "tests/kernels/canary.h"

namespace slice_pad_copy_test {
namespace {

using kernels_test::CanaryBuffer;
using kernels_test::SourceBuffer;

// One call of the window copy: es is the element size in bytes, and the arrays run batch, row,
// column, depth. Output index i on an axis reads input index i + q - p, so q moves the window's
// origin into the input and p puts padding ahead of it; o is the output extent, trailing padding
// included.
struct Case {
  const char* what;
  uint32_t es;
  uint32_t in[4];
  uint32_t p[4], q[4], o[4];
};

// Bytes kept on each side of the output inside the canary buffer, so a write just outside the
// window lands in memory that is compared too.
constexpr size_t kGuard = 256;

// The input byte offsets the window covers, each once.
std::vector<size_t> window_bytes(Case const& c) {
  std::vector<size_t> v;
  for (uint32_t b = 0; b < c.o[0]; ++b)
    for (uint32_t h = 0; h < c.o[1]; ++h)
      for (uint32_t w = 0; w < c.o[2]; ++w)
        for (uint32_t d = 0; d < c.o[3]; ++d) {
          // Widened to 64 bits before the subtraction, because leading padding makes the index
          // negative and 32-bit unsigned arithmetic would wrap. With p = 2, q = 0 and an input
          // extent of 3, outputs 0 to 7 give -2 to 5, and only outputs 2 to 4 are inside.
          const int64_t x[4] = {int64_t{b} + c.q[0] - c.p[0], int64_t{h} + c.q[1] - c.p[1],
                                int64_t{w} + c.q[2] - c.p[2], int64_t{d} + c.q[3] - c.p[3]};
          bool inside = true;
          for (int i = 0; i < 4; ++i) inside = inside && x[i] >= 0 && x[i] < int64_t{c.in[i]};
          if (!inside) continue;
          // Row-major with depth running fastest, scaled to bytes; reached only once all four
          // indices are in range.
          const size_t at = (((x[0] * c.in[1] + x[1]) * c.in[2] + x[2]) * c.in[3] + x[3]) * c.es;
          for (uint32_t j = 0; j < c.es; ++j) v.push_back(at + j);
        }
  return v;
}

// Input bytes in whole pages, ending at a page end, between inaccessible
// pages; every page of the input without a window byte is made inaccessible
// too, so a read outside the window's pages ends the test.
class GuardedInput {
 public:
  // The bytes are written while every page is still accessible; protection has to come last, or
  // the fill itself would fault.
  GuardedInput(Case const& c, uint32_t seed) {
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    size_ = size_t{c.es} * c.in[0] * c.in[1] * c.in[2] * c.in[3];
    pages_ = (size_ + page - 1) / page;
    // Two pages more than the input needs: one ahead of it and one behind.
    total_ = (pages_ + 2) * page;
    base_ = static_cast<uint8_t*>(mmap(nullptr, total_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    // The last input byte touches the trailing guard page, so reading one byte too far faults. Any
    // slack is at the front: 2048 bytes in a 4096-byte page start 2048 bytes into that page, and
    // the slack before them stays readable if the page is used.
    data_ = base_ + page + pages_ * page - size_;
    std::mt19937 rng(seed);
    for (size_t i = 0; i < size_; ++i) data_[i] = static_cast<uint8_t>(rng());
    std::vector<bool> used(pages_, false);
    // Dividing the offset from base_ counts the leading guard page as 0, hence the -1 to get an
    // index into the input's own pages.
    for (size_t at : window_bytes(c)) used[(data_ + at - base_) / page - 1] = true;
    mprotect(base_, page, PROT_NONE);
    mprotect(base_ + (pages_ + 1) * page, page, PROT_NONE);
    // Only input pages are counted here, not the two guards. For 3 batches of 16384 bytes and
    // 4096-byte pages, a window on batch 1 uses pages 4 to 7 of 12 and leaves 8 protected.
    for (size_t k = 0; k < pages_; ++k)
      if (!used[k]) {
        mprotect(base_ + (k + 1) * page, page, PROT_NONE);
        ++protected_;
      }
  }
  ~GuardedInput() { munmap(base_, total_); }
  uint8_t const* data() const { return data_; }
  size_t protected_pages() const { return protected_; }

 private:
  size_t size_, pages_, total_, protected_ = 0;
  uint8_t* base_;
  uint8_t* data_;
};

// Builds the expected output one element at a time, runs the copy once and compares. With guarded
// set, the input is that memory and must hold the full input extent of c; otherwise it is
// generated from seed.
void check(Case const& c, uint32_t seed, uint8_t const* guarded = nullptr) {
  SCOPED_TRACE(c.what);
  const uint32_t es = c.es;
  const size_t in_bytes = size_t{es} * c.in[0] * c.in[1] * c.in[2] * c.in[3];
  const size_t out_bytes = size_t{es} * c.o[0] * c.o[1] * c.o[2] * c.o[3];
  SourceBuffer buffered(guarded != nullptr ? 0 : in_bytes, 0, seed);
  // Gives both input sources the same data() call, so the model and the copy below read the same
  // bytes.
  struct {
    uint8_t const* p;
    uint8_t const* data() const { return p; }
  } src{guarded != nullptr ? guarded : buffered.data()};
  CanaryBuffer dst(out_bytes + 2 * kGuard, seed + 1);
  // The 1- and 2-byte patterns repeat across the word, so copying its first es bytes gives the
  // same element in either byte order.
  const uint32_t fill = es == 1 ? 0x5B5B5B5Bu : es == 2 ? 0xBEEFBEEFu : 0x12345678u;
  uint8_t* want = dst.expected() + kGuard;
  // Byte offset into the output, advanced for padding elements as well as copied ones.
  size_t k = 0;
  for (uint32_t b = 0; b < c.o[0]; ++b)
    for (uint32_t h = 0; h < c.o[1]; ++h)
      for (uint32_t w = 0; w < c.o[2]; ++w)
        for (uint32_t d = 0; d < c.o[3]; ++d, k += es) {
          const int64_t x[4] = {int64_t{b} + c.q[0] - c.p[0], int64_t{h} + c.q[1] - c.p[1],
                                int64_t{w} + c.q[2] - c.p[2], int64_t{d} + c.q[3] - c.p[3]};
          bool inside = true;
          for (int i = 0; i < 4; ++i) inside = inside && x[i] >= 0 && x[i] < int64_t{c.in[i]};
          if (inside) {
            const size_t at = (((x[0] * c.in[1] + x[1]) * c.in[2] + x[2]) * c.in[3] + x[3]) * es;
            // Reads the input only for elements inside the window, so the model itself never
            // touches a page GuardedInput has protected.
            std::memcpy(want + k, src.data() + at, es);
          } else {
            std::memcpy(want + k, &fill, es);
          }
        }
  const slice_pad_params prm{es, fill, dst.data() + kGuard, src.data(), c.in[0], c.in[1], c.in[2], c.in[3]};
  // Success is expected for an empty output too; then the loops above wrote nothing and only the
  // guard bytes are left to compare.
  EXPECT_EQ(slice_pad_copy_4d(prm, c.p, c.q, c.o), 0);
  EXPECT_MATCHES_REFERENCE(dst, c.what);
}

TEST(SlicePadCopy, EveryStrategyEqualsTheElementModel) {
  // Some cases differ only in how the window is described: a depth pad of 1 with an origin of 1
  // cancels out, so output d still reads input d and only the fourth channel is fill. A batch
  // origin of 2 on a batch extent of 2 makes the whole output fill.
  const Case cases[] = {
      {"plain copy", 1, {2, 5, 7, 9}, {0, 0, 0, 0}, {0, 0, 0, 0}, {2, 5, 7, 9}},
      {"plain copy, 16-bit", 2, {1, 3, 4, 33}, {0, 0, 0, 0}, {0, 0, 0, 0}, {1, 3, 4, 33}},
      {"rgba to rgb", 1, {1, 6, 11, 4}, {0, 0, 0, 0}, {0, 0, 0, 0}, {1, 6, 11, 3}},
      {"rgb to rgba", 1, {2, 5, 9, 3}, {0, 0, 0, 0}, {0, 0, 0, 0}, {2, 5, 9, 4}},
      {"4 to 5 is no repack: the plan pads the depth", 1, {1, 3, 5, 4}, {0, 0, 0, 0}, {0, 0, 0, 0}, {1, 3, 5, 5}},
      {"3 to 4 with a depth origin is no repack", 1, {1, 2, 3, 3}, {0, 0, 0, 1}, {0, 0, 0, 1}, {1, 2, 3, 4}},
      {"16-bit depth gather at 2", 2, {1, 4, 5, 8}, {0, 0, 0, 0}, {0, 0, 0, 2}, {1, 4, 5, 4}},
      {"two pad rows each side", 1, {2, 5, 6, 16}, {0, 2, 0, 0}, {0, 0, 0, 0}, {2, 9, 6, 16}},
      {"one leading pad element per pixel", 2, {1, 3, 4, 7}, {0, 0, 0, 1}, {0, 0, 0, 0}, {1, 3, 4, 8}},
      {"window after the input in batch", 1, {2, 3, 3, 4}, {0, 0, 0, 0}, {2, 0, 0, 0}, {1, 3, 3, 4}},
      {"window before the input in batch", 4, {2, 3, 3, 4}, {3, 0, 0, 0}, {0, 0, 0, 0}, {2, 3, 3, 4}},
      {"slice in all four", 1, {3, 9, 10, 40}, {0, 0, 0, 0}, {1, 3, 5, 4}, {2, 4, 3, 20}},
      {"slice in all four, 32-bit", 4, {2, 6, 7, 9}, {0, 0, 0, 0}, {1, 2, 3, 1}, {1, 3, 2, 5}},
      {"column margins both sides", 2, {1, 4, 3, 5}, {0, 1, 2, 0}, {0, 0, 0, 0}, {1, 6, 8, 5}},
      {"pixels of more than 256 valid bytes, depth sliced", 1, {1, 3, 4, 300}, {0, 0, 0, 0}, {0, 1, 1, 3},
       {1, 2, 2, 290}},
      {"depth padded both sides", 1, {1, 2, 3, 5}, {0, 0, 1, 2}, {0, 0, 0, 0}, {1, 2, 5, 9}},
      {"batch-wide slice of whole planes", 2, {4, 3, 5, 6}, {0, 0, 0, 0}, {1, 0, 0, 0}, {2, 3, 5, 6}},
      {"depth window missing the input", 1, {1, 2, 2, 4}, {0, 0, 0, 0}, {0, 0, 0, 6}, {1, 2, 2, 3}},
      {"empty output", 1, {1, 2, 2, 4}, {0, 0, 0, 0}, {0, 0, 0, 0}, {1, 0, 2, 4}},
  };
  uint32_t seed = 1;
  for (auto const& c : cases) check(c, seed++);
}

TEST(SlicePadCopy, RandomWindowsEqualTheElementModel) {
  std::mt19937 rng(4242);
  for (int n = 0; n < 300; ++n) {
    Case c{"random", 1u << (rng() % 3), {}, {}, {}, {}};
    // Input and output extents start at 1, so no window is empty, but one can miss the input:
    // extent 1 with origin 3 and no padding has no valid index. Depth ranges up to 70, to give
    // rows of varied length.
    for (int i = 0; i < 4; ++i) {
      c.in[i] = 1 + rng() % (i == 3 ? 70 : 6);
      c.p[i] = rng() % 3;
      c.q[i] = rng() % 4;
      c.o[i] = 1 + rng() % (i == 3 ? 70 : 7);
    }
    check(c, 100 + n);
    // Stops at the first failing window, so the log isn't flooded by the rest of the 300.
    if (HasFailure()) break;
  }
}

TEST(SlicePadCopy, EveryStrategyReadsOnlyTheWindowsPages) {
  const Case cases[] = {
      {"rgba to rgb", 1, {1, 8, 64, 4}, {0, 0, 0, 0}, {0, 0, 0, 0}, {1, 8, 64, 3}},
      {"rgb to rgba", 1, {1, 8, 128, 3}, {0, 0, 0, 0}, {0, 0, 0, 0}, {1, 8, 128, 4}},
      {"no repack for 4 to 2: the gather", 1, {1, 8, 64, 4}, {0, 0, 0, 0}, {0, 0, 0, 0}, {1, 8, 64, 2}},
      {"depth gather from 8 KiB pixels", 2, {1, 2, 3, 4096}, {0, 0, 0, 0}, {0, 0, 0, 2100}, {1, 2, 3, 1000}},
      {"plain copy of one batch of three", 1, {3, 4, 64, 64}, {0, 0, 0, 0}, {1, 0, 0, 0}, {1, 4, 64, 64}},
      {"2-D copy of a column range", 1, {1, 3, 16, 512}, {0, 0, 0, 0}, {0, 0, 8, 0}, {1, 3, 4, 512}},
      {"3-D copy of a depth range", 1, {1, 3, 4, 4096}, {0, 0, 0, 0}, {0, 1, 1, 2048}, {1, 2, 2, 200}},
      {"row by row, leading and trailing depth pads", 2, {1, 3, 4, 2048}, {0, 1, 0, 0}, {0, 0, 2, 1000},
       {1, 4, 2, 1100}},
      {"rows of the second batch only", 4, {2, 8, 8, 64}, {0, 0, 0, 0}, {1, 6, 0, 0}, {1, 2, 8, 64}},
  };
  uint32_t seed = 500;
  for (auto const& c : cases) {
    // Made afresh for each case, since the protected pages depend on its window, and it must
    // outlive the check that reads from it.
    GuardedInput in(c, seed);
    check(c, seed++, in.data());
    // Makes sure these cases really had a forbidden page; without one, a stray read inside the
    // input would go unnoticed. The cases left out start at the origin on these axes and touch
    // every pixel, so they may have no page to protect.
    if (c.q[0] != 0 || c.q[2] != 0 || c.q[3] != 0) {
      EXPECT_GT(in.protected_pages(), 0u) << c.what;
    }
  }
}

}  // namespace
}  // namespace slice_pad_copy_test
