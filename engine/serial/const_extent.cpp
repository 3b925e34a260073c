/*
 * Checks a word table of constant-data extents and memory pools, then decodes single records from
 * it. validate() works out the counts and record positions that extent() and mempool() index with,
 * so it has to run before them. It sets total_bytes_ last, which keeps valid() false after any
 * failed check.
 */
#include "engine/serial/const_extent.h"

#include "engine/serial/serial_log.h"

namespace trisk {
namespace {

constexpr const char* kLogFile = "const_extent_desc.cc";

}  // namespace

bool ConstExtentDesc::validate() {
  num_extents_ = extent_index_ = num_mempools_ = mempool_index_ = total_bytes_ = 0;
  uint64_t nwords = words_.size();
  if (nwords < 4 || words_[0] != CONST_EXTENT_DESC_MAGIC) {
    SLOG_ERROR("CEDesc bad format");
    return false;
  }
  if (words_[1] <= 0xFFFFFFu) {
    SLOG_ERROR("CEDesc bad sizes");
    return false;
  }
  uint64_t h = words_[1] >> 24;
  uint64_t len_units = words_[1] & 0xFFFFFFu;
  uint64_t e = words_[2];
  uint64_t m = words_[3] & 0xFFFFFFu;
  // One header record, two extents and one pool take 4 * (2 + 1 + 1) = 16 words, exactly one
  // 64-byte length unit. The 64-bit sum cannot wrap, and its limit makes the narrowing casts below
  // lossless.
  uint64_t w = 4 * (e + h + m);
  if (w > nwords || (m == 0 && e != 0) || w > 16 * len_units) {
    SLOG_ERROR("CEDesc bad sizes");
    return false;
  }
  extent_index_ = static_cast<uint32_t>(4 * h);
  num_extents_ = static_cast<uint32_t>(e);
  num_mempools_ = static_cast<uint32_t>(m);
  mempool_index_ = static_cast<uint32_t>(4 * (e + h));

  // Pools must be sorted by extent: ids 1, 1, 2 pass, while 2, 1 fails because lower is then 2.
  uint32_t lower = 1;
  for (uint32_t j = 1; j <= num_mempools_; ++j) {
    uint32_t id = words_[mempool_index_ + 4 * (j - 1) + 1] & 0xFFFFFFu;
    if (id < lower || id > num_extents_) {
      SLOG_ERROR("CEDesc: bad mempool[%d].extent_id = %u. Expected [%u, %u]", static_cast<int>(j), id, lower,
                 num_extents_);
      return false;
    }
    lower = id;
  }
  total_bytes_ = static_cast<uint32_t>(len_units * 64);
  return true;
}

ConstExtent ConstExtentDesc::extent(unsigned k) const {
  if (k == 0 || k > num_extents_) return {0, 0, 0, 0};
  uint32_t const* r = &words_[extent_index_ + 4 * (k - 1)];
  uint32_t lg = r[0] & 0xFFu;
  // The low byte is a power of two: 12 gives 4096. Anything above 19 gives 1 << 20, which also
  // keeps the shift in range.
  return {(r[0] >> 8) & 0xFFu, lg <= 19 ? (1u << lg) : (1u << 20), uint64_t{r[1]} * 64, uint64_t{r[2]} * 64};
}

ConstExtentMempool ConstExtentDesc::mempool(unsigned j, int mode) const {
  if (j == 0 || j > num_mempools_) return {0, 0, 0, 0};
  uint32_t const* r = &words_[mempool_index_ + 4 * (j - 1)];
  uint32_t ext = r[1] & 0xFFFFFFu;
  uint64_t offset = uint64_t{r[2]} * 64;
  // A pool 2 units into an extent that starts at unit 10 gets 128 + 640 = 768 bytes.
  if (mode == 1 && ext >= 1 && ext <= num_extents_) offset += uint64_t{words_[extent_index_ + 4 * (ext - 1) + 1]} * 64;
  return {r[0] & 0xFFFFFFu, ext, offset, uint64_t{r[3]} * 64};
}

}  // namespace trisk
