// Copies of a whole tensor from a switchable pool whose bundle is chosen when
// the op runs: a row and a column read from two control tensors pick the cell
// of the graph's bundle table that decodes the source's coded address word;
// one DMA transfer moves the source's storage into the output. The predicated
// form first tests a value of a fifth tensor.
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <type_traits>

#include "engine/graph/ops/graph_handle.h"
#include "engine/graph/ops/op_registration.h"
#include "engine/graph/runlists/runtime_graph2.h"
#include "os_api.h"
#include "engine/tensor/tensor_registry.h"
#include "engine/tensor/tensor_types.h"
#include "ops/common/scalar_operand.h"
#include "ops/common/signature_text.h"

namespace {

// Tag printed at the start of the debug lines. The number after it in a format string is literal
// text, so it does not follow edits to the source.
constexpr char kLogFile[] = "dynamic_dma";

// The element count is widened before the multiplication, so the byte size is formed in 64 bits
// even where size_t has 32.
template <class T>
uint64_t storage_bytes(T const& t) {
  return uint64_t{t.total_storage_elements()} * T::element_size;
}

// The address of element (0, 0, 0, 0) relative to the storage word (data
// pointer or first block entry).
template <class T>
uint64_t first_element_offset(T const& t) {
  // Both pointers come from the same tensor, so the base cancels out in the subtraction. That is
  // why this also works for the source, whose storage word is a coded address and not a plain
  // pointer. The result is 0 when the first element sits at the very start of the storage.
  long i0[4] = {0, 0, 0, 0};
  auto const* base = static_cast<uint8_t const*>(const_cast<T&>(t).raw_data());
  auto const* e = static_cast<uint8_t const*>(t.element_addr(4, i0, nullptr));
  return static_cast<uint64_t>(e - base);
}

// Takes the storage word as a 32-bit number without following it; on a host with wider pointers
// the upper half is dropped.
template <class T>
uint32_t word_of(T const& t) {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(const_cast<T&>(t).raw_data()));
}

// The blocks one transfer of `end` bytes from the first block writes must
// follow one another.
template <class T>
bool blocks_contiguous(T const& t, uint64_t end) {
  // Only block-table layouts need the walk; other layouts go straight to the final return. The
  // block count rounds up: an end of 4097 bytes gives (4097 + 2047) / 2048 = 3, so entries 1 and 2
  // must lie 2048 and 4096 bytes past entry 0.
  if constexpr (T::layout::is_indirect) {
    const uint64_t n = (end + 2047) / 2048;
    // Must come before the loop, which would otherwise read entries past the end of the block
    // table.
    if (n > t.blocktab_len()) return false;
    auto const* b0 = static_cast<uint8_t const*>(t.blocktab_ptr()[0]);
    for (uint64_t i = 1; i < n; ++i)
      if (static_cast<uint8_t const*>(t.blocktab_ptr()[i]) != b0 + 2048 * i) return false;
  }
  (void)t;
  (void)end;
  return true;
}

// The type name inside "CODE_TO_TENSORTYPE:<code> <name>".
template <class T>
char const* type_text() {
  std::string_view s = T::code_to_type_name();
  return s.data() + s.find(' ') + 1;
}

// The threshold matches the level 11 passed to the log calls. Testing it first avoids building
// their arguments when nothing would be printed.
bool debug_on() { return zeltodsp_log_level() > 10; }

// A control value: element (0, 0, 0, 0) read as a float, truncated.
bool control_value(Tensor const& t, int32_t* v) {
  float f;
  // On failure *v is left unset, so callers must test the result before using the value.
  if (!trisk::ops_int::scalar_value(t, &f)) return false;
  *v = trisk::ops_int::truncated_int(f);
  return true;
}

}  // namespace

// Returns 0 when the transfer has been issued (or has finished, with block_on_dma) and also when
// there is nothing to move; returns -1 when an operand is refused or the wait fails. PUREDATA
// decides whether the source's shape flags may change the DMA mode.
template <class OutType, class TtypeC, class Intype, bool PUREDATA, bool block_on_dma>
GraphStatus dynamic_dma_impl(OutType& out, TtypeC const& row_cond, TtypeC const& col_cond,
                             TensorSclrDT<DType::Int32> const& offset, Intype const& source, Zunt::gX graph) {
  if (debug_on()) {
    using trisk::ops_int::tensor_type_text;
    // Tells the instantiations apart in the log. The type names and the two flags come from the
    // template arguments, but "TtypeC = Tensor" is fixed text and would not change for another
    // control type.
    char const* sig = trisk::ops_int::joined_text<
        "GraphStatus dynamic_dma_impl(OutType &, const TtypeC &, const TtypeC &, const TensorScalar<NN_INT32_T> &, "
        "const Intype &, trisk::GHandleX) [OutType = ",
        tensor_type_text<OutType>, ", TtypeC = Tensor, Intype = ", tensor_type_text<Intype>, ", PUREDATA = ",
        trisk::ops_int::bool_text<PUREDATA>, ", block_on_dma = ",
        trisk::ops_int::bool_text<block_on_dma>, "]">();
    zeltodsp_log(11, "%s:32:dynamic DMA: %s\n", kLogFile, sig);
  }
  int32_t row, col;
  // Both controls are read before anything else is worked out, so a missing element ends the op
  // with the output untouched.
  if (!control_value(row_cond, &row) || !control_value(col_cond, &col)) {
    OPLOG_ERROR("dynamic DMA: a control tensor without an element");
    return -1;
  }
  // The offset goes through single precision.
  const int32_t off = trisk::ops_int::truncated_int(static_cast<float>(offset.value()));
  // The sum is made in unsigned arithmetic so that overflow wraps; a signed overflow would be
  // undefined. Negative offsets still work: column 3 with offset -1 is 3 + 0xFFFFFFFF, which wraps
  // to 2.
  const int32_t effective_col = static_cast<int32_t>(static_cast<uint32_t>(col) + static_cast<uint32_t>(off));

  // The storage word is decoded and element (0, 0, 0, 0)'s offset added after,
  // so the token in its low byte stays intact.
  const uint32_t word = word_of(source);
  auto const* s = source.shape_ptr();
  // The size comes from max_dims, not dims, so padding is copied along with the data. With
  // max_dims of 1, 8, 8, 32 and one-byte elements this gives 2048 bytes. The first factor is
  // widened, which keeps the whole product in 64 bits.
  const uint64_t count =
      uint64_t{s->max_dims[0]} * s->max_dims[1] * s->max_dims[2] * s->max_dims[3] * Intype::element_size;
  auto* dst_base = static_cast<uint8_t*>(out.raw_data());
  // A missing output buffer is tolerated here so that the log lines and the decode still run; the
  // range check further down refuses it.
  const uint64_t dst_off = dst_base == nullptr ? 0 : first_element_offset(out);
  uint8_t* dst = dst_base == nullptr ? nullptr : dst_base + dst_off;

  if (debug_on()) {
    // The shape printed is dims while total_bytes is built from max_dims, so for a padded tensor
    // the two do not multiply out to each other.
    zeltodsp_log(11,
                 "%s:55:dynamic DMA: source_address=%p row_cond=%ld col_cond=%ld offset=%ld effective_col=%ld "
                 "shape=[%zu,%zu,%zu,%zu] total_bytes=%zu dtype=%d output_address=%p\n",
                 kLogFile, reinterpret_cast<void*>(static_cast<uintptr_t>(word)), static_cast<long>(row),
                 static_cast<long>(col), static_cast<long>(off), static_cast<long>(effective_col),
                 size_t{s->dims[0]}, size_t{s->dims[1]}, size_t{s->dims[2]}, size_t{s->dims[3]},
                 static_cast<size_t>(count), static_cast<int>(source.get_dtype_intfc().dtype),
                 static_cast<void*>(dst));
  }
  if (debug_on()) {
    // Splits the word for reading only: 0x12345607 prints token 0x7 and offset 0x12345600. The
    // decode below receives the whole word.
    zeltodsp_log(11,
                 "%s:62:dynamic DMA: source_address breakdown: full=0x%zx, token(lower8)=0x%x, "
                 "offset(cleaned)=0x%zx\n",
                 kLogFile, size_t{word}, static_cast<unsigned>(word & 0xFF), size_t{word & ~0xFFu});
  }
  // The row and the offset-adjusted column choose the table cell. The result carries the address
  // used for the transfer and flags that serve only the log here.
  const runtime_graph2::translated_address src =
      runtime_graph2::decode_dynamic_addr(graph, reinterpret_cast<void const*>(static_cast<uintptr_t>(word)), row,
                                          effective_col);
  if (debug_on()) {
    zeltodsp_log(11, "%s:69:dynamic DMA: AFTER decode_dynamic_addr: src_farvm=0x%llx src_ptr_flags=0x%x\n",
                 kLogFile, static_cast<unsigned long long>(src.address), static_cast<unsigned>(src.flags));
  }
  bool use_bypass = false;
  // Bit 0 of the source's shape flags selects the other DMA mode. With PUREDATA false the flag is
  // not even read and the mode stays 0.
  if constexpr (PUREDATA) use_bypass = (s->flags & 1) != 0;
  const uint32_t mode = use_bypass ? 0x20000000u : 0u;
  if (debug_on()) {
    // Printed before the checks that follow, so this line in a log does not prove that a transfer
    // was issued.
    zeltodsp_log(11,
                 "%s:98:dynamic DMA: Calling dma_far_memcpy: dst=%p, src_farvm=0x%llx, size=%zu, mode=0x%x, "
                 "compressed=%d, use_bypass=%d\n",
                 kLogFile, static_cast<void*>(dst), static_cast<unsigned long long>(src.address),
                 static_cast<size_t>(count), static_cast<unsigned>(mode), static_cast<int>((src.flags >> 1) & 1),
                 static_cast<int>(use_bypass));
  }
  // A zero address from the decode means there is nothing to copy: the op succeeds and leaves the
  // output as it was. Because this comes before the range check, it holds even when the output has
  // no buffer.
  if (src.address == 0) return 0;

  // One transfer of the whole storage from element (0, 0, 0, 0): it must stay
  // inside both storages.
  const uint64_t src_off = first_element_offset(source);
  // The offsets count against the storage size: 4096 bytes starting at offset 128 need 4224 bytes,
  // so a storage of 4096 is refused. The 32-bit limit is there because the DMA call takes its size
  // as unsigned. The block check includes dst_off, since the destination's first block is counted
  // from the storage start.
  if (dst == nullptr || src_off + count > storage_bytes(source) || dst_off + count > storage_bytes(out) ||
      count > UINT32_MAX || !blocks_contiguous(out, dst_off + count)) {
    OPLOG_ERROR("dynamic DMA of %llu bytes passes the end of a tensor's storage",
                static_cast<unsigned long long>(count));
    return -1;
  }
  // Tested after the range check, so an empty copy into an output without a buffer is still an
  // error. No DMA is issued for zero bytes.
  if (count == 0) return 0;
  const uint64_t from = src.address + src_off;
  // Applies to forms whose output has the source's own type, such as the ddr entries; outputs of a
  // _TCM type skip it. It has to run before the DMA is issued, so that cache lines held from
  // earlier do not stand in for the bytes the transfer writes.
  if constexpr (std::is_same_v<OutType, Intype>) os_dcache_inv(dst, static_cast<size_t>(count));
  const trisk::dma_id_t id = runtime_graph2::dma_far_memcpy(graph, static_cast<unsigned long long>(
                                                                      reinterpret_cast<uintptr_t>(dst)),
                                                            from, static_cast<unsigned>(count), mode);
  // Without this branch the function returns once the transfer is issued, so a result of 0 does
  // not mean the bytes have arrived. With it, a failed wait becomes -1.
  if constexpr (block_on_dma) {
    if (runtime_graph2::dma_wait_for(graph, id) != 0) return -1;
  }
  (void)id;
  return 0;
}

// Takes the same operands as dynamic_dma_impl plus the predicate, and hands over to it unchanged
// when the predicate is nonzero.
template <class OutType, class TtypeC, class Intype, bool PUREDATA, bool block_on_dma>
GraphStatus dynamic_dma_pred_impl(OutType& out, TtypeC const& row_cond, TtypeC const& col_cond,
                                  TensorSclrDT<DType::Int32> const& offset, Intype const& source,
                                  Tensor const& predicate, Zunt::gX graph) {
  int32_t enable;
  // Read before the row and column, so a disabled op succeeds even if those controls or the source
  // could not be used.
  if (!control_value(predicate, &enable)) {
    OPLOG_ERROR("dynamic DMA (pred): a predicate without an element");
    return -1;
  }
  // The test sees the truncated value: 0.5 becomes 0 and skips the copy, while 1.0 and -1.0 let it
  // run. A skipped op returns 0 and leaves the output's old contents in place.
  if (enable == 0) {
    if (debug_on()) zeltodsp_log(11, "%s:144:dynamic DMA (pred): enable=0, skipping transfer\n", kLogFile);
    return 0;
  }
  return dynamic_dma_impl<OutType, TtypeC, Intype, PUREDATA, block_on_dma>(out, row_cond, col_cond, offset, source,
                                                                            graph);
}

namespace {

// Names the registrar of one tensor type as a constant, so that it can be passed as the Hook
// template argument below.
template <class T>
constexpr trisk::op_hook_fn reg = &trisk::register_tensor_type<T>;

// Ties an op name to one instantiation of an implementation. A null Hook means the entry brings no
// registrar of its own.
template <trisk::fixed_string Name, auto F, trisk::op_hook_fn Hook>
using entry = trisk::op_impl<Name, "", trisk::op_class_for_t<F, 0x22>, Hook>;

// The transfer into VTCM and its blocking form, one pair per type.
template <class In, class Out, trisk::op_hook_fn Hook = nullptr>
using dma = entry<"q::DynamicDMA", &dynamic_dma_impl<Out, Tensor, In, true, false>, Hook>;
// Differs from dma in the last flag alone, which makes the op wait for its transfer.
template <class In, class Out, trisk::op_hook_fn Hook = nullptr>
using blocking = entry<"q::DynamicDMABlocking", &dynamic_dma_impl<Out, Tensor, In, true, true>, Hook>;
// Uses the form that does not wait, so an enabled predicated copy also returns as soon as its
// transfer is issued.
template <class In, class Out, trisk::op_hook_fn Hook = nullptr>
using pred = entry<"q::DynamicDMA.pred", &dynamic_dma_pred_impl<Out, Tensor, In, true, false>, Hook>;
// In serves as both source and output type, which compiles in the data cache step of
// dynamic_dma_impl.
template <class In, trisk::op_hook_fn Hook = nullptr>
using ddr = entry<"q::DynamicDMA_ddr", &dynamic_dma_impl<In, Tensor, In, true, false>, Hook>;

}  // namespace

// Types whose tags the tensor model leaves to the op files carry their
// registrars (the first registration of a tag wins).
#define ZP_DYNAMIC_DMA_TYPES(X)                                                           \
  X(SWeightsTensor, SWeightsTensor_TCM, reg<SWeightsTensor_TCM>, reg<SWeightsTensor>)     \
  X(PkSWeightsTensor, PkSWeightsTensor_TCM, reg<PkSWeightsTensor_TCM>, reg<PkSWeightsTensor>) \
  X(ShflSWeightsTensor, ShflSWeightsTensor_TCM, reg<ShflSWeightsTensor_TCM>, reg<ShflSWeightsTensor>) \
  X(PlainFloat16Tensor, PlainFloat16Tensor_TCM, nullptr, nullptr)                         \
  X(PlainFloatTensor, PlainFloatTensor_TCM, nullptr, nullptr)                             \
  X(PlainBFloat16Tensor, PlainBFloat16Tensor_TCM, nullptr, nullptr)                       \
  X(F16WeightsTensor, F16WeightsTensor_TCM, reg<F16WeightsTensor_TCM>, reg<F16WeightsTensor>) \
  X(PkWeightsF16Tensor, PkWeightsF16Tensor_TCM, reg<PkWeightsF16Tensor_TCM>, reg<PkWeightsF16Tensor>) \
  X(Int32Tensor, Int32Tensor_TCM, nullptr, nullptr)                                       \
  X(QuantInt32Tensor, QuantInt32Tensor_TCM, nullptr, nullptr)                             \
  X(QuantUint8Tensor, QuantUint8Tensor_TCM, nullptr, nullptr)                             \
  X(QuantInt8Tensor, QuantInt8Tensor_TCM, nullptr, nullptr)                               \
  X(QuantUint16Tensor, QuantUint16Tensor_TCM, nullptr, nullptr)                           \
  X(QuantInt16Tensor, QuantInt16Tensor_TCM, nullptr, nullptr)                             \
  X(Int64Tensor, Int64Tensor_TCM, nullptr, nullptr)                                       \
  X(F16CroutonTensor, F16CroutonTensor_TCM, nullptr, nullptr)                             \
  X(BFloat16CroutonTensor, BFloat16CroutonTensor_TCM, nullptr, nullptr)                   \
  X(QFloatTensor, QFloatTensor_TCM, reg<QFloatTensor_TCM>, nullptr)                       \
  X(QFloatCroutonTensor, QFloatCroutonTensor_TCM, reg<QFloatCroutonTensor_TCM>, nullptr)  \
  X(QUint8CroutonTensor, QUint8CroutonTensor_TCM, nullptr, nullptr)                       \
  X(QUint8Crouton4x1Tensor, QUint8Crouton4x1Tensor_TCM, reg<QUint8Crouton4x1Tensor_TCM>, reg<QUint8Crouton4x1Tensor>) \
  X(QUint8Crouton2x2Tensor, QUint8Crouton2x2Tensor_TCM, nullptr, reg<QUint8Crouton2x2Tensor>) \
  X(QUint8WideCroutonTensor, QUint8WideCroutonTensor_TCM, nullptr, nullptr)               \
  X(QUint8WideCrouton2x2Tensor, QUint8WideCrouton2x2Tensor_TCM, nullptr, reg<QUint8WideCrouton2x2Tensor>) \
  X(QInt8CroutonTensor, QInt8CroutonTensor_TCM, nullptr, nullptr)                         \
  X(QUint16CroutonTensor, QUint16CroutonTensor_TCM, nullptr, nullptr)                     \
  X(QUint16CroutonTensor_AR4, QUint16CroutonTensor_AR4_TCM, nullptr, nullptr)             \
  X(QUint16CroutonTensor_AR8, QUint16CroutonTensor_AR8_TCM, nullptr, nullptr)             \
  X(QInt16CroutonTensor, QInt16CroutonTensor_TCM, nullptr, nullptr)                       \
  X(QInt32CroutonTensor, QInt32CroutonTensor_TCM, nullptr, nullptr)                       \
  X(QInt32WideCroutonTensor, QInt32WideCroutonTensor_TCM, nullptr, nullptr)               \
  X(Int32CroutonTensor, Int32CroutonTensor_TCM, nullptr, nullptr)

// The three expanders take the same four columns and use what they need. Each ends its entries
// with a comma, so the expanded lists can be placed one after another in the registration.
#define ZP_DDMA_PAIR(In, Out, HookV, HookD) dma<In, Out, HookV>, blocking<In, Out, HookV>,
#define ZP_DDMA_PRED(In, Out, HookV, HookD) pred<In, Out, HookV>,
// Takes the last column, the registrar for In itself, because here the output has that type and
// not the _TCM one.
#define ZP_DDMA_DDR(In, Out, HookV, HookD) ddr<In, HookD>,

// Each row of the type table yields four entries: plain, blocking, predicated and ddr. The single
// entry at the end closes the list without a comma; it passes PUREDATA as false, so the source's
// shape flag has no say in its DMA mode.
ZP_REGISTER_OPS(ZP_DYNAMIC_DMA_TYPES(ZP_DDMA_PAIR) ZP_DYNAMIC_DMA_TYPES(ZP_DDMA_PRED)
                    ZP_DYNAMIC_DMA_TYPES(ZP_DDMA_DDR)
                        entry<"q::DynamicDMABlockingNonConstData",
                              &dynamic_dma_impl<PlainFloatTensor_TCM, Tensor, PlainFloatTensor, false, true>,
                              nullptr>);

#undef ZP_DDMA_PAIR
#undef ZP_DDMA_PRED
#undef ZP_DDMA_DDR
#undef ZP_DYNAMIC_DMA_TYPES

// Forms the tests call directly.
#define ZP_DDMA_DIRECT(O, I, P, B)                                                                              \
  template GraphStatus dynamic_dma_impl<O, Tensor, I, P, B>(O&, Tensor const&, Tensor const&,                  \
                                                             TensorSclrDT<DType::Int32> const&, I const&, Zunt::gX);
// The templates are defined in this .cpp, so a caller elsewhere can link only against
// instantiations emitted here; a test that needs a new combination needs a new row. The last row,
// a blocking copy between equal types, matches no registered op and exists through this list
// alone.
ZP_DDMA_DIRECT(PlainFloatTensor_TCM, PlainFloatTensor, true, false)
ZP_DDMA_DIRECT(PlainFloatTensor_TCM, PlainFloatTensor, true, true)
ZP_DDMA_DIRECT(PlainFloatTensor_TCM, PlainFloatTensor, false, true)
ZP_DDMA_DIRECT(PlainFloatTensor, PlainFloatTensor, true, false)
ZP_DDMA_DIRECT(QuantUint8Tensor_TCM, QuantUint8Tensor, true, false)
ZP_DDMA_DIRECT(QuantUint8Tensor_TCM, QuantUint8Tensor, true, true)
ZP_DDMA_DIRECT(QUint8CroutonTensor_TCM, QUint8CroutonTensor, true, false)
ZP_DDMA_DIRECT(QUint8CroutonTensor_TCM, QUint8CroutonTensor, true, true)
ZP_DDMA_DIRECT(F16CroutonTensor_TCM, F16CroutonTensor, true, true)
ZP_DDMA_DIRECT(QUint8WideCroutonTensor_TCM, QUint8WideCroutonTensor, true, true)
ZP_DDMA_DIRECT(QInt32WideCroutonTensor_TCM, QInt32WideCroutonTensor, true, true)
ZP_DDMA_DIRECT(QUint8WideCrouton2x2Tensor, QUint8WideCrouton2x2Tensor, true, true)
#undef ZP_DDMA_DIRECT
template GraphStatus dynamic_dma_pred_impl<QuantUint8Tensor_TCM, Tensor, QuantUint8Tensor, true, false>(
    QuantUint8Tensor_TCM&, Tensor const&, Tensor const&, TensorSclrDT<DType::Int32> const&, QuantUint8Tensor const&,
    Tensor const&, Zunt::gX);
