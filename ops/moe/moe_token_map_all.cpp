// Building the token map from the router's top-k expert indices, each slice
// the rows of its own experts, and copying one expert's row out of it. Also
// the slice split and the flat-word access the MoE ops share.
#include <cmath>
#include <cstring>
#include <vector>

#include "engine/graph/ops/op_registration.h"
#include "kernels/include/memory_movers.h"
#include "ops/moe/moe_token_map.h"
#include "ops/common/op_util.h"
#include "ops/common/scalar_operand.h"

namespace {

// The builder scans the router's indices token by token and appends an entry to the row of each
// expert its slice owns, then writes the row headers once the counts are final. Slices own
// disjoint rows, so they fill one output without sharing any counters. The row copy later takes a
// single expert's row from that map, or produces an empty row when the expert is not in it. Both
// reach tensor storage through the flat-word helpers and check pointer and size before writing.
constexpr char kLogFile[] = "moe_token_map_all.cpp";

// ceil(2^32 / n) for n = 2..10.
constexpr uint64_t kReciprocal[9] = {0x80000000ull, 0x55555556ull, 0x40000000ull, 0x33333334ull, 0x2AAAAAABull,
                                     0x24924925ull, 0x20000000ull, 0x1C71C71Dull, 0x1999999Aull};

// Both paths give the same floor. The result fits 32 bits because slice_share passes at most N *
// n.
uint32_t quotient(uint64_t x, uint32_t n) {
  if (x < (1ull << 28)) return trisk::moe::reciprocal_quotient(static_cast<uint32_t>(x), n);
  return static_cast<uint32_t>(x / n);
}

// Fills n words with -1.
void fill_empty(int32_t* p, uint64_t n) {
  for (uint64_t i = 0; i < n; ++i) p[i] = trisk::moe::kEmptyWord;
}

}  // namespace

namespace trisk::moe {

void copy_words(int32_t* dst, int32_t const* src, uint64_t n) {
  // The vector copy counts bytes in an int32_t.
  constexpr uint64_t kPiece = uint64_t{1} << 28;
  // A piece of 2^28 words is 2^30 bytes, which an int32_t can hold; 2^29 words would already
  // overflow it.
  for (uint64_t i = 0; i < n; i += kPiece) {
    const uint64_t m = n - i < kPiece ? n - i : kPiece;
    vmemcpy_h(dst + i, src + i, static_cast<int32_t>(m * 4));
  }
}

// Requires n in 2..10, the table's range. The constants are rounded up so that exact multiples do
// not fall one short: 6 * 0x55555556 has high word 2, while 6 * 0x55555555 would give 1.
uint32_t reciprocal_quotient(uint32_t x, uint32_t n) {
  return static_cast<uint32_t>((uint64_t{x} * kReciprocal[n - 2]) >> 32);
}

Share slice_share(uint32_t N, OsS oss) {
  const uint32_t n = oss.slice_count();
  if (n <= 1) return {0, N};
  const uint32_t np = n < 10 ? n : 10;
  const uint32_t i = oss.slice_number();
  if (i >= np) return {N, N};
  // The end of slice i comes from the same expression as the start of slice i + 1, so the shares
  // leave no gap or overlap. N = 7 over three slices gives [0, 2), [2, 4) and [4, 7). The 64-bit
  // product keeps N * i from wrapping.
  const uint32_t start = quotient(uint64_t{N} * i, np);
  const uint32_t end = quotient(uint64_t{N} * (i + 1), np);
  return {start, end < N ? end : N};
}

// The pointer is writable even though the tensor is const, so callers that only read should hold
// it as a pointer to const.
int32_t* flat_words(Tensor const& t) {
  const uint32_t code = t.get_tensor_format_code();
  const uint32_t kind = code & 0xF0000000u;
  if (kind != kTensorKindConcrete && kind != kTensorKindScalar) return nullptr;
  if (((code >> 6) & 3u) != 2 || ((code >> 18) & 0x3FFu) != 0) return nullptr;
  return static_cast<int32_t*>(const_cast<Tensor&>(t).raw_data());
}

uint64_t words_held(Tensor const& t) { return t.total_storage_bytes() / 4; }

int32_t scalar_int(Tensor const& t) {
  float v = 0.0f;
  if (!ops_int::scalar_value(t, &v)) return 0;
  return ops_int::truncated_int(v);
}

}  // namespace trisk::moe

GraphStatus moe_build_token_map_all_flat(Int32Tensor& out, Tensor const& topk, trisk::OsS oss) {
  using namespace trisk::moe;
  const unsigned r = topk.rank();
  const uint32_t tokens = r >= 3 ? topk.dim(2) : 1;
  const uint32_t top_k = r >= 4 ? topk.dim(3) : 1;
  const uint32_t E = out.dim(2), L = out.dim(3);
  if (E == 0 || L == 0) return 0;
  if (L == 1) {
    zeltodsp_log(0, "%s:117::ERROR:MoeBuildTokenMapAll: row_len=%zu too small for header+entries\n", kLogFile,
                 size_t{L});
    return 7;
  }
  // Entries keep 16 bits of the token and must stay non-negative.
  if (tokens > 65536u || top_k >= 32768u) {
    zeltodsp_log(0, "%s:117::ERROR:MoeBuildTokenMapAll: tokens=%zu top_k=%zu beyond the entry fields\n", kLogFile,
                 size_t{tokens}, size_t{top_k});
    return 7;
  }
  const Share sh = slice_share(E, oss);
  if (sh.empty()) return 0;
  int32_t* map = flat_words(out);
  if (map == nullptr) {
    zeltodsp_log(0, "%s:142::ERROR:MoeBuildTokenMapAll: output must be flat-addressable\n", kLogFile);
    return 7;
  }
  if (words_held(out) < uint64_t{E} * L) {
    zeltodsp_log(0, "%s:142::ERROR:MoeBuildTokenMapAll: output of %zu words cannot hold %zu rows of %zu\n", kLogFile,
                 size_t(words_held(out)), size_t{E}, size_t{L});
    return 7;
  }
  // Clearing first leaves -1 after the last entry of each row, and only this slice's rows are
  // touched.
  fill_empty(map + uint64_t{sh.start} * L, uint64_t{sh.size()} * L);
  const uint64_t n = uint64_t{tokens} * top_k;
  // With no indices the rows still need headers, and topk is not required to have flat storage.
  if (n == 0) {
    for (uint32_t e = sh.start; e < sh.end; ++e) map[uint64_t{e} * L] = make_header(int32_t(e), 0);
    return 0;
  }
  int32_t const* src = flat_words(topk);
  if (src == nullptr || words_held(topk) < n) {
    zeltodsp_log(0, "%s:162::ERROR:MoeBuildTokenMapAll: topk_indices must be flat-addressable\n", kLogFile);
    return 7;
  }
  std::vector<int32_t> idx(n);
  copy_words(idx.data(), src, n);
  std::vector<uint32_t> count(sh.size(), 0);
  // Tokens form the outer loop, so a row's entries ascend by token and then by k. An expert listed
  // twice for one token gets two entries.
  for (uint32_t t = 0; t < tokens; ++t)
    for (uint32_t k = 0; k < top_k; ++k) {
      const int32_t e = idx[uint64_t{t} * top_k + k];
      if (e < 0 || uint32_t(e) < sh.start || uint32_t(e) >= sh.end) continue;
      uint32_t& c = count[uint32_t(e) - sh.start];
      // A full row drops its further entries without an error, and the count stops with them. L is
      // at least 2 here, so L - 1 cannot be 0.
      if (c >= L - 1) continue;
      // With L = 4, expert 2's first entry for token 5 and k = 1 goes to word 2 * 4 + 1 = 9 as
      // 0x10005. If it stays the only one, the header at word 8 becomes ~0x30001.
      map[uint64_t(e) * L + 1 + c] = make_entry(t, k);
      ++c;
    }
  for (uint32_t e = sh.start; e < sh.end; ++e) map[uint64_t{e} * L] = make_header(int32_t(e), count[e - sh.start]);
  if (zeltodsp_log_level() > 10)
    zeltodsp_log(11, "%s:213:MoeBuildTokenMapAll: tokens=%zu top_k=%zu experts=[%zu,%zu) of %zu row_len=%zu slices=%u\n",
                 kLogFile, size_t{tokens}, size_t{top_k}, size_t{sh.start}, size_t{sh.end}, size_t{E}, size_t{L},
                 oss.slice_count());
  return 0;
}

GraphStatus moe_token_map_row_flat(Int32Tensor& out, Tensor const& map, Tensor const& expert_id) {
  using namespace trisk::moe;
  const int32_t e = scalar_int(expert_id);
  const uint32_t E = map.rank() >= 3 ? map.dim(2) : 0, L = map.rank() >= 4 ? map.dim(3) : 0;
  const uint32_t out_len = out.dim(3);
  if (out_len == 0) return 0;
  int32_t* dst = flat_words(out);
  int32_t const* src = flat_words(map);
  if (dst == nullptr || src == nullptr) {
    zeltodsp_log(0, "%s:246::ERROR:MoeTokenMapRow: both tensors must be flat-addressable\n", kLogFile);
    return 7;
  }
  if (words_held(out) < out_len || words_held(map) < uint64_t{E} * L) {
    zeltodsp_log(0, "%s:246::ERROR:MoeTokenMapRow: storage short of the row (%zu words) or the map (%zu x %zu)\n",
                 kLogFile, size_t{out_len}, size_t{E}, size_t{L});
    return 7;
  }
  if (e >= 0 && uint32_t(e) < E && L > 0) {
    // A shorter output keeps the header unchanged, so its count can exceed the entries copied, and
    // readers have to limit it by the row length.
    const uint32_t n = L < out_len ? L : out_len;
    copy_words(dst, src + uint64_t(e) * L, n);
    fill_empty(dst + n, out_len - n);
    if (zeltodsp_log_level() > 10)
      zeltodsp_log(11, "%s:262:MoeTokenMapRow: expert_id=%d row_len=%zu copied=%zu\n", kLogFile, e, size_t{L},
                   size_t{n});
    return 0;
  }
  // An expert beyond the map gets a header with count 0. For a negative id word 0 stays -1, which
  // read_header also turns into count 0, with expert -1.
  fill_empty(dst, out_len);
  if (e >= 0) dst[0] = make_header(e, 0);
  return 0;
}

ZP_REGISTER_OPS(trisk::op<"q::MoeBuildTokenMapAll", &moe_build_token_map_all_flat>,
                trisk::op<"q::MoeTokenMapRow", &moe_token_map_row_flat>);
