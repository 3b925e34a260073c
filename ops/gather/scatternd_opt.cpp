// Inverse scatters: the output filled row by row from a prepared
// description of where each row comes from. ScatterInverse runs a program
// of run codes (data rows, single update rows, contiguous and strided runs
// of update rows); ScatterNDInverse_Add makes each row from its data row plus
// a listed set of update rows, requantized, or copies runs of data rows.
// The descriptions come with the graph. A row program is decoded and checked
// against the tensors' rows up to its first bad code: the runs before that
// code are written, the rest of the output is left. The steps of an add are
// checked whole before the first row is written.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

#include "engine/graph/ops/op_registration.h"
#include "engine/tensor/tensor_types.h"
#include "float16.h"
#include "kernels/include/conversion_kernels.h"
#include "kernels/include/memory_movers.h"
#include "kernels/include/multiplier_word.h"
#include "ops/common/op_util.h"
#include "ops/common/q31_multiplier.h"
#include "ops/common/value_tensor.h"

namespace {

constexpr char kLogFile[] = "scatternd_opt";

template <class T>
void const* data_of(T const& t) {
  return const_cast<T&>(t).raw_data();
}

bool bad_run_encoding() {
  zeltodsp_log(0, "%s:82::ERROR:Bad run encoding\n", kLogFile);
  return false;
}

int32_t load_word(int32_t const* p, uint64_t i) {
  int32_t v;
  std::memcpy(&v, p + i, 4);
  return v;
}

// A row length read as a real value and truncated; false for a negative
// one (or no number).
bool row_length(float f, uint64_t* rowlen) {
  if (!(f >= 0.0f && f < 4294967296.0f)) return false;
  *rowlen = static_cast<uint64_t>(f);
  return true;
}

// One decoded run code: `rows` output rows from data (same positions) or
// from updates rows first, first + step, ...
struct Run {
  uint64_t rows;
  bool from_data;
  int64_t first, step;
};

// The runs of a program, all checked: two-word codes complete, contiguous
// runs of at most 0x100000 rows, every row inside the output, the data or
// the updates. False after the error line; `runs` then holds the runs before
// the bad code.
bool decode_program(int32_t const* prog, uint64_t n, uint64_t out_rows, uint64_t data_rows, uint64_t upd_rows,
                    uint64_t rb, std::vector<Run>* runs) {
  uint64_t at = 0, cursor = 0;
  while (at < n) {
    const int32_t w = load_word(prog, at++);
    Run r{0, false, 0, 1};
    if (w >= 0) {
      r = {1, false, w, 1};
    } else if (w >= -255) {
      r = {uint64_t(-int64_t{w}), true, 0, 1};
    } else {
      if (at >= n) return bad_run_encoding();
      const int32_t next = load_word(prog, at++);
      const uint32_t v = ~static_cast<uint32_t>(w), c = v & 0xFF, f = v >> 8;
      if (w == -256) {
        if (next < 0) return bad_run_encoding();
        r = {uint64_t(next), true, 0, 1};
      } else if (c == 0) {
        if (f > 0xFFFFF) return bad_run_encoding();
        r = {uint64_t(f) + 1, false, next, 1};
      } else {
        r = {uint64_t(c) + 2, false, next, f <= 0x400000 ? int64_t{f} : int64_t{f} - 0x800000};
        // The strided copy takes its source stride in 32 bits.
        if (std::abs(r.step) * rb > uint64_t(INT32_MAX)) return bad_run_encoding();
      }
    }
    const int64_t last = r.first + int64_t(r.rows - 1) * r.step;
    const bool rows_ok =
        cursor + r.rows <= out_rows &&
        (r.from_data ? cursor + r.rows <= data_rows
                     : r.rows == 0 || (r.first >= 0 && last >= 0 && uint64_t(std::max(r.first, last)) < upd_rows));
    if (!rows_ok) return bad_run_encoding();
    cursor += r.rows;
    runs->push_back(r);
  }
  return true;
}

}  // namespace

template <class TOut, class TProg, class TUpd>
int scatter_inverse_v(TOut& out, TOut const& data, TProg const& program, TUpd const& updates, Tensor const& rowlen_t) {
  constexpr unsigned es = TOut::element_size;
  static_assert(TUpd::element_size == es);
  const uint64_t n = program.total_storage_elements();
  if (n == 0) return 0;
  trisk::InterfaceRef ref;
  uint64_t rowlen = 0;
  if (!trisk::ops_int::holds_depth(rowlen_t, 1) ||
      !row_length(ref.read_float(trisk::ops_int::element_at(rowlen_t, 0, 0, 0, 0, &ref)), &rowlen) ||
      data_of(program) == nullptr) {
    OPLOG_ERROR("ScatterInverse without a row length or a program");
    return 255;
  }
  const uint64_t rb = rowlen * es;
  const uint64_t cap = UINT64_MAX;
  auto rows_of = [&](uint64_t elements, void const* p) {
    return p == nullptr ? 0 : rowlen == 0 ? cap : elements / rowlen;
  };
  std::vector<Run> runs;
  const bool whole = decode_program(static_cast<int32_t const*>(data_of(program)), n,
                                    rows_of(out.total_storage_elements(), out.raw_data()),
                                    rows_of(data.total_storage_elements(), data_of(data)),
                                    rows_of(updates.total_storage_elements(), data_of(updates)), rb, &runs);
  auto* o = static_cast<uint8_t*>(out.raw_data());
  auto const* d = static_cast<uint8_t const*>(data_of(data));
  auto const* u = static_cast<uint8_t const*>(data_of(updates));
  uint64_t at = 0;
  for (auto const& r : runs) {
    if (r.rows != 0 && rb != 0) {
      if (r.from_data) {
        vmemcpy_h(o + at, d + at, static_cast<int32_t>(r.rows * rb));
      } else if (r.step == 1) {
        vmemcpy_h(o + at, u + uint64_t(r.first) * rb, static_cast<int32_t>(r.rows * rb));
      } else {
        vmemcpy_2d_general_asm(static_cast<int32_t>(rb), static_cast<int32_t>(r.rows), o + at, static_cast<int32_t>(rb),
                               u + uint64_t(r.first) * rb, static_cast<int32_t>(r.step * int64_t(rb)));
      }
    }
    at += r.rows * rb;
  }
  // The rows before a bad code stay written, as a run-time program failure
  // leaves them; a row that is not inside its tensor counts as a bad code.
  return whole ? 0 : 255;
}
// The registered form: the body of its layouts and value types, one for both
// memory classes.
template <class TOut, class TProg, class TUpd>
[[gnu::used]] int scatter_inverse(TOut& out, TOut const& data, TProg const& program, TUpd const& updates, Tensor const& rowlen_t) {
  return scatter_inverse_v<trisk::value_tensor_t<TOut>, trisk::value_tensor_t<TProg>, trisk::value_tensor_t<TUpd>>(
      out, data, program, updates, rowlen_t);
}

namespace {

// The steps of a ScatterNDInverse_Add: every row inside the output and the
// data, every list entry an update row, the list consumed exactly.
bool steps_fit(int32_t const* steps, uint64_t nsteps, int32_t const* list, uint64_t nlist, uint64_t rows,
               uint64_t upd_rows) {
  uint64_t cursor = 0, li = 0;
  for (uint64_t s = 0; s < nsteps; ++s) {
    const int64_t k = load_word(steps, s);
    const uint64_t adv = k < 0 ? uint64_t(-k) : 1;
    if (cursor + adv > rows) return false;
    cursor += adv;
    if (k < 0) continue;
    if (li + uint64_t(k) > nlist) return false;
    for (int64_t e = 0; e < k; ++e, ++li) {
      const int32_t r = load_word(list, li);
      if (r < 0 || uint64_t(r) >= upd_rows) return false;
    }
  }
  return li == nlist;
}

template <class E>
struct QuantAdd {
  bool plain;
  uint32_t scale_word, offset_word;
  int32_t ls;
  uint32_t mult;
  int32_t zd, zo;
  static constexpr int64_t hi = sizeof(E) == 1 ? 255 : 65535;

  void copy(E* out, E const* in, uint64_t n) const {
    if (n == 0) return;
    if (plain) {
      vmemcpy_h(out, in, static_cast<int32_t>(n * sizeof(E)));
    } else if constexpr (sizeof(E) == 1) {
      requantize_flat_u8(out, in, static_cast<int32_t>(n), scale_word, offset_word);
    } else {
      requantize_flat_u16(out, in, static_cast<int32_t>(n * 2), scale_word, offset_word);
    }
  }
  // ((S << ls) * M + 2^30) >> 31, saturated, S below 2^32.
  int64_t scale(uint64_t s) const {
    const uint64_t p = s * mult;  // below 2^63
    if (ls >= 31) {
      const int sh = ls - 31;
      return sh >= 32 || p > (uint64_t(INT32_MAX) >> sh) ? INT32_MAX : int64_t(p << sh);
    }
    const int sh = 31 - ls;
    return std::min<int64_t>(int64_t((p + (uint64_t{1} << (sh - 1))) >> sh), INT32_MAX);
  }
  // floor((k + 1) z_d M / 2^(31 - ls)), saturated to the 64-bit range.
  int64_t offset_term(int64_t k) const {
    int64_t a, p;
    if (__builtin_mul_overflow(k + 1, int64_t{zd}, &a) || __builtin_mul_overflow(a, int64_t{mult}, &p))
      return (a >= 0) ? INT64_MAX / 4 : INT64_MIN / 4;
    if (ls >= 31) {
      const int sh = ls - 31;
      return sh >= 62 || p > (INT64_MAX >> sh) / 4 || p < (INT64_MIN >> sh) / 4
                 ? (p >= 0 ? INT64_MAX / 4 : INT64_MIN / 4)
                 : p * (int64_t{1} << sh);
    }
    const int sh = 31 - ls;
    return p >= 0 ? p >> sh : -((-p + (int64_t{1} << sh) - 1) >> sh);
  }
  void add_row(E* out, E const* d, E const* u, int32_t const* list, uint64_t k, uint64_t rowlen) const {
    const int64_t base = int64_t{zo} - offset_term(int64_t(k));
    for (uint64_t j = 0; j < rowlen; ++j) {
      uint64_t s = d[j];
      for (uint64_t e = 0; e < k; ++e)
        s = std::min<uint64_t>(s + u[uint64_t(load_word(list, e)) * rowlen + j], UINT32_MAX);
      const int64_t y = scale(s);
      int64_t r;
      if (__builtin_add_overflow(y, base, &r)) r = base > 0 ? INT64_MAX : INT64_MIN;
      out[j] = static_cast<E>(std::clamp<int64_t>(r, 0, hi));
    }
  }
};

struct HalfAdd {
  void copy(uint16_t* out, uint16_t const* in, uint64_t n) const {
    if (n != 0) vmemcpy_h(out, in, static_cast<int32_t>(n * 2));
  }
  // The sum in single precision, one rounding to float16.
  void add_row(uint16_t* out, uint16_t const* d, uint16_t const* u, int32_t const* list, uint64_t k,
               uint64_t rowlen) const {
    for (uint64_t j = 0; j < rowlen; ++j) {
      float s = Float16::from_bits(d[j]);
      for (uint64_t e = 0; e < k; ++e) s += Float16::from_bits(u[uint64_t(load_word(list, e)) * rowlen + j]);
      out[j] = Float16(s).bits();
    }
  }
};

template <class TOut, class TUpd, class Adder>
int inverse_add(TOut& out, TOut const& data, Int32Tensor const& list_t, Int32Tensor const& steps_t,
                Int32Tensor const& rowlen_t, TUpd const& updates, Adder const& adder) {
  using E = std::conditional_t<TOut::element_size == 1, uint8_t, uint16_t>;
  uint64_t rowlen = 0;
  if (rowlen_t.total_storage_elements() < 1 || data_of(rowlen_t) == nullptr ||
      !row_length(static_cast<float>(*static_cast<int32_t const*>(data_of(rowlen_t))), &rowlen)) {
    OPLOG_ERROR("ScatterNDInverse_Add without a row length");
    return 255;
  }
  auto* o = static_cast<E*>(out.raw_data());
  auto const* d = static_cast<E const*>(data_of(data));
  auto const* u = static_cast<E const*>(data_of(updates));
  auto const* list = static_cast<int32_t const*>(data_of(list_t));
  const uint64_t nlist = list == nullptr ? 0 : list_t.total_storage_elements();
  const uint64_t out_elems = out.raw_data() == nullptr ? 0 : out.total_storage_elements();
  const uint64_t data_elems = d == nullptr ? 0 : data.total_storage_elements();
  if (nlist == 1 && load_word(list, 0) == -1) {
    if (data_elems > out_elems || (data.total_storage_elements() != 0 && d == nullptr)) {
      OPLOG_ERROR("ScatterNDInverse_Add: data of %u elements into an output of %llu", data.total_storage_elements(),
                  static_cast<unsigned long long>(out_elems));
      return 255;
    }
    adder.copy(o, d, data_elems);
    return 0;
  }
  auto const* steps = static_cast<int32_t const*>(data_of(steps_t));
  const uint64_t nsteps = steps == nullptr ? 0 : steps_t.total_storage_elements();
  const uint64_t rows = rowlen == 0 ? UINT64_MAX : std::min(out_elems, data_elems) / rowlen;
  const uint64_t upd_rows = u == nullptr ? 0 : rowlen == 0 ? UINT64_MAX : updates.total_storage_elements() / rowlen;
  if (!steps_fit(steps, nsteps, list, nlist, rows, upd_rows)) {
    OPLOG_ERROR("ScatterNDInverse_Add: step counts and row list do not fit %llu rows and %llu update rows",
                static_cast<unsigned long long>(rows), static_cast<unsigned long long>(upd_rows));
    return 255;
  }
  uint64_t at = 0, li = 0;
  for (uint64_t s = 0; s < nsteps; ++s) {
    const int64_t k = load_word(steps, s);
    if (k < 0) {
      adder.copy(o + at, d + at, uint64_t(-k) * rowlen);
      at += uint64_t(-k) * rowlen;
    } else {
      adder.add_row(o + at, d + at, u, list + li, uint64_t(k), rowlen);
      li += uint64_t(k);
      at += rowlen;
    }
  }
  return 0;
}

}  // namespace

template <class TOut, class TData, class TUpd>
int scatternd_reduction_impl_v(TOut& out, TData const& data, Int32Tensor const& list, Int32Tensor const& steps,
                             Int32Tensor const& rowlen, TUpd const& updates) {
  using E = typename TOut::element_type;
  const float ratio = data.interface_scale() * out.interface_scale_recip();
  const int32_t zd = data.interface_offset(), zo = out.interface_offset();
  const auto m = trisk::ops_int::q31_encode(ratio);
  const QuantAdd<E> adder{zd == zo && ratio > 0.995f && ratio < 1.005f,
                          trisk::encode_multiplier_word(ratio, 6, 119),
                          (static_cast<uint32_t>(zo) << 16) | (static_cast<uint32_t>(zd) & 0xFFFFu),
                          m.s,
                          m.q,
                          zd,
                          zo};
  return inverse_add(out, data, list, steps, rowlen, updates, adder);
}
template <class TOut, class TData, class TUpd>
[[gnu::used]] int scatternd_reduction_impl(TOut& out, TData const& data, Int32Tensor const& list, Int32Tensor const& steps,
                             Int32Tensor const& rowlen, TUpd const& updates) {
  return scatternd_reduction_impl_v<trisk::value_tensor_t<TOut>, trisk::value_tensor_t<TData>,
                                    trisk::value_tensor_t<TUpd>>(out, data, list, steps, rowlen, updates);
}

template <class TOut, class TData, class TUpd>
int scatternd_reduction_fp16_sarn_impl_v(TOut& out, TData const& data, Int32Tensor const& list, Int32Tensor const& steps,
                                       Int32Tensor const& rowlen, TUpd const& updates) {
  return inverse_add(out, data, list, steps, rowlen, updates, HalfAdd{});
}
template <class TOut, class TData, class TUpd>
[[gnu::used]] int scatternd_reduction_fp16_sarn_impl(TOut& out, TData const& data, Int32Tensor const& list, Int32Tensor const& steps,
                                       Int32Tensor const& rowlen, TUpd const& updates) {
  return scatternd_reduction_fp16_sarn_impl_v<trisk::value_tensor_t<TOut>, trisk::value_tensor_t<TData>,
                                              trisk::value_tensor_t<TUpd>>(out, data, list, steps, rowlen, updates);
}

template int scatter_inverse(QuantUint8Tensor&, QuantUint8Tensor const&, Int32Tensor const&, QuantUint8Tensor const&,
                             Tensor const&);
template int scatter_inverse(QuantUint16Tensor&, QuantUint16Tensor const&, Int32Tensor const&, QuantUint16Tensor const&,
                             Tensor const&);
template int scatternd_reduction_impl(QuantUint8Tensor&, QuantUint8Tensor const&, Int32Tensor const&,
                                      Int32Tensor const&, Int32Tensor const&, QuantUint8Tensor const&);
template int scatternd_reduction_impl(QuantUint16Tensor&, QuantUint16Tensor const&, Int32Tensor const&,
                                      Int32Tensor const&, Int32Tensor const&, QuantUint16Tensor const&);
template int scatternd_reduction_fp16_sarn_impl(PlainFloat16Tensor&, PlainFloat16Tensor const&, Int32Tensor const&,
                                                Int32Tensor const&, Int32Tensor const&, PlainFloat16Tensor const&);

namespace {

using B = QuantUint8Tensor;
using BT = QuantUint8Tensor_TCM;
using H = QuantUint16Tensor;
using HT = QuantUint16Tensor_TCM;
using E = PlainFloat16Tensor;
using ET = PlainFloat16Tensor_TCM;
using I = Int32Tensor;
using IT = Int32Tensor_TCM;

// Operands in signature order: output, data, program, updates. Each VTCM
// tag has an instance of its own type (the same code).
template <class O, class P, class U>
using inv = trisk::op_impl<"q::ScatterInverse", "", trisk::TypicalOp<&scatter_inverse<O, P, U>, 0x4>>;
template <class O, class U>
using radd = trisk::op_impl<"q::ScatterNDInverse_Add", "", trisk::TypicalOp<&scatternd_reduction_impl<O, O, U>, 0x4>>;
template <class O, class U>
using hadd =
    trisk::op_impl<"q::ScatterNDInverse_Add", "", trisk::TypicalOp<&scatternd_reduction_fp16_sarn_impl<O, O, U>, 0x4>>;

}  // namespace

ZP_REGISTER_OPS(inv<B, I, B>, inv<BT, I, BT>, inv<BT, IT, BT>, inv<BT, I, B>, inv<BT, IT, B>, inv<B, I, BT>,
                inv<I, I, I>, inv<IT, I, IT>, inv<H, I, H>, inv<HT, I, HT>, inv<HT, IT, HT>, inv<HT, I, H>,
                inv<HT, IT, H>, inv<H, I, HT>, radd<BT, B>, radd<B, BT>, radd<BT, BT>, radd<B, B>, radd<HT, H>,
                radd<H, HT>, radd<HT, HT>, radd<H, H>, hadd<ET, ET>, hadd<E, E>, hadd<ET, E>, hadd<E, ET>);
