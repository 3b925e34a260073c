// Reductions of unsigned quantized tensors over a reduction parameter vector:
// Sum and Mean hand the work to the reduce-sum kernels with one scale word;
// Min and Max fold the raw codes (a monotonic quantization keeps their order);
// the raw-code sum into Int32; the channel maximum transposed to flat.
#include "ops/reduce/reduce_opt.h"

#include <emmintrin.h>
#include <sys/types.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>

#include "engine/graph/ops/op_registration.h"
#include "kernels/include/reduce_sum.h"
#include "ops/common/crouton_grid.h"
#include "ops/common/op_util.h"
#include "ops/reduce/reduce.h"
#include "ops/common/signature_text.h"
#include "kernels/include/multiplier_word.h"

namespace trisk::reduce_opt {

// Packs ratio r and a pre-shift into the word the kernels take as scale, with P the number of
// elements summed into one output. P = 12 has 28 leading zeros, so head is 19. P = 0 is counted as
// 32 zeros because __builtin_clz(0) is undefined, which gives 23.
uint32_t scale_word(float r, uint32_t P, ScaleRule rule) {
  // clz(P) - 9 keeps the sums' headroom; from P = 2^23 on it would turn
  // negative, and a negative pre-shift has no meaning: 0.
  const int32_t head = std::max((P == 0 ? 32 : __builtin_clz(P)) - 9, 0);
  // Flat4d and flat5d share the same last argument; the depth rule alone takes the other one, so a
  // new ScaleRule value would fall in with the flat ones.
  return encode_multiplier_word(r, head, rule == ScaleRule::depth ? 95 : 103);
}

namespace {
// Constant factor that sum_ratio applies last. Read as an IEEE single the bits are 1 - 2^-15, so
// every sum or mean ratio comes out slightly smaller than the exact quotient. The memcpy gives
// exactly this bit pattern without an aliasing cast.
float adj() {
  const uint32_t bits = 0x3F7FFE00;
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}
}  // namespace

// Ratio from summed input codes to output codes. For a mean, n is divided out here, so the kernels
// can sum in both cases. With s_in 0.5, inv_out 4 and n 8, a mean gives 0.0625 * 4 = 0.25 before
// adj(), and a sum gives 2. The order of the float steps is part of the result, since regrouping
// them can change the last bit.
float sum_ratio(float s_in, float inv_out, bool mean, float n) {
  const float a = mean ? s_in / n : s_in;
  const float r = a * inv_out;
  return r * adj();
}
// Same derivation as sum_ratio but without the adj() factor, so the two are not interchangeable
// even when depth equals n. With s_in 0.5, inv_out 4 and depth 4, a mean gives 0.5.
float depth_ratio(float s_in, float inv_out, bool mean, float depth) {
  const float a = mean ? s_in / depth : s_in;
  return a * inv_out;
}

}  // namespace trisk::reduce_opt

namespace {

// Prefix of the log lines written here; it is passed for the %s at the start of each format and to
// the parameter-vector readers.
constexpr char kLogFile[] = "reduce_opt";

// Unaligned forms, because the folds start at arbitrary element offsets inside a tensor, such as
// row + j, where 16-byte alignment is not assured.
inline __m128i load16(void const* p) { return _mm_loadu_si128(static_cast<__m128i const*>(p)); }
inline void store16(void* p, __m128i v) { _mm_storeu_si128(static_cast<__m128i*>(p), v); }

using trisk::ops_int::CroutonGrid;
using trisk::ops_int::dims4;
using trisk::ops_int::dims_of;
using trisk::ops_int::zd;
using trisk::reduce_detail::ReduceVector;
using trisk::reduce_opt::offsets_word;
using trisk::reduce_opt::scale_word;
using trisk::reduce_opt::ScaleRule;

// Indirect layouts reach their data through a table of block pointers, flat ones through one
// contiguous buffer. reduce_sum_opt branches on this at compile time, so each instance contains a
// single path.
template <class T>
constexpr bool is_crouton_v = T::layout::is_indirect;

// "ConcreteTensor<Tdefs::X>" of a tensor type.
template <class T>
std::string_view type_text() {
  std::string_view s = T::code_to_type_name();
  return s.substr(s.find(' ') + 1);
}

template <class Out, class In, bool MEAN>
void log_signature(Out const& out, In const& in) {
  // Leaves before any extents are gathered; the message itself is logged at level 11.
  if (zeltodsp_log_level() <= 10) return;
  const dims4 e = dims_of(in), o = dims_of(out);
  using trisk::ops_int::tensor_type_text;
  char const* sig = trisk::ops_int::joined_text<
      "int reduce_sum_opt(OutType &, const InType &, const Int32Tensor &, const Tensor &) [OutType = ",
      tensor_type_text<Out>, ", InType = ", tensor_type_text<In>, ", MEAN = ", trisk::ops_int::bool_text<MEAN>, "]">();
  zeltodsp_log(11, "%s:107:===> Reduce Sum execute... dims=%zdx%zdx%zdx%zd out=%zdx%zdx%zdx%zd (%s)\n", kLogFile,
               zd(e[0]), zd(e[1]), zd(e[2]), zd(e[3]), zd(o[0]), zd(o[1]), zd(o[2]), zd(o[3]), sig);
}

// The five extents of a tensor of rank up to 5 (missing ones 1).
void dims5(Tensor const& t, ssize_t* d) {
  // Extents stay left-aligned and the padding goes at the end: rank 4 with 2x3x4x5 becomes 2, 3,
  // 4, 5, 1. dims[i] is read just for i < n, so a lower rank does not read past its extents.
  auto [dims, n] = t.get_dims();
  for (unsigned i = 0; i < 5; ++i) d[i] = i < n ? static_cast<ssize_t>(dims[i]) : 1;
}

// Logs the refusal and nothing more; the caller has to return -1 itself. Any element size other
// than 1 gets the uint16 text.
template <class T>
void flat_unsupported(uint32_t reduction_case) {
  if constexpr (T::element_size == 1) {
    zeltodsp_log(0, "%s:145::ERROR:ReduceSum: reduction case %d in uint8 flat layout not yet supported and needs to be added!\n",
                 kLogFile, static_cast<int>(reduction_case));
  } else {
    zeltodsp_log(0, "%s:161::ERROR:ReduceSum: reduction case %d in uint16 flat layout not yet supported and needs to be added!\n",
                 kLogFile, static_cast<int>(reduction_case));
  }
}

// A reduced group of no elements has no mean and no scale word.
bool has_elements(ReduceVector const& v) {
  // A zero count would make the mean divide by n = 0, so callers run this test before they compute
  // the ratio. It looks at the reduced counts, not at the kept sizes.
  if (v.outer_reduction != 0 && v.inner_reduction != 0 && v.outermost_reductions != 0) return true;
  zeltodsp_log(0, "%s:%d::ERROR:ReduceSum over a reduced group without elements (%u x %u x %u)\n", kLogFile, __LINE__,
               v.outermost_reductions, v.outer_reduction, v.inner_reduction);
  return false;
}

// The output offset goes first and the input offset second; both travel to the kernels in one
// word.
template <class Out, class In>
uint32_t quant_offsets(Out const& out, In const& in) {
  return offsets_word(out.interface_offset(), in.interface_offset());
}

// Generic path through the Tensor base class, for inputs the block kernels do not take. It works
// from the axes tensor, which is why the callers carry axes along although their kernels use the
// parameter vector or the shape. The result code of reduce_impl is passed on unchanged.
template <bool MEAN>
int reference_fallback(Tensor& out, Tensor const& in, Tensor const& axes) {
  if (zeltodsp_log_level() > 0) zeltodsp_log(1, "%s:235:WARNING:Reduce Sum/Mean using reference code!\n", kLogFile);
  if constexpr (MEAN) {
    return reduce_impl<Tensor, Tensor, Mean_operation<float const>>(out, in, axes);
  } else {
    return reduce_impl<Tensor, Tensor, Sum_operation<float const>>(out, in, axes);
  }
}

// The output's extents for a crouton reduction case, or false when the case
// has no kernel.
bool case_dims(uint32_t c, dims4 e, dims4* o) {
  // e is a copy, so the caller's extents stay intact while the reduced axes are set to 1. Case 6
  // collapses two axes: {2, 16, 8, 32} becomes {2, 1, 1, 32}. On an unlisted case *o is left
  // unset, so it may be read only after a true result.
  switch (c) {
    case 1: e[0] = 1; break;
    case 2: e[1] = 1; break;
    case 4: e[2] = 1; break;
    case 6: e[1] = e[2] = 1; break;
    case 8: e[3] = 1; break;
    default: return false;
  }
  *o = e;
  return true;
}

template <class T>
uint8_t* const* table_cursor(void** entry) {
  // Views the block table as an array of byte-block pointers starting at the given entry. The
  // kernel steps through the pointers itself, so the entry has to be the first output block it
  // should write.
  return reinterpret_cast<uint8_t* const*>(entry);
}

// Sum or mean over block tables. The order of the checks matters: parameters first, then the cases
// that go to the reference code, then the shape and emptiness tests, and the scale and kernel
// last. Returns 0 on success, -1 after a refusal, or whatever the reference reduction returns.
template <class Out, class In, bool MEAN>
int sum_crouton(Out& out, In const& in, Int32Tensor const& params, Tensor const& axes) {
  // has_elements also tests outermost_reductions, which is not filled from the words on this path;
  // it must start out nonzero here or every crouton reduction would be refused.
  ReduceVector v{0, 0, 0, 0, 0, 0, 1};
  // The crouton ops read words 1, 3 and 5 only.
  int32_t const* words = trisk::reduce_detail::vector_words(params, 6, kLogFile, "ReduceSum");
  // A null result ends the op before any tensor data is touched.
  if (words == nullptr) return -1;
  v.outer_reduction = static_cast<uint32_t>(words[1]);
  v.inner_reduction = static_cast<uint32_t>(words[3]);
  v.reduction_case = static_cast<uint32_t>(words[5]);
  const dims4 e = dims_of(in);
  dims4 want;
  const CroutonGrid<In> ig(in);
  const CroutonGrid<Out> og(out);
  // Cases without a kernel, and tensors that do not start at a block
  // origin, take the reference reduction.
  if (!case_dims(v.reduction_case, e, &want) || !ig.starts_at_block_origin() || !og.starts_at_block_origin())
    return reference_fallback<MEAN>(out, in, axes);
  // The descriptor is built from the input's extents, and the kernels learn of the output just its
  // table, row blocks and depth blocks. A wrong output shape has to be caught here, as nothing
  // later compares the two.
  if (dims_of(out) != want || !trisk::ops_int::storage_covers_dims(out) || !trisk::ops_int::storage_covers_dims(in)) {
    const dims4 o = dims_of(out);
    zeltodsp_log(0, "%s:%d::ERROR:ReduceSum case %u: output %ux%ux%ux%u is not the reduced shape %ux%ux%ux%u\n",
                 kLogFile, __LINE__, v.reduction_case, o[0], o[1], o[2], o[3], want[0], want[1], want[2], want[3]);
    return -1;
  }
  // Comes before the empty-input test, so a reduced group of zero elements is reported as an error
  // and does not pass as an empty success.
  if (!has_elements(v)) return -1;
  // An input with a zero extent succeeds without a kernel call, and nothing is written to the
  // output.
  if (e[0] == 0 || e[1] == 0 || e[2] == 0 || e[3] == 0) return 0;
  // The product is formed in float, so it does not wrap the way the 32-bit integer product handed
  // to scale_word below can. Each count passes through int32_t first, so a word of 2^31 or more
  // would convert as a negative number.
  const float n = static_cast<float>(static_cast<int32_t>(v.outer_reduction)) *
                  static_cast<float>(static_cast<int32_t>(v.inner_reduction));
  const uint32_t scale = scale_word(trisk::reduce_opt::sum_ratio(in.interface_scale(), out.interface_scale_recip(), MEAN, n),
                                    v.outer_reduction * v.inner_reduction, ScaleRule::flat4d);
  const uint32_t offsets = quant_offsets(out, in);
  // Known at compile time; it selects between the u8 and u16 kernels of each case.
  constexpr bool k8 = In::element_size == 1;
  // Block counts of the output's own table, used by the kernels to step from one block row to the
  // next.
  const int32_t ors = static_cast<int32_t>(og.row_blocks), ocs = static_cast<int32_t>(og.depth_blocks);
  // Reducing over batches needs all batches in a single call, so this case stays out of the
  // per-batch loop below. The descriptor describes batch 0, and per_batch lets the kernel reach
  // the tables of the following ones.
  if (v.reduction_case == 1) {
    const CroutonBatchDesc d = ig.desc(0, e[2], e[1], e[3]);
    auto* o = table_cursor<Out>(og.entry(0, 0, 0, 0));
    const int32_t per_batch = static_cast<int32_t>(ig.per_batch);
    if constexpr (k8) {
      sarn_reduce_sum_u8_case_1(o, &d, static_cast<int32_t>(e[0]), ors, ocs, per_batch, offsets, scale);
    } else {
      sarn_reduce_sum_u16_case_1(o, &d, static_cast<int32_t>(e[0]), ors, ocs, per_batch, offsets, scale);
    }
    return 0;
  }
  using KernelFn = void (*)(uint8_t* const*, const CroutonBatchDesc*, int32_t, int32_t, int32_t, uint32_t, uint32_t);
  // All the remaining kernels share one signature, so the case and the element size pick a pointer
  // and the loop below is written once.
  KernelFn k = nullptr;
  switch (v.reduction_case) {
    case 2: k = k8 ? &sarn_reduce_sum_u8_case_2 : &sarn_reduce_sum_u16_case_2; break;
    case 4: k = k8 ? &sarn_reduce_sum_u8_case_4 : &sarn_reduce_sum_u16_case_4; break;
    case 6: k = k8 ? &sarn_reduce_sum_u8_case_6 : &sarn_reduce_sum_u16_case_6; break;
    // Stands for case 8: case_dims admitted just 1, 2, 4, 6 and 8, and case 1 has returned
    // already. A case added to case_dims needs its own label here, or it would run the depth
    // kernel.
    default: k = k8 ? &sarn_reduce_sum_u8_case_8 : &sarn_reduce_sum_u16_case_8; break;
  }
  // One batch element per call: the tables' own strides between batches.
  for (unsigned b = 0; b < e[0]; ++b) {
    // The descriptor and the output cursor both move to batch b, while the count argument in the
    // call stays 1.
    const CroutonBatchDesc d = ig.desc(b, e[2], e[1], e[3]);
    k(table_cursor<Out>(og.entry(b, 0, 0, 0)), &d, 1, ors, ocs, offsets, scale);
  }
  return 0;
}

}  // namespace

// Entry point of the 4-D Sum and Mean ops. Crouton types go to sum_crouton; flat types are
// described by a vector of outer, reduced, middle, reduced and inner sizes and go to one of two
// kernels, depending on which end of that vector is 1.
template <class OutType, class InType, bool MEAN>
int reduce_sum_opt(OutType& out, InType const& in, Int32Tensor const& params, Tensor const& axes) {
  log_signature<OutType, InType, MEAN>(out, in);
  if constexpr (is_crouton_v<InType>) {
    return sum_crouton<OutType, InType, MEAN>(out, in, params, axes);
  } else {
    ReduceVector v;
    // Fills v from six words; a failure returns before the output is touched.
    if (!trisk::reduce_detail::read_vector(params, 6, &out, &in, kLogFile, "ReduceSum", &v)) return -1;
    // One of the two ends has to be 1, since neither flat kernel takes both sizes. Outer 2 with
    // inner 1 uses the buffered kernel, outer 1 with inner 5 the plain one, and outer 2 with inner
    // 5 is refused here.
    if (v.inner_size != 1 && v.outer_size != 1) {
      flat_unsupported<InType>(v.reduction_case);
      return -1;
    }
    if (!has_elements(v)) return -1;
    // Number of elements behind one output, as a float, and used as divisor just when MEAN is set.
    // The same count as a 32-bit integer goes to scale_word, where it sets the pre-shift.
    const float n = static_cast<float>(static_cast<int32_t>(v.outer_reduction)) *
                    static_cast<float>(static_cast<int32_t>(v.inner_reduction));
    const uint32_t scale =
        scale_word(trisk::reduce_opt::sum_ratio(in.interface_scale(), out.interface_scale_recip(), MEAN, n),
                   v.outer_reduction * v.inner_reduction, ScaleRule::flat4d);
    const uint32_t offsets = quant_offsets(out, in);
    // The numbering follows the order of the size words; the kernels take them as signed 32-bit
    // values.
    const int32_t w0 = int32_t(v.outer_size), w1 = int32_t(v.outer_reduction), w2 = int32_t(v.middle_size),
                  w3 = int32_t(v.inner_reduction), w4 = int32_t(v.inner_size);
    // With an inner size of 1 the reduced run is contiguous in memory. This kernel takes the outer
    // size w0 and no inner size; when both ends are 1 this branch wins.
    if (v.inner_size == 1) {
      if constexpr (InType::element_size == 1) {
        sarn_reduce_sum_u8_requant_buffered(&out, &in, w0, w1, w2, w3, offsets, scale);
      } else {
        sarn_reduce_sum_u16_requant_buffered(&out, &in, w0, w1, w2, w3, offsets, scale);
      }
    } else if constexpr (InType::element_size == 1) {
      // The literal 1 is the outer size. It holds because inner_size is not 1 in this branch and
      // the test above refused every other outer size beside it.
      sarn_reduce_sum_u8_requant(&out, &in, 1, w1, w2, w3, w4, offsets, scale);
    } else {
      sarn_reduce_sum_u16_requant(&out, &in, 1, w1, w2, w3, w4, offsets, scale);
    }
    return 0;
  }
}

// Differs from reduce_sum_opt by a further reduced group in front of the outer size, read as a
// seventh word. The axes tensor is unnamed because this path has no reference fallback.
template <class OutType, class InType, bool MEAN>
int reduce_sum_5D_opt(OutType& out, InType const& in, Int32Tensor const& params, Tensor const&) {
  // Keeps the extent gathering out of normal runs; the two messages are the sole use of the
  // arrays.
  if (zeltodsp_log_level() > 10) {
    ssize_t i[5], o[5];
    dims5(in, i);
    dims5(out, o);
    zeltodsp_log(11, "%s:247:reduce_sum_5D_opt execute... in_dims=%zdx%zdx%zdx%zdx%zd\n", kLogFile, i[0], i[1], i[2],
                 i[3], i[4]);
    zeltodsp_log(11, "%s:249:reduce_sum_5D_opt execute... out_dims=%zdx%zdx%zdx%zdx%zd\n", kLogFile, o[0], o[1], o[2],
                 o[3], o[4]);
  }
  ReduceVector v;
  if (!trisk::reduce_detail::read_vector(params, 7, &out, &in, kLogFile, "ReduceSum", &v)) return -1;
  // Three factors here, against two in the 4-D ops. The integer product P below has to use the
  // same three, or the pre-shift would be chosen for a different count than the divisor.
  const float n = static_cast<float>(static_cast<int32_t>(v.outer_reduction)) *
                  static_cast<float>(static_cast<int32_t>(v.inner_reduction)) *
                  static_cast<float>(static_cast<int32_t>(v.outermost_reductions));
  // The value printed as adj is the mean's divisor, or 1 for a sum; it is not the factor returned
  // by adj().
  if (zeltodsp_log_level() > 10)
    zeltodsp_log(11, "%s:265:adj is %f, outer_reduction %d, inner_reduction %d, outermost_reductions %d\n", kLogFile,
                 static_cast<double>(MEAN ? n : 1.0f), int(v.outer_reduction), int(v.inner_reduction),
                 int(v.outermost_reductions));
  // The plain 5-D kernel has no outermost group: such vectors are refused.
  if (v.inner_size != 1 && v.outermost_reductions != 1) {
    // Unlike the 4-D op, an outer size above 1 beside an inner size above 1 is accepted, because
    // the plain kernel here takes w0. The refusal depends on the outermost group alone.
    flat_unsupported<InType>(v.reduction_case);
    return -1;
  }
  if (!has_elements(v)) return -1;
  // A 32-bit product that wraps modulo 2^32. It just decides the pre-shift: 2 * 3 * 4 = 24 has 27
  // leading zeros, which gives 18.
  const uint32_t P = v.outer_reduction * v.inner_reduction * v.outermost_reductions;
  const uint32_t scale = scale_word(
      trisk::reduce_opt::sum_ratio(in.interface_scale(), out.interface_scale_recip(), MEAN, n), P, ScaleRule::flat5d);
  const uint32_t offsets = quant_offsets(out, in);
  // w5 is skipped because word 5 holds the reduction case, which the kernels do not take.
  const int32_t w0 = int32_t(v.outer_size), w1 = int32_t(v.outer_reduction), w2 = int32_t(v.middle_size),
                w3 = int32_t(v.inner_reduction), w4 = int32_t(v.inner_size), w6 = int32_t(v.outermost_reductions);
  // The buffered kernel gets the outermost count w6 as its first size. The plain one has no
  // argument for it, which is sound because the test above let just w6 = 1 through.
  if (v.inner_size == 1) {
    if constexpr (InType::element_size == 1) {
      sarn_reduce_sum_u8_5d_requant_buffered(&out, &in, w6, w0, w1, w2, w3, offsets, scale);
    } else {
      sarn_reduce_sum_u16_5d_requant_buffered(&out, &in, w6, w0, w1, w2, w3, offsets, scale);
    }
  } else if constexpr (InType::element_size == 1) {
    sarn_reduce_sum_u8_5d_requant(&out, &in, w0, w1, w2, w3, w4, offsets, scale);
  } else {
    sarn_reduce_sum_u16_5d_requant(&out, &in, w0, w1, w2, w3, w4, offsets, scale);
  }
  return 0;
}

// Sums or averages the channels of a crouton input into a flat output with one byte per batch, row
// and column. The parameter vector is ignored: the reduced count is the input's own depth.
template <class OutType, class InType, bool MEAN>
int reducesum_depth_impl(OutType& out, InType const& in, Int32Tensor const&, Tensor const& axes) {
  const dims4 e = dims_of(in);
  // Doubles as the mean's divisor and as the element count that fixes the pre-shift.
  const uint32_t D = e[3];
  const uint32_t scale = scale_word(trisk::reduce_opt::depth_ratio(in.interface_scale(), out.interface_scale_recip(),
                                                                    MEAN, static_cast<float>(static_cast<int32_t>(D))),
                                    D, ScaleRule::depth);
  const CroutonGrid<InType> ig(in);
  // The kernel sums at most four channels; deeper inputs, and inputs that
  // do not start at a block origin, take the reference reduction.
  if (D > 4 || !ig.starts_at_block_origin()) return reference_fallback<MEAN>(out, in, axes);
  // With no batches the op succeeds at once, before the output shape is compared.
  if (e[0] == 0) return 0;
  const dims4 want = {e[0], e[1], e[2], 1};
  // Checked before the loop because the kernel writes through a bare pointer and learns the row
  // length just from e[2].
  if (dims_of(out) != want || !trisk::ops_int::storage_covers_dims(out) || !trisk::ops_int::storage_covers_dims(in)) {
    const dims4 o = dims_of(out);
    zeltodsp_log(0, "%s:%d::ERROR:ReduceSum over depth: output %ux%ux%ux%u is not %ux%ux%ux1\n", kLogFile, __LINE__,
                 o[0], o[1], o[2], o[3], e[0], e[1], e[2]);
    return -1;
  }
  // A depth of 0 passes the limit of four above, so it has to be refused here, before the scale
  // word computed from it is used.
  if (D == 0) {
    zeltodsp_log(0, "%s:%d::ERROR:ReduceSum over a depth of 0\n", kLogFile, __LINE__);
    return -1;
  }
  const uint32_t offsets = quant_offsets(out, in);
  auto* dst = static_cast<uint8_t*>(out.raw_data());
  // Bytes per batch in the output, whose depth is 1. For an input of 2x8x16x3 this is 128, so
  // batch 1 starts at dst + 128.
  const uint32_t plane = e[1] * e[2];
  for (unsigned b = 0; b < e[0]; ++b) {
    // The input goes block by block through a descriptor per batch, while the output advances
    // linearly by plane.
    const CroutonBatchDesc d = ig.desc(b, e[2], e[1], D);
    sarn_reducesum_depth_u8(dst + b * plane, &d, offsets, scale, static_cast<int32_t>(e[1]),
                            static_cast<int32_t>(e[2]));
  }
  return 0;
}

// Adds the raw uint8 codes into int32 with no offset and no scale, so the caller gets the plain
// total of the codes. Two loops share the work: contiguous runs are summed with the byte-sum
// instruction, other layouts are widened lane by lane.
template <class OutType, class InType>
int reduce_sum_qu8_to_i32_opt(OutType& out, InType const& in, Int32Tensor const& params) {
  ReduceVector v;
  // Five words suffice, as the reduction case plays no part here.
  if (!trisk::reduce_detail::read_vector(params, 5, &out, &in, kLogFile, "Sum.qu8.to.i32", &v)) return -1;
  // The limit is the largest count whose worst case still fits: 8421504 * 255 = 2147483520 is
  // below 2^31 - 1 = 2147483647, while one element more gives 2147483775. The product is taken in
  // 64 bits so that it cannot wrap before the comparison. This is a warning only; the sum is still
  // computed and wraps.
  if (uint64_t{v.outer_reduction} * v.inner_reduction > 8421504 && zeltodsp_log_level() > 0)
    zeltodsp_log(1, "%s:488:WARNING:The result of Sum.qu8.to.i32 might exceed the range of int32.\n", kLogFile);
  // Unsigned copies, so that sums and indices wrap in a defined way. They also keep the sizes
  // reachable below, where a vector named v hides the ReduceVector.
  const uint32_t w0 = v.outer_size, w1 = v.outer_reduction, w2 = v.middle_size, w3 = v.inner_reduction,
                 w4 = v.inner_size;
  auto const* src = static_cast<uint8_t const*>(in.storage_word());
  auto* dst = static_cast<int32_t*>(out.raw_data());
  const __m128i zero = _mm_setzero_si128();
  // With an inner size of 1 the w3 bytes to be added lie side by side, which is what the byte-sum
  // instruction needs.
  if (w4 == 1) {
    // 16 bytes per step into two 64-bit lanes; the sum wraps modulo 2^32.
    for (uint32_t a = 0; a < w0; ++a)
      for (uint32_t c = 0; c < w2; ++c) {
        // Collects the bytes left over at the end of each row; the vector holds the rest. Both
        // live across all w1 rows and are joined once per output element.
        uint32_t s = 0;
        __m128i v = zero;
        for (uint32_t i = 0; i < w1; ++i) {
          // Row-major position of run (a, i, c). With w1 = 2, w2 = 3 and w3 = 4, the run a = 1, i
          // = 0, c = 2 starts at ((1 * 2 + 0) * 3 + 2) * 4 = 32.
          uint8_t const* row = src + ((a * w1 + i) * w2 + c) * w3;
          uint32_t j = 0;
          // Two loads per pass. Taking absolute differences against zero adds eight bytes into
          // each 64-bit lane, at most 8 * 255 = 2040 per load, so the lanes do not overflow in
          // practice. A run of 70 bytes makes two passes and leaves 6 bytes to the scalar loop.
          for (; j + 32 <= w3; j += 32) {
            v = _mm_add_epi64(v, _mm_sad_epu8(load16(row + j), zero));
            v = _mm_add_epi64(v, _mm_sad_epu8(load16(row + j + 16), zero));
          }
          for (; j < w3; ++j) s += row[j];
        }
        // Takes the low 32 bits of both lanes. Dropping the upper halves agrees with arithmetic
        // modulo 2^32, so the result matches a scalar 32-bit sum.
        s += static_cast<uint32_t>(_mm_cvtsi128_si32(v)) + static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(v, 8)));
        dst[a * w2 + c] = static_cast<int32_t>(s);
      }
    return 0;
  }
  // Every outer slice; 16 values of k per pass in four 32-bit accumulators,
  // the tail lane by lane.
  for (uint32_t a = 0; a < w0; ++a)
    for (uint32_t c = 0; c < w2; ++c) {
      // First of the w4 output values for this (a, c); k indexes them directly.
      int32_t* o = dst + (a * w2 + c) * w4;
      uint32_t k0 = 0;
      for (; k0 + 16 <= w4; k0 += 16) {
        __m128i s0 = zero, s1 = zero, s2 = zero, s3 = zero;
        // The four accumulators stay in registers over all reduced positions and are stored once,
        // so the output does not have to be cleared beforehand.
        for (uint32_t i = 0; i < w1; ++i)
          for (uint32_t j = 0; j < w3; ++j) {
            const __m128i x = load16(src + ((((a * w1 + i) * w2 + c) * w3 + j) * w4) + k0);
            // Interleaving with zero widens unsigned bytes to 16 bits and then to 32 bits. The
            // order low-low, low-high, high-low, high-high keeps k ascending, so s0 holds k0 to k0
            // + 3 and s3 holds k0 + 12 to k0 + 15.
            const __m128i lo = _mm_unpacklo_epi8(x, zero), hi = _mm_unpackhi_epi8(x, zero);
            s0 = _mm_add_epi32(s0, _mm_unpacklo_epi16(lo, zero));
            s1 = _mm_add_epi32(s1, _mm_unpackhi_epi16(lo, zero));
            s2 = _mm_add_epi32(s2, _mm_unpacklo_epi16(hi, zero));
            s3 = _mm_add_epi32(s3, _mm_unpackhi_epi16(hi, zero));
          }
        // Offsets count int32 values, four to a store.
        store16(o + k0, s0);
        store16(o + k0 + 4, s1);
        store16(o + k0 + 8, s2);
        store16(o + k0 + 12, s3);
      }
      // Handles what is left beyond a multiple of 16: with w4 = 20 it covers k = 16 to 19, and
      // below 16 it does all the work.
      for (uint32_t k = k0; k < w4; ++k) {
        uint32_t s = 0;
        for (uint32_t i = 0; i < w1; ++i)
          for (uint32_t j = 0; j < w3; ++j) s += src[((((a * w1 + i) * w2 + c) * w3 + j) * w4) + k];
        o[k] = static_cast<int32_t>(s);
      }
    }
  return 0;
}

namespace {

// The lane-wise min or max of 16 bytes of codes of S.
template <class F, class S>
inline __m128i vfold(__m128i a, __m128i b) {
  // Codes of 1 and 2 bytes compare as unsigned, 4-byte ones as signed. For 16 bits with a = 5 and
  // b = 9, the max is 5 + (9 - 5) = 9, and the min is 5 - 0 = 5 because 5 - 9 saturates at 0.
  if constexpr (sizeof(S) == 1) {
    return F::is_max ? _mm_max_epu8(a, b) : _mm_min_epu8(a, b);
  } else if constexpr (sizeof(S) == 2) {
    // SSE2 forms, so that every instruction set the image is built for runs
    // the same code: a + (b - a saturated at 0) is the larger, a - (a - b
    // saturated) the smaller.
    return F::is_max ? _mm_add_epi16(a, _mm_subs_epu16(b, a)) : _mm_sub_epi16(a, _mm_subs_epu16(a, b));
  } else {
    // Builds a mask of the lanes where a wins and takes b in the others. On a tie b is taken,
    // which has the same value.
    const __m128i a_wins = F::is_max ? _mm_cmpgt_epi32(a, b) : _mm_cmplt_epi32(a, b);
    return _mm_or_si128(_mm_and_si128(a_wins, a), _mm_andnot_si128(a_wins, b));
  }
}
// Fills every lane with F::identity, narrowed to the lane width. Folding it with a code must give
// that code back, because the folds start from it and untouched lanes are folded in at the end.
template <class F, class S>
inline __m128i videntity() {
  if constexpr (sizeof(S) == 1) {
    return _mm_set1_epi8(static_cast<char>(F::identity));
  } else if constexpr (sizeof(S) == 2) {
    return _mm_set1_epi16(static_cast<short>(F::identity));
  } else {
    return _mm_set1_epi32(static_cast<int>(F::identity));
  }
}

// The fold of in[o][a][i][c][j] over o < R, i < A, j < B (the run of B
// codes contiguous) for each (a, c), into out[a][c]: 16 bytes per step, the
// run's tail lane by lane, then the lanes folded together.
template <class F, class E, class S>
void fold_inner(S* out, S const* in, uint32_t R, uint32_t O, uint32_t A, uint32_t M, uint32_t B) {
  // Codes per vector: 16 for bytes, 8 for 16-bit codes, 4 for 32-bit ones.
  constexpr uint32_t L = 16 / sizeof(S);
  // Elements in one outermost slice, and so the distance between the same position in slices o and
  // o + 1.
  const uint32_t outer = O * A * M * B;
  for (uint32_t a = 0; a < O; ++a)
    for (uint32_t c = 0; c < M; ++c) {
      // Scalar tails go into acc and whole vectors into v0 and v1, all starting at the identity.
      // If R, A or B is 0 the output is therefore the identity.
      E acc = F::identity;
      __m128i v0 = videntity<F, S>(), v1 = v0;
      for (uint32_t o = 0; o < R; ++o)
        for (uint32_t i = 0; i < A; ++i) {
          // Start of the contiguous run for (o, a, i, c). The 4-D caller passes R = 1, so the
          // first term is then 0.
          S const* row = in + o * outer + ((a * A + i) * M + c) * B;
          uint32_t j = 0;
          // Two independent accumulators take 2 * L codes per pass. For 16-bit codes with B = 35
          // that is two passes of 16 and three codes in the scalar loop.
          for (; j + 2 * L <= B; j += 2 * L) {
            v0 = vfold<F, S>(v0, load16(row + j));
            v1 = vfold<F, S>(v1, load16(row + j + L));
          }
          for (; j < B; ++j) acc = F::op(acc, static_cast<E>(row[j]));
        }
      // The lanes are folded one by one into acc. When the run was shorter than 2 * L they still
      // hold the identity and leave acc unchanged.
      alignas(16) S lanes[L];
      store16(lanes, vfold<F, S>(v0, v1));
      for (uint32_t l = 0; l < L; ++l) acc = F::op(acc, static_cast<E>(lanes[l]));
      out[a * M + c] = static_cast<S>(acc);
    }
}

// The fold of in[o][a][i][c][j][k] over o, i and j for each (a, c, k): 64
// bytes of k lanes held in registers over all the rows, the tail lane by lane.
template <class F, class E, class S>
void fold_outer(S* out, S const* in, uint32_t R, uint32_t O, uint32_t A, uint32_t M, uint32_t B, uint32_t I) {
  constexpr uint32_t L = 16 / sizeof(S);
  // The slice stride is 64 bits wide, so o * outer in row_of is computed in 64 bits as well.
  const uint64_t outer = uint64_t{O} * A * M * B * I;
  for (uint32_t a = 0; a < O; ++a)
    for (uint32_t c = 0; c < M; ++c) {
      S* dst = out + (a * M + c) * I;
      auto row_of = [&](uint32_t o, uint32_t i, uint32_t j) { return in + o * outer + (((a * A + i) * M + c) * B + j) * I; };
      uint32_t k = 0;
      // Handles 64 bytes of the kept inner axis per pass. With byte codes and I = 100, one pass
      // covers k = 0 to 63 and the tail below covers the other 36.
      for (; k + 4 * L <= I; k += 4 * L) {
        __m128i v0 = videntity<F, S>(), v1 = v0, v2 = v0, v3 = v0;
        for (uint32_t o = 0; o < R; ++o)
          for (uint32_t i = 0; i < A; ++i)
            for (uint32_t j = 0; j < B; ++j) {
              S const* p = row_of(o, i, j) + k;
              v0 = vfold<F, S>(v0, load16(p));
              v1 = vfold<F, S>(v1, load16(p + L));
              v2 = vfold<F, S>(v2, load16(p + 2 * L));
              v3 = vfold<F, S>(v3, load16(p + 3 * L));
            }
        // Each strip is written once, after all its rows have been folded.
        store16(dst + k, v0);
        store16(dst + k + L, v1);
        store16(dst + k + 2 * L, v2);
        store16(dst + k + 3 * L, v3);
      }
      // The tail is accumulated directly in the output, so it has to be seeded first; otherwise
      // the fold would take in whatever the buffer held.
      for (uint32_t kk = k; kk < I; ++kk) dst[kk] = static_cast<S>(F::identity);
      if (k < I) {
        for (uint32_t o = 0; o < R; ++o)
          for (uint32_t i = 0; i < A; ++i)
            for (uint32_t j = 0; j < B; ++j) {
              S const* p = row_of(o, i, j);
              // The inner loop runs along k, so each row is read in memory order. The fold is done
              // in E and narrowed back to the stored type.
              for (uint32_t kk = k; kk < I; ++kk)
                dst[kk] = static_cast<S>(F::op(static_cast<E>(dst[kk]), static_cast<E>(p[kk])));
            }
      }
    }
}

}  // namespace

// Min or max of a flat tensor. The codes are folded as stored, with no offset or scale applied, so
// an output code has the input's meaning only if both tensors share their quantization. The same T
// for input and output fixes the code type but not those parameters.
template <class F, class T, class E>
int reduce_minmax_opt(T& out, T const& in, Int32Tensor const& params) {
  ReduceVector v;
  // The five sizes are all that is needed; there is no outermost group, so the folds below get R =
  // 1.
  if (!trisk::reduce_detail::read_vector(params, 5, &out, &in, kLogFile, "reduce_minmax_opt", &v)) return -1;
  using S = typename T::element_type;
  auto const* src = static_cast<S const*>(in.storage_word());
  auto* dst = static_cast<S*>(out.raw_data());
  // An inner size of 1 makes the reduced run contiguous, which suits fold_inner. Otherwise
  // fold_outer keeps the inner axis in vector lanes and folds across rows. The storage type S is
  // deduced from the two pointers.
  if (v.inner_size == 1) {
    fold_inner<F, E>(dst, src, 1, v.outer_size, v.outer_reduction, v.middle_size, v.inner_reduction);
  } else {
    fold_outer<F, E>(dst, src, 1, v.outer_size, v.outer_reduction, v.middle_size, v.inner_reduction, v.inner_size);
  }
  return 0;
}

// As reduce_minmax_opt, but with the seventh word's outermost count passed to the folds as R. The
// sum kernels need separate 5-D versions for this, while here the same two folds serve both ranks.
template <class F, class T, class E>
int reduce_minmax_5D_opt(T& out, T const& in, Int32Tensor const& params, Tensor const&) {
  if (zeltodsp_log_level() > 10) {
    ssize_t i[5], o[5];
    dims5(in, i);
    dims5(out, o);
    zeltodsp_log(11, "%s:366:reduce_minmax_5D_opt execute... in_dims=%zdx%zdx%zdx%zdx%zd\n", kLogFile, i[0], i[1],
                 i[2], i[3], i[4]);
    zeltodsp_log(11, "%s:368:reduce_minmax_5D_opt execute... out_dims=%zdx%zdx%zdx%zdx%zd\n", kLogFile, o[0], o[1],
                 o[2], o[3], o[4]);
  }
  ReduceVector v;
  // Seven words are requested because the outermost count comes after the reduction case.
  if (!trisk::reduce_detail::read_vector(params, 7, &out, &in, kLogFile, "reduce_minmax_5D_opt", &v)) return -1;
  using S = typename T::element_type;
  auto const* src = static_cast<S const*>(in.storage_word());
  auto* dst = static_cast<S*>(out.raw_data());
  if (v.inner_size == 1) {
    fold_inner<F, E>(dst, src, v.outermost_reductions, v.outer_size, v.outer_reduction, v.middle_size,
                     v.inner_reduction);
  } else {
    fold_outer<F, E>(dst, src, v.outermost_reductions, v.outer_size, v.outer_reduction, v.middle_size,
                     v.inner_reduction, v.inner_size);
  }
  return 0;
}

// Min or max over the width or over the batches of a crouton tensor, writing a crouton of the same
// type. There is no reference fallback as there is for sums: an unsupported case, a wrong shape or
// an unaligned start ends in an error and -1.
template <class F, class T, class E>
int reduce_minmax_crouton_impl(T& out, T const& in, Int32Tensor const& params) {
  ReduceVector v{};
  // Only the reduction case is read.
  int32_t const* words = trisk::reduce_detail::vector_words(params, 6, kLogFile, "reduce_minmax_crouton");
  if (words == nullptr) return -1;
  // The sizes in the vector are not consulted; all extents come from the tensors themselves.
  v.reduction_case = static_cast<uint32_t>(words[5]);
  constexpr bool k8 = T::element_size == 1;
  const dims4 e = dims_of(in);
  const uint32_t c = v.reduction_case;
  // Cases 5 and 6 count as a width reduction when their additional axis, batch for 5 and height
  // for 6, already has extent 1. For instance case 6 on {2, 1, 16, 32} gives {2, 1, 1, 32}, just
  // as case 4 does.
  const bool width = c == 4 || (c == 5 && e[0] == 1) || (c == 6 && e[1] == 1);
  // Batch reduction exists for 8-bit codes alone; with 16-bit codes case 1 ends in the error
  // below.
  const bool batch = k8 && c == 1;
  if (!width && !batch) {
    if constexpr (k8) {
      zeltodsp_log(0, "%s:1397::ERROR:Reduction case %lu is unsupported for int8 croutons\n", kLogFile,
                   static_cast<unsigned long>(c));
    } else {
      zeltodsp_log(0, "%s:1403::ERROR:Reduction case %lu is unsupported for int16 croutons\n", kLogFile,
                   static_cast<unsigned long>(c));
    }
    return -1;
  }
  // The width result keeps the batches, rows and channels, the batch result everything but the
  // batches.
  const dims4 want = batch ? dims4{1, e[1], e[2], e[3]} : dims4{e[0], e[1], 1, e[3]};
  const CroutonGrid<T> ig(in), og(out);
  // Block alignment matters because the code below works from row and block starts, and it clears
  // or overwrites whole 256-byte rows and 2048-byte blocks of the output, including lanes outside
  // the shape.
  if (dims_of(out) != want || !trisk::ops_int::storage_covers_dims(out) || !trisk::ops_int::storage_covers_dims(in) ||
      !ig.starts_at_block_origin() || !og.starts_at_block_origin()) {
    const dims4 o = dims_of(out);
    zeltodsp_log(0, "%s:%d::ERROR:Reduction case %lu: output %ux%ux%ux%u is not the reduced shape %ux%ux%ux%u of block-aligned croutons\n",
                 kLogFile, __LINE__, static_cast<unsigned long>(c), o[0], o[1], o[2], o[3], want[0], want[1], want[2],
                 want[3]);
    return -1;
  }
  using S = typename T::element_type;
  // The offsets below rely on 8 columns per block for 8-bit codes and 4 for 16-bit ones; either
  // way a block row is 256 bytes.
  constexpr uint32_t cols = sarn::crouton_block_columns(T::element_size);
  // DB rounds the depth up to blocks of 32 channels: D = 40 gives 2.
  const uint32_t B = e[0], H = e[1], W = e[2], D = e[3], DB = (D + 31) / 32;
  auto blk = [](void** entry) { return static_cast<uint8_t*>(*entry); };
  // Turns a row, column and channel inside a block into a typed pointer, so the writes below need
  // not know how 16-bit column pairs interleave.
  auto lane = [](uint8_t* b, uint32_t r, uint32_t col, uint32_t k) -> S* {
    return reinterpret_cast<S*>(b + sarn::crouton_byte_offset(T::element_size, r, col, k));
  };
  // Each row and depth block is folded by itself: the input row is read across all width blocks,
  // and the result lands in column 0 of one output block.
  if (width) {
    for (uint32_t b = 0; b < B; ++b)
      for (uint32_t h = 0; h < H; ++h)
        for (uint32_t kb = 0; kb < DB; ++kb) {
          // The row's vectors folded lane by lane across the width blocks:
          // 8-bit one column's 32 channels (two 16-byte pieces) per column,
          // 16-bit a column pair's interleaved channels (eight pieces), the
          // pair's second column left out past the width.
          const uint32_t rowoff = (h % 8) * 256;
          alignas(16) S lanes[64];
          if constexpr (k8) {
            __m128i v0 = videntity<F, S>(), v1 = v0;
            for (uint32_t w = 0; w < W; ++w) {
              // Column w sits in its block at 32 bytes per column: w = 13 reads the second block
              // at rowoff + 160.
              uint8_t const* p = blk(ig.entry(b, h, w, kb * 32)) + rowoff + 32 * (w % 8);
              v0 = vfold<F, S>(v0, load16(p));
              v1 = vfold<F, S>(v1, load16(p + 16));
            }
            store16(lanes, v0);
            store16(lanes + 16, v1);
          } else {
            // Eight vectors hold a column pair: 2 columns * 32 channels * 2 bytes = 128 bytes.
            __m128i v[8];
            for (auto& x : v) x = videntity<F, S>();
            // In every 32-bit element the low half belongs to the pair's first column and the high
            // half to the second; this mask selects the second.
            const __m128i second = _mm_set1_epi32(static_cast<int>(0xFFFF0000u));
            for (uint32_t w = 0; w < W; w += 2) {
              // w moves by pairs, and a block holds two of them: w = 6 is in the second block and
              // starts 128 bytes into the row.
              uint8_t const* p = blk(ig.entry(b, h, w, kb * 32)) + rowoff + 128 * ((w % 4) / 2);
              const bool pair = w + 1 < W;
              for (unsigned i = 0; i < 8; ++i) {
                __m128i x = load16(p + 16 * i);
                // With an odd width the last pair has one real column. Its partner is replaced by
                // the identity, so whatever the padding holds cannot win the fold; with W = 5 this
                // happens at w = 4.
                if (!pair) x = _mm_or_si128(_mm_andnot_si128(second, x), _mm_and_si128(second, videntity<F, S>()));
                v[i] = vfold<F, S>(v[i], x);
              }
            }
            alignas(16) S both[64];
            for (unsigned i = 0; i < 8; ++i) store16(both + 8 * i, v[i]);
            // Joins the two columns of each pair: channel k comes from entries 2k and 2k + 1.
            for (unsigned k = 0; k < 32; ++k) lanes[k] = static_cast<S>(F::op(static_cast<E>(both[2 * k]), static_cast<E>(both[2 * k + 1])));
          }
          // The whole row of output column 0's block: column 0 holds the
          // fold of the valid channels, every other lane 0.
          uint8_t* ob = blk(og.entry(b, h, 0, kb * 32));
          // The clearing must come before the lane writes, as it covers column 0 too.
          std::memset(ob + rowoff, 0, 256);
          // For D = 40 the first depth block has 32 valid channels and the second 8.
          const uint32_t valid = std::min<uint32_t>(32, D - kb * 32);
          for (uint32_t k = 0; k < valid; ++k) *lane(ob, h % 8, 0, k) = lanes[k];
        }
    return 0;
  }
  // Batch path: whole output blocks, folded 16 bytes at a time; positions
  // past the width, height or depth are 0.
  const uint32_t RB = (H + 7) / 8, CB = (W + cols - 1) / cols;
  for (uint32_t rb = 0; rb < RB; ++rb)
    for (uint32_t cb = 0; cb < CB; ++cb)
      for (uint32_t kb = 0; kb < DB; ++kb) {
        // One whole block, 8 rows of 256 bytes. It is folded in this buffer and reaches the output
        // after the last batch.
        alignas(16) uint8_t acc[2048];
        for (uint32_t i = 0; i < 2048; i += 16) store16(acc + i, videntity<F, S>());
        // Padding bytes are folded along with the real ones, which is harmless because the masked
        // write below replaces them with 0.
        for (uint32_t b = 0; b < B; ++b) {
          // The grid is addressed by element position, so block indices are scaled back to the
          // block's first row, column and channel.
          uint8_t const* ib = blk(ig.entry(b, rb * 8, cb * cols, kb * 32));
          for (uint32_t i = 0; i < 2048; i += 16) store16(acc + i, vfold<F, S>(load16(acc + i), load16(ib + i)));
        }
        uint8_t* ob = blk(og.entry(0, rb * 8, cb * cols, kb * 32));
        // A block that lies fully inside the shape has no padding and is copied as it is; just the
        // blocks at the edges take the lane-by-lane path.
        if (rb * 8 + 8 <= H && cb * cols + cols <= W && kb * 32 + 32 <= D) {
          std::memcpy(ob, acc, 2048);
          continue;
        }
        for (uint32_t r = 0; r < 8; ++r)
          for (uint32_t col = 0; col < cols; ++col)
            for (uint32_t k = 0; k < 32; ++k) {
              // An element size of 1 is right here because batch is true for 8-bit codes alone.
              const uint32_t i = sarn::crouton_byte_offset(1, r, col, k);
              // For H = 10, block row 1 covers rows 8 to 15, so r = 0 and 1 keep their values and
              // r = 2 to 7 become 0.
              const bool in_range = rb * 8 + r < H && cb * cols + col < W && kb * 32 + k < D;
              ob[i] = in_range ? acc[i] : 0;
            }
      }
  return 0;
}

// Takes the channel maximum at each position of an 8-bit crouton and writes it flat as {B, 1, H,
// W}, so the reduction and the transpose happen in one pass. VERSION 0 folds all 32 lanes of every
// depth block, so it relies on lanes past the depth holding no larger code; VERSION 1 masks those
// lanes out.
template <class InType, class OutType, int VERSION>
int reduce_max_fuse_trans0312_crt2flt_u8(OutType& out, InType const& in) {
  const dims4 e = dims_of(in);
  // With no batches the op succeeds before the output is looked at.
  if (e[0] == 0) return 0;
  const uint32_t B = e[0], H = e[1], W = e[2], D = e[3], DB = (D + 31) / 32;
  const dims4 want = {B, 1, H, W};
  const CroutonGrid<InType> ig(in);
  if (dims_of(out) != want || !trisk::ops_int::storage_covers_dims(out) || !trisk::ops_int::storage_covers_dims(in) ||
      !ig.starts_at_block_origin()) {
    const dims4 o = dims_of(out);
    zeltodsp_log(0, "%s:%d::ERROR:reduce.Max.fusetrans0312: output %ux%ux%ux%u is not %ux1x%ux%u of a block-aligned crouton\n",
                 kLogFile, __LINE__, o[0], o[1], o[2], o[3], B, H, W);
    return -1;
  }
  auto* dst = static_cast<uint8_t*>(out.raw_data());
  // No channels: the fold of nothing, the identity 0 (and no block to read).
  if (DB == 0) {
    // The size test keeps memset from being called for an output without bytes.
    if (B * H * W != 0) std::memset(dst, 0, B * H * W);
    return 0;
  }
  for (uint32_t b = 0; b < B; ++b)
    for (uint32_t h = 0; h < H; ++h)
      for (uint32_t w0 = 0; w0 < W; w0 += 8) {
        // Eight columns of 32 channels: two vectors per column, folded over
        // every depth block; variant 1 clears the channels past the depth.
        __m128i m[16];
        // 0 is the identity of an unsigned maximum, so the eight columns can start from it.
        for (auto& v : m) v = _mm_setzero_si128();
        for (uint32_t kb = 0; kb < DB; ++kb) {
          // w0 is a multiple of 8, so the pointer falls on column 0 of the block and the eight
          // columns lie within one 256-byte row.
          uint8_t const* ib = static_cast<uint8_t const*>(*ig.entry(b, h, w0, kb * 32)) + (h % 8) * 256;
          __m128i keep0 = _mm_set1_epi8(-1), keep1 = keep0;
          // VERSION is a template constant, so each instance has a fixed behaviour; otherwise both
          // masks stay all ones and every lane counts.
          if (VERSION == 1) {
            const int32_t valid = static_cast<int32_t>(std::min<uint32_t>(32, D > kb * 32 ? D - kb * 32 : 0));
            const __m128i idx0 = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
            const __m128i idx1 = _mm_add_epi8(idx0, _mm_set1_epi8(16));
            const __m128i lim = _mm_set1_epi8(static_cast<char>(valid));
            // Signed byte compares are enough, since the indices end at 31 and the limit at 32.
            // With 8 valid channels keep0 has its first 8 lanes set and keep1 none.
            keep0 = _mm_cmplt_epi8(idx0, lim);
            keep1 = _mm_cmplt_epi8(idx1, lim);
          }
          for (uint32_t col = 0; col < 8; ++col) {
            // A masked lane becomes 0, which cannot raise the maximum.
            m[2 * col] = _mm_max_epu8(m[2 * col], _mm_and_si128(load16(ib + col * 32), keep0));
            m[2 * col + 1] = _mm_max_epu8(m[2 * col + 1], _mm_and_si128(load16(ib + col * 32 + 16), keep1));
          }
        }
        uint8_t res[8];
        for (uint32_t col = 0; col < 8; ++col) {
          __m128i x = _mm_max_epu8(m[2 * col], m[2 * col + 1]);
          // Halves the candidates with each shift, 16 to 8, 4, 2 and 1, until byte 0 holds the
          // maximum of the whole column.
          x = _mm_max_epu8(x, _mm_srli_si128(x, 8));
          x = _mm_max_epu8(x, _mm_srli_si128(x, 4));
          x = _mm_max_epu8(x, _mm_srli_si128(x, 2));
          x = _mm_max_epu8(x, _mm_srli_si128(x, 1));
          res[col] = static_cast<uint8_t>(_mm_cvtsi128_si32(x));
        }
        // Columns past the width are computed but not copied: W = 13 writes 8 results and then 5.
        // Since the flat output has no padding, copying 8 every time would run into the next row.
        const uint32_t n = std::min<uint32_t>(8, W - w0);
        std::memcpy(dst + (b * H + h) * W + w0, res, n);
      }
  return 0;
}

// The instances the registrations name, for direct callers too.
template int reduce_sum_opt<QuantUint8Tensor, QuantUint8Tensor, false>(QuantUint8Tensor&, QuantUint8Tensor const&, Int32Tensor const&, Tensor const&);
template int reduce_sum_opt<QuantUint8Tensor_TCM, QuantUint8Tensor_TCM, false>(QuantUint8Tensor_TCM&, QuantUint8Tensor_TCM const&, Int32Tensor const&, Tensor const&);
template int reduce_sum_opt<QUint8CroutonTensor, QUint8CroutonTensor, false>(QUint8CroutonTensor&, QUint8CroutonTensor const&, Int32Tensor const&, Tensor const&);
template int reduce_sum_opt<QUint8CroutonTensor_TCM, QUint8CroutonTensor_TCM, false>(QUint8CroutonTensor_TCM&, QUint8CroutonTensor_TCM const&, Int32Tensor const&, Tensor const&);
template int reduce_sum_opt<QUint16CroutonTensor, QUint16CroutonTensor, false>(QUint16CroutonTensor&, QUint16CroutonTensor const&, Int32Tensor const&, Tensor const&);
template int reduce_sum_opt<QUint16CroutonTensor_TCM, QUint16CroutonTensor_TCM, false>(QUint16CroutonTensor_TCM&, QUint16CroutonTensor_TCM const&, Int32Tensor const&, Tensor const&);
template int reduce_sum_opt<QuantUint16Tensor, QuantUint16Tensor, false>(QuantUint16Tensor&, QuantUint16Tensor const&, Int32Tensor const&, Tensor const&);
template int reduce_sum_opt<QuantUint16Tensor_TCM, QuantUint16Tensor_TCM, false>(QuantUint16Tensor_TCM&, QuantUint16Tensor_TCM const&, Int32Tensor const&, Tensor const&);
template int reduce_sum_5D_opt<QuantUint8Tensor_5D, QuantUint8Tensor_5D, false>(QuantUint8Tensor_5D&, QuantUint8Tensor_5D const&, Int32Tensor const&, Tensor const&);
template int reduce_sum_5D_opt<QuantUint8Tensor_5D_TCM, QuantUint8Tensor_5D_TCM, false>(QuantUint8Tensor_5D_TCM&, QuantUint8Tensor_5D_TCM const&, Int32Tensor const&, Tensor const&);
template int reduce_sum_5D_opt<QuantUint16Tensor_5D, QuantUint16Tensor_5D, false>(QuantUint16Tensor_5D&, QuantUint16Tensor_5D const&, Int32Tensor const&, Tensor const&);
template int reduce_sum_5D_opt<QuantUint16Tensor_5D_TCM, QuantUint16Tensor_5D_TCM, false>(QuantUint16Tensor_5D_TCM&, QuantUint16Tensor_5D_TCM const&, Int32Tensor const&, Tensor const&);
// The depth reduction pairs a crouton input with a flat output; the other sum instances keep one
// tensor type for both.
template int reducesum_depth_impl<QuantUint8Tensor, QUint8CroutonTensor, false>(QuantUint8Tensor&, QUint8CroutonTensor const&, Int32Tensor const&, Tensor const&);
template int reducesum_depth_impl<QuantUint8Tensor_TCM, QUint8CroutonTensor_TCM, false>(QuantUint8Tensor_TCM&, QUint8CroutonTensor_TCM const&, Int32Tensor const&, Tensor const&);
template int reduce_sum_opt<QuantUint8Tensor, QuantUint8Tensor, true>(QuantUint8Tensor&, QuantUint8Tensor const&, Int32Tensor const&, Tensor const&);
template int reduce_sum_opt<QuantUint8Tensor_TCM, QuantUint8Tensor_TCM, true>(QuantUint8Tensor_TCM&, QuantUint8Tensor_TCM const&, Int32Tensor const&, Tensor const&);
template int reduce_sum_opt<QUint8CroutonTensor, QUint8CroutonTensor, true>(QUint8CroutonTensor&, QUint8CroutonTensor const&, Int32Tensor const&, Tensor const&);
template int reduce_sum_opt<QUint8CroutonTensor_TCM, QUint8CroutonTensor_TCM, true>(QUint8CroutonTensor_TCM&, QUint8CroutonTensor_TCM const&, Int32Tensor const&, Tensor const&);
template int reduce_sum_opt<QUint16CroutonTensor, QUint16CroutonTensor, true>(QUint16CroutonTensor&, QUint16CroutonTensor const&, Int32Tensor const&, Tensor const&);
template int reduce_sum_opt<QUint16CroutonTensor_TCM, QUint16CroutonTensor_TCM, true>(QUint16CroutonTensor_TCM&, QUint16CroutonTensor_TCM const&, Int32Tensor const&, Tensor const&);
template int reduce_sum_opt<QuantUint16Tensor, QuantUint16Tensor, true>(QuantUint16Tensor&, QuantUint16Tensor const&, Int32Tensor const&, Tensor const&);
template int reduce_sum_opt<QuantUint16Tensor_TCM, QuantUint16Tensor_TCM, true>(QuantUint16Tensor_TCM&, QuantUint16Tensor_TCM const&, Int32Tensor const&, Tensor const&);
template int reduce_sum_5D_opt<QuantUint8Tensor_5D, QuantUint8Tensor_5D, true>(QuantUint8Tensor_5D&, QuantUint8Tensor_5D const&, Int32Tensor const&, Tensor const&);
template int reduce_sum_5D_opt<QuantUint8Tensor_5D_TCM, QuantUint8Tensor_5D_TCM, true>(QuantUint8Tensor_5D_TCM&, QuantUint8Tensor_5D_TCM const&, Int32Tensor const&, Tensor const&);
template int reduce_sum_5D_opt<QuantUint16Tensor_5D, QuantUint16Tensor_5D, true>(QuantUint16Tensor_5D&, QuantUint16Tensor_5D const&, Int32Tensor const&, Tensor const&);
template int reduce_sum_5D_opt<QuantUint16Tensor_5D_TCM, QuantUint16Tensor_5D_TCM, true>(QuantUint16Tensor_5D_TCM&, QuantUint16Tensor_5D_TCM const&, Int32Tensor const&, Tensor const&);
template int reducesum_depth_impl<QuantUint8Tensor, QUint8CroutonTensor, true>(QuantUint8Tensor&, QUint8CroutonTensor const&, Int32Tensor const&, Tensor const&);
template int reducesum_depth_impl<QuantUint8Tensor_TCM, QUint8CroutonTensor_TCM, true>(QuantUint8Tensor_TCM&, QUint8CroutonTensor_TCM const&, Int32Tensor const&, Tensor const&);
template int reduce_sum_qu8_to_i32_opt<Int32Tensor, QuantUint8Tensor>(Int32Tensor&, QuantUint8Tensor const&, Int32Tensor const&);
template int reduce_sum_qu8_to_i32_opt<Int32Tensor_TCM, QuantUint8Tensor_TCM>(Int32Tensor_TCM&, QuantUint8Tensor_TCM const&, Int32Tensor const&);
template int reduce_minmax_opt<functor_min_Vub_t<unsigned char>, QuantUint8Tensor, unsigned char>(QuantUint8Tensor&, QuantUint8Tensor const&, Int32Tensor const&);
template int reduce_minmax_opt<functor_min_Vub_t<unsigned char>, QuantUint8Tensor_TCM, unsigned char>(QuantUint8Tensor_TCM&, QuantUint8Tensor_TCM const&, Int32Tensor const&);
template int reduce_minmax_opt<functor_max_Vub_t<unsigned char>, QuantUint8Tensor, unsigned char>(QuantUint8Tensor&, QuantUint8Tensor const&, Int32Tensor const&);
template int reduce_minmax_opt<functor_max_Vub_t<unsigned char>, QuantUint8Tensor_TCM, unsigned char>(QuantUint8Tensor_TCM&, QuantUint8Tensor_TCM const&, Int32Tensor const&);
template int reduce_minmax_opt<functor_min_Vuh_t<unsigned short>, QuantUint16Tensor, unsigned short>(QuantUint16Tensor&, QuantUint16Tensor const&, Int32Tensor const&);
template int reduce_minmax_opt<functor_min_Vuh_t<unsigned short>, QuantUint16Tensor_TCM, unsigned short>(QuantUint16Tensor_TCM&, QuantUint16Tensor_TCM const&, Int32Tensor const&);
template int reduce_minmax_opt<functor_max_Vuh_t<unsigned short>, QuantUint16Tensor, unsigned short>(QuantUint16Tensor&, QuantUint16Tensor const&, Int32Tensor const&);
template int reduce_minmax_opt<functor_max_Vuh_t<unsigned short>, QuantUint16Tensor_TCM, unsigned short>(QuantUint16Tensor_TCM&, QuantUint16Tensor_TCM const&, Int32Tensor const&);
// For Int32 tensors the scalar steps of the folds run in long and are cast back to the stored
// element type.
template int reduce_minmax_opt<functor_min_Vw_t<long>, Int32Tensor, long>(Int32Tensor&, Int32Tensor const&, Int32Tensor const&);
template int reduce_minmax_opt<functor_min_Vw_t<long>, Int32Tensor_TCM, long>(Int32Tensor_TCM&, Int32Tensor_TCM const&, Int32Tensor const&);
template int reduce_minmax_opt<functor_max_Vw_t<long>, Int32Tensor, long>(Int32Tensor&, Int32Tensor const&, Int32Tensor const&);
template int reduce_minmax_opt<functor_max_Vw_t<long>, Int32Tensor_TCM, long>(Int32Tensor_TCM&, Int32Tensor_TCM const&, Int32Tensor const&);
template int reduce_minmax_crouton_impl<functor_min_Vub_t<unsigned char>, QUint8CroutonTensor, unsigned char>(QUint8CroutonTensor&, QUint8CroutonTensor const&, Int32Tensor const&);
template int reduce_minmax_crouton_impl<functor_min_Vub_t<unsigned char>, QUint8CroutonTensor_TCM, unsigned char>(QUint8CroutonTensor_TCM&, QUint8CroutonTensor_TCM const&, Int32Tensor const&);
template int reduce_minmax_crouton_impl<functor_max_Vub_t<unsigned char>, QUint8CroutonTensor, unsigned char>(QUint8CroutonTensor&, QUint8CroutonTensor const&, Int32Tensor const&);
template int reduce_minmax_crouton_impl<functor_max_Vub_t<unsigned char>, QUint8CroutonTensor_TCM, unsigned char>(QUint8CroutonTensor_TCM&, QUint8CroutonTensor_TCM const&, Int32Tensor const&);
template int reduce_minmax_crouton_impl<functor_min_Vuh_t<unsigned short>, QUint16CroutonTensor, unsigned short>(QUint16CroutonTensor&, QUint16CroutonTensor const&, Int32Tensor const&);
template int reduce_minmax_crouton_impl<functor_min_Vuh_t<unsigned short>, QUint16CroutonTensor_TCM, unsigned short>(QUint16CroutonTensor_TCM&, QUint16CroutonTensor_TCM const&, Int32Tensor const&);
template int reduce_minmax_crouton_impl<functor_max_Vuh_t<unsigned short>, QUint16CroutonTensor, unsigned short>(QUint16CroutonTensor&, QUint16CroutonTensor const&, Int32Tensor const&);
template int reduce_minmax_crouton_impl<functor_max_Vuh_t<unsigned short>, QUint16CroutonTensor_TCM, unsigned short>(QUint16CroutonTensor_TCM&, QUint16CroutonTensor_TCM const&, Int32Tensor const&);
template int reduce_minmax_5D_opt<functor_min_Vub_t<unsigned char>, QuantUint8Tensor_5D, unsigned char>(QuantUint8Tensor_5D&, QuantUint8Tensor_5D const&, Int32Tensor const&, Tensor const&);
template int reduce_minmax_5D_opt<functor_max_Vub_t<unsigned char>, QuantUint8Tensor_5D, unsigned char>(QuantUint8Tensor_5D&, QuantUint8Tensor_5D const&, Int32Tensor const&, Tensor const&);
template int reduce_minmax_5D_opt<functor_min_Vuh_t<unsigned short>, QuantUint16Tensor_5D, unsigned short>(QuantUint16Tensor_5D&, QuantUint16Tensor_5D const&, Int32Tensor const&, Tensor const&);
template int reduce_minmax_5D_opt<functor_max_Vuh_t<unsigned short>, QuantUint16Tensor_5D, unsigned short>(QuantUint16Tensor_5D&, QuantUint16Tensor_5D const&, Int32Tensor const&, Tensor const&);
template int reduce_max_fuse_trans0312_crt2flt_u8<QUint8CroutonTensor, QuantUint8Tensor, 0>(QuantUint8Tensor&, QUint8CroutonTensor const&);
template int reduce_max_fuse_trans0312_crt2flt_u8<QUint8CroutonTensor_TCM, QuantUint8Tensor_TCM, 0>(QuantUint8Tensor_TCM&, QUint8CroutonTensor_TCM const&);
template int reduce_max_fuse_trans0312_crt2flt_u8<QUint8CroutonTensor, QuantUint8Tensor, 1>(QuantUint8Tensor&, QUint8CroutonTensor const&);
template int reduce_max_fuse_trans0312_crt2flt_u8<QUint8CroutonTensor_TCM, QuantUint8Tensor_TCM, 1>(QuantUint8Tensor_TCM&, QUint8CroutonTensor_TCM const&);

namespace {

// Registers a VERSION 0 instance by spelling out op_impl's arguments, where the VERSION 1
// instances go through trisk::op with a suffixed name. This alias and the next differ just in the
// name, the one ending in .tcm being used for the TCM tensors.
template <auto F>
using fused_plain = trisk::op_impl<"q::reduce.Max.fusetrans0312.crt2flat.exe", "", trisk::op_class_for_t<F, 0>, nullptr, true>;
template <auto F>
using fused_plain_tcm =
    trisk::op_impl<"q::reduce.Max.fusetrans0312.crt2flat.exe.tcm", "", trisk::op_class_for_t<F, 0>, nullptr, true>;

}  // namespace

// The expansion ends in its own comma, so rows are written one after another without separators.
// The last entry of the list has to be a plain one, or a stray comma would be left at the end.
#define ZP_SUM_ROW(T, M, OP) trisk::op<OP, &reduce_sum_opt<T, T, M>>,
#define ZP_SUM_5D_ROW(T, M, OP) trisk::op<OP, &reduce_sum_5D_opt<T, T, M>>,
// F is the name of a functor template and is applied to E here, so the functor's type and the
// scalar type cannot drift apart.
#define ZP_MINMAX_ROW(OP, F, T, E) trisk::op<OP, &reduce_minmax_opt<F<E>, T, E>>,

// Binds the op names to the instances above. Many entries share a name: q::Sum covers flat,
// crouton, 5-D and crouton-to-flat depth variants, which differ in their tensor types. A new entry
// therefore needs a matching combination of name and types, not just a function.
ZP_REGISTER_OPS(
    trisk::op<"q::Sum.qu8.to.i32", &reduce_sum_qu8_to_i32_opt<Int32Tensor, QuantUint8Tensor>>,
    trisk::op<"q::Sum.qu8.to.i32", &reduce_sum_qu8_to_i32_opt<Int32Tensor_TCM, QuantUint8Tensor_TCM>>,
    ZP_SUM_5D_ROW(QuantUint8Tensor_5D, false, "q::Sum") ZP_SUM_5D_ROW(QuantUint8Tensor_5D_TCM, false, "q::Sum")
    ZP_SUM_5D_ROW(QuantUint16Tensor_5D, false, "q::Sum") ZP_SUM_5D_ROW(QuantUint16Tensor_5D_TCM, false, "q::Sum")
    ZP_SUM_5D_ROW(QuantUint8Tensor_5D, true, "q::Mean") ZP_SUM_5D_ROW(QuantUint8Tensor_5D_TCM, true, "q::Mean")
    ZP_SUM_5D_ROW(QuantUint16Tensor_5D, true, "q::Mean") ZP_SUM_5D_ROW(QuantUint16Tensor_5D_TCM, true, "q::Mean")
    ZP_SUM_ROW(QuantUint8Tensor, false, "q::Sum") ZP_SUM_ROW(QuantUint8Tensor_TCM, false, "q::Sum")
    ZP_SUM_ROW(QUint8CroutonTensor, false, "q::Sum") ZP_SUM_ROW(QUint8CroutonTensor_TCM, false, "q::Sum")
    ZP_SUM_ROW(QUint16CroutonTensor, false, "q::Sum") ZP_SUM_ROW(QUint16CroutonTensor_TCM, false, "q::Sum")
    ZP_SUM_ROW(QuantUint16Tensor, false, "q::Sum") ZP_SUM_ROW(QuantUint16Tensor_TCM, false, "q::Sum")
    ZP_SUM_ROW(QuantUint8Tensor, true, "q::Mean") ZP_SUM_ROW(QuantUint8Tensor_TCM, true, "q::Mean")
    ZP_SUM_ROW(QUint8CroutonTensor, true, "q::Mean") ZP_SUM_ROW(QUint8CroutonTensor_TCM, true, "q::Mean")
    ZP_SUM_ROW(QUint16CroutonTensor, true, "q::Mean") ZP_SUM_ROW(QUint16CroutonTensor_TCM, true, "q::Mean")
    ZP_SUM_ROW(QuantUint16Tensor, true, "q::Mean") ZP_SUM_ROW(QuantUint16Tensor_TCM, true, "q::Mean")
    trisk::op<"q::Sum", &reducesum_depth_impl<QuantUint8Tensor, QUint8CroutonTensor, false>>,
    trisk::op<"q::Sum", &reducesum_depth_impl<QuantUint8Tensor_TCM, QUint8CroutonTensor_TCM, false>>,
    trisk::op<"q::Mean", &reducesum_depth_impl<QuantUint8Tensor, QUint8CroutonTensor, true>>,
    trisk::op<"q::Mean", &reducesum_depth_impl<QuantUint8Tensor_TCM, QUint8CroutonTensor_TCM, true>>,
    ZP_MINMAX_ROW("q::reduce.Min.exe", functor_min_Vub_t, QuantUint8Tensor, unsigned char)
    ZP_MINMAX_ROW("q::reduce.Min.exe", functor_min_Vub_t, QuantUint8Tensor_TCM, unsigned char)
    ZP_MINMAX_ROW("q::reduce.Max.exe", functor_max_Vub_t, QuantUint8Tensor, unsigned char)
    ZP_MINMAX_ROW("q::reduce.Max.exe", functor_max_Vub_t, QuantUint8Tensor_TCM, unsigned char)
    ZP_MINMAX_ROW("q::reduce.Min.exe", functor_min_Vuh_t, QuantUint16Tensor, unsigned short)
    ZP_MINMAX_ROW("q::reduce.Min.exe", functor_min_Vuh_t, QuantUint16Tensor_TCM, unsigned short)
    ZP_MINMAX_ROW("q::reduce.Max.exe", functor_max_Vuh_t, QuantUint16Tensor, unsigned short)
    ZP_MINMAX_ROW("q::reduce.Max.exe", functor_max_Vuh_t, QuantUint16Tensor_TCM, unsigned short)
    ZP_MINMAX_ROW("q::reduce.Min.exe", functor_min_Vw_t, Int32Tensor, long)
    ZP_MINMAX_ROW("q::reduce.Min.exe", functor_min_Vw_t, Int32Tensor_TCM, long)
    ZP_MINMAX_ROW("q::reduce.Max.exe", functor_max_Vw_t, Int32Tensor, long)
    ZP_MINMAX_ROW("q::reduce.Max.exe", functor_max_Vw_t, Int32Tensor_TCM, long)
    trisk::op<"q::reduce.Max.crouton.exe", &reduce_minmax_crouton_impl<functor_max_Vub_t<unsigned char>, QUint8CroutonTensor, unsigned char>>,
    trisk::op<"q::reduce.Max.crouton.exe", &reduce_minmax_crouton_impl<functor_max_Vub_t<unsigned char>, QUint8CroutonTensor_TCM, unsigned char>>,
    trisk::op<"q::reduce.Max.crouton.exe", &reduce_minmax_crouton_impl<functor_max_Vuh_t<unsigned short>, QUint16CroutonTensor, unsigned short>>,
    trisk::op<"q::reduce.Max.crouton.exe", &reduce_minmax_crouton_impl<functor_max_Vuh_t<unsigned short>, QUint16CroutonTensor_TCM, unsigned short>>,
    trisk::op<"q::reduce.Min.crouton.exe", &reduce_minmax_crouton_impl<functor_min_Vub_t<unsigned char>, QUint8CroutonTensor, unsigned char>>,
    trisk::op<"q::reduce.Min.crouton.exe", &reduce_minmax_crouton_impl<functor_min_Vub_t<unsigned char>, QUint8CroutonTensor_TCM, unsigned char>>,
    trisk::op<"q::reduce.Min.crouton.exe", &reduce_minmax_crouton_impl<functor_min_Vuh_t<unsigned short>, QUint16CroutonTensor, unsigned short>>,
    trisk::op<"q::reduce.Min.crouton.exe", &reduce_minmax_crouton_impl<functor_min_Vuh_t<unsigned short>, QUint16CroutonTensor_TCM, unsigned short>>,
    fused_plain<&reduce_max_fuse_trans0312_crt2flt_u8<QUint8CroutonTensor, QuantUint8Tensor, 0>>,
    fused_plain_tcm<&reduce_max_fuse_trans0312_crt2flt_u8<QUint8CroutonTensor_TCM, QuantUint8Tensor_TCM, 0>>,
    trisk::op<"q::reduce.Max.fusetrans0312.crt2flat.exe^010", &reduce_max_fuse_trans0312_crt2flt_u8<QUint8CroutonTensor, QuantUint8Tensor, 1>>,
    trisk::op<"q::reduce.Max.fusetrans0312.crt2flat.exe.tcm^010", &reduce_max_fuse_trans0312_crt2flt_u8<QUint8CroutonTensor_TCM, QuantUint8Tensor_TCM, 1>>,
    trisk::op<"q::Min_5D", &reduce_minmax_5D_opt<functor_min_Vub_t<unsigned char>, QuantUint8Tensor_5D, unsigned char>>,
    trisk::op<"q::Min_5D", &reduce_minmax_5D_opt<functor_min_Vuh_t<unsigned short>, QuantUint16Tensor_5D, unsigned short>>,
    trisk::op<"q::Max_5D", &reduce_minmax_5D_opt<functor_max_Vub_t<unsigned char>, QuantUint8Tensor_5D, unsigned char>>,
    trisk::op<"q::Max_5D", &reduce_minmax_5D_opt<functor_max_Vuh_t<unsigned short>, QuantUint16Tensor_5D, unsigned short>>);
