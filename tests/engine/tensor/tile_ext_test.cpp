// Tile reads and writes of the flat and crouton rank-4 layouts, tile store
// windows and copies by tiles, against element-by-element references written
// from the tile and block formats; check_dims and tensor_copy_4d.
#include "engine/tensor/tile_ext.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <vector>

#include "engine/tensor/crouton_layouts.h"
#include "engine/tensor/tensor_copy.h"
#include "engine/tensor/tensor_types.h"
#include "tests/engine/tensor/tensor_fixtures.h"
#include "tests/support/graph_fuzz.h"
#include "tests/support/log_capture.h"

namespace tile_ext_test {
namespace {

using tensor_test::TestTensor;
using zp_test::runtime_error_text;

template <class L>
using T4 = tensor_test::QuantTensor<L>;

// Builds a rank-4 definition with a step of 1. zero_offset keeps its value-initialised state, so
// tests about quantization set it and stepsize after the call.
OutputDef def_of(std::array<uint32_t, 4> sizes, DType dt) {
  OutputDef d{};
  d.rank = 4;
  d.dtype = dt;
  for (unsigned i = 0; i < 4; ++i) d.max_sizes[i] = sizes[i];
  d.stepsize = 1.0f;
  return d;
}
// Sizes other than 1 and 2 fall through to QInt32, so the only other size that makes sense here is
// 4.
DType dtype_of(unsigned e) { return e == 1 ? DType::QUInt8 : e == 2 ? DType::QUInt16 : DType::QInt32; }

// Where (r, c, k) lies in a tile buffer: written out from the tile format.
enum class Order { plain, pairs, quads };
// Gives a byte offset into a 2048-byte tile: 8 rows of 256 bytes, each with 8 / e columns of 32
// depths. At (r, c, k) = (1, 2, 3) with 2-byte elements, plain gives 256 + 128 + 6 = 390 and pairs
// gives 256 + 128 + 12 + 0 = 396. Nothing is range-checked, so callers keep r < 8, c < 8 / e and k
// < 32.
unsigned tile_pos(Order o, unsigned e, unsigned r, unsigned c, unsigned k) {
  switch (o) {
    // Each column's 32 depths lie together, one column after the other.
    case Order::plain:
      return r * 256 + c * 32 * e + k * e;
    // Two neighbouring columns are interleaved, so each depth takes 4 bytes, one 2-byte element
    // per column. The formula ignores e and holds for 2-byte elements only.
    case Order::pairs:
      return r * 256 + (c / 2) * 128 + k * 4 + (c % 2) * 2;
    // Four neighbouring columns are interleaved byte by byte, for 1-byte elements only. (1, 5, 3)
    // lies at 256 + 128 + 12 + 1 = 397.
    case Order::quads:
      return r * 256 + (c / 4) * 128 + k * 4 + c % 4;
  }
  // Reached only for a value that is no enumerator; it gives every path a return value.
  return 0;
}

// Fills both the buffer handed to the tile call and the expected one, so a whole 2048-byte
// comparison also shows bytes written where no element lies.
constexpr uint8_t kSentinel = 0xA5;

// ---- flat ----

// A flat tensor over its own bytes; its dims may be below its max dims.
template <class L>
struct Flat {
  static constexpr unsigned e = L::element_bytes;
  // The definition carries the max dims, while the current dims arrive through the shape. Both are
  // needed for a tensor that is smaller than its storage.
  Flat(std::array<uint32_t, 4> dims, std::array<uint32_t, 4> max, std::mt19937& rng)
      : t(def_of(max, dtype_of(e)), g) {
    shape.dims[0] = dims[0];
    for (unsigned i = 0; i < 4; ++i) {
      shape.dims[i] = dims[i];
      shape.max_dims[i] = max[i];
    }
    t.use_shape(&shape);
    // One byte more than the elements need, so that comparing the whole vector after a write also
    // covers the byte just past the storage.
    bytes.resize(size_t{max[0]} * max[1] * max[2] * max[3] * e + 1);
    for (auto& b : bytes) b = static_cast<uint8_t>(rng());
    // The tensor reads and writes through this pointer and the tests inspect bytes afterwards, so
    // the vector must not be resized from here on.
    t.set_raw_data_despite_danger(bytes.data());
  }
  // The element's bytes, row-major by the current dims.
  uint8_t* at(unsigned b, unsigned h, unsigned w, unsigned d) {
    // Nothing is range-checked here, so callers clip first. With dims 1x2x8x32 and 1-byte
    // elements, (0, 1, 2, 3) lies at ((0 * 2 + 1) * 8 + 2) * 32 + 3 = 323. The size_t cast keeps
    // the products out of 32-bit arithmetic.
    auto const& s = shape.dims;
    return bytes.data() + ((((size_t{b} * s[1] + h) * s[2] + w) * s[3]) + d) * e;
  }
  // Must stay declared before t: members are initialised in declaration order and t's constructor
  // takes the graph.
  Graph g;
  Shape<4> shape{};
  T4<L> t;
  std::vector<uint8_t> bytes;
};

// Draws random shapes, origins, heights and flags, builds the expected tile one element at a time
// from Flat::at and tile_pos, and compares it with what read_tile leaves in the buffer.
template <class L>
void check_flat_reads(unsigned seed) {
  // A tile row is 256 bytes and a column 32 depths, so a row holds 8 / e columns: 8, 4 or 2.
  constexpr unsigned e = L::element_bytes, tw = 8 / e;
  std::mt19937 rng(seed);
  // Both ends are included, and lo must not exceed hi.
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  for (int iter = 0; iter < 200; ++iter) {
    std::array<uint32_t, 4> dims{uint32_t(pick(1, 2)), uint32_t(pick(1, 11)), uint32_t(pick(1, 11)),
                                 uint32_t(pick(1, 70))};
    std::array<uint32_t, 4> max = dims;
    // Only the max width grows. The elements stay packed by the current dims, so the expected
    // positions must not change with it.
    if (pick(0, 1)) max[2] += pick(0, 3);
    Flat<L> f(dims, max, rng);
    const unsigned b = pick(0, dims[0] - 1);
    // The ranges go beyond the tensor on both sides. A height of -9 puts even an 8-row tile wholly
    // before the first row, and an origin equal to the dim starts just past the last element; both
    // expect an untouched buffer on that account.
    const int h = pick(-9, int(dims[1])), w = pick(-9, int(dims[2])), d = pick(-40, int(dims[3]));
    const unsigned th = pick(1, 8);
    // The order is a choice for 2-byte elements only. The short circuit also means other sizes
    // draw no random number here, so the sequence that follows differs by element size.
    const bool plain = e != 2 || pick(0, 1);
    // The low bits hold the row count, and 0 also means 8 rows, so both spellings get drawn. 0x40
    // asks for the plain order, and 0x20 must make no difference to the result for a flat tensor.
    const unsigned flags = (th == 8 && pick(0, 1) ? 0 : th) | (e == 2 && plain ? 0x40 : 0) | (pick(0, 1) ? 0x20 : 0);
    const Order o = plain ? Order::plain : Order::pairs;
    alignas(128) uint8_t got[2048], want[2048];
    std::memset(got, kSentinel, 2048);
    std::memset(want, kSentinel, 2048);
    for (unsigned r = 0; r < th; ++r)
      for (unsigned c = 0; c < tw; ++c)
        for (unsigned k = 0; k < 32; ++k) {
          // The sums are 64-bit signed, so the comparison with the unsigned dims below keeps
          // negative coordinates negative. Positions outside the tensor are skipped and keep the
          // sentinel.
          const int64_t hh = h + int(r), ww = w + int(c), dd = d + int(k);
          if (hh < 0 || ww < 0 || dd < 0 || hh >= dims[1] || ww >= dims[2] || dd >= dims[3]) continue;
          std::memcpy(want + tile_pos(o, e, r, c, k), f.at(b, hh, ww, dd), e);
        }
    // A flat tensor is expected to hand back the caller's buffer, not a place in its own storage.
    ASSERT_EQ(f.t.read_tile(flags, got, b, h, w, d), got);
    // All 2048 bytes count, so rows from th on and clipped positions must still hold the sentinel.
    ASSERT_EQ(std::memcmp(got, want, 2048), 0)
        << "dims " << dims[0] << "x" << dims[1] << "x" << dims[2] << "x" << dims[3] << " max w " << max[2] << " at "
        << b << "," << h << "," << w << "," << d << " flags " << flags;
  }
}

TEST(TileFlat, ReadsMatchTheElementsOverRandomShapesAndOrigins) {
  check_flat_reads<Ldefs::Flat_8>(1);
  check_flat_reads<Ldefs::Flat_16>(2);
  check_flat_reads<Ldefs::Flat_32>(3);
}

// The mirror of check_flat_reads: a random tile is written, and the expected storage is the
// starting bytes with just the elements inside the tensor replaced.
template <class L>
void check_flat_writes(unsigned seed) {
  constexpr unsigned e = L::element_bytes, tw = 8 / e;
  std::mt19937 rng(seed);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  for (int iter = 0; iter < 200; ++iter) {
    std::array<uint32_t, 4> dims{uint32_t(pick(1, 2)), uint32_t(pick(1, 11)), uint32_t(pick(1, 11)),
                                 uint32_t(pick(1, 70))};
    std::array<uint32_t, 4> max = dims;
    // Extra max height leaves storage behind the last element. Those bytes belong to no current
    // element and must come out unchanged.
    max[1] += pick(0, 2);
    Flat<L> f(dims, max, rng);
    std::vector<uint8_t> want = f.bytes;
    const unsigned b = pick(0, dims[0] - 1);
    // The depth origin starts at 0 here, so unlike the read check the clipping below needs no test
    // for a negative depth. d equal to the depth stores nothing.
    const int h = pick(-9, int(dims[1])), w = pick(-9, int(dims[2])), d = pick(0, int(dims[3]));
    const unsigned th = pick(1, 8);
    const bool plain = e != 2 || pick(0, 1);
    const Order o = plain ? Order::plain : Order::pairs;
    alignas(128) uint8_t tile[2048];
    for (auto& x : tile) x = static_cast<uint8_t>(rng());
    for (unsigned r = 0; r < th; ++r)
      for (unsigned c = 0; c < tw; ++c)
        for (unsigned k = 0; k < 32; ++k) {
          const int64_t hh = h + int(r), ww = w + int(c), dd = d + int(k);
          if (hh < 0 || ww < 0 || hh >= dims[1] || ww >= dims[2] || dd >= dims[3]) continue;
          // Turns the element's address into an offset, so the same position can be patched in the
          // expected copy instead of in the tensor.
          const size_t at = f.at(b, hh, ww, dd) - f.bytes.data();
          std::memcpy(want.data() + at, tile + tile_pos(o, e, r, c, k), e);
        }
    f.t.write_tile(th | (e == 2 && plain ? 0x40 : 0), tile, b, h, w, d);
    // Compares the full vector, with the spare rows and the extra last byte, so a store outside
    // the tensor fails too.
    ASSERT_EQ(f.bytes, want) << "at " << b << "," << h << "," << w << "," << d << " rows " << th;
  }
}

TEST(TileFlat, WritesStoreOnlyInsideTheTensor) {
  check_flat_writes<Ldefs::Flat_8>(4);
  check_flat_writes<Ldefs::Flat_16>(5);
  check_flat_writes<Ldefs::Flat_32>(6);
}

TEST(TileFlat, TheWorkedCases) {
  std::mt19937 rng(7);
  // A row of this tensor is 8 * 32 = 256 bytes, the size of a tile row, so tensor rows map to tile
  // rows whole.
  Flat<Ldefs::Flat_8> f({1, 2, 8, 32}, {1, 2, 8, 32}, rng);
  alignas(128) uint8_t tile[2048];
  std::memset(tile, kSentinel, sizeof tile);
  // H = 2 read at h = -3: rows 3 and 4 of the buffer, the others unchanged.
  f.t.read_tile(0, tile, 0, -3, 0, 0);
  for (unsigned r = 0; r < 8; ++r)
    for (unsigned x = 0; x < 256; ++x) {
      // Tile row r holds tensor row r - 3: rows 0 to 2 lie before the tensor, rows 3 and 4 are its
      // two rows, and rows 5 to 7 lie past its end.
      const uint8_t want = r == 3 || r == 4 ? f.bytes[(r - 3) * 256 + x] : kSentinel;
      ASSERT_EQ(tile[r * 256 + x], want) << r << " " << x;
    }
  // A probe of a flat tensor is the buffer; flags 9 throw.
  EXPECT_EQ(f.t.read_tile(0x100, tile, 0, 0, 0, 0), tile);
  // A tile has at most 8 rows, so 9 is the first height refused. The read and the write must throw
  // the same text.
  EXPECT_EQ(runtime_error_text([&] { f.t.read_tile(9, tile, 0, 0, 0, 0); }), "tile height");
  EXPECT_EQ(runtime_error_text([&] { f.t.write_tile(9, tile, 0, 0, 0, 0); }), "tile height");

  // Broadcast of a single value over every position.
  Flat<Ldefs::Flat_8> one({1, 1, 1, 1}, {1, 1, 1, 1}, rng);
  std::memset(tile, 0, sizeof tile);
  // The origin (3, 5, 7) lies outside the single element. With the 0x80 flag, a coordinate of a
  // dim of size 1 counts as 0, so the value still reaches all 2048 bytes.
  one.t.read_tile(0x80, tile, 0, 3, 5, 7);
  for (unsigned i = 0; i < 2048; ++i) ASSERT_EQ(tile[i], one.bytes[0]) << i;
}

TEST(TileFlat, BroadcastSpreadsEachDimOfSizeOne) {
  std::mt19937 rng(8);
  struct Case {
    std::array<uint32_t, 4> dims;
  } cases[] = {{{1, 8, 4, 1}}, {{1, 8, 1, 32}}, {{1, 1, 4, 32}}, {{1, 1, 1, 32}}};
  // The dims that are not 1 are exactly a 16-bit tile's 8 rows, 4 columns and 32 depths. Every
  // position therefore has an element and none can be left at the zero fill.
  for (auto const& c : cases) {
    Flat<Ldefs::Flat_16> f(c.dims, c.dims, rng);
    alignas(128) uint8_t tile[2048];
    std::memset(tile, 0, sizeof tile);
    f.t.read_tile(0x80 | 0x40, tile, 0, 0, 0, 0);
    for (unsigned r = 0; r < 8; ++r)
      for (unsigned col = 0; col < 4; ++col)
        for (unsigned k = 0; k < 32; ++k) {
          // A dim of size 1 maps the whole tile extent to coordinate 0, and the others map one to
          // one.
          const unsigned hh = c.dims[1] == 1 ? 0 : r, ww = c.dims[2] == 1 ? 0 : col, dd = c.dims[3] == 1 ? 0 : k;
          ASSERT_EQ(std::memcmp(tile + tile_pos(Order::plain, 2, r, col, k), f.at(0, hh, ww, dd), 2), 0)
              << c.dims[1] << "x" << c.dims[2] << "x" << c.dims[3] << " at " << r << "," << col << "," << k;
        }
  }
}

// ---- crouton ----

// A crouton tensor over blocks of its own: dims, pads and the padded extents
// (whole blocks); block `missing` has no memory.
template <class L>
struct Crouton {
  static constexpr unsigned e = L::element_bytes, bw = L::block_cols;
  // The tensor is defined with the padded extents as its max dims. missing is an index in the
  // block table; -1, or an index past the table, leaves all blocks present.
  Crouton(std::array<uint32_t, 4> dims, std::array<uint8_t, 4> pad, std::mt19937& rng, int missing = -1)
      : t(def_of(padded(dims, pad), dtype_of(e)), g) {
    const auto max = padded(dims, pad);
    for (unsigned i = 0; i < 4; ++i) {
      shape.dims[i] = dims[i];
      shape.max_dims[i] = max[i];
      shape.pad[i] = pad[i];
    }
    t.use_shape(&shape);
    const unsigned n = t.blocktab_len();
    blocks.resize(n);
    for (unsigned i = 0; i < n; ++i) {
      // The 2048-byte alignment matches the block size. Memory from this form of new must go back
      // through the aligned delete below.
      blocks[i].reset(new (std::align_val_t(2048)) uint8_t[2048]);
      // A missing block still gets its memory and random bytes; only its table entry is null.
      // snapshot() can thus show that nothing was stored there.
      for (unsigned k = 0; k < 2048; ++k) blocks[i][k] = static_cast<uint8_t>(rng());
      *t.blocktab_at(i) = int(i) == missing ? nullptr : blocks[i].get();
    }
  }
  static std::array<uint32_t, 4> padded(std::array<uint32_t, 4> d, std::array<uint8_t, 4> p) {
    // Rounds x up to a multiple of m. The batch is not rounded, as a block covers a single batch.
    // Dims 1x13x22x70 with pads 0, 2, 1, 3 and 8 block columns give 1x16x24x96.
    auto up = [](uint32_t x, uint32_t m) { return (x + m - 1) / m * m; };
    return {d[0] + p[0], up(d[1] + p[1], 8), up(d[2] + p[2], bw), up(d[3] + p[3], 32)};
  }
  // Element offset in its block, written out from the block formats.
  static unsigned offset(unsigned h, unsigned w, unsigned d) {
    // This counts elements, not bytes; the caller multiplies by e. (1, 3, 5) gives 128 + 64 + 10 +
    // 1 = 203, or byte 406, the same place tile_pos gives it in the pairs order.
    if constexpr (std::is_same_v<L, Ldefs::Crouton_16>) return (h % 8) * 128 + ((w % 4) / 2) * 64 + (d % 32) * 2 + w % 2;
    if constexpr (std::is_same_v<L, Ldefs::Crouton4x1_8>)
      return (h % 8) * 256 + ((w % 8) / 4) * 128 + (d % 32) * 4 + w % 4;
    // The layouts left over store each column's 32 depths together. With 8 block columns, (1, 2,
    // 3) lies at 256 + 64 + 3 = 323.
    return (h % 8) * bw * 32 + (w % bw) * 32 + d % 32;
  }
  // The order a tile has when read without 0x40. It agrees with the block format, which is what
  // lets a read hand out block rows without rearranging them.
  static Order own_order() {
    return std::is_same_v<L, Ldefs::Crouton_16> ? Order::pairs
           : std::is_same_v<L, Ldefs::Crouton4x1_8> ? Order::quads
                                                    : Order::plain;
  }
  // The bytes of padded element (b, h, w, d), or null where no block holds it.
  uint8_t* at_padded(int64_t b, int64_t h, int64_t w, int64_t d) {
    // The range check is against the padded extents, so padding elements inside a block count as
    // held and are compared like any others.
    auto const& m = shape.max_dims;
    if (b < 0 || h < 0 || w < 0 || d < 0 || b >= m[0] || h >= m[1] || w >= m[2] || d >= m[3]) return nullptr;
    // Blocks are numbered row-major by batch, block row, block column and depth chunk. With padded
    // extents 1x16x24x96 and 8 block columns, (0, 9, 17, 40) is in block ((0 * 2 + 1) * 3 + 2) * 3
    // + 1 = 16 of 18.
    const size_t i = ((size_t(b) * (m[1] / 8) + h / 8) * (m[2] / bw) + w / bw) * (m[3] / 32) + d / 32;
    // Asks the tensor's table rather than blocks, because several tests null entries after
    // construction while the memory stays owned here.
    uint8_t* blk = *t.blocktab_at(unsigned(i)) != nullptr ? blocks[i].get() : nullptr;
    return blk ? blk + offset(unsigned(h), unsigned(w), unsigned(d)) * e : nullptr;
  }
  uint8_t* at(unsigned b, unsigned h, unsigned w, unsigned d) {
    // Takes logical coordinates and adds the pads of all four dims. The result can still be null,
    // past the padded extents or in a missing block.
    return at_padded(b + shape.pad[0], h + shape.pad[1], w + shape.pad[2], d + shape.pad[3]);
  }
  // Joins the blocks in table order, those with a null entry too, so byte i of the result belongs
  // to block i / 2048.
  std::vector<uint8_t> snapshot() const {
    std::vector<uint8_t> s;
    for (auto const& b : blocks) s.insert(s.end(), b.get(), b.get() + 2048);
    return s;
  }
  // unique_ptr's default delete[] would not pass the alignment that the allocation used. The bytes
  // have no destructors to run, so releasing the memory is enough.
  struct aligned_delete {
    void operator()(uint8_t* p) const { ::operator delete[](p, std::align_val_t(2048)); }
  };
  // Must come before t, whose constructor takes it.
  Graph g;
  Shape<4> shape{};
  T4<L> t;
  std::vector<std::unique_ptr<uint8_t[], aligned_delete>> blocks;
};

// wide: also batch and depth pads, and origins up to a tile past every edge
// (negative depths included).
template <class L>
void check_crouton_tiles(unsigned seed, int iterations = 150, bool wide = false) {
  using C = Crouton<L>;
  constexpr unsigned e = L::element_bytes, bw = L::block_cols;
  std::mt19937 rng(seed);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  for (int iter = 0; iter < iterations; ++iter) {
    std::array<uint32_t, 4> dims{uint32_t(pick(1, 2)), uint32_t(pick(1, 14)), uint32_t(pick(1, 12)),
                                 uint32_t(pick(1, 70))};
    // Without wide, only height and width are padded, so logical and stored depth are the same.
    std::array<uint8_t, 4> pad{0, uint8_t(pick(0, 4)), uint8_t(pick(0, 4)), 0};
    if (wide) {
      pad = {uint8_t(pick(0, 1)), uint8_t(pick(0, 9)), uint8_t(pick(0, 9)), uint8_t(pick(0, 40))};
    }
    // One round in four loses a block: the first, or in wide mode one of the first three. If the
    // tensor has fewer blocks than that index, nothing is missing.
    C c(dims, pad, rng, pick(0, 3) == 0 ? (wide ? pick(0, 2) : 0) : -1);
    const unsigned b = pick(0, dims[0] - 1);
    // A third of the rounds start at a block corner: minus the pad is padded row or column 0, and
    // 8 more is the next block row. Random origins would seldom meet the conditions for reading in
    // place.
    const bool aligned = pick(0, 2) == 0;
    int h = aligned ? -int(pad[1]) + 8 * pick(0, 1) : pick(-int(pad[1]), int(dims[1]));
    int w = aligned ? -int(pad[2]) : pick(-int(pad[2]), int(dims[2]));
    int d = aligned ? 0 : pick(0, int(dims[3]));
    // These origins reach past the padding on every side, so a tile may touch no block at all.
    if (wide && !aligned) {
      h = pick(-int(pad[1]) - 9, int(dims[1]) + 2);
      w = pick(-int(pad[2]) - 9, int(dims[2]) + 2);
      d = pick(-40, int(dims[3] + pad[3]) + 8);
    }
    const unsigned th = aligned ? 8 : pick(1, 8);
    const bool plain = e == 2 && pick(0, 1);
    const Order o = plain ? Order::plain : C::own_order();

    // Read.
    alignas(128) uint8_t got[2048], want[2048];
    std::memset(got, kSentinel, 2048);
    std::memset(want, kSentinel, 2048);
    // Height and width origins are logical and get their pads added. The depth origin is as
    // stored, pad included, so nothing is added to d.
    for (unsigned r = 0; r < th; ++r)
      for (unsigned col = 0; col < bw; ++col)
        for (unsigned k = 0; k < 32; ++k)
          if (uint8_t const* p = c.at_padded(b + pad[0], h + pad[1] + int(r), w + pad[2] + int(col), d + int(k)))
            std::memcpy(want + tile_pos(o, e, r, col, k), p, e);
    // 0x20 demands a copy even where the tile could be read in place, which makes the whole buffer
    // comparable.
    const unsigned flags = th | 0x20 | (plain ? 0x40 : 0);
    ASSERT_EQ(c.t.read_tile(flags, got, b, h, w, d), got);
    ASSERT_EQ(std::memcmp(got, want, 2048), 0) << "read at " << b << "," << h << "," << w << "," << d << " rows "
                                               << th << " pads " << int(pad[1]) << "," << int(pad[2]);
    // Without 0x20 a tile that is one block's rows is read in place, else copied.
    std::memset(got, kSentinel, 2048);
    void* p = c.t.read_tile(flags & ~0x20u, got, b, h, w, d);
    // Another pointer means the rows were handed out inside a block. That cannot occur in the
    // plain 16-bit order, because the block itself holds pairs.
    if (p != got) {
      EXPECT_FALSE(plain);
      // Only th rows may be compared in place, since what follows them is other data of the block
      // and not the sentinel.
      EXPECT_EQ(std::memcmp(p, want, th * 256), 0);
      // 0x100 only asks where the tile lies and must give the same address as the read did.
      EXPECT_EQ(c.t.read_tile(0x100 | th, got, b, h, w, d), p) << "the probe finds the same place";
    } else {
      EXPECT_EQ(std::memcmp(got, want, 2048), 0);
    }

    // Write, at a whole depth chunk.
    const int dw = (d / 32) * 32;
    std::vector<uint8_t> before = c.snapshot();
    alignas(128) uint8_t tile[2048];
    for (auto& x : tile) x = static_cast<uint8_t>(rng());
    std::vector<uint8_t> expect = before;
    // The expected blocks start from the snapshot taken before the write, and only positions that
    // a present block holds are patched.
    for (unsigned r = 0; r < th; ++r)
      for (unsigned col = 0; col < bw; ++col)
        for (unsigned k = 0; k < 32; ++k) {
          uint8_t* q = c.at_padded(b + pad[0], h + pad[1] + int(r), w + pad[2] + int(col), dw + int(k));
          if (q == nullptr) continue;
          // at_padded returns a pointer only into one of these blocks, so the search ends. The
          // block's number and the distance from its start then give the offset in the snapshot.
          size_t blk = 0;
          while (!(q >= c.blocks[blk].get() && q < c.blocks[blk].get() + 2048)) ++blk;
          std::memcpy(expect.data() + blk * 2048 + size_t(q - c.blocks[blk].get()), tile + tile_pos(o, e, r, col, k),
                      e);
        }
    c.t.write_tile(th | (plain ? 0x40 : 0), tile, b, h, w, dw);
    // All blocks are compared, so a store into a neighbour, into padding the tile does not cover
    // or into a missing block's memory fails.
    ASSERT_EQ(c.snapshot(), expect) << "write at " << b << "," << h << "," << w << "," << dw << " rows " << th;
  }
}

TEST(TileCrouton, ReadsAndWritesMatchTheBlocksOverRandomShapesPadsAndOrigins) {
  check_crouton_tiles<Ldefs::Crouton_8>(11);
  check_crouton_tiles<Ldefs::Crouton4x1_8>(12);
  check_crouton_tiles<Ldefs::Crouton_16>(13);
  check_crouton_tiles<Ldefs::Crouton_32>(14);
}

// The same model at origins past every edge, pads in all four dims, seeds
// and rounds from ZP_FUZZ_SEED and ZP_FUZZ_ITERATIONS.
TEST(TileCrouton, ReadsAndWritesMatchTheBlocksAtOriginsPastEveryEdge) {
  const zp_test::FuzzPlan plan = zp_test::fuzz_plan(1170, 300);
  const unsigned seed = plan.seed;
  const int rounds = int(plan.iterations);
  // Adds the seed to each failure message, so a failing run can be repeated. The layouts use seed,
  // seed + 1, seed + 2 and seed + 3, so one number covers all four.
  SCOPED_TRACE(::testing::Message() << "ZP_FUZZ_SEED=" << seed);
  check_crouton_tiles<Ldefs::Crouton_8>(seed, rounds, true);
  check_crouton_tiles<Ldefs::Crouton4x1_8>(seed + 1, rounds, true);
  check_crouton_tiles<Ldefs::Crouton_16>(seed + 2, rounds, true);
  check_crouton_tiles<Ldefs::Crouton_32>(seed + 3, rounds, true);
}

// Broadcast reads against a model written from the tile rules: coordinates of
// the dims of size 1 at 0 (a depth of 1 at its pad), the tile gathered in the
// block's order (positions without an element keep the buffer's bytes), then
// depth 0 spread over the depth, column 0 over the columns and row 0 over the
// rows, and a 16-bit tile asked for in the plain order rearranged last. Every
// byte of the 2048 is compared. Seed and rounds: ZP_FUZZ_SEED, ZP_FUZZ_ITERATIONS.
template <class L>
void check_crouton_broadcasts(unsigned seed, int rounds) {
  using C = Crouton<L>;
  constexpr unsigned e = L::element_bytes, bw = L::block_cols;
  std::mt19937 rng(seed);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  for (int it = 0; it < rounds; ++it) {
    std::array<uint32_t, 4> dims{uint32_t(pick(1, 2)), uint32_t(pick(1, 11)), uint32_t(pick(1, 11)),
                                 uint32_t(pick(1, 40))};
    // Height, width and depth each collapse to 1 half the time, giving every mix of spread and
    // ordinary dims.
    for (unsigned i = 1; i < 4; ++i)
      if (pick(0, 1)) dims[i] = 1;
    std::array<uint8_t, 4> pad{uint8_t(pick(0, 1)), uint8_t(pick(0, 9)), uint8_t(pick(0, 9)), uint8_t(pick(0, 35))};
    C c(dims, pad, rng);
    const unsigned b = pick(0, dims[0] - 1);
    // Origins before and at the end of a dim still have a defined result when the dim is 1, since
    // the coordinate is then replaced by 0.
    const int h = pick(-3, int(dims[1])), w = pick(-3, int(dims[2])), d = pick(-3, int(dims[3] + pad[3]));
    const unsigned th = pick(1, 8);
    const bool plain = e == 2 && pick(0, 1);
    const Order own = C::own_order();
    alignas(128) uint8_t got[2048], want[2048], tmp[2048];
    std::memset(got, kSentinel, 2048);
    std::memset(want, kSentinel, 2048);
    // The collapse comes before the pads are added. Height and width become 0 because their pads
    // are added below, while a depth of 1 becomes pad[3] because the depth is passed as stored.
    const int64_t bb = dims[0] == 1 ? 0 : b, hh = dims[1] == 1 ? 0 : h, ww = dims[2] == 1 ? 0 : w,
                  dd = dims[3] == 1 ? pad[3] : d;
    for (unsigned r = 0; r < th; ++r)
      for (unsigned col = 0; col < bw; ++col)
        for (unsigned k = 0; k < 32; ++k)
          if (uint8_t const* p = c.at_padded(bb + pad[0], hh + pad[1] + r, ww + pad[2] + col, dd + k))
            std::memcpy(want + tile_pos(own, e, r, col, k), p, e);
    // Copies one element within the expected tile, in the block's own order, to imitate a spread
    // done in place on the gathered tile.
    auto spread = [&](unsigned r, unsigned col, unsigned k, unsigned r0, unsigned c0, unsigned k0) {
      std::memcpy(want + tile_pos(own, e, r, col, k), want + tile_pos(own, e, r0, c0, k0), e);
    };
    // The order of the three passes matters. Depth goes first so that column 0 is complete for the
    // column pass, and that one completes row 0 for the row pass. Sentinel bytes at a source
    // position are spread like any element.
    for (unsigned r = 0; r < th; ++r)
      for (unsigned col = 0; col < bw; ++col)
        for (unsigned k = 0; k < 32; ++k) {
          if (dims[3] == 1 && k > 0) spread(r, col, k, r, col, 0);
        }
    for (unsigned r = 0; r < th; ++r)
      for (unsigned col = 1; col < bw; ++col)
        for (unsigned k = 0; k < 32; ++k)
          if (dims[2] == 1) spread(r, col, k, r, 0, k);
    for (unsigned r = 1; r < th; ++r)
      for (unsigned col = 0; col < bw; ++col)
        for (unsigned k = 0; k < 32; ++k)
          if (dims[1] == 1) spread(r, col, k, 0, col, k);
    // The two orders overlap in the same 2048 bytes, so the rearrangement reads from a copy;
    // moving in place would overwrite elements not yet moved. Rows from th on stay as they were.
    if (plain) {
      std::memcpy(tmp, want, 2048);
      for (unsigned r = 0; r < th; ++r)
        for (unsigned col = 0; col < bw; ++col)
          for (unsigned k = 0; k < 32; ++k)
            std::memcpy(want + tile_pos(Order::plain, e, r, col, k), tmp + tile_pos(own, e, r, col, k), e);
    }
    void* p = c.t.read_tile(0x80 | th | (plain ? 0x40 : 0), got, b, h, w, d);
    // Nothing to spread (no dim of size 1 the tile spans): one block's rows may be handed out in place.
    const size_t n = p == static_cast<void*>(got) ? 2048 : size_t{th} * 256;
    ASSERT_EQ(std::memcmp(p, want, n), 0)
        << "dims " << dims[0] << "x" << dims[1] << "x" << dims[2] << "x" << dims[3] << " pads " << int(pad[1]) << ","
        << int(pad[2]) << "," << int(pad[3]) << " at " << b << "," << h << "," << w << "," << d << " rows " << th
        << (plain ? " plain" : "");
  }
}

TEST(TileCrouton, BroadcastReadsEqualTheModelOverRandomDimsOfOne) {
  const zp_test::FuzzPlan plan = zp_test::fuzz_plan(1171, 300);
  const unsigned seed = plan.seed;
  const int rounds = int(plan.iterations);
  SCOPED_TRACE(::testing::Message() << "ZP_FUZZ_SEED=" << seed);
  check_crouton_broadcasts<Ldefs::Crouton_8>(seed, rounds);
  check_crouton_broadcasts<Ldefs::Crouton4x1_8>(seed + 1, rounds);
  check_crouton_broadcasts<Ldefs::Crouton_16>(seed + 2, rounds);
  check_crouton_broadcasts<Ldefs::Crouton_32>(seed + 3, rounds);
}

TEST(TileCrouton, TheWorkedCases) {
  std::mt19937 rng(15);
  // Exactly one full block without pads: 8 * 8 * 32 = 2048 bytes, so tile and block coincide.
  Crouton<Ldefs::Crouton_8> c({1, 8, 8, 32}, {0, 0, 0, 0}, rng);
  alignas(128) uint8_t tile[2048];
  std::memset(tile, kSentinel, sizeof tile);
  EXPECT_EQ(c.t.read_tile(0, tile, 0, 0, 0, 0), c.blocks[0].get()) << "in place, nothing copied";
  for (uint8_t x : tile) ASSERT_EQ(x, kSentinel);
  // The same tile with 0x20 is copied, although it could be read in place.
  EXPECT_EQ(c.t.read_tile(0x20, tile, 0, 0, 0, 0), tile);
  EXPECT_EQ(std::memcmp(tile, c.blocks[0].get(), 2048), 0);
  // Depth 3 would straddle two chunks, so no single run of block rows can stand for the tile and
  // the probe gives back the buffer.
  EXPECT_EQ(c.t.read_tile(0x100, tile, 0, 0, 0, 3), tile) << "a probe off the chunk is the buffer";
  EXPECT_EQ(runtime_error_text([&] { c.t.read_tile(9, tile, 0, 0, 0, 0); }), "tile height");
  // A broadcast read always copies.
  Crouton<Ldefs::Crouton_8> one({1, 1, 1, 1}, {0, 0, 0, 0}, rng);
  // The padded tensor is still one whole block and the origin is its corner, yet spreading needs a
  // buffer, so no block address may come back.
  EXPECT_EQ(one.t.read_tile(0x80, tile, 0, 0, 0, 0), tile);
  for (unsigned i = 0; i < 2048; ++i) ASSERT_EQ(tile[i], *one.at(0, 0, 0, 0)) << i;
}

TEST(TileCrouton, BroadcastSpreadsEachDimOfSizeOneInBothSixteenBitOrders) {
  std::mt19937 rng(16);
  for (std::array<uint32_t, 4> dims : {std::array<uint32_t, 4>{1, 8, 4, 1}, {1, 8, 1, 32}, {1, 1, 4, 32}, {1, 1, 1, 1}}) {
    Crouton<Ldefs::Crouton_16> c(dims, {0, 0, 0, 0}, rng);
    // The same blocks are read in both orders: first as the block stores them, then with 0x40.
    for (bool plain : {false, true}) {
      alignas(128) uint8_t tile[2048];
      std::memset(tile, 0, sizeof tile);
      EXPECT_EQ(c.t.read_tile(0x80 | (plain ? 0x40 : 0), tile, 0, 0, 0, 0), tile) << "a broadcast always copies";
      const Order o = plain ? Order::plain : Order::pairs;
      for (unsigned r = 0; r < 8; ++r)
        for (unsigned col = 0; col < 4; ++col)
          for (unsigned k = 0; k < 32; ++k) {
            const unsigned hh = dims[1] == 1 ? 0 : r, ww = dims[2] == 1 ? 0 : col, dd = dims[3] == 1 ? 0 : k;
            ASSERT_EQ(std::memcmp(tile + tile_pos(o, 2, r, col, k), c.at(0, hh, ww, dd), 2), 0)
                << dims[1] << "x" << dims[2] << "x" << dims[3] << (plain ? " plain" : " pairs") << " at " << r << ","
                << col << "," << k;
          }
    }
  }
}

// Broadcast reads of croutons with leading pads: height and width are given
// without their pads, the depth as stored (its pad included), so the element a
// size-1 dimension spreads is the one the tensor holds at logical 0 of it.
template <class L>
void check_padded_broadcast() {
  using C = Crouton<L>;
  constexpr unsigned e = L::element_bytes, bw = L::block_cols;
  std::mt19937 rng(17);
  struct Case {
    std::array<uint32_t, 4> dims;
    std::array<uint8_t, 4> pad;
  };
  // Between them the cases spread depth, height and width alone and all together, with and without
  // pads on the other dims. A depth pad of 31 puts the held element on the last place of its
  // chunk.
  const Case cases[] = {
      {{1, 8, bw, 1}, {0, 0, 0, 5}},  {{1, 8, bw, 1}, {0, 0, 0, 31}}, {{1, 8, bw, 1}, {0, 3, 2, 5}},
      {{1, 1, bw, 32}, {0, 3, 0, 0}}, {{1, 1, bw, 40}, {0, 3, 1, 7}}, {{1, 8, 1, 32}, {0, 0, 2, 0}},
      {{1, 8, 1, 20}, {0, 5, 1, 9}},  {{1, 1, 1, 1}, {0, 3, 2, 5}},   {{1, 1, 1, 1}, {0, 7, 1, 30}},
  };
  for (Case const& cs : cases) {
    C c(cs.dims, cs.pad, rng);
    for (bool plain : {false, true}) {
      // The plain order is a separate case for 2-byte elements only.
      if (plain && e != 2) continue;
      alignas(128) uint8_t tile[2048];
      std::memset(tile, kSentinel, sizeof tile);
      // The origin is logical 0 in every dim: 0 for height and width, but the pad itself for the
      // depth.
      ASSERT_EQ(c.t.read_tile(0x80 | (plain ? 0x40 : 0), tile, 0, 0, 0, cs.pad[3]), tile);
      const Order o = plain ? Order::plain : C::own_order();
      // Counts mismatches and reports once per case, instead of failing separately for each
      // position of the tile.
      unsigned wrong = 0;
      for (unsigned r = 0; r < 8; ++r)
        for (unsigned col = 0; col < bw; ++col)
          for (unsigned k = 0; k < 32; ++k) {
            const unsigned hh = cs.dims[1] == 1 ? 0 : r, ww = cs.dims[2] == 1 ? 0 : col,
                           dd = cs.dims[3] == 1 ? 0 : k;
            // at() adds the pads, so the expectation is in logical coordinates and does not depend
            // on how the read treats pads. Depth 20 with pad 9 is padded to 32, so from k = 23 on
            // (23 + 9 = 32) there is no element and the position is skipped.
            uint8_t const* want = c.at(0, hh, ww, dd);
            if (want == nullptr) continue;  // past the padded extents
            wrong += std::memcmp(tile + tile_pos(o, e, r, col, k), want, e) != 0;
          }
      EXPECT_EQ(wrong, 0u) << e << "-byte cols " << bw << " dims " << cs.dims[1] << "x" << cs.dims[2] << "x"
                           << cs.dims[3] << " pads " << int(cs.pad[1]) << "," << int(cs.pad[2]) << ","
                           << int(cs.pad[3]) << (plain ? " plain" : "");
    }
  }
}

TEST(TileCrouton, BroadcastReadsTheHeldElementUnderPadsInEveryDim) {
  check_padded_broadcast<Ldefs::Crouton_8>();
  check_padded_broadcast<Ldefs::Crouton4x1_8>();
  check_padded_broadcast<Ldefs::Crouton_16>();
  check_padded_broadcast<Ldefs::Crouton_32>();
}

// Tile moves whose first column starts a segment of the block's arrangement
// (whole depth-arranged columns, whole column groups) at every depth offset,
// or splits a column group on the depth grid, against the element model: tiles one and two block rows, columns and
// chunks deep, up to a tile past every edge, pads in all four dims, several
// missing blocks, heights 1-8, both 16-bit orders, and broadcasts of dims of
// size 1 over missing blocks. Every byte of the tile and of every block is
// compared. Seed and rounds: ZP_FUZZ_SEED, ZP_FUZZ_ITERATIONS.
template <class L>
unsigned segment_columns() {
  // The number of neighbouring columns interleaved in one run of the block, 1 meaning that each
  // column stands alone. A tile starting inside such a group needs its bytes regrouped.
  return std::is_same_v<L, Ldefs::Crouton4x1_8> ? 4 : std::is_same_v<L, Ldefs::Crouton_16> ? 2 : 1;
}

// split: every tile splits a column group (g > 1), on the depth grid, over
// tensors at least a block wide.
template <class L>
void check_segment_moves(unsigned seed, int rounds, bool split = false) {
  using C = Crouton<L>;
  constexpr unsigned e = L::element_bytes, bw = L::block_cols;
  // Signed on purpose: it is used in remainders of negative columns, which unsigned arithmetic
  // would wrap.
  const int g = static_cast<int>(segment_columns<L>());
  std::mt19937 rng(seed);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  for (int it = 0; it < rounds; ++it) {
    const bool broadcast = !split && pick(0, 3) == 0;
    std::array<uint32_t, 4> dims{uint32_t(pick(1, 2)), uint32_t(pick(1, 20)), uint32_t(pick(1, 20)),
                                 uint32_t(pick(1, 80))};
    // At least a block wide, so that a split tile can cover a whole group and parts of its
    // neighbours.
    if (split) dims[2] = uint32_t(pick(int(bw), 24));
    if (broadcast && !split)
      for (unsigned i = 0; i < 4; ++i)
        if (pick(0, 1)) dims[i] = 1;
    std::array<uint8_t, 4> pad{uint8_t(pick(0, 1)), uint8_t(pick(0, 9)), uint8_t(pick(0, 9)), uint8_t(pick(0, 40))};
    if (pick(0, 2) == 0) pad = {0, 0, 0, 0};
    C c(dims, pad, rng);
    const unsigned nblocks = unsigned(c.blocks.size());
    // Up to three entries are nulled, perhaps the same one twice. In split mode the product is 1
    // in a quarter of the rounds, so most of those run with every block present.
    for (int m = split ? pick(0, 1) * pick(0, 1) : pick(0, 3); m > 0; --m)
      *c.t.blocktab_at(unsigned(pick(0, int(nblocks) - 1))) = nullptr;
    const unsigned b = pick(0, int(dims[0]) - 1);
    int h = pick(-int(pad[1]) - 9, int(dims[1]) + 2);
    int w = pick(-int(pad[2]) - 9, int(dims[2]) + 2);
    int d = pick(-40, int(dims[3] + pad[3]) + 8);
    if (pick(0, 2) == 0) d = 32 * pick(-1, 3);  // on the depth grid
    if (pick(0, 1) != 0) {  // on the segment grid
      // The grid is counted in padded columns. The double remainder is never negative: for padded
      // column -3 and g = 4, (-3 + 4) % 4 = 1, so w moves back by 1 to column -4, where a group
      // starts.
      const int pw = w + int(pad[2]);
      w -= ((pw % g) + g) % g;
    }
    if (split) {
      const int pw = w + int(pad[2]);
      // Moves an origin off the group boundary by 1 to g - 1 columns. This needs g > 1, since
      // pick(1, 0) would be an empty range; split is only asked for with layouts that interleave
      // columns.
      if (((pw % g) + g) % g == 0) w += pick(1, g - 1);
      d = 32 * pick(-1, 2);
    }
    // Moves some origins to a block row's edge or up to 7 rows before it, so that tiles both start
    // on and cross the edge.
    if (pick(0, 3) == 0) h = -int(pad[1]) + 8 * pick(0, 2) - pick(0, 1) * pick(0, 7);
    const unsigned th = pick(1, 8);
    const bool plain = e == 2 && pick(0, 1);
    const Order own = C::own_order(), o = plain ? Order::plain : own;

    // Read.
    alignas(128) uint8_t got[2048], want[2048], tmp[2048];
    // A changing fill instead of a constant one: bytes that are kept but end up at another place
    // in their row show as a mismatch. Each run of 256 bytes holds every value once.
    for (unsigned i = 0; i < 2048; ++i) got[i] = want[i] = static_cast<uint8_t>(i * 13 + 5);
    // A height of 1 has nothing to spread when just one row is asked for. This decides where
    // leftover bytes land, so it is not the same as broadcast.
    const bool spread = broadcast && (dims[3] == 1 || dims[2] == 1 || (dims[1] == 1 && th > 1));
    if (!broadcast) {
      for (unsigned r = 0; r < th; ++r)
        for (unsigned col = 0; col < bw; ++col)
          for (unsigned k = 0; k < 32; ++k)
            if (uint8_t const* p = c.at_padded(b + pad[0], h + pad[1] + int(r), w + pad[2] + int(col), d + int(k)))
              std::memcpy(want + tile_pos(o, e, r, col, k), p, e);
    } else {
      const int64_t bb = dims[0] == 1 ? 0 : b, hh = dims[1] == 1 ? 0 : h, ww = dims[2] == 1 ? 0 : w,
                    dd = dims[3] == 1 ? pad[3] : d;
      // With a spread, the tile is gathered in the block's order and rearranged at the end;
      // without one, it is gathered in the order asked for. The two differ only at positions that
      // have no element, where the buffer's old bytes are moved along or stay put.
      const Order gather = spread ? own : o;
      for (unsigned r = 0; r < th; ++r)
        for (unsigned col = 0; col < bw; ++col)
          for (unsigned k = 0; k < 32; ++k)
            if (uint8_t const* p = c.at_padded(bb + pad[0], hh + pad[1] + r, ww + pad[2] + col, dd + k))
              std::memcpy(want + tile_pos(gather, e, r, col, k), p, e);
      if (spread) {
        auto from = [&](unsigned r, unsigned col, unsigned k, unsigned r0, unsigned c0, unsigned k0) {
          std::memcpy(want + tile_pos(own, e, r, col, k), want + tile_pos(own, e, r0, c0, k0), e);
        };
        // Depth, columns, then rows, each pass reading what the one before completed.
        if (dims[3] == 1)
          for (unsigned r = 0; r < th; ++r)
            for (unsigned col = 0; col < bw; ++col)
              for (unsigned k = 1; k < 32; ++k) from(r, col, k, r, col, 0);
        if (dims[2] == 1)
          for (unsigned r = 0; r < th; ++r)
            for (unsigned col = 1; col < bw; ++col)
              for (unsigned k = 0; k < 32; ++k) from(r, col, k, r, 0, k);
        if (dims[1] == 1)
          for (unsigned r = 1; r < th; ++r)
            for (unsigned col = 0; col < bw; ++col)
              for (unsigned k = 0; k < 32; ++k) from(r, col, k, 0, col, k);
        // Comes after the spreading and works from a copy, as source and target places overlap.
        // The kept buffer bytes move with the elements.
        if (plain) {
          std::memcpy(tmp, want, 2048);
          for (unsigned r = 0; r < th; ++r)
            for (unsigned col = 0; col < bw; ++col)
              for (unsigned k = 0; k < 32; ++k)
                std::memcpy(want + tile_pos(Order::plain, e, r, col, k), tmp + tile_pos(own, e, r, col, k), e);
        }
      }
    }
    const unsigned flags = th | 0x20 | (plain ? 0x40 : 0) | (broadcast ? 0x80 : 0);
    ASSERT_EQ(c.t.read_tile(flags, got, b, h, w, d), got);
    ASSERT_EQ(std::memcmp(got, want, 2048), 0)
        << "read dims " << dims[0] << "x" << dims[1] << "x" << dims[2] << "x" << dims[3] << " pads " << int(pad[0])
        << "," << int(pad[1]) << "," << int(pad[2]) << "," << int(pad[3]) << " at " << b << "," << h << "," << w
        << "," << d << " rows " << th << (plain ? " plain" : "") << (broadcast ? " broadcast" : "");

    // Write, at the whole chunk the depth lies in.
    const int dw = (d >= 0 ? d / 32 : -((-d + 31) / 32)) * 32;
    // The write depth above is rounded down, also below zero: -40 gives -((40 + 31) / 32) * 32 =
    // -64, where plain division would give -32. A write starts at a whole chunk, so only the read
    // uses d itself.
    alignas(128) uint8_t tile[2048];
    for (auto& x : tile) x = static_cast<uint8_t>(rng());
    std::vector<uint8_t> expect = c.snapshot();
    for (unsigned r = 0; r < th; ++r)
      for (unsigned col = 0; col < bw; ++col)
        for (unsigned k = 0; k < 32; ++k) {
          uint8_t* q = c.at_padded(b + pad[0], h + pad[1] + int(r), w + pad[2] + int(col), dw + int(k));
          if (q == nullptr) continue;
          // Finds the owning block in order to turn the address into an offset in the joined
          // snapshot.
          size_t blk = 0;
          while (!(q >= c.blocks[blk].get() && q < c.blocks[blk].get() + 2048)) ++blk;
          std::memcpy(expect.data() + blk * 2048 + size_t(q - c.blocks[blk].get()), tile + tile_pos(o, e, r, col, k),
                      e);
        }
    c.t.write_tile(th | (plain ? 0x40 : 0), tile, b, h, w, dw);
    ASSERT_EQ(c.snapshot(), expect) << "write at " << b << "," << h << "," << w << "," << dw << " rows " << th
                                    << (plain ? " plain" : "");
  }
}

TEST(TileCrouton, SegmentMovesEqualTheElementModelPastEveryEdgeAndOverMissingBlocks) {
  const zp_test::FuzzPlan plan = zp_test::fuzz_plan(1172, 400);
  const unsigned seed = plan.seed;
  const int rounds = int(plan.iterations);
  SCOPED_TRACE(::testing::Message() << "ZP_FUZZ_SEED=" << seed);
  check_segment_moves<Ldefs::Crouton_8>(seed, rounds);
  check_segment_moves<Ldefs::Crouton4x1_8>(seed + 1, rounds);
  check_segment_moves<Ldefs::Crouton_16>(seed + 2, rounds);
  check_segment_moves<Ldefs::Crouton_32>(seed + 3, rounds);
  check_segment_moves<Ldefs::Crouton4x1_8>(seed + 4, rounds, true);
  check_segment_moves<Ldefs::Crouton_16>(seed + 5, rounds, true);
}

// Broadcasts spreading the width (and the height from two rows on), and
// reads whose first column splits a column group, against an element model
// written from the tile rules: each tile position takes its element
// directly (a spread dim at its held coordinate); where no block holds the
// element it takes what the buffer held at the place the tile's own order
// gives it. Depth tails, widths short of a block, every column offset in a
// group, pads in all four dims, missing blocks, heights 1-8, both 16-bit
// orders. Every byte of the tile is compared. Seed and rounds: ZP_FUZZ_SEED,
// ZP_FUZZ_ITERATIONS.
template <class L>
void check_spread_and_split_reads(unsigned seed, int rounds) {
  using C = Crouton<L>;
  constexpr unsigned e = L::element_bytes, bw = L::block_cols;
  const int g = static_cast<int>(segment_columns<L>());
  std::mt19937 rng(seed);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  for (int it = 0; it < rounds; ++it) {
    // Layouts with single columns have no group to split, so they always take the spread case. The
    // short circuit keeps pick(1, g - 1) below from getting an empty range.
    const bool spread = g == 1 || pick(0, 1) == 0;
    std::array<uint32_t, 4> dims{uint32_t(pick(1, 2)), uint32_t(pick(1, 20)), uint32_t(pick(1, 24)),
                                 uint32_t(pick(1, 80))};
    // Height and width are both 1 here, so the tile takes its elements from one row and column.
    // The depth and the batch collapse only now and then.
    if (spread) {
      dims[1] = dims[2] = 1;
      if (pick(0, 3) == 0) dims[3] = 1;
      if (pick(0, 3) == 0) dims[0] = 1;
    }
    std::array<uint8_t, 4> pad{uint8_t(pick(0, 1)), uint8_t(pick(0, 9)), uint8_t(pick(0, 9)), uint8_t(pick(0, 40))};
    if (pick(0, 3) == 0) pad = {0, 0, 0, 0};
    C c(dims, pad, rng);
    const unsigned nblocks = unsigned(c.blocks.size());
    for (int m = pick(0, 2) == 0 ? pick(1, 2) : 0; m > 0; --m)
      *c.t.blocktab_at(unsigned(pick(0, int(nblocks) - 1))) = nullptr;
    const unsigned b = pick(0, int(dims[0]) - 1);
    int h = pick(-int(pad[1]) - 9, int(dims[1]) + 2), w = pick(-int(pad[2]) - 9, int(dims[2]) + 2);
    int d = pick(0, 2) == 0 ? pick(-40, int(dims[3] + pad[3]) + 8) : 32 * pick(-1, 3);
    // For a spread, any h and w must give the same tile. Now and then d is set to the pad, the
    // stored place of logical depth 0.
    if (spread) {
      h = pick(-3, 3);  // coordinates of a dim of 1 count as 0
      w = pick(-3, 3);
      if (pick(0, 3) == 0) d = pad[3];
    } else {
      const int pw = w + int(pad[2]), in_group = ((pw % g) + g) % g;
      // Removing the offset in the group and adding 1 to g - 1 keeps the tile in its group but off
      // the first column. Padded column 6 with g = 4 has offset 2; a draw of 3 moves it to column
      // 7, offset 3.
      w += pick(1, g - 1) - in_group;  // never the group's first column
    }
    const unsigned th = pick(1, 8);
    const bool plain = e == 2 && pick(0, 1);
    const Order own = C::own_order(), o = plain ? Order::plain : own;
    alignas(128) uint8_t got[2048], want[2048], before[2048];
    // Random old contents, kept a third time in before because want is overwritten while the loop
    // still needs the original bytes.
    for (unsigned i = 0; i < 2048; ++i) got[i] = want[i] = before[i] = static_cast<uint8_t>(rng());
    for (unsigned r = 0; r < th; ++r)
      for (unsigned col = 0; col < bw; ++col)
        for (unsigned k = 0; k < 32; ++k) {
          uint8_t const* p;
          unsigned from;  // the element's place in the tile's own order
          if (spread) {
            const unsigned kk = dims[3] == 1 ? 0 : k;
            const int64_t bb = dims[0] == 1 ? 0 : b, dd = dims[3] == 1 ? pad[3] : d + int(k);
            // Logical row and column 0 lie at the pads themselves. r and col do not appear, since
            // every position shares this element.
            p = c.at_padded(bb + pad[0], pad[1], pad[2], dd);
            // A missing element leaves the old bytes at its gathering place, row 0, column 0 in
            // the block's order, and the spread then copies those to the other positions. In the
            // plain order they still come from that place.
            from = tile_pos(own, e, 0, 0, kk);
          } else {
            p = c.at_padded(b + pad[0], h + pad[1] + int(r), w + pad[2] + int(col), d + int(k));
            // Nothing is moved after a split read, so a position without an element keeps its own
            // old bytes.
            from = tile_pos(o, e, r, col, k);
          }
          std::memcpy(want + tile_pos(o, e, r, col, k), p != nullptr ? p : before + from, e);
        }
    // 0x20 is random because neither kind of tile can be one block's rows, so the result must be
    // the buffer either way.
    const unsigned flags = th | (spread ? 0x80 : 0) | (plain ? 0x40 : 0) | (pick(0, 1) ? 0x20 : 0);
    ASSERT_EQ(c.t.read_tile(flags, got, b, h, w, d), got) << "neither read in place";
    ASSERT_EQ(std::memcmp(got, want, 2048), 0)
        << (spread ? "spread" : "split") << " dims " << dims[0] << "x" << dims[1] << "x" << dims[2] << "x" << dims[3]
        << " pads " << int(pad[0]) << "," << int(pad[1]) << "," << int(pad[2]) << "," << int(pad[3]) << " at " << b
        << "," << h << "," << w << "," << d << " rows " << th << (plain ? " plain" : "");
  }
}

TEST(TileCrouton, SpreadAndSplitReadsEqualTheElementModelOverTailsOddColumnsAndPads) {
  const zp_test::FuzzPlan plan = zp_test::fuzz_plan(1173, 300);
  const unsigned seed = plan.seed;
  const int rounds = int(plan.iterations);
  SCOPED_TRACE(::testing::Message() << "ZP_FUZZ_SEED=" << seed);
  check_spread_and_split_reads<Ldefs::Crouton_8>(seed, rounds);
  check_spread_and_split_reads<Ldefs::Crouton4x1_8>(seed + 1, rounds);
  check_spread_and_split_reads<Ldefs::Crouton_16>(seed + 2, rounds);
  check_spread_and_split_reads<Ldefs::Crouton_32>(seed + 3, rounds);
}

// Reads and writes at every depth offset of every chunk (from a chunk
// before the first to past the last), every column offset of every block
// column (from before the first to past the last), every row offset and
// height across a block row edge, with and without a copy, both 16-bit orders,
// over a tensor whose last block column and chunk are part padding, with every
// block held and with one missing: every byte of the tile and of every block
// against the element model. Positions without an element keep the buffer's
// bytes.
template <class L>
void check_every_offset() {
  using C = Crouton<L>;
  constexpr unsigned e = L::element_bytes, bw = L::block_cols;
  std::mt19937 rng(1180 + e * 10 + bw);
  // First with all blocks, then without block 4. With 3 block columns and 3 chunks in a block row,
  // 4 is (0 * 3 + 1) * 3 + 1: the middle column and chunk of the first block row, which many of
  // the tiles below touch.
  for (int missing : {-1, 4}) {
    // Padded: 16 rows (2 block rows), 3 block columns, 96 depth values (3 chunks).
    C c({1, 13, 3 * bw - 2, 70}, {0, 2, 1, 3}, rng, missing);
    // Checks one read and one write at the same origin. A failed ASSERT leaves only this lambda,
    // so the loops test for a fatal failure after each call.
    auto check = [&](int h, int w, int d, unsigned th, bool copy, bool plain) {
      const Order o = plain ? Order::plain : C::own_order();
      alignas(128) uint8_t got[2048], want[2048];
      std::memset(got, kSentinel, 2048);
      std::memset(want, kSentinel, 2048);
      // The 2 and the 1 added below are the tensor's height and width pads. The depth pad of 3 is
      // not added, since d counts stored depth.
      for (unsigned r = 0; r < th; ++r)
        for (unsigned col = 0; col < bw; ++col)
          for (unsigned k = 0; k < 32; ++k)
            if (uint8_t const* p = c.at_padded(0, h + 2 + int(r), w + 1 + int(col), d + int(k)))
              std::memcpy(want + tile_pos(o, e, r, col, k), p, e);
      const unsigned flags = th | (copy ? 0x20 : 0) | (plain ? 0x40 : 0);
      void* p = c.t.read_tile(flags, got, 0, h, w, d);
      if (p != got) {
        // A pointer into a block is only allowed when neither a copy nor the plain order was asked
        // for.
        ASSERT_FALSE(copy || plain) << "read at " << h << "," << w << "," << d;
        ASSERT_EQ(std::memcmp(p, want, th * 256), 0) << "in place at " << h << "," << w << "," << d << " rows " << th;
      } else {
        ASSERT_EQ(std::memcmp(got, want, 2048), 0) << "read at " << h << "," << w << "," << d << " rows " << th
                                                   << (copy ? " copy" : "") << (plain ? " plain" : "")
                                                   << " missing " << missing;
      }
      // Write, at the whole chunk the depth lies in.
      const int dw = (d >= 0 ? d / 32 : -((-d + 31) / 32)) * 32;
      // The write starts at the chunk that holds d, rounded down: d = -33 gives -64 and d = -1
      // gives -32.
      alignas(128) uint8_t tile[2048];
      for (auto& x : tile) x = static_cast<uint8_t>(rng());
      std::vector<uint8_t> expect = c.snapshot();
      for (unsigned r = 0; r < th; ++r)
        for (unsigned col = 0; col < bw; ++col)
          for (unsigned k = 0; k < 32; ++k) {
            uint8_t* q = c.at_padded(0, h + 2 + int(r), w + 1 + int(col), dw + int(k));
            if (q == nullptr) continue;
            size_t blk = 0;
            while (!(q >= c.blocks[blk].get() && q < c.blocks[blk].get() + 2048)) ++blk;
            std::memcpy(expect.data() + blk * 2048 + size_t(q - c.blocks[blk].get()),
                        tile + tile_pos(o, e, r, col, k), e);
          }
      c.t.write_tile(th | (plain ? 0x40 : 0), tile, 0, h, w, dw);
      ASSERT_EQ(c.snapshot(), expect) << "write at " << h << "," << w << "," << dw << " rows " << th
                                      << (plain ? " plain" : "") << " missing " << missing;
    };
    // Picks height, copy flag and order for each call by its remainders, in place of more nested
    // loops. It starts again at 0 for the second tensor, so both see the same sequence of calls.
    unsigned n = 0;
    // Every depth, at columns and rows on and off the grid and past the edges.
    for (int d = -33; d <= 100; ++d)
      for (int w : {-1 - int(bw), -1, 0, 1, int(bw) - 1, int(bw) + 1, 2 * int(bw) - 1, 3 * int(bw) - 2})
        for (int h : {-2, 0, 6}) {
          ++n;
          // Call 5 uses 2 + 5 % 7 = 7 rows, no copy flag, and the plain order for 16-bit elements.
          // One depth makes 8 * 3 = 24 calls, a multiple of 2, 3 and 4, so a given (h, w) keeps
          // its flags at every depth while n % 7 moves on.
          check(h, w, d, n % 3 == 0 ? 8 : 2 + n % 7, n % 2 == 0, e == 2 && n % 4 == 1);
          if (testing::Test::HasFatalFailure()) return;
        }
    // Every column, at depths on and off the grid and rows across both block rows.
    for (int w = -1 - int(bw); w <= 3 * int(bw); ++w)
      for (int d : {-32, -1, 0, 1, 8, 31, 32, 40, 63, 64, 69, 95, 96})
        for (int h : {-9, -2, 0, 1, 6, 8, 14}) {
          ++n;
          // One column makes 13 * 7 = 91 calls, which is 1 more than a multiple of 3 and 3 more
          // than one of 4. The heights and flags at a given (h, d) therefore change from column to
          // column.
          check(h, w, d, n % 3 == 0 ? 1 : n % 3 == 1 ? 8 : 5, n % 2 == 0, e == 2 && n % 4 == 1);
          if (testing::Test::HasFatalFailure()) return;
        }
  }
}

TEST(TileCrouton, ReadsAndWritesEqualTheElementModelAtEveryDepthColumnAndRowOffset) {
  check_every_offset<Ldefs::Crouton_8>();
  check_every_offset<Ldefs::Crouton4x1_8>();
  check_every_offset<Ldefs::Crouton_16>();
  check_every_offset<Ldefs::Crouton_32>();
}

// ---- windows ----

template <unsigned E>
void check_window(unsigned seed) {
  std::mt19937 rng(seed);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  constexpr unsigned tw = 8 / E;
  for (int iter = 0; iter < 100; ++iter) {
    const int H = pick(1, 10), W = pick(1, 10), D = pick(1, 60);
    // The strides leave gaps: up to 3 spare elements after each column and up to 32 bytes after
    // each row. For E = 2, D = 10 and one spare element, ws is 22; with W = 3 and 16 spare bytes,
    // hs is 82.
    const int ws = D * E + pick(0, 3) * E, hs = W * ws + pick(0, 2) * 16, bs = H * hs;
    std::vector<uint8_t> mem(size_t(2) * bs, 0x11), want;
    // The fields are filled in by hand here, to get strides that do not follow from the dims.
    tileExt::TileStoreWindow<E, 4> win{};
    win.window_base = mem.data();
    win.element_size = E;
    const uint32_t ext[4] = {2, uint32_t(H), uint32_t(W), uint32_t(D)};
    std::copy(ext, ext + 4, win.window_dims);
    const uint32_t st[4] = {uint32_t(bs), uint32_t(hs), uint32_t(ws), E};
    std::copy(st, st + 4, win.strides);
    alignas(128) uint8_t tile[2048];
    for (auto& x : tile) x = static_cast<uint8_t>(rng());
    const unsigned b = pick(0, 1), th = pick(1, 8);
    // Height and width may start a whole tile before the window or just past it, while the depth
    // origin starts at 0. Only the far end of the depth has to be clipped.
    const int h = pick(-8, H), w = pick(-8, W), d = pick(0, D);
    const bool plain = E != 2 || pick(0, 1);
    want = mem;
    for (unsigned r = 0; r < th; ++r)
      for (unsigned c = 0; c < tw; ++c)
        for (unsigned k = 0; k < 32; ++k) {
          const int hh = h + int(r), ww = w + int(c), dd = d + int(k);
          if (hh < 0 || ww < 0 || hh >= H || ww >= W || dd >= D) continue;
          std::memcpy(want.data() + b * bs + hh * hs + ww * ws + dd * E,
                      tile + tile_pos(plain ? Order::plain : Order::pairs, E, r, c, k), E);
        }
    // 0x40 is also set for 1- and 4-byte elements, whose tiles are expected in the plain order
    // with or without it.
    win.write_tile(th | (plain ? 0x40 : 0), tile, b, h, w, d);
    // Covers the gaps between columns and rows too, which must still hold the 0x11 fill.
    ASSERT_EQ(mem, want) << iter;
  }
  std::vector<uint8_t> mem(64);
  auto win = tileExt::TileStoreWindow<E, 4>::dense(mem.data(), {1, 1, 1, 1}, {1, 1, 1, 1}, {0, 0, 0, 0});
  alignas(128) uint8_t tile[2048] = {};
  // The height is refused as in the tensors' own tile calls, with the same text.
  EXPECT_EQ(runtime_error_text([&] { win.write_tile(9, tile, 0, 0, 0, 0); }), "tile height");
}

TEST(TileWindow, ADenseWindowHasTheDestinationsStridesAndItsOffset) {
  std::vector<uint8_t> mem(2 * 5 * 6 * 7 * 2);
  auto w = tileExt::TileStoreWindow<2, 4>::dense(mem.data(), {2, 5, 6, 7}, {1, 2, 3, 4}, {1, 2, 1, 3});
  // The strides follow the destination's dims 2x5x6x7 and not the window's 1x2x3x4: 420, 84, 14
  // and 2 bytes.
  EXPECT_EQ(w.strides[0], 5u * 6 * 7 * 2);
  EXPECT_EQ(w.strides[1], 6u * 7 * 2);
  EXPECT_EQ(w.strides[2], 7u * 2);
  EXPECT_EQ(w.strides[3], 2u);
  // Offset (1, 2, 1, 3) is element 210 + 84 + 7 + 3 = 304, so the window starts at byte 608.
  EXPECT_EQ(w.window_offset, (1u * 5 * 6 * 7 + 2 * 6 * 7 + 1 * 7 + 3) * 2);
  // The base already has the offset added, so it must not be added a second time when storing.
  EXPECT_EQ(w.window_base, mem.data() + w.window_offset);
  EXPECT_EQ(w.element_size, 2u);
}

TEST(TileWindow, StoresTheClippedTileThroughItsStrides) {
  check_window<1>(21);
  check_window<2>(22);
  check_window<4>(23);
}

// ---- copies by tiles ----

template <class Dst, class Src>
void expect_same_elements(Dst& dst, Src& src, std::array<uint32_t, 4> dims, char const* what) {
  // Each side is asked through its own at(), so layouts and pads may differ and padding is not
  // compared. The fixtures must hold elements of the same size.
  constexpr unsigned e = Src::e;
  for (unsigned b = 0; b < dims[0]; ++b)
    for (unsigned h = 0; h < dims[1]; ++h)
      for (unsigned w = 0; w < dims[2]; ++w)
        for (unsigned d = 0; d < dims[3]; ++d)
          ASSERT_EQ(std::memcmp(dst.at(b, h, w, d), src.at(b, h, w, d), e), 0)
              << what << " at " << b << "," << h << "," << w << "," << d;
}

// Copies along a chain, f1 to c1 to c2 to f2 to f3, and compares each destination with its direct
// source. Destinations start with random bytes, so elements can hardly match unless they were
// copied.
template <class FL, class CL>
void check_copies(unsigned seed) {
  constexpr unsigned e = FL::element_bytes;
  std::mt19937 rng(seed);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  for (int iter = 0; iter < 20; ++iter) {
    std::array<uint32_t, 4> dims{uint32_t(pick(1, 2)), uint32_t(pick(1, 19)), uint32_t(pick(1, 13)),
                                 uint32_t(pick(1, 80))};
    // A pad is nonzero in 3 of 8 draws, so both aligned and shifted croutons occur.
    std::array<uint8_t, 4> pad{0, uint8_t(pick(0, 1) * pick(0, 3)), uint8_t(pick(0, 1) * pick(0, 3)), 0};
    Flat<FL> f1(dims, dims, rng), f2(dims, dims, rng);
    // c2 has no pads. When c1 has some, the crouton to crouton copy has to move elements to other
    // places in their blocks.
    Crouton<CL> c1(dims, pad, rng), c2(dims, {0, 0, 0, 0}, rng);
    // The destination comes first, the source second.
    EXPECT_EQ(tileExt::raw_copy_by_tiles<e>(c1.t, f1.t, 0), 0);
    expect_same_elements(c1, f1, dims, "flat to crouton");
    EXPECT_EQ(tileExt::raw_copy_by_tiles<e>(c2.t, c1.t, 0), 0);
    expect_same_elements(c2, c1, dims, "crouton to crouton");
    EXPECT_EQ(tileExt::raw_copy_by_tiles<e>(f2.t, c2.t, 0), 0);
    expect_same_elements(f2, c2, dims, "crouton to flat");
    Flat<FL> f3(dims, dims, rng);
    EXPECT_EQ(tileExt::raw_copy_by_tiles<e>(f3.t, f2.t, 0), 0);
    expect_same_elements(f3, f2, dims, "flat to flat");
  }
}

TEST(TileCopy, CopiesByTilesBetweenEveryLayoutOfOneElementSize) {
  check_copies<Ldefs::Flat_8, Ldefs::Crouton_8>(31);
  check_copies<Ldefs::Flat_16, Ldefs::Crouton_16>(32);
  check_copies<Ldefs::Flat_32, Ldefs::Crouton_32>(33);
}

TEST(TileCopy, CroutonsOfOneShapeCopyBlockToBlock) {
  std::mt19937 rng(34);
  Crouton<Ldefs::Crouton_8> a({1, 16, 16, 64}, {0, 0, 0, 0}, rng), z({1, 16, 16, 64}, {0, 0, 0, 0}, rng);
  EXPECT_EQ(tileExt::raw_copy_by_tiles<1>(z.t, a.t, 0), 0);
  // Every dim is a whole number of blocks, so there is no padding and the complete block memory
  // must be equal.
  EXPECT_EQ(z.snapshot(), a.snapshot());
  // Each dim is one past a block edge, so the last blocks are mostly padding. Only the elements
  // are compared here, not the snapshots.
  Crouton<Ldefs::Crouton4x1_8> q({1, 9, 9, 33}, {0, 0, 0, 0}, rng), r({1, 9, 9, 33}, {0, 0, 0, 0}, rng);
  EXPECT_EQ(tileExt::raw_copy_by_tiles<1>(r.t, q.t, 0), 0);
  expect_same_elements(r, q, {1, 9, 9, 33}, "4x1 croutons");
}

TEST(TileCopy, RefusesTensorsNotOfRankFour) {
  Graph g;
  T4<Ldefs::Flat_8> four(def_of({1, 2, 3, 4}, DType::QUInt8), g);
  OutputDef d5{};
  d5.rank = 5;
  d5.dtype = DType::QUInt8;
  for (unsigned i = 0; i < 5; ++i) d5.max_sizes[i] = 1;
  d5.stepsize = 1;
  TestTensor<Ldefs::Flat5D_8, ScaleOffsetInterface<unsigned char>> five(d5, g);
  // A tensor of rank 5 is refused on either side with the same text.
  EXPECT_EQ(runtime_error_text([&] { tileExt::raw_copy_by_tiles<1>(four, five, 0); }), "rank not 4");
  EXPECT_EQ(runtime_error_text([&] { tileExt::raw_copy_by_tiles<1>(five, four, 0); }), "rank not 4");
  EXPECT_EQ(runtime_error_text([&] { trisk::tensor_copy_4d(four, five); }), "rank not 4");
}

// ---- element by element ----

TEST(TensorCopy, CheckDimsReportsRankThenTheFirstDim) {
  Graph g;
  T4<Ldefs::Flat_8> a(def_of({1, 2, 3, 4}, DType::QUInt8), g), b(def_of({1, 2, 5, 4}, DType::QUInt8), g);
  OutputDef d5{};
  d5.rank = 5;
  d5.dtype = DType::QUInt8;
  for (unsigned i = 0; i < 5; ++i) d5.max_sizes[i] = 1;
  d5.stepsize = 1;
  TestTensor<Ldefs::Flat5D_8, ScaleOffsetInterface<unsigned char>> five(d5, g);
  // In place before the calls, so that the messages checked below are caught.
  zp_test::LogCapture cap(0);
  EXPECT_EQ(trisk::check_dims(a, a), 0);
  // The return value is the index of the first dim that differs: 3 against 5 at dim 2.
  EXPECT_EQ(trisk::check_dims(a, b), 2);
  // The text must match character for character, with its punctuation and newline.
  EXPECT_TRUE(cap.contains("::ERROR:dim=2 lhs[dim]=3 rhs[dim=5]\n"));
  // A rank mismatch returns 31, which cannot be mistaken for a dim index of these tensors, and has
  // its own message.
  EXPECT_EQ(trisk::check_dims(a, five), 31);
  EXPECT_TRUE(cap.contains("::ERROR:rank don't match lhs=4 rhs=5\n"));
}

TEST(TensorCopy, ConvertsThroughTheInterfacesAndRefusesASmallerDestination) {
  Graph g;
  OutputDef qd = def_of({1, 1, 2, 2}, DType::QUInt8);
  qd.zero_offset = 128;
  qd.stepsize = 0.5f;
  TestTensor<Ldefs::Flat_8, ScaleOffsetInterface<unsigned char>> q(qd, g);
  uint8_t qbytes[4] = {130, 128, 126, 255};
  q.set_raw_data_despite_danger(qbytes);
  // The shape differs from the source's 1x1x2x2 but holds the same four elements, which must
  // arrive in row-major order.
  TestTensor<Ldefs::Flat_32, PlainInterface<float>> f(def_of({1, 2, 2, 1}, DType::Float32), g);
  float fl[4] = {};
  f.set_raw_data_despite_danger(fl);
  trisk::tensor_copy_4d(f, q);
  EXPECT_EQ(fl[0], 1.0f) << "130 with offset 128 and step 0.5";
  EXPECT_EQ(fl[1], 0.0f);
  EXPECT_EQ(fl[2], -1.0f);
  // The largest code: (255 - 128) * 0.5 = 63.5.
  EXPECT_EQ(fl[3], 63.5f);

  // The destination's walk runs over its own dims: fewer elements throws
  // before anything is written.
  TestTensor<Ldefs::Flat_32, PlainInterface<float>> small(def_of({1, 1, 1, 3}, DType::Float32), g);
  float sm[4] = {9, 9, 9, 9};
  small.set_raw_data_despite_danger(sm);
  // Only the fact that something is thrown is checked, not the text. The destination holds 3
  // elements and the source 4.
  EXPECT_NE(runtime_error_text([&] { trisk::tensor_copy_4d(small, q); }), "");
  for (float x : sm) EXPECT_EQ(x, 9.0f);
}

// A destination of rank 5 or 6 is walked by its dims 1 to 3 at coordinate 0 of
// the further dims: trailing dims of 1 take the elements in order; a walk
// whose addresses would leave the storage (a trailing dim above 1) is refused
// with nothing written.
TEST(TensorCopy, DestinationsOfRankFiveAndSixAreWalkedAtTheirFirstFourCoordinates) {
  Graph g;
  OutputDef qd = def_of({1, 1, 2, 3}, DType::QUInt8);
  qd.zero_offset = 10;
  qd.stepsize = 0.25f;
  TestTensor<Ldefs::Flat_8, ScaleOffsetInterface<unsigned char>> q(qd, g);
  uint8_t qbytes[6] = {10, 14, 6, 255, 0, 11};
  q.set_raw_data_despite_danger(qbytes);
  // A short local name for the fixture that builds a definition from any number of sizes.
  auto def_n = &tensor_test::def_of_rank;
  // (q - 10) / 4, exact in float.
  const float want[6] = {0.0f, 1.0f, -1.0f, 61.25f, -2.5f, 0.25f};
  {
    // The six elements are spread over dims 1 to 3 and the last dim is 1, so the walk's addresses
    // go up by one element at a time.
    TestTensor<Ldefs::Flat5D_32, PlainInterface<float>> f5(def_n({1, 2, 1, 3, 1}, DType::Float32), g);
    float out[6] = {9, 9, 9, 9, 9, 9};
    f5.set_raw_data_despite_danger(out);
    trisk::tensor_copy_4d(f5, q);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(out[i], want[i]) << i;
  }
  {
    TestTensor<Ldefs::Flat6D_32, PlainInterface<int>> i6(def_n({1, 1, 2, 3, 1, 1}, DType::Int32), g);
    int32_t out[6] = {9, 9, 9, 9, 9, 9};
    i6.set_raw_data_despite_danger(out);
    trisk::tensor_copy_4d(i6, q);
    // round(x), ties to even: 61.25 -> 61, -2.5 -> -2, 0.25 -> 0.
    const int32_t wi[6] = {0, 1, -1, 61, -2, 0};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(out[i], wi[i]) << i;
  }
  {
    // Element (o0, o1, o2, o3, 0) of dims 1 x 1 x 1 x 3 x 2 lies at 2 (3 o0 + o3):
    // the sixth lies at 10, past the six stored elements.
    TestTensor<Ldefs::Flat5D_32, PlainInterface<float>> f5(def_n({1, 1, 1, 3, 2}, DType::Float32), g);
    // Exactly the 1 * 1 * 1 * 3 * 2 = 6 elements of the storage. The counts of source and
    // destination agree, so the refusal must come from the addresses of the walk.
    float out[6] = {9, 9, 9, 9, 9, 9};
    f5.set_raw_data_despite_danger(out);
    EXPECT_NE(runtime_error_text([&] { trisk::tensor_copy_4d(f5, q); }), "");
    for (float x : out) EXPECT_EQ(x, 9.0f);
  }
}

// Tensors of one concrete flat type and one quantization copy their bytes:
// a reshaping destination gets the source's elements in order, bit for bit
// (a signalling NaN, -0, an int32 code beyond float precision), in either
// memory; other pairs still convert through the values.
TEST(TensorCopy, OneTypeAndQuantizationCopiesTheBytes) {
  Graph g;
  // The destination array has two floats more than the tensor, to show a copy that runs too far.
  float fsrc[30], fdst[32];
  for (int i = 0; i < 30; ++i) fsrc[i] = 0.25f * static_cast<float>(i) - 3.0f;
  const uint32_t snan = 0x7FA00001u, negzero = 0x80000000u;
  // The special values go in as bits through memcpy, since passing a signalling NaN around as a
  // float may change it.
  std::memcpy(&fsrc[3], &snan, 4);
  std::memcpy(&fsrc[4], &negzero, 4);
  std::memset(fdst, 0x5A, sizeof fdst);
  // Both tensors hold 30 elements, 2 * 3 * 5 and 6 * 5, and b is of the TCM variant, so this copy
  // reshapes and also crosses between the two tensor types.
  PlainFloatTensor a(nullptr, def_of({1, 2, 3, 5}, DType::Float32), g, fsrc);
  PlainFloatTensor_TCM b(nullptr, def_of({1, 1, 6, 5}, DType::Float32), g, fdst);
  trisk::tensor_copy_4d(b, a);
  // Compared as bytes, because as floats a NaN differs from itself and -0 equals 0.
  EXPECT_EQ(std::memcmp(fdst, fsrc, sizeof fsrc), 0);
  for (int i = 30; i < 32; ++i) {
    uint32_t w;
    std::memcpy(&w, &fdst[i], 4);
    EXPECT_EQ(w, 0x5A5A5A5Au) << "nothing past the elements";
  }

  OutputDef qd = def_of({1, 1, 1, 3}, DType::QInt32);
  qd.zero_offset = 0;
  qd.stepsize = 1.0f;
  // A float has 24 significant bits. 16777217 is 2^24 + 1, and the other two need 30 bits or more,
  // so a detour through float would change all three.
  int32_t qsrc[3] = {(1 << 30) + 1, -2147483647, 16777217}, qdst[3] = {};
  // One definition serves both tensors, so type and quantization agree and the codes must pass
  // unchanged.
  QuantInt32Tensor qa(nullptr, qd, g, qsrc), qb(nullptr, qd, g, qdst);
  trisk::tensor_copy_4d(qb, qa);
  EXPECT_EQ(qdst[0], (1 << 30) + 1) << "not rounded through a float";
  EXPECT_EQ(qdst[1], -2147483647);
  EXPECT_EQ(qdst[2], 16777217);

  // Another offset: converted, (q - 128) * 0.5 requantized at offset 100.
  OutputDef u1 = def_of({1, 1, 1, 4}, DType::QUInt8), u2 = u1;
  u1.zero_offset = 128;
  u1.stepsize = 0.5f;
  u2.zero_offset = 100;
  u2.stepsize = 0.5f;
  uint8_t usrc[4] = {130, 128, 0, 255}, udst[4] = {};
  QuantUint8Tensor ua(nullptr, u1, g, usrc), ub(nullptr, u2, g, udst);
  trisk::tensor_copy_4d(ub, ua);
  // 130 stands for (130 - 128) * 0.5 = 1.0, which is 1.0 / 0.5 + 100 = 102 at the new offset. A
  // byte copy would have left 130.
  EXPECT_EQ(udst[0], 102);
  EXPECT_EQ(udst[1], 100);
  EXPECT_EQ(udst[2], 0) << "-28 saturates";
  // (255 - 128) * 0.5 = 63.5 becomes 127 + 100 = 227, which still fits in a byte.
  EXPECT_EQ(udst[3], 227);
}

}  // namespace
}  // namespace tile_ext_test
