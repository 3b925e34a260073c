// Reading a token row's count and cutting a run of its entries into a row of
// its own.
#include "engine/graph/ops/op_registration.h"
#include "ops/int/moe_token_map.h"
#include "ops/int/op_util.h"

namespace {

constexpr char kLogFile[] = "moe_gather.cpp";

}  // namespace

// Handles two row layouts, told apart by the sign of the first word. A row starting with a
// negative word carries its own count in that header; any other row is bare entries, and the hint
// supplies the count.
GraphStatus moe_token_map_count_flat(Int32Tensor& out, Tensor const& row, Tensor const& hint_t) {
  using namespace trisk::moe;
  const int32_t hint = scalar_int(hint_t);
  // A row of rank below 4 has length 0 and yields count 0 without its words being touched.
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
      // A hint of zero or less means the whole row. For len 8, hint 5 gives 5, hint 0 gives 8 and
      // hint 12 is cut to 8.
      const int64_t c = hint > 0 ? hint : int64_t{len};
      count = static_cast<int32_t>(c < 0 ? 0 : c > len ? len : c);
    } else {
      const uint32_t c = read_header(src[0]).count;
      // The header takes one word, so a row of 8 words holds at most 7 entries whatever its header
      // claims. len is at least 1 here, so len - 1 cannot wrap.
      count = static_cast<int32_t>(c < len - 1 ? c : len - 1);
    }
  }
  // The trip through float rounds counts above 2^24 to a value float can represent.
  dst[0] = static_cast<int32_t>(static_cast<float>(count));
  if (GetLogPriorityLevel() > 10)
    zeltodsp_log(11, "%s:107:MoeTokenMapCount: count=%d len=%zu header=%d\n", kLogFile, count, size_t{len},
                 header ? 1 : 0);
  return 0;
}

// Takes up to size entries from position start and writes them behind a new header. start counts
// entries, not words, so it means the same for rows with and without a header.
GraphStatus moe_token_map_chunk_flat(Int32Tensor& out, Tensor const& row, Tensor const& start_t,
                                     Tensor const& size_t_) {
  using namespace trisk::moe;
  const int32_t start = scalar_int(start_t), size = scalar_int(size_t_);
  const uint32_t len = row.rank() >= 4 ? row.dim(3) : 0;
  const uint32_t out_len = out.dim(3);
  // Leaving here also keeps out_len - 1 below from wrapping.
  if (out_len == 0) return 0;
  const uint32_t s = start > 0 ? uint32_t(start) : 0, z = size > 0 ? uint32_t(size) : 0;
  int32_t const* src = len > 0 ? flat_words(row) : nullptr;
  if (src != nullptr && words_held(row) < len) {
    zeltodsp_log(0, "%s:181::ERROR:MoeTokenMapChunk: the row's storage is short of its %zu words\n", kLogFile,
                 size_t{len});
    return 7;
  }
  uint32_t total = 0, first = 0;
  // Stays -1 for a row without a header; a row with one passes its value on to the new header.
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
  // Raising total to at least s keeps the unsigned subtraction from wrapping when start lies past
  // the end. With total 10, start 7 and size 5, three entries remain; an output of 3 words then
  // cuts n to 2, as the header takes one.
  uint32_t n = (total > s ? total : s) - s;
  if (z < n) n = z;
  if (out_len - 1 < n) n = out_len - 1;
  int32_t* dst = flat_words(out);
  if (dst != nullptr) {
    if (words_held(out) < out_len) {
      zeltodsp_log(0, "%s:181::ERROR:MoeTokenMapChunk: the output's storage is short of its %zu words\n", kLogFile,
                   size_t{out_len});
      return 7;
    }
    // The whole row is filled first, so words behind the last copied entry hold kEmptyWord and
    // nothing stale.
    for (uint32_t i = 0; i < out_len; ++i) dst[i] = kEmptyWord;
    dst[0] = make_header(expert, n);
    if (src != nullptr && n > 0) copy_words(dst + 1, src + first + uint64_t{s}, n);
  }
  if (GetLogPriorityLevel() > 10)
    zeltodsp_log(11, "%s:181:MoeTokenMapChunk: start=%d size=%d total=%zu -> n=%zu out_len=%zu\n", kLogFile, start,
                 size, size_t{total}, size_t{n}, size_t{out_len});
  return 0;
}

ZP_REGISTER_OPS(trisk::op<"q::MoeTokenMapCount", &moe_token_map_count_flat>,
                trisk::op<"q::MoeTokenMapChunk", &moe_token_map_chunk_flat>);
