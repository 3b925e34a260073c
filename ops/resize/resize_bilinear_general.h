#pragma once
// Sliced bilinear resize: the axis records, the requantization parameters and
// the paths the slice ops share.
#include <cstdint>

#include "engine/tensor/tensor.h"
#include "kernels/include/multiplier_word.h"

namespace trisk::resize_bilinear {

// One resize axis record (words 1 to 6).
struct AxisRecord {
  uint32_t out_size;
  int64_t scale, offset;
  int32_t in_needed;
};

// A 64-bit record value from words i and i + 1, low word first.
inline int64_t word64(int32_t const* w, unsigned i) {
  return static_cast<int64_t>(uint64_t{static_cast<uint32_t>(w[i])} | uint64_t{static_cast<uint32_t>(w[i + 1])} << 32);
}
// offset + bias + k * scale in wrapping 64-bit arithmetic.
inline int64_t position(int64_t offset, int64_t bias, uint64_t k, int64_t scale) {
  return static_cast<int64_t>(static_cast<uint64_t>(offset) + static_cast<uint64_t>(bias) +
                              k * static_cast<uint64_t>(scale));
}
// The integer and fraction words of a position.
inline int32_t upper(int64_t p) { return static_cast<int32_t>(static_cast<uint64_t>(p) >> 32); }
inline uint32_t lower(int64_t p) { return static_cast<uint32_t>(p); }

// The first n words of a record tensor in index order; its extents hold them.
void read_words(Tensor const& t, unsigned n, int32_t* w);

// Words 1 to `last` of a flat Int32 record tensor; false when it holds fewer.
bool read_record(Tensor const& t, unsigned last, AxisRecord& r);

struct Requant {
  float ratio;
  bool need;
  uint32_t scale_word, offsets_word;
};

// The kernels' scale word for ratio r.
inline uint32_t scale_word(float r) { return encode_multiplier_word(r, 6, 119); }

inline Requant requant_params(int32_t in_off, float in_step, int32_t out_off, float out_inv_step) {
  Requant q;
  q.ratio = in_step * out_inv_step;
  q.need = !(in_off == out_off && q.ratio > 0.995f && q.ratio < 1.005f);
  q.scale_word = scale_word(q.ratio);
  q.offsets_word = (static_cast<uint32_t>(out_off) << 16) | (static_cast<uint32_t>(in_off) & 0xFFFFu);
  return q;
}

}  // namespace trisk::resize_bilinear

// The float path over element interfaces; records as word arrays (words 0 to
// 5 of each). 0, or 1 when the output cannot take the resized extent.
int resize_bilinear_general(Tensor& out, Tensor const& in, int32_t const* b_params, int32_t const* h_params,
                            int32_t const* w_params);
// The same; typed = false keeps the element-interface walk for every type
// (the form the typed walks of the quantized types are checked against).
int resize_bilinear_general_walk(Tensor& out, Tensor const& in, int32_t const* b_params, int32_t const* h_params,
                                 int32_t const* w_params, bool typed);

// The 8-bit and 16-bit tile paths over any layout with tile moves.
int resize_bilinear_slice_qu8_impl(Tensor& out, Tensor const& in, Tensor const& h_params, Tensor const& w_params,
                                   bool need, uint32_t scale_word, uint32_t offsets_word);
int resize_bilinear_slice_qu16_impl(Tensor& out, Tensor const& in, Tensor const& h_params, Tensor const& w_params,
                                    bool need, uint32_t scale_word, uint32_t offsets_word);

// The 8-bit trilinear tile path: batch planes blended in 1/240.
int resize_trilinear_slice_qu8_impl(Tensor& out, Tensor const& in, Tensor const& b_params, Tensor const& h_params,
                                    Tensor const& w_params, bool need, uint32_t scale_word, uint32_t offsets_word);
