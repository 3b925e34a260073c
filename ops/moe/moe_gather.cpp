// Reading a token row's count, cutting a run of its entries into a row of
// its own, and gathering an expert's tokens from a 16-bit crouton activation
// into consecutive slots of its gathered tensor, the slices taking depth
// blocks.
#include <cstring>

#include "engine/graph/ops/op_registration.h"
#include "ops/common/crouton_grid.h"
#include "ops/moe/moe_token_map.h"
#include "ops/common/op_util.h"

namespace {

// A token row comes in two forms here: a negative first word is a header carrying the entry count
// and the expert, while any other first word is already an entry. The count and chunk ops accept
// both forms and limit the entries to what the row can hold, and a chunk gets a header of its own.
// The gather walks its output in tiles of 32 slots: it resolves each slot's token to a source
// block, byte offset and lane once per tile, then reuses that for the depth blocks its slice owns.
constexpr char kLogFile[] = "moe_gather.cpp";

}  // namespace

// A header row reports the smaller of its stored count and len - 1, since the header takes one
// word: a 9-word row claiming 12 entries gives 8. A plain row reports the hint capped at len, or
// len itself when the hint is not positive. A row of rank below 4 gives 0 without being read.
GraphStatus moe_token_map_count_flat(Int32Tensor& out, Tensor const& row, Tensor const& hint_t) {
  using namespace trisk::moe;
  const int32_t hint = scalar_int(hint_t);
  const uint32_t len = row.rank() >= 4 ? row.dim(3) : 0;
  int32_t* dst = flat_words(out);
  if (dst == nullptr || words_held(out) < 1) {
    zeltodsp_log(0, "%s:107::ERROR:MoeTokenMapCount: the output holds no word for the count\n", kLogFile);
    return 7;
  }
  int32_t count = 0;
  bool header = false;
  if (len > 0) {
    int32_t const* src = flat_words(row);
    if (src == nullptr || words_held(row) < 1) {
      zeltodsp_log(0, "%s:107::ERROR:MoeTokenMapCount: the token row must be flat-addressable\n", kLogFile);
      return 7;
    }
    header = src[0] < 0;
    if (!header) {
      const int64_t c = hint > 0 ? hint : int64_t{len};
      count = static_cast<int32_t>(c < 0 ? 0 : c > len ? len : c);
    } else {
      const uint32_t c = read_header(src[0]).count;
      count = static_cast<int32_t>(c < len - 1 ? c : len - 1);
    }
  }
  // The count passes through float on its way out, which is exact up to 2^24.
  dst[0] = static_cast<int32_t>(static_cast<float>(count));
  if (zeltodsp_log_level() > 10)
    zeltodsp_log(11, "%s:107:MoeTokenMapCount: count=%d len=%zu header=%d\n", kLogFile, count, size_t{len},
                 header ? 1 : 0);
  return 0;
}

// Cuts entries start to start + size. With a header count of 10, start 8, size 4 and a 5-word
// output, two entries remain after the start, so the output becomes a header, two entries and two
// empty words. A negative start or size counts as 0.
GraphStatus moe_token_map_chunk_flat(Int32Tensor& out, Tensor const& row, Tensor const& start_t,
                                     Tensor const& size_t_) {
  using namespace trisk::moe;
  const int32_t start = scalar_int(start_t), size = scalar_int(size_t_);
  const uint32_t len = row.rank() >= 4 ? row.dim(3) : 0;
  const uint32_t out_len = out.dim(3);
  if (out_len == 0) return 0;
  const uint32_t s = start > 0 ? uint32_t(start) : 0, z = size > 0 ? uint32_t(size) : 0;
  int32_t const* src = len > 0 ? flat_words(row) : nullptr;
  // Entries up to the row's last word may be copied below, so storage must back the whole row and
  // not just its first word.
  if (src != nullptr && words_held(row) < len) {
    zeltodsp_log(0, "%s:181::ERROR:MoeTokenMapChunk: the row's storage is short of its %zu words\n", kLogFile,
                 size_t{len});
    return 7;
  }
  uint32_t total = 0, first = 0;
  int32_t expert = -1;
  if (len > 0 && src != nullptr) {
    if (src[0] >= 0) {
      total = len;
    } else {
      const Header h = read_header(src[0]);
      total = h.count < len - 1 ? h.count : len - 1;
      first = 1;
      expert = h.expert;
    }
  } else if (len > 0) {
    // No words to read: the row counts as empty.
    total = 0;
  }
  // This subtraction stops at zero: a start beyond the total leaves no entries instead of wrapping
  // to a huge unsigned number.
  uint32_t n = (total > s ? total : s) - s;
  if (z < n) n = z;
  // One output word is kept for the header; out_len is at least 1 here, so the subtraction cannot
  // wrap.
  if (out_len - 1 < n) n = out_len - 1;
  int32_t* dst = flat_words(out);
  if (dst != nullptr) {
    if (words_held(out) < out_len) {
      zeltodsp_log(0, "%s:181::ERROR:MoeTokenMapChunk: the output's storage is short of its %zu words\n", kLogFile,
                   size_t{out_len});
      return 7;
    }
    // The whole row is reset first, so no words of an earlier chunk stay behind the n entries.
    for (uint32_t i = 0; i < out_len; ++i) dst[i] = kEmptyWord;
    dst[0] = make_header(expert, n);
    if (src != nullptr && n > 0) copy_words(dst + 1, src + first + uint64_t{s}, n);
  }
  if (zeltodsp_log_level() > 10)
    zeltodsp_log(11, "%s:181:MoeTokenMapChunk: start=%d size=%d total=%zu -> n=%zu out_len=%zu\n", kLogFile, start,
                 size, size_t{total}, size_t{n}, size_t{out_len});
  return 0;
}

namespace {

// Whether the blocks of a crouton tensor are where the gather addresses them:
// from the first block, no leading pads, as many block columns as its width
// needs.
template <class T>
bool addressed_plainly(trisk::ops_int::CroutonGrid<T> const& g, uint32_t width) {
  return g.pad[0] == 0 && g.pad[1] == 0 && g.pad[2] == 0 && g.pad[3] == 0 && g.max_dims[2] / 4 == (width + 3) / 4;
}

// One slot of a tile: its source block index (depth block 0) and byte offset,
// its lane parity, or nothing for a token outside the activation.
struct Slot {
  uint32_t block, offset, parity;
  bool valid;
};

// Entry j of the row goes to slot j of the output: tile j / 32, row (j % 32) / 4, column j % 4. A
// count of 0 or less, or an empty or unreadable row, leaves the output untouched and still
// succeeds.
template <class T>
GraphStatus gather_tokens(T& out, T const& in, Tensor const& row, Tensor const& expert_t, Tensor const& count_t,
                          trisk::OsS oss) {
  using namespace trisk::moe;
  const int32_t limit = scalar_int(count_t);
  if (limit <= 0) return 0;
  int32_t const* words = flat_words(row);
  if (words == nullptr) return 0;
  const uint32_t len = row.rank() >= 4 ? row.dim(3) : 0;
  if (len == 0) return 0;
  if (words_held(row) < len) {
    zeltodsp_log(0, "%s:0::ERROR:MoeGatherTokens.v2: the token row's storage is short of its %zu words\n", kLogFile,
                 size_t{len});
    return 7;
  }
  uint32_t count, first;
  if (words[0] >= 0) {
    // The limit shortens only a plain row. A header row uses its own count once the limit is known
    // to be positive.
    count = uint32_t(limit) < len ? uint32_t(limit) : len;
    first = 0;
  } else {
    const uint32_t c = read_header(words[0]).count;
    count = c < len - 1 ? c : len - 1;
    first = 1;
  }
  if (count == 0) return 0;
  const trisk::ops_int::dims4 ei = trisk::ops_int::dims_of(in), eo = trisk::ops_int::dims_of(out);
  const uint32_t H = ei[1], W = ei[2], K = ei[3];
  const uint32_t T_ = ((eo[1] + 7) / 8) * ((eo[2] + 3) / 4);
  if (T_ == 0) return 0;
  const uint32_t Kc = K < eo[3] ? K : eo[3];
  // D is the number of depth blocks to copy, Din the step between tiles in both block tables; D is
  // smaller when the output is shallower within its last blocks.
  const uint32_t D = (Kc + 31) / 32, Din = (K + 31) / 32;
  const trisk::ops_int::CroutonGrid<T> gi(in), go(out);
  // Padded or widened tables would be read and written at the wrong blocks;
  // an output of other depth blocks would take slots into the wrong tiles.
  if (!addressed_plainly(gi, W) || !addressed_plainly(go, eo[2]) || go.depth_blocks != Din ||
      gi.depth_blocks != Din || !trisk::ops_int::storage_covers_dims(in) ||
      !trisk::ops_int::storage_covers_dims(out)) {
    zeltodsp_log(0,
                 "%s:0::ERROR:MoeGatherTokens.v2: tensors with pads, widened block columns or other depth blocks "
                 "(in %ux%ux%u, out %ux%ux%u) are not gathered\n",
                 kLogFile, H, W, K, eo[1], eo[2], eo[3]);
    return 7;
  }
  // Slices split the depth blocks, not the tokens, so each one walks all tiles but no two write
  // the same block.
  const Share sh = slice_share(D, oss);
  if (sh.empty()) return 0;
  const uint64_t npos = uint64_t{H} * W;
  const uint32_t WB = (W + 3) / 4;
  const bool pow2 = W != 0 && (W & (W - 1)) == 0;
  const unsigned wshift = pow2 ? static_cast<unsigned>(__builtin_ctz(W)) : 0;
  Slot slots[32];
  auto fill_slots = [&](uint32_t tile, Slot* dst) {
    const uint32_t j0 = 32 * tile, j1 = count < j0 + 32 ? count : j0 + 32;
    for (uint32_t j = j0; j < j1; ++j) {
      const uint32_t t = static_cast<uint32_t>(words[first + j]) & 0xFFFFu;
      Slot& s = dst[j - j0];
      // A token outside the activation keeps its slot, whose lanes are written as zeros. This test
      // also keeps W = 0 from reaching the division below, because npos is then 0.
      if (t >= npos) {
        s.valid = false;
        continue;
      }
      const uint32_t r = H == 1 ? 0 : pow2 ? t >> wshift : t / W;
      const uint32_t c = H == 1 ? t : pow2 ? t & (W - 1) : t % W;
      // With W = 8 and Din = 2, token 77 is row 9, column 5: block 1 * 2 * 2 + 1 * 2 = 6, offset 1
      // * 256 + 0 = 256, parity 1.
      s = {(r >> 3) * WB * Din + (c >> 2) * Din, (r & 7) * 256 + ((c >> 1) & 1) * 128, c & 1, true};
    }
    return j1 - j0;
  };
  for (uint32_t tau = 0; tau < T_ && 32ull * tau < count; ++tau) {
    const uint32_t n = fill_slots(tau, slots);
    for (uint32_t db = sh.start; db < sh.end; ++db) {
      // The last block may be partly used: with Kc = 40, block 1 copies 8 channels, and the
      // output's remaining channels keep their contents.
      const uint32_t dcount = Kc - 32 * db < 32 ? Kc - 32 * db : 32;
      auto* dst_block = static_cast<uint8_t*>(go.table[uint64_t{tau} * Din + db]);
      for (uint32_t rr = 0; rr < (n + 3) / 4; ++rr)
        for (uint32_t half = 0; half < 2; ++half) {
          const uint32_t s0 = rr * 4 + half * 2;
          if (s0 >= n) continue;
          // One 128-byte vector holds two neighbouring slots, their 32 channels interleaved. It
          // starts at zero, so a missing or invalid slot of the pair becomes zeros.
          alignas(128) uint16_t v[64] = {};
          for (uint32_t q = 0; q < 2; ++q) {
            if (s0 + q >= n || !slots[s0 + q].valid) continue;
            Slot const& s = slots[s0 + q];
            alignas(128) uint16_t src[64];
            std::memcpy(src, static_cast<uint8_t const*>(gi.table[s.block + db]) + s.offset, 128);
            // Keep the source parity's lanes and move them to the destination's.
            for (uint32_t d = 0; d < 32; ++d) v[2 * d + q] |= src[2 * d + s.parity];
          }
          // Two slots of two bytes each make 4 bytes per channel.
          std::memcpy(dst_block + rr * 256 + half * 128, v, 4 * dcount);
        }
    }
    // The next tile's source blocks.
    if (32ull * (tau + 1) < count && tau + 1 < T_) {
      Slot next[32];
      const uint32_t m = fill_slots(tau + 1, next);
      // Only the first depth block of each token is fetched ahead; this affects speed and not
      // results.
      for (uint32_t k = 0; k < m; ++k)
        if (next[k].valid) __builtin_prefetch(static_cast<uint8_t const*>(gi.table[next[k].block]) + next[k].offset);
    }
  }
  if (zeltodsp_log_level() > 10)
    zeltodsp_log(11, "%s:595:MoeGatherTokens.v2(SARN)[slice %u/%u]: expert_id=%d gathered %zu/%zu tokens "
                 "tile_range=[%zu,%zu)\n",
                 kLogFile, oss.slice_number(), oss.slice_count(), scalar_int(expert_t), size_t{count},
                 size_t(npos), size_t{0}, size_t{T_});
  return 0;
}

}  // namespace

GraphStatus moe_gather_tokens_v2_crouton_qu16(QUint16CroutonTensor& out, QUint16CroutonTensor const& in,
                                              Tensor const& row, Tensor const& expert_id, Tensor const& count,
                                              trisk::OsS oss) {
  return gather_tokens(out, in, row, expert_id, count, oss);
}
GraphStatus moe_gather_tokens_v2_crouton_qu16_tcm(QUint16CroutonTensor_TCM& out, QUint16CroutonTensor_TCM const& in,
                                                  Tensor const& row, Tensor const& expert_id, Tensor const& count,
                                                  trisk::OsS oss) {
  return gather_tokens(out, in, row, expert_id, count, oss);
}

ZP_REGISTER_OPS(trisk::op<"q::MoeTokenMapCount", &moe_token_map_count_flat>,
                trisk::op<"q::MoeTokenMapChunk", &moe_token_map_chunk_flat>,
                trisk::op<"q::MoeGatherTokens.v2.qu16", &moe_gather_tokens_v2_crouton_qu16>,
                trisk::op<"q::MoeGatherTokens.v2.qu16.tcm", &moe_gather_tokens_v2_crouton_qu16_tcm>);
