// ComposeWeights: the three forms into a graph output and a persistent state
// tensor, over sources of the real tensor types: gaps, offsets below the
// position, partial words, segments, and every refusal with its line, -1 and
// the area untouched (the tile form's records out of the window after what
// the records before them wrote).
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/graph/graph.h"
#include "engine/graph/ops/op_registry.h"
#include "engine/graph/ops/variadic_op.h"
#include "engine/tensor/tensor_types.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/support/fuzz_limits.h"
#include "tests/support/graph_fuzz.h"
#include "tests/support/log_capture.h"

// V picks the form: 0 for the plain record, 1 for the versioned one, which the cases below feed
// with versions 1 to 4. The tests link straight to the op's body, so this declaration has to match
// the definition in template and parameter types.
template <int V>
int compose_weights_impl_SARN_output(TensorShape<4> const&, Int32Tensor const&, Vector<Tensor const*> const&,
                                     Zunt::gX);
int compose_weights_impl_tile_SARN_output(TensorShape<4> const&, Int32Tensor const&, Vector<Tensor const*> const&,
                                          Zunt::gX);

namespace ops_int_test {
namespace compose_weights_test {
namespace {

// Four equal bytes, so a model of the area kept in bytes can be filled with 0xCD and compared
// directly.
constexpr uint32_t kAreaFill = 0xCDCDCDCD;

// Reads dims[0] to dims[3] without a check, so callers pass at least four entries. Fields not set
// here stay zero through the empty braces.
OutputDef def_of(std::vector<uint32_t> const& dims, DType dt) {
  OutputDef d{};
  d.rank = 4;
  d.dtype = dt;
  for (size_t i = 0; i < 4; ++i) d.max_sizes[i] = dims[i];
  d.stepsize = 1.0f;
  return d;
}

// A graph with two outputs of N words (the second its persistent state
// tensor 0), a control record and sources.
struct Compose {
  // Each buffer has eight words more than its tensor describes. They keep the fill value, so a
  // write past word n shows up in the tests that scan the whole buffer.
  explicit Compose(uint32_t n) : area(n + 8, kAreaFill), state(n + 8, kAreaFill) {
    out_t = std::make_unique<Int32Tensor>(nullptr, def_of({1, 1, 1, n}, DType::Int32), *g,
                                          reinterpret_cast<int32_t*>(area.data()));
    state_t = std::make_unique<Int32Tensor>(nullptr, def_of({1, 1, 1, n}, DType::Int32), *g,
                                            reinterpret_cast<int32_t*>(state.data()));
    // The order matters: index 0 of kind 0 must reach out_t, and with one persistent state tensor
    // counted, the second entry is state 0. The first indices out of range are therefore output 2
    // and state 1, which the refusal cases use.
    g->outputs.push_back(trisk::crate_owned<Tensor>(out_t.get()));
    g->outputs.push_back(trisk::crate_owned<Tensor>(state_t.get()));
    g->persistent_state_count = 1;
  }
  // The graph's entries point at tensors that the unique_ptrs here own, and the tensors were built
  // on the graph. So the entries go first, then the tensors, then the graph.
  ~Compose() {
    g->outputs.clear();
    ctl_t.reset();
    sel_t.reset();
    out_t.reset();
    state_t.reset();
    g.reset();
  }
  // Builds the control and selector tensors anew for each call, then calls one body directly and
  // hands back its result. With tile set, V plays no part.
  template <int V>
  int run(std::vector<uint32_t> words, std::vector<Tensor const*> const& srcs, uint32_t kind = 0, uint32_t k = 0,
          bool tile = false) {
    ctl = std::move(words);
    // Pads with zeros to a multiple of 64 words and adds 64 more behind. Four words become 128, of
    // which the tensor below shows 64; this is why the refusals report words=64. A read a little
    // past the end meets zeros that belong to the vector.
    ctl.resize((ctl.size() + 63) / 64 * 64 + 64, 0);
    // A nonzero ctl_words gives the tensor a length of its own while the storage keeps its padded
    // size. That is how a record shorter than the padding is tested.
    const uint32_t W = static_cast<uint32_t>(ctl_words ? ctl_words : ctl.size() - 64);
    // Made only after the resize, which may move the vector's storage.
    ctl_t = std::make_unique<Int32Tensor>(nullptr, def_of({1, 1, 1, W}, DType::Int32), *g,
                                          reinterpret_cast<int32_t*>(ctl.data()));
    // The selector carries its values in its dimensions: the third is the kind, 0 for a graph
    // output and 1 for a persistent state tensor, and the fourth is the index within that kind.
    sel_t = std::make_unique<TensorShape<4>>(nullptr, def_of({0, 0, kind, k}, DType::Int32), *g);
    const Vector<Tensor const*> v(srcs.data(), srcs.size());
    if (tile) return compose_weights_impl_tile_SARN_output(*sel_t, *ctl_t, v, Zunt::gX(g.get()));
    return compose_weights_impl_SARN_output<V>(*sel_t, *ctl_t, v, Zunt::gX(g.get()));
  }
  // The template argument only satisfies run; the target is output 0 in every tile call.
  int tile(std::vector<uint32_t> words, std::vector<Tensor const*> const& srcs) {
    return run<0>(std::move(words), srcs, 0, 0, true);
  }
  uint8_t const* bytes() const { return reinterpret_cast<uint8_t const*>(area.data()); }
  // Covers the eight words behind the tensor too, but not the state buffer, which the tests check
  // separately.
  bool untouched() const {
    for (uint32_t x : area)
      if (x != kAreaFill) return false;
    return true;
  }
  std::unique_ptr<Graph> g = std::make_unique<Graph>(7);
  std::vector<uint32_t> area, state, ctl;
  uint32_t ctl_words = 0;  // 0: the words given
  std::unique_ptr<Int32Tensor> out_t, state_t, ctl_t;
  std::unique_ptr<TensorShape<4>> sel_t;
};

// Fills a new tensor with bytes that tell positions apart. In a block layout, byte i of block b is
// seed + 31 b + i modulo 256: with seed 5 the blocks start at 5, 36 and 67, so swapped blocks fail
// a comparison.
template <class T>
T& bytes_source(Tensors& ts, std::vector<uint32_t> dims, uint8_t seed) {
  T& t = ts.make<T>(std::move(dims));
  // A compile-time branch, so that a flat type is not asked for a block table, nor a block type
  // for one run of storage.
  if constexpr (T::layout::is_indirect) {
    for (unsigned b = 0; b < t.blocktab_len(); ++b)
      for (unsigned i = 0; i < 2048; ++i) static_cast<uint8_t*>(*t.blocktab_at(b))[i] = uint8_t(seed + b * 31 + i);
  } else {
    auto* p = static_cast<uint8_t*>(t.raw_data());
    for (unsigned i = 0; i < t.total_storage_bytes(); ++i) p[i] = static_cast<uint8_t>(seed + i);
  }
  return t;
}

TEST(ComposeWeightsSignatures, TheRegisteredSignaturesAreTheDerivedOnes) {
  trisk::register_builtin_ops();
  std::map<std::string, std::pair<std::string, int>> got;
  for (auto const& g : trisk::builtin_op_files()) {
    trisk::OpFileRecord const* rec = g.record();
    if (std::string(rec->short_path, rec->short_path_len) != "io/compose_weights.cpp") continue;
    for (uint32_t i = 0; i < rec->n_impls; ++i) {
      EXPECT_EQ(rec->impls[i].size_align_code & 0xFF, 0x52u);
      // Signatures and names are found by offset in the record's two string pools, and each is
      // read up to its terminating zero.
      got[rec->sigs + rec->impls[i].sig_off] = {rec->names + rec->impls[i].name_off, rec->impls[i].flag};
    }
  }
  // DERIVED: what a graph producer writes.
  const std::map<std::string, std::pair<std::string, int>> want = {
      {"ComposeWeights_output@s4.fi.t.", {"q::ComposeWeights_output", 1}},
      {"ComposeWeights_output^010@s4.fi.t.", {"q::ComposeWeights_output^010", 0}},
      {"ComposeWeights_output_tile@s4.fi.t.", {"q::ComposeWeights_output_tile", 0}}};
  // Comparing whole maps reports a missing row and an extra one alike.
  EXPECT_EQ(got, want);
}

// The first four control words are version, record count, header words and total words. The plain
// form accepts a total below the output's size and zeroes just that many words, here 10 of 16. The
// versioned form needs the exact size.
TEST(ComposeWeights, NoRecordsZeroTheArea) {
  Compose c(16);
  EXPECT_EQ(c.run<0>({0, 0, 0, 10}, {}), 0);
  for (unsigned i = 0; i < 16; ++i) EXPECT_EQ(c.area[i], i < 10 ? 0u : kAreaFill) << i;
  Compose v(16);
  EXPECT_EQ(v.run<1>({1, 0, 0, 16}, {}), 0);
  for (unsigned i = 0; i < 24; ++i) EXPECT_EQ(v.area[i], i < 16 ? 0u : kAreaFill) << i;
  Compose t(16);
  // The tile record has eight leading words; the fifth and sixth are the window, [4,9) here.
  // Without a header only that window is zeroed.
  EXPECT_EQ(t.tile({3, 0, 0, 16, 4, 9, 0, 0}, {}), 0);
  for (unsigned i = 0; i < 16; ++i) EXPECT_EQ(t.area[i], i >= 4 && i < 9 ? 0u : kAreaFill) << i;
  Compose t2(16);
  // With 3 in the seventh word the two header words land at word 0 and the zeros run on from word
  // 2 to 16, past the window's end at 9. With 1 there, as in the last tile test, they stop at the
  // window's end.
  EXPECT_EQ(t2.tile({3, 0, 2, 16, 4, 9, 3, 0, 0x11, 0x22}, {}), 0);  // header, then zero to N
  EXPECT_EQ(t2.area[0], 0x11u);
  EXPECT_EQ(t2.area[1], 0x22u);
  for (unsigned i = 2; i < 16; ++i) EXPECT_EQ(t2.area[i], 0u) << i;
  EXPECT_EQ(t2.area[16], kAreaFill);
}

TEST(ComposeWeights, GapsOffsetsBelowThePositionAndPartialWords) {
  Tensors ts;
  auto& ten = bytes_source<QuantUint8Tensor>(ts, {1, 1, 1, 10}, 1);
  auto& sixteen = bytes_source<QuantUint8Tensor>(ts, {1, 1, 1, 16}, 100);
  const uint32_t S = ten.total_storage_bytes();
  // The offsets below are worked out for a remainder of 2, so the test stops here if the storage
  // size changes.
  ASSERT_EQ(S % 4, 2u) << "a source of a partial last word";
  // Plain: 10 bytes advance 2 words; the next source, placed at pos (its
  // offset 1 is below), overwrites bytes 8 and 9.
  Compose c(32);
  // Records of this form are two words, the first being the word offset. The 10-byte source goes
  // to word 3 and moves the position to 5; offset 1 lies below that, so the second source starts
  // at word 5, byte 20.
  ASSERT_EQ(c.run<0>({0, 2, 0, 20, 3, 0, 1, 0}, {&ten, &sixteen}), 0);
  for (unsigned i = 0; i < 3; ++i) EXPECT_EQ(c.area[i], 0u);
  const uint32_t q = S / 4;
  EXPECT_EQ(std::memcmp(c.bytes() + 12, ten.raw_data(), 4 * q), 0);
  EXPECT_EQ(std::memcmp(c.bytes() + 12 + 4 * q, sixteen.raw_data(), 16), 0);
  for (unsigned i = 3 + q + 4; i < 20; ++i) EXPECT_EQ(c.area[i], 0u) << i;
  EXPECT_EQ(c.area[20], kAreaFill);
  // Versioned: 3 words, bytes 10 and 11 zero.
  Compose v(32);
  // The same records, but the position now advances by whole words rounded up: 10 bytes take 3
  // words, and the second source starts at word 6, byte 24.
  ASSERT_EQ(v.run<1>({1, 2, 0, 32, 3, 0, 1, 0}, {&ten, &sixteen}), 0);
  EXPECT_EQ(std::memcmp(v.bytes() + 12, ten.raw_data(), S), 0);
  EXPECT_EQ(v.bytes()[12 + S], 0);
  EXPECT_EQ(v.bytes()[12 + S + 1], 0);
  EXPECT_EQ(std::memcmp(v.bytes() + 12 + S + 2, sixteen.raw_data(), 16), 0);
  for (unsigned i = 3 + (S + 2) / 4 + 4; i < 32; ++i) EXPECT_EQ(v.area[i], 0u) << i;
  // Into persistent state tensor 0 by kind 1.
  Compose p(32);
  // The same call with kind 1 must write the state buffer and leave output 0 alone.
  ASSERT_EQ(p.run<1>({1, 1, 0, 32, 0, 0}, {&sixteen}, 1, 0), 0);
  EXPECT_TRUE(p.untouched());
  EXPECT_EQ(std::memcmp(p.state.data(), sixteen.raw_data(), 16), 0);
}

TEST(ComposeWeights, SegmentsOfVersionsThreeAndFour) {
  Tensors ts;
  auto& cr = bytes_source<QUint8CroutonTensor>(ts, {1, 8, 8, 96}, 5);  // three blocks
  ASSERT_EQ(cr.blocktab_len(), 3u);
  auto block = [&](unsigned b) { return static_cast<uint8_t const*>(*cr.blocktab_at(b)); };
  // Three blocks of 2048 bytes are 512 words each; the four words more show that the area behind
  // the source is zeroed.
  const uint32_t N = 3 * 512 + 4;
  struct Case {
    char const* what;
    std::vector<uint32_t> words;
    std::vector<std::array<uint32_t, 3>> zeroed;  // block, offset, length
  };
  // After the four leading words comes a record of six, whose last two are the index of its first
  // segment and the segment count. Then come the header words, if counted, and the segment table.
  // Version 3 entries are two words, version 4 entries three: block, offset, length. A header word
  // such as 77 is skipped here, not copied.
  const std::vector<Case> cases = {
      {"v3: 0x00020010 is block 2, offset 16", {3, 1, 1, N, 0, 0, 0, 0, 0, 2, 77, 0x00020010, 8, 0x00000000, 0},
       {{2, 16, 8}}},
      {"v4: a length-0 entry is skipped", {4, 1, 0, N, 0, 0, 0, 0, 0, 2, 1, 100, 0, 0, 4, 12}, {{0, 4, 12}}},
      {"v4: a bad block index disables all", {4, 1, 0, N, 0, 0, 0, 0, 0, 2, 0, 4, 12, 3, 0, 4}, {}},
      {"v4: a segment past the block", {4, 1, 0, N, 0, 0, 0, 0, 0, 1, 0, 2040, 16}, {}},
      {"v4: a table past the record", {4, 1, 0, N, 0, 0, 0, 0, 0, 30, 0, 4, 12}, {}},
  };
  // A segment table that doesn't hold up is no refusal: the call still returns 0 and the source
  // arrives whole. In the fourth case 2040 + 16 passes 2048, and in the fifth 30 entries of three
  // words can't fit in 64.
  for (auto const& k : cases) {
    Compose c(N);
    ASSERT_EQ(c.run<1>(k.words, {&cr}), 0) << k.what;
    std::vector<uint8_t> want(3 * 2048);
    for (unsigned b = 0; b < 3; ++b) std::memcpy(&want[b * 2048], block(b), 2048);
    for (auto const& z : k.zeroed) std::memset(&want[z[0] * 2048 + z[1]], 0, z[2]);
    EXPECT_EQ(std::memcmp(c.bytes(), want.data(), want.size()), 0) << k.what;
    for (unsigned i = 3 * 512; i < N; ++i) EXPECT_EQ(c.area[i], 0u) << k.what;
  }
}

TEST(ComposeWeights, EveryRefusalLogsReturnsMinusOneAndLeavesTheArea) {
  Tensors ts;
  auto& sixteen = bytes_source<QuantUint8Tensor>(ts, {1, 1, 1, 16}, 100);
  struct Case {
    char const* what;
    int form;  // 0 plain, 1 versioned, 2 tile
    std::vector<uint32_t> words;
    std::vector<Tensor const*> srcs;
    char const* line;
    uint32_t kind = 0, index = 0;
  };
  // The counts work against the padded 64 words. Version 2 takes four words a record: 4 + 20 * 4 =
  // 84. In the tile form, 8 + 2 + 60 = 70 is too long. With six words a record, 715827882 * 6 + 8
  // wraps to 4 in 32 bits, so the tensor count has to be compared before the length.
  const std::vector<Case> cases = {
      {"version 5", 1, {5, 0, 0, 16}, {}, "compose_weights:80::ERROR:control rec has unsupported version 5"},
      {"records past W", 1, {2, 20, 0, 16}, {}, "compose_weights:85::ERROR:control rec too short: words=64 required_min=84"},
      {"h past W", 1, {1, 1, 100, 16, 0, 0}, {&sixteen}, "compose_weights:85::ERROR:control rec too short: words=64"},
      {"n_total", 1, {1, 0, 0, 15}, {}, "compose_weights:88::ERROR:control rec says output area is 15 words, actual is 16"},
      {"plain n_total past N", 0, {0, 0, 0, 17}, {}, "control rec says output area is 17 words, actual is 16"},
      {"more records than sources", 1, {1, 2, 0, 16, 0, 0, 4, 0}, {&sixteen}, "control rec has 2 records but 1 tensors"},
      {"plain: more records than sources", 0, {0, 2, 0, 16, 0, 0, 4, 0}, {&sixteen}, "2 records but 1 tensors"},
      {"a source past the area", 1, {1, 1, 0, 16, 13, 0}, {&sixteen}, "source 0 at word 13 passes the area of 16 words"},
      {"plain: a source past the area", 0, {0, 1, 0, 16, 13, 0}, {&sixteen}, "passes the area"},
      {"no such output", 1, {1, 0, 0, 16}, {}, "graph.h:1477::ERROR:Graph does not have 3 outputs", 0, 2},
      {"no such state tensor", 0, {0, 0, 0, 16}, {}, ":2796::ERROR:Bad index 1 for graph persistent state tensor", 1, 1},
      {"tile: version 2", 2, {2, 0, 0, 16, 0, 16, 0, 0}, {}, "compose_weights:252::ERROR:ComposeWeights_output_tile: expected version 3/4, got 2"},
      {"tile: n_in", 2, {3, 0, 0, 16, 0, 16, 0, 0}, {&sixteen}, "compose_weights:263::ERROR:ComposeWeights_output_tile: n_in=0 but 1 tensors"},
      {"tile: n_total", 2, {3, 0, 0, 17, 0, 16, 0, 0}, {}, "compose_weights:265::ERROR:ComposeWeights_output_tile: n_total=17 but output is 16 words"},
      {"tile: window end", 2, {3, 0, 0, 16, 0, 17, 0, 0}, {}, "compose_weights:267::ERROR:ComposeWeights_output_tile: bad tile [0,17) for n_total=16"},
      {"tile: window start", 2, {3, 0, 0, 16, 9, 8, 0, 0}, {}, "bad tile [9,8)"},
      {"tile: n_in before its overflow", 2, {4, 715827882, 0, 16, 0, 16, 0, 0}, {}, "compose_weights:263::ERROR:ComposeWeights_output_tile: n_in=715827882 but 0 tensors"},
      {"tile: records past W", 2, {4, 10, 0, 16, 0, 16, 0, 0}, {}, "compose_weights:263::ERROR"},
      {"tile: header past W", 2, {3, 1, 60, 16, 0, 16, 0, 0, 0, 4}, {&sixteen}, "compose_weights:273::ERROR:ComposeWeights_output_tile: ctl too short for n_in=1 h_header=60"},
      {"tile: below the window start", 2, {3, 1, 0, 16, 2, 16, 1, 0, 1, 4}, {&sixteen}, "compose_weights:328::ERROR:ComposeWeights_output_tile: input 0 off=1 len=4 out of tile [2,16)"},
      {"tile: past the window", 2, {3, 1, 0, 16, 0, 8, 0, 0, 5, 4}, {&sixteen}, "input 0 off=5 len=4 out of tile [0,8)"},
      {"tile: longer than its record", 2, {3, 1, 0, 16, 0, 16, 0, 0, 0, 3}, {&sixteen}, "input 0 of 16 bytes exceeds len=3"},
  };
  // A fresh fixture and capture for each case, so that neither words nor log lines of an earlier
  // case can satisfy a later one. The tile cases that fail at a source do so at the first, with no
  // header or gap written, hence the untouched area.
  for (auto const& k : cases) {
    Compose c(16);
    zp_test::LogCapture cap(0);
    const int r = k.form == 2 ? c.tile(k.words, k.srcs)
                  : k.form == 1 ? c.run<1>(k.words, k.srcs, k.kind, k.index)
                                : c.run<0>(k.words, k.srcs, k.kind, k.index);
    EXPECT_EQ(r, -1) << k.what;
    EXPECT_TRUE(cap.contains(k.line)) << k.what;
    EXPECT_TRUE(c.untouched()) << k.what;
    for (uint32_t x : c.state) EXPECT_EQ(x, kAreaFill) << k.what;
  }
  // A control record of seven words.
  Compose c(16);
  // One word short of the eight leading words of a tile record.
  c.ctl_words = 7;
  zp_test::LogCapture cap(0);
  EXPECT_EQ(c.tile({3, 0, 0, 16, 0, 16, 0}, {}), -1);
  EXPECT_TRUE(cap.contains("compose_weights:249::ERROR:ComposeWeights_output_tile: ctl rec too short (7 words)"));
}

// The tile form places its header and sources in record order and stops at
// the first record out of its window: what was written before stays, the
// rest of the area keeps its words.
TEST(ComposeWeights, TheTileFormFailsAfterTheWordsOfTheSourcesBeforeTheBadRecord) {
  Tensors ts;
  auto& ten = bytes_source<QuantUint8Tensor>(ts, {1, 1, 1, 10}, 1);
  auto& sixteen = bytes_source<QuantUint8Tensor>(ts, {1, 1, 1, 16}, 100);
  // The models below use the sizes 10 and 16 as literals, so they are pinned first.
  ASSERT_EQ(ten.total_storage_bytes(), 10u);
  ASSERT_EQ(sixteen.total_storage_bytes(), 16u);
  auto const* tb = static_cast<uint8_t const*>(ten.raw_data());
  auto const* sb = static_cast<uint8_t const*>(sixteen.raw_data());
  struct Case {
    char const* what;
    std::vector<uint32_t> words;
    std::vector<Tensor const*> srcs;
    char const* line;
    // The expected area bytes, built from the canary-filled area.
    std::function<void(std::vector<uint8_t>&)> model;
  };
  // Sets words [from, to) of a byte buffer to v.
  auto words = [](std::vector<uint8_t>& a, unsigned from, unsigned to, uint32_t v) {
    for (unsigned i = from; i < to; ++i) std::memcpy(&a[4 * i], &v, 4);
  };
  // The position decides each refusal. In the first case the header leaves it at 2, the gap word
  // is zeroed, and 10 bytes from word 3 move it to 5, so offset 4 is refused though it lies in
  // [2,16). In the third case, 16 bytes exceed the 12 that three words hold.
  const std::vector<Case> cases = {
      {"v3: header, a gap and a 10-byte source, then an offset below the position",
       {3, 2, 2, 16, 2, 16, 1, 0, 3, 3, 4, 4, 0x11111111, 0x22222222}, {&ten, &sixteen},
       "compose_weights:328::ERROR:ComposeWeights_output_tile: input 1 off=4 len=4 out of tile [2,16)",
       [&](std::vector<uint8_t>& a) {
         words(a, 0, 1, 0x11111111);
         words(a, 1, 2, 0x22222222);
         words(a, 2, 3, 0);
         std::memcpy(&a[12], tb, 10);  // floor(10/4) words advance; bytes 22, 23 keep the canary
       }},
      {"v4 with a segment: the source zero-completed, then a record past the window end",
       {4, 2, 0, 16, 1, 8, 0, 0, 4, 3, 0, 0, 0, 1, 7, 4, 0, 0, 0, 0, 0, 2, 3}, {&ten, &sixteen},
       "compose_weights:328::ERROR:ComposeWeights_output_tile: input 1 off=7 len=4 out of tile [1,8)",
       [&](std::vector<uint8_t>& a) {
         // The window starts at 1 and the source sits at word 4, so words 1 to 3 are the gap. The
         // next record fails because 7 + 4 = 11 passes the window's end at 8.
         words(a, 1, 4, 0);
         std::memcpy(&a[16], tb, 10);
         a[26] = a[27] = 0;  // the partial word completed
         // Segment (0, 2, 3) clears bytes 2 to 4 of the source, so the model applies it after the
         // copy.
         std::memset(&a[16 + 2], 0, 3);
       }},
      {"v3: a first source, then one longer than its record",
       {3, 2, 0, 16, 0, 16, 0, 0, 0, 4, 4, 3}, {&sixteen, &sixteen},
       "compose_weights:329::ERROR:ComposeWeights_output_tile: input 1 of 16 bytes exceeds len=3",
       [&](std::vector<uint8_t>& a) { std::memcpy(&a[0], sb, 16); }},
      {"v3: the header copied, then the first record below the position",
       {3, 1, 2, 16, 0, 16, 1, 0, 1, 4, 7, 7}, {&sixteen},
       "compose_weights:328::ERROR:ComposeWeights_output_tile: input 0 off=1 len=4 out of tile [0,16)",
       [&](std::vector<uint8_t>& a) { words(a, 0, 2, 7); }},
  };
  for (auto const& k : cases) {
    Compose c(16);
    // Sized to the whole buffer, so the comparison also proves the eight words behind the output
    // unchanged.
    std::vector<uint8_t> want(c.area.size() * 4, 0xCD);
    k.model(want);
    zp_test::LogCapture cap(0);
    EXPECT_EQ(c.tile(k.words, k.srcs), -1) << k.what;
    EXPECT_TRUE(cap.contains(k.line)) << k.what;
    EXPECT_EQ(std::vector<uint8_t>(c.bytes(), c.bytes() + want.size()), want) << k.what;
    for (uint32_t x : c.state) EXPECT_EQ(x, kAreaFill) << k.what;
  }
}

TEST(ComposeWeights, TheTileFormWithSegmentsAndHeader) {
  Tensors ts;
  auto& ten = bytes_source<QuantUint8Tensor>(ts, {1, 1, 1, 10}, 1);
  const uint32_t S = ten.total_storage_bytes(), S4 = (S + 3) / 4 * 4;
  // Version 4, header of 2 words copied, the source at word 4 with one segment.
  Compose c(32);
  // A record's length is only an upper limit: 10 words are allowed and 3 are used. Words 2 and 3
  // are the gap after the header, words 7 to 19 are zeroed up to the window's end, and the last 20
  // words of the buffer keep their fill.
  ASSERT_EQ(c.tile({4, 1, 2, 32, 2, 20, 1, 0, 4, 10, 0, 0, 0, 1, 0xAA, 0xBB, 0, 2, 3}, {&ten}), 0);
  EXPECT_EQ(c.area[0], 0xAAu);
  EXPECT_EQ(c.area[1], 0xBBu);
  EXPECT_EQ(c.area[2], 0u);
  EXPECT_EQ(c.area[3], 0u);
  std::vector<uint8_t> want(S4, 0);
  std::memcpy(want.data(), ten.raw_data(), S);
  std::memset(want.data() + 2, 0, 3);
  EXPECT_EQ(std::memcmp(c.bytes() + 16, want.data(), S4), 0);
  for (unsigned i = 4 + S4 / 4; i < 20; ++i) EXPECT_EQ(c.area[i], 0u) << i;
  for (unsigned i = 20; i < 40; ++i) EXPECT_EQ(c.area[i], kAreaFill) << i;
}

}  // namespace
}  // namespace compose_weights_test
}  // namespace ops_int_test

// Control records mutated with boundary values: every form either composes or
// refuses, and never writes outside its area (canaries behind it stay).
// Seed and iteration count: ZP_FUZZ_SEED, ZP_FUZZ_ITERATIONS (graph_fuzz.h).

namespace ops_int_test {
namespace compose_weights_test {
namespace {

TEST(ComposeWeightsFuzz, MutatedControlRecordsStayInsideTheArea) {
  const zp_test::FuzzPlan plan = zp_test::fuzz_plan(20261229, 3000);
  std::mt19937 rng(plan.seed);
  Tensors ts;
  auto& ten = bytes_source<QuantUint8Tensor>(ts, {1, 1, 1, 10}, 1);
  auto& cr = bytes_source<QUint8CroutonTensor>(ts, {1, 8, 8, 64}, 5);
  auto& word = bytes_source<Int32Tensor>(ts, {1, 1, 1, 3}, 9);
  // Starting points for the mutations: one plain record, two versioned and two tile ones, in that
  // order. The choice of form below goes by this position, so a new seed needs its place there
  // too.
  const std::vector<std::vector<uint32_t>> seeds = {
      {0, 3, 0, 1100, 2, 0, 10, 0, 600, 0},
      {3, 3, 1, 1100, 2, 0, 0, 0, 0, 1, 10, 0, 0, 0, 1, 1, 600, 0, 0, 0, 2, 1, 9, 0x00010010, 8, 0, 4, 0, 0},
      {4, 3, 0, 1100, 0, 0, 0, 0, 0, 2, 20, 0, 0, 0, 0, 0, 2, 1, 0, 0, 0, 2, 600, 0, 0, 0, 0, 0, 0, 4, 8, 1, 2, 6},
      {4, 3, 2, 1100, 4, 1100, 3, 0, 6, 4, 0, 0, 0, 1, 12, 4, 0, 0, 0, 0, 20, 1024, 0, 0, 0, 0, 7, 7, 1, 8, 4},
      {3, 3, 0, 1100, 0, 1100, 0, 0, 0, 4, 8, 1024, 1100, 2},
  };
  const uint32_t N = 1100;
  uint64_t composed = 0, refused = 0;
  for (uint64_t it = 0; it < plan.iterations; ++it) {
    zp_test::FuzzInputScope bound("the record", it);
    const unsigned which = unsigned(rng() % seeds.size());
    std::vector<uint32_t> w = seeds[which];
    // One to three mutations a round; two may hit the same word.
    const unsigned flips = 1 + rng() % 3;
    for (unsigned f = 0; f < flips; ++f) {
      const size_t at = rng() % w.size();
      switch (rng() % 3) {
        case 0:
          w[at] = static_cast<uint32_t>(zp_test::kBoundaryValues[rng() % 5]);
          break;
        case 1:
          // Shifts the word by -2 to +2 in unsigned arithmetic, so 0 can become 0xFFFFFFFE, which
          // tests sums that wrap.
          w[at] += rng() % 5 - 2;
          break;
        default:
          // Values from 0 to 1199 fall on both sides of the 1100-word area.
          w[at] = rng() % 1200;
          break;
      }
    }
    Compose c(N);
    const int form = which == 0 ? 0 : which <= 2 ? 1 : 2;
    zp_test::LogCapture cap(0);
    const int r = form == 2 ? c.tile(w, {&ten, &cr, &word})
                  : form == 1 ? c.run<1>(w, {&ten, &cr, &word})
                              : c.run<0>(w, {&ten, &cr, &word});
    ASSERT_TRUE(r == 0 || r == -1) << it;
    ++(r == 0 ? composed : refused);
    // Tells a tile refusal at a source, after which earlier writes remain, from the refusals that
    // come before any write. It goes by the line numbers in the op's log text, so they must follow
    // when those messages move.
    const bool placing = form == 2 && (cap.contains(":328::ERROR") || cap.contains(":329::ERROR"));
    if (r == -1 && !placing) {
      ASSERT_TRUE(c.untouched()) << it;
    }
    if (placing) {
      // Stopped at a source: the sources before it wrote from the window
      // start, or from word 0 after a header, up to the window end.
      const uint32_t from = (w[6] & 1) != 0 && w[2] > 0 ? 0 : w[4];
      // Words before the first writable one, or from the window's end on, must still hold the
      // fill. What lies between is left unchecked, as it depends on how many sources were placed.
      for (uint32_t i = 0; i < N; ++i) {
        if (i < from || i >= w[5]) {
          ASSERT_EQ(c.area[i], kAreaFill) << it << " word " << i;
        }
      }
    }
    // Checked after success and refusal alike: no mutation may reach the words behind the output.
    for (unsigned i = N; i < c.area.size(); ++i) ASSERT_EQ(c.area[i], kAreaFill) << it << " word " << i;
    for (uint32_t x : c.state) ASSERT_EQ(x, kAreaFill) << it;
  }
  // Both outcomes are reached: the mutations are neither all harmless nor all fatal.
  EXPECT_GT(composed, plan.iterations / 20);
  // At 3000 iterations each outcome has to occur more than 150 times. Under 20 iterations the
  // bound is 0, and one of each is still required.
  EXPECT_GT(refused, plan.iterations / 20);
}

}  // namespace
}  // namespace compose_weights_test
}  // namespace ops_int_test
