// Space rearrange: a column or a row folded into full crouton blocks and
// back. The reference bodies zero the output and move element by element
// (requantizing 8-bit codes); the block bodies move 32-channel runs and
// whole block rows, block by block.
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "engine/graph/ops/op_registration.h"
#include "engine/tensor/tensor_types.h"
#include "ops/common/crouton_grid.h"
#include "ops/common/crouton_flatten.h"
#include "ops/common/element_move.h"
#include "ops/common/op_util.h"

namespace {

constexpr char kLogFile[] = "rearrange";

using trisk::ops_int::dims4;
using trisk::ops_int::dims_of;
using trisk::ops_int::zd;

enum class Case { column_to_blocks, blocks_to_column, row_to_blocks, blocks_to_row, none };

Case select(dims4 const& i, dims4 const& o) {
  if (i[2] == 1 && i[1] > 1) return Case::column_to_blocks;
  if (o[2] == 1 && o[1] > 1) return Case::blocks_to_column;
  if (i[1] == 1 && i[2] > 8) return Case::row_to_blocks;
  if (o[1] == 1 && o[2] > 8) return Case::blocks_to_row;
  return Case::none;
}

int weird() {
  zeltodsp_log(0, "%s:71::ERROR:space rearrange: Weird in/out dimension!\n", kLogFile);
  return -1;
}

struct Pos {
  unsigned h, w;
};

// The moves of a case with factor F as (output, input) positions in (h, w),
// walked over the side that drives the case: the input for the moves into
// blocks, the output for the moves out of them.
template <class Fn>
void for_each_move(Case c, unsigned F, dims4 const& i, dims4 const& o, Fn&& f) {
  switch (c) {
    case Case::column_to_blocks:
      for (unsigned h = 0; h < i[1]; ++h) f(Pos{h / F, h % F}, Pos{h, 0});
      break;
    case Case::blocks_to_column:
      for (unsigned h = 0; h < o[1]; ++h) f(Pos{h, 0}, Pos{h / F, h % F});
      break;
    case Case::row_to_blocks:
      for (unsigned w = 0; w < i[2]; ++w) f(Pos{(w / F) % 8, F * (w / (8 * F)) + w % F}, Pos{0, w});
      break;
    case Case::blocks_to_row:
      for (unsigned w = 0; w < o[2]; ++w) f(Pos{0, w}, Pos{(w / F) % 8, F * (w / (8 * F)) + w % F});
      break;
    case Case::none:
      break;
  }
}

bool driven_by_input(Case c) { return c == Case::column_to_blocks || c == Case::row_to_blocks; }

// Whether every move stays inside both tensors: the graph is expected to
// shape the output for the mapping, which is not taken on trust.
bool moves_inside(Case c, unsigned F, dims4 const& i, dims4 const& o) {
  const bool by_in = driven_by_input(c);
  if (by_in ? (i[0] > o[0] || i[3] > o[3]) : (o[0] > i[0] || o[3] > i[3])) return false;
  bool ok = true;
  for_each_move(c, F, i, o, [&](Pos po, Pos pi) {
    ok = ok && po.h < o[1] && po.w < o[2] && pi.h < i[1] && pi.w < i[2];
  });
  return ok;
}

// 8 columns for the generic and 8-bit bodies; the float16 one folds a column
// by 8 but builds and reads rows by 4 (its block bodies take 4 in every case,
// so the two differ on the column moves).
template <class T>
constexpr unsigned reference_factor(Case c) {
  if constexpr (std::is_same_v<T, Tensor>) {
    return 8;
  } else {
    return T::element_size == 2 && (c == Case::row_to_blocks || c == Case::blocks_to_row) ? 4 : 8;
  }
}

}  // namespace

template <class T>
int space_rearrange_impl(T& out, T const& in) {
  const dims4 ei = dims_of(in), eo = dims_of(out);
  if (zeltodsp_log_level() > 0)
    zeltodsp_log(1,
                 "%s:25:WARNING:space rearrange using reference codes: dims=%zdx%zdx%zdx%zd to "
                 "dims=%zdx%zdx%zdx%zd\n",
                 kLogFile, zd(ei[0]), zd(ei[1]), zd(ei[2]), zd(ei[3]), zd(eo[0]), zd(eo[1]), zd(eo[2]), zd(eo[3]));
  if (!trisk::ops_int::storage_covers_dims(out) || !trisk::ops_int::storage_covers_dims(in)) {
    ZP_OPINT_SMALL_OUTPUT(eo, ei);
    return -1;
  }
  trisk::ops_int::for_each_element(
      eo, [&](unsigned b, unsigned h, unsigned w, unsigned d) { trisk::ops_int::store_real(out, b, h, w, d, 0.0f); });
  const Case c = select(ei, eo);
  if (c == Case::none) return weird();
  const unsigned F = reference_factor<T>(c);
  if (!moves_inside(c, F, ei, eo)) {
    ZP_OPINT_SMALL_OUTPUT(eo, ei);
    return -1;
  }
  const trisk::ops_int::ElementMove<T, T> move(out, in);
  const unsigned nb = driven_by_input(c) ? ei[0] : eo[0], nd = driven_by_input(c) ? ei[3] : eo[3];
  for (unsigned b = 0; b < nb; ++b)
    for_each_move(c, F, ei, eo, [&](Pos po, Pos pi) {
      for (unsigned d = 0; d < nd; ++d) move(out, b, po.h, po.w, d, in, b, pi.h, pi.w, d);
    });
  return 0;
}

namespace {

// The block bodies: whole blocks from their starts; F = 8 for 8-bit
// croutons, 4 for 16-bit ones. A move of one position's 32 channels, or of a
// whole block row, per step.
template <class T>
int rearrange_blocks(T& out, T const& in, Case c) {
  using G = trisk::ops_int::CroutonGrid<T>;
  constexpr unsigned es = T::element_size, F = G::cols;  // 8 or 4 columns a block
  const G gi(in), go(out);
  const dims4 ei = dims_of(in), eo = dims_of(out);
  const bool by_in = driven_by_input(c);
  const unsigned nb = by_in ? ei[0] : eo[0];
  const unsigned ndb = ((by_in ? ei[3] : eo[3]) + 31) / 32;
  // Height or width blocks of the driving side, and the other side's
  // blocks that they reach.
  const unsigned rows_in = (ei[1] + 7) / 8, cols_in = (ei[2] + F - 1) / F;
  const unsigned rows_out = (eo[1] + 7) / 8, cols_out = (eo[2] + F - 1) / F;
  auto fits = [&](G const& g, unsigned b, unsigned hb, unsigned wb) {
    return b <= g.max_dims[0] && hb <= g.max_dims[1] / 8 && wb <= g.max_dims[2] / F && ndb <= g.depth_blocks;
  };
  bool ok = trisk::ops_int::blocks_present(in) && trisk::ops_int::blocks_present(out);
  switch (c) {
    case Case::column_to_blocks:  // input height block k -> output row F k / 8 ... of width block 0
      ok = ok && fits(gi, nb, rows_in, 1) && fits(go, nb, (rows_in * 8 / F + 7) / 8, 1);
      break;
    case Case::blocks_to_column:
      ok = ok && fits(go, nb, rows_out, 1) && fits(gi, nb, (rows_out * 8 / F + 7) / 8, 1);
      break;
    case Case::row_to_blocks:
      ok = ok && fits(gi, nb, 1, cols_in) && fits(go, nb, 1, (cols_in + 7) / 8);
      break;
    case Case::blocks_to_row:
      ok = ok && fits(go, nb, 1, cols_out) && fits(gi, nb, 1, (cols_out + 7) / 8);
      break;
    case Case::none:
      return weird();
  }
  if (!ok) {
    ZP_OPINT_SMALL_OUTPUT(eo, ei);
    return -1;
  }
  constexpr unsigned kRow = 256;
  // Byte of (row, column, channel 0) in a block.
  auto at = [](void* block, unsigned h, unsigned w) -> uint8_t* {
    return static_cast<uint8_t*>(block) +
           (es == 1 ? (h % 8) * 256 + (w % 8) * 32 : ((h % 8) * 128 + ((w % 4) / 2) * 64 + (w % 2)) * 2);
  };
  // The 32 channels of one position into another.
  auto run = [](uint8_t* dst, uint8_t const* src) {
    if constexpr (es == 1) {
      std::memcpy(dst, src, 32);
    } else {
      for (unsigned d = 0; d < 32; ++d) std::memcpy(dst + 4 * d, src + 4 * d, 2);
    }
  };
  auto block = [](G const& g, unsigned b, unsigned hb, unsigned wb, unsigned db) {
    return g.table[b * g.per_batch + hb * g.row_blocks + wb * g.depth_blocks + db];
  };
  const unsigned r0 = gi.pad[1] % 8;
  for (unsigned b = 0; b < nb; ++b)
    for (unsigned db = 0; db < ndb; ++db) switch (c) {
        case Case::column_to_blocks:
          // Input row h (column 0) to output row h / F, column h % F.
          for (unsigned h = 0; h < rows_in * 8; ++h) {
            const unsigned ho = h / F, wo = h % F;
            run(at(block(go, b, ho / 8, 0, db), ho, wo), at(block(gi, b, h / 8, 0, db), h, 0));
          }
          break;
        case Case::blocks_to_column:
          for (unsigned h = 0; h < rows_out * 8; ++h) {
            const unsigned hi = h / F, wi = h % F;
            run(at(block(go, b, h / 8, 0, db), h, 0), at(block(gi, b, hi / 8, 0, db), hi, wi));
          }
          break;
        case Case::row_to_blocks:
          // Input width block k: its row r0 to row k % 8 of output width block k / 8.
          for (unsigned k = 0; k < cols_in; ++k)
            std::memcpy(static_cast<uint8_t*>(block(go, b, 0, k / 8, db)) + (k % 8) * kRow,
                        static_cast<uint8_t const*>(block(gi, b, 0, k, db)) + r0 * kRow, kRow);
          break;
        case Case::blocks_to_row:
          for (unsigned k = 0; k < cols_out; ++k)
            std::memcpy(block(go, b, 0, k, db), static_cast<uint8_t const*>(block(gi, b, 0, k / 8, db)) + (k % 8) * kRow,
                        kRow);
          break;
        case Case::none:
          break;
      }
  return 0;
}

}  // namespace

template <class T>
int space_rearrange_sarn_impl(T& out, T const& in) {
  const dims4 ei = dims_of(in), eo = dims_of(out);
  const Case c = select(ei, eo);
  if (c == Case::none) return weird();
  // The block moves read and write from block starts (the input's row
  // start of a row excepted); other starts take the element moves.
  const trisk::ops_int::CroutonGrid<T> gi(in), go(out);
  const bool starts = gi.pad[0] == 0 && gi.pad[2] == 0 && gi.pad[3] == 0 && go.pad[0] == 0 && go.pad[1] == 0 &&
                      go.pad[2] == 0 && go.pad[3] == 0 && (c == Case::row_to_blocks ? gi.pad[1] < 8 : gi.pad[1] == 0);
  if (!starts) return space_rearrange_impl(out, in);
  return rearrange_blocks(out, in, c);
}

template int space_rearrange_impl(Tensor&, Tensor const&);
template int space_rearrange_impl(QUint8CroutonTensor&, QUint8CroutonTensor const&);
template int space_rearrange_impl(F16CroutonTensor&, F16CroutonTensor const&);
template int space_rearrange_sarn_impl(QUint8CroutonTensor&, QUint8CroutonTensor const&);
template int space_rearrange_sarn_impl(QUint16CroutonTensor&, QUint16CroutonTensor const&);
template int space_rearrange_sarn_impl(F16CroutonTensor&, F16CroutonTensor const&);

namespace {

template <trisk::fixed_string Name, auto F>
using reg = trisk::op<Name, F, 0x4>;
template <auto F>
using ref = trisk::op_as<"q::space_rearrange", "space_rearrange_ref", F, 0x4>;

}  // namespace

ZP_REGISTER_OPS(reg<"q::space_rearrange", &space_rearrange_sarn_impl<QUint8CroutonTensor>>,
                reg<"q::space_rearrange", &space_rearrange_sarn_impl<QUint8CroutonTensor_TCM>>,
                reg<"q::space_rearrange", &space_rearrange_sarn_impl<QUint16CroutonTensor>>,
                reg<"q::space_rearrange", &space_rearrange_sarn_impl<QUint16CroutonTensor_TCM>>,
                reg<"q::space_rearrange", &space_rearrange_sarn_impl<F16CroutonTensor>>,
                reg<"q::space_rearrange", &space_rearrange_sarn_impl<F16CroutonTensor_TCM>>,
                reg<"q::space_rearrange", &space_rearrange_impl<Tensor>>,
                reg<"q::space_rearrange.ref", &space_rearrange_impl<Tensor>>,
                ref<&space_rearrange_impl<QUint8CroutonTensor>>, ref<&space_rearrange_impl<QUint8CroutonTensor_TCM>>,
                ref<&space_rearrange_impl<F16CroutonTensor>>, ref<&space_rearrange_impl<F16CroutonTensor_TCM>>);
