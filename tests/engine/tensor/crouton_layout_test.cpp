/*
 * Checks how eleven block layouts address, allocate, copy, compare and read tensors, against a
 * geometry written out here a second time. The RefLayout constants and the ref_ functions turn
 * padded coordinates into a block number and an element offset, and the check_ templates run one
 * layout type against them or against numbers given by the caller. Tensors are built either from
 * an OutputDef, which leaves their block pointers null until a test fills them, or from stream
 * bytes written in the order interface, shape, block table. A Graph is declared before the tensors
 * that use it, and random cases draw from fixed seeds.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>

#include "engine/tensor/crouton_layouts.h"
#include "engine/tensor/tensor_types.h"
#include "kernels/include/sarn_conventions.h"
#include "tests/engine/tensor/tensor_fixtures.h"
#include "tests/support/graph_writer.h"
#include "tests/support/tensor_writer.h"

namespace crouton_layout_test {
namespace {

using tensor_test::EnumeratedBlocks;
using tensor_test::Reader;
using tensor_test::TestAllocator;
using tensor_test::TestTensor;
using zp_test::BlockRef;
using zp_test::GraphWriter;
using zp_test::runtime_error_text;
using zp_test::ShapeDim;

template <class L>
using Tensor4 = tensor_test::QuantTensor<L>;

// The sizes become max_sizes unpadded; rounding up to whole blocks is left to the tensor. The zero
// offset of 3 and the step of 0.25 are read back by later tests, so changing them here breaks
// those expectations.
OutputDef def_of(std::array<uint32_t, 4> sizes, DType dt = DType::QUInt8) {
  OutputDef d{};
  d.rank = 4;
  d.dtype = dt;
  for (unsigned i = 0; i < 4; ++i) d.max_sizes[i] = sizes[i];
  d.zero_offset = 3;
  d.stepsize = 0.25f;
  return d;
}

// The geometry tables of the layouts, written out one by one: block extents,
// the element offset inside a block, and whether the block spans the depth.
struct RefLayout {
  char const* name;
  // S is the bytes per element, bh and bw the rows and columns of one block. A block is 32
  // elements deep unless deep is set; then it takes in the whole padded depth, and its size varies
  // with the tensor.
  unsigned S, bh, bw;
  bool deep;
  // Counts elements, not bytes, so users multiply by S. It takes coordinates that already include
  // the pads and reduces them to the block itself. The lambdas below capture nothing, which lets
  // them convert to this plain function pointer inside a constexpr object.
  uint32_t (*offset)(uint32_t h, uint32_t w, uint32_t d);
  unsigned tile_bits;
};

// Depth runs fastest, then columns, then rows: 32 neighbours in depth lie together, a row takes 8
// * 32 = 256 elements and the block 2048.
constexpr RefLayout kCrouton8{"Crouton_8", 1, 8, 8, false,
                              [](uint32_t h, uint32_t w, uint32_t d) { return (h % 8) * 256 + (w % 8) * 32 + d % 32; },
                              0x31};
// Four columns are interleaved at each depth, and two such groups make a row. Row 0, column 5,
// depth 2 gives 128 + 2 * 4 + 1 = 137.
constexpr RefLayout kCrouton4x1{
    "Crouton4x1_8", 1, 8, 8, false,
    [](uint32_t h, uint32_t w, uint32_t d) { return (h % 8) * 256 + ((w / 4) % 2) * 128 + (d % 32) * 4 + w % 4; },
    0x31};
// A 2 x 2 patch of rows and columns lies together at each depth, so a pair of rows takes 512
// elements. Row 3, column 2, depth 1 gives 512 + 128 + 4 + 2 + 0 = 646.
constexpr RefLayout kCrouton2x2{"Crouton2x2_8", 1, 8, 8, false,
                                [](uint32_t h, uint32_t w, uint32_t d) {
                                  return ((h / 2) % 4) * 512 + ((w / 2) % 4) * 128 + (d % 32) * 4 + (h % 2) * 2 +
                                         w % 2;
                                },
                                0};
// The same order as Crouton_8 over another box: two rows of 32 columns, 1024 elements a row, again
// 2048 in all.
constexpr RefLayout kWide8{"WideCrouton_8", 1, 2, 32, false,
                           [](uint32_t h, uint32_t w, uint32_t d) { return (h % 2) * 1024 + (w % 32) * 32 + d % 32; },
                           0};
// The block has just two rows, so the row only picks a place inside the 2 x 2 patch and has no
// larger stride of its own.
constexpr RefLayout kWide2x2{
    "WideCrouton2x2_8", 1, 2, 32, false,
    [](uint32_t h, uint32_t w, uint32_t d) { return ((w / 2) % 16) * 128 + (d % 32) * 4 + (h % 2) * 2 + w % 2; }, 0};
// Two columns are interleaved at each depth, and a row holds two such pairs of 64 elements. The
// block is 8 * 4 * 32 = 1024 elements, or 2048 bytes.
constexpr RefLayout kCrouton16{
    "Crouton_16", 2, 8, 4, false,
    [](uint32_t h, uint32_t w, uint32_t d) { return (h % 8) * 128 + ((w / 2) % 2) * 64 + (d % 32) * 2 + w % 2; },
    0x32};
// The row is unnamed because a block holds a single row: it selects the block and never the place
// inside it.
constexpr RefLayout kH1Wide16{"H1WideCrouton_16", 2, 1, 32, false,
                              [](uint32_t, uint32_t w, uint32_t d) { return ((w / 2) % 16) * 64 + (d % 32) * 2 + w % 2; },
                              0};
// Each 32-deep chunk takes 4 columns * 32 = 128 elements, and the chunks of the whole depth follow
// one another in the same block. Depth is therefore not reduced modulo the block, unlike in the
// layouts that are not deep.
constexpr RefLayout kDeepAR4{
    "Crouton_16_DeepAR4", 2, 1, 4, true,
    [](uint32_t, uint32_t w, uint32_t d) { return (d / 32) * 128 + ((w / 2) % 2) * 64 + (d % 32) * 2 + w % 2; }, 0};
// As for DeepAR4 with twice the columns, so a chunk takes 256 elements and the column pair is
// taken modulo 4 rather than 2.
constexpr RefLayout kDeepAR8{
    "Crouton_16_DeepAR8", 2, 1, 8, true,
    [](uint32_t, uint32_t w, uint32_t d) { return (d / 32) * 256 + ((w / 2) % 4) * 64 + (d % 32) * 2 + w % 2; }, 0};
// Elements of four bytes leave room for two columns: 8 * 2 * 32 = 512 elements fill 2048 bytes.
constexpr RefLayout kCrouton32{"Crouton_32", 4, 8, 2, false,
                               [](uint32_t h, uint32_t w, uint32_t d) { return (h % 8) * 64 + (w % 2) * 32 + d % 32; },
                               0x34};
constexpr RefLayout kWide32{"WideCrouton_32", 4, 2, 8, false,
                            [](uint32_t h, uint32_t w, uint32_t d) { return (h % 2) * 256 + (w % 8) * 32 + d % 32; },
                            0};

// Padded sizes, that is the element counts plus leading pads and spare room at the end. The
// functions below divide by the block box without rounding, so the extents must already be whole
// blocks.
struct Extents {
  uint32_t B, H, W, D;
};

uint32_t ref_block_count(RefLayout const& r, Extents e) {
  // Depth is no factor of a deep block count, so a depth of zero has to be caught by itself;
  // without this test 1 x 2 x 8 x 0 would count blocks that hold nothing.
  if (r.deep) return e.D == 0 ? 0 : e.B * e.H * (e.W / r.bw);
  return e.B * (e.H / r.bh) * (e.W / r.bw) * (e.D / 32);
}
// Blocks are numbered with depth fastest, then width, height and batch. For Crouton_8 padded to 1
// x 16 x 16 x 64, position (0, 9, 3, 40) gives ((0 + 1) * 2 + 0) * 2 + 1 = 5. In a deep layout d
// plays no part, since a block spans the depth.
uint32_t ref_block_index(RefLayout const& r, Extents e, uint32_t b, uint32_t h, uint32_t w, uint32_t d) {
  if (r.deep) return (b * e.H + h) * (e.W / r.bw) + w / r.bw;
  return ((b * (e.H / r.bh) + h / r.bh) * (e.W / r.bw) + w / r.bw) * (e.D / 32) + d / 32;
}
uint32_t ref_block_elements(RefLayout const& r, Extents e) { return r.deep ? r.bw * e.D : r.bh * r.bw * 32; }
// Gives the next multiple of m, or x itself when it is one: 9 and 8 give 16, 8 and 8 give 8. m
// must not be zero and x + m - 1 must fit 32 bits, which the small random shapes keep to.
uint32_t round_up(uint32_t x, uint32_t m) { return (x + m - 1) / m * m; }

// Block-sized pieces of memory, placed in a shuffled order.
struct BlockPool {
  // Block i lives at slot[i], a random permutation of 0 to n - 1, so a layout that assumes
  // consecutive blocks gets wrong addresses.
  BlockPool(unsigned n, unsigned block_bytes, std::mt19937& rng) : bytes(block_bytes), slot(n) {
    // The extra 4096 bytes cover what the rounding of base to a 4096-byte boundary can skip. At
    // least one block is reserved, so data() and the pool have memory behind them even for n = 0.
    mem.resize(std::max(1u, n) * block_bytes + 4096);
    base = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(mem.data()) + 4095) & ~uintptr_t{4095});
    std::iota(slot.begin(), slot.end(), 0u);
    std::shuffle(slot.begin(), slot.end(), rng);
    // Random bytes instead of zeros make a checksum read from a wrong address very likely to
    // differ.
    for (unsigned i = 0; i < n * block_bytes; ++i) base[i] = static_cast<uint8_t>(rng());
    // The allocator is given the address of base, which the offsets from refs() count from. That
    // address and base both point into mem, so mem must not be resized after this.
    alloc.pools.push_back({reinterpret_cast<uintptr_t>(base), std::max(1u, n) * block_bytes, 0});
  }
  uint8_t* block(unsigned i) { return base + slot[i] * bytes; }
  // Lists the byte offsets in block order, which is the order of the table entries in the stream;
  // entry i thus resolves to block(i).
  std::vector<BlockRef> refs() const {
    std::vector<BlockRef> r;
    for (unsigned s : slot) r.push_back({1, s * bytes});
    return r;
  }
  unsigned bytes;
  std::vector<unsigned> slot;
  std::vector<uint8_t> mem;
  uint8_t* base;
  TestAllocator alloc;
};

// The element checksum written out, over the reference addresses.
template <class Addr>
uint64_t ref_checksum(std::array<uint32_t, 4> dims, unsigned S, Addr addr) {
  // An empty tensor has no first element, so this must return before addr is called for (0, 0, 0,
  // 0).
  for (uint32_t x : dims)
    if (x == 0) return 0;
  // Elements are copied into a zeroed 64-bit word, so the bytes above S stay zero for 1-, 2- and
  // 4-byte elements alike.
  uint64_t first = 0;
  std::memcpy(&first, addr(0, 0, 0, 0), S);
  uint64_t s = 0;
  for (uint32_t b = 0; b < dims[0]; ++b)
    for (uint32_t h = 0; h < dims[1]; ++h)
      for (uint32_t w = 0; w < dims[2]; ++w)
        for (uint32_t d = 0; d < dims[3]; ++d) {
          uint64_t e = 0;
          std::memcpy(&e, addr(b, h, w, d), S);
          // Each element is fed as its difference from the first one, which makes the first
          // contribute zero bytes; the first is mixed back in at the end. The loops run over the
          // real dims, so padding does not count.
          uint64_t x = e ^ first;
          uint8_t bytes[8];
          std::memcpy(bytes, &x, 8);
          s = trisk::checksum_bytes(s, bytes, S);
        }
  return s ^ first;
}

// Random shapes with pads and spare padded room, read from the stream with
// their blocks: sizes, every element's address, in-block offsets, raw data
// and the checksum against the reference computation.
template <class L>
void check_random_shapes(RefLayout const& r, std::mt19937& rng, int iterations) {
  static_assert(L::element_bytes == 1 || L::element_bytes == 2 || L::element_bytes == 4);
  ASSERT_EQ(L::element_bytes, r.S) << r.name;
  // The range is far wider than the moduli taken from it below, so the bias of the remainder does
  // not matter here.
  std::uniform_int_distribution<uint32_t> pick(0, 1 << 30);
  Graph g;
  for (int iter = 0; iter < iterations; ++iter) {
    // Draws from 0 to n, both included, which is why the modulus is n + 1.
    auto up = [&](uint32_t n) { return pick(rng) % (n + 1); };
    // No dimension is ever zero here. Widths reach 2 * bw + 3 and depths 70, enough to cross into
    // a third block in each of those directions.
    uint32_t dims[4] = {1 + up(1), 1 + up(11), 1 + up(2 * r.bw + 2), 1 + up(69)};
    uint8_t pads[4] = {static_cast<uint8_t>(up(1)), static_cast<uint8_t>(up(3)), static_cast<uint8_t>(up(5)),
                       static_cast<uint8_t>(up(40))};
    // The leading pad, the data and some random spare room are added before rounding up, so a
    // shape can have whole unused blocks at its end. With 5 rows, a pad of 2 and 3 spare, a block
    // height of 8 gives 10 rounded to 16. Batches have no spare room.
    Extents e{dims[0] + pads[0], round_up(dims[1] + pads[1] + up(r.bh), r.bh),
              round_up(dims[2] + pads[2] + up(r.bw), r.bw), round_up(dims[3] + pads[3] + up(32), 32)};
    uint32_t n = ref_block_count(r, e), elements = ref_block_elements(r, e);
    BlockPool pool(n, elements * r.S, rng);
    // Odd rounds use the linked form of the block table and even rounds the plain one. The reader
    // below must be told the same form as was written.
    bool linked = iter % 2 == 1;
    GraphWriter w;
    zp_test::write_interface(w, 1, 0.5f);
    zp_test::write_shape(w, {ShapeDim{dims[0], e.B, pads[0]}, ShapeDim{dims[1], e.H, pads[1]},
                             ShapeDim{dims[2], e.W, pads[2]}, ShapeDim{dims[3], e.D, pads[3]}});
    if (linked) {
      zp_test::blocktable_linked(w, pool.refs());
    } else {
      zp_test::blocktable_plain(w, pool.refs());
    }
    Reader rd(w.bytes(), &g, &pool.alloc, linked);
    Tensor4<L> t(rd.d);
    // Nothing left over shows that the tensor consumed exactly its interface, shape and table; a
    // wrong entry count would leave bytes behind.
    ASSERT_EQ(rd.d.bytes_left(), 0u);
    SCOPED_TRACE(::testing::Message() << r.name << " dims " << dims[0] << "x" << dims[1] << "x" << dims[2] << "x"
                                      << dims[3] << " padded " << e.B << "x" << e.H << "x" << e.W << "x" << e.D);
    ASSERT_EQ(t.blocktab_len(), n);
    ASSERT_EQ(t.blocktab_blocksize(), elements);
    ASSERT_EQ(t.blocktab_blocksize_bytes(), elements * r.S);
    ASSERT_EQ(t.total_storage_elements(), e.B * e.H * e.W * e.D);
    ASSERT_EQ(t.total_storage_bytes(), r.S * e.B * e.H * e.W * e.D);
    ASSERT_EQ(uint64_t{t.total_storage_bytes()}, uint64_t{n} * elements * r.S);
    // This is the first table entry, not the start of the pool, because block 0 may sit in any
    // slot.
    ASSERT_EQ(t.raw_data(), pool.block(0));
    for (unsigned i = 0; i < n; ++i) ASSERT_EQ(*t.blocktab_at(i), pool.block(i)) << i;
    // Callers pass element coordinates without pads. The pads are added once here, and the sums go
    // to both the block index and the in-block offset; r.offset counts elements, hence the factor
    // S.
    auto addr = [&](uint32_t b, uint32_t h, uint32_t w, uint32_t d) -> void* {
      uint32_t pb = b + pads[0], ph = h + pads[1], pw = w + pads[2], pd = d + pads[3];
      return pool.block(ref_block_index(r, e, pb, ph, pw, pd)) + r.S * r.offset(ph, pw, pd);
    };
    for (uint32_t b = 0; b < dims[0]; ++b)
      for (uint32_t h = 0; h < dims[1]; ++h)
        for (uint32_t w = 0; w < dims[2]; ++w)
          for (uint32_t d = 0; d < dims[3]; ++d) {
            long idx[4] = {static_cast<long>(b), static_cast<long>(h), static_cast<long>(w), static_cast<long>(d)};
            ASSERT_EQ(t.element_addr(4, idx, nullptr), addr(b, h, w, d)) << b << "," << h << "," << w << "," << d;
            // The offset is expected in elements while element_addr works in bytes, so no S
            // appears here.
            ASSERT_EQ(t.get_chunk_offset0(4, idx), r.offset(h + pads[1], w + pads[2], d + pads[3]));
          }
    ASSERT_EQ(t.get_checksum(), ref_checksum({dims[0], dims[1], dims[2], dims[3]}, r.S, addr));
  }
}

TEST(CroutonLayouts, AddressingSizesAndChecksumsOverRandomShapes) {
  // One generator runs through all the calls, so adding, removing or reordering a line changes the
  // shapes drawn for the layouts after it. The sequence of mt19937 is fixed by the standard, but
  // distributions and shuffles may differ between standard libraries.
  std::mt19937 rng(2107);
  check_random_shapes<Ldefs::Crouton_8>(kCrouton8, rng, 40);
  check_random_shapes<Ldefs::Crouton4x1_8>(kCrouton4x1, rng, 40);
  check_random_shapes<Ldefs::Crouton2x2_8>(kCrouton2x2, rng, 40);
  check_random_shapes<Ldefs::WideCrouton_8>(kWide8, rng, 25);
  check_random_shapes<Ldefs::WideCrouton2x2_8>(kWide2x2, rng, 25);
  check_random_shapes<Ldefs::Crouton_16>(kCrouton16, rng, 40);
  check_random_shapes<Ldefs::H1WideCrouton_16>(kH1Wide16, rng, 25);
  check_random_shapes<Ldefs::Crouton_16_DeepAR4>(kDeepAR4, rng, 40);
  check_random_shapes<Ldefs::Crouton_16_DeepAR8>(kDeepAR8, rng, 40);
  check_random_shapes<Ldefs::Crouton_32>(kCrouton32, rng, 40);
  check_random_shapes<Ldefs::WideCrouton_32>(kWide32, rng, 25);
}

// Inside one block every position of the block's box has its own element.
template <class L>
void check_block_is_filled_once(RefLayout const& r) {
  // A depth of 96 gives the deep layouts three chunks, so an overlap between chunks would show as
  // well.
  uint32_t depth = r.deep ? 96 : 32;
  std::vector<int> seen(r.bh * r.bw * depth, 0);
  Shape<4> s{};
  // Just one block is described and the pads stay zero, so the coordinates of the loops are places
  // in that block.
  s.max_dims[0] = 1, s.max_dims[1] = r.bh, s.max_dims[2] = r.bw, s.max_dims[3] = depth;
  for (uint32_t h = 0; h < r.bh; ++h)
    for (uint32_t w = 0; w < r.bw; ++w)
      for (uint32_t d = 0; d < depth; ++d) {
        long idx[4] = {0, static_cast<long>(h), static_cast<long>(w), static_cast<long>(d)};
        uint32_t o = L::chunk_offset(s, idx);
        // The bound has to be asserted before the count is raised, since a bad offset would write
        // outside the vector.
        ASSERT_LT(o, seen.size()) << r.name;
        ++seen[o];
      }
  // There are as many positions as counters, so a count of one everywhere means that the offsets
  // neither collide nor leave a gap.
  EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [](int c) { return c == 1; })) << r.name;
  EXPECT_EQ(seen.size(), L::blocktab_blocksize(s)) << r.name;
}

TEST(CroutonLayouts, EachBlockHoldsItsBoxExactlyOnce) {
  check_block_is_filled_once<Ldefs::Crouton_8>(kCrouton8);
  check_block_is_filled_once<Ldefs::Crouton4x1_8>(kCrouton4x1);
  check_block_is_filled_once<Ldefs::Crouton2x2_8>(kCrouton2x2);
  check_block_is_filled_once<Ldefs::WideCrouton_8>(kWide8);
  check_block_is_filled_once<Ldefs::WideCrouton2x2_8>(kWide2x2);
  check_block_is_filled_once<Ldefs::Crouton_16>(kCrouton16);
  check_block_is_filled_once<Ldefs::H1WideCrouton_16>(kH1Wide16);
  check_block_is_filled_once<Ldefs::Crouton_16_DeepAR4>(kDeepAR4);
  check_block_is_filled_once<Ldefs::Crouton_16_DeepAR8>(kDeepAR8);
  check_block_is_filled_once<Ldefs::Crouton_32>(kCrouton32);
  check_block_is_filled_once<Ldefs::WideCrouton_32>(kWide32);
}

// The kernels' view of the geometry: block index and byte offset of the
// 8 x 8 croutons of 1, 2 and 4 bytes, and of the 16-bit H1 wide crouton.
template <class L>
void check_kernel_geometry(std::mt19937& rng) {
  // Both sides are compared in bytes: the layouts give element offsets, which are scaled by this
  // size.
  constexpr uint32_t S = L::element_bytes;
  std::uniform_int_distribution<uint32_t> pick(0, 1 << 20);
  for (int iter = 0; iter < 200; ++iter) {
    Shape<4> s{};
    // One to three blocks in each direction, built as multiples of the block box, so the extents
    // are whole by construction.
    s.max_dims[0] = 1 + pick(rng) % 3;
    s.max_dims[1] = L::block_rows * (1 + pick(rng) % 3);
    s.max_dims[2] = L::block_cols * (1 + pick(rng) % 3);
    s.max_dims[3] = 32 * (1 + pick(rng) % 3);
    // These are padded coordinates with zero pads, reduced to stay inside the shape.
    std::array<uint32_t, 4> p{pick(rng) % s.max_dims[0], pick(rng) % s.max_dims[1], pick(rng) % s.max_dims[2],
                              pick(rng) % s.max_dims[3]};
    uint32_t byte = S * L::offset_in_block(p[1], p[2], p[3]);
    // The one-row layout has only its byte offset compared; block index and block size are checked
    // for the 8 x 8, 8 x 4 and 8 x 2 blocks. Being constexpr, the branch that is not taken is not
    // instantiated for that layout.
    if constexpr (L::block_rows == 1) {
      EXPECT_EQ(byte, sarn::h1wide_byte_offset(p[2] % sarn::kH1WideColumns, p[3] % 32));
    } else {
      EXPECT_EQ(L::block_index(s, p),
                sarn::crouton_block_index(S, s.max_dims[1], s.max_dims[2], s.max_dims[3], p[0], p[1], p[2], p[3]));
      // The layout takes coordinates of the whole tensor and reduces them itself, while the kernel
      // helper is handed the place inside the block. The reduced width depends on the element
      // size.
      EXPECT_EQ(byte, sarn::crouton_byte_offset(S, p[1] % 8, p[2] % sarn::crouton_block_columns(S), p[3] % 32));
      EXPECT_EQ(L::blocktab_blocksize_bytes(s), sarn::kBlockBytes);
    }
  }
}

TEST(CroutonLayouts, GeometryAgreesWithTheKernels) {
  std::mt19937 rng(5101);
  check_kernel_geometry<Ldefs::Crouton_8>(rng);
  check_kernel_geometry<Ldefs::Crouton_16>(rng);
  check_kernel_geometry<Ldefs::Crouton_32>(rng);
  check_kernel_geometry<Ldefs::H1WideCrouton_16>(rng);
  // Kernels read the shape pointer and, right after it, the block table.
  static_assert(trisk::layout_offsets::shape<LayoutTensor<Ldefs::Crouton_8>> + 4 ==
                trisk::layout_offsets::storage<LayoutTensor<Ldefs::Crouton_8>>);
}

// A worked case: a tensor made from sizes, its padded extents, blocks, and
// the block and element offset of one element.
struct Worked {
  // The first four values are the sizes asked for, the next four the extents after padding.
  // Writing both out keeps the expected rounding independent of round_up.
  std::array<uint32_t, 4> sizes, padded;
  uint32_t blocks, block_bytes;
  std::array<long, 4> element;
  uint32_t block, offset;  // offset in elements
};

template <class L>
void check_worked(Worked const& c) {
  Graph g;
  // The definition keeps the default 8-bit dtype even for 16- and 32-bit layouts; the expected
  // block bytes follow from the element size of the layout.
  Tensor4<L> t(def_of(c.sizes), g);
  Shape<4> const& s = *t.shape_ptr();
  for (unsigned i = 0; i < 4; ++i) {
    EXPECT_EQ(s.dims[i], c.sizes[i]);
    EXPECT_EQ(s.max_dims[i], c.padded[i]) << i;
    EXPECT_EQ(s.pad[i], 0);
  }
  EXPECT_EQ(t.blocktab_len(), c.blocks);
  EXPECT_EQ(t.blocktab_blocksize_bytes(), c.block_bytes);
  // Each block is its own allocation, so an address computed from a neighbouring block cannot
  // match by chance of adjacency.
  std::vector<std::vector<uint8_t>> blocks(c.blocks, std::vector<uint8_t>(c.block_bytes));
  // blocktab_at gives the address of a table entry, so this stores a pointer in the table and
  // copies no data. The vectors keep ownership and have to outlive the address check.
  for (unsigned i = 0; i < c.blocks; ++i) *t.blocktab_at(i) = blocks[i].data();
  EXPECT_EQ(t.element_addr(4, c.element.data(), nullptr),
            blocks[c.block].data() + L::element_bytes * c.offset);
  EXPECT_EQ(t.get_chunk_offset0(4, c.element.data()), c.offset);
}

TEST(CroutonLayouts, WorkedCases) {
  // 8-bit: 1 x 5 x 9 x 40 pads to 1 x 8 x 16 x 64, four blocks; (0, 4, 9, 33) in block 3.
  check_worked<Ldefs::Crouton_8>({{1, 5, 9, 40}, {1, 8, 16, 64}, 4, 2048, {0, 4, 9, 33}, 3, 1057});
  // Row 4 gives 1024; column 9 is in the first group of its block, (9 / 4) % 2 = 0, at place 1;
  // depth 33 is depth 1 of its block and gives 4. The sum is 1029.
  check_worked<Ldefs::Crouton4x1_8>({{1, 5, 9, 40}, {1, 8, 16, 64}, 4, 2048, {0, 4, 9, 33}, 3, 1029});
  check_worked<Ldefs::Crouton2x2_8>({{1, 5, 9, 40}, {1, 8, 16, 64}, 4, 2048, {0, 4, 9, 33}, 3, 1029});
  // One element more than 32 in depth already takes a second block. Column 8 and depth 32 are the
  // first of their block, so only row 4 adds to the offset.
  check_worked<Ldefs::Crouton_8>({{1, 5, 9, 33}, {1, 8, 16, 64}, 4, 2048, {0, 4, 8, 32}, 3, 1024});
  // Row 3 lies in the second block row and column 33 in the second block column, so the block is 1
  // * 2 + 1 = 3. Inside it the position is row 1, column 1, depth 5.
  check_worked<Ldefs::WideCrouton_8>({{1, 3, 40, 32}, {1, 4, 64, 32}, 4, 2048, {0, 3, 33, 5}, 3, 1024 + 32 + 5});
  check_worked<Ldefs::WideCrouton2x2_8>({{1, 3, 40, 32}, {1, 4, 64, 32}, 4, 2048, {0, 3, 33, 5}, 3, 20 + 2 + 1});
  // 16-bit.
  check_worked<Ldefs::Crouton_16>({{1, 9, 5, 33}, {1, 16, 8, 64}, 8, 2048, {0, 9, 5, 33}, 7, 131});
  // This case and the next show the column pairs: column 1 lies directly beside column 0 at offset
  // 1, while column 2 starts the next pair at 64.
  check_worked<Ldefs::Crouton_16>({{1, 1, 3, 1}, {1, 8, 4, 32}, 1, 2048, {0, 0, 1, 0}, 0, 1});
  check_worked<Ldefs::Crouton_16>({{1, 1, 3, 1}, {1, 8, 4, 32}, 1, 2048, {0, 0, 2, 0}, 0, 64});
  // Height is not padded, so 2 batches * 3 rows * 2 block columns make 12 blocks. Element (1, 2,
  // 33, 0) is in block (1 * 3 + 2) * 2 + 1 = 11, at column 1.
  check_worked<Ldefs::H1WideCrouton_16>({{2, 3, 33, 32}, {2, 3, 64, 32}, 12, 2048, {1, 2, 33, 0}, 11, 1});
  // Deep 16-bit: blocks of 8·D and 16·D bytes.
  check_worked<Ldefs::Crouton_16_DeepAR4>({{1, 3, 6, 40}, {1, 3, 8, 64}, 6, 512, {0, 2, 5, 33}, 5, 131});
  // Depth 33 is chunk 1 and gives 256, column 5 is in pair 2 and gives 128, and depth 1 at the odd
  // column gives 3: 387 in total. One block covers all 8 padded columns, so the row alone picks
  // block 2.
  check_worked<Ldefs::Crouton_16_DeepAR8>({{1, 3, 6, 40}, {1, 3, 8, 64}, 3, 1024, {0, 2, 5, 33}, 2, 387});
  // Depth 33 stays in block 0, since depth never selects a deep block: 128 for the second chunk
  // plus 1 * 2.
  check_worked<Ldefs::Crouton_16_DeepAR4>({{1, 3, 5, 40}, {1, 3, 8, 64}, 6, 512, {0, 0, 0, 33}, 0, 130});
  // At a depth of 32 the block shrinks to 4 * 32 elements of 2 bytes, which is 256 bytes.
  check_worked<Ldefs::Crouton_16_DeepAR4>({{1, 3, 5, 32}, {1, 3, 8, 32}, 6, 256, {0, 0, 0, 3}, 0, 6});
  // 32-bit.
  check_worked<Ldefs::Crouton_32>({{1, 9, 3, 40}, {1, 16, 4, 64}, 8, 2048, {0, 9, 3, 33}, 7, 97});
  // Row 3 and column 9 are both in the second block of their direction, which gives block 3; the
  // offset is 1 * 256 + 1 * 32 + 5 = 293.
  check_worked<Ldefs::WideCrouton_32>({{1, 3, 9, 32}, {1, 4, 16, 32}, 4, 2048, {0, 3, 9, 5}, 3, 293});
}

TEST(CroutonLayouts, PadsShiftEveryCoordinate) {
  Shape<4> s{};
  s.dims[0] = s.dims[1] = s.dims[2] = s.dims[3] = 1;
  s.max_dims[0] = 1, s.max_dims[1] = 8, s.max_dims[2] = 8, s.max_dims[3] = 32;
  s.pad[2] = 3;
  long origin[4] = {0, 0, 0, 0};
  // The element at the origin sits at padded column 3, so its offset is 3 * 32.
  EXPECT_EQ(Ldefs::Crouton_8::chunk_offset(s, origin), 96u);
  s.pad[1] = 1, s.pad[3] = 2;
  EXPECT_EQ(Ldefs::Crouton_8::chunk_offset(s, origin), 256u + 96u + 2u);
  // The same pads give row 1, column 3, depth 2. Row 1 is still in the first pair of rows, and
  // column 3 is the odd column of the second pair, so the offset is 128 + 8 + 2 + 1 = 139.
  EXPECT_EQ(Ldefs::Crouton2x2_8::chunk_offset(s, origin), 1u * 128 + 2u * 4 + 1u * 2 + 1u);
}

TEST(CroutonLayouts, TileBitsTypeNamesAndTheObject) {
  EXPECT_EQ(Ldefs::Crouton_8::tile_support_bits, 0x31u);
  EXPECT_EQ(Ldefs::Crouton4x1_8::tile_support_bits, 0x31u);
  EXPECT_EQ(Ldefs::Crouton_16::tile_support_bits, 0x32u);
  EXPECT_EQ(Ldefs::Crouton_32::tile_support_bits, 0x34u);
  for (unsigned bits : {Ldefs::Crouton2x2_8::tile_support_bits, Ldefs::WideCrouton_8::tile_support_bits,
                        Ldefs::WideCrouton2x2_8::tile_support_bits, Ldefs::WideCrouton_32::tile_support_bits,
                        Ldefs::H1WideCrouton_16::tile_support_bits, Ldefs::Crouton_16_DeepAR4::tile_support_bits,
                        Ldefs::Crouton_16_DeepAR8::tile_support_bits}) {
    EXPECT_EQ(bits, 0u);
  }
  // The names are compared as characters; EXPECT_EQ would compare the two pointers instead.
  EXPECT_STREQ(LayoutTensor<Ldefs::Crouton_8>::code_to_type_name(),
               "CODE_TO_TENSORTYPE:ycB LayoutTensor<Ldefs::Crouton_8>");
  EXPECT_STREQ(LayoutTensor<Ldefs::Crouton_16>::code_to_type_name(),
               "CODE_TO_TENSORTYPE:ycH LayoutTensor<Ldefs::Crouton_16>");
  EXPECT_STREQ(LayoutTensor<Ldefs::Crouton_32>::code_to_type_name(),
               "CODE_TO_TENSORTYPE:ycI LayoutTensor<Ldefs::Crouton_32>");
  EXPECT_STREQ(LayoutTensor<Ldefs::Crouton_16_DeepAR4>::code_to_type_name(),
               "CODE_TO_TENSORTYPE:ya;4H LayoutTensor<Ldefs::Crouton_16_DeepAR4>");
  EXPECT_STREQ(LayoutTensor<Ldefs::Crouton_16_DeepAR8>::code_to_type_name(),
               "CODE_TO_TENSORTYPE:ya;8H LayoutTensor<Ldefs::Crouton_16_DeepAR8>");
  EXPECT_STREQ(LayoutTensor<Ldefs::H1WideCrouton_16>::code_to_type_name(),
               "CODE_TO_TENSORTYPE:yw1H LayoutTensor<Ldefs::H1WideCrouton_16>");

  Graph g;
  Tensor4<Ldefs::Crouton_16> t(def_of({1, 2, 3, 4}, DType::QUInt16), g);
  EXPECT_EQ(t.tile_support_bits(), 0x32u);
  EXPECT_EQ(t.rank(), 4u);
  uint32_t words[4];
  // Reads the start of the object as four 32-bit words. Interface, shape and block table pointers
  // are expected in words 1 to 3, which can hold only where pointers are four bytes wide.
  std::memcpy(words, &t, 16);
  EXPECT_EQ(words[1], reinterpret_cast<uintptr_t>(t.interface_ptr()));
  EXPECT_EQ(words[2], reinterpret_cast<uintptr_t>(t.shape_ptr()));
  EXPECT_EQ(words[3], reinterpret_cast<uintptr_t>(t.blocktab_ptr()));
  // Tiles of the layouts without tile support are refused.
  Tensor4<Ldefs::WideCrouton_8> wide(def_of({1, 2, 3, 4}), g);
  uint8_t tile[2048];
  EXPECT_EQ(runtime_error_text([&] { wide.read_tile(0, tile, 0, 0, 0, 0); }), "error");
  EXPECT_EQ(runtime_error_text([&] { wide.write_tile(0, tile, 0, 0, 0, 0); }), "error");
}

TEST(CroutonLayouts, MadeFromAnOutputDefinition) {
  Graph g;
  OutputDef d = def_of({1, 5, 9, 40});
  // The count is taken before construction because records are compared as a difference; the graph
  // may hold some of its own.
  unsigned before = g.crate.record_count();
  Tensor4<Ldefs::Crouton_8> a(d, g);
  EXPECT_EQ(g.crate.record_count(), before + 3);  // interface, shape and block table
  ASSERT_NE(a.blocktab_ptr(), nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(a.blocktab_ptr()) % 4, 0u);
  // 1 x 5 x 9 x 40 pads to four blocks. The table exists at once, but its entries are null until
  // an allocator or a test fills them.
  for (unsigned i = 0; i < 4; ++i) EXPECT_EQ(*a.blocktab_at(i), nullptr);
  EXPECT_EQ(a.raw_data(), nullptr);
  EXPECT_EQ(a.interface_offset(), 3);
  EXPECT_EQ(a.interface_scale(), 0.25f);
  EXPECT_EQ(a.shape_ptr()->flags, 0);
  auto dims = a.get_dims();
  EXPECT_EQ(dims.second, 4u);
  EXPECT_EQ(dims.first[2], 9u);
  EXPECT_EQ(a.dim(3), 40u);
  OutputDef back = a.gen_output_def();
  for (unsigned i = 0; i < 4; ++i) EXPECT_EQ(back.max_sizes[i], d.max_sizes[i]);
  // The block pointers are set by an allocator, not by writing raw data.
  int other;
  // Tried once with an empty first entry and once more after it is set: neither call may change
  // what raw_data returns, which is the first table entry.
  a.set_raw_data_despite_danger(&other);
  EXPECT_EQ(a.raw_data(), nullptr);
  uint8_t block[2048];
  *a.blocktab_at(0) = block;
  EXPECT_EQ(a.raw_data(), block);
  a.set_raw_data_despite_danger(&other);
  EXPECT_EQ(a.raw_data(), block);
  // Growing the depth doubles a deep block and keeps the count.
  Tensor4<Ldefs::Crouton_16_DeepAR4> d32(def_of({1, 3, 6, 32}, DType::QUInt16), g),
      d64(def_of({1, 3, 6, 64}, DType::QUInt16), g);
  EXPECT_EQ(d32.blocktab_len(), d64.blocktab_len());
  EXPECT_EQ(2 * d32.blocktab_blocksize_bytes(), d64.blocktab_blocksize_bytes());
  // Four columns times a depth of 64, counted in elements; the byte size is twice that.
  EXPECT_EQ(d64.blocktab_blocksize(), 4u * 64);
  // Heights of the H1 wide and the deep croutons are not padded.
  Tensor4<Ldefs::H1WideCrouton_16> h1(def_of({1, 3, 1, 1}, DType::QUInt16), g);
  EXPECT_EQ(h1.shape_ptr()->max_dims[1], 3u);
  EXPECT_EQ(h1.blocktab_len(), 3u);
  // Sizes too large to pad.
  EXPECT_THROW(Tensor4<Ldefs::Crouton_8>(def_of({1, 1, 0xFFFFFFF9u, 1}), g), std::length_error);
  // The extents are whole blocks already and none overflows alone, yet the storage is 2^41 bytes.
  // The case before it fails earlier: rounding 0xFFFFFFF9 up to a multiple of 8 gives 2^32, which
  // no longer fits.
  EXPECT_THROW(Tensor4<Ldefs::Crouton_8>(def_of({0x1000, 0x1000, 0x1000, 32}), g), std::length_error);
}

TEST(CroutonLayouts, AZeroDimensionHasNoBlocks) {
  Graph g;
  TestAllocator a(&g);
  // Each dimension is zero in turn, because the layouts divide them differently. The zero depth
  // matters most for the deep type below, whose block count has no depth factor.
  for (auto sizes : std::vector<std::array<uint32_t, 4>>{{0, 2, 2, 2}, {1, 0, 2, 2}, {1, 2, 0, 2}, {1, 2, 2, 0}}) {
    Tensor4<Ldefs::Crouton_8> t(def_of(sizes), g);
    EXPECT_EQ(t.blocktab_len(), 0u);
    EXPECT_EQ(t.blocktab_ptr(), nullptr);
    EXPECT_EQ(t.raw_data(), nullptr);
    EXPECT_EQ(t.get_checksum(), 0u);
    Tensor4<Ldefs::Crouton_16_DeepAR8> deep(def_of(sizes, DType::QUInt16), g);
    EXPECT_EQ(deep.blocktab_len(), 0u);
    EXPECT_EQ(deep.blocktab_ptr(), nullptr);
    Tensor4<Ldefs::Crouton_8> u(def_of(sizes), g);
    EXPECT_EQ(t.compare_sametype(&u), 0);
    // An empty tensor still makes a request and still reports to the enumerator, each with a count
    // of zero, so a caller has to accept n = 0.
    t.allocate_func(a, 0);
    EXPECT_EQ(a.requests.back().n, 0u);
    EnumeratedBlocks e;
    t.enum_memory_blocks(e);
    EXPECT_EQ(e.calls.at(0).n, 0u);
    std::unique_ptr<Tensor> copy;
    t.clone_util(&a, &copy, nullptr, nullptr);
    EXPECT_EQ(static_cast<Tensor4<Ldefs::Crouton_8>&>(*copy).blocktab_ptr(), nullptr);
  }
}

// Follows the storage of one tensor through request, enumeration and copy. Block size, alignment
// and the variable-block flag come from the caller as plain numbers, so they are not checked
// against the layout's own arithmetic.
template <class L>
void check_storage_requests(std::array<uint32_t, 4> sizes, DType dt, unsigned block_bytes, unsigned align,
                            uint8_t variable) {
  Graph g;
  TestAllocator a(&g);
  Tensor4<L> t(def_of(sizes, dt), g);
  // The value 7 and the memory class have no effect on the layout here; the test looks for them
  // unchanged in the recorded request.
  t.allocate_layout(a, 7, MemoryClass::TCM);
  ASSERT_EQ(a.requests.size(), 1u);
  auto const& q = a.requests[0];
  EXPECT_EQ(q.table, t.blocktab_ptr());
  EXPECT_EQ(q.n, t.blocktab_len());
  EXPECT_EQ(q.size, block_bytes);
  EXPECT_EQ(q.align, align);
  EXPECT_EQ(q.mc, MemoryClass::TCM);
  EXPECT_EQ(q.flags, 7u);
  EXPECT_EQ(q.dt, dt);

  EnumeratedBlocks e;
  t.enum_memory_blocks_layout(e, MemoryClass::TCM);
  ASSERT_EQ(e.calls.size(), 1u);
  EXPECT_EQ(e.calls[0].t, &t);
  EXPECT_EQ(e.calls[0].mc, MemoryClass::TCM);
  EXPECT_EQ(e.calls[0].table, t.blocktab_ptr());
  EXPECT_EQ(e.calls[0].n, t.blocktab_len());
  EXPECT_EQ(e.calls[0].size, block_bytes);

  // A copy gets a new table holding the same block pointers.
  std::vector<uint8_t> mem(t.blocktab_len() * block_bytes);
  for (unsigned i = 0; i < t.blocktab_len(); ++i) *t.blocktab_at(i) = mem.data() + i * block_bytes;
  unsigned records = g.crate.record_count();
  Tensor::tensor_blockinfo bi;
  // Filling the description with 0xAB first makes a field that clone_util forgets to write show up
  // as a mismatch.
  std::memset(&bi, 0xAB, sizeof bi);
  std::unique_ptr<Tensor> clone;
  t.clone_util(&a, &clone, &bi, nullptr);
  auto& c = static_cast<Tensor4<L>&>(*clone);
  // One new record for the copy's table; the shape is shared, as the equal shape pointers below
  // confirm.
  EXPECT_EQ(g.crate.record_count(), records + 1);
  EXPECT_NE(c.blocktab_ptr(), t.blocktab_ptr());
  EXPECT_EQ(c.shape_ptr(), t.shape_ptr());
  for (unsigned i = 0; i < t.blocktab_len(); ++i) EXPECT_EQ(*c.blocktab_at(i), *t.blocktab_at(i));
  // The description mixes two objects: blocktab is the table of the source, while shape_ref and
  // interface_ref point at the pointer fields inside the copy, 8 and 4 bytes from its start.
  EXPECT_EQ(bi.blocktab, t.blocktab_ptr());
  EXPECT_EQ(static_cast<void const*>(bi.shape_ref), reinterpret_cast<char const*>(&c) + 8);
  EXPECT_EQ(static_cast<void const*>(bi.interface_ref), reinterpret_cast<char const*>(&c) + 4);
  EXPECT_EQ(bi.nblocks, t.blocktab_len());
  EXPECT_EQ(bi.block_bytes, block_bytes);
  EXPECT_EQ(bi.dtype, dt);
  // The class belongs to the tensor type and not to the earlier request: allocate_layout was given
  // TCM, yet this type reports DDR. The TCM type tested near the end reports TCM.
  EXPECT_EQ(bi.memclass, MemoryClass::DDR);
  EXPECT_EQ(bi.is_indirect, 1);
  EXPECT_EQ(bi.is_chunked, 1);
  EXPECT_EQ(bi.is_variable_block, variable);
  // A copy for an allocator of no graph has nowhere to put its table.
  trisk::Allocator lone;
  EXPECT_EQ(runtime_error_text([&] { t.clone_util(&lone, &clone, nullptr, nullptr); }),
            "crouton copy without a graph to place its block table in");
}

TEST(CroutonLayouts, AllocationEnumerationCopiesAndBlockInfo) {
  check_storage_requests<Ldefs::Crouton_8>({2, 9, 9, 33}, DType::QUInt8, 2048, 2048, 0);
  check_storage_requests<Ldefs::Crouton4x1_8>({1, 1, 1, 1}, DType::QUInt8, 2048, 2048, 0);
  check_storage_requests<Ldefs::Crouton2x2_8>({1, 9, 1, 1}, DType::QUInt8, 2048, 2048, 0);
  check_storage_requests<Ldefs::WideCrouton_8>({1, 3, 40, 32}, DType::QUInt8, 2048, 2048, 0);
  check_storage_requests<Ldefs::WideCrouton2x2_8>({1, 3, 40, 32}, DType::QUInt8, 2048, 2048, 0);
  check_storage_requests<Ldefs::Crouton_16>({1, 9, 5, 33}, DType::QUInt16, 2048, 2048, 0);
  check_storage_requests<Ldefs::H1WideCrouton_16>({2, 3, 33, 32}, DType::QUInt16, 2048, 2048, 0);
  // The padded depth is 64, so a block has 4 * 64 elements of 2 bytes. The last argument marks the
  // block size as variable, which holds for the two deep layouts.
  check_storage_requests<Ldefs::Crouton_16_DeepAR4>({1, 3, 6, 40}, DType::QUInt16, 512, 512, 1);
  check_storage_requests<Ldefs::Crouton_16_DeepAR8>({1, 3, 6, 40}, DType::QUInt16, 1024, 1024, 1);
  // 96 deep: 768- and 1536-byte blocks, aligned to 256 and 512.
  check_storage_requests<Ldefs::Crouton_16_DeepAR4>({1, 2, 4, 96}, DType::QUInt16, 768, 256, 1);
  // A depth of 70 pads to 96, giving 8 * 96 * 2 = 1536 bytes. In the cases listed here the
  // alignment is the largest power of two that divides the block size: 1536 = 3 * 512.
  check_storage_requests<Ldefs::Crouton_16_DeepAR8>({1, 2, 4, 70}, DType::QUInt16, 1536, 512, 1);
  check_storage_requests<Ldefs::Crouton_32>({1, 9, 3, 40}, DType::QInt32, 2048, 2048, 0);
  check_storage_requests<Ldefs::WideCrouton_32>({1, 3, 9, 32}, DType::QInt32, 2048, 2048, 0);
}

TEST(CroutonLayouts, BlockTableAccessorAndTileStrides) {
  Graph g;
  Tensor4<Ldefs::Crouton_16> t(def_of({2, 9, 5, 33}, DType::QUInt16), g);  // 2 x 16 x 8 x 64: 2·2·2·2 blocks
  auto a = t.blocktable_accessor();
  // One 4-byte pointer and three arrays of four 32-bit values make 52 bytes. The deep accessor
  // adds the depth as one more word.
  static_assert(sizeof(a) == 52);
  EXPECT_EQ(a.blocktab, t.blocktab_ptr());
  EXPECT_EQ(std::vector<uint32_t>(a.extent, a.extent + 4), std::vector<uint32_t>({2, 2, 2, 2}));
  // An accessor stride is the number of blocks that the full extent of a dimension spans: 2, 2 *
  // 2, and so on up to 16. The tile strides below are the step for one position, so they are the
  // same products moved by one place.
  EXPECT_EQ(std::vector<uint32_t>(a.stride, a.stride + 4), std::vector<uint32_t>({16, 8, 4, 2}));
  EXPECT_EQ(std::vector<uint32_t>(a.pad, a.pad + 4), std::vector<uint32_t>({0, 0, 0, 0}));
  EXPECT_EQ(t.tile_strides(), (std::array<uint32_t, 4>{8, 4, 2, 1}));
  Tensor4<Ldefs::Crouton_16_DeepAR8> d(def_of({1, 3, 17, 70}, DType::QUInt16), g);  // 1 x 3 x 24 x 96
  auto da = d.blocktable_accessor();
  static_assert(sizeof(da) == 56);
  // Depth counts as three 32-deep chunks here although a deep block spans them all. The strides
  // therefore go up to 27, while the table has only 1 * 3 * 3 = 9 entries.
  EXPECT_EQ(std::vector<uint32_t>(da.extent, da.extent + 4), std::vector<uint32_t>({1, 3, 3, 3}));
  EXPECT_EQ(std::vector<uint32_t>(da.stride, da.stride + 4), std::vector<uint32_t>({27, 27, 9, 3}));
  EXPECT_EQ(da.depth, 96u);
  EXPECT_EQ(d.tile_strides(), (std::array<uint32_t, 4>{27, 9, 3, 1}));
  EXPECT_EQ(d.blocktab_len(), 9u);
}

// Two tensors on one layout over blocks of the test.
struct Pair {
  // Memory is attached in the constructor body because lmem and rmem are declared after the
  // tensors and do not exist yet while those are initialised.
  Pair(std::array<uint32_t, 4> a, std::array<uint32_t, 4> b, Graph& g) : l(def_of(a), g), r(def_of(b), g) {
    attach(l, lmem);
    attach(r, rmem);
  }
  // Blocks lie one after another, so byte k of block i is mem[i * 2048 + k], which the comparison
  // cases rely on. The table points into the vector, so mem must not be resized afterwards.
  static void attach(Tensor4<Ldefs::Crouton_8>& t, std::vector<uint8_t>& mem) {
    mem.assign(t.blocktab_len() * 2048, 0);
    for (unsigned i = 0; i < t.blocktab_len(); ++i) *t.blocktab_at(i) = mem.data() + i * 2048;
  }
  Tensor4<Ldefs::Crouton_8> l, r;
  std::vector<uint8_t> lmem, rmem;
};

TEST(CroutonLayouts, ComparisonDimsThenPaddedExtentsThenWholeBlocks) {
  Graph g;
  Pair dims({1, 5, 9, 40}, {1, 6, 1, 1}, g);
  // A large first byte on the left would turn the result positive if data were compared. The dims
  // decide first: 5 against 6 in height gives -1, although the later sizes on the left are larger.
  dims.lmem[0] = 0xFF;
  EXPECT_EQ(dims.l.compare_sametype(&dims.r), -1);
  EXPECT_EQ(dims.r.compare_sametype(&dims.l), 1);
  // Equal dims, other padded extents (as a stream may give): the extents decide.
  Pair ext({1, 5, 9, 40}, {1, 5, 9, 40}, g);
  // The shape is copied, changed and put in the crate as a new record, so the original one stays
  // as it was.
  Shape<4> bigger = *ext.r.shape_ptr();
  bigger.max_dims[3] = 96;
  ext.r.use_shape(Shape<4>::crated_shape(g, bigger));
  EXPECT_EQ(ext.l.compare_sametype(&ext.r), -1);
  EXPECT_EQ(ext.r.compare_sametype(&ext.l), 1);
  // Same shape: the first differing byte of the blocks in table order, as it is.
  Pair data({1, 5, 9, 40}, {1, 5, 9, 40}, g);
  EXPECT_EQ(data.l.compare_sametype(&data.r), 0);
  data.lmem[3 * 2048 + 2047] = 0x01;  // a padding byte of the last block counts
  data.rmem[3 * 2048 + 2047] = 0x10;
  // The result is the difference of the two bytes as unsigned values, here 1 - 16 = -15, and not
  // just a sign.
  EXPECT_EQ(data.l.compare_sametype(&data.r), 0x01 - 0x10);
  // A difference in block 1 comes earlier in table order and hides the one in block 3.
  data.rmem[1 * 2048 + 5] = 0x20;
  EXPECT_EQ(data.l.compare_sametype(&data.r), -0x20);
  EXPECT_EQ(data.r.compare_sametype(&data.l), 0x20);
  // Pads are not compared.
  Pair pads({1, 5, 9, 40}, {1, 5, 9, 40}, g);
  Shape<4> padded = *pads.r.shape_ptr();
  padded.pad[1] = 2;
  pads.r.use_shape(Shape<4>::crated_shape(g, padded));
  EXPECT_EQ(pads.l.compare_sametype(&pads.r), 0);
  EXPECT_EQ(runtime_error_text([&] { pads.l.compare_sametype(nullptr); }), "compare_sametype called with null rhs");
}

TEST(CroutonLayouts, ContentHashesAnswerTheSeed) {
  Graph g;
  Pair p({1, 5, 9, 40}, {1, 5, 9, 40}, g);
  // A data byte is changed so that a hash taken from the contents would differ from the seed; the
  // seed is expected back as given, for either value of the second argument.
  p.lmem[7] = 9;
  EXPECT_EQ(p.l.find_content_hash_layout(0x107300, false), 0x107300ul);
  Tensor4<Ldefs::WideCrouton_8> w(def_of({1, 3, 40, 32}), g);
  EXPECT_EQ(w.find_content_hash_layout(0x7F000001, true), 0x7F000001ul);
  Tensor4<Ldefs::WideCrouton_32> w32(def_of({1, 3, 9, 32}, DType::QInt32), g);
  EXPECT_EQ(w32.find_content_hash_layout(0xFFFFFFFF, false), 0xFFFFFFFFul);
  Tensor4<Ldefs::Crouton_16_DeepAR4> deep(def_of({1, 1, 1, 1}, DType::QUInt16), g);
  EXPECT_EQ(deep.find_content_hash_layout(5, false), 5ul);
}

TEST(CroutonLayouts, ChecksumGoldenValues) {
  Graph g;
  // Every element equal: the checksum is that element.
  Pair same({1, 3, 10, 40}, {1, 1, 1, 1}, g);
  // The whole memory is filled, padding included. Each element then differs from the first by
  // zero, and what remains is the first element.
  std::memset(same.lmem.data(), 0xC7, same.lmem.size());
  EXPECT_EQ(same.l.get_checksum(), 0xC7u);
  // Three elements along the depth: 1, 2, 3 feed 0, 3, 2.
  Pair three({1, 1, 1, 3}, {1, 1, 1, 1}, g);
  three.lmem[0] = 1, three.lmem[1] = 2, three.lmem[2] = 3;
  three.lmem[3] = 0x55;  // padding is never read
  uint8_t fed[3] = {0, 3, 2};
  EXPECT_EQ(three.l.get_checksum(), trisk::checksum_bytes(0, fed, 3) ^ 1);
}

TEST(CroutonLayouts, ShapesNeverChange) {
  Graph g;
  Tensor4<Ldefs::Crouton_8> t(def_of({1, 2, 3, 4}), g);
  unsigned nd[4] = {9, 9, 9, 9};
  EXPECT_FALSE(t.set_dims(nd));
  // Even a request for the tensor's own shape answers false.
  EXPECT_FALSE(t.set_dims(t));
  trisk::Allocator a;
  std::array<unsigned, 4> arr{1, 1, 1, 1};
  EXPECT_EQ(runtime_error_text([&] { t.change_pad(arr, a); }), "change_pad or shape w/o prepare");
  EXPECT_EQ(runtime_error_text([&] { t.change_shape(arr, a); }), "change_pad or shape w/o prepare");
  EXPECT_EQ(t.dim(1), 2u);
}

TEST(CroutonLayouts, ReadFromTheStreamSharingShapeAndInterface) {
  Graph g;
  std::mt19937 rng(1);
  BlockPool pool(8, 2048, rng);
  // Two tensors are written back to back: the first with its own interface and shape, the second
  // with references to those two objects and a table without entries that names the same link.
  GraphWriter w;
  uint32_t ifc = zp_test::write_interface(w, 5, 2.0f);
  uint32_t shp = zp_test::write_shape(w, {{1}, {9, 16}, {5, 8}, {33, 64}});
  auto refs = pool.refs();
  zp_test::blocktable_linked(w, refs, zp_test::TableLink{0, 0});
  w.object_ref(ifc).object_ref(shp);
  zp_test::blocktable_linked(w, {}, zp_test::TableLink{0, 0});
  Reader r(w.bytes(), &g, &pool.alloc, true);
  r.d.dcrate.crate = &g.crate;
  // The slot that both table links name has to exist before the first tensor is read.
  r.d.blocktable_list.resize(1);
  // Declarators are initialised from left to right, so a reads the real records and fills the
  // shared slot before b refers to them. Swapping the names would swap the tensors.
  Tensor4<Ldefs::Crouton_16> a(r.d), b(r.d);
  EXPECT_EQ(r.d.bytes_left(), 0u);
  EXPECT_EQ(a.interface_ptr(), b.interface_ptr());
  EXPECT_EQ(a.shape_ptr(), b.shape_ptr());
  EXPECT_EQ(a.blocktab_ptr(), b.blocktab_ptr());  // a view of the shared slot
  EXPECT_EQ(a.interface_offset(), 5);
  EXPECT_EQ(a.raw_data(), pool.block(0));
  long idx[4] = {0, 9, 5, 33};
  // Row 9, column 5 and depth 33 fall in block 7 at element 131, which is byte 262 for 2-byte
  // elements. Going through b shows that the shared table and shape work together.
  EXPECT_EQ(b.element_addr(4, idx, nullptr), pool.block(7) + 262);

  // Through the tensor class registry of the stream (whose class index makes it linked).
  GraphWriter w2;
  w2.class_index_body(zp_test::ClassKind::tensor, {"test_cB"});
  // Taken after the class index and before the tensor record, this count marks where the index
  // ends; the reader needs it to split the two.
  size_t body = w2.word_count();
  w2.tensor_record("test_cB");
  zp_test::write_interface(w2, -1, 0.5f);
  zp_test::write_shape(w2, {{1}, {5, 8}, {9, 16}, {40, 64}});
  zp_test::blocktable_linked(w2, std::vector<BlockRef>(refs.begin(), refs.begin() + 4));
  Reader r2(w2.bytes(), &g, &pool.alloc, false);
  // The class index must be read before deserialize_tensor, which finds the class of the record
  // through it.
  r2.d.auxdata_class_index(static_cast<uint32_t>(body), true);
  trisk::uptr_DWD<Tensor> t = trisk::deserialize_tensor(r2.d);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(r2.d.bytes_left(), 0u);
  long e[4] = {0, 4, 9, 33};
  EXPECT_EQ(t->element_addr(4, e, nullptr), pool.block(3) + 1057);
  EXPECT_EQ(t->get_dtype_intfc().offset, -1);
}

// Ties the name used in the stream above to the type and its read function. Being an object at
// namespace scope, it is constructed before the tests run, although it stands below the test that
// needs it. The name must match that test's two uses.
const trisk::TensorClassRegistrar reg_test_cB(typeid(Tensor4<Ldefs::Crouton_8>), "test_cB",
                                              &Tensor4<Ldefs::Crouton_8>::read);

// Stream shapes and tables that the croutons cannot address are refused
// before any block is touched.
TEST(CroutonLayouts, StreamShapesAndTablesTheBlocksCannotHold) {
  Graph g;
  std::mt19937 rng(2);
  BlockPool pool(4, 2048, rng);
  auto expect_refused = [&](std::vector<ShapeDim> const& shape, std::vector<BlockRef> const& refs, bool linked,
                            std::string const& text) {
    GraphWriter w;
    zp_test::write_interface(w, 0, 1.0f);
    zp_test::write_shape(w, shape);
    if (linked) {
      zp_test::blocktable_linked(w, refs);
    } else {
      zp_test::blocktable_plain(w, refs);
    }
    Reader r(w.bytes(), &g, &pool.alloc, linked);
    // The records go into the crate of the graph, which is what the count below observes.
    r.d.dcrate.crate = &g.crate;
    unsigned records = g.crate.record_count();
    EXPECT_EQ(runtime_error_text([&] { Tensor4<Ldefs::Crouton_8> t(r.d); }), text);
    // Two records mean that the refusal came after the shape was read and before a table was
    // placed.
    EXPECT_EQ(g.crate.record_count(), records + 2);  // the interface and the shape only
  };
  auto refs = pool.refs();
  // Padded extents that are not whole blocks: the last rows would index past the table.
  expect_refused({{1}, {9, 12}, {9, 16}, {40, 64}}, refs, false,
                 "bad crouton shape: max dims 1x12x16x64 not whole blocks");
  // Height and width are whole blocks here, so the depth of 48 alone causes the refusal.
  expect_refused({{1}, {5, 8}, {9, 16}, {40, 48}}, refs, true, "bad crouton shape: max dims 1x8x16x48 not whole blocks");
  // Storage beyond 32 bits: the block count would wrap.
  expect_refused({{0x8000}, {8}, {8}, {0x4000, 0x8000}}, refs, true,
                 "bad crouton shape: max dims 32768x8x8x32768 too large");
  // A linked table with fewer entries than the shape's blocks.
  expect_refused({{1}, {5, 8}, {9, 16}, {40, 64}}, {refs[0], refs[1], refs[2]}, true,
                 "block table shorter than the tensor's blocks");
  // The deep layouts need whole depth chunks: a 40-deep block would end inside its last chunk.
  GraphWriter w;
  zp_test::write_interface(w, 0, 1.0f);
  zp_test::write_shape(w, {{1}, {1}, {4}, {40}});
  zp_test::blocktable_plain(w, {refs[0]});
  Reader r(w.bytes(), &g, &pool.alloc, false);
  // One row and four columns are whole blocks and one table entry is the right count, which leaves
  // the depth of 40 as the only reason.
  EXPECT_EQ(runtime_error_text([&] { Tensor4<Ldefs::Crouton_16_DeepAR4> t(r.d); }),
            "bad crouton shape: max dims 1x1x4x40 not whole blocks");
}

// A segment reader meets a shape of an earlier segment that is not read yet:
// the table is read by the stream's own count, the shape stays a placeholder.
TEST(CroutonLayouts, TablesBehindAShapeOfAnEarlierSegment) {
  Graph g;
  std::mt19937 rng(3);
  BlockPool pool(3, 2048, rng);
  GraphWriter w;
  zp_test::write_interface(w, 0, 1.0f);
  w.object_ref(2);  // the shape: object 2, of the earlier segment
  zp_test::blocktable_linked(w, pool.refs());
  Reader r(w.bytes(), &g, &pool.alloc, true);
  r.d.dcrate.crate = &g.crate;
  r.d.object_table.push_back(nullptr);  // objects 2 and 3 of the earlier segment, not read yet
  r.d.object_table.push_back(nullptr);
  r.d.object_table.push_back(nullptr);
  trisk::runlist_auxdata_seg_desc record{};
  trisk::SupplementalFixupTable supplemental;
  // seg is built from r.d, so the crate and the object table have to be filled in before this
  // line.
  trisk::Deserz seg(r.d);
  seg.fixup = {2, nullptr, &record, 1, 0, 4, nullptr, &supplemental};
  Tensor4<Ldefs::Crouton_8> t(seg);
  EXPECT_EQ(seg.bytes_left(), 0u);
  // The fixup holds the address of the shape field inside t, to be filled later, so t has to stay
  // where it is until then.
  EXPECT_EQ(seg.fixup.last_placeholder,
            reinterpret_cast<void const**>(reinterpret_cast<char*>(&t) + trisk::layout_offsets::shape<Tensor4<Ldefs::Crouton_8>>));
  ASSERT_NE(t.blocktab_ptr(), nullptr);
  // Just the table entries are checked, because element addresses would need the shape, which is
  // not there yet.
  for (unsigned i = 0; i < 3; ++i) EXPECT_EQ(*t.blocktab_at(i), pool.block(i));
}

// The layout-dependent parts of the concrete crouton types.
TEST(CroutonTypes, CopiesInitialDataAndBlockDescriptions) {
  Graph g;
  TestAllocator a(&g);
  // Initial data is not a block table: the pointer is ignored.
  uint16_t data[4] = {};
  QUint16CroutonTensor_AR8_TCM t(nullptr, def_of({1, 3, 6, 40}, DType::QUInt16), g, data);
  ASSERT_EQ(t.blocktab_len(), 3u);
  for (unsigned i = 0; i < 3; ++i) EXPECT_EQ(*t.blocktab_at(i), nullptr);
  EXPECT_EQ(t.raw_data(), nullptr);
  // The copy's block table is the answer of a copy with a description.
  std::unique_ptr<Tensor> out;
  Tensor::tensor_blockinfo bi{};
  void* r = t.clone_util(&a, &out, &bi, nullptr);
  // The reference cast checks the concrete type of the copy too: it throws std::bad_cast if the
  // copy is of another type.
  auto& c = dynamic_cast<QUint16CroutonTensor_AR8_TCM&>(*out);
  EXPECT_EQ(r, static_cast<void*>(c.blocktab_ptr()));
  EXPECT_NE(c.blocktab_ptr(), t.blocktab_ptr());
  // The description names the table of the source while the return value is the table of the copy,
  // so the two must not be mixed up.
  EXPECT_EQ(bi.blocktab, t.blocktab_ptr());
  EXPECT_EQ(bi.nblocks, 3u);
  EXPECT_EQ(bi.block_bytes, 1024u);
  EXPECT_EQ(bi.dtype, DType::QUInt16);
  EXPECT_EQ(bi.memclass, MemoryClass::TCM);
  EXPECT_EQ(bi.is_variable_block, 1);
  // Without a description the answer is null, although a copy is still made.
  EXPECT_EQ(t.clone_util(&a, &out, nullptr, nullptr), nullptr);
  // A new interface for a copy made with a definition.
  OutputDef other = def_of({1, 3, 6, 40}, DType::QUInt16);
  other.zero_offset = 40;
  // The definition affects the copy alone: its offset becomes 40, and the source keeps the 3 that
  // def_of set.
  t.clone_util(&a, &out, nullptr, &other);
  EXPECT_EQ(dynamic_cast<QUint16CroutonTensor_AR8_TCM&>(*out).interface_offset(), 40);
  EXPECT_EQ(t.interface_offset(), 3);
  EnumeratedBlocks e;
  t.enum_memory_blocks(e);
  ASSERT_EQ(e.calls.size(), 1u);
  EXPECT_EQ(e.calls[0].mc, MemoryClass::TCM);
  // Three rows of one deep block each: 8 columns * 64 deep * 2 bytes = 1024.
  EXPECT_EQ(e.calls[0].size, 1024u);
  EXPECT_EQ(e.calls[0].n, 3u);
  // A flat type answers its storage member, as before.
  QuantUint8Tensor f(nullptr, def_of({1, 2, 2, 2}), g);
  void* fr = f.clone_util(&a, &out, &bi, nullptr);
  EXPECT_EQ(fr, static_cast<void*>(dynamic_cast<QuantUint8Tensor&>(*out).data_ptr()));
  out.reset();
  g.crate.clear(&g);
}

}  // namespace
}  // namespace crouton_layout_test
