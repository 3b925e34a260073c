// Float16 add and subtract, and the conditional add.
#include "ops/elementwise/fp16_add.h"

#include <algorithm>
#include <cstdint>

#include "engine/graph/ops/op_log.h"
#include "engine/graph/ops/op_registration.h"
#include "engine/os/dma_manager.h"
#include "engine/tensor/null_blocks.h"
#include "engine/tensor/tensor_registry.h"
#include "fp16_elementwise.h"
#include "ops/common/fp16_arith.h"
#include "ops/common/op_util.h"
#include "ops/common/scalar_operand.h"
#include "ops/common/fp16_tile_walk.h"
#include "ops/elementwise/fp16_walk_mixes.h"

namespace {

// Adds and subtracts float16 tensors, optionally followed by a ReLU, and adds conditionally on a
// scalar predicate. Same-shape crouton ops use a block kernel where block_kernel_serves allows it
// and otherwise walk tiles with the lane types below; the flat add chooses likewise between a
// plain loop and the walk. For the compiled TCM ops, addsubf16_param::compute gathers the block
// tables and constants once and run_of later hands them to the kernel. Addition and subtraction
// share their kernels and differ in one constant. The conditional add either sums or passes its
// first operand through.
constexpr char kLogFile[] = "fp16_add";

namespace fp16 = trisk::ops_int::fp16;
using trisk::ops_int::count_of;
using trisk::ops_int::dims_of;
using trisk::ops_int::dims4;

using block_kernel = void (*)(uint16_t* const*, const uint16_t* const*, const uint16_t* const*, int32_t, uint32_t);

using trisk::fp16_add::in_table;
using trisk::fp16_add::out_table;

// The walk's lane operations, as types so that the lane loop inlines them;
// a tile's lanes go to the kernel's lanes, the same bits.
template <bool Add>
struct addsub_lane {
  // Handles a single pair, while run handles a row of n lanes. Both must implement the same
  // operation, or results would depend on how the walk splits the data.
  uint16_t operator()(uint16_t a, uint16_t b) const { return Add ? fp16::add(a, b) : fp16::sub(a, b); }
  void run(uint16_t* o, uint16_t const* a, uint16_t const* b, unsigned n) const {
    addsub_fp16_lanes(o, a, b, n, Add ? fp16::kMinusOne : fp16::kOne);
  }
  // b a tile held by the walk, widened once.
  uint32_t widen(uint32_t* wide, uint16_t const* b, unsigned n) const { return widen_fp16_held(wide, b, n); }
  // wide must come from widen on the same b. A tile of b that is reused against several tiles of a
  // is thus converted once instead of on each call.
  void run_held(uint16_t* o, uint16_t const* a, uint16_t const* b, uint32_t const* wide, uint32_t big,
                unsigned n) const {
    addsub_fp16_lanes_held(o, a, b, wide, big, n, Add ? fp16::kMinusOne : fp16::kOne);
  }
};
// The ReLU forms' walk computes in qf32 for both variants.
template <bool Add>
struct addsub_relu_lane {
  // The scalar form applies the ReLU to the result of the plain lane; the vector form below does
  // both in one call.
  uint16_t operator()(uint16_t a, uint16_t b) const { return fp16::relu(addsub_lane<Add>{}(a, b)); }
  void run(uint16_t* o, uint16_t const* a, uint16_t const* b, unsigned n) const {
    addsub_relu_fp16_lanes(o, a, b, n, Add ? fp16::kMinusOne : fp16::kOne);
  }
  uint32_t widen(uint32_t* wide, uint16_t const* b, unsigned n) const { return widen_fp16_held(wide, b, n); }
  void run_held(uint16_t* o, uint16_t const* a, uint16_t const* b, uint32_t const* wide, uint32_t big,
                unsigned n) const {
    addsub_relu_fp16_lanes_held(o, a, b, wide, big, n, Add ? fp16::kMinusOne : fp16::kOne);
  }
};

// Add does not influence the choice, because the direction is passed to the kernel at run time
// through selector. V matters only for the ReLU forms; without ReLU both values give the same
// kernel.
template <bool Add, bool Relu, int V>
constexpr block_kernel kernel_of() {
  if constexpr (!Relu) {
    return &addsub_fp16_crouton;
  } else if constexpr (V == 0) {
    return &addsub_relu_fp16_crouton;
  } else {
    return &addsub_relu_fp16_crouton_v81;
  }
}
// Minus one selects addition and plus one subtraction, as in a - scale * b: for 3 and 2, scale -1
// gives 3 + 2 = 5 and scale +1 gives 3 - 2 = 1. The lane types above pass the same constants, so a
// change here must be made there too.
constexpr uint32_t selector(bool add) { return add ? fp16::kMinusOne : fp16::kOne; }

using trisk::fp16_add::block_kernel_serves;

// Tries the block kernel first and falls back to the tile walk. The mask is used by the walk
// alone. V affects just the block kernel, so both variants of a ReLU op run the same fallback.
template <class T, bool Add, bool Relu, int V>
GraphStatus no_broadcast(T& out, T const& a, T const& b, Int32Tensor const& mask) {
  if (block_kernel_serves(out, a, b)) {
    // The output's table length sets the block count for all three tables, which relies on
    // block_kernel_serves having accepted them.
    kernel_of<Add, Relu, V>()(out_table(out), in_table(a), in_table(b), static_cast<int32_t>(out.blocktab_len()),
                              selector(Add));
    return 0;
  }
  OPLOG_WARN("fp16/bf16 no_broadcast falling back to tile impl!");
  if constexpr (Relu)
    return trisk::fp16_walk::binary_by_tiles(out, a, b, mask, addsub_relu_lane<Add>{});
  else
    return trisk::fp16_walk::binary_by_tiles(out, a, b, mask, addsub_lane<Add>{});
}

// The element data of a flat tensor.
template <class T>
uint16_t* halves(T const& t) {
  // The cast lets one helper serve inputs and outputs. Callers here write only through the pointer
  // of the output.
  return static_cast<uint16_t*>(const_cast<T&>(t).raw_data());
}

// out = a + b over n elements (the vector body with its masked last store).
void add_elements(uint16_t* out, uint16_t const* a, uint16_t const* b, uint32_t n) {
  // Index i depends on index i alone, so the output may be the very storage of a or b.
  for (uint32_t i = 0; i < n; ++i) out[i] = fp16::add(a[i], b[i]);
}

// Elements the flat body can reach in all three tensors: a serialized graph
// may give the output or the second input less storage than the first's dims.
template <class T>
uint32_t reachable(T const& out, T const& x, T const& y) {
  // The count is the smallest of the dims of x and the three storages: 512 elements by dims with
  // 300 stored in y give 300. Larger storage does not raise it above the dims.
  const uint64_t n = count_of(dims_of(x));
  return static_cast<uint32_t>(std::min<uint64_t>(
      n, std::min(out.total_storage_elements(), std::min(x.total_storage_elements(), y.total_storage_elements()))));
}

// Only a readable scalar equal to exactly 1.0 counts as true. If the value cannot be read, or is
// 0.5, 2 or NaN, the conditional add passes x through.
bool predicate_is_one(Tensor const& p) {
  float v = 0.0f;
  return trisk::ops_int::scalar_value(p, &v) && v == 1.0f;
}

}  // namespace

namespace trisk::fp16_add {

namespace {

// What each compiled op runs.
template <auto F>
struct compiled_kernel;
// Each specialization ties an op function to the add flag and kernel that the function itself
// would use. They must agree with the arguments the function passes to no_broadcast, or the
// prepared and the direct call would compute different things. The primary template has no
// definition, so an op function without an entry fails to compile.
template <>
struct compiled_kernel<&fp16_add_no_broadcast<F16CroutonTensor_TCM>> {
  static constexpr bool add = true;
  static constexpr block_kernel kernel = kernel_of<true, false, 0>();
};
template <>
struct compiled_kernel<&fp16_sub_no_broadcast<F16CroutonTensor_TCM>> {
  static constexpr bool add = false;
  static constexpr block_kernel kernel = kernel_of<false, false, 0>();
};
template <>
struct compiled_kernel<&fp16_addrelu_no_broadcast<F16CroutonTensor_TCM, 0>> {
  static constexpr bool add = true;
  static constexpr block_kernel kernel = kernel_of<true, true, 0>();
};
// Variant 1 differs from variant 0 in the kernel alone; the add flag stays the same.
template <>
struct compiled_kernel<&fp16_addrelu_no_broadcast<F16CroutonTensor_TCM, 1>> {
  static constexpr bool add = true;
  static constexpr block_kernel kernel = kernel_of<true, true, 1>();
};
template <>
struct compiled_kernel<&fp16_subrelu_no_broadcast<F16CroutonTensor_TCM, 0>> {
  static constexpr bool add = false;
  static constexpr block_kernel kernel = kernel_of<false, true, 0>();
};
template <>
struct compiled_kernel<&fp16_subrelu_no_broadcast<F16CroutonTensor_TCM, 1>> {
  static constexpr bool add = false;
  static constexpr block_kernel kernel = kernel_of<false, true, 1>();
};

template <class OpClass>
struct kernel_of_op;
// Recovers the function from the op class, so that compute and run_of, which are templates over
// that class, reach its constants without a run-time lookup.
template <auto F>
struct kernel_of_op<compiled_op<F>> : compiled_kernel<F> {};

}  // namespace

}  // namespace trisk::fp16_add

// Prepares a later run_of. The casts are unchecked, so this may be instantiated only for ops whose
// output and first two inputs are TCM croutons. If the block kernel cannot serve them it returns
// false before setting a field.
template <class OpClass>
bool addsubf16_param::compute(Graph&, OpClass const& op) {
  auto const& out = static_cast<F16CroutonTensor_TCM const&>(*op.output(0));
  auto const& a = static_cast<F16CroutonTensor_TCM const&>(*op.input(0));
  auto const& b = static_cast<F16CroutonTensor_TCM const&>(*op.input(1));
  if (!block_kernel_serves(out, a, b)) return false;
  // The fields hold pointers to the tables, not copies, so the tables must stay valid until run_of
  // has finished.
  out_blocks = out_table(const_cast<F16CroutonTensor_TCM&>(out));
  in1_blocks = in_table(a);
  in2_blocks = in_table(b);
  n_blocks = out.blocktab_len();
  b_scale = selector(trisk::fp16_add::kernel_of_op<OpClass>::add);
  return true;
}

// Calls the kernel with the gathered fields and repeats no check, so compute must have returned
// true first. Graph and the last argument are not used.
template <class OpClass>
GraphStatus addsubf16_param::run_of(addsubf16_param const& p, Graph*, trisk::OsS) {
  trisk::fp16_add::kernel_of_op<OpClass>::kernel(p.out_blocks, p.in1_blocks, p.in2_blocks,
                                                  static_cast<int32_t>(p.n_blocks), p.b_scale);
  return 0;
}

// This wrapper and the three after it only fix the flags of no_broadcast. Their addresses are also
// the keys of compiled_kernel.
template <class T>
GraphStatus fp16_add_no_broadcast(T& out, T const& a, T const& b, Int32Tensor const& mask) {
  return no_broadcast<T, true, false, 0>(out, a, b, mask);
}
template <class T>
GraphStatus fp16_sub_no_broadcast(T& out, T const& a, T const& b, Int32Tensor const& mask) {
  return no_broadcast<T, false, false, 0>(out, a, b, mask);
}
template <class T, int V>
GraphStatus fp16_addrelu_no_broadcast(T& out, T const& a, T const& b, Int32Tensor const& mask) {
  return no_broadcast<T, true, true, V>(out, a, b, mask);
}
template <class T, int V>
GraphStatus fp16_subrelu_no_broadcast(T& out, T const& a, T const& b, Int32Tensor const& mask) {
  return no_broadcast<T, false, true, V>(out, a, b, mask);
}

// Goes straight to the walk, without trying a block kernel. Output and operands may each be of a
// different class, whereas no_broadcast takes one class for all three.
template <class TO, class TA, class TB, bool Add>
GraphStatus elementwise_addsub_by_tiles_fp16(TO& out, TA const& a, TB const& b, Int32Tensor const& mask) {
  return trisk::fp16_walk::binary_by_tiles(out, a, b, mask, addsub_lane<Add>{});
}

// The log shows the larger extent of each dimension of a and b, so for a broadcast it can differ
// from the dims of either operand.
template <class T>
GraphStatus elementwise_add_flat_impl(T& out, T const& a, T const& b, Int32Tensor const& mask) {
  const dims4 da = dims_of(a), db = dims_of(b);
  if (zeltodsp_log_level() > 10) {
    using trisk::ops_int::zd;
    zeltodsp_log(11, "%s:" ZP_OPLOG_STR(__LINE__) ":Add (flat) execute... dims=%zdx%zdx%zdx%zd\n", kLogFile,
                 zd(std::max(da[0], db[0])), zd(std::max(da[1], db[1])), zd(std::max(da[2], db[2])),
                 zd(std::max(da[3], db[3])));
  }
  // The flat body only where every element it writes and reads is there;
  // otherwise the walk, which stays inside each tensor.
  const uint64_t n = count_of(da);
  // Equal dims rule out broadcasting: 1x1x1x16 plus 1x1x1x1 takes the walk. The comparison with n
  // also protects the cast below, because reachable returns 32 bits and cannot equal an n of 2^32
  // or more.
  if (da == db && reachable(out, a, b) == n && !trisk::has_null_block(out) && !trisk::has_null_block(a) &&
      !trisk::has_null_block(b)) {
    add_elements(halves(out), halves(a), halves(b), static_cast<uint32_t>(n));
    return 0;
  }
  return trisk::fp16_walk::binary_by_tiles(out, a, b, mask, addsub_lane<true>{});
}

namespace {

// Both forms: on croutons (Crt) block by block, on flat tensors element by
// element. Sizes are taken as far as every operand's storage reaches: a
// serialized graph may give an operand less than the output's extent.
template <bool Crt, class P, class T>
GraphStatus conditional_add(T& out, T const& x, T const& y, P const& p) {
  constexpr char const* name = Crt ? "ConditionalAdd.crt" : "ConditionalAdd";
  if (zeltodsp_log_level() > 10) {
    const dims4 dx = dims_of(x), dy = dims_of(y);
    zeltodsp_log(11, "%s:" ZP_OPLOG_STR(__LINE__) ":%s, x dims: %zu,%zu,%zu,%zu\n", kLogFile, name, size_t{dx[0]},
                 size_t{dx[1]}, size_t{dx[2]}, size_t{dx[3]});
    zeltodsp_log(11, "%s:" ZP_OPLOG_STR(__LINE__) ":%s, y dims: %zu,%zu,%zu,%zu\n", kLogFile, name, size_t{dy[0]},
                 size_t{dy[1]}, size_t{dy[2]}, size_t{dy[3]});
  }
  // Read before the storage check, since y is needed only when the addition takes place.
  const bool add = predicate_is_one(p);
  // A missing block in y is therefore no error while the predicate is not one.
  if (trisk::has_null_block(out) || trisk::has_null_block(x) || (add && trisk::has_null_block(y))) {
    OPLOG_ERROR("%s: an operand has no storage", name);
    return trisk::graph_status::failure;
  }
  if (add) {
    if constexpr (Crt) {
      // The shortest of the three tables limits the loop; output blocks beyond it are left as they
      // were.
      const unsigned n = std::min(out.blocktab_len(), std::min(x.blocktab_len(), y.blocktab_len()));
      addsub_fp16_crouton(out_table(out), in_table(x), in_table(y), static_cast<int32_t>(n), fp16::kMinusOne);
    } else {
      add_elements(halves(out), halves(x), halves(y), reachable(out, x, y));
    }
    return 0;
  }
  // When output and x share storage the result is already in place. This test belongs to the
  // pass-through case alone, as an in-place addition still has to run.
  if (out.storage_word() == x.storage_word()) {
    if (zeltodsp_log_level() > 10)
      zeltodsp_log(11, "%s:" ZP_OPLOG_STR(__LINE__) ":%s op is src destructive. There's no need to copy the data.\n",
                   kLogFile, name);
    return 0;
  }
  trisk::OverlappedDMABase dma(0);
  if constexpr (Crt) {
    const unsigned n = std::min(out.blocktab_len(), x.blocktab_len());
    // Copies whole blocks of 2048 bytes, or 1024 float16 values, padding included. The tables are
    // followed entry by entry because blocks need not be adjacent.
    for (unsigned i = 0; i < n; ++i) dma.enqueue_memcpy(out_table(out)[i], in_table(x)[i], 2048);
  } else {
    // The size is in bytes here, unlike the element count from reachable, and y plays no part in
    // it.
    dma.enqueue_memcpy(halves(out), halves(x), std::min(out.total_storage_bytes(), x.total_storage_bytes()));
  }
  // The copies are only queued above. Returning before they finish would let later ops read an
  // incomplete output.
  dma.wait_all();
  return 0;
}

}  // namespace

template <class P, class T>
GraphStatus conditional_add_flat_fp16(T& out, T const& x, T const& y, P const& p) {
  return conditional_add<false>(out, x, y, p);
}
template <class P, class T>
GraphStatus conditional_add_crt_fp16(T& out, T const& x, T const& y, P const& p) {
  return conditional_add<true>(out, x, y, p);
}

namespace {

using CE = F16CroutonTensor;
using CT = F16CroutonTensor_TCM;
using FE = PlainFloat16Tensor;
using FT = PlainFloat16Tensor_TCM;

// Binds the walk to an op name and to one mix of output and operand classes.
template <trisk::fixed_string Name, class TO, class TA, class TB, bool Add>
using walk_op = trisk::op<Name, &elementwise_addsub_by_tiles_fp16<TO, TA, TB, Add>, 0x4>;

#define ZP_FP16_WALK_OP(TO, TA, TB, Name, Add) walk_op<Name, TO, TA, TB, Add>
// ZP_FP16_WALK_MIXES supplies the class mixes for the registration here and for the explicit
// instantiations further down, so a mix added to it reaches both.
#define ZP_FP16_WALKS(Name, Add) ZP_FP16_WALK_MIXES(ZP_FP16_WALK_OP, ZP_COMMA, Name, Add)

using trisk::fp16_add::AddReluTcmOp;
using trisk::fp16_add::AddTcmOp;
using trisk::fp16_add::SubReluTcmOp;
using trisk::fp16_add::SubTcmOp;

// Besides the op itself, this passes along the registration function for PredicateTensor, the
// class of the fourth argument.
template <trisk::fixed_string Name, auto F>
using conditional_op =
    trisk::op_impl<Name, "", trisk::TypicalOp<F, 0x400004>, &trisk::register_tensor_type<PredicateTensor>>;

}  // namespace

// The members are templates defined in this source file, so users of the header can link only
// against the op classes instantiated here. A new compiled op needs a line below as well as a
// compiled_kernel entry.
#define ZP_TEMPLATES_OF(Class)                                                                     \
  template bool addsubf16_param::compute<Class>(Graph&, Class const&);                             \
  template GraphStatus addsubf16_param::run_of<Class>(addsubf16_param const&, Graph*, trisk::OsS);
ZP_TEMPLATES_OF(AddTcmOp)
ZP_TEMPLATES_OF(SubTcmOp)
ZP_TEMPLATES_OF(AddReluTcmOp<0>)
ZP_TEMPLATES_OF(AddReluTcmOp<1>)
ZP_TEMPLATES_OF(SubReluTcmOp<0>)
ZP_TEMPLATES_OF(SubReluTcmOp<1>)
#undef ZP_TEMPLATES_OF

// The bodies as functions of their own, for direct callers.
#define ZP_FP16_WALK_FN(TO, TA, TB, Add) \
  template GraphStatus elementwise_addsub_by_tiles_fp16<TO, TA, TB, Add>(TO&, TA const&, TB const&, Int32Tensor const&)
ZP_FP16_WALK_MIXES(ZP_FP16_WALK_FN, ZP_SEMICOLON, true);
ZP_FP16_WALK_MIXES(ZP_FP16_WALK_FN, ZP_SEMICOLON, false);
#undef ZP_FP16_WALK_FN
// Both variants of the ReLU forms are instantiated for the plain and the TCM crouton class, the
// latter also for callers that bypass the compiled ops.
#define ZP_FP16_NO_BC_FNS(T)                                                                              \
  template GraphStatus fp16_add_no_broadcast(T&, T const&, T const&, Int32Tensor const&);                \
  template GraphStatus fp16_sub_no_broadcast(T&, T const&, T const&, Int32Tensor const&);                \
  template GraphStatus fp16_addrelu_no_broadcast<T, 0>(T&, T const&, T const&, Int32Tensor const&);      \
  template GraphStatus fp16_addrelu_no_broadcast<T, 1>(T&, T const&, T const&, Int32Tensor const&);      \
  template GraphStatus fp16_subrelu_no_broadcast<T, 0>(T&, T const&, T const&, Int32Tensor const&);      \
  template GraphStatus fp16_subrelu_no_broadcast<T, 1>(T&, T const&, T const&, Int32Tensor const&);
ZP_FP16_NO_BC_FNS(CE)
ZP_FP16_NO_BC_FNS(CT)
#undef ZP_FP16_NO_BC_FNS
template GraphStatus elementwise_add_flat_impl(FE&, FE const&, FE const&, Int32Tensor const&);
template GraphStatus elementwise_add_flat_impl(FT&, FT const&, FT const&, Int32Tensor const&);
// Flat and crouton forms are separate functions around one shared body, which the Crt flag divides
// at compile time.
template GraphStatus conditional_add_flat_fp16(FE&, FE const&, FE const&, PredicateTensor const&);
template GraphStatus conditional_add_flat_fp16(FT&, FT const&, FT const&, PredicateTensor const&);
template GraphStatus conditional_add_crt_fp16(CE&, CE const&, CE const&, PredicateTensor const&);
template GraphStatus conditional_add_crt_fp16(CT&, CT const&, CT const&, PredicateTensor const&);

// One op name can carry several bodies: q::Add.fp16 has the compiled TCM op, the plain crouton
// function, the flat add and the walk mixes. TCM croutons use the compiled classes, plain croutons
// the functions directly. Entries whose second name ends in ^010 are variant 1 of the ReLU forms;
// the matching names without it are variant 0.
ZP_REGISTER_OPS(
    trisk::op_impl<"q::Add.fp16.tcm", "Add.fp16.tcm_no_bc", AddTcmOp>,
    trisk::op_impl<"q::Sub.fp16.tcm", "Sub.fp16.tcm_no_bc", SubTcmOp>,
    trisk::op_impl<"q::Add.fp16", "Add.fp16_no_bc", AddTcmOp>, trisk::op_impl<"q::Sub.fp16", "Sub.fp16_no_bc", SubTcmOp>,
    trisk::op_impl<"q::Add.fp16.relu", "Add.fp16.relu_no_bc", AddReluTcmOp<0>, nullptr, true>,
    trisk::op_impl<"q::Add.fp16.relu", "Add.fp16.relu_no_bc^010", AddReluTcmOp<1>>,
    trisk::op_impl<"q::Sub.fp16.relu", "Sub.fp16.relu_no_bc", SubReluTcmOp<0>, nullptr, true>,
    trisk::op_impl<"q::Sub.fp16.relu", "Sub.fp16.relu_no_bc^010", SubReluTcmOp<1>>,
    trisk::op_as<"q::Add.fp16", "Add.fp16_no_bc", &fp16_add_no_broadcast<CE>, 0x4>,
    trisk::op_as<"q::Sub.fp16", "Sub.fp16_no_bc", &fp16_sub_no_broadcast<CE>, 0x4>,
    trisk::op_twin_as<"q::Add.fp16.relu", "Add.fp16.relu_no_bc", &fp16_addrelu_no_broadcast<CE, 0>, 0x4>,
    trisk::op_as<"q::Add.fp16.relu", "Add.fp16.relu_no_bc^010", &fp16_addrelu_no_broadcast<CE, 1>, 0x4>,
    trisk::op_twin_as<"q::Sub.fp16.relu", "Sub.fp16.relu_no_bc", &fp16_subrelu_no_broadcast<CE, 0>, 0x4>,
    trisk::op_as<"q::Sub.fp16.relu", "Sub.fp16.relu_no_bc^010", &fp16_subrelu_no_broadcast<CE, 1>, 0x4>,
    trisk::op_as<"q::Add.fp16", "Add.fp16_flat", &elementwise_add_flat_impl<FE>, 0x4>,
    trisk::op_as<"q::Add.fp16", "Add.fp16_flat", &elementwise_add_flat_impl<FT>, 0x4>,
    ZP_FP16_WALKS("q::Add.fp16", true), ZP_FP16_WALKS("q::Sub.fp16", false),
    conditional_op<"q::ConditionalAdd", &conditional_add_flat_fp16<PredicateTensor, FE>>,
    conditional_op<"q::ConditionalAdd", &conditional_add_flat_fp16<PredicateTensor, FT>>,
    conditional_op<"q::ConditionalAdd.crt", &conditional_add_crt_fp16<PredicateTensor, CE>>,
    conditional_op<"q::ConditionalAdd.crt", &conditional_add_crt_fp16<PredicateTensor, CT>>);

#undef ZP_FP16_WALKS
#undef ZP_FP16_WALK_OP
