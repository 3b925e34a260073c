// The words that describe every tensor type: the 98 rows of the type table
// with their tensor-info and format-code words, checked against the bit rules
// computed here and, for every type this build declares, against what its
// instances answer.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "engine/tensor/scalar_tensor.h"
#include "engine/tensor/shape_tensor.h"
#include "engine/tensor/tensor_types.h"
#include "tests/engine/tensor/tensor_fixtures.h"

namespace tensor_types_test {
namespace {

// Layout classes of the format code.
constexpr unsigned kWeights = 6;

struct TypeRow {
  std::string_view name;  // the Tdefs name
  std::string_view tag;
  DType dtype;
  bool scale_offset;
  unsigned layout_class;
  unsigned rank;
  bool tcm;
  uint32_t format_code;
  uint32_t tensor_info;
};

// The type table, words as written there.
const std::vector<TypeRow> kTypeTable = {
    {"PlainBFloat16_5D", "f5g", DType::BFloat16, false, 0, 5, false, 0x1000054A, 0x1000051A},
    {"PlainBFloat16_5D_TCM", "F5g", DType::BFloat16, false, 0, 5, true, 0x1001054A, 0x1001051A},
    {"PlainFloat16_5D", "f5e", DType::Float16, false, 0, 5, false, 0x10000548, 0x10000518},
    {"PlainFloat16_5D_TCM", "F5e", DType::Float16, false, 0, 5, true, 0x10010548, 0x10010518},
    {"QuantInt16_5D", "f5h", DType::QInt16, true, 0, 5, false, 0x10020543, 0x10000513},
    {"QuantInt16_5D_TCM", "F5h", DType::QInt16, true, 0, 5, true, 0x10030543, 0x10010513},
    {"QuantUint16_5D", "f5H", DType::QUInt16, true, 0, 5, false, 0x10020542, 0x10000512},
    {"QuantUint16_5D_TCM", "F5H", DType::QUInt16, true, 0, 5, true, 0x10030542, 0x10010512},
    {"Int32_5D", "f5i", DType::Int32, false, 0, 5, false, 0x10000585, 0x10000515},
    {"Int32_5D_TCM", "F5i", DType::Int32, false, 0, 5, true, 0x10010585, 0x10010515},
    {"PlainFloat5D", "f5f", DType::Float32, false, 0, 5, false, 0x10000584, 0x10000514},
    {"PlainFloat_5D_TCM", "F5f", DType::Float32, false, 0, 5, true, 0x10010584, 0x10010514},
    {"QuantInt8_5D", "f5b", DType::QInt8, true, 0, 5, false, 0x10020507, 0x10000517},
    {"QuantInt8_5D_TCM", "F5b", DType::QInt8, true, 0, 5, true, 0x10030507, 0x10010517},
    {"QuantUint8_5D", "f5B", DType::QUInt8, true, 0, 5, false, 0x10020501, 0x10000511},
    {"QuantUint8_5D_TCM", "F5B", DType::QUInt8, true, 0, 5, true, 0x10030501, 0x10010511},
    {"Int32_6D", "f6i", DType::Int32, false, 0, 6, false, 0x10000685, 0x10000615},
    {"F16Weights", "fw", DType::Float16, false, 0, 4, false, 0x10000448, 0x10000418},
    {"F16Weights_TCM", "Fw", DType::Float16, false, 0, 4, true, 0x10010448, 0x10010418},
    {"PlainBFloat16", "fg", DType::BFloat16, false, 0, 4, false, 0x1000044A, 0x1000041A},
    {"PlainBFloat16_TCM", "Fg", DType::BFloat16, false, 0, 4, true, 0x1001044A, 0x1001041A},
    {"PlainFloat16", "fe", DType::Float16, false, 0, 4, false, 0x10000448, 0x10000418},
    {"PlainFloat16_TCM", "Fe", DType::Float16, false, 0, 4, true, 0x10010448, 0x10010418},
    {"QuantInt16", "fh", DType::QInt16, true, 0, 4, false, 0x10020443, 0x10000413},
    {"QuantInt16_TCM", "Fh", DType::QInt16, true, 0, 4, true, 0x10030443, 0x10010413},
    {"QuantUint16", "fH", DType::QUInt16, true, 0, 4, false, 0x10020442, 0x10000412},
    {"QuantUint16_TCM", "FH", DType::QUInt16, true, 0, 4, true, 0x10030442, 0x10010412},
    {"Int32", "fi", DType::Int32, false, 0, 4, false, 0x10000485, 0x10000415},
    {"Int32_TCM", "Fi", DType::Int32, false, 0, 4, true, 0x10010485, 0x10010415},
    {"PlainFloat", "ff", DType::Float32, false, 0, 4, false, 0x10000484, 0x10000414},
    {"PlainFloat_TCM", "Ff", DType::Float32, false, 0, 4, true, 0x10010484, 0x10010414},
    {"QFloat", "ft", DType::Int32, false, 0, 4, false, 0x10000485, 0x10000415},
    {"QFloat_TCM", "Ft", DType::Int32, false, 0, 4, true, 0x10010485, 0x10010415},
    {"QuantInt32", "fs", DType::QInt32, true, 0, 4, false, 0x10020486, 0x10000416},
    {"QuantInt32_TCM", "Fs", DType::QInt32, true, 0, 4, true, 0x10030486, 0x10010416},
    {"Int64", "fl", DType::Int64, false, 0, 4, false, 0x100004C9, 0x10000419},
    {"Int64_TCM", "Fl", DType::Int64, false, 0, 4, true, 0x100104C9, 0x10010419},
    {"QuantInt8", "fb", DType::QInt8, true, 0, 4, false, 0x10020407, 0x10000417},
    {"QuantInt8_TCM", "Fb", DType::QInt8, true, 0, 4, true, 0x10030407, 0x10010417},
    {"QuantUint8", "fB", DType::QUInt8, true, 0, 4, false, 0x10020401, 0x10000411},
    {"QuantUint8_TCM", "FB", DType::QUInt8, true, 0, 4, true, 0x10030401, 0x10010411},
    {"Predicate16", "qH", DType::QUInt16, true, 12, 4, false, 0x10320442, 0x10000412},
    {"Predicate", "qB", DType::QUInt8, true, 12, 4, false, 0x10320401, 0x10000411},
    {"QUint8Crouton2x2", "c#B", DType::QUInt8, true, 7, 4, false, 0x101E0401, 0x10000411},
    {"QUint8Crouton2x2_TCM", "C#B", DType::QUInt8, true, 7, 4, true, 0x101F0401, 0x10010411},
    {"BatchedQUint16Crouton", "cHB", DType::QUInt8, true, 7, 4, false, 0x101E0401, 0x10000411},
    {"BatchedQUint16Crouton_TCM", "CHB", DType::QUInt8, true, 7, 4, true, 0x101F0401, 0x10010411},
    {"QUint8Crouton4x1", "c4#B", DType::QUInt8, true, 7, 4, false, 0x101E0401, 0x10000411},
    {"QUint8Crouton4x1_TCM", "C4#B", DType::QUInt8, true, 7, 4, true, 0x101F0401, 0x10010411},
    {"BFloat16Crouton", "cg", DType::BFloat16, false, 7, 4, false, 0x101C044A, 0x1000041A},
    {"BFloat16Crouton_TCM", "Cg", DType::BFloat16, false, 7, 4, true, 0x101D044A, 0x1001041A},
    {"F16Crouton", "ce", DType::Float16, false, 7, 4, false, 0x101C0448, 0x10000418},
    {"F16Crouton_TCM", "Ce", DType::Float16, false, 7, 4, true, 0x101D0448, 0x10010418},
    {"QInt16Crouton", "ch", DType::QInt16, true, 7, 4, false, 0x101E0443, 0x10000413},
    {"QInt16Crouton_TCM", "Ch", DType::QInt16, true, 7, 4, true, 0x101F0443, 0x10010413},
    {"QUint16Crouton", "cH", DType::QUInt16, true, 7, 4, false, 0x101E0442, 0x10000412},
    {"QUint16Crouton_TCM", "CH", DType::QUInt16, true, 7, 4, true, 0x101F0442, 0x10010412},
    {"QUint16Crouton_AR4", "a;4H", DType::QUInt16, true, 7, 4, false, 0x101E0442, 0x10000412},
    {"QUint16Crouton_AR4_TCM", "A;4H", DType::QUInt16, true, 7, 4, true, 0x101F0442, 0x10010412},
    {"QUint16Crouton_AR8", "a;8H", DType::QUInt16, true, 7, 4, false, 0x101E0442, 0x10000412},
    {"QUint16Crouton_AR8_TCM", "A;8H", DType::QUInt16, true, 7, 4, true, 0x101F0442, 0x10010412},
    {"FloatCrouton", "cf", DType::Float32, false, 7, 4, false, 0x101C0484, 0x10000414},
    {"FloatCrouton_TCM", "Cf", DType::Float32, false, 7, 4, true, 0x101D0484, 0x10010414},
    {"Int32Crouton", "ci", DType::Int32, false, 7, 4, false, 0x101C0485, 0x10000415},
    {"Int32Crouton_TCM", "Ci", DType::Int32, false, 7, 4, true, 0x101D0485, 0x10010415},
    {"QFloatCrouton", "ct", DType::Int32, false, 7, 4, false, 0x101C0485, 0x10000415},
    {"QFloatCrouton_TCM", "Ct", DType::Int32, false, 7, 4, true, 0x101D0485, 0x10010415},
    {"QInt32Crouton", "cs", DType::QInt32, true, 7, 4, false, 0x101E0486, 0x10000416},
    {"QInt32Crouton_TCM", "Cs", DType::QInt32, true, 7, 4, true, 0x101F0486, 0x10010416},
    {"QInt8Crouton", "cb", DType::QInt8, true, 7, 4, false, 0x101E0407, 0x10000417},
    {"QInt8Crouton_TCM", "Cb", DType::QInt8, true, 7, 4, true, 0x101F0407, 0x10010417},
    {"QUint8Crouton", "cB", DType::QUInt8, true, 7, 4, false, 0x101E0401, 0x10000411},
    {"QUint8Crouton_TCM", "CB", DType::QUInt8, true, 7, 4, true, 0x101F0401, 0x10010411},
    {"QUint16H1WideCrouton", "w1H", DType::QUInt16, true, 7, 4, false, 0x101E0442, 0x10000412},
    {"QUint16H1WideCrouton_TCM", "W1H", DType::QUInt16, true, 7, 4, true, 0x101F0442, 0x10010412},
    {"QUint8WideCrouton2x2", "w#B", DType::QUInt8, true, 7, 4, false, 0x101E0401, 0x10000411},
    {"QUint8WideCrouton2x2_TCM", "W#B", DType::QUInt8, true, 7, 4, true, 0x101F0401, 0x10010411},
    {"QInt32WideCrouton", "ws", DType::QInt32, true, 7, 4, false, 0x101E0486, 0x10000416},
    {"QInt32WideCrouton_TCM", "Ws", DType::QInt32, true, 7, 4, true, 0x101F0486, 0x10010416},
    {"QUint8WideCrouton", "wB", DType::QUInt8, true, 7, 4, false, 0x101E0401, 0x10000411},
    {"QUint8WideCrouton_TCM", "WB", DType::QUInt8, true, 7, 4, true, 0x101F0401, 0x10010411},
    {"SWeights", "xwb", DType::QInt8, true, 6, 4, false, 0x101A0407, 0x10000417},
    {"SWeights_TCM", "Xwb", DType::QInt8, true, 6, 4, true, 0x101B0407, 0x10010417},
    {"WeightsB16", "xwf", DType::BFloat16, false, 6, 4, false, 0x1018044A, 0x1000041A},
    {"WeightsB16_TCM", "Xwf", DType::BFloat16, false, 6, 4, true, 0x1019044A, 0x1001041A},
    {"WeightsF16", "xwe", DType::Float16, false, 6, 4, false, 0x10180448, 0x10000418},
    {"WeightsF16_TCM", "Xwe", DType::Float16, false, 6, 4, true, 0x10190448, 0x10010418},
    {"dpSWeights", "xdb", DType::QInt8, true, 6, 4, false, 0x101A0407, 0x10000417},
    {"dpSWeights_TCM", "Xdb", DType::QInt8, true, 6, 4, true, 0x101B0407, 0x10010417},
    {"dwUWeights", "xdB", DType::QUInt8, true, 6, 4, false, 0x101A0401, 0x10000411},
    {"pkSWeights", "xpb", DType::QInt8, true, 6, 4, false, 0x101A0407, 0x10000417},
    {"pkSWeights_TCM", "Xpb", DType::QInt8, true, 6, 4, true, 0x101B0407, 0x10010417},
    {"pkWeightsB16", "xpf", DType::BFloat16, false, 6, 4, false, 0x1018044A, 0x1000041A},
    {"pkWeightsB16_TCM", "Xpf", DType::BFloat16, false, 6, 4, true, 0x1019044A, 0x1001041A},
    {"pkWeightsF16", "xpe", DType::Float16, false, 6, 4, false, 0x10180448, 0x10000418},
    {"pkWeightsF16_TCM", "Xpe", DType::Float16, false, 6, 4, true, 0x10190448, 0x10010418},
    {"shflSWeights", "xsb", DType::QInt8, true, 6, 4, false, 0x101A0407, 0x10000417},
    {"shflSWeights_TCM", "Xsb", DType::QInt8, true, 6, 4, true, 0x101B0407, 0x10010417},
};

unsigned element_bytes(DType dt) {
  switch (dt) {
    case DType::QUInt8:
    case DType::QInt8:
      return 1;
    case DType::QUInt16:
    case DType::QInt16:
    case DType::Float16:
    case DType::BFloat16:
      return 2;
    case DType::Int64:
      return 8;
    default:
      return 4;
  }
}

// The bit rules, one field at a time.
uint32_t info_by_rules(TypeRow const& r) {
  uint32_t w = 0x10 + static_cast<uint32_t>(r.dtype);  // bits 0-7
  w |= r.rank << 8;                                     // bits 8-15
  if (r.tcm) w |= 1u << 16;
  w |= 1u << 28;  // kind 1
  return w;
}

uint32_t format_by_rules(TypeRow const& r) {
  unsigned log2_size = 0;
  while ((1u << log2_size) < element_bytes(r.dtype)) ++log2_size;
  uint32_t w = static_cast<uint32_t>(r.dtype);  // bits 0-5
  w |= log2_size << 6;                          // bits 6-7
  w |= r.rank << 8;                             // bits 8-15
  if (r.tcm) w |= 1u << 16;
  if (r.scale_offset) w |= 1u << 17;
  w |= r.layout_class << 18;  // bits 18-23
  w |= 1u << 28;
  return w;
}

TypeRow const* row_of(std::string_view name) {
  for (TypeRow const& r : kTypeTable) {
    if (r.name == name) return &r;
  }
  return nullptr;
}

TEST(TensorTypeWords, EveryRowFollowsTheBitRules) {
  ASSERT_EQ(kTypeTable.size(), 98u);
  std::set<std::string_view> tags, names;
  for (TypeRow const& r : kTypeTable) {
    SCOPED_TRACE(std::string(r.name));
    EXPECT_TRUE(tags.insert(r.tag).second) << "tag named twice";
    EXPECT_TRUE(names.insert(r.name).second);
    EXPECT_EQ(info_by_rules(r), r.tensor_info);
    EXPECT_EQ(format_by_rules(r), r.format_code);
    // The words of the code do not need the layout: they are constants of the row.
    MemoryClass mc = r.tcm ? MemoryClass::TCM : MemoryClass::DDR;
    EXPECT_EQ(trisk::concrete_tensor_info(r.dtype, r.rank, mc), r.tensor_info);
    EXPECT_EQ(trisk::concrete_format_code(r.dtype, element_bytes(r.dtype), r.rank, mc, r.scale_offset,
                                          r.layout_class),
              r.format_code);
    // VTCM types, and only they, have an upper-case first tag letter and a _TCM name.
    EXPECT_EQ(r.tcm, r.tag[0] >= 'A' && r.tag[0] <= 'Z');
    EXPECT_EQ(r.tcm, r.name.ends_with("_TCM"));
  }
  // Every type has a VTCM twin of the same tag but the first letter, except four.
  std::vector<std::string> single;
  for (TypeRow const& r : kTypeTable) {
    std::string twin(r.tag);
    twin[0] = static_cast<char>(r.tcm ? twin[0] - 'A' + 'a' : twin[0] - 'a' + 'A');
    if (tags.count(twin) == 0) single.emplace_back(r.name);
  }
  EXPECT_EQ(single, (std::vector<std::string>{"Int32_6D", "Predicate16", "Predicate", "dwUWeights"}));
}

// What one declared type answers, statically and through an instance.
template <class T>
void check_declared_type(Graph& g, std::set<std::string_view>& seen) {
  using Tdef = typename T::tdef;
  std::string_view name = std::string_view(Tdef::type_name).substr(std::string_view(Tdef::type_name).find("Tdefs::") + 7);
  name.remove_suffix(1);
  SCOPED_TRACE(std::string(name));
  TypeRow const* r = row_of(name);
  ASSERT_NE(r, nullptr) << "a type missing from the table";
  seen.insert(r->name);

  EXPECT_EQ(std::string_view(Tdef::code), r->tag);
  EXPECT_EQ(trisk::tensor_type_tag_v<T>, r->tag);
  EXPECT_EQ(std::string(T::code_to_type_name()),
            "CODE_TO_TENSORTYPE:" + std::string(r->tag) + " ConcreteTensor<Tdefs::" + std::string(r->name) + ">");
  EXPECT_EQ(T::tensor_info, r->tensor_info);
  EXPECT_EQ(T::format_code, r->format_code);
  EXPECT_EQ(T::dtype, r->dtype);
  EXPECT_EQ(T::is_quantized, r->scale_offset);
  EXPECT_EQ(T::memclass, r->tcm ? MemoryClass::TCM : MemoryClass::DDR);
  EXPECT_EQ(T::element_size, element_bytes(r->dtype));
  EXPECT_EQ(T::layout::format_class, r->layout_class);
  EXPECT_EQ(sizeof(T), 16u);

  OutputDef def{};
  def.rank = T::N;
  def.dtype = r->dtype;
  for (unsigned i = 0; i < T::N; ++i) def.max_sizes[i] = 1;
  def.zero_offset = 3;
  def.stepsize = 0.25f;
  T t(nullptr, def, g);
  Tensor const& base = t;
  EXPECT_STREQ(base.true_name(), Tdef::code);
  EXPECT_EQ(base.get_tensor_info(), r->tensor_info);
  EXPECT_EQ(base.get_tensor_format_code(), r->format_code);
  EXPECT_EQ(base.rank(), r->rank);
  EXPECT_EQ(base.interface().methods, &trisk::ifc_method_table[static_cast<unsigned>(r->dtype)]);
  DTypeScaleOff q = base.get_dtype_intfc();
  EXPECT_EQ(q.dtype, r->dtype);
  EXPECT_EQ(q.scale, r->scale_offset ? 0.25f : 1.0f);
  EXPECT_EQ(q.offset, r->scale_offset ? 3 : 0);
}

#define ZP_CHECK_DECLARED(name, alias, layout, interface, mem, tag, reg) check_declared_type<alias>(g, seen);

TEST(TensorTypeWords, EveryDeclaredTypeAnswersItsRow) {
  Graph g;
  std::set<std::string_view> seen;
  ZP_TENSOR_TYPES(ZP_CHECK_DECLARED)
  // Every row has its type but the depthwise weights, which come with their ops.
  for (TypeRow const& r : kTypeTable) {
    if (r.layout_class != kWeights || !r.name.starts_with("dw")) {
      EXPECT_EQ(seen.count(r.name), 1u) << r.name;
    }
  }
  EXPECT_EQ(seen.size(), 97u);
  g.crate.clear(&g);
}

TEST(TensorTypeWords, TypesOfOneElementTypeDifferOnlyWhereTheRulesSay) {
  // QFloat holds plain Int32 elements: everything but the tag is Int32's.
  EXPECT_EQ(QFloatTensor::format_code, Int32Tensor::format_code);
  EXPECT_EQ(QFloatTensor::tensor_info, 0x10000415u);
  EXPECT_EQ(QFloatTensor::format_code, 0x10000485u);
  EXPECT_NE(trisk::tensor_type_tag_v<QFloatTensor>, trisk::tensor_type_tag_v<Int32Tensor>);
  // F16Weights answers as PlainFloat16.
  EXPECT_EQ(F16WeightsTensor::format_code, PlainFloat16Tensor::format_code);
  EXPECT_EQ(F16WeightsTensor_TCM::tensor_info, PlainFloat16Tensor_TCM::tensor_info);
  // The tensor info never shows the layout.
  EXPECT_EQ(PredicateTensor::tensor_info, QuantUint8Tensor::tensor_info);
  EXPECT_NE(PredicateTensor::format_code, QuantUint8Tensor::format_code);
}

TEST(TensorTypeWords, ParameterTensorsAndTheirTags) {
  EXPECT_EQ(TensorShape<1>::tensor_info, 0x20000000u);
  EXPECT_EQ(TensorShape<1>::format_code, 0x20000100u);
  EXPECT_EQ(TensorShape<5>::format_code, 0x20000500u);
  EXPECT_EQ((TensorSclrDT<DType::Float32>::format_code), 0x30000084u);
  EXPECT_EQ((TensorSclrDT<DType::Int32>::format_code), 0x30000085u);
  EXPECT_EQ((TensorSclrDT<DType::Int32>::tensor_info), 0x30000000u);
  EXPECT_EQ(trisk::tensor_type_tag_v<TensorShape<1>>, "s1");
  EXPECT_EQ(trisk::tensor_type_tag_v<TensorShape<4>>, "s4");
  EXPECT_EQ(trisk::tensor_type_tag_v<TensorShape<5>>, "s5");
  EXPECT_EQ(trisk::tensor_type_tag_v<TensorSclrDT<DType::Float32>>, "nf");
  EXPECT_EQ(trisk::tensor_type_tag_v<TensorSclrDT<DType::Int32>>, "ni");
  EXPECT_EQ(trisk::tensor_type_tag_v<TensorSclrDT<DType::Int64>>, "nl");  // a name only
  EXPECT_EQ(trisk::tensor_type_tag_v<Tensor>, "t");
  EXPECT_STREQ(TensorShape<3>::code_to_type_name(), "CODE_TO_TENSORTYPE:s3 TensorShape<3>");
  EXPECT_STREQ(TensorSclrDT<DType::Float32>::code_to_type_name(), "CODE_TO_TENSORTYPE:nf TensorScalar<float>");
  EXPECT_STREQ(TensorSclrDT<DType::Int32>::code_to_type_name(), "CODE_TO_TENSORTYPE:ni TensorScalar<NN_INT32_T>");
  // Layout parameters take the tag of their type-name text; a layout without one has no tag.
  EXPECT_EQ(trisk::tensor_type_tag_v<LayoutTensor<Ldefs::Flat_8>>, "yfB");
  EXPECT_EQ(trisk::tensor_type_tag_v<LayoutTensor<Ldefs::Flat5D_16>>, "yf5H");
  EXPECT_EQ(trisk::tensor_type_tag_v<LayoutTensor<Ldefs::Flat6D_32>>, "yf6I");
  EXPECT_EQ(trisk::tensor_type_tag_v<LayoutTensor<Ldefs::Flat_64>>, "yfL");
  static_assert(!trisk::has_tensor_type_tag<LayoutTensor<Ldefs::R4Singular_8>>);
  static_assert(!trisk::has_tensor_type_tag<Shape<4>>);
  // Usable at compile time.
  static_assert(trisk::tensor_type_tag_v<QuantUint8Tensor_TCM> == "FB");
  static_assert(trisk::tensor_type_tag_v<ConcreteTensor<Tdefs::QuantUint8_5D>> == "f5B");
}

}  // namespace
}  // namespace tensor_types_test

#undef ZP_CHECK_DECLARED
