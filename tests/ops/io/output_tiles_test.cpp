// Crouton results written to host buffers through the exported interface:
// "q::*Output" of whole croutons (block converters, or tiles when the data do
// not start at a block's first byte) and "q::*OutputSlice" windows that tile
// one buffer, compared with a flat reference, canaries around.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "engine/graph/graph_registry.h"
#include "kernels/include/sarn_conventions.h"
#include "ormand_nn.h"
#include "tests/ops/common/op_graph.h"
#include "tests/support/graph_writer.h"
#include "tests/support/log_capture.h"
#include "tests/support/platform_reset.h"
#include "tests/support/tensor_writer.h"

namespace output_tiles_test {
namespace {

using ops_int_test::element_bytes;

constexpr uint32_t kAuxEnd = 0xFA0000FAu;
constexpr uint32_t kTrailer = 0xBEEFF00Du;
constexpr uint8_t kCanary = 0xA7;

uint32_t round_to(uint32_t n, uint32_t m) { return (n + m - 1) / m * m; }

bool is_h1wide(std::string const& tag) { return tag == "W1H" || tag == "w1H"; }

// One crouton result: its elements in (b, h, w, d) order, leading pads in
// height, width and depth; `start` empty for the whole-tensor op.
struct Piece {
  std::string tag;
  std::vector<uint32_t> dims;
  uint32_t pad_h = 0, pad_w = 0;
  std::vector<uint32_t> start;
  std::vector<uint8_t> elements;
  // These two follow elements so that the positional initializer in piece() leaves them at 0;
  // tests that need them set them afterwards.
  uint32_t pad_d = 0;
  uint32_t pad_b = 0;

  // A block holds 2048 bytes and 32 channels in both layouts: 8 rows by 8 columns for one-byte
  // elements, or 1 row by 32 columns for the two-byte H1-wide tags.
  uint32_t rows() const { return is_h1wide(tag) ? 1 : 8; }
  uint32_t cols() const { return is_h1wide(tag) ? 32 : sarn::crouton_block_columns(element_bytes(tag)); }
  // Stored extents: the leading pad plus the size, rounded up to whole blocks except in batch. For
  // "cb" {1, 9, 5, 70} with height pad 2 and width pad 5, 11 becomes 16, 10 becomes 16 and 70
  // becomes 96, so the result is {1, 16, 16, 96}.
  std::vector<uint32_t> max_dims() const {
    return {dims[0] + pad_b, round_to(dims[1] + pad_h, rows()), round_to(dims[2] + pad_w, cols()), round_to(dims[3] + pad_d, 32)};
  }
  // The blocks in table order.
  std::vector<uint8_t> blocks() const {
    const unsigned es = element_bytes(tag);
    const auto m = max_dims();
    const uint32_t hb = m[1] / rows(), wb = m[2] / cols(), db = m[3] / 32;
    std::vector<uint8_t> out(size_t(m[0]) * hb * wb * db * 2048);
    size_t i = 0;
    for (uint32_t b = 0; b < dims[0]; ++b)
      for (uint32_t h = 0; h < dims[1]; ++h)
        for (uint32_t w = 0; w < dims[2]; ++w)
          for (uint32_t d = 0; d < dims[3]; ++d, i += es) {
            const uint32_t bb = b + pad_b, hh = h + pad_h, ww = w + pad_w, dd = d + pad_d;
            // Depth blocks vary fastest, then width, height and batch. For stored extents {1, 16,
            // 16, 96} the grid is 2 x 2 x 3; with pads 2 and 5, element (0, 8, 4, 69) sits at (0,
            // 10, 9, 69), so blk = ((0 * 2 + 1) * 2 + 1) * 3 + 2 = 11, the last of twelve.
            const uint32_t blk = ((bb * hb + hh / rows()) * wb + ww / cols()) * db + dd / 32;
            const uint32_t off = is_h1wide(tag) ? sarn::h1wide_byte_offset(ww % 32, dd % 32)
                                                : sarn::crouton_byte_offset(es, hh % 8, ww % cols(), dd % 32);
            std::memcpy(&out[blk * 2048 + off], &elements[i], es);
          }
    return out;
  }
};

std::vector<uint8_t> random_elements(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

// The argument order differs from the field order: start comes before the pads here and after them
// in Piece. Elements are sized from the unpadded dims, so pads changed later do not invalidate
// them.
Piece piece(std::string tag, std::vector<uint32_t> dims, uint32_t seed, std::vector<uint32_t> start = {},
            uint32_t pad_h = 0, uint32_t pad_w = 0) {
  Piece p{tag, dims, pad_h, pad_w, start, {}};
  p.elements = random_elements(size_t(dims[0]) * dims[1] * dims[2] * dims[3] * element_bytes(tag), seed);
  return p;
}

// One graph output of `dst_tag` and `dst` dims; each piece a constant in the
// weights pool written to it by its output op.
std::vector<uint8_t> write_output_graph(std::string const& dst_tag, std::vector<uint32_t> const& dst,
                                        std::vector<Piece> const& pieces) {
  using namespace zp_test;
  // Pieces are laid end to end. Each takes whole 2048-byte blocks, so the offsets stay multiples
  // of 2048: four quarter windows of two blocks each start at 0, 4096, 8192 and 12288.
  std::vector<uint8_t> weights;
  std::vector<uint32_t> offsets;
  for (auto const& p : pieces) {
    offsets.push_back(static_cast<uint32_t>(weights.size()));
    auto b = p.blocks();
    weights.insert(weights.end(), b.begin(), b.end());
  }
  GraphWriter w;
  w.pickle_header({.vtcm_256 = 256});
  w.word(kAuxEnd);
  // The weights are the third pool, the number that short_select names below; a pool added ahead
  // of them needs that 3 changed too.
  w.allocator_section(0, {{65536, 2048, 1, {}}, {2048, 2048, 0, {}},
                          {static_cast<uint32_t>(weights.size()), 2048, 15, weights}});
  w.word(0);  // no graph inputs
  w.word(1);
  w.tensor_record(dst_tag);
  // Output and pieces get the same interface values, so elements should pass through unchanged and
  // results can be compared byte for byte.
  if (ops_int_test::is_quantized(dst_tag)) write_interface(w, 0, 1.0f);
  write_shape(w, {{dst[0]}, {dst[1]}, {dst[2]}, {dst[3]}});
  // No block is given: the memory for the output is the caller's buffer, handed over at execute.
  block_ref_plain(w, {});
  w.checkpoint_section({0, 0, 0});

  // Must equal the number of op() calls below: two shared constants, a constant and an output op
  // per piece, and one more constant per window. One whole piece gives 4, four windows give 14.
  const uint32_t n_ops = 2 + static_cast<uint32_t>(pieces.size()) * 2 +
                         static_cast<uint32_t>(std::count_if(pieces.begin(), pieces.end(),
                                                             [](Piece const& p) { return !p.start.empty(); }));
  w.runlist_header(n_ops, n_ops, 0);
  uint64_t id = 0x3000;
  auto op = [&](std::string const& sig) {
    w.runlist_attributes(false);
    w.op_record(sig, ++id);
  };
  op("Const");
  const uint32_t selector = w.shape_tensor({0, 0, 0, 0});
  op("Const");
  const uint32_t dst_shape = w.shape_tensor({dst[0], dst[1], dst[2], dst[3]});
  for (size_t i = 0; i < pieces.size(); ++i) {
    Piece const& p = pieces[i];
    op("Const");
    const uint32_t t = w.tensor_record(p.tag);
    if (ops_int_test::is_quantized(p.tag)) write_interface(w, 0, 1.0f);
    const auto m = p.max_dims();
    // Each dimension is size, stored extent and leading pad, e.g. {9, 16, 2} for a height of 9
    // padded by 2. The output's shape above gives sizes only, as a flat buffer has no padding.
    write_shape(w, {{p.dims[0], m[0], p.pad_b}, {p.dims[1], m[1], p.pad_h}, {p.dims[2], m[2], p.pad_w}, {p.dims[3], m[3], p.pad_d}});
    BlockList list;
    const uint32_t nblocks = static_cast<uint32_t>(p.blocks().size() / 2048);
    for (uint32_t k = 0; k < nblocks; ++k) list.short_select(3, offsets[i] + 2048 * k);
    w.words(list.words());
    w.word(0);
    if (p.start.empty()) {
      op("*Output@" + p.tag + ".s4*2.");
      w.typical_op_inputs({t, dst_shape, selector});
    } else {
      op("Const");
      const uint32_t start = w.shape_tensor({p.start[0], p.start[1], p.start[2], p.start[3]});
      op("*OutputSlice@" + p.tag + ".s4*3.");
      w.typical_op_inputs({t, dst_shape, start, selector});
    }
  }
  w.word(0);
  w.word(kTrailer);
  return w.bytes();
}

// The destination's bytes after every piece is written at its start.
std::vector<uint8_t> reference(std::vector<uint32_t> const& dst, unsigned es, std::vector<Piece> const& pieces,
                               std::vector<uint8_t> base) {
  for (auto const& p : pieces) {
    std::vector<uint32_t> s = p.start.empty() ? std::vector<uint32_t>{0, 0, 0, 0} : p.start;
    // A whole tensor is clipped to the destination shape; a window keeps its full dims, so its
    // start has to leave room for them. Where pieces overlap, the later one wins.
    std::vector<uint32_t> ext = p.start.empty() ? dst : p.dims;
    size_t i = 0;
    for (uint32_t b = 0; b < p.dims[0]; ++b)
      for (uint32_t h = 0; h < p.dims[1]; ++h)
        for (uint32_t w = 0; w < p.dims[2]; ++w)
          for (uint32_t d = 0; d < p.dims[3]; ++d, i += es) {
            if (b >= ext[0] || h >= ext[1] || w >= ext[2] || d >= ext[3]) continue;
            // Row-major position in the flat destination: in a {1, 10, 12, 64} buffer the first
            // element of a window at {0, 5, 6, 0} is element (5 * 12 + 6) * 64 = 4224. Pads play
            // no part, since they exist only in the stored input.
            const size_t at = (((size_t(s[0] + b) * dst[1] + s[1] + h) * dst[2] + s[2] + w) * dst[3] + s[3] + d) * es;
            std::memcpy(&base[at], &p.elements[i], es);
          }
  }
  return base;
}

// The first differing byte, or -1.
long first_difference(std::vector<uint8_t> const& a, std::vector<uint8_t> const& b) {
  // A size mismatch gives -2, kept apart from -1 for equal, so callers can test for -1 alone.
  if (a.size() != b.size()) return -2;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i]) return static_cast<long>(i);
  return -1;
}

class CroutonOutputs : public ::testing::Test {
 protected:
  // The resets come first so that graphs or platform state left by an earlier test do not reach
  // this environment. EXPECT is used because gtest's fatal assertions cannot appear in a
  // constructor.
  CroutonOutputs() {
    zp_test::reset_platform();
    trisk::graph_registry_delete_all();
    EXPECT_EQ(ormand_nn_open("&ormnn_workers=0", &env), 0);
  }
  ~CroutonOutputs() override {
    trisk::graph_registry_delete_all();
    ormand_nn_close(env);
    zp_test::reset_platform();
  }
  // Loads and runs; the destination's bytes (canaries checked) or empty.
  std::vector<uint8_t> run(std::string const& dst_tag, std::vector<uint32_t> const& dst,
                           std::vector<Piece> const& pieces, int* status = nullptr) {
    const std::vector<uint8_t> blob = write_output_graph(dst_tag, dst, pieces);
    OrmandNNGraph* g = nullptr;
    const int load = ormand_nn_deserialize_graph(env, &g, 0, blob.data(), static_cast<uint32_t>(blob.size()),
                                                 nullptr, 0, nullptr, 0);
    EXPECT_EQ(load, 0);
    if (load != 0) return {};
    const size_t n = size_t(dst[0]) * dst[1] * dst[2] * dst[3] * element_bytes(dst_tag);
    std::vector<uint8_t> buf(n + 128, kCanary);
    ormand_nn_tensordef out{};
    out.data = buf.data() + 64;
    out.dataLen = static_cast<uint32_t>(n);
    const int r = ormand_nn_execute(env, g, nullptr, 0, &out, 1);
    // Without a status pointer the execute result is not checked here; such callers rely on
    // comparing the bytes, since the buffer is full of canaries until something is written.
    if (status) *status = r;
    EXPECT_EQ(ormand_nn_delete(env, g), 0);
    for (size_t i = 0; i < 64; ++i) {
      EXPECT_EQ(buf[i], kCanary) << "before the buffer";
      EXPECT_EQ(buf[64 + n + i], kCanary) << "after the buffer";
    }
    return std::vector<uint8_t>(buf.begin() + 64, buf.begin() + 64 + n);
  }
  uint64_t env = 0;
};

TEST_F(CroutonOutputs, WholeCroutonsOfEveryElementSizeWithAndWithoutLeadingPads) {
  // Pads move data across block borders: {1, 8, 8, 32} in one-byte elements fills one block, but
  // with a height pad of 3, rows 0 to 4 lie in the first block and rows 5 to 7 in a second.
  struct Case {
    std::string tag, dst;
    std::vector<uint32_t> dims;
    uint32_t pad_h, pad_w;
  } const cases[] = {
      {"cB", "fB", {1, 8, 8, 32}, 0, 0},  {"cB", "fB", {1, 8, 8, 32}, 3, 0}, {"CB", "fB", {2, 5, 11, 40}, 0, 0},
      {"cb", "fb", {1, 9, 5, 70}, 2, 5},  {"cH", "fH", {2, 7, 6, 33}, 0, 0}, {"CH", "fH", {1, 10, 9, 64}, 3, 1},
      {"ch", "fh", {1, 3, 3, 3}, 0, 0},   {"ce", "fe", {1, 8, 4, 32}, 0, 2}, {"Cg", "fg", {1, 2, 5, 100}, 0, 0},
      {"cs", "fs", {1, 9, 3, 40}, 0, 0},  {"Ci", "fi", {2, 4, 5, 6}, 1, 1},
  };
  uint32_t seed = 10;
  for (auto const& c : cases) {
    const std::vector<Piece> pieces = {piece(c.tag, c.dims, ++seed, {}, c.pad_h, c.pad_w)};
    const auto got = run(c.dst, c.dims, pieces);
    const unsigned es = element_bytes(c.tag);
    EXPECT_EQ(first_difference(got, reference(c.dims, es, pieces, std::vector<uint8_t>(got.size(), kCanary))), -1)
        << c.tag << " pads " << c.pad_h << "," << c.pad_w;
  }
}

// A crouton whose depth starts inside a 32-channel chunk (or a whole chunk
// in): the tile walk reads each tile at its stored depth, so every element
// lands at its own channel, whole and into a window.
TEST_F(CroutonOutputs, DepthPadsInsideAChunkLandEachElementAtItsChannel) {
  struct Case {
    std::string tag, dst;
    std::vector<uint32_t> dims, start, dst_dims;
    // A depth pad of 5 on 40 channels puts channels 0 to 26 in the first chunk and 27 to 39 in the
    // second. A pad of 32 leaves the first chunk all padding.
    uint32_t pad_h, pad_w, pad_d;
  } const cases[] = {
      {"cB", "fB", {1, 8, 8, 40}, {}, {1, 8, 8, 40}, 0, 0, 5},
      {"cH", "fH", {1, 9, 5, 20}, {}, {1, 9, 5, 20}, 2, 0, 17},
      {"CH", "fH", {2, 4, 3, 33}, {}, {2, 4, 3, 33}, 3, 1, 30},
      {"Ci", "fi", {1, 2, 7, 27}, {}, {1, 2, 7, 27}, 1, 3, 9},
      {"cb", "fb", {1, 3, 9, 7}, {}, {1, 3, 9, 7}, 0, 2, 32},
      {"cH", "fH", {1, 5, 6, 40}, {0, 2, 3, 5}, {1, 9, 12, 50}, 1, 2, 5},
      {"cB", "fB", {1, 4, 10, 20}, {0, 1, 0, 0}, {1, 6, 10, 20}, 0, 0, 17},
  };
  uint32_t seed = 40;
  for (auto const& c : cases) {
    Piece p = piece(c.tag, c.dims, ++seed, c.start, c.pad_h, c.pad_w);
    p.pad_d = c.pad_d;
    const std::vector<Piece> pieces = {p};
    const auto got = run(c.dst, c.dst_dims, pieces);
    const unsigned es = element_bytes(c.tag);
    EXPECT_EQ(first_difference(got, reference(c.dst_dims, es, pieces, std::vector<uint8_t>(got.size(), kCanary))), -1)
        << c.tag << " pads " << c.pad_h << "," << c.pad_w << "," << c.pad_d;
  }
}

TEST_F(CroutonOutputs, SlicesTileOneBufferByBlocksAndByTiles) {
  // The quarter windows meet at height 5 and width 6, neither a multiple of 8, so their starts
  // fall off the block grid. Together they cover all of dst, so each expected byte comes from a
  // piece and none from the canary fill.
  const std::vector<uint32_t> dst = {1, 10, 12, 64};
  // Four full-depth windows (block-wise), then a second graph of depth halves
  // (tiles: a window of depth 0 to 31 of a depth-64 destination).
  const std::vector<Piece> quarters = {
      piece("cB", {1, 5, 6, 64}, 1, {0, 0, 0, 0}), piece("cB", {1, 5, 6, 64}, 2, {0, 0, 6, 0}),
      piece("CB", {1, 5, 6, 64}, 3, {0, 5, 0, 0}), piece("cB", {1, 5, 6, 64}, 4, {0, 5, 6, 0}, 2, 1)};
  auto got = run("fB", dst, quarters);
  EXPECT_EQ(first_difference(got, reference(dst, 1, quarters, std::vector<uint8_t>(got.size(), kCanary))), -1);
  const std::vector<Piece> halves = {piece("cB", {1, 10, 12, 32}, 5, {0, 0, 0, 0}),
                                     piece("cB", {1, 10, 12, 32}, 6, {0, 0, 0, 32})};
  got = run("fB", dst, halves);
  EXPECT_EQ(first_difference(got, reference(dst, 1, halves, std::vector<uint8_t>(got.size(), kCanary))), -1);
  // 16-bit and 32-bit windows of two batches.
  const std::vector<uint32_t> d16 = {2, 4, 8, 40};
  // Covers all 2560 elements: widths 0 to 2 of both batches (960), widths 3 to 7 of batch 1 (800),
  // and the same widths of batch 0 in two depth halves (400 each).
  const std::vector<Piece> p16 = {piece("cH", {2, 4, 3, 40}, 7, {0, 0, 0, 0}), piece("ch", {1, 4, 5, 40}, 8, {1, 0, 3, 0}),
                                  piece("cH", {1, 4, 5, 20}, 9, {0, 0, 3, 20}),
                                  piece("cH", {1, 4, 5, 20}, 10, {0, 0, 3, 0})};
  got = run("fH", d16, p16);
  EXPECT_EQ(first_difference(got, reference(d16, 2, p16, std::vector<uint8_t>(got.size(), kCanary))), -1);
  const std::vector<Piece> p32 = {piece("ci", {1, 3, 3, 33}, 11, {0, 1, 1, 0})};
  got = run("fi", {1, 5, 5, 33}, p32);
  EXPECT_EQ(first_difference(got, reference({1, 5, 5, 33}, 4, p32, std::vector<uint8_t>(got.size(), kCanary))), -1);
}

TEST_F(CroutonOutputs, H1WideSlicesOfFullDepth) {
  struct Case {
    std::vector<uint32_t> dst;
    // The windows need not cover the buffer: in the second case widths 32 to 63 of batch 0 must
    // stay canaries, and in the third case rows 0 and 1 must.
    std::vector<Piece> pieces;
  } const cases[] = {
      {{1, 3, 40, 48}, {piece("W1H", {1, 3, 40, 48}, 21, {0, 0, 0, 0})}},
      {{2, 2, 64, 128}, {piece("W1H", {1, 2, 32, 128}, 22, {1, 0, 32, 0}), piece("W1H", {2, 2, 32, 128}, 23, {0, 0, 0, 0})}},
      {{1, 4, 33, 20}, {piece("W1H", {1, 2, 33, 20}, 24, {0, 2, 0, 0})}},
  };
  for (auto const& c : cases) {
    const auto got = run("fH", c.dst, c.pieces);
    EXPECT_EQ(first_difference(got, reference(c.dst, 2, c.pieces, std::vector<uint8_t>(got.size(), kCanary))), -1);
  }
}

// H1-wide windows of inputs with leading pads in every dimension: whole-block
// pads (any height, width and depth in 32s, batch) and width or depth pads
// inside a block; each element lands at its own place.
TEST_F(CroutonOutputs, H1WideSlicesOfPaddedInputs) {
  struct Case {
    const char* what;
    std::vector<uint32_t> dst, dims, start;
    // In the last case a width pad of 17 puts columns 0 to 14 in one block and 15 to 30 in the
    // next, and a depth pad of 30 spreads the 40 channels over three chunks as 2, 32 and 6.
    uint32_t pad_b, pad_h, pad_w, pad_d;
  } const cases[] = {
      {"height pad", {1, 3, 40, 48}, {1, 3, 40, 48}, {0, 0, 0, 0}, 0, 3, 0, 0},
      {"batch pad", {2, 2, 33, 20}, {1, 2, 33, 20}, {1, 0, 0, 0}, 1, 0, 0, 0},
      {"whole-block width and depth pads", {1, 4, 40, 64}, {1, 2, 40, 64}, {0, 1, 0, 0}, 0, 1, 32, 32},
      {"every whole-block pad", {2, 2, 32, 36}, {2, 2, 32, 36}, {0, 0, 0, 0}, 2, 5, 64, 32},
      {"a width pad inside a block", {1, 3, 40, 48}, {1, 3, 40, 48}, {0, 0, 0, 0}, 0, 0, 5, 0},
      {"a depth pad inside a chunk", {1, 2, 33, 20}, {1, 2, 33, 20}, {0, 0, 0, 0}, 0, 2, 0, 7},
      {"pads inside a block in both", {2, 4, 64, 40}, {1, 3, 31, 40}, {1, 1, 30, 0}, 1, 1, 17, 30},
  };
  uint32_t seed = 60;
  for (auto const& c : cases) {
    Piece p = piece("W1H", c.dims, ++seed, c.start, c.pad_h, c.pad_w);
    p.pad_b = c.pad_b;
    p.pad_d = c.pad_d;
    const std::vector<Piece> pieces = {p};
    const auto got = run("fH", c.dst, pieces);
    EXPECT_EQ(first_difference(got, reference(c.dst, 2, pieces, std::vector<uint8_t>(got.size(), kCanary))), -1)
        << c.what;
  }
}

TEST_F(CroutonOutputs, WindowsAndShapesOutsideTheirTensorsFailTheRunAndWriteNothing) {
  struct Case {
    const char* what;
    std::string dst_tag;
    std::vector<uint32_t> dst;
    // The numbers behind each refusal: 9 rows wanted from 8, rows up to 6 + 4 = 10 in 8, channels
    // up to 1 + 32 = 33 in 32, and an H1-wide window of 32 channels where the destination has 64.
    std::vector<Piece> pieces;
  } const cases[] = {
      {"a destination shape larger than the input", "fB", {1, 9, 8, 32}, {piece("cB", {1, 8, 8, 32}, 1)}},
      {"a window past the destination", "fB", {1, 8, 8, 32}, {piece("cB", {1, 4, 4, 32}, 2, {0, 6, 0, 0})}},
      {"a window past the destination's depth", "fB", {1, 8, 8, 32}, {piece("cB", {1, 4, 4, 32}, 3, {0, 0, 0, 1})}},
      {"an H1-wide window narrower than the depth", "fH", {1, 2, 32, 64}, {piece("W1H", {1, 2, 32, 32}, 4, {0, 0, 0, 0})}},
  };
  for (auto const& c : cases) {
    zp_test::LogCapture cap(0);
    int status = 0;
    const auto got = run(c.dst_tag, c.dst, c.pieces, &status);
    EXPECT_NE(status, 0) << c.what;
    EXPECT_TRUE(cap.contains("output.cc:54::ERROR:bad input in out_via_tiles.\n")) << c.what;
    // Compared with plain canaries because reference() does not bound windows and would index past
    // its buffer for one that overruns. Loading succeeds in these cases; the refusal comes at
    // execute.
    EXPECT_EQ(got, std::vector<uint8_t>(got.size(), kCanary)) << c.what << ": nothing written";
  }
}

}  // namespace
}  // namespace output_tiles_test
