// Concat: every instance reads the axis and checks the inputs and its output
// before it copies anything. Flat layouts move by DMA (or the interleave
// kernel for up to four single-channel planes along depth), packed weights
// are appended storage by storage, 8- and 16-bit croutons move by block
// kernels and tiles, and what no fast path covers goes element by element
// through real values.
#include "ops/layout/concat.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "engine/graph/ops/op_registration.h"
#include "engine/os/dma_manager.h"
#include "engine/tensor/short_runs.h"
#include "engine/tensor/tensor_copy.h"
#include "engine/tensor/tensor_registry.h"
#include "engine/tensor/tensor_types.h"
#include "kernels/include/concat_interleave.h"
#include "kernels/include/decimate_concat.h"
#include "kernels/include/memory_movers.h"
#include "ops/common/crouton_grid.h"
#include "ops/common/op_util.h"
#include "ops/common/requant_code.h"
#include "ops/common/signature_text.h"

namespace {

constexpr char kLogFile[] = "concat";
constexpr unsigned kTileRows = 8, kTileForWrite = 0x100, kTileCopy = 0x20;
using trisk::ops_int::dims4;
using trisk::ops_int::dims_of;
using trisk::ops_int::zd;

struct alignas(128) TileBuf {
  uint8_t bytes[2048];
};

template <class T>
constexpr bool is_generic = std::is_same_v<T, Tensor>;

template <class T>
T const* input_at(T const& in0, Vector<T const*> const& ins, unsigned i) {
  return i == 0 ? &in0 : ins[i - 1];
}

// Step 2: the expected output dims from the inputs, the per-input check and
// the output's own dims. The generic instance first gives the output the
// expected dims. 0 when the copies may go ahead, else 2 with a line.
template <class T>
int check(T& out, int axis, T const& in0, Vector<T const*> const& ins, dims4& expected) {
  if (axis < 0 || axis > 3) {
    OPLOG_ERROR("concat axis %d is outside 0..3", axis);
    return 2;
  }
  const unsigned n = static_cast<unsigned>(ins.size()) + 1;
  uint64_t total = 0;
  for (unsigned i = 0; i < n; ++i) {
    T const* t = input_at(in0, ins, i);
    if (t == nullptr) {
      OPLOG_ERROR("concat input %u is missing", i);
      return 2;
    }
    total += dims_of(*t)[axis];
  }
  expected = dims_of(in0);
  if constexpr (is_generic<T>) {
    // Four coordinates address every element here.
    bool four = out.rank() <= 4;
    for (unsigned i = 0; i < n; ++i) four = four && input_at(in0, ins, i)->rank() <= 4;
    if (!four) {
      OPLOG_ERROR("concat of tensors above rank 4");
      return 2;
    }
  }
  if (total > 0xFFFFFFFFu) {
    OPLOG_ERROR("concat extent along axis %d overflows", axis);
    return 2;
  }
  expected[axis] = static_cast<unsigned>(total);
  if constexpr (is_generic<T>) {
    // A tensor that cannot take the dims keeps its own; the comparison below reports it.
    out.set_dims(expected.data());
  }
  for (unsigned i = 0; i < n; ++i) {
    const dims4 d = dims_of(*input_at(in0, ins, i));
    for (unsigned k = 0; k < 4; ++k) {
      if (k == unsigned(axis) || d[k] == expected[k]) continue;
      ZLOG_ERROR(kLogFile, "%s:374::ERROR:Oops, tensor %d has mismatched dim %d (indim=%zd outdim=%zd)\n", int(i),
                 int(k), zd(d[k]), zd(expected[k]));
      return 2;
    }
  }
  const dims4 o = dims_of(out);
  if (o != expected) {
    OPLOG_ERROR("concat output is %ux%ux%ux%u, the inputs make %ux%ux%ux%u", o[0], o[1], o[2], o[3], expected[0],
                expected[1], expected[2], expected[3]);
    return 2;
  }
  if (!trisk::ops_int::storage_covers_dims(out)) {
    OPLOG_ERROR("concat output has no storage for its %ux%ux%ux%u elements", o[0], o[1], o[2], o[3]);
    return 2;
  }
  for (unsigned i = 0; i < n; ++i) {
    if (!trisk::ops_int::storage_covers_dims(*input_at(in0, ins, i))) {
      OPLOG_ERROR("concat input %u has no storage for its elements", i);
      return 2;
    }
  }
  return 0;
}

// The signature text of the reference warning, one per instance.
template <class T>
char const* reference_signature() {
  return trisk::ops_int::joined_text<
      "GraphStatus concat_va_reference(TType &, size_t, const TType &, const Vector<const TType *> &) [TType = ",
      trisk::ops_int::tensor_type_text<T>, "]">();
}

// The reference conversion of a real value into an output element.
template <class T>
void store_converted(T& out, unsigned b, unsigned h, unsigned w, unsigned d, float x) {
  trisk::InterfaceRef ref{nullptr, nullptr};
  void* p = trisk::ops_int::element_at(out, b, h, w, d, &ref);
  if (p == nullptr) return;
  if constexpr (is_generic<T>) {
    ref.write_float(p, x);
  } else {
    using E = typename T::element_type;
    if constexpr (T::is_quantized) {
      // A NaN stores -1 before the saturation, as the generic instance's
      // write_float does (it stored 0 in the signed 8-bit type).
      *static_cast<E*>(p) =
          trisk::ops_int::quantize_code<E>(x, out.interface_scale_recip(), float(out.interface_offset()));
    } else if constexpr (std::is_same_v<E, Float16>) {
      *static_cast<E*>(p) = Float16::from_bits(trisk::concat_detail::fp16_bits(x));
    } else if constexpr (std::is_same_v<E, BFloat16>) {
      *static_cast<E*>(p) = BFloat16::from_bits(trisk::concat_detail::bf16_bits(x));
    } else if constexpr (std::is_same_v<E, int32_t>) {
      *static_cast<E*>(p) = trisk::round_sat_i32(x);
    } else if constexpr (std::is_same_v<E, int64_t> || std::is_same_v<E, long long>) {
      *static_cast<E*>(p) = trisk::round_sat_i64(x);
    } else {
      *static_cast<E*>(p) = static_cast<E>(x);
    }
  }
}

// Step 5 of the flat path: one 1-D copy of one batch, in chunks of exactly
// 0xFFFFFF bytes while more remain.
void enqueue_batch_1d(trisk::OverlappedDMABase& dma, uint8_t* dst, uint8_t const* src, uint64_t len) {
  const uint32_t fl = dma.flags & trisk::dma::kOverlapCtrl;
  while (len != 0) {
    const uint32_t piece = len > trisk::dma::kMaxField ? trisk::dma::kMaxField : static_cast<uint32_t>(len);
    trisk::PortableDMA2D* d = dma.next_slot();
    trisk::dma::fill_1d(d, trisk::dma::addr32(dst), trisk::dma::addr32(src), piece | fl);
    dma.link(d);
    dst += piece;
    src += piece;
    len -= piece;
  }
}

void enqueue_2d(trisk::OverlappedDMABase& dma, uint8_t* dst, uint8_t const* src, uint64_t width, uint64_t rows,
                uint64_t dst_pitch, uint64_t src_pitch) {
  if (width == 0 || rows == 0) return;
  // Storage sizes are 32-bit, so after the storage check every field fits a word.
  dma.enqueue_memcpy2d(dst, src, uint32_t(width), uint32_t(rows), uint32_t(dst_pitch), uint32_t(src_pitch));
}

// The final wait: 255 when the engine reported its error state for one of the
// copies (the copies are then not known to be complete).
int drain(trisk::OverlappedDMABase& dma) {
  if (dma.count == 0) return 0;
  const int rc = dma.wait_inner(dma.ring, 16, &dma.ring[trisk::OverlappedDMABase::slot_of(dma.count - 1)]);
  if (rc != 0) {
    OPLOG_ERROR("concat DMA failed");
    return 255;
  }
  return 0;
}

template <class T>
int concat_flat(T& out, int axis, T const& in0, Vector<T const*> const& ins) {
  constexpr uint64_t s = sizeof(typename T::element_type);
  const unsigned n = static_cast<unsigned>(ins.size()) + 1;
  const dims4 o = dims_of(out);
  uint8_t* const out_data = static_cast<uint8_t*>(out.raw_data());
  trisk::OverlappedDMABase dma(0);

  if (axis == 3 && n <= 4) {
    bool planes = true;
    void const* p[4];
    for (unsigned i = 0; i < n; ++i) {
      T const* t = input_at(in0, ins, i);
      planes = planes && dims_of(*t)[3] == 1;
      p[i] = const_cast<T*>(t)->raw_data();
    }
    if (planes) {
      concat_depth_interleave(n, unsigned(s), o[0] * o[1] * o[2], out_data, p);
      return 0;
    }
  }

  const dims4 f = dims_of(in0);
  uint64_t off = 0;
  for (unsigned i = 0; i < n; ++i) {
    T const* t = input_at(in0, ins, i);
    const dims4 d = dims_of(*t);
    const uint64_t e = d[axis];
    if (e == 0) continue;
    auto const* src = static_cast<uint8_t const*>(const_cast<T*>(t)->raw_data());
    switch (axis) {
      case 0:
        if (uint64_t len = uint64_t{d[0]} * d[1] * d[2] * d[3] * s; len != 0)
          dma.enqueue_memcpy(out_data + off * o[1] * o[2] * o[3] * s, src, uint32_t(len));
        break;
      case 1:
        for (uint64_t b = 0; b < f[0]; ++b) {
          const uint64_t len = e * d[2] * d[3] * s;
          if (len != 0) enqueue_batch_1d(dma, out_data + ((b * o[1] + off) * o[2] * o[3]) * s, src + b * len, len);
        }
        break;
      case 2:
        for (uint64_t b = 0; b < f[0]; ++b)
          enqueue_2d(dma, out_data + (b * o[1] * o[2] + off) * o[3] * s, src + b * d[1] * e * d[3] * s, e * d[3] * s,
                     d[1], uint64_t{o[2]} * d[3] * s, e * d[3] * s);
        break;
      default:
        for (uint64_t b = 0; b < f[0]; ++b)
          enqueue_2d(dma, out_data + (b * o[1] * o[2] * o[3] + off) * s, src + b * d[1] * d[2] * e * s, e * s,
                     uint64_t{d[1]} * d[2], uint64_t{o[3]} * s, e * s);
        break;
    }
    off += e;
  }
  return drain(dma);
}

// Packed weights: the inputs' storage blocks end to end.
template <class T>
int concat_append(T& out, T const& in0, Vector<T const*> const& ins) {
  const unsigned n = static_cast<unsigned>(ins.size()) + 1;
  uint64_t need = 0;
  for (unsigned i = 0; i < n; ++i) need += uint64_t{input_at(in0, ins, i)->total_storage_elements()} * 2;
  const uint64_t room = uint64_t{out.total_storage_elements()} * 2;
  if (need > room) {
    OPLOG_ERROR("concat output holds %llu bytes, the inputs have %llu", static_cast<unsigned long long>(room),
                static_cast<unsigned long long>(need));
    return 2;
  }
  auto* dst = static_cast<uint8_t*>(out.raw_data());
  trisk::OverlappedDMABase dma(0);
  for (unsigned i = 0; i < n; ++i) {
    T const* t = input_at(in0, ins, i);
    const uint32_t size = t->total_storage_elements() * 2;
    if (size == 0) continue;
    void const* src = const_cast<T*>(t)->raw_data();
    if (dst == nullptr || src == nullptr) {
      OPLOG_ERROR("concat weights without storage");
      return 2;
    }
    dma.enqueue_memcpy(dst, src, size);
    dst += size;
  }
  return drain(dma);
}

// ---- Croutons -----------------------------------------------------------

template <class T>
bool any_pads(trisk::ops_int::CroutonGrid<T> const& g) {
  return g.pad[0] != 0 || g.pad[1] != 0 || g.pad[2] != 0 || g.pad[3] != 0;
}

// Channels 32 - k to 31 of each 32-channel group of the input tile go to
// channels 0 to k - 1 of the next output depth block's tile (its first n
// vectors).
template <unsigned E>
void tile_overflow(uint8_t* dst, uint8_t const* src, unsigned k, unsigned n) {
  for (unsigned v = 0; v < n; ++v, dst += 128, src += 128) {
    if constexpr (E == 1) {
      for (unsigned slot = 0; slot < 128; slot += 32) std::memcpy(dst + slot, src + slot + 32 - k, k);
    } else {
      std::memcpy(dst, src + 4 * (32 - k), 4 * k);
    }
  }
}

// Depth, one 16-bit input whose data does not start at a block origin (8-bit
// ones go to the block kernel told their origin): tile by tile,
// each input tile into the output tile of its first channel and, for an
// offset that is not a multiple of 32, its overflow into the next one. The
// output tiles are read with their contents, so the channels of earlier
// inputs stay.
template <class T>
void depth_by_tiles(T& out, T const& in, unsigned offset) {
  constexpr unsigned E = sizeof(typename T::element_type), cols = T::layout::block_cols;
  const dims4 d = dims_of(in);
  const unsigned k = offset % 32;
  // The tile interface takes depth coordinates without the depth pad.
  const int pd = int(in.shape_ptr()->pad[3]);
  TileBuf a, bo, bn;
  for (unsigned b = 0; b < d[0]; ++b)
    for (unsigned y = 0; y < d[1]; y += kTileRows) {
      const unsigned rows = d[1] - y < kTileRows ? d[1] - y : kTileRows;
      for (unsigned x = 0; x < d[2]; x += cols)
        for (unsigned c = 0; c < d[3]; c += 32) {
          auto const* it = static_cast<uint8_t const*>(in.read_tile(rows, a.bytes, b, int(y), int(x), int(c) + pd));
          const unsigned od = offset + c - k;
          auto* ot = static_cast<uint8_t*>(out.read_tile(rows, bo.bytes, b, int(y), int(x), int(od)));
          // The vectors of the tile's rows only: a tile inside one block comes
          // back as its first row there, and all 16 vectors read past the
          // block when that row is not the block's first.
          const unsigned vectors = 2 * rows;
          if constexpr (E == 1) {
            concat_depth_tile_b(ot, it, int32_t(offset), int32_t(vectors));
          } else {
            concat_depth_tile_h(ot, it, int32_t(offset), int32_t(vectors));
          }
          if (ot == bo.bytes) out.write_tile(rows, bo.bytes, b, int(y), int(x), int(od));
          if (k != 0 && c + 32 - k < d[3]) {
            auto* nt = static_cast<uint8_t*>(out.read_tile(rows, bn.bytes, b, int(y), int(x), int(od + 32)));
            tile_overflow<E>(nt, it, k, vectors);
            if (nt == bn.bytes) out.write_tile(rows, bn.bytes, b, int(y), int(x), int(od + 32));
          }
        }
    }
}

// Height or width by tiles: each input tile into the output at the running
// row or column offset, straight into the output's storage where the output
// tile lies in one block.
template <class T>
int concat_crouton_by_tiles(int skip_first, T& out, int axis, T const& in0, Vector<T const*> const& ins) {
  constexpr unsigned cols = T::layout::block_cols;
  const unsigned n = static_cast<unsigned>(ins.size()) + 1;
  const unsigned batches = dims_of(in0)[0];
  unsigned ro = 0, co = 0;
  TileBuf buf;
  for (unsigned i = skip_first ? 1 : 0; i < n; ++i) {
    T const* t = input_at(in0, ins, i);
    const dims4 d = dims_of(*t);
    const int pd = int(t->shape_ptr()->pad[3]);  // not applied by the tile interface
    for (unsigned b = 0; b < batches; ++b)
      for (unsigned y = 0; y < d[1]; y += kTileRows) {
        const unsigned rows = d[1] - y < kTileRows ? d[1] - y : kTileRows;
        for (unsigned x = 0; x < d[2]; x += cols)
          for (unsigned c = 0; c < d[3]; c += 32) {
            void* ot = out.read_tile(rows | kTileForWrite, buf.bytes, b, int(y + ro), int(x + co), int(c));
            if (ot != buf.bytes) {
              t->read_tile(rows | kTileCopy, ot, b, int(y), int(x), int(c) + pd);
            } else {
              void const* it = t->read_tile(rows, buf.bytes, b, int(y), int(x), int(c) + pd);
              out.write_tile(rows, it, b, int(y + ro), int(x + co), int(c));
            }
          }
      }
    if (axis == 1) ro += d[1];
    if (axis == 2) co += d[2];
  }
  return 0;
}

template <class T>
int concat_crouton(T& out, int axis, T const& in0, Vector<T const*> const& ins, dims4 const& expected) {
  using Grid = trisk::ops_int::CroutonGrid<T>;
  constexpr unsigned E = sizeof(typename T::element_type);
  const unsigned n = static_cast<unsigned>(ins.size()) + 1;
  const Grid og(out);
  // The kernels start each input at the block of its first element (whole
  // blocks of padding are skipped there) and the output at its origin.
  if (any_pads(og) || (axis != 1 && axis != 2 && axis != 3)) return concat_va_reference(out, size_t(axis), in0, ins);
  const dims4 f = dims_of(in0);
  const unsigned total = expected[axis];

  if (axis == 3 && n == 2) {
    const Grid g0(in0), g1(*ins[0]);
    const dims4 d1 = dims_of(*ins[0]);
    if (total <= 32 && std::has_single_bit(total) && d1[3] == f[3] && g0.max_dims[3] == 32 &&
        g1.max_dims[3] == 32 && g0.starts_at_block_origin() && g1.starts_at_block_origin()) {
      for (unsigned b = 0; b < f[0]; ++b) {
        const CroutonBatchDesc od = og.desc(b, f[2], f[1], total), a = g0.desc(b, f[2], f[1], f[3]),
                               c = g1.desc(b, f[2], f[1], d1[3]);
        if constexpr (E == 1) {
          concat_depth_crouton_n2_b(&od, &a, &c);
        } else {
          concat_depth_crouton_n2_h(&od, &a, &c);
        }
      }
      return 0;
    }
  }

  if (axis == 3) {
    // Whether 8-bit input i, inside its first block, takes input i - 1 along
    // (that one from a chunk of the output, in its block grid): output block
    // by block the chunks of both, a chunk they share written once. The same
    // columns on both sides (c0 = 0 or a width of whole vectors), so no byte
    // lands elsewhere than before. An input from its block origin takes the
    // one before along too where they meet inside a chunk: else that chunk
    // went out twice, whole from the first and shifted from the second.
    auto shares_chunk = [&](unsigned i, unsigned offset) {
      if (E != 1 || i == 0 || i >= n) return false;
      T const* t = input_at(in0, ins, i);
      const Grid g(*t), gu(*input_at(in0, ins, i - 1));
      const dims4 d = dims_of(*t);
      const unsigned du = dims_of(*input_at(in0, ins, i - 1))[3];
      return d[3] != 0 && (!g.starts_at_block_origin() || offset % 32 != 0) && gu.starts_at_block_origin() &&
             (offset - du) % 32 == 0 && (g.pad[2] % 8 == 0 || d[2] % 4 == 0);
    };
    unsigned offset = 0;
    bool shared = false;
    for (unsigned i = 0; i < n; ++i) {
      T const* t = input_at(in0, ins, i);
      const Grid g(*t);
      const dims4 d = dims_of(*t);
      const bool next_shares = shares_chunk(i + 1, offset + d[3]);
      if (!g.starts_at_block_origin() || shared) {
        if constexpr (E == 1) {
          // 8-bit: the block kernel from the block of the first element, told
          // where that element lies inside it.
          const uint32_t origin = g.pad[3] % 32 + 32 * (g.pad[2] % 8) + 256 * (g.pad[1] % 8);
          for (unsigned b = 0; b < d[0]; ++b) {
            const CroutonBatchDesc od = og.desc(b, d[2], d[1], total), id = g.desc(b, d[2], d[1], d[3]);
            if (shared) {
              const dims4 du = dims_of(*input_at(in0, ins, i - 1));
              const CroutonBatchDesc ld = Grid(*input_at(in0, ins, i - 1)).desc(b, du[2], du[1], du[3]);
              concat_depth_crouton_at_b(&od, &id, int32_t(offset), origin, &ld);
            } else {
              concat_depth_crouton_at_b(&od, &id, int32_t(offset), origin);
            }
          }
        } else {
          depth_by_tiles(out, *t, offset);
        }
      } else if (!next_shares) {
        for (unsigned b = 0; b < d[0]; ++b) {
          const CroutonBatchDesc od = og.desc(b, d[2], d[1], total), id = g.desc(b, d[2], d[1], d[3]);
          if constexpr (E == 1) {
            concat_depth_crouton_b(&od, &id, int32_t(offset));
          } else {
            concat_depth_crouton_h(&od, &id, int32_t(offset));
          }
        }
      }
      offset += d[3];
      shared = next_shares;
    }
    return 0;
  }

  if constexpr (E == 1) {
    if (axis == 1) {
      bool channel_origin = true;
      for (unsigned i = 0; i < n; ++i) channel_origin = channel_origin && Grid(*input_at(in0, ins, i)).pad[3] % 32 == 0;
      if (channel_origin) {
        unsigned ro = 0;
        for (unsigned i = 0; i < n; ++i) {
          T const* t = input_at(in0, ins, i);
          const Grid g(*t);
          const dims4 d = dims_of(*t);
          const uint32_t start = (g.pad[1] % 8) * 8 + g.pad[2] % 8;
          for (unsigned b = 0; b < d[0]; ++b) {
            // From the block holding the first element; the start code places it inside.
            void** first = g.entry_padded(b + g.pad[0], g.pad[1] - g.pad[1] % 8, g.pad[2] - g.pad[2] % 8, g.pad[3]);
            CroutonBatchDesc id{trisk::ops_int::table_addr(first), g.depth_blocks, g.row_blocks, d[2], d[1], d[3]};
            const CroutonBatchDesc od = og.desc(b, d[2], total, d[3]);
            concat_height_crouton_b(&od, &id, int32_t(ro), start);
          }
          ro += d[1];
        }
        return 0;
      }
    }
  }
  return concat_crouton_by_tiles(0, out, axis, in0, ins);
}

// ---- The generic signature over tensors of one stored form -----------------

using ByteRanges = std::vector<std::pair<uintptr_t, uintptr_t>>;

// Whether two sets of byte ranges share a byte (sorted here first, in place;
// block tables are mostly in address order already, and the sort was a
// fifth of a 200 KB concat).
bool ranges_meet(ByteRanges& a, ByteRanges& b) {
  if (!std::is_sorted(a.begin(), a.end())) std::sort(a.begin(), a.end());
  if (!std::is_sorted(b.begin(), b.end())) std::sort(b.begin(), b.end());
  return trisk::byte_ranges_overlap(a, b);
}

// Flat tensors of one element type and quantization: one memcpy per run of
// an input along the axis (dims checked, rank 4 each). False where an input
// shares storage with the output (the walk then reads what it wrote).
bool generic_flat_runs(Tensor& out, int axis, Tensor const& in0, Vector<Tensor const*> const& ins, unsigned es) {
  const unsigned n = static_cast<unsigned>(ins.size()) + 1;
  const dims4 o = dims_of(out);
  const uint64_t out_bytes = trisk::ops_int::count_of(o) * es;
  if (out_bytes == 0) return true;
  auto* const dst = static_cast<uint8_t*>(out.raw_data());
  ByteRanges mine = {{reinterpret_cast<uintptr_t>(dst), reinterpret_cast<uintptr_t>(dst) + uintptr_t(out_bytes)}},
             theirs;
  for (unsigned i = 0; i < n; ++i) {
    Tensor const* t = input_at(in0, ins, i);
    const uint64_t bytes = trisk::ops_int::count_of(dims_of(*t)) * es;
    if (bytes == 0) continue;
    const auto at = reinterpret_cast<uintptr_t>(const_cast<Tensor*>(t)->raw_data());
    theirs.emplace_back(at, at + uintptr_t(bytes));
  }
  if (ranges_meet(mine, theirs)) return false;
  uint64_t outer = 1, inner = es;
  for (int k = 0; k < axis; ++k) outer *= o[k];
  for (int k = axis + 1; k < 4; ++k) inner *= o[k];
  const uint64_t out_row = uint64_t{o[axis]} * inner;
  uint64_t off = 0;
  for (unsigned i = 0; i < n; ++i) {
    Tensor const* t = input_at(in0, ins, i);
    const uint64_t run = uint64_t{dims_of(*t)[axis]} * inner;
    if (run != 0) {
      auto const* src = static_cast<uint8_t const*>(const_cast<Tensor*>(t)->raw_data());
      // One run length per input: the move size is chosen once for all its
      // runs (a library call per run of 32 bytes cost more than the bytes).
      trisk::runs::strided_runs(dst + off, size_t(out_row), src, size_t(run), size_t(outer), size_t(run));
    }
    off += run;
  }
  return true;
}

// The block tables' ranges of a crouton; false for a table with a missing block.
template <class T>
bool block_ranges(T const& t, ByteRanges& r) {
  const unsigned nb = t.blocktab_len(), bytes = t.blocktab_blocksize_bytes();
  void* const* tab = t.blocktab_ptr();
  r.reserve(r.size() + nb);
  for (unsigned i = 0; i < nb; ++i) {
    if (tab[i] == nullptr) return false;
    const auto at = reinterpret_cast<uintptr_t>(tab[i]);
    r.emplace_back(at, at + bytes);
  }
  return true;
}

// The lowest address and the end of a crouton's blocks (an empty table
// spans nothing); false for a table with a missing block.
template <class T>
bool block_span(T const& t, uintptr_t& lo, uintptr_t& hi) {
  const unsigned nb = t.blocktab_len(), bytes = t.blocktab_blocksize_bytes();
  void* const* tab = t.blocktab_ptr();
  lo = UINTPTR_MAX;
  hi = 0;
  for (unsigned i = 0; i < nb; ++i) {
    if (tab[i] == nullptr) return false;
    const auto at = reinterpret_cast<uintptr_t>(tab[i]);
    lo = at < lo ? at : lo;
    hi = at + bytes > hi ? at + bytes : hi;
  }
  return true;
}

// Croutons all of type T and one quantization: the typed block path, where
// it would take no element walk of its own. -1 where it does not apply.
template <class T>
int generic_as_crouton(Tensor& out, int axis, Tensor const& in0, Vector<Tensor const*> const& ins,
                       dims4 const& expected) {
  if (typeid(out) != typeid(T) || (axis != 1 && axis != 2 && axis != 3)) return -1;
  T& o = static_cast<T&>(out);
  if (any_pads(trisk::ops_int::CroutonGrid<T>(o))) return -1;
  // Only an output whose blocks hold nothing but elements: the block kernels
  // write whole chunks and tiles, padding channels and columns included,
  // which the walk leaves as they were.
  const dims4 od = dims_of(o);
  if (od[1] % T::layout::block_rows != 0 || od[2] % T::layout::block_cols != 0 || od[3] % 32 != 0) return -1;
  const unsigned n = static_cast<unsigned>(ins.size()) + 1;
  uintptr_t out_lo, out_hi;
  if (!block_span(o, out_lo, out_hi)) return -1;
  bool apart = true;  // every input's blocks below or above all of the output's
  std::vector<Tensor const*> rest;  // the entries a Vector<T const*> holds
  for (unsigned i = 0; i < n; ++i) {
    Tensor const* t = input_at(in0, ins, i);
    if (typeid(*t) != typeid(T) || trisk::same_stored_form(out, *t) == 0) return -1;
    uintptr_t lo, hi;
    if (!block_span(static_cast<T const&>(*t), lo, hi)) return -1;
    apart = apart && (hi <= out_lo || lo >= out_hi);
    if (i != 0) rest.push_back(t);
  }
  // Blocks interleaved in memory: the exact test, block by block.
  if (!apart) {
    ByteRanges mine, theirs;
    block_ranges(o, mine);
    for (unsigned i = 0; i < n; ++i) block_ranges(static_cast<T const&>(*input_at(in0, ins, i)), theirs);
    if (ranges_meet(mine, theirs)) return -1;
  }
  return concat_crouton(o, axis, static_cast<T const&>(in0), Vector<T const*>(rest.data(), rest.size()), expected);
}

// Inputs and output of one stored form (type, layout, quantization): their
// bytes, as the walk would store them, by runs (flat) or by the block path
// of the layout (8- and 16-bit croutons). -1 for the walk.
int generic_same_form(Tensor& out, int axis, Tensor const& in0, Vector<Tensor const*> const& ins,
                      dims4 const& expected) {
  const unsigned n = static_cast<unsigned>(ins.size()) + 1;
  if (out.rank() != 4) return -1;
  for (unsigned i = 0; i < n; ++i)
    if (input_at(in0, ins, i)->rank() != 4) return -1;
  // Decided as tensor_copy_4d decides its byte copies.
  const unsigned es = trisk::same_stored_form(out, in0);
  if (es == 0) return -1;
  constexpr uint32_t kLayoutMask = 0x0FFC0000u;
  if ((out.get_tensor_format_code() & kLayoutMask) == 0) {
    for (unsigned i = 0; i < n; ++i)
      if (trisk::same_stored_form(out, *input_at(in0, ins, i)) != es) return -1;
    return generic_flat_runs(out, axis, in0, ins, es) ? 0 : -1;
  }
  int rc = -1;
  (void)((rc = generic_as_crouton<QUint8CroutonTensor>(out, axis, in0, ins, expected)) >= 0 ||
         (rc = generic_as_crouton<QUint8CroutonTensor_TCM>(out, axis, in0, ins, expected)) >= 0 ||
         (rc = generic_as_crouton<QInt8CroutonTensor>(out, axis, in0, ins, expected)) >= 0 ||
         (rc = generic_as_crouton<QInt8CroutonTensor_TCM>(out, axis, in0, ins, expected)) >= 0 ||
         (rc = generic_as_crouton<QUint16CroutonTensor>(out, axis, in0, ins, expected)) >= 0 ||
         (rc = generic_as_crouton<QUint16CroutonTensor_TCM>(out, axis, in0, ins, expected)) >= 0 ||
         (rc = generic_as_crouton<F16CroutonTensor>(out, axis, in0, ins, expected)) >= 0 ||
         (rc = generic_as_crouton<F16CroutonTensor_TCM>(out, axis, in0, ins, expected)) >= 0 ||
         (rc = generic_as_crouton<BFloat16CroutonTensor>(out, axis, in0, ins, expected)) >= 0 ||
         (rc = generic_as_crouton<BFloat16CroutonTensor_TCM>(out, axis, in0, ins, expected)) >= 0);
  return rc;
}

}  // namespace

namespace trisk::concat_detail {

int read_axis(Tensor const& t) {
  const bool scalar = (t.get_tensor_info() & 0xF0000000u) == kTensorKindScalar;
  if (!scalar && (trisk::ops_int::count_of(dims_of(t)) == 0 || !trisk::ops_int::holds_elements(t))) return kNoAxis;
  long c[4] = {0, 0, 0, 0};
  InterfaceRef ref{nullptr, nullptr};
  void const* p = t.element_addr(4, c, &ref);
  if (p == nullptr || ref.methods == nullptr) return kNoAxis;
  const float f = ref.read_float(p);
  if (!(f > -2147483648.0f && f < 2147483648.0f)) return kNoAxis;
  return static_cast<int>(f);
}

uint16_t bf16_bits(float x) { return BFloat16::from_float_bits(std::bit_cast<uint32_t>(x)); }
uint16_t fp16_bits(float x) { return Float16::from_float_bits(std::bit_cast<uint32_t>(x)); }

}  // namespace trisk::concat_detail

template <class T>
GraphStatus concat_va_reference(T& out, size_t axis, T const& in0, Vector<T const*> const& ins) {
  const dims4 o = dims_of(out);
  ZLOG_WARN(kLogFile, "%s:295:WARNING:Concat using reference.... out: (%zd, %zd, %zd %zd) axis: %d %s \n", zd(o[0]),
            zd(o[1]), zd(o[2]), zd(o[3]), int(axis), reference_signature<T>());
  unsigned off[4] = {0, 0, 0, 0};
  const unsigned n = static_cast<unsigned>(ins.size()) + 1;
  for (unsigned i = 0; i < n; ++i) {
    T const& t = *input_at(in0, ins, i);
    for (unsigned b = 0; b < t.dim(0); ++b)
      for (unsigned h = 0; h < t.dim(1); ++h)
        for (unsigned w = 0; w < t.dim(2); ++w)
          for (unsigned d = 0; d < t.dim(3); ++d) {
            trisk::InterfaceRef ref{nullptr, nullptr};
            void const* p = trisk::ops_int::element_at(t, b, h, w, d, &ref);
            store_converted(out, b + off[0], h + off[1], w + off[2], d + off[3], ref.read_float(p));
          }
    if (axis < 4) off[axis] += t.dim(unsigned(axis));
  }
  return 0;
}

template <class T>
int concat_va_impl(T& out, Tensor const& axis_t, T const& in0, Vector<T const*> const& ins) {
  const int axis = trisk::concat_detail::read_axis(axis_t);
  dims4 expected;
  if (int rc = check(out, axis, in0, ins, expected); rc != 0) return rc;
  if constexpr (is_generic<T>) {
    // One stored form throughout: the stored bytes (as tensor_copy_4d keeps them).
    if (const int rc = generic_same_form(out, axis, in0, ins, expected); rc >= 0) return rc;
    return concat_va_reference(out, size_t(axis), in0, ins);
  } else if constexpr (std::is_same_v<typename T::layout, Ldefs::packedWeights_F16>) {
    return concat_append(out, in0, ins);
  } else if constexpr (T::layout::is_indirect) {
    constexpr unsigned E = sizeof(typename T::element_type);
    if constexpr ((E == 1 || E == 2) && T::layout::block_rows == 8) {
      return concat_crouton(out, axis, in0, ins, expected);
    } else {
      return concat_va_reference(out, size_t(axis), in0, ins);
    }
  } else if constexpr (sizeof(typename T::element_type) == 8) {
    return concat_va_reference(out, size_t(axis), in0, ins);
  } else {
    return concat_flat(out, axis, in0, ins);
  }
}


// ---- 5-D, stacking, wide and single-height --------------------------------

namespace {

using dims5 = std::array<unsigned, 5>;

dims5 dims5_of(Tensor const& t) {
  dims5 r = {1, 1, 1, 1, 1};
  auto [d, n] = t.get_dims();
  for (unsigned i = 0; i < n && i < 5; ++i) r[i] = d[i];
  return r;
}

// Bytes the tensor's storage holds; null storage holds none.
template <class T>
uint64_t storage_bytes_of(T const& t) {
  return const_cast<T&>(t).raw_data() == nullptr ? 0 : uint64_t{t.total_storage_bytes()};
}

uint64_t product(dims5 const& d, unsigned from, unsigned to) {
  uint64_t p = 1;
  for (unsigned i = from; i < to; ++i) p *= d[i];
  return p;
}

}  // namespace

// Flat 5-D tensors along any of their five axes: per input, its rows (the
// extent from the axis inward) at the running offset of every outer index.
template <class T>
int concat_va_impl_5D(T& out, Tensor const& axis_t, T const& in0, Vector<T const*> const& ins) {
  const int axis = trisk::concat_detail::read_axis(axis_t);
  if (axis < 0 || axis > 4) {
    OPLOG_ERROR("concat axis %d is outside 0..4", axis);
    return 2;
  }
  const unsigned n = static_cast<unsigned>(ins.size()) + 1;
  uint64_t total = 0;
  for (unsigned i = 0; i < n; ++i) {
    if (input_at(in0, ins, i) == nullptr) {
      OPLOG_ERROR("concat input %u is missing", i);
      return 2;
    }
    total += dims5_of(*input_at(in0, ins, i))[axis];
  }
  dims5 expected = dims5_of(in0);
  expected[axis] = static_cast<unsigned>(total);
  for (unsigned i = 0; i < n; ++i) {
    const dims5 d = dims5_of(*input_at(in0, ins, i));
    for (unsigned k = 0; k < 5; ++k) {
      if (k == unsigned(axis) || d[k] == expected[k]) continue;
      ZLOG_ERROR(kLogFile, "%s:970::ERROR:Oops, tensor %d has mismatched dim %d (indim=%zd outdim=%zd)\n", int(i),
                 int(k), zd(d[k]), zd(expected[k]));
      return 2;
    }
  }
  constexpr uint64_t es = sizeof(typename T::element_type);
  const dims5 o = dims5_of(out);
  if (total > 0xFFFFFFFFu || o != expected || product(o, 0, 5) * es > storage_bytes_of(out)) {
    OPLOG_ERROR("concat output is %ux%ux%ux%ux%u, the inputs make %ux%ux%ux%ux%u", o[0], o[1], o[2], o[3], o[4],
                expected[0], expected[1], expected[2], expected[3], expected[4]);
    return 2;
  }
  for (unsigned i = 0; i < n; ++i) {
    T const* t = input_at(in0, ins, i);
    if (product(dims5_of(*t), 0, 5) * es > storage_bytes_of(*t)) {
      OPLOG_ERROR("concat input %u has no storage for its elements", i);
      return 2;
    }
  }
  auto* dst = static_cast<uint8_t*>(out.raw_data());
  const uint64_t outer = product(o, 0, unsigned(axis)), inner = product(o, unsigned(axis) + 1, 5) * es;
  uint64_t off = 0;
  for (unsigned i = 0; i < n; ++i) {
    T const* t = input_at(in0, ins, i);
    const uint64_t e = dims5_of(*t)[axis], row = e * inner;
    auto const* src = static_cast<uint8_t const*>(const_cast<T*>(t)->raw_data());
    if (row != 0) {
      if (axis == 0) {
        vmemcpy_h(dst + off * inner, src, int32_t(row));
      } else {
        for (uint64_t r = 0; r < outer; ++r) vmemcpy_h(dst + (r * total + off) * inner, src + r * row, int32_t(row));
      }
    }
    off += e;
  }
  return 0;
}

namespace {

// ConcatDim: N inputs of the first input's dims stacked into an output of
// dims (N, d0, d1, d2, d3). 0 when they are, else 2 with a line.
template <class Out, class In>
int check_stack(Out const& out, In const& in0, Vector<In const*> const& ins) {
  const unsigned n = static_cast<unsigned>(ins.size()) + 1;
  const dims4 f = dims_of(in0);
  for (unsigned i = 0; i < n; ++i) {
    In const* t = input_at(in0, ins, i);
    if (t == nullptr || dims_of(*t) != f || (!is_generic<In> && t->rank() != 4)) {
      OPLOG_ERROR("concat_batch input %u is not of the first input's dims %ux%ux%ux%u", i, f[0], f[1], f[2], f[3]);
      return 2;
    }
  }
  const dims5 o = dims5_of(out), want = {n, f[0], f[1], f[2], f[3]};
  if (out.rank() != 5 || o != want) {
    OPLOG_ERROR("concat_batch output is %ux%ux%ux%ux%u, the inputs make %ux%ux%ux%ux%u", o[0], o[1], o[2], o[3], o[4],
                want[0], want[1], want[2], want[3], want[4]);
    return 2;
  }
  return 0;
}

}  // namespace

template <class Out, class In>
int concat_batch_va_impl(Out& out, Tensor const& axis_t, In const& in0, Vector<In const*> const& ins) {
  (void)axis_t;  // the inputs are always stacked along a new first axis
  if (int rc = check_stack(out, in0, ins); rc != 0) return rc;
  constexpr uint64_t es = sizeof(typename In::element_type);
  const unsigned n = static_cast<unsigned>(ins.size()) + 1;
  const uint64_t bytes = trisk::ops_int::count_of(dims_of(in0)) * es;
  if (bytes * n > storage_bytes_of(out)) {
    OPLOG_ERROR("concat_batch output has no storage for its elements");
    return 2;
  }
  for (unsigned i = 0; i < n; ++i)
    if (bytes > storage_bytes_of(*input_at(in0, ins, i))) {
      OPLOG_ERROR("concat_batch input %u has no storage for its elements", i);
      return 2;
    }
  auto* dst = static_cast<uint8_t*>(out.raw_data());
  for (unsigned i = 0; bytes != 0 && i < n; ++i)
    vmemcpy_h(dst + i * bytes, const_cast<In*>(input_at(in0, ins, i))->raw_data(), int32_t(bytes));
  return 0;
}

template <class Out, class In>
int concat_batch_va_impl_reference(Out& out, Tensor const& axis_t, In const& in0, Vector<In const*> const& ins) {
  (void)axis_t;
  const unsigned n = static_cast<unsigned>(ins.size()) + 1;
  const dims4 f = dims_of(in0);
  const unsigned want[5] = {n, f[0], f[1], f[2], f[3]};
  out.set_dims(want);
  if (int rc = check_stack(out, in0, ins); rc != 0) return rc;
  for (unsigned i = 0; i < n; ++i)
    if (!trisk::ops_int::storage_covers_dims(*input_at(in0, ins, i))) {
      OPLOG_ERROR("concat_batch input %u has no storage for its elements", i);
      return 2;
    }
  if (!trisk::ops_int::storage_covers_dims(out)) {
    OPLOG_ERROR("concat_batch output has no storage for its elements");
    return 2;
  }
  ZLOG_WARN(kLogFile, "%s:895:WARNING:concat_batch using reference.... out: (%zd, %zd, %zd, %zd, %zd) %s \n", zd(want[0]),
            zd(want[1]), zd(want[2]), zd(want[3]), zd(want[4]),
            "GraphStatus concat_batch_va_impl_reference(TOType &, const Tensor &, const TIType &, const Vector<const "
            "TIType *> &) [TOType = Tensor, TIType = Tensor]");
  for (unsigned i = 0; i < n; ++i) {
    In const& t = *input_at(in0, ins, i);
    for (unsigned a = 0; a < t.dim(0); ++a)
      for (unsigned b = 0; b < t.dim(1); ++b)
        for (unsigned c = 0; c < t.dim(2); ++c)
          for (unsigned d = 0; d < t.dim(3); ++d) {
            trisk::InterfaceRef ri{nullptr, nullptr}, ro{nullptr, nullptr};
            void const* pi = trisk::ops_int::element_at(t, a, b, c, d, &ri);
            long idx[5] = {long(i), long(a), long(b), long(c), long(d)};
            void* po = out.element_addr(5, idx, &ro);
            if (pi != nullptr && po != nullptr) ro.write_float(po, ri.read_float(pi));
          }
  }
  return 0;
}

// H1 wide croutons: the element steps only.
template <class T>
int concat_va_wide_impl(T& out, Tensor const& axis_t, T const& in0, Vector<T const*> const& ins) {
  const int axis = trisk::concat_detail::read_axis(axis_t);
  dims4 expected;
  if (int rc = check(out, axis, in0, ins, expected); rc != 0) return rc;
  return concat_va_reference(out, size_t(axis), in0, ins);
}

// Height joins inside one block row: block j of the output takes the rows of
// block j of every input in turn.
template <class T>
int concat_crouton_single_h(T& out, Tensor const& axis_t, T const& in0, Vector<T const*> const& ins) {
  (void)axis_t;  // always the height
  constexpr unsigned rows = T::layout::block_rows;
  constexpr unsigned row_bytes = 2048 / rows;
  const unsigned n = static_cast<unsigned>(ins.size()) + 1;
  if (n > rows) {
    OPLOG_ERROR("Concat_1h: %u inputs, at most %u", n, rows);
    return 2;
  }
  struct Rec {
    void* const* table;
    unsigned h, p;
  } rec[rows] = {};
  const unsigned m = out.blocktab_len();
  const dims4 od = dims_of(out);
  unsigned sum = 0;
  for (unsigned i = 0; i < n; ++i) {
    T const* t = input_at(in0, ins, i);
    if (t == nullptr) {
      OPLOG_ERROR("Concat_1h input %u is missing", i);
      return 2;
    }
    const dims4 d = dims_of(*t);
    rec[i] = {t->blocktab_ptr(), d[1], t->shape_ptr()->pad[1]};
    sum += d[1];
    if (d[1] == 0) continue;  // contributes no rows and may have no blocks
    auto const* ps = t->shape_ptr();
    // Whole rows move, so the data must sit at the output's place inside them.
    const bool placed = ps->pad[0] == out.shape_ptr()->pad[0] && ps->pad[2] == out.shape_ptr()->pad[2] &&
                        ps->pad[3] == out.shape_ptr()->pad[3];
    if (rec[i].p + rec[i].h > rows || t->blocktab_len() != m || d[0] != od[0] || d[2] != od[2] || d[3] != od[3] ||
        !placed || !trisk::ops_int::storage_covers_dims(*t)) {
      OPLOG_ERROR("Concat_1h input %u (height %u from row %u, %u blocks) does not fit the output's %u blocks", i,
                  rec[i].h, rec[i].p, t->blocktab_len(), m);
      return 2;
    }
  }
  // The rows land from the top of each output block: an output whose data
  // starts lower in its blocks would read other rows than were written, so
  // it is refused rather than filled from row 0.
  if (sum > rows || sum != od[1] || out.shape_ptr()->pad[1] != 0 || !trisk::ops_int::storage_covers_dims(out)) {
    OPLOG_ERROR("Concat_1h: heights sum to %u, the output has %u in blocks of %u rows", sum, od[1], rows);
    return 2;
  }
  void* const* ot = out.blocktab_ptr();
  if (rows == 8 && n == 2 && od[1] == 2 && rec[0].h == 1 && rec[1].h == 1) {
    for (unsigned j = 0; j < m; ++j) {
      auto* dst = static_cast<uint8_t*>(ot[j]);
      vmemcpy_h(dst, static_cast<uint8_t const*>(rec[0].table[j]) + rec[0].p * row_bytes, int32_t(row_bytes));
      vmemcpy_h(dst + row_bytes, static_cast<uint8_t const*>(rec[1].table[j]) + rec[1].p * row_bytes,
                int32_t(row_bytes));
    }
    return 0;
  }
  for (unsigned j = 0; j < m; ++j) {
    auto* dst = static_cast<uint8_t*>(ot[j]);
    for (unsigned i = 0; i < n; ++i) {
      if (rec[i].h == 0) continue;
      vmemcpy_h(dst, static_cast<uint8_t const*>(rec[i].table[j]) + rec[i].p * row_bytes, int32_t(rec[i].h * row_bytes));
      dst += rec[i].h * row_bytes;
    }
  }
  return 0;
}

#define ZP_CONCAT_5D_TYPES(X)                                                                                \
  X(QuantUint8Tensor_5D) X(QuantUint8Tensor_5D_TCM) X(QuantUint16Tensor_5D) X(QuantUint16Tensor_5D_TCM)      \
  X(PlainFloat5DTensor) X(PlainFloatTensor_5D_TCM) X(PlainFloat16Tensor_5D) X(PlainFloat16Tensor_5D_TCM)     \
  X(PlainBFloat16Tensor_5D) X(PlainBFloat16Tensor_5D_TCM)
#define ZP_CONCAT_DIM_TYPES(X)                                                                                 \
  X(QuantUint8Tensor_5D, QuantUint8Tensor) X(QuantUint8Tensor_5D_TCM, QuantUint8Tensor_TCM)                  \
  X(QuantUint16Tensor_5D, QuantUint16Tensor) X(QuantUint16Tensor_5D_TCM, QuantUint16Tensor_TCM)              \
  X(PlainFloat16Tensor_5D, PlainFloat16Tensor) X(PlainFloat16Tensor_5D_TCM, PlainFloat16Tensor_TCM)          \
  X(PlainBFloat16Tensor_5D, PlainBFloat16Tensor) X(PlainBFloat16Tensor_5D_TCM, PlainBFloat16Tensor_TCM)
#define ZP_CONCAT_1H_TYPES(X)                                                                                  \
  X(QUint8CroutonTensor) X(QUint8CroutonTensor_TCM) X(QUint16CroutonTensor) X(QUint16CroutonTensor_TCM)      \
  X(Int32CroutonTensor) X(Int32CroutonTensor_TCM) X(F16CroutonTensor) X(F16CroutonTensor_TCM)

#define ZP_CONCAT_5D_ROW(T) trisk::op<"q::Concat", &concat_va_impl_5D<T>, 0>,
#define ZP_CONCAT_DIM_ROW(O, I) trisk::op<"q::ConcatDim", &concat_batch_va_impl<O, I>, 0>,
#define ZP_CONCAT_1H_ROW(T) trisk::op_as<"q::Concat", "Concat_1h", &concat_crouton_single_h<T>, 0>,
template <auto F>
using wide_row = trisk::op_impl<"q::Concat", "", trisk::op_class_for_t<F, 0>, nullptr, false, "Qu16_h1w32d32">;
template <auto F>
using wide_1h_row =
    trisk::op_impl<"q::Concat", "Concat_1h", trisk::op_class_for_t<F, 0>, nullptr, false, "Qu16_h1w32d32">;

#define ZP_CONCAT_INSTANCE(T)                                                                     \
  template int concat_va_impl<T>(T&, Tensor const&, T const&, Vector<T const*> const&);          \
  template GraphStatus concat_va_reference<T>(T&, size_t, T const&, Vector<T const*> const&);

#define ZP_CONCAT_TYPES(X)                                                                                       \
  X(Tensor)                                                                                                      \
  X(PlainFloatTensor) X(PlainFloatTensor_TCM) X(Int32Tensor) X(Int32Tensor_TCM)        \
  X(PlainFloat16Tensor) X(PlainFloat16Tensor_TCM) X(F16CroutonTensor) X(F16CroutonTensor_TCM)                   \
  X(PlainBFloat16Tensor) X(PlainBFloat16Tensor_TCM) X(BFloat16CroutonTensor) X(BFloat16CroutonTensor_TCM)       \
  X(QuantUint8Tensor) X(QuantUint8Tensor_TCM) X(QuantInt8Tensor) X(QuantInt8Tensor_TCM) X(QuantUint16Tensor)   \
  X(QuantUint16Tensor_TCM) X(QuantInt16Tensor) X(QuantInt16Tensor_TCM) X(QuantInt32Tensor)                     \
  X(QuantInt32Tensor_TCM) X(Int32CroutonTensor) X(Int32CroutonTensor_TCM) X(Int64Tensor) X(Int64Tensor_TCM)    \
  X(QUint8CroutonTensor) X(QUint8CroutonTensor_TCM) X(QInt8CroutonTensor) X(QInt8CroutonTensor_TCM)            \
  X(QUint16CroutonTensor) X(QUint16CroutonTensor_TCM)

ZP_CONCAT_TYPES(ZP_CONCAT_INSTANCE)
ZP_CONCAT_INSTANCE(PkWeightsF16Tensor_TCM)
template GraphStatus concat_va_reference(QUint16H1WideCroutonTensor&, size_t, QUint16H1WideCroutonTensor const&,
                                         Vector<QUint16H1WideCroutonTensor const*> const&);
template GraphStatus concat_va_reference(QUint16H1WideCroutonTensor_TCM&, size_t, QUint16H1WideCroutonTensor_TCM const&,
                                         Vector<QUint16H1WideCroutonTensor_TCM const*> const&);

#define ZP_CONCAT_ROW(T) trisk::op<"q::Concat", &concat_va_impl<T>, 0>,

ZP_REGISTER_OPS(ZP_CONCAT_TYPES(ZP_CONCAT_ROW) ZP_CONCAT_5D_TYPES(ZP_CONCAT_5D_ROW) ZP_CONCAT_DIM_TYPES(ZP_CONCAT_DIM_ROW)
                    ZP_CONCAT_1H_TYPES(ZP_CONCAT_1H_ROW)
                    trisk::op<"q::ConcatDim", &concat_batch_va_impl_reference<Tensor, Tensor>, 0>,
                wide_row<&concat_va_wide_impl<QUint16H1WideCroutonTensor>>,
                wide_row<&concat_va_wide_impl<QUint16H1WideCroutonTensor_TCM>>,
                wide_1h_row<&concat_crouton_single_h<QUint16H1WideCroutonTensor>>,
                wide_1h_row<&concat_crouton_single_h<QUint16H1WideCroutonTensor_TCM>>,
                    trisk::op_impl<"q::Concat", "", trisk::op_class_for_t<&concat_va_impl<PkWeightsF16Tensor_TCM>, 0>,
                                   &trisk::register_tensor_type<PkWeightsF16Tensor_TCM>>);

template int concat_va_impl_5D(QuantUint8Tensor_5D&, Tensor const&, QuantUint8Tensor_5D const&,
                               Vector<QuantUint8Tensor_5D const*> const&);
template int concat_va_impl_5D(PlainFloat5DTensor&, Tensor const&, PlainFloat5DTensor const&,
                               Vector<PlainFloat5DTensor const*> const&);
template int concat_batch_va_impl(QuantUint16Tensor_5D&, Tensor const&, QuantUint16Tensor const&,
                                  Vector<QuantUint16Tensor const*> const&);
template int concat_batch_va_impl_reference(Tensor&, Tensor const&, Tensor const&, Vector<Tensor const*> const&);
