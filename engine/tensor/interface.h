#pragma once
// Value interfaces: how a stored element maps to a real value.
//
// Every interface record starts with the element type's code word (its DType
// info word). A plain interface is that word alone: the stored number is the
// value. A scale-offset interface adds the quantization: real value =
// (stored - offset) * scale, with 1/scale kept beside it so that quantizing is
// one multiply-add.
//
// trisk::ifc_method_table has one row per DType code (0 to 10): the code word
// and the functions that read and write an element as a float. A row begins
// with the code word, so the row itself is the interface object of a plain
// type and all plain tensors of one DType share it. Scale-offset records live
// in their graph's crate and end with it; they are compared by value, never by
// address.
//
// Writes round to nearest with ties to even, saturate to 32 bits, and then
// clamp to the element range; a NaN becomes -1 before the clamp.
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <set>
#include <type_traits>

#include "dtype.h"
#include "engine/serial/deserz.h"
#include "engine/tensor/tensor_defs.h"
#include "float16.h"
#include "zp/fmaf_inline.h"

class Graph;

namespace trisk {
struct InterfaceRef;
struct InterfaceMethods;
}  // namespace trisk

// The quantization parameter words of a scale-offset record, in record order.
struct QuantParms {
  int32_t offset;
  float scale;
  float scale_recip;
};
static_assert(sizeof(QuantParms) == 12);

// The common header of every interface record: the element type's code word.
struct Interface {
  uint32_t code;

  // The parameters every plain interface answers.
  static constexpr QuantParms null_parms = {0, 1.0f, 1.0f};

  // {row of the record's DType (row 0 above code 10); this record when the
  // row is quantized, else the row}.
  trisk::InterfaceRef get_refobj() const;
  DType get_dtype() const { return static_cast<DType>((code >> 8) & 0xFFu); }
};
static_assert(sizeof(Interface) == 4);

namespace trisk {

// One row of the method table. The row is an Interface: its first word is the code word.
struct InterfaceMethods : Interface {
  float (*read_float)(Interface const* refobj, void const* element);
  void (*write_float)(Interface const* refobj, void* element, float value);
  QuantParms const* (*get_qparms)(Interface const* refobj);
  uint32_t (*hash)(Interface const* refobj);                        // null for plain rows
  int (*compare)(Interface const* refobj, Interface const* other);  // null for plain rows
};
static_assert(sizeof(InterfaceMethods) == 24);

constexpr unsigned kInterfaceRows = 11;
extern const InterfaceMethods ifc_method_table[kInterfaceRows];

// How any element is read or written as a float: {row, interface object}.
// For plain types both words are the row.
struct InterfaceRef {
  InterfaceMethods const* methods;
  Interface const* refobj;

  float read_float(void const* element) const { return methods->read_float(refobj, element); }
  void write_float(void* element, float value) const { methods->write_float(refobj, element, value); }
  QuantParms const* get_qparms() const { return methods->get_qparms(refobj); }
};
static_assert(sizeof(InterfaceRef) == 8);

// Round to nearest, ties to even, saturating; a NaN gives -1.
inline int32_t round_sat_i32(float t) {
  if (t != t) return -1;
  if (t >= 2147483648.0f) return INT32_MAX;
  if (t <= -2147483648.0f) return INT32_MIN;
  return static_cast<int32_t>(__builtin_rintf(t));
}
inline int64_t round_sat_i64(float t) {
  if (t != t) return -1;
  if (t >= 9223372036854775808.0f) return INT64_MAX;
  if (t <= -9223372036854775808.0f) return INT64_MIN;
  return static_cast<int64_t>(__builtin_rintf(t));
}

template <DType D, uint32_t Code>
struct element_desc {
  static constexpr DType dtype = D;
  static constexpr uint32_t code = Code;
};

// Element types of the plain interfaces.
template <class T>
struct plain_element;
template <>
struct plain_element<float> : element_desc<DType::Float32, 0x060404> {};
template <>
struct plain_element<int> : element_desc<DType::Int32, 0x040504> {};
template <>
struct plain_element<long long> : element_desc<DType::Int64, 0x040908> {};
template <>
struct plain_element<Float16> : element_desc<DType::Float16, 0x060802> {};
template <>
struct plain_element<BFloat16> : element_desc<DType::BFloat16, 0x060A02> {};

// Element types of the scale-offset interfaces. The 64-bit instance exists
// only to be copied into a crate; no DType is quantized 64-bit, so it carries
// the Int64 code word.
template <class T>
struct quant_element;
template <>
struct quant_element<unsigned char> : element_desc<DType::QUInt8, 0x010101> {};
template <>
struct quant_element<signed char> : element_desc<DType::QInt8, 0x050701> {};
template <>
struct quant_element<unsigned short> : element_desc<DType::QUInt16, 0x010202> {};
template <>
struct quant_element<short> : element_desc<DType::QInt16, 0x050302> {};
template <>
struct quant_element<int> : element_desc<DType::QInt32, 0x050604> {};
template <>
struct quant_element<long long> : element_desc<DType::Int64, 0x040908> {};

template <class T>
inline T load_element(void const* e) {
  T v;
  std::memcpy(&v, e, sizeof v);
  return v;
}
template <class T>
inline void store_element(void* e, T v) {
  std::memcpy(e, &v, sizeof v);
}

// Element proxies. I supplies element_type, acsr_ifc (the interface pointer
// kept) and the static acsr_to_float / acsr_from_float.
template <class I>
class element_acsr_ro;

template <class I>
class element_acsr {
 public:
  using T = typename I::element_type;
  using P = typename I::acsr_ifc;

  element_acsr(T* element, P ifc) : e_(element), i_(ifc) {}
  element_acsr(element_acsr const&) = default;

  T value() const { return *e_; }
  float as_float() const { return I::acsr_to_float(i_, *e_); }
  operator float() const { return as_float(); }
  void set_value(T v) { *e_ = v; }
  void set_float(float f) { *e_ = I::acsr_from_float(i_, f); }
  float operator=(float f) {
    set_float(f);
    return f;
  }
  // Copies the other element's real value, requantizing through this interface.
  float operator=(element_acsr const& o) { return assign_from(o); }
  float operator=(element_acsr&& o) { return assign_from(o); }
  float operator=(element_acsr_ro<I> const& o) {
    float v = o.as_float();
    set_float(v);
    return v;
  }

  T* element() const { return e_; }
  P ifc() const { return i_; }

 private:
  float assign_from(element_acsr const& o) {
    if (this == &o) return as_float();
    float v = o.as_float();
    set_float(v);
    return v;
  }
  T* e_;
  P i_;
};

template <class I>
class element_acsr_ro {
 public:
  using T = typename I::element_type;
  using P = typename I::acsr_ifc;

  element_acsr_ro(void const* element, P ifc) : v_(load_element<T>(element)), i_(ifc) {}
  explicit element_acsr_ro(element_acsr<I> const& a) : v_(a.value()), i_(a.ifc()) {}

  T value() const { return v_; }
  float as_float() const { return I::acsr_to_float(i_, v_); }
  operator float() const { return as_float(); }

 private:
  T v_;
  P i_;
};

}  // namespace trisk

// A plain interface: the stored number is the value. No state besides the
// code word; a plain tensor points at the row of its DType instead.
template <class T>
struct PlainInterface : Interface {
  using element_type = T;
  using acsr_ifc = Interface const*;
  static constexpr DType dtype = trisk::plain_element<T>::dtype;
  static constexpr uint32_t code_word = trisk::plain_element<T>::code;

  PlainInterface() : Interface{code_word} {}
  explicit PlainInterface(OutputDef const&) : Interface{code_word} {}
  explicit PlainInterface(trisk::Deserz&) : Interface{code_word} {}

  // The row of the DType: the interface object every plain tensor of T points at.
  static trisk::InterfaceMethods const& row() { return trisk::ifc_method_table[static_cast<unsigned>(dtype)]; }
  static Interface const* shared() { return &row(); }

  static uint32_t get_dt_info() { return code_word; }
  static DType get_dtype() { return dtype; }
  static unsigned element_size() { return sizeof(T); }
  static int is_quantized() { return 0; }
  static QuantParms const* get_qparms() { return &Interface::null_parms; }
  static constexpr trisk::InterfaceMethods get_method_table();
  static float get_scale() { return 1.0f; }
  static float get_scale_recip() { return 1.0f; }
  static int32_t get_offset() { return 0; }
  static trisk::InterfaceRef get_refobj() { return {&row(), &row()}; }
  static DTypeScaleOff get_dtype_scaleoff() { return {dtype, 1.0f, 0}; }
  static uint32_t interface_hash() { return static_cast<uint32_t>(dtype); }
  static int compare(PlainInterface const&) { return 0; }

  static float convert_to_float(T const& v) { return static_cast<float>(v); }
  static T convert_from_float(float const& x) {
    if constexpr (std::is_same_v<T, int>) {
      return trisk::round_sat_i32(x);
    } else if constexpr (std::is_same_v<T, long long>) {
      return trisk::round_sat_i64(x);
    } else {
      return T(x);
    }
  }

  static float read_float(Interface const*, void const* e) { return convert_to_float(trisk::load_element<T>(e)); }
  static void write_float(Interface const*, void* e, float x) { trisk::store_element(e, convert_from_float(x)); }

  static float acsr_to_float(Interface const*, T v) { return convert_to_float(v); }
  static T acsr_from_float(Interface const*, float x) { return convert_from_float(x); }
  using Acsr = trisk::element_acsr<PlainInterface>;
  using AcsrRO = trisk::element_acsr_ro<PlainInterface>;

 private:
  static QuantParms const* row_qparms(Interface const*) { return &Interface::null_parms; }
};

// A scale-offset interface: real value = (q - offset) * scale. Four words:
// code, offset, scale, scale_recip (always 1/scale by IEEE division).
template <class T>
struct ScaleOffsetInterface : Interface, QuantParms {
  using element_type = T;
  using acsr_ifc = ScaleOffsetInterface const*;
  static constexpr DType dtype = trisk::quant_element<T>::dtype;
  static constexpr uint32_t code_word = trisk::quant_element<T>::code;

  ScaleOffsetInterface() : Interface{code_word}, QuantParms{0, 1.0f, 1.0f} {}
  ScaleOffsetInterface(int offset_, float scale_) : Interface{code_word}, QuantParms{offset_, scale_, 1.0f / scale_} {}
  // From the definition's zero offset and step size; a zero step logs at
  // debug level and gives an infinite reciprocal.
  explicit ScaleOffsetInterface(OutputDef const& def);
  // Reads the zero offset and then the step size.
  explicit ScaleOffsetInterface(trisk::Deserz& d);

  static uint32_t get_dt_info() { return code_word; }
  static DType get_dtype() { return dtype; }
  static unsigned element_size() { return sizeof(T); }
  static int is_quantized() { return 1; }
  static constexpr trisk::InterfaceMethods get_method_table();

  float get_scale() const { return scale; }
  float get_scale_recip() const { return scale_recip; }
  int32_t get_offset() const { return offset; }
  QuantParms const* get_qparms() const { return this; }
  trisk::InterfaceRef get_refobj() const {
    return {&trisk::ifc_method_table[static_cast<unsigned>(dtype)], this};
  }
  DTypeScaleOff get_dtype_scaleoff() const { return {dtype, scale, offset}; }

  // (offset * 0x10661) XOR (scale bits << 1): the row hash, also the seed of
  // content hashes; interface_hash() adds the DType code.
  uint32_t row_hash() const {
    return static_cast<uint32_t>(offset) * 0x10661u ^ (std::bit_cast<uint32_t>(scale) << 1);
  }
  uint32_t interface_hash() const { return row_hash() ^ static_cast<uint32_t>(dtype); }
  // Offset first (signed), then scale; a NaN scale on either side gives +1.
  int compare(ScaleOffsetInterface const& b) const {
    if (b.offset != offset) return b.offset > offset ? -1 : 1;
    if (scale == b.scale) return 0;
    return b.scale > scale ? -1 : 1;
  }
  bool compare_eq(ScaleOffsetInterface const& b) const { return offset == b.offset && scale == b.scale; }

  float convert_to_float(T q) const {
    if constexpr (sizeof(T) < 4) {
      int32_t diff = static_cast<int32_t>(static_cast<uint32_t>(q) - static_cast<uint32_t>(offset));
      return static_cast<float>(diff) * scale;
    } else {
      // 32-bit elements: both sides become floats first.
      return (static_cast<float>(q) - static_cast<float>(offset)) * scale;
    }
  }
  T convert_from_float(float x) const {
    int32_t q = trisk::round_sat_i32(zp::fmaf_inline(x, scale_recip, static_cast<float>(offset)));
    if constexpr (sizeof(T) < 4) {
      constexpr int32_t lo = std::is_signed_v<T> ? -(1 << (8 * sizeof(T) - 1)) : 0;
      constexpr int32_t hi = std::is_signed_v<T> ? (1 << (8 * sizeof(T) - 1)) - 1 : (1 << (8 * sizeof(T))) - 1;
      q = q < lo ? lo : (q > hi ? hi : q);
    }
    return static_cast<T>(q);
  }

  static float read_float(Interface const* r, void const* e) { return self(r)->convert_to_float(trisk::load_element<T>(e)); }
  static void write_float(Interface const* r, void* e, float x) { trisk::store_element(e, self(r)->convert_from_float(x)); }

  static float acsr_to_float(ScaleOffsetInterface const* i, T v) { return i->convert_to_float(v); }
  static T acsr_from_float(ScaleOffsetInterface const* i, float x) { return i->convert_from_float(x); }
  using Acsr = trisk::element_acsr<ScaleOffsetInterface>;
  using AcsrRO = trisk::element_acsr_ro<ScaleOffsetInterface>;

 private:
  static ScaleOffsetInterface const* self(Interface const* r) { return static_cast<ScaleOffsetInterface const*>(r); }
  static QuantParms const* row_qparms(Interface const* r) { return self(r); }
  static uint32_t row_hash_fn(Interface const* r) { return self(r)->row_hash(); }
  static int row_compare(Interface const* r, Interface const* o) { return self(r)->compare(*self(o)); }
};
static_assert(sizeof(ScaleOffsetInterface<unsigned char>) == 16);
static_assert(std::is_trivially_copyable_v<ScaleOffsetInterface<unsigned char>>);

template <class T>
constexpr trisk::InterfaceMethods PlainInterface<T>::get_method_table() {
  return {{code_word}, &read_float, &write_float, &row_qparms, nullptr, nullptr};
}

template <class T>
constexpr trisk::InterfaceMethods ScaleOffsetInterface<T>::get_method_table() {
  return {{code_word}, &read_float, &write_float, &row_qparms, &row_hash_fn, &row_compare};
}

inline trisk::InterfaceRef Interface::get_refobj() const {
  unsigned dt = (code >> 8) & 0xFFu;
  if (dt >= trisk::kInterfaceRows) dt = 0;
  trisk::InterfaceMethods const& row = trisk::ifc_method_table[dt];
  return {&row, (row.code & DTYPE_FLAG_QUANTIZED) != 0 ? this : &row};
}

namespace trisk {

// Logs the zero-step message when the debug level is on.
void note_zero_stepsize();
// A new four-word record of the graph's crate; throws std::runtime_error when
// the graph has no crate.
void* interface_record_slot(Graph& g);

// The makers that give a new tensor its interface.
template <class I>
struct make_interface;

template <class T>
struct make_interface<ScaleOffsetInterface<T>> {
  using I = ScaleOffsetInterface<T>;

  // A new record of the graph's crate holding a copy of ex; never shared.
  static I const* from_exemplar(Graph& g, I const& ex) { return new (interface_record_slot(g)) I(ex); }
  static I const* to_crate(Graph& g, I const& ex) { return from_exemplar(g, ex); }
  static Interface const* from_odef(Graph& g, OutputDef const& def) { return from_exemplar(g, I(def)); }
  // A shared interface object of the stream: a reference to one read before,
  // or its definition (offset, step), placed once and shared by every tensor
  // that refers to it. Stores the result at *where.
  static Interface const* deserialize(Deserz& d, Interface const** where);

 private:
  static void* construct(void* at, Deserz& d) { return new (at) I(d); }
};

template <class T>
struct make_interface<PlainInterface<T>> {
  static Interface const* from_odef(Graph&, OutputDef const&) { return PlainInterface<T>::shared(); }
  // Plain interfaces are not serialized: nothing is read.
  static Interface const* deserialize(Deserz&, Interface const** where) {
    *where = PlainInterface<T>::shared();
    return *where;
  }
};

// The graph's pool of scale-offset interfaces (Graph::Interfaces): nothing in
// this system inserts into it.
struct GraphInterfaces {
  template <class T>
  struct by_value {
    bool operator()(ScaleOffsetInterface<T> const& a, ScaleOffsetInterface<T> const& b) const {
      return a.compare(b) < 0;
    }
  };
  template <class T>
  using pool = std::set<ScaleOffsetInterface<T>, by_value<T>>;

  pool<unsigned char> u8;
  pool<signed char> i8;
  pool<unsigned short> u16;
  pool<short> i16;
  pool<int> i32;
  pool<long long> i64;

  void clear();
  std::size_t size() const { return u8.size() + i8.size() + u16.size() + i16.size() + i32.size() + i64.size(); }
};

}  // namespace trisk

template <class T>
ScaleOffsetInterface<T>::ScaleOffsetInterface(OutputDef const& def)
    : Interface{code_word}, QuantParms{def.zero_offset, def.stepsize, 1.0f / def.stepsize} {
  if (def.stepsize == 0.0f) trisk::note_zero_stepsize();
}

template <class T>
ScaleOffsetInterface<T>::ScaleOffsetInterface(trisk::Deserz& d) : Interface{code_word}, QuantParms{} {
  offset = static_cast<int32_t>(d.deserialize_uint32());
  scale = std::bit_cast<float>(d.deserialize_uint32());
  scale_recip = 1.0f / scale;
}

template <class T>
Interface const* trisk::make_interface<ScaleOffsetInterface<T>>::deserialize(Deserz& d, Interface const** where) {
  static_assert(sizeof(I) == 16 && alignof(I) == 4);
  return deserialize_shared_obj<Interface>(d, where, [&]() -> Interface const* {
    // 0x42: four words, word-aligned.
    return static_cast<I const*>(d.emplace_explicit(&construct, nullptr, 0x42));
  });
}
