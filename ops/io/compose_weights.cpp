// ComposeWeights: the raw blocks of several sources laid into a graph output
// or persistent state tensor at the word offsets a control record gives,
// every word no source covers zeroed, and (versioned forms) byte ranges of
// the copied blocks zeroed again as segments. The plain and versioned forms
// check every record against the control words, the sources and the area
// before the first write, so a refused record leaves the area as it was; the
// tile form checks each record as it comes to it, keeping what the records
// before it wrote.
#include <cstdint>
#include <vector>

#include "engine/graph/ops/op_registration.h"
#include "engine/graph/runlists/runtime_graph2.h"
#include "engine/tensor/tensor_types.h"
#include "kernels/include/memory_movers.h"
#include "zeltodsp_log.h"

namespace {

constexpr char kLogFile[] = "compose_weights";

// A source as its memory description gives it: nblocks blocks of S bytes.
struct Source {
  void* const* blocks = nullptr;
  uint32_t nblocks = 0, bytes = 0;
  uint32_t s4() const { return (bytes + 3) & ~3u; }
};

struct Seg {
  uint32_t block, off, len;
};

// The destination area and the control words, or false (logged).
struct Area {
  uint8_t* bytes = nullptr;
  uint32_t n = 0;  // words
};

bool destination(TensorShape<4> const& sel, Zunt::gX g, Area& a) {
  Tensor* dst = runtime_graph2::output_select(g, sel);
  if (dst == nullptr) {
    ZLOG_ERROR(kLogFile, "%s:60::ERROR:selector (%u, %u) names no tensor\n", sel.dim(2), sel.dim(3));
    return false;
  }
  a.n = dst->total_storage_elements();
  a.bytes = static_cast<uint8_t*>(dst->raw_data());
  if ((a.n != 0 && a.bytes == nullptr) || uint64_t{dst->total_storage_bytes()} < uint64_t{a.n} * 4) {
    ZLOG_ERROR(kLogFile, "%s:61::ERROR:destination of %u elements does not hold %u words\n", a.n, a.n);
    return false;
  }
  return true;
}

bool control_words(Int32Tensor const& ctl, uint32_t const*& w, uint32_t& n) {
  n = ctl.total_storage_elements();
  w = static_cast<uint32_t const*>(const_cast<Int32Tensor&>(ctl).raw_data());
  if (n != 0 && (w == nullptr || uint64_t{ctl.total_storage_bytes()} < uint64_t{n} * 4)) {
    ZLOG_ERROR(kLogFile, "%s:62::ERROR:control rec of %u words has no storage\n", n);
    return false;
  }
  return true;
}

bool source_of(Tensor const* t, Source& s) {
  if (t == nullptr) return false;
  Tensor::tensor_blockinfo info{};
  t->clone_util(nullptr, nullptr, &info, nullptr);
  s.blocks = info.blocktab;
  s.nblocks = info.blocktab == nullptr ? 0 : info.nblocks;
  s.bytes = info.block_bytes;
  for (uint32_t j = 0; j < s.nblocks; ++j)
    if (s.blocks[j] == nullptr && s.bytes != 0) return false;
  return true;
}

bool sources_of(Vector<Tensor const*> const& v, uint32_t n_in, std::vector<Source>& out) {
  out.resize(n_in);
  for (uint32_t i = 0; i < n_in; ++i) {
    if (!source_of(v[i], out[i])) {
      ZLOG_ERROR(kLogFile, "%s:63::ERROR:source %u has no storage\n", i);
      return false;
    }
  }
  return true;
}

void zero_words(Area const& a, uint32_t from, uint32_t to) {
  if (to > from) vmemset_h(a.bytes + uint64_t{from} * 4, 0, int32_t((to - from) * 4));
}

// The segment table: T entries of E words from word `start`; false (silently)
// when the records or the table do not hold together.
bool parse_segments(uint32_t const* w, uint32_t W, uint64_t start, uint32_t E, std::vector<uint32_t> const& first,
                    std::vector<uint32_t> const& count, std::vector<Seg>& segs) {
  uint64_t T = 0;
  for (size_t i = 0; i < first.size(); ++i) {
    if (count[i] == 0) continue;
    const uint64_t end = uint64_t{first[i]} + count[i];
    if (end > 0xFFFFFFFFu) return false;
    if (end > T) T = end;
  }
  if (start > W) return false;
  if (T * E > 0xFFFFFFFFu || T * E > W - start) return false;
  segs.resize(T);
  for (uint64_t k = 0; k < T; ++k) {
    uint32_t const* e = w + start + k * E;
    segs[k] = E == 2 ? Seg{e[0] >> 16, e[0] & 0xFFFF, e[1]} : Seg{e[0], e[1], e[2]};
  }
  return true;
}

bool segments_apply(std::vector<Seg> const& segs, uint32_t first, uint32_t count, Source const& s) {
  const uint64_t T = segs.size();
  if (first > T || count > T - first || count == 0) return false;
  for (uint32_t k = first; k < first + count; ++k) {
    Seg const& g = segs[k];
    if (g.block >= s.nblocks) return false;
    if (g.len == 0) continue;
    if (g.len > s.s4() || g.off >= s.s4() || uint64_t{g.off} + g.len > s.s4()) return false;
  }
  return true;
}

// Blocks of a source at word pos: S4/4 words a block with the partial word
// zero-completed and the segments applied (`whole`), or floor(S/4) words a
// block. Returns the new position.
uint32_t place(Area const& a, uint32_t pos, Source const& s, bool whole, std::vector<Seg> const* segs,
               uint32_t first, uint32_t count) {
  const uint32_t adv = whole ? s.s4() / 4 : s.bytes / 4;
  for (uint32_t j = 0; j < s.nblocks; ++j) {
    uint8_t* at = a.bytes + uint64_t{pos} * 4;
    if (s.bytes != 0) vmemcpy_h(at, s.blocks[j], int32_t(s.bytes));
    if (whole && s.s4() != s.bytes) vmemset_h(at + s.bytes, 0, int32_t(s.s4() - s.bytes));
    if (segs)
      for (uint32_t k = first; k < first + count; ++k) {
        Seg const& g = (*segs)[k];
        if (g.block == j && g.len != 0) vmemset_h(at + g.off, 0, int32_t(g.len));
      }
    pos += adv;
  }
  return pos;
}

// Words a source's blocks span from pos, by the placement rule.
uint64_t span_bytes(uint32_t pos, Source const& s, bool whole) {
  if (s.nblocks == 0) return uint64_t{pos} * 4;
  if (whole) return (uint64_t{pos} + uint64_t{s.nblocks} * (s.s4() / 4)) * 4;
  return (uint64_t{pos} + uint64_t{s.nblocks - 1} * (s.bytes / 4)) * 4 + s.bytes;
}

}  // namespace

// V = 0: the plain two-word records; V = 1: the versioned records.
template <int V>
int compose_weights_impl_SARN_output(TensorShape<4> const& sel, Int32Tensor const& ctl,
                                     Vector<Tensor const*> const& srcs, Zunt::gX g) {
  Area a;
  uint32_t const* w = nullptr;
  uint32_t W = 0;
  if (!destination(sel, g, a) || !control_words(ctl, w, W)) return -1;
  if (W < 4) {
    ZLOG_ERROR(kLogFile, "%s:85::ERROR:control rec too short: words=%u required_min=%u\n", W, 4u);
    return -1;
  }
  const uint32_t version = w[0], n_in = w[1], h = w[2], n_total = w[3];
  uint32_t R = 2;
  if constexpr (V == 1) {
    if (version < 1 || version > 4) {
      ZLOG_ERROR(kLogFile, "%s:80::ERROR:control rec has unsupported version %u\n", version);
      return -1;
    }
    R = version == 1 ? 2 : version == 2 ? 4 : 6;
  }
  const uint64_t need = 4 + uint64_t{R} * n_in;
  if (need > W || (V == 1 && h > W - need)) {
    ZLOG_ERROR(kLogFile, "%s:85::ERROR:control rec too short: words=%u required_min=%u\n", W,
               static_cast<uint32_t>(need + (V == 1 ? h : 0)));
    return -1;
  }
  if ((V == 1 && n_total != a.n) || (V == 0 && n_total > a.n)) {
    ZLOG_ERROR(kLogFile, "%s:88::ERROR:control rec says output area is %u words, actual is %u\n", n_total, a.n);
    return -1;
  }
  if (n_in > srcs.size()) {
    ZLOG_ERROR(kLogFile, "%s:89::ERROR:control rec has %u records but %u tensors\n", n_in, unsigned(srcs.size()));
    return -1;
  }
  std::vector<Source> src;
  if (!sources_of(srcs, n_in, src)) return -1;

  std::vector<uint32_t> first(n_in), count(n_in);
  std::vector<Seg> segs;
  bool have_segs = false;
  if (V == 1 && version >= 3) {
    for (uint32_t i = 0; i < n_in; ++i) first[i] = w[4 + R * i + 4], count[i] = w[4 + R * i + 5];
    have_segs = parse_segments(w, W, need + h, version == 3 ? 2 : 3, first, count, segs);
  }
  const bool whole = V == 1;
  // Every source inside the area before anything is written.
  uint32_t pos = 0;
  for (uint32_t i = 0; i < n_in; ++i) {
    const uint32_t off = w[4 + R * i];
    if (off > pos) pos = off;
    const uint64_t end = span_bytes(pos, src[i], whole);
    if (end > uint64_t{a.n} * 4) {
      ZLOG_ERROR(kLogFile, "%s:90::ERROR:source %u at word %u passes the area of %u words\n", i, pos, a.n);
      return -1;
    }
    pos = static_cast<uint32_t>(whole ? end / 4 : pos + uint64_t{src[i].nblocks} * (src[i].bytes / 4));
  }

  pos = 0;
  for (uint32_t i = 0; i < n_in; ++i) {
    const uint32_t off = w[4 + R * i];
    if (off > pos) {
      zero_words(a, pos, off);
      pos = off;
    }
    const bool seg = have_segs && segments_apply(segs, first[i], count[i], src[i]);
    pos = place(a, pos, src[i], whole, seg ? &segs : nullptr, first[i], count[i]);
  }
  zero_words(a, pos, V == 1 ? a.n : n_total);
  return 0;
}

int compose_weights_impl_tile_SARN_output(TensorShape<4> const& sel, Int32Tensor const& ctl,
                                          Vector<Tensor const*> const& srcs, Zunt::gX g) {
  Area a;
  uint32_t const* w = nullptr;
  uint32_t W = 0;
  if (!destination(sel, g, a) || !control_words(ctl, w, W)) return -1;
  if (W <= 7) {
    ZLOG_ERROR(kLogFile, "%s:249::ERROR:ComposeWeights_output_tile: ctl rec too short (%u words)\n", W);
    return -1;
  }
  const uint32_t version = w[0], n_in = w[1], h = w[2], n_total = w[3], start = w[4], end = w[5], flags = w[6];
  if (version != 3 && version != 4) {
    ZLOG_ERROR(kLogFile, "%s:252::ERROR:ComposeWeights_output_tile: expected version 3/4, got %u\n", version);
    return -1;
  }
  if (n_in != srcs.size()) {
    ZLOG_ERROR(kLogFile, "%s:263::ERROR:ComposeWeights_output_tile: n_in=%u but %u tensors\n", n_in,
               unsigned(srcs.size()));
    return -1;
  }
  if (n_total != a.n) {
    ZLOG_ERROR(kLogFile, "%s:265::ERROR:ComposeWeights_output_tile: n_total=%u but output is %u words\n", n_total,
               a.n);
    return -1;
  }
  if (end > a.n || start > end) {
    ZLOG_ERROR(kLogFile, "%s:267::ERROR:ComposeWeights_output_tile: bad tile [%u,%u) for n_total=%u\n", start, end,
               a.n);
    return -1;
  }
  if ((version == 4 && n_in > 715827881u) || (version == 3 && n_in > 2147483643u)) {
    ZLOG_ERROR(kLogFile, "%s:270::ERROR:ComposeWeights_output_tile: n_in overflow %u\n", n_in);
    return -1;
  }
  const uint32_t R = version == 3 ? 2 : 6;
  const uint64_t recs_end = 8 + uint64_t{R} * n_in;
  if (recs_end > W || h > W - recs_end) {
    ZLOG_ERROR(kLogFile, "%s:273::ERROR:ComposeWeights_output_tile: ctl too short for n_in=%u h_header=%u\n", n_in,
               h);
    return -1;
  }
  const bool header = (flags & 1) != 0 && h > 0;
  if (header && h > a.n) {
    ZLOG_ERROR(kLogFile, "%s:274::ERROR:ComposeWeights_output_tile: %u header words pass the area of %u\n", h, a.n);
    return -1;
  }
  std::vector<Source> src;
  if (!sources_of(srcs, n_in, src)) return -1;
  std::vector<uint32_t> first(n_in), count(n_in);
  std::vector<Seg> segs;
  bool have_segs = false;
  if (version == 4) {
    for (uint32_t i = 0; i < n_in; ++i) first[i] = w[8 + R * i + 4], count[i] = w[8 + R * i + 5];
    have_segs = parse_segments(w, W, recs_end + h, 3, first, count, segs);
  }
  const bool whole = have_segs;

  // The header, then the sources in record order; a record out of the
  // window stops the op there, the words of the sources before it written.
  uint32_t pos = start;
  if (header) {
    vmemcpy_h(a.bytes, w + recs_end, int32_t(h * 4));
    pos = h;
  }
  for (uint32_t i = 0; i < n_in; ++i) {
    const uint32_t off = w[8 + R * i], len = w[8 + R * i + 1];
    if (pos > off || uint64_t{off} + len > end) {
      ZLOG_ERROR(kLogFile, "%s:328::ERROR:ComposeWeights_output_tile: input %u off=%u len=%u out of tile [%u,%u)\n",
                 i, off, len, start, end);
      return -1;
    }
    // A source longer than its record would be written past the window (or
    // the area): it fails like a record out of the window, at the same point.
    const uint64_t span = span_bytes(off, src[i], whole);
    if (span > (uint64_t{off} + len) * 4) {
      ZLOG_ERROR(kLogFile, "%s:329::ERROR:ComposeWeights_output_tile: input %u of %llu bytes exceeds len=%u\n", i,
                 static_cast<unsigned long long>(span - uint64_t{off} * 4), len);
      return -1;
    }
    zero_words(a, pos, off);
    const bool seg = have_segs && segments_apply(segs, first[i], count[i], src[i]);
    pos = place(a, off, src[i], whole, seg ? &segs : nullptr, first[i], count[i]);
  }
  const uint32_t limit = (flags & 2) != 0 ? a.n : end;
  zero_words(a, pos, limit);
  return 0;
}

template int compose_weights_impl_SARN_output<0>(TensorShape<4> const&, Int32Tensor const&,
                                                 Vector<Tensor const*> const&, Zunt::gX);
template int compose_weights_impl_SARN_output<1>(TensorShape<4> const&, Int32Tensor const&,
                                                 Vector<Tensor const*> const&, Zunt::gX);

ZP_REGISTER_OPS(trisk::op_impl<"q::ComposeWeights_output", "",
                               trisk::op_class_for_t<&compose_weights_impl_SARN_output<0>, 0>, nullptr, true>,
                trisk::op_impl<"q::ComposeWeights_output^010", "",
                               trisk::op_class_for_t<&compose_weights_impl_SARN_output<1>, 0>>,
                trisk::op<"q::ComposeWeights_output_tile", &compose_weights_impl_tile_SARN_output, 0>);
