/*
 * Prepares everything a convolution kernel needs to run. Each constructor allocates tiles, fills
 * the input with a fixed byte pattern, lists the tile addresses in tables, converts synthetic
 * weights, and packs scale and bias words per output channel. The descriptors come last because
 * they store the addresses of the finished tables. An object must outlive the kernel runs that use
 * it, since its destructor frees the tiles.
 */
#pragma once
// Tolm convolution set-ups the benches share: 1x1 on hw x hw x 256 -> 256,
// 3x3 stride 1 on 32x32x64 -> 64, 3x3 stride 2 on 33x33x64 -> 16x16x64, with
// their tiles, tables, weights and scale words.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "tolm_kernels.h"
#include "tolm_params.h"
#include "weight_layout.h"

namespace zp_bench {

constexpr uint32_t kIn = 256, kOut = 256;

struct Conv {
  explicit Conv(uint32_t hw) : hw(hw) {
    // hw must be a multiple of 8, as the division drops a remainder. A 2048-byte tile holds 8 x 8
    // positions of 32 channels, so hw = 32 gives 4 x 4 x 8 = 128 tiles.
    const uint32_t blocks = hw / 8;
    in_tiles = blocks * blocks * (kIn / 32);
    out_tiles = blocks * blocks * (kOut / 32);
    in = static_cast<uint8_t*>(std::aligned_alloc(2048, size_t(in_tiles) * 2048));
    out = static_cast<uint8_t*>(std::aligned_alloc(2048, size_t(out_tiles) * 2048));
    for (size_t i = 0; i < size_t(in_tiles) * 2048; ++i) in[i] = uint8_t(i * 131 + 7);
    for (uint32_t i = 0; i < in_tiles; ++i) in_table.push_back(uint32_t(reinterpret_cast<uintptr_t>(in + 2048 * i)));
    for (uint32_t i = 0; i < out_tiles; ++i) out_table.push_back(uint32_t(reinterpret_cast<uintptr_t>(out + 2048 * i)));
    std::vector<uint8_t> src(kIn * kOut + 128);
    // Rounds up to a 128-byte boundary; the 128 spare bytes in src leave room for the shift. An
    // address 16 past a boundary moves by 112, and an aligned one by 128 & 127 = 0.
    uint8_t* s = src.data() + ((128 - (reinterpret_cast<uintptr_t>(src.data()) & 127)) & 127);
    for (uint32_t i = 0; i < kIn * kOut; ++i) s[i] = uint8_t(i * 97 + 3);
    std::vector<int32_t> mult(kOut, 40000);
    weights.resize(kIn * kOut);
    convert_u8_weights_for_conv_fast(s, weights.data(), kIn, kOut, 128, mult.data(), 0);
    // Each group of 32 output channels takes 64 words: 32 scale words, then 32 bias words. Channel
    // 40 has c = 1 and k = 8, so its words are at 72 and 104.
    bias.resize(64 * (kOut / 32));
    for (uint32_t c = 0; c < kOut / 32; ++c)
      for (uint32_t k = 0; k < 32; ++k) {
        // Set again for each channel, because compute_scale gets its address and may change it;
        // the value left after the call is stored.
        int32_t b = 1000;
        bias[64 * c + k] = tolm::scale_word(compute_scale(1.0f / 4096, &b), true);
        bias[64 * c + 32 + k] = uint32_t(b);
      }
    set_tolm_params_conv1x1(&params, 0x700, kIn, 0, 0, 0);
    // Filled in only after the last push_back, since a growing vector can move its storage and
    // leave this address stale.
    od = {uint32_t(reinterpret_cast<uintptr_t>(out_table.data())), kOut / 32, blocks * (kOut / 32), hw, hw, kOut};
    id = {uint32_t(reinterpret_cast<uintptr_t>(in_table.data())), kIn / 32, blocks * (kIn / 32), hw, hw, kIn};
  }
  ~Conv() {
    std::free(in);
    std::free(out);
  }
  uint32_t hw, in_tiles, out_tiles;
  uint8_t* in;
  uint8_t* out;
  std::vector<uint32_t> in_table, out_table, bias;
  std::vector<int8_t> weights;
  tolm_params params{};
  CroutonBatchDesc od{}, id{};
  uint32_t conv[2] = {1, 0};
};

// 3x3 stride 1, 32x32x64 -> 64 (a 34x34 input region, valid positions).
constexpr uint32_t kC3 = 64, kOut3 = 32, kIn3 = 34;

struct Conv3 {
  Conv3() {
    // The input rounds up to whole blocks: (34 + 7) / 8 = 5, so 5 x 5 x 2 = 50 tiles hold 40 x 40
    // positions, of which the descriptor names 34 x 34.
    const uint32_t ib = (kIn3 + 7) / 8, ob = kOut3 / 8;
    in_tiles = ib * ib * (kC3 / 32);
    out_tiles = ob * ob * (kC3 / 32);
    in = static_cast<uint8_t*>(std::aligned_alloc(2048, size_t(in_tiles) * 2048));
    out = static_cast<uint8_t*>(std::aligned_alloc(2048, size_t(out_tiles) * 2048));
    for (size_t i = 0; i < size_t(in_tiles) * 2048; ++i) in[i] = uint8_t(i * 131 + 7);
    for (uint32_t i = 0; i < in_tiles; ++i) in_table.push_back(uint32_t(reinterpret_cast<uintptr_t>(in + 2048 * i)));
    for (uint32_t i = 0; i < out_tiles; ++i) out_table.push_back(uint32_t(reinterpret_cast<uintptr_t>(out + 2048 * i)));
    std::vector<uint8_t> src(9 * kC3 * kC3 + 128);
    uint8_t* s = src.data() + ((128 - (reinterpret_cast<uintptr_t>(src.data()) & 127)) & 127);
    for (uint32_t i = 0; i < 9 * kC3 * kC3; ++i) s[i] = uint8_t(i * 97 + 3);
    std::vector<int32_t> mult(kC3, 40000);
    weights.resize(9 * kC3 * kC3);
    w2h_rearrange_sweights(s, weights.data(), 3, 3, kC3, kC3, 128, 0, mult.data(), 0);
    bias.resize(64 * (kC3 / 32));
    for (uint32_t c = 0; c < kC3 / 32; ++c)
      for (uint32_t k = 0; k < 32; ++k) {
        int32_t b = 1000;
        bias[64 * c + k] = tolm::scale_word(compute_scale(1.0f / 4096, &b), true);
        bias[64 * c + 32 + k] = uint32_t(b);
      }
    // (1 - 3) & 7 wraps -2 into the range 0 to 7, giving 6.
    set_tolm_params_stride1(&params, 0x700, 3, 3, kC3, (1 - 3) & 7, 0, 0);
    od = {uint32_t(reinterpret_cast<uintptr_t>(out_table.data())), kC3 / 32, ob * (kC3 / 32), kOut3, kOut3, kC3};
    id = {uint32_t(reinterpret_cast<uintptr_t>(in_table.data())), kC3 / 32, ib * (kC3 / 32), kIn3, kIn3, kC3};
  }
  ~Conv3() {
    std::free(in);
    std::free(out);
  }
  uint32_t in_tiles, out_tiles;
  uint8_t* in;
  uint8_t* out;
  std::vector<uint32_t> in_table, out_table, bias;
  std::vector<uint8_t> weights;
  tolm_params params{};
  CroutonBatchDesc od{}, id{};
  uint32_t conv[2] = {1, 0};
};

// The int64_t first factor makes the whole product 64-bit; it comes to 37,748,736.
constexpr int64_t kMacs3 = int64_t{kOut3} * kOut3 * 9 * kC3 * kC3;

// 3x3 stride 2, a 33x33x64 input -> 16x16x64: the phase-split input (17 x 18
// phase positions, four phase entries per depth chunk) filled directly.
constexpr uint32_t kOut2 = 16, kIn2 = 33, kPh = 17, kPw = 18;

struct Conv3s2 {
  Conv3s2() {
    // 17 and 18 positions both round up to 3 blocks, and two depth chunks of four phases make 8
    // entries, so the input takes 3 x 3 x 8 = 72 tiles.
    const uint32_t rb = (kPh + 7) / 8, cb = (kPw + 7) / 8, ob = kOut2 / 8, entries = 4 * (kC3 / 32);
    in_tiles = rb * cb * entries;
    out_tiles = ob * ob * (kC3 / 32);
    in = static_cast<uint8_t*>(std::aligned_alloc(2048, size_t(in_tiles) * 2048));
    out = static_cast<uint8_t*>(std::aligned_alloc(2048, size_t(out_tiles) * 2048));
    for (size_t i = 0; i < size_t(in_tiles) * 2048; ++i) in[i] = uint8_t(i * 131 + 7);
    for (uint32_t i = 0; i < in_tiles; ++i) in_table.push_back(uint32_t(reinterpret_cast<uintptr_t>(in + 2048 * i)));
    for (uint32_t i = 0; i < out_tiles; ++i) out_table.push_back(uint32_t(reinterpret_cast<uintptr_t>(out + 2048 * i)));
    std::vector<uint8_t> src(9 * kC3 * kC3 + 128);
    uint8_t* s = src.data() + ((128 - (reinterpret_cast<uintptr_t>(src.data()) & 127)) & 127);
    for (uint32_t i = 0; i < 9 * kC3 * kC3; ++i) s[i] = uint8_t(i * 97 + 3);
    std::vector<int32_t> mult(kC3, 40000);
    weights.resize(9 * kC3 * kC3);
    w2h_rearrange_sweights_pair(s, weights.data(), 3, 3, kC3, kC3, 128, 0, mult.data());
    bias.resize(64 * (kC3 / 32));
    for (uint32_t c = 0; c < kC3 / 32; ++c)
      for (uint32_t k = 0; k < 32; ++k) {
        int32_t b = 1000;
        bias[64 * c + k] = tolm::scale_word(compute_scale(1.0f / 4096, &b), true);
        bias[64 * c + 32 + k] = uint32_t(b);
      }
    set_tolm_params_stride2(&params, 0x700, 3, 3, kC3, 7, 0);
    od = {uint32_t(reinterpret_cast<uintptr_t>(out_table.data())), kC3 / 32, ob * (kC3 / 32), kOut2, kOut2, kC3};
    // The phases count as depth here: 8 entries of 32 channels make 4 * 64 = 256. The two extents
    // differ, unlike in the other descriptors, so the order of kPw and kPh matters.
    id = {uint32_t(reinterpret_cast<uintptr_t>(in_table.data())), entries, cb * entries, kPw, kPh, 4 * kC3};
  }
  ~Conv3s2() {
    std::free(in);
    std::free(out);
  }
  uint32_t in_tiles, out_tiles;
  uint8_t* in;
  uint8_t* out;
  std::vector<uint32_t> in_table, out_table, bias;
  std::vector<uint8_t> weights;
  tolm_params params{};
  CroutonBatchDesc od{}, id{};
  uint32_t conv[2] = {1, 0};
};

constexpr int64_t kMacs2 = int64_t{kOut2} * kOut2 * 9 * kC3 * kC3;

}  // namespace zp_bench
