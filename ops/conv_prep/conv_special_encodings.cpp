// The reference vector-quantization encoders of 1x1 signed weights.
#include "ops/conv_prep/conv_special_encodings.h"

#include <cstring>
#include <set>
#include <type_traits>
#include <vector>

#include "engine/graph/ops/op_log.h"
#include "engine/graph/ops/op_registration.h"
#include "ops/common/conv_opt_helpers.h"

namespace {

// Builds 64-entry codebooks from 16-bit pairs of weight bytes, replaces the pairs by their indices
// and packs those indices to six bits. gen_codebook_ref fills one record per weight group;
// vector_quantize_ref looks pairs up in those records, so it must get the same group sizes and
// layout. Its stream, one index per two-byte slot, is what compress_vector_quant_vals_ref packs,
// while shuffle_codebook_ref turns the records into interleaved ones without the count. The first
// two share read_groups for validation, and chunk_at and Groups::record for addressing, so a
// change of order there moves both.
constexpr char kLogFile[] = "conv_special_encodings";
constexpr uint32_t kRecord = 65;  // 64 entries and the count

using trisk::conv_opt::bytes_from_origin;
using trisk::conv_opt::origin;

// Selects the storage order at compile time. A layout other than the shuffled one is addressed as
// packed.
template <class W>
constexpr bool kShuffled = std::is_same_v<typename W::layout, Ldefs::shuffledWeights_8>;

// D and O are the input and output depths, gd and go the group sizes along them, n_dg and n_og the
// group counts. Records follow the chunk order of the layout: output groups run fastest when
// shuffled, depth groups otherwise. With n_dg = 2 and n_og = 3, group gi = 1, gx = 0 is record 3
// shuffled but record 1 packed.
struct Groups {
  uint32_t D, O, gd, go, n_dg, n_og;
  uint32_t record(uint32_t gi, uint32_t gx, bool shuffled) const {
    return shuffled ? gx + gi * n_og : gi + gx * n_dg;
  }
};

// The weights' depths in whole chunks and the group sizes; false (with the
// line logged) when they are unusable.
template <class W>
bool read_groups(W const& w, Tensor const& groups, Groups* g) {
  const auto d = trisk::ops_int::dims_of(w);
  g->D = d[2];
  g->O = d[3];
  // The product is taken in 64 bits so that large depths cannot wrap and pass the size test.
  // Height and width do not enter, as the weights are 1x1.
  if (g->D % 32 != 0 || g->O % 32 != 0 || bytes_from_origin(w) < uint64_t{g->D} * g->O) {
    OPLOG_ERROR("weights of depths %u, %u are not whole 32x32 chunks", g->D, g->O);
    return false;
  }
  if (!trisk::conv_opt::has_element(groups, 1)) {
    OPLOG_ERROR("group sizes need two elements");
    return false;
  }
  g->go = trisk::conv_opt::to_u32(trisk::conv_opt::scalar_at(groups, 0));
  g->gd = trisk::conv_opt::to_u32(trisk::conv_opt::scalar_at(groups, 1));
  // Zero has to be tested by itself: it passes the remainder test and would then divide the counts
  // below.
  if (g->gd == 0 || g->go == 0 || g->gd % 32 != 0 || g->go % 32 != 0) {
    OPLOG_ERROR("group sizes %u, %u are not multiples of 32", g->gd, g->go);
    return false;
  }
  // Rounded up, so a depth that is not a multiple of its group size gets a shorter last group: D =
  // 96 with gd = 64 gives two groups, the second 32 deep.
  g->n_dg = (g->D + g->gd - 1) / g->gd;
  g->n_og = (g->O + g->go - 1) / g->go;
  return true;
}

// Byte offset of chunk (i0, o0) from the weights' origin.
uint64_t chunk_at(Groups const& g, uint32_t i0, uint32_t o0, bool shuffled) {
  // i0 and o0 are multiples of 32. For D = O = 64, chunk (32, 0) lies at 1024 in the packed order,
  // next to its input neighbour, and at 2048 in the shuffled order, after both output blocks of
  // input block 0.
  return shuffled ? (uint64_t{i0 / 32} * (g.O / 32) + o0 / 32) * 1024 : uint64_t{o0} * g.D + 32 * i0;
}

// The lower address is the low byte: 0x34, 0x12 reads as 0x1234. Assembling it from bytes puts no
// alignment demand on the weights.
uint16_t value(uint8_t const* chunk, unsigned n) { return static_cast<uint16_t>(chunk[2 * n] | chunk[2 * n + 1] << 8); }

}  // namespace

template <class CB, class W>
GraphStatus gen_codebook_ref(CB& out, W const& weights, Tensor const& groups) {
  Groups g{};
  if (!read_groups(weights, groups, &g)) return GraphStatus(255);
  const uint64_t n = uint64_t{g.n_dg} * g.n_og * kRecord;
  if (!trisk::ops_int::storage_covers_dims(out) || out.total_storage_elements() < n) {
    OPLOG_ERROR("codebook holds %u values, %llu needed", out.total_storage_elements(),
                static_cast<unsigned long long>(n));
    return GraphStatus(255);
  }
  // Zero-filled, so entries past the last distinct vector of a small group have a defined value.
  std::vector<uint16_t> table(n, 0);
  uint8_t const* base = origin(weights);
  for (uint32_t gi = 0; gi < g.n_dg; ++gi)
    for (uint32_t gx = 0; gx < g.n_og; ++gx) {
      // The set both removes duplicates and sorts, so a record lists its patterns in ascending
      // unsigned order and the result does not depend on the order of the walk.
      std::set<uint16_t> seen;
      // The last groups stop at the weights' depths.
      for (uint32_t o = 0; o < g.go && gx * g.go + o < g.O; o += 32)
        for (uint32_t i = 0; i < g.gd && gi * g.gd + i < g.D; i += 32) {
          uint8_t const* c = base + chunk_at(g, gi * g.gd + i, gx * g.go + o, kShuffled<W>);
          for (unsigned k = 0; k < 512; ++k) seen.insert(value(c, k));
        }
      uint16_t* rec = table.data() + uint64_t{g.record(gi, gx, kShuffled<W>)} * kRecord;
      unsigned k = 0;
      // With more than 64 distinct patterns the numerically largest are left out. The count stored
      // after the entries still gives the number found, so a value above 64 marks a group whose
      // codebook is incomplete.
      for (auto it = seen.begin(); it != seen.end() && k < 64; ++it) rec[k++] = *it;
      // All 65,536 patterns would not fit the count's 16 bits.
      rec[64] = static_cast<uint16_t>(seen.size() > 0xFFFF ? 0xFFFF : seen.size());
    }
  std::memcpy(out.raw_data(), table.data(), n * 2);
  return GraphStatus(0);
}

// The codebook is expected with its count, 65 values per record, not in the interleaved form that
// shuffle_codebook_ref writes.
template <class Out, class W, class CB>
GraphStatus vector_quantize_ref(Out& out, W const& weights, CB const& codebook, Tensor const& groups) {
  Groups g{};
  if (!read_groups(weights, groups, &g)) return GraphStatus(255);
  const uint64_t n = uint64_t{g.n_dg} * g.n_og * kRecord;
  if (!trisk::ops_int::storage_covers_dims(codebook) || codebook.total_storage_elements() < n) {
    OPLOG_ERROR("codebook holds %u values, %llu needed", codebook.total_storage_elements(),
                static_cast<unsigned long long>(n));
    return GraphStatus(255);
  }
  if (bytes_from_origin(out) < uint64_t{g.D} * g.O) {
    OPLOG_ERROR("index stream holds %llu bytes, %llu needed", static_cast<unsigned long long>(bytes_from_origin(out)),
                static_cast<unsigned long long>(uint64_t{g.D} * g.O));
    return GraphStatus(255);
  }
  auto const* table = static_cast<uint16_t const*>(const_cast<CB&>(codebook).raw_data());
  uint8_t const* src = origin(weights);
  uint8_t* dst = origin(out);
  // Chunk order: output blocks outermost in the packed layout, input blocks in the shuffled one.
  const uint32_t outer = kShuffled<W> ? g.D : g.O, inner = kShuffled<W> ? g.O : g.D;
  for (uint32_t a = 0; a < outer; a += 32)
    for (uint32_t b = 0; b < inner; b += 32) {
      const uint32_t i0 = kShuffled<W> ? a : b, o0 = kShuffled<W> ? b : a;
      // One offset serves source and destination, because the index stream keeps the size and
      // chunk order of the weights.
      const uint64_t at = chunk_at(g, i0, o0, kShuffled<W>);
      uint16_t const* rec = table + uint64_t{g.record(i0 / g.gd, o0 / g.go, kShuffled<W>)} * kRecord;
      for (unsigned k = 0; k < 512; ++k) {
        const uint16_t x = value(src + at, k);
        // A linear search over the 64 entries; the count in the record is not consulted. A vector
        // that is not found ends with 64, which the compression step later refuses.
        unsigned idx = 0;
        while (idx < 64 && rec[idx] != x) ++idx;
        dst[at + 2 * k] = static_cast<uint8_t>(idx);
        // The high byte is cleared so that the slot, read as a little-endian 16-bit value, is the
        // index itself.
        dst[at + 2 * k + 1] = 0;
      }
    }
  return GraphStatus(0);
}

template <class CB>
GraphStatus shuffle_codebook_ref(CB& out, CB const& in) {
  const auto d = trisk::ops_int::dims_of(out);
  const uint32_t E = d[3], G = d[2];
  // Fewer than two entries give no pair to interleave: the call succeeds and leaves the output as
  // it was.
  if (E < 2) return GraphStatus(0);
  // The extents come from the output: G records of E entries. An input record is one value longer,
  // for the count, which is not copied.
  const uint64_t need_in = uint64_t{G} * (E + 1), need_out = uint64_t{G} * E;
  if (!trisk::ops_int::storage_covers_dims(in) || !trisk::ops_int::storage_covers_dims(out) ||
      in.total_storage_elements() < need_in || out.total_storage_elements() < need_out) {
    OPLOG_ERROR("codebooks of %u groups of %u entries do not fit %u and %u values", G, E,
                in.total_storage_elements(), out.total_storage_elements());
    return GraphStatus(255);
  }
  auto const* s = static_cast<uint16_t const*>(const_cast<CB&>(in).raw_data());
  auto* o = static_cast<uint16_t*>(out.raw_data());
  for (uint32_t g = 0; g < G; ++g)
    for (uint32_t k = 0; k < E / 2; ++k) {
      // The first half of a record goes to the even places, the second half to the odd ones. With
      // E = 64, entry 33 lands at place 3; the expansion in conv_weights.cpp undoes this when it
      // looks an index up.
      o[uint64_t{g} * E + 2 * k] = s[uint64_t{g} * (E + 1) + k];
      o[uint64_t{g} * E + 2 * k + 1] = s[uint64_t{g} * (E + 1) + E / 2 + k];
    }
  return GraphStatus(0);
}

template <class W>
GraphStatus compress_vector_quant_vals_ref(W& out, W const& in) {
  const auto d = trisk::ops_int::dims_of(in);
  // A partial chunk counts as a whole one. 512 indices of six bits take 384 bytes.
  const uint64_t chunks = (uint64_t{d[2]} * d[3] + 1023) / 1024;
  if (bytes_from_origin(in) < chunks * 1024 || bytes_from_origin(out) < chunks * 384) {
    OPLOG_ERROR("%llu chunks do not fit the index stream or the packed output",
                static_cast<unsigned long long>(chunks));
    return GraphStatus(255);
  }
  uint8_t const* src = origin(in);
  // The whole stream is checked before the first write, so a bad index in the last chunk still
  // leaves the output untouched.
  for (uint64_t c = 0; c < chunks; ++c)
    for (unsigned n = 0; n < 512; ++n)
      if (src[c * 1024 + 2 * n] >= 64) {
        OPLOG_ERROR("chunk %llu holds index %u, which six bits cannot carry", static_cast<unsigned long long>(c),
                    src[c * 1024 + 2 * n]);
        return GraphStatus(255);
      }
  uint8_t* dst = origin(out);
  for (uint64_t c = 0; c < chunks; ++c) {
    uint8_t const* s = src + c * 1024;
    uint8_t* o = dst + c * 384;
    auto I = [s](unsigned n) { return static_cast<unsigned>(s[2 * n]); };
    for (unsigned j = 0; j < 64; ++j) {
      // Indices 0 to 383 take the low six bits of the 384 bytes. Indices 384 to 511 are cut into
      // three 2-bit pieces, lowest first, in the top bits of the three 128-byte rows. Index 384 +
      // j = 45 (101101 in binary) leaves 01, 11 and 10 in them.
      o[2 * j] = static_cast<uint8_t>(I(j) | (I(384 + j) & 3) << 6);
      o[2 * j + 1] = static_cast<uint8_t>(I(64 + j) | (I(448 + j) & 3) << 6);
      o[128 + 2 * j] = static_cast<uint8_t>(I(128 + j) | ((I(384 + j) >> 2) & 3) << 6);
      o[129 + 2 * j] = static_cast<uint8_t>(I(192 + j) | ((I(448 + j) >> 2) & 3) << 6);
      o[256 + 2 * j] = static_cast<uint8_t>(I(256 + j) | ((I(384 + j) >> 4) & 3) << 6);
      o[257 + 2 * j] = static_cast<uint8_t>(I(320 + j) | ((I(448 + j) >> 4) & 3) << 6);
    }
  }
  return GraphStatus(0);
}

// The header only declares the templates, so a layout used from another source file needs its
// instantiation here.
template GraphStatus gen_codebook_ref<QuantUint16Tensor, PkSWeightsTensor>(QuantUint16Tensor&, PkSWeightsTensor const&,
                                                                          Tensor const&);
template GraphStatus gen_codebook_ref<QuantUint16Tensor, ShflSWeightsTensor>(QuantUint16Tensor&,
                                                                            ShflSWeightsTensor const&, Tensor const&);
template GraphStatus vector_quantize_ref<PkSWeightsTensor, PkSWeightsTensor, QuantUint16Tensor>(
    PkSWeightsTensor&, PkSWeightsTensor const&, QuantUint16Tensor const&, Tensor const&);
template GraphStatus vector_quantize_ref<ShflSWeightsTensor, ShflSWeightsTensor, QuantUint16Tensor>(
    ShflSWeightsTensor&, ShflSWeightsTensor const&, QuantUint16Tensor const&, Tensor const&);
template GraphStatus shuffle_codebook_ref<QuantUint16Tensor>(QuantUint16Tensor&, QuantUint16Tensor const&);
template GraphStatus compress_vector_quant_vals_ref<PkSWeightsTensor>(PkSWeightsTensor&, PkSWeightsTensor const&);
template GraphStatus compress_vector_quant_vals_ref<ShflSWeightsTensor>(ShflSWeightsTensor&,
                                                                       ShflSWeightsTensor const&);

// The weight ops are registered once per layout under one name; the codebook shuffle does not
// depend on the weight layout and appears once.
ZP_REGISTER_OPS(trisk::op<"q::generate_codebook", &gen_codebook_ref<QuantUint16Tensor, PkSWeightsTensor>>,
                trisk::op<"q::generate_codebook", &gen_codebook_ref<QuantUint16Tensor, ShflSWeightsTensor>>,
                trisk::op<"q::vector_quantize",
                          &vector_quantize_ref<PkSWeightsTensor, PkSWeightsTensor, QuantUint16Tensor>>,
                trisk::op<"q::vector_quantize",
                          &vector_quantize_ref<ShflSWeightsTensor, ShflSWeightsTensor, QuantUint16Tensor>>,
                trisk::op<"q::shuffle_codebook", &shuffle_codebook_ref<QuantUint16Tensor>>,
                trisk::op<"q::compress_vector_quant_vals", &compress_vector_quant_vals_ref<PkSWeightsTensor>>,
                trisk::op<"q::compress_vector_quant_vals", &compress_vector_quant_vals_ref<ShflSWeightsTensor>>);
