// The Tolm convolution ops (stride 1, stride 2, MobileBert and lp): the
// parameter builders, the kernel choice tables, compile and execute.
#include "ops/conv/conv_layer_opt.h"

#include <cstring>
#include <type_traits>

#include "engine/graph/ops/op_log.h"
#include "engine/graph/ops/op_registration.h"
#include "kernels/include/tolm_kernels.h"
#include "kernels/include/tolm_params.h"
#include "ops/common/op_util.h"
#include "ops/conv/tolm_conv_operands.h"

namespace {

constexpr char kLogFile[] = "conv_opt";

using trisk::conv_params;
using trisk::lpconv_params;
using trisk::mobilebert_conv_params;
using trisk::ops_int::holds_depth;
using tolm_conv::addr_of;
using tolm_conv::prefetch_lines;
using tolm_conv::ptr_of;

// Rounds up to a whole 32-channel chunk: 1 and 32 give 32, 33 gives 64, 0 stays 0. The sum n + 31
// must fit in 32 bits.
constexpr uint32_t up32(uint32_t n) { return (n + 31) / 32 * 32; }

// ---- kernels ----

template <auto K>
int call_record(conv_params const& p) {
  // The descriptors lie inside the record and are passed in place: words 4 to 9 describe the
  // input, 10 to 15 the output. Words 2 and 3 hold the weight and bias addresses, the parameter
  // block starts at 18 and word 32 holds the control address. The builders below must keep to this
  // layout.
  auto const* od = ptr_of<CroutonBatchDesc const>(addr_of(&p.w[10]));
  auto const* id = ptr_of<CroutonBatchDesc const>(addr_of(&p.w[4]));
  void const* w = ptr_of<void const>(p.w[2]);
  void const* b = ptr_of<void const>(p.w[3]);
  auto const* rb = reinterpret_cast<tolm_params const*>(&p.w[18]);
  using KT = decltype(K);
  // The kernel's own type picks the call. Five-argument kernels never see word 32, and a kernel
  // with any signature beyond these three fails to compile at the static_assert.
  if constexpr (std::is_same_v<KT, void (*)(TOLM_ARGS5)>) {
    K(od, id, w, b, rb);
    return 0;
  } else if constexpr (std::is_same_v<KT, void (*)(TOLM_ARGS6)>) {
    K(od, id, w, b, rb, ptr_of<uint32_t const>(p.w[32]));
    return 0;
  } else {
    static_assert(std::is_same_v<KT, int (*)(TOLM_ARGS6)>);
    return K(od, id, w, b, rb, ptr_of<uint32_t const>(p.w[32]));
  }
}

// The input's and output's block tables of one batch element.
void prefetch_tables(conv_params const& p) {
  // A table entry is a 4-byte block address, and w[16] and w[17] count the input and output blocks
  // of one batch element.
  prefetch_lines(p.w[4], 4 * p.w[16]);
  prefetch_lines(p.w[10], 4 * p.w[17]);
}

// The compiled call: two prefetch loops and one kernel call.
template <auto K>
int call_prefetched(conv_params const& p) {
  // Only the compiled route goes through here. The plain route prefetches in run_batches before
  // each batch element, which is why call_record itself does not.
  prefetch_tables(p);
  return call_record<K>(p);
}

template <auto K>
constexpr tolm_conv::Kernel entry(char const* name) {
  // Both marks follow from K's type, so a kernel's declaration decides whether misfit demands a
  // control table for it (conv) and whether plan refuses it (empty).
  constexpr bool empty = std::is_same_v<decltype(K), int (*)(TOLM_ARGS6)>;
  constexpr bool conv = !std::is_same_v<decltype(K), void (*)(TOLM_ARGS5)>;
  return {name, &call_record<K>, &tolm_conv::run_of<conv_params, &call_prefetched<K>>, conv, empty};
}

// The name is made from the same token as the function, so the string the choice tables return
// cannot drift from the kernel it stands for.
#define K_(n) entry<&n>(#n)

// Every kernel the choice tables name; the empty entries' cases are refused.
constexpr tolm_conv::Kernel kKernels[] = {
    // stride 1, 8-bit
    K_(tolm_convbbb1x1_stride1), K_(tolm_convbbb_stride1), K_(tolm_v73_convbbb1x1_stride1_sparsity),
    K_(tolm_v73_convbbb_stride1_sparsity), K_(tolm_v73_convbnb1x1_stride1_sparsity),
    K_(tolm_v73_convbnb_stride1_sparsity), K_(tolm_v79_convbnb_stride1_sparsity), K_(tolm_v73_convbnb1x1_stride1),
    K_(tolm_v73_convbnb_stride1), K_(tolm_v79_convbnb_stride1), K_(tolm_v73_convbcb1x1_stride1),
    K_(tolm_v73_convbbb1x1_stride1), K_(tolm_v73_convbbb_stride1), K_(tolm_v73_dwconvbbb1x1_stride1),
    K_(tolm_v73_convbnh1x1_stride1), K_(tolm_v75_convbbh1x1_stride1),
    // stride 1, 16-bit
    K_(tolm_convhnh1x1_stride1), K_(tolm_convhnh_5x5_stride1), K_(tolm_convhnh_NxN_stride1),
    K_(tolm_convhnh_stride1), K_(tolm_convhbh1x1_stride1), K_(tolm_convhbh_5x5_stride1),
    K_(tolm_convhbh_NxN_stride1), K_(tolm_convhbh_stride1), K_(tolm_v73_convhnh1x1_stride1_sparsity),
    K_(tolm_v73_convhnh_5x5_stride1_sparsity), K_(tolm_v73_convhnh_NxN_stride1_sparsity),
    K_(tolm_v73_convhnh_stride1_sparsity), K_(tolm_v73_convhhh1x1_stride1_sparsity),
    K_(tolm_v73_convhhh_5x5_stride1_sparsity), K_(tolm_v73_convhhh_NxN_stride1_sparsity),
    K_(tolm_v73_convhhh_stride1_sparsity), K_(tolm_v73_convhbh1x1_stride1_sparsity),
    K_(tolm_v73_convhbh_5x5_stride1_sparsity), K_(tolm_v73_convhbh_NxN_stride1_sparsity),
    K_(tolm_v73_convhbh_stride1_sparsity), K_(tolm_v73_convhnh1x1_stride1),
    K_(tolm_v81_convhnh1x1_stride1_lpbq_bs32), K_(tolm_v81_convhnh1x1_stride1_lpbq_bs64),
    K_(tolm_v81_convhnh1x1_stride1_lpbq_bs128), K_(tolm_v73_convhnh_5x5_stride1), K_(tolm_v73_convhnh_NxN_stride1),
    K_(tolm_v73_convhnh_stride1), K_(tolm_v85_convhnh1x1_stride1), K_(tolm_v85_convhnh1x1_stride1_lpbq_bs32),
    K_(tolm_v85_convhnh1x1_stride1_lpbq_bs64), K_(tolm_v85_convhnh1x1_stride1_lpbq_bs128),
    K_(tolm_v85_convhnh_5x5_stride1), K_(tolm_v85_convhnh_NxN_stride1), K_(tolm_v85_convhnh_stride1),
    K_(tolm_v73_convhch1x1_stride1), K_(tolm_v81_convhch1x1_stride1_lpbq_bs32),
    K_(tolm_v81_convhch1x1_stride1_lpbq_bs64), K_(tolm_v81_convhch1x1_stride1_lpbq_bs128),
    K_(tolm_v73_convhch_5x5_stride1), K_(tolm_v73_convhch_NxN_stride1), K_(tolm_v73_convhch_stride1),
    K_(tolm_v73_convhhh1x1_stride1), K_(tolm_v73_convhhh_5x5_stride1), K_(tolm_v73_convhhh_NxN_stride1),
    K_(tolm_v73_convhhh_stride1), K_(tolm_v75_convhbh1x1_stride1), K_(tolm_v73_convhbh_5x5_stride1),
    K_(tolm_v73_convhbh_NxN_stride1), K_(tolm_v73_convhbh_stride1),
    // stride 2, 8-bit
    K_(tolm_convbbb1xN_stride2), K_(tolm_convbbbNx1_stride2), K_(tolm_convbbb_stride2),
    K_(tolm_v73_convbbb1xN_stride2), K_(tolm_v73_convbbbNx1_stride2), K_(tolm_v73_convbbb_stride2),
    K_(tolm_v73_convbnb_stride2), K_(tolm_v79_convbnb_stride2), K_(tolm_v73_convbbb1xN_stride2_sparsity),
    K_(tolm_v73_convbbbNx1_stride2_sparsity), K_(tolm_v73_convbbb_stride2_sparsity),
    K_(tolm_v73_convbnb_stride2_sparsity), K_(tolm_v79_convbnb_stride2_sparsity),
    // stride 2, 16-bit
    K_(tolm_convhbh1xN_stride2), K_(tolm_convhbhNx1_stride2), K_(tolm_convhbh_stride2),
    K_(tolm_convhnh1xN_stride2), K_(tolm_convhnhNx1_stride2), K_(tolm_convhnh_stride2),
    K_(tolm_v73_convhnh1xN_stride2), K_(tolm_v73_convhnhNx1_stride2), K_(tolm_v73_convhnh_stride2),
    K_(tolm_v85_convhnh1xN_stride2), K_(tolm_v85_convhnhNx1_stride2), K_(tolm_v85_convhnh_stride2),
    K_(tolm_v73_convhch1xN_stride2), K_(tolm_v73_convhchNx1_stride2), K_(tolm_v73_convhch_stride2),
    K_(tolm_v73_convhhh1xN_stride2), K_(tolm_v73_convhhhNx1_stride2), K_(tolm_v73_convhhh_stride2),
    K_(tolm_v73_convhbh1xN_stride2), K_(tolm_v73_convhbhNx1_stride2), K_(tolm_v75_convhbh_stride2),
    K_(tolm_v73_convhnh1xN_stride2_sparsity), K_(tolm_v73_convhnhNx1_stride2_sparsity),
    K_(tolm_v73_convhnh_stride2_sparsity), K_(tolm_v73_convhhh1xN_stride2_sparsity),
    K_(tolm_v73_convhhhNx1_stride2_sparsity), K_(tolm_v73_convhhh_stride2_sparsity),
    K_(tolm_v73_convhbh1xN_stride2_sparsity), K_(tolm_v73_convhbhNx1_stride2_sparsity),
    K_(tolm_v73_convhbh_stride2_sparsity),
};

#undef K_

// Written before the operands are checked, so it names the last kernel chosen on this thread even
// when that case was then refused. It is null if the tables had no name for it.
thread_local char const* t_last_kernel = nullptr;

}  // namespace

namespace tolm_conv {

// A null name, which the choice tables return for cases they do not cover, gives null just like an
// unknown one, so callers need a single test. The result points into the constant table and stays
// valid.
Kernel const* kernel_named(char const* name) {
  if (name == nullptr) return nullptr;
  for (Kernel const& k : kKernels)
    if (std::strcmp(k.name, name) == 0) return &k;
  return nullptr;
}

char const* last_kernel() { return t_last_kernel; }

// Each thread gets its own guard, made on its first call here, so the reference belongs to the
// calling thread.
PassGuard& pending_guard() {
  thread_local PassGuard g;
  return g;
}

GraphStatus refuse_passes(uint32_t count, uint32_t bound) {
  OPLOG_ERROR("Tolm convolution: the control words count %u passes; the bias table and control words hold %u",
              count, bound);
  return 255;
}

namespace {

// Stride-1 filter classes; 5x5 and NxN only for 16-bit activations.
enum class Cls { k1x1, k5x5, kNxN, kGeneral };
// The tests run from narrow to wide, and r is the row offset that build_stride1 leaves in w[33].
// For 16-bit data a width of 5 with r = 5 is k5x5, the same width with r = 0 is kNxN, and a width
// of 4 is kGeneral. Apart from the 1x1 test the filter height plays no part.
Cls stride1_class(Choice const& c) {
  if (c.fh == 1 && c.fw == 1) return Cls::k1x1;
  if (!c.h16) return Cls::kGeneral;
  if (c.fw == 5 && c.r != 0) return Cls::k5x5;
  if (c.fw > 4) return Cls::kNxN;
  return Cls::kGeneral;
}

// The four names must come in the order of Cls: 1x1, 5x5, NxN, general.
char const* pick(Cls k, char const* a, char const* b, char const* c, char const* d) {
  return k == Cls::k1x1 ? a : k == Cls::k5x5 ? b : k == Cls::kNxN ? c : d;
}

// The block-quantized kernel by the quotient q: 64, 128, else 32.
char const* lpbq(uint32_t q, char const* b32, char const* b64, char const* b128) {
  // Other quotients land on 32 too, including the 0 that stands for a bias depth of 0; misfit then
  // refuses that case by the lpbq in the kernel's name.
  return q == 64 ? b64 : q == 128 ? b128 : b32;
}

}  // namespace

// Returns a kernel name, or null where there is none. The first matching test wins: batched
// output, then 8-bit, then 16-bit data, and within those sparse weights come before dense ones.
// Flag 0x10 outranks the 0x8000 field, which outranks 0x40, so reordering the tests changes the
// kernel for words with several of these set.
char const* stride1_kernel(Choice const& c) {
  const uint32_t F = c.F;
  const Cls k = stride1_class(c);
  // c2 compares the whole three-bit field at bits 14 to 16: 0x8000 matches, but 0xC000, with bit
  // 14 also set, does not.
  const bool n4 = (F & 0x10) != 0, v79 = (F & 0x20) != 0, c2 = (F & 0x1C000) == 0x8000;
  if (c.batched) {
    // Batched output has dense 1x1 kernels alone; larger filters and sparse weights are refused
    // through the null.
    if (c.sparse || k != Cls::k1x1) return nullptr;
    return n4 ? "tolm_v73_convbnh1x1_stride1" : "tolm_v75_convbbh1x1_stride1";
  }
  if (!c.h16) {
    if (c.sparse) {
      if (!n4) return k == Cls::k1x1 ? "tolm_v73_convbbb1x1_stride1_sparsity" : "tolm_v73_convbbb_stride1_sparsity";
      if (!v79) return k == Cls::k1x1 ? "tolm_v73_convbnb1x1_stride1_sparsity" : "tolm_v73_convbnb_stride1_sparsity";
      // The 1x1 case shares its kernel with the branch above; flag 0x20 matters just for larger
      // filters.
      return k == Cls::k1x1 ? "tolm_v73_convbnb1x1_stride1_sparsity" : "tolm_v79_convbnb_stride1_sparsity";
    }
    if (!c.v73) return k == Cls::k1x1 ? "tolm_convbbb1x1_stride1" : "tolm_convbbb_stride1";
    if (n4 && !v79) return k == Cls::k1x1 ? "tolm_v73_convbnb1x1_stride1" : "tolm_v73_convbnb_stride1";
    if (n4) return k == Cls::k1x1 ? "tolm_v73_convbnb1x1_stride1" : "tolm_v79_convbnb_stride1";
    // For 8-bit data this weight form has a 1x1 kernel and no other, so a larger filter gives null
    // instead of falling through to a kernel for another weight form.
    if (c2) return k == Cls::k1x1 ? "tolm_v73_convbcb1x1_stride1" : nullptr;
    if (!c.depthwise) return k == Cls::k1x1 ? "tolm_v73_convbbb1x1_stride1" : "tolm_v73_convbbb_stride1";
    // Depthwise has a kernel of its own for 1x1; larger depthwise filters share the general one.
    return k == Cls::k1x1 ? "tolm_v73_dwconvbbb1x1_stride1" : "tolm_v73_convbbb_stride1";
  }
  if (c.sparse) {
    if (n4)
      return pick(k, "tolm_v73_convhnh1x1_stride1_sparsity", "tolm_v73_convhnh_5x5_stride1_sparsity",
                  "tolm_v73_convhnh_NxN_stride1_sparsity", "tolm_v73_convhnh_stride1_sparsity");
    if ((F & 0x40) != 0)
      return pick(k, "tolm_v73_convhhh1x1_stride1_sparsity", "tolm_v73_convhhh_5x5_stride1_sparsity",
                  "tolm_v73_convhhh_NxN_stride1_sparsity", "tolm_v73_convhhh_stride1_sparsity");
    return pick(k, "tolm_v73_convhbh1x1_stride1_sparsity", "tolm_v73_convhbh_5x5_stride1_sparsity",
                "tolm_v73_convhbh_NxN_stride1_sparsity", "tolm_v73_convhbh_stride1_sparsity");
  }
  if (!c.v73) {
    if (n4)
      return pick(k, "tolm_convhnh1x1_stride1", "tolm_convhnh_5x5_stride1", "tolm_convhnh_NxN_stride1",
                  "tolm_convhnh_stride1");
    return pick(k, "tolm_convhbh1x1_stride1", "tolm_convhbh_5x5_stride1", "tolm_convhbh_NxN_stride1",
                "tolm_convhbh_stride1");
  }
  const bool bq = (F & 0x400000) != 0;
  // The block quotients; a bias depth of 0 has none (refused by the caller).
  auto q = [&](uint64_t num) { return c.B == 0 ? 0u : static_cast<uint32_t>(num / c.B); };
  if (n4 && !v79) {
    // Block-quantized weights change the choice for 1x1 filters alone. With D = 64 and a bias
    // depth B of 2, q is 128 / 2 = 64 and the bs64 kernel is taken; with B = 4 it is 32.
    if (k == Cls::k1x1 && bq)
      return lpbq(q(2ull * c.D), "tolm_v81_convhnh1x1_stride1_lpbq_bs32", "tolm_v81_convhnh1x1_stride1_lpbq_bs64",
                  "tolm_v81_convhnh1x1_stride1_lpbq_bs128");
    return pick(k, "tolm_v73_convhnh1x1_stride1", "tolm_v73_convhnh_5x5_stride1", "tolm_v73_convhnh_NxN_stride1",
                "tolm_v73_convhnh_stride1");
  }
  if (n4) {
    // Here bit 23 of the flags doubles the depth before the division: D = 128 and B = 2 give 64
    // with the bit clear and 128 with it set.
    if (k == Cls::k1x1 && bq)
      return lpbq(q(uint64_t{c.D} << ((F >> 23) & 1)), "tolm_v85_convhnh1x1_stride1_lpbq_bs32",
                  "tolm_v85_convhnh1x1_stride1_lpbq_bs64", "tolm_v85_convhnh1x1_stride1_lpbq_bs128");
    return pick(k, "tolm_v85_convhnh1x1_stride1", "tolm_v85_convhnh_5x5_stride1", "tolm_v85_convhnh_NxN_stride1",
                "tolm_v85_convhnh_stride1");
  }
  if (c2) {
    // The factor is 4 in this branch, so D = 32 and B = 1 give 128.
    if (k == Cls::k1x1 && bq)
      return lpbq(q(4ull * c.D), "tolm_v81_convhch1x1_stride1_lpbq_bs32", "tolm_v81_convhch1x1_stride1_lpbq_bs64",
                  "tolm_v81_convhch1x1_stride1_lpbq_bs128");
    return pick(k, "tolm_v73_convhch1x1_stride1", "tolm_v73_convhch_5x5_stride1", "tolm_v73_convhch_NxN_stride1",
                "tolm_v73_convhch_stride1");
  }
  if ((F & 0x40) != 0)
    return pick(k, "tolm_v73_convhhh1x1_stride1", "tolm_v73_convhhh_5x5_stride1", "tolm_v73_convhhh_NxN_stride1",
                "tolm_v73_convhhh_stride1");
  return pick(k, "tolm_v75_convhbh1x1_stride1", "tolm_v73_convhbh_5x5_stride1", "tolm_v73_convhbh_NxN_stride1",
              "tolm_v73_convhbh_stride1");
}

char const* stride2_kernel(Choice const& c) {
  const uint32_t F = c.F;
  // The height is tested first, so a 1x1 filter counts as 1xN.
  const int cls = c.fh == 1 ? 0 : c.fw == 1 ? 1 : 2;  // 1xN, Nx1, general
  auto s = [&](char const* a, char const* b, char const* g) { return cls == 0 ? a : cls == 1 ? b : g; };
  const bool n4 = (F & 0x10) != 0, v79 = (F & 0x20) != 0;
  if (!c.h16) {
    if (c.sparse) {
      if (!n4)
        return s("tolm_v73_convbbb1xN_stride2_sparsity", "tolm_v73_convbbbNx1_stride2_sparsity",
                 "tolm_v73_convbbb_stride2_sparsity");
      // Only the general shape has a kernel for this weight form; 1xN and Nx1 filters use the same
      // kernels as without flag 0x10. The dense 8-bit branch below does likewise.
      return s("tolm_v73_convbbb1xN_stride2_sparsity", "tolm_v73_convbbbNx1_stride2_sparsity",
               v79 ? "tolm_v79_convbnb_stride2_sparsity" : "tolm_v73_convbnb_stride2_sparsity");
    }
    if (!c.v73) return s("tolm_convbbb1xN_stride2", "tolm_convbbbNx1_stride2", "tolm_convbbb_stride2");
    if (!n4) return s("tolm_v73_convbbb1xN_stride2", "tolm_v73_convbbbNx1_stride2", "tolm_v73_convbbb_stride2");
    return s("tolm_v73_convbbb1xN_stride2", "tolm_v73_convbbbNx1_stride2",
             v79 ? "tolm_v79_convbnb_stride2" : "tolm_v73_convbnb_stride2");
  }
  if (c.sparse) {
    if (n4)
      return s("tolm_v73_convhnh1xN_stride2_sparsity", "tolm_v73_convhnhNx1_stride2_sparsity",
               "tolm_v73_convhnh_stride2_sparsity");
    if ((F & 0x40) != 0)
      return s("tolm_v73_convhhh1xN_stride2_sparsity", "tolm_v73_convhhhNx1_stride2_sparsity",
               "tolm_v73_convhhh_stride2_sparsity");
    return s("tolm_v73_convhbh1xN_stride2_sparsity", "tolm_v73_convhbhNx1_stride2_sparsity",
             "tolm_v73_convhbh_stride2_sparsity");
  }
  if (!c.v73) {
    // v68 matters in this one place: without it flag 0x10 is ignored for 16-bit data and the hbh
    // kernels are used.
    if (c.v68 && n4) return s("tolm_convhnh1xN_stride2", "tolm_convhnhNx1_stride2", "tolm_convhnh_stride2");
    return s("tolm_convhbh1xN_stride2", "tolm_convhbhNx1_stride2", "tolm_convhbh_stride2");
  }
  if (n4 && !v79) return s("tolm_v73_convhnh1xN_stride2", "tolm_v73_convhnhNx1_stride2", "tolm_v73_convhnh_stride2");
  if (n4) return s("tolm_v85_convhnh1xN_stride2", "tolm_v85_convhnhNx1_stride2", "tolm_v85_convhnh_stride2");
  if ((F & 0x1C000) == 0x8000)
    return s("tolm_v73_convhch1xN_stride2", "tolm_v73_convhchNx1_stride2", "tolm_v73_convhch_stride2");
  if ((F & 0x40) != 0) return s("tolm_v73_convhhh1xN_stride2", "tolm_v73_convhhhNx1_stride2", "tolm_v73_convhhh_stride2");
  return s("tolm_v73_convhbh1xN_stride2", "tolm_v73_convhbhNx1_stride2", "tolm_v75_convhbh_stride2");
}

// Turns a dense length word into its sparse form: an eighth of n + 1, scaled by k, rounded down to
// a multiple of 128 and lowered by 128, with k in the low bits. For n = 1023 and k = 15: 1024 / 8
// = 128, times 2 is 256, with 15 merged 271, less 128 is 143. A zero word is unused and stays
// zero.
uint32_t sparse_length(uint32_t n, uint32_t k) {
  if (n == 0) return 0;
  n += 1;
  n = k | ((n >> 3) * (1 + ((k + 1) >> 4)) & ~127u);
  return n - 128;
}

// On each axis the window must start on the block's edge or reach past its end. With 8 rows, y0 =
// 6 and fh = 3 give 9 and pass, while y0 = 2 gives 5 and fails. A 16-bit filter wider than 4
// counts as 5 columns, so with 4 columns any non-zero x0 passes.
bool start_supported(uint32_t fh, uint32_t fw, uint32_t y0, uint32_t x0, uint32_t cols, bool h16) {
  const uint32_t n = h16 && fw > 4 ? 5 : fw;
  return (y0 == 0 || y0 + fh > 8) && (x0 == 0 || x0 + n > cols);
}

}  // namespace tolm_conv

namespace {

using tolm_conv::Choice;
using tolm_conv::Kernel;

// ---- operands ----

using tolm_conv::Act;
using tolm_conv::act_of;
using tolm_conv::set_head;
using tolm_conv::tensors_of;
using tolm_conv::Wts;

// The flags word at element (0, 0, 0, 0). Compile reads its raw 32 bits
// (4-byte element types; narrower ones give their real value, the 4-byte
// read passing the element). Execute reads the real value truncated to
// unsigned, except that a plain Int32 word is taken whole: its way through
// single precision rounds words from 2^24 up (the sparsity parameter),
// and execute would then choose another kernel than compile.
bool flags_word(Tensor const& t, uint32_t* F, bool compiled) {
  if (!holds_depth(t, 1)) return false;
  trisk::InterfaceRef ref{};
  void const* p = trisk::ops_int::element_at(t, 0, 0, 0, 0, &ref);
  const DType dt = t.get_dtype_intfc().dtype;
  // The two readings agree on Int32, which keeps compile and execute on the same kernel for such a
  // word.
  const bool raw = compiled ? dt == DType::Int32 || dt == DType::QInt32 || dt == DType::Float32 : dt == DType::Int32;
  if (raw) {
    std::memcpy(F, p, 4);
    return true;
  }
  // Converting a float outside the target's range is undefined in C++, so large values are clamped
  // to all ones, and negative values and NaN, which fail both comparisons, become 0.
  const float v = ref.read_float(p);
  *F = v >= 4294967296.0f ? 0xFFFFFFFFu : v > 0.0f ? static_cast<uint32_t>(v) : 0u;
  return true;
}

// The tensors of one call.
using Ops = tolm_conv::Tensors;

// The batched form uses the 8-column geometry of u8 in the builders, but its 16-bit output takes
// two byte planes per image.
enum class Width { u8, u16, batched };

uint32_t mode_of(Width w) { return w == Width::u8 ? 0x700 : w == Width::u16 ? 0x70b : 0x702; }

void sparsify(uint32_t* w, uint32_t F) {
  // The top byte of the flags is the sparsity parameter; 0 means dense weights and leaves the
  // record alone.
  const uint32_t k = F >> 24;
  if (k == 0) return;
  // These words lie inside the parameter block, so the set_tolm_params call must have filled them
  // first; that is why both builders call this last.
  for (unsigned i = 24; i < 28; ++i) w[i] = tolm_conv::sparse_length(w[i], k);
  // Bit 4 of the weight address word marks the weights as sparse. plan reads the same bit to
  // choose a sparse kernel, so a dense weight address must have it clear.
  w[2] |= 0x10;
  ZLOG(4, kLogFile, "%s:1256:Convolution with sparsity compressed weights\n");
}

// Sparse depth D'.
uint32_t sparse_depth(uint32_t D, uint32_t F) {
  // For D = 32, k = 15 gives 4096 / 32 = 128 and k = 111 gives 4096 / 128 = 32. The product is
  // taken in 64 bits so that a large depth does not wrap.
  const uint32_t k = F >> 24;
  return k == 0 ? D : static_cast<uint32_t>((uint64_t{D} * 128) / (k + 17));
}

// The stride-1 builder; returns r.
void build_stride1(uint32_t* w, Ops const& o, Width wd, uint32_t A) {
  const Act& in = o.in;
  const uint32_t F = o.F, W = wd == Width::u16 ? 4 : 8;
  const bool h16 = wd == Width::u16;
  const uint32_t fh = o.wt.fh, fw = o.wt.fw, Dp = sparse_depth(o.wt.D, F);
  const uint32_t pt = in.pad[1], pl = in.pad[2], pd = in.pad[3];
  uint32_t p;
  if (!h16) {
    // p is the start position inside the first block, counted row by row: a top pad of 3 and a
    // left pad of 2 give 3 * 8 + 2 = 26.
    p = 8 * (pt % 8) + (pl % 8);
  } else {
    // e is the element's position in a 16-bit block, where columns lie in pairs: 128 per row, 64
    // per column pair, 2 per channel, 1 for the second column of a pair. Shifting by 5 leaves 4 *
    // row + column when there is no depth pad: pt = 1 and pl = 3 give e = 193, then 225 with 32
    // merged in, and p = 7.
    const uint32_t e = 128 * (pt % 8) + 64 * ((pl % 4) / 2) + 2 * (pd % 32) + (pl % 2);
    p = (e | 32 * (pl % 2)) >> 5;
  }
  // The distance from the start row to the next block edge: a top pad of 3 gives 5, pads of 0 and
  // 8 give 0.
  const uint32_t r = (0u - (pt % 8)) & 7;
  // c1 is the column distance to the next block edge, c2 the same after stepping back fw - 1
  // columns. With p = 26, W = 8 and fw = 3, c1 is 6 and c2 is 4. The unsigned wrap is intended,
  // and the mask needs W to be a power of two.
  const uint32_t c1 = (0u - p) & (W - 1);
  const uint32_t c2 = (1u - fw - p) & (W - 1);
  const uint32_t cc = h16 ? 2 * c2 : c2;
  // The width and height passed here include the offset inside the first block, so they are
  // measured from the block's edge and not from the first valid element.
  set_head(w + 2, o, in.d[2] + (p % W), in.d[1] + (pt % 8), up32(in.d[3]));
  w[16] = in.batch_blocks();
  w[17] = o.out.batch_blocks();
  uint32_t X = ((pt % 8) != 0 ? 8u : 0u) + (c1 != 0 ? 4u : 0u);
  if ((F & 2) != 0) X |= 0x80000000u;
  X |= F & 0x1F00;
  // Either bit 5 or bit 18 turns on 0x40; bit 17 counts only together with bit 18. So 0x20 gives
  // 0x40, 0x60000 gives 0x20040, and 0x20000 alone gives nothing.
  if ((F & 0x40020) != 0) X |= (F & 0x60000) == 0x60000 ? 0x20040u : 0x40u;
  // Bit 23 is the switch, and bits 20 and 21 refine it: the value 0x900000 gives 0x180000, while
  // 0x800000 and 0xB00000 give 0x80000.
  if ((F & 0x800000) != 0) X |= (F & 0x300000) == 0x100000 ? 0x180000u : 0x80000u;
  if (o.bias.dims[3] == 128 && in.dtype == DType::QUInt16 && o.wt.dtype == DType::QInt8) X |= 0x80;
  auto* blk = reinterpret_cast<tolm_params*>(w + 18);
  const uint32_t M = mode_of(wd);
  if (fh == 1 && fw == 1) {
    // The batched output's 8-bit-weight kernel walks only the deep form (its
    // shuffled weights are input-chunk-major): its record is the deep one.
    const bool deep = (F & 8) != 0 || (wd == Width::batched && (F & 0x10) == 0);
    const uint32_t X1 = X | (deep ? 0x20u : 0u);
    // The 4-bit form is tested before the 2-bit one, as in the kernel tables, so that parameters
    // and kernel agree. These two take the plain start column c1, the 8-bit form the
    // filter-adjusted cc.
    if ((F & 0x10) != 0) set_tolm_params_convw4b1x1(blk, M, Dp, 0, c1, r, X1);
    else if ((F & 0x1C000) == 0x8000) set_tolm_params_convw2b1x1(blk, M, Dp, c1, r, X1);
    else set_tolm_params_conv1x1(blk, M, Dp, cc, r, X1);
  } else {
    // Picks the low two bits of X from how much input lies beyond the output's whole blocks. With
    // W = 8, output width 10 (Wo = 16), c1 = 2 and fw = 3, an input width of 20 leaves e = 2 and
    // gives mode 3, and a width of 24 leaves 6 and gives mode 2. A start on a block edge or a
    // non-zero in.zero keeps mode 0.
    if ((F & 0x2004) == 0) {
      const uint32_t Wo = (o.out.d[2] + W - 1) / W * W;
      const int64_t e = int64_t{in.d[2]} - (int64_t{Wo} + c1);
      uint32_t mode = 0;
      if (in.zero == 0 && c1 != 0) mode = (e > 0 && e < int64_t{fw}) ? 3 : 2;
      X |= mode;
    }
    // Unlike in the 1x1 case, flag 0x20 matters: with 0x10 and 0x20 both set, neither of the first
    // two tests holds and the plain stride-1 setter is used.
    if ((F & 0x30) == 0x10) set_tolm_params_convw4b_stride1(blk, M, fh, fw, Dp, h16 ? cc : c1, r, X);
    else if ((F & 0x1C010) == 0x8000) set_tolm_params_convw2b_stride1(blk, M, fh, fw, Dp, cc, r, X);
    else set_tolm_params_stride1(blk, M, fh, fw, Dp, cc, r, X);
  }
  w[32] = A;
  // plan hands this word to stride1_class, where it decides between the 5x5 and NxN kernels.
  w[33] = r;
  sparsify(w, F);
}

// There is no start offset to work out, since misfit refuses a stride-2 input with leading pads.
// w[33] is not written and keeps the zero from plan's memset.
void build_stride2(uint32_t* w, Ops const& o, Width wd, uint32_t A) {
  const Act& in = o.in;
  const uint32_t F = o.F, W = wd == Width::u16 ? 4 : 8;
  const bool h16 = wd == Width::u16;
  const uint32_t fh = o.wt.fh, fw = o.wt.fw, Dp = sparse_depth(o.wt.D, F);
  set_head(w + 2, o, in.d[2], in.d[1], in.d[3]);
  w[16] = in.batch_blocks();
  w[17] = o.out.batch_blocks();
  // The first column lies half a filter before a block edge, taken modulo the block width: fw = 5
  // gives 6 for W = 8, and for 16-bit data (W = 4) 2, doubled to 4.
  uint32_t cs = (0u - (fw - 1) / 2) & (W - 1);
  if (h16) cs *= 2;
  uint32_t Y = 0;
  // The depth goes into Y when bits 8 to 12 of the flags repeat it: F = 0x1002 with Dp = 16 gives
  // 0x80001000, and with another depth just the top bit.
  if ((F & 2) != 0) Y = ((F >> 8) & 31) == Dp ? 0x80000000u | (Dp << 8) : 0x80000000u;
  auto* blk = reinterpret_cast<tolm_params*>(w + 18);
  const uint32_t M = mode_of(wd);
  if ((F & 0x30) == 0x10) set_tolm_params_convw4b_stride2(blk, M, fh, fw, Dp, cs);
  else if ((F & 0x1C000) == 0x8000) set_tolm_params_convw2b_stride2(blk, M, fh, fw, Dp, cs);
  else set_tolm_params_stride2(blk, M, fh, fw, h16 && (F & 0x20) != 0 ? 32 : Dp, cs, Y);
  // build_stride1 passes this bit through X; here it is merged in after the setter, which writes
  // the block that word 30 belongs to.
  if (in.dtype == DType::QUInt16 && o.wt.dtype == DType::QInt8 && o.bias.dims[3] == 128) w[30] |= 0x80;
  w[32] = A;
  sparsify(w, F);
}

// ---- what the kernel reads and writes ----

// Why the operands do not fit the kernel, or null when they do; *bound
// (when given) gets the most conversion passes they hold (0 for kernels
// without conversion records).
char const* misfit(Ops const& o, uint32_t const* w, Kernel const& k, Width wd, bool stride2, uint64_t* bound = nullptr) {
  // The checks build on each other: storage and dims come first, then geometry, then byte counts.
  // The first failure is returned as text for the log.
  const Act &in = o.in, &out = o.out;
  const Wts& wt = o.wt;
  if (!in.stored || !out.stored || !wt.stored || !o.bias.stored) return "an operand has no storage for its elements";
  for (unsigned i = 0; i < 4; ++i) {
    if (out.pad[i] != 0) return "the output has leading pads";
    if (in.d[i] + in.pad[i] > in.m[i] || out.d[i] > out.m[i]) return "a crouton's dims pass its extents";
  }
  if (in.pads_leave_first_block()) return "the input's leading pads leave its first block";
  // The batched 16-bit output holds each image as two byte planes, one
  // image apart.
  const uint32_t planes = wd == Width::batched ? 2 : 1;
  // One input image needs an output batch of 2 in the batched form and of 1 otherwise.
  if (uint64_t{out.d[0]} != uint64_t{in.d[0]} * planes) return "the input and output batches differ";
  const uint32_t fh = wt.fh, fw = wt.fw;
  if (fh == 0 || fw == 0 || wt.D == 0) return "the weights are empty";
  const uint64_t taps = uint64_t{fh} * fw;
  // The packed layout keeps each tap's whole depth together; the kernels
  // walk every tap of one 32-deep input chunk before the next chunk, so the
  // two orders agree only for one chunk or one tap.
  if (wt.packed && wt.D > 32 && taps > 1) return "packed weights deeper than 32 are not in the kernels' tap order";
  const bool h16 = wd == Width::u16;
  // Repeats the order of the choice tables: flag 0x40 means 16-bit weights only when neither the
  // 4-bit nor the 2-bit form was selected before it. A change there must be made here too.
  const bool w16 = h16 && (o.F & 0x40) != 0 && (o.F & 0x10) == 0 && (o.F & 0x1C000) != 0x8000;
  if (!stride2) {
    if (!(fh == 1 && fw == 1) && !tolm_conv::start_supported(fh, fw, in.pad[1], in.pad[2] % in.cols, in.cols, h16))
      return "the input starts where the kernel cannot start";
    // No bottom or right padding is supplied: 10 output rows under a 3-row filter need 12 valid
    // input rows.
    if (uint64_t{out.d[1]} + fh - 1 > in.d[1] || uint64_t{out.d[2]} + fw - 1 > in.d[2])
      return "the output passes the input's valid positions";
    // Depths are compared in whole chunks, so weights of depth 20 fit an input of depth 30, both
    // being 32 once rounded.
    if (up32(wt.D) != up32(in.d[3])) return "the weights' input depth is not the input's";
  } else {
    if (in.pad[1] != 0 || in.pad[2] != 0) return "a stride-2 input has leading pads";
    const uint32_t phases = fh == 1 || fw == 1 ? 2 : 4;
    // Phase rows and columns a window spans (one for the 1xN rows, Nx1 columns).
    const uint32_t ra = fh == 1 ? 1 : (fh + 1) / 2;
    // A stride-2 input is stored with its row and column phases side by side in depth, so
    // positions count pairs. For a 3x3 filter ra and ca are 2 and odd is 1, so a 4x4 output needs
    // 5 rows and 6 columns.
    const uint32_t ca = fh != 1 && fw == 1 ? 1 : (fw + 1) / 2;
    const uint32_t odd = fw > 1 && fw % 2 == 1 ? 1 : 0;
    if (uint64_t{out.d[1]} + ra - 1 > in.d[1] || uint64_t{out.d[2]} + ca - 1 + odd > in.d[2])
      return "the output passes the input's valid positions";
    // Each phase takes whole chunks: weights of depth 20 round to 32, and four phases need an
    // input depth of 128.
    if (uint64_t{phases} * up32(wt.D) > up32(in.d[3])) return "the input holds fewer depth blocks than the phases";
  }
  if (uint64_t{in.batch_blocks()} * in.d[0] > in.len) return "the input's block table is short";
  if (uint64_t{out.batch_blocks()} * out.d[0] > out.len) return "the output's block table is short";
  // Weights: output channels, then the run the kernel walks.
  const uint32_t och = w16 ? 2 * out.d[3] : out.d[3];
  // A 16-bit weight takes the place of two 8-bit output channels, so an output depth of 32 needs
  // weights with 64.
  if (wt.O < och) return "the weights hold fewer output channels than the output";
  const uint32_t bits = (o.F & 0x10) != 0 ? 4 : (o.F & 0x1C000) == 0x8000 ? 2 : w16 ? 16 : 8;
  // One tap takes 1024 bytes, at 8 bits, for each pair of a 32-deep input chunk and a 32-deep
  // output chunk: depth 40 rounds to two chunks and 2048 bytes.
  uint64_t per_tap = up32(wt.D) / 32 * 1024;
  // Shallow packed weights are stored in groups of four input channels at 128 bytes each, so depth
  // 10 takes 3 groups, 384 bytes, instead of 1024.
  if (wt.packed && wt.D < 32) per_tap = 128 * ((uint64_t{wt.D} + 3) / 4);
  const uint64_t chunks = up32(out.d[3]) / 32;
  // 4-bit weights for 8-bit activations hold two output chunks per block
  // (a last single chunk takes a whole one).
  const uint64_t run =
      bits == 4 && !h16 ? taps * per_tap * ((chunks + 1) / 2) : taps * per_tap * chunks * bits / 8;
  // For a 3x3 filter, 1024 bytes per tap and 3 output chunks, 8-bit weights need 27648 bytes.
  // 4-bit weights need 13824 with 16-bit activations, but 18432 with 8-bit ones, where the odd
  // third chunk takes a full block.
  if (wt.avail < run) return "the weights hold fewer bytes than the kernel reads";
  // Bias blocks and the conversion record.
  uint64_t passes = 1;
  if (k.takes_conv) {
    // The kernel follows the address in word 32, so the control tensor must exist, hold at least
    // one 4-byte word and have been placed in the record.
    if (!o.has_ctrl || !o.ctrl.stored || o.ctrl.bytes < 4 || w[32] == 0) return "the kernel's conversion record is missing";
    if (char const* why = tolm_conv::conversion_passes(o.ctrl, h16 || wd == Width::batched, &passes)) return why;
  }
  const uint64_t per_chunk = h16 || wd == Width::batched ? (k.takes_conv ? 2 : 1) : 1;
  if (std::strstr(k.name, "lpbq") != nullptr && o.bias.dims[2] == 0)
    return "block-quantized weights with a bias table of depth 0";
  // Each 32 output channels take a 256-byte bias block per pass, and two when a 16-bit output goes
  // through conversion records. An output depth of 64 with one pass then needs 256 * 2 * 2 = 1024
  // bytes.
  if (o.bias.bytes < 256 * (up32(out.d[3]) / 32) * passes * per_chunk)
    return "the bias table holds fewer blocks than the kernel reads";
  // The pass count checked above is the one the control words hold now. The bound is how many the
  // operands could hold, and the compile functions give it to bound_passes for later runs.
  if (bound != nullptr)
    *bound = k.takes_conv
                 ? tolm_conv::passes_held(o.bias, 256 * (up32(out.d[3]) / 32) * per_chunk, o.ctrl, h16 || wd == Width::batched)
                 : 0;
  return nullptr;
}

// One call's plan: the record is built into w, the kernel chosen and the
// operands checked. The kernel is null when the case is refused; why says why.
struct Plan {
  // Null unless all checks passed, so this is the one field callers need to test. name may be set
  // on a refused case, so the log can say which kernel was meant.
  Kernel const* k = nullptr;
  char const* name = nullptr;
  char const* why = nullptr;
  uint64_t bound = 0;  // the passes the operands hold (kernels with conversion records)
};

Plan plan(uint32_t* w, Ops const& o, Width wd, bool v73, bool v68, bool stride2) {
  Plan p;
  // The builders set only some words and merge bits into others, so the record must start from
  // zero.
  std::memset(w, 0, 34 * 4);
  if (stride2) build_stride2(w, o, wd, o.has_ctrl ? o.ctrl.addr : 0);
  else build_stride1(w, o, wd, o.has_ctrl ? o.ctrl.addr : 0);
  Choice c;
  c.h16 = wd == Width::u16;
  c.batched = wd == Width::batched;
  c.v73 = v73;
  c.v68 = v68;
  // The choice reads the sparse mark, w[33] and word 30 back from the record, so it has to come
  // after the builder.
  c.sparse = (w[2] & 0x10) != 0;
  c.F = o.F;
  c.fh = o.wt.fh, c.fw = o.wt.fw, c.r = w[33], c.D = o.wt.D, c.B = o.bias.dims[2];
  c.depthwise = (w[30] & 0x80000000u) != 0;
  p.name = stride2 ? tolm_conv::stride2_kernel(c) : tolm_conv::stride1_kernel(c);
  t_last_kernel = p.name;
  Kernel const* k = tolm_conv::kernel_named(p.name);
  // This covers both a null name and a name that has no row in the table.
  if (k == nullptr || k->call == nullptr) {
    p.why = "no kernel for this case";
    return p;
  }
  if (k->empty) {
    p.why = "the case's kernel is an empty entry";
    return p;
  }
  if ((p.why = misfit(o, w, *k, wd, stride2, &p.bound)) != nullptr) return p;
  p.k = k;
  return p;
}

// The batch loop of the plain path.
GraphStatus run_batches(uint32_t* w, Kernel const& k, uint32_t batches, uint32_t planes) {
  // Works on a copy, because the table addresses are moved on for each batch element and the
  // caller's record should keep the first one.
  conv_params rec{};
  std::memcpy(rec.w, w, sizeof rec.w);
  for (uint32_t b = 0; b < batches; ++b) {
    prefetch_tables(rec);
    (void)k.call(rec);
    // Moves both descriptors to the next image's part of the block tables. With 12 blocks per
    // batch element the input table moves 48 bytes; the output moves 48 as well, or 96 in the
    // batched form, where an image has two planes.
    rec.w[4] += 4 * rec.w[16];
    rec.w[10] += 4 * rec.w[17] * planes;
  }
  return 0;
}

template <class T>
constexpr Width width_of() {
  // The batched type has to be named, since the element size can only tell u8 from u16.
  if constexpr (std::is_same_v<T, BatchedQUint16CroutonTensor_TCM>) {
    return Width::batched;
  } else {
    return T::element_size == 2 ? Width::u16 : Width::u8;
  }
}

}  // namespace

// ---- the op functions (plain execute) ----

namespace {

// The shared execute: builds, checks, loops over the batch.
template <class Out, class In, class W>
GraphStatus execute(char const* op, Out& out, In const& in, W const& weights, Int32Tensor_TCM const& bias,
                    Tensor const* flags, Int32Tensor const* ctrl, bool v73, bool v68, bool stride2) {
  // An op without a flags operand runs with a flags word of 0, which means plain 8-bit dense
  // weights.
  uint32_t F = 0;
  if (flags != nullptr && !flags_word(*flags, &F, false)) {
    OPLOG_ERROR("%s: the flags operand holds no element", op);
    return 255;
  }
  const Ops o = tensors_of(out, in, weights, bias, F, ctrl);
  uint32_t w[34];
  // The record is built and checked anew on each call, so the plain route follows the operands'
  // present state and keeps nothing between calls.
  const Plan p = plan(w, o, width_of<Out>(), v73, v68, stride2);
  if (p.k == nullptr) {
    OPLOG_ERROR("%s: %s (kernel %s)", op, p.why, p.name != nullptr ? p.name : "none");
    return 255;
  }
  return run_batches(w, *p.k, o.in.d[0], width_of<Out>() == Width::batched ? 2 : 1);
}

}  // namespace

template <class T, class W>
GraphStatus conv_layer_quant(T& out, T const& in, W const& weights, Int32Tensor_TCM const& bias, Tensor const& flags) {
  return execute("ConvLayer_s1.opt", out, in, weights, bias, &flags, nullptr, false, false, false);
}

// The weights come second in the template arguments but third in the call, so S1v73 and the
// instance macro must pass the types as Out, W, In.
template <class Out, class W, class In>
GraphStatus conv_layer_quant_v73(Out& out, In const& in, W const& weights, Int32Tensor_TCM const& bias,
                                 Tensor const& flags, Int32Tensor const& controls) {
  return execute("ConvLayer_s1.opt", out, in, weights, bias, &flags, &controls, true, false, false);
}

// With neither flags nor controls, the choice depends just on the filter's shape and the
// activation's width.
template <class T, class W>
GraphStatus conv_layer_quant_stride2(T& out, T const& in, W const& weights, Int32Tensor_TCM const& bias) {
  return execute("ConvLayer_s2.opt", out, in, weights, bias, nullptr, nullptr, false, false, true);
}

// Differs from the form above by the flags operand and the v68 mark, which together open the 4-bit
// kernels to 16-bit data.
template <class T, class W>
GraphStatus conv_layer_quant_stride2_v68(T& out, T const& in, W const& weights, Int32Tensor_TCM const& bias,
                                         Tensor const& flags) {
  return execute("ConvLayer_s2.opt", out, in, weights, bias, &flags, nullptr, false, true, true);
}

template <class T, class W>
GraphStatus conv_layer_quant_stride2_v73(T& out, T const& in, W const& weights, Int32Tensor_TCM const& bias,
                                         Tensor const& flags, Int32Tensor const& controls) {
  return execute("ConvLayer_s2.opt", out, in, weights, bias, &flags, &controls, true, false, true);
}

namespace {

// ---- compile ----

// Stride 1 and 2: In and Out the activation types, V73/V68 the variant, S2
// the stride, Flags/Ctrl whether the function has those operands.
template <class Out, class In, class W, bool V73, bool V68, bool S2, bool HasFlags, bool HasCtrl>
struct Conv {
  // Fills rec and returns the function that runs it, or null when this case has no compiled form.
  // In the first two early returns rec has not been touched.
  template <class OpT>
  static trisk::exec_fn_t compile(Graph& g, OpT const& op, conv_params& rec) {
    auto const [out, in, weights, bias] = tolm_conv::operands_of<Out, In, W>(op);
    // Stride 1 looks at the input's batch, stride 2 at the output's.
    if ((S2 ? out.dim(0) : in.dim(0)) != 1) return nullptr;
    uint32_t F = 0;
    // Input 3 is the flags word and input 4 the controls. The compile-time tests keep ops without
    // these operands from reading inputs they do not have.
    if constexpr (HasFlags) {
      if (!flags_word(*op.input(3), &F, true)) return nullptr;
    }
    Int32Tensor const* ctrl = nullptr;
    if constexpr (HasCtrl) ctrl = static_cast<Int32Tensor const*>(op.input(4));
    const Ops o = tensors_of(out, in, weights, bias, F, ctrl);
    const Plan p = plan(rec.w, o, width_of<Out>(), V73, V68, S2);
    if (p.k == nullptr) {
      // plan has already written into the record, so a refusal wipes it rather than leave a
      // half-valid one behind.
      std::memset(rec.w, 0, sizeof rec.w);
      return nullptr;
    }
    // The low two bits are the mode that build_stride1 chose while in.zero was 0. If the
    // quantization may change after compile, that choice cannot be fixed in the record, so it goes
    // back to 0.
    if (!S2 && g.options.quant_is_updateable) rec.w[30] &= ~3u;
    // Only kernels with conversion records read the control words, so the others need no limit on
    // the pass count.
    if (p.k->takes_conv) tolm_conv::bound_passes(o.ctrl.addr, p.bound);
    return p.k->run;
  }
};

}  // namespace

// ---- MobileBert ----

namespace {

template <auto K>
void call_groups(mobilebert_conv_params const& p) {
  // Each predicate byte stands for a group of 8 rows, and a non-zero byte skips its group.
  // Neighbouring groups that are wanted are merged into one kernel call: bytes 0 0 1 0 1 1 give a
  // call for groups 0 and 1 (16 rows) and one for group 3 (8 rows).
  uint32_t i = 0;
  while (i <= 5) {
    if (*ptr_of<uint8_t const>(p.w[34 + i]) != 0) {
      ++i;
      continue;
    }
    uint32_t j = i + 1;
    while (j < 6 && *ptr_of<uint8_t const>(p.w[34 + j]) == 0) ++j;
    // The descriptors are copied because start and height change from call to call; the record
    // must stay as compiled for the next run.
    uint32_t id[6], od[6];
    std::memcpy(id, &p.w[4], sizeof id);
    std::memcpy(od, &p.w[10], sizeof od);
    // Word 2 of a descriptor is used as the number of blocks in one row of blocks, so skipping i
    // groups moves the table address by i such rows of 4-byte entries.
    id[0] += 4 * i * p.w[6];
    od[0] += 4 * i * p.w[12];
    // Word 4 gets the height of the merged run, so the kernel stops where the next skipped group
    // starts.
    id[4] = od[4] = 8 * (j - i);
    prefetch_lines(id[0], 4 * (j - i) * p.w[6]);
    prefetch_lines(od[0], 4 * (j - i) * p.w[12]);
    K(reinterpret_cast<CroutonBatchDesc const*>(od), reinterpret_cast<CroutonBatchDesc const*>(id),
      ptr_of<void const>(p.w[2]), ptr_of<void const>(p.w[3]), reinterpret_cast<tolm_params const*>(&p.w[18]),
      ptr_of<uint32_t const>(p.w[32]));
    i = j;
  }
}

template <class T, class W>
struct MobileBert {
  template <class OpT>
  static trisk::exec_fn_t compile(Graph&, OpT const& op, mobilebert_conv_params& rec) {
    auto const [out, in, weights, bias] = tolm_conv::operands_of<T, T, W>(op);
    uint32_t F = 0;
    if (!flags_word(*op.input(3), &F, true)) return nullptr;
    const Ops o = tensors_of(out, in, weights, bias, F, static_cast<Int32Tensor const*>(op.input(4)));
    // This record is longer than the 34 words plan would clear, as the six predicate addresses
    // follow at word 34.
    std::memset(rec.w, 0, sizeof rec.w);
    build_stride1(rec.w, o, Width::u8, o.ctrl.addr);
    const bool dw = (F & 2) != 0;
    // The kernel depends on the depthwise flag alone, so plan is not used. Both names have a row
    // in kKernels, so k is not null.
    Kernel const* k = tolm_conv::kernel_named(dw ? "tolm_v73_dwconvbbb1x1_stride1" : "tolm_v73_convbbb1x1_stride1");
    t_last_kernel = k->name;
    // The row groups: 48 rows in whole blocks, each predicate holding a byte.
    uint64_t bound = 0;
    char const* why = misfit(o, rec.w, *k, Width::u8, false, &bound);
    // Six predicates of 8 rows each cover 48 rows, so input and output must both have at least
    // that many for call_groups to stay inside them.
    if (why == nullptr && (in.dim(0) != 1 || in.dim(1) < 48 || out.dim(1) < 48 || o.wt.fh != 1 || o.wt.fw != 1))
      why = "the op takes one image of 48 rows and a 1x1 filter";
    for (unsigned i = 0; i < 6 && why == nullptr; ++i) {
      Tensor const& pr = *op.input(5 + i);
      // The predicates are inputs 5 to 10. Their addresses are stored rather than their values, so
      // call_groups reads the current bytes on each run.
      if (!holds_depth(pr, 1)) why = "a predicate holds no element";
      else rec.w[34 + i] = addr_of(const_cast<Tensor&>(pr).raw_data());
    }
    if (why != nullptr) {
      OPLOG_ERROR("MobileBertConvLayer_s1.opt: %s", why);
      std::memset(rec.w, 0, sizeof rec.w);
      return nullptr;
    }
    tolm_conv::bound_passes(o.ctrl.addr, bound);
    return dw ? &tolm_conv::run_of<mobilebert_conv_params, &call_groups<&tolm_v73_dwconvbbb1x1_stride1>>
              : &tolm_conv::run_of<mobilebert_conv_params, &call_groups<&tolm_v73_convbbb1x1_stride1>>;
  }
};

}  // namespace

template <class T, class W>
GraphStatus mobilebert_conv_layer_quant_v73(T&, T const&, W const&, Int32Tensor_TCM const&, Tensor const&,
                                            Int32Tensor const&, PredicateTensor const&, PredicateTensor const&,
                                            PredicateTensor const&, PredicateTensor const&, PredicateTensor const&,
                                            PredicateTensor const&) {
  // The plain route does no work for this op; it reports the error and fails, since the row groups
  // are handled by call_groups alone.
  ZLOG_ERROR(kLogFile, "%s:1840::ERROR:MobileBertConvLayer_s1.opt requires compiled execution\n");
  return 255;
}

// ---- lp ----

namespace {

template <auto K>
void call_lp(lpconv_params const& p) {
  // This record has no two leading words, so the same layout sits two words lower than in
  // conv_params: weights and bias at 0 and 1, descriptors at 2 and 8, block counts at 14 and 15,
  // parameters at 16 and controls at 30. Word 31 is the extra address this kernel takes.
  prefetch_lines(p.w[2], 4 * p.w[14]);
  prefetch_lines(p.w[8], 4 * p.w[15]);
  K(reinterpret_cast<CroutonBatchDesc const*>(&p.w[8]), reinterpret_cast<CroutonBatchDesc const*>(&p.w[2]),
    ptr_of<void const>(p.w[0]), ptr_of<void const>(p.w[1]), reinterpret_cast<tolm_params const*>(&p.w[16]),
    ptr_of<uint32_t const>(p.w[30]), ptr_of<void const>(p.w[31]));
}

// Address of element (0, 0, 0, 0) of a 16-bit crouton, from its pads.
uint32_t first_element_16(Act const& s) {
  const uint32_t b0 = s.pad[0], h0 = s.pad[1], w0 = s.pad[2], d0 = s.pad[3];
  // The block index counts batch, block row, block column and depth chunk, in that order. With
  // pads (0, 9, 5, 0) and extents of 16 rows, 8 columns and 32 channels it is (1 * 2 + 1) * 1 + 0
  // = 3.
  const uint32_t idx = ((b0 * (s.m[1] / 8) + h0 / 8) * (s.m[2] / 4) + w0 / 4) * (s.m[3] / 32) + d0 / 32;
  // An index past the table gives 0, which Lp::compile takes as a reason to refuse.
  if (idx >= s.len) return 0;
  const uint32_t blk = ptr_of<uint32_t const>(s.table)[idx];
  // The offset uses the same block order as e in build_stride1, times 2 for bytes: row 9 and
  // column 5 are row 1 and column 1 of their block, so 2 * (128 + 1) = 258.
  return blk + 2 * (128 * (h0 % 8) + 64 * ((w0 % 4) / 2) + 2 * (d0 % 32) + (w0 % 2));
}

template <class T, class W>
struct Lp {
  template <class OpT>
  static trisk::exec_fn_t compile(Graph&, OpT const& op, lpconv_params& rec) {
    auto const [out, in, weights, bias] = tolm_conv::operands_of<T, T, W>(op);
    // Input 5 has the activation's type, but only the address of its first element goes into the
    // record.
    auto const& s = static_cast<T const&>(*op.input(5));
    if (out.dim(0) != 1) return nullptr;
    uint32_t F = 0;
    if (!flags_word(*op.input(3), &F, true)) return nullptr;
    const Ops o = tensors_of(out, in, weights, bias, F, static_cast<Int32Tensor const*>(op.input(4)));
    const Act sa = act_of(s);
    uint32_t* w = rec.w;
    std::memset(w, 0, sizeof rec.w);
    w[31] = first_element_16(sa);
    const uint32_t X = ((F & 8) != 0 ? 0x20u : 0u) | ((F & 0x40020) != 0 ? 0x40u : 0u);
    // The head is written at w and not at w + 2 as in the other builders, which is what gives this
    // record its lower offsets.
    set_head(w, o, o.in.d[2], o.in.d[1], up32(o.in.d[3]));
    w[14] = o.in.m[1] / 8 * w[4];
    w[15] = o.out.m[1] / 8 * w[10];
    const uint32_t iw = o.in.d[2], ih = o.in.d[1];
    // e depends on the size of the region, and the number of its trailing zero bits is the shift
    // for the row count. A region of 4 rows gives 0x38, shift 3 and 4 << 3 = 32; a single element
    // gives 0x3e and a shift of 1. For 0x38 the mode M is 0x70b, the same as mode_of gives for
    // u16.
    const uint32_t e = iw > 2 || ih > 1 ? 0x38 : iw == 1 ? 0x3e : 0x3c;
    const uint32_t M = (e << 5) | 0x0b, t = static_cast<uint32_t>(__builtin_ctz(e));
    auto* blk = reinterpret_cast<tolm_params*>(w + 16);
    const bool n4 = (F & 0x10) != 0;
    // 8 - ih wraps for more than 8 rows; such a region is refused below, before the record can be
    // used.
    if (n4) set_tolm_params_convw4b1x1(blk, M, o.wt.D, ih << t, 0, 8 - ih, X);
    else set_tolm_params_conv1x1(blk, M, o.wt.D, ih << t, 8 - ih, X);
    w[30] = o.ctrl.addr;
    // This entry exists so that misfit can be asked about the kernel. Its call pointers are null
    // because it is never run through the table.
    Kernel const k{n4 ? "tolm_v73_convhnh1x1_lp_stride1" : "tolm_v73_convhbh1x1_lp_stride1", nullptr, nullptr, true,
                   false};
    t_last_kernel = k.name;
    // The single-tile kernels: every region inside one tile.
    char const* why = nullptr;
    Ops o1 = o;
    o1.wt.fh = o1.wt.fw = 1;  // the kernel is a 1x1 one whatever the filter
    // misfit reads just word 32 of the record it is given, and this kernel's own record has the
    // control address at word 30, so a small record in the usual layout is made for the check.
    uint32_t rw[34] = {};
    rw[32] = w[30];
    uint64_t bound = 0;
    // A tile is 8 rows by 4 columns. Storage is tested first, and the empty last branch is there
    // for its condition, which leaves misfit's answer in why.
    if (!o.in.stored || !o.out.stored || !sa.stored) why = "an operand has no storage for its elements";
    else if (ih > 8 || iw > 4 || o.out.d[1] > 8 || o.out.d[2] > 4 || w[31] == 0)
      why = "the single-tile kernel takes regions of one tile";
    else if ((why = misfit(o1, rw, k, Width::u16, false, &bound)) != nullptr) {
    }
    if (why != nullptr) {
      OPLOG_ERROR("ConvLayer_s1.opt: %s (kernel %s)", why, k.name);
      std::memset(w, 0, sizeof rec.w);
      return nullptr;
    }
    tolm_conv::bound_passes(o.ctrl.addr, bound);
    // The kernel is picked by the same n4 that chose the parameter setter, so the two cannot
    // disagree.
    return n4 ? &tolm_conv::run_of<lpconv_params, &call_lp<&tolm_v73_convhnh1x1_lp_stride1>>
              : &tolm_conv::run_of<lpconv_params, &call_lp<&tolm_v73_convhbh1x1_lp_stride1>>;
  }
};

}  // namespace

template <class T, class W>
GraphStatus conv_layer_quant_lp(T&, T const&, W const&, Int32Tensor_TCM const&, Tensor const&, Int32Tensor const&,
                                T const&) {
  // The plain route computes nothing and returns a fixed non-zero status; the work is done by the
  // function that Lp::compile returns.
  return 7;
}

// ---- instances ----

#define ZP_S1(T, W) \
  template GraphStatus conv_layer_quant<T, W>(T&, T const&, W const&, Int32Tensor_TCM const&, Tensor const&);
// The arguments follow the template order O, W, I, with the input type last.
#define ZP_S1V73(O, W, I)                                                                              \
  template GraphStatus conv_layer_quant_v73<O, W, I>(O&, I const&, W const&, Int32Tensor_TCM const&, \
                                                     Tensor const&, Int32Tensor const&);
// One line of use instantiates all three stride-2 functions for a type pair.
#define ZP_S2(T, W)                                                                                             \
  template GraphStatus conv_layer_quant_stride2<T, W>(T&, T const&, W const&, Int32Tensor_TCM const&);          \
  template GraphStatus conv_layer_quant_stride2_v68<T, W>(T&, T const&, W const&, Int32Tensor_TCM const&,        \
                                                          Tensor const&);                                       \
  template GraphStatus conv_layer_quant_stride2_v73<T, W>(T&, T const&, W const&, Int32Tensor_TCM const&,        \
                                                          Tensor const&, Int32Tensor const&);
// Explicit instances give these functions symbols that other translation units can link to. Type
// pairs that are only registered below are instantiated there.
ZP_S1(QUint8CroutonTensor_TCM, SWeightsTensor_TCM)
ZP_S1(QUint16CroutonTensor_TCM, SWeightsTensor_TCM)
ZP_S1V73(QUint8CroutonTensor_TCM, SWeightsTensor_TCM, QUint8CroutonTensor_TCM)
ZP_S1V73(QUint16CroutonTensor_TCM, SWeightsTensor_TCM, QUint16CroutonTensor_TCM)
ZP_S1V73(QUint8CroutonTensor_TCM, PkSWeightsTensor_TCM, QUint8CroutonTensor_TCM)
ZP_S1V73(QUint16CroutonTensor_TCM, PkSWeightsTensor_TCM, QUint16CroutonTensor_TCM)
ZP_S1V73(BatchedQUint16CroutonTensor_TCM, ShflSWeightsTensor_TCM, QUint8CroutonTensor_TCM)
ZP_S2(QUint8CroutonTensor_TCM, SWeightsTensor_TCM)
ZP_S2(QUint16CroutonTensor_TCM, SWeightsTensor_TCM)
#undef ZP_S1
#undef ZP_S1V73
#undef ZP_S2
template GraphStatus mobilebert_conv_layer_quant_v73<QUint8CroutonTensor_TCM, SWeightsTensor_TCM>(
    QUint8CroutonTensor_TCM&, QUint8CroutonTensor_TCM const&, SWeightsTensor_TCM const&, Int32Tensor_TCM const&,
    Tensor const&, Int32Tensor const&, PredicateTensor const&, PredicateTensor const&, PredicateTensor const&,
    PredicateTensor const&, PredicateTensor const&, PredicateTensor const&);
template GraphStatus conv_layer_quant_lp<QUint16CroutonTensor_TCM, PkSWeightsTensor_TCM>(
    QUint16CroutonTensor_TCM&, QUint16CroutonTensor_TCM const&, PkSWeightsTensor_TCM const&, Int32Tensor_TCM const&,
    Tensor const&, Int32Tensor const&, QUint16CroutonTensor_TCM const&);

// ---- registration ----

namespace {

using U8 = QUint8CroutonTensor_TCM;
using U16 = QUint16CroutonTensor_TCM;
using UB = BatchedQUint16CroutonTensor_TCM;
using Xw = SWeightsTensor_TCM;
using Xp = PkSWeightsTensor_TCM;
using Xs = ShflSWeightsTensor_TCM;
using Fb = QuantInt8Tensor_TCM;

// The five flags of Conv are V73, V68, S2, HasFlags and HasCtrl. They must match the execute
// function in the same alias, or compile and execute would choose different kernels or read
// different inputs.
template <class T, class W>
using S1 = tolm_conv::TolmConvOp<&conv_layer_quant<T, W>, conv_params, Conv<T, T, W, false, false, false, true, false>>;
template <class Out, class W, class In>
using S1v73 = tolm_conv::TolmConvOp<&conv_layer_quant_v73<Out, W, In>, conv_params,
                                    Conv<Out, In, W, true, false, false, true, true>>;
// HasFlags is false, so compile leaves F at 0 just as execute does when its flags pointer is null.
template <class T, class W>
using S2 = tolm_conv::TolmConvOp<&conv_layer_quant_stride2<T, W>, conv_params,
                                 Conv<T, T, W, false, false, true, false, false>>;
template <class T, class W>
using S2v68 = tolm_conv::TolmConvOp<&conv_layer_quant_stride2_v68<T, W>, conv_params,
                                    Conv<T, T, W, false, true, true, true, false>>;
template <class T, class W>
using S2v73 = tolm_conv::TolmConvOp<&conv_layer_quant_stride2_v73<T, W>, conv_params,
                                    Conv<T, T, W, true, false, true, true, true>>;
template <class W>
using MB = tolm_conv::TolmConvOp<&mobilebert_conv_layer_quant_v73<U8, W>, mobilebert_conv_params, MobileBert<U8, W>>;
// The output, input and extra operand are all U16, so the weight type is the only one left open.
template <class W>
using LP = tolm_conv::TolmConvOp<&conv_layer_quant_lp<U16, W>, lpconv_params, Lp<U16, W>>;

}  // namespace

// Many entries share an op name and are told apart by their operand lists and tensor types. The LP
// entries, for example, carry the same name as the 16-bit S1v73 ones but take one activation
// tensor more.
ZP_REGISTER_OPS(trisk::op_of_class<"q::ConvLayer_s1.opt", S1<U8, Xw>>,
                trisk::op_of_class<"q::ConvLayer_s1.opt", S1<U8, Xp>>,
                trisk::op_of_class<"q::ConvLayer_s1.opt", S1<U8, Xs>>,
                trisk::op_of_class<"q::ConvLayer_s2.opt", S2<U8, Xw>>,
                trisk::op_of_class<"q::ConvLayer_s2.opt", S2<U8, Xp>>,
                trisk::op_of_class<"q::ConvLayer_s2.opt", S2v68<U8, Xw>>,
                trisk::op_of_class<"q::ConvLayer_s2.opt", S2v68<U8, Xp>>,
                trisk::op_of_class<"q::ConvLayer_s1.opt", S1v73<U8, Xw, U8>>,
                trisk::op_of_class<"q::ConvLayer_s1.opt", S1v73<U8, Xp, U8>>,
                trisk::op_of_class<"q::ConvLayer_s1.opt", S1v73<U8, Xs, U8>>,
                trisk::op_of_class<"q::ConvLayer_s1.opt", S1v73<U8, Fb, U8>>,
                trisk::op_of_class<"q::MobileBertConvLayer_s1.opt", MB<Xw>>,
                trisk::op_of_class<"q::MobileBertConvLayer_s1.opt", MB<Xp>>,
                trisk::op_of_class<"q::MobileBertConvLayer_s1.opt", MB<Xs>>,
                trisk::op_of_class<"q::ConvLayer_s1.opt", S1v73<UB, Xs, U8>>,
                trisk::op_of_class<"q::ConvLayer_s2.opt", S2v73<U8, Xw>>,
                trisk::op_of_class<"q::ConvLayer_s2.opt", S2v73<U8, Xp>>,
                trisk::op_of_class<"q::ConvLayer_s1.opt", S1<U16, Xw>>,
                trisk::op_of_class<"q::ConvLayer_s1.opt", S1<U16, Xp>>,
                trisk::op_of_class<"q::ConvLayer_s1.opt", S1<U16, Xs>>,
                trisk::op_of_class<"q::ConvLayer_s2.opt", S2<U16, Xw>>,
                trisk::op_of_class<"q::ConvLayer_s2.opt", S2<U16, Xp>>,
                trisk::op_of_class<"q::ConvLayer_s2.opt", S2v68<U16, Xw>>,
                trisk::op_of_class<"q::ConvLayer_s2.opt", S2v68<U16, Xp>>,
                trisk::op_of_class<"q::ConvLayer_s1.opt", S1v73<U16, Xw, U16>>,
                trisk::op_of_class<"q::ConvLayer_s1.opt", S1v73<U16, Xp, U16>>,
                trisk::op_of_class<"q::ConvLayer_s1.opt", S1v73<U16, Xs, U16>>,
                trisk::op_of_class<"q::ConvLayer_s1.opt", S1v73<U16, Fb, U16>>,
                trisk::op_of_class<"q::ConvLayer_s1.opt", LP<Xp>>,
                trisk::op_of_class<"q::ConvLayer_s1.opt", LP<Xs>>,
                trisk::op_of_class<"q::ConvLayer_s2.opt", S2v73<U16, Xw>>,
                trisk::op_of_class<"q::ConvLayer_s2.opt", S2v73<U16, Xp>>,
                trisk::op_of_class<"q::ConvLayer_s2.opt", S2v73<U16, Fb>>);
