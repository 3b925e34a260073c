// Random mutations of valid allocator sections and block lists: every load
// ends in success or in one of the allocator's own errors, never in an access
// outside the stream or the pools (the sanitizer build checks that; streams
// and block tables sit in allocations of exactly their size), and every block
// address decoded from a loaded table lies inside the pool it names.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <random>
#include <stdexcept>

#include "tests/engine/graph/graph_fixtures.h"
#include "tests/support/fuzz_limits.h"
#include "tests/support/graph_fuzz.h"
#include "tests/support/log_capture.h"

namespace graph_test {
namespace fuzz_test {
namespace {

using zp_test::AllocPool;
using zp_test::BlockList;
using zp_test::GraphWriter;

constexpr uint32_t kSentinel = 0xDEADBEEFu;

struct FuzzTest : AllocTest {
  // Seed and iteration count: ZP_FUZZ_SEED, ZP_FUZZ_ITERATIONS (graph_fuzz.h).
  zp_test::FuzzPlan plan = zp_test::fuzz_plan(12345, 3000);
  std::mt19937 rng{plan.seed};
  uint32_t pick(uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng); }

  std::vector<AllocPool> random_pools(bool& const_extents) {
    std::vector<AllocPool> p{{2048u * (1 + pick(16)), 2048, kTcm, {}}};
    unsigned n = 1 + pick(6);
    uint32_t flag_choices[] = {0, 0, 0, fa::kPoolMcShared, fa::kPoolPairFirst, fa::kPoolPairSecond,
                               fa::kPoolReplaceable, fa::kPoolPersistent};
    for (unsigned i = 0; i < n; ++i) {
      uint32_t cls = std::vector<uint32_t>{kDdr, kSpill, kWeights, kWeights}[pick(4)];
      AllocPool q{256u * pick(33), 1u << pick(13), cls | flag_choices[pick(8)], {}};
      if (cls == kWeights) q.data.assign(q.size, static_cast<uint8_t>(pick(256)));
      p.push_back(q);
    }
    const_extents = pick(3) == 0;
    return p;
  }

  // A valid stream: the section, block lists for every pool, and (with const
  // extents) a weight image at the end.
  std::vector<uint8_t> random_stream(bool& const_extents, uint32_t& posn) {
    std::vector<AllocPool> p = random_pools(const_extents);
    GraphWriter w;
    w.allocator_section(pick(2) ? 0 : 4096, p, !const_extents);
    posn = 0;
    if (const_extents) {
      zp_test::CeDescriptor d;
      uint32_t units = 0;
      for (size_t i = 1; i < p.size(); ++i) {
        if ((p[i].flags & 0xFF) != kWeights) continue;
        d.mempools.push_back({static_cast<uint32_t>(i + 1), 1, units, p[i].size / 64});
        units += p[i].size / 64;
      }
      d.extents.push_back({8, 0, 4, units});
      if (d.mempools.empty()) d.extents.clear();
      posn = static_cast<uint32_t>(w.word_count());
      std::vector<uint32_t> words = zp_test::const_extent_words(d);
      words.resize(std::max<size_t>(words.size(), 64), 0);
      w.words(words);
      for (uint32_t i = 0; i < units * 16; ++i) w.word(pick(0xFFFFFFFFu));
    }
    return w.bytes();
  }

  void mutate(std::vector<uint8_t>& bytes) {
    unsigned words = static_cast<unsigned>(bytes.size() / 4);
    unsigned count = 1 + pick(3);
    for (unsigned i = 0; i < count; ++i) {
      unsigned at = pick(std::min(words, 40u));
      uint32_t w;
      std::memcpy(&w, &bytes[4 * at], 4);
      switch (pick(4)) {
        case 0: w ^= 1u << pick(32); break;
        case 1: w = pick(0xFFFFFFFFu); break;
        case 2: w += pick(3) - 1; break;
        default: {
          // The boundary values (2^62 by its high word), and two that pass pool sizes.
          const uint32_t v[] = {0, 1, 0x80000000u, 0xFFFFFFFFu, 0x40000000u, 0x4000000, 0x10000};
          w = v[pick(7)];
          break;
        }
      }
      std::memcpy(&bytes[4 * at], &w, 4);
    }
    if (pick(8) == 0) bytes.resize(4 * pick(words + 1));
  }

  // Loads; true when the table was built. Only the allocator's own failures may end a load.
  bool try_load(std::vector<uint8_t> const& bytes, bool const_extents, uint32_t posn) {
    g = std::make_unique<Graph>(7);
    alloc().set_tcm_pool(vtcm(), kVtcmSize);
    g->options.deser_share_spill_fill = pick(4) == 0;
    g->options.combine_weight_spill_fill_trevo_apertures = pick(4) == 0;
    LoadArgs args;
    args.const_extents = const_extents;
    args.const_extent_posn = posn;
    try {
      return load(bytes, args) == 0 && error().empty();
    } catch (std::length_error const&) {
    } catch (std::out_of_range const&) {
    } catch (std::bad_alloc const&) {
    } catch (std::runtime_error const&) {
    }
    return false;
  }

  // Every decoded entry is a null or marker entry, or its whole block lies
  // inside a pool (its first byte, when the block size is not given).
  void check_blocks(std::vector<uint32_t> const& words, unsigned n) {
    auto d = block_reader(words);
    std::unique_ptr<void const*[]> out(new void const*[n]);
    for (unsigned i = 0; i < n; ++i) out[i] = reinterpret_cast<void const*>(kSentinel);
    unsigned block_bytes = std::vector<unsigned>{0, 64, 256, 2048}[pick(4)];
    try {
      alloc().deserialize_blocks(*d, out.get(), n, block_bytes);
    } catch (std::length_error const&) {
    } catch (std::out_of_range const&) {
    }
    for (unsigned i = 0; i < n; ++i) {
      uint32_t v = addr32(out[i]);
      if (v == kSentinel || v == 0 || v == 2) continue;
      bool inside = false;
      for (fa::PoolDesc const& p : pools()) {
        uint32_t base = p.tag > 16 ? p.tag : addr32(p.address) + p.tag;
        if (v >= base && uint64_t{v - base} + std::max(block_bytes, 1u) <= p.size) inside = true;
      }
      ASSERT_TRUE(inside) << "entry " << i << " = 0x" << std::hex << v << " of a block of " << std::dec << block_bytes;
    }
  }

  std::vector<uint32_t> random_blocks(unsigned& n) {
    BlockList b;
    unsigned pools_n = static_cast<unsigned>(pools().size());
    n = 0;
    for (unsigned k = 0, parts = 1 + pick(6); k < parts; ++k) {
      switch (pick(7)) {
        case 0: b.short_select(1 + pick(pools_n), 256 * pick(64)); n += 1; break;
        case 1: b.long_select(1 + pick(pools_n), 2 * pick(8192)); n += 1; break;
        case 2: b.offset(2 * pick(4096)); n += 1; break;
        case 3: b.markers(1 + pick(20)); n += 20; break;
        case 4: b.stride_run(3 + pick(12), 64 * (static_cast<int32_t>(pick(9)) - 4)); n += 15; break;
        case 5: {
          std::vector<uint32_t> f(zp_test::vtcm_list_capacity(pick(4)));
          for (uint32_t& x : f) x = pick(32);
          b.vtcm_list(f);
          n += static_cast<unsigned>(f.size());
          break;
        }
        default: {
          std::vector<uint16_t> v(3 + 2 * pick(4));
          for (uint16_t& x : v) x = static_cast<uint16_t>(pick(64));
          b.halfword_group(1 + pick(7), v, pick(2) == 0, 256 * pick(8));
          n += static_cast<unsigned>(v.size());
          break;
        }
      }
    }
    std::vector<uint32_t> words = b.words();
    for (unsigned m = pick(3); m > 0; --m) words[pick(static_cast<uint32_t>(words.size()))] ^= 1u << pick(32);
    n = 1 + pick(n + 4);
    return words;
  }
};

TEST_F(FuzzTest, MutatedSectionsEndInTheirOwnErrors) {
  zp_test::LogCapture quiet(-1);
  unsigned loaded = 0;
  for (uint64_t iter = 0; iter < plan.iterations; ++iter) {
    // A pool is the size its section says: a refused allocation ends the load in bad_alloc.
    zp_test::FuzzInputScope bound("the load", iter, true);
    bool ce = false;
    uint32_t posn = 0;
    std::vector<uint8_t> bytes = random_stream(ce, posn);
    if (iter % 4 != 0) mutate(bytes);
    if (try_load(bytes, ce, posn)) {
      ++loaded;
      for (int j = 0; j < 8; ++j) {
        unsigned n = 0;
        std::vector<uint32_t> words = random_blocks(n);
        check_blocks(words, n);
        if (HasFatalFailure()) return;
      }
    }
    quiet.clear();
  }
  // Unmutated streams load; many mutated ones still do.
  EXPECT_GT(loaded, plan.scaled(750));
}

TEST_F(FuzzTest, RandomBlockWordsStayInsideThePools) {
  GraphWriter w;
  w.allocator_section(0, with_tcm({{8192, 256, kDdr, {}}, {512, 256, kWeights, {1}}, {4096, 4096, kSpill, {}}}, 16384));
  ASSERT_EQ(load(w), 0);
  zp_test::LogCapture quiet(-1);
  for (uint64_t iter = 0, n = plan.scaled(20000); iter < n; ++iter) {
    zp_test::FuzzInputScope bound("the load", iter);
    std::vector<uint32_t> words(1 + pick(12));
    for (uint32_t& x : words) {
      x = pick(0xFFFFFFFFu);
      // Small pool ids and offsets make the forms that follow a select likely.
      if (pick(2)) x = (x & 0x3F0FFFFF) | (pick(5) << 22);
    }
    check_blocks(words, 1 + pick(40));
    if (HasFatalFailure()) return;
    quiet.clear();
  }
}

}  // namespace
}  // namespace fuzz_test
}  // namespace graph_test
