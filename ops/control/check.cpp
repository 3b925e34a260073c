// The check ops: a tensor under test against a reference, by element type,
// rank, dims and then every element's real value. No outputs; the first
// difference ends the check.
#include <cmath>
#include <cstdint>
#include <cstdio>

#include "ops/control/check.h"

#include "engine/graph/ops/op_registration.h"
#include "ops/common/op_util.h"

namespace {

constexpr char kLogFile[] = "check";

bool trace() { return zeltodsp_log_level() > 10; }

float value_at(Tensor const& t, unsigned rank, long const* idx) {
  trisk::InterfaceRef ref;
  void const* p = t.element_addr(rank, idx, &ref);
  return ref.read_float(p);
}

// "0x" and the value's four bytes in memory order, two lowercase digits each.
struct HexText {
  char text[11];
  explicit HexText(float v) {
    unsigned char b[4];
    __builtin_memcpy(b, &v, 4);
    std::snprintf(text, sizeof text, "0x%02x%02x%02x%02x", b[0], b[1], b[2], b[3]);
  }
};

GraphStatus mismatch(Tensor const& found, Tensor const& expected, unsigned rank, long const* i) {
  // The values are read again for the message.
  const double e = value_at(expected, rank, i), f = value_at(found, rank, i);
  const int a = static_cast<int>(i[0]), b = static_cast<int>(i[1]), c = static_cast<int>(i[2]);
  switch (rank) {
    case 1:
      zeltodsp_log(0, "%s:122::ERROR:data mismatch at (%d), expected %f, found %f\n", kLogFile, a, e, f);
      return -1;
    case 2:
      zeltodsp_log(0, "%s:115::ERROR:data mismatch at (%d,%d), expected %f, found %f\n", kLogFile, a, b, e, f);
      return -1;
    case 3:
      zeltodsp_log(0, "%s:107::ERROR:data mismatch at (%d,%d,%d), expected %f, found %f\n", kLogFile, a, b, c, e, f);
      return -1;
    case 4:
      if (trace()) {
        const HexText he(static_cast<float>(e)), hf(static_cast<float>(f));
        zeltodsp_log(11, "%s:98:data mismatch at (%d,%d,%d,%d), expected %f (%s), found %f (%s)\n", kLogFile, a, b, c,
                     static_cast<int>(i[3]), e, he.text, f, hf.text);
      }
      return 3;
    default:
      if (trace()) {
        zeltodsp_log(11, "%s:88:data mismatch at (%d,%d,%d,%d,%d), expected %f, found %f\n", kLogFile, a, b, c,
                     static_cast<int>(i[3]), static_cast<int>(i[4]), e, f);
      }
      return 3;
  }
}

// Row-major over the found tensor's dims, each bound asked as its loop is tested.
GraphStatus compare_from(Tensor const& found, Tensor const& expected, unsigned rank, unsigned level, long* idx) {
  if (level == rank) {
    const float f = value_at(found, rank, idx), e = value_at(expected, rank, idx);
    const bool match = f == e && !std::isnan(f) && !std::isnan(e);
    return match ? 0 : mismatch(found, expected, rank, idx);
  }
  for (idx[level] = 0; static_cast<unsigned long>(idx[level]) < found.dim(level); ++idx[level]) {
    if (GraphStatus s = compare_from(found, expected, rank, level + 1, idx); s != 0) return s;
  }
  return 0;
}

}  // namespace

template <class T>
GraphStatus check_impl(T const& found, T const& expected) {
  if (trace()) {
    zeltodsp_log(11, "%s:61:ins=%p,%p\n", kLogFile, static_cast<void const*>(&found),
                 static_cast<void const*>(&expected));
  }
  const int tf = static_cast<int>(found.get_dtype_intfc().dtype), te = static_cast<int>(expected.get_dtype_intfc().dtype);
  if (tf != te) {
    zeltodsp_log(0, "%s:63::ERROR:check fail get_dtype() %d != %d \n", kLogFile, tf, te);
    return -1;
  }
  const unsigned rank = found.rank();
  if (rank != expected.rank()) {
    zeltodsp_log(0, "%s:64::ERROR:check fail rank() %d != %d \n", kLogFile, static_cast<int>(rank),
                 static_cast<int>(expected.rank()));
    return -1;
  }
  if (rank == 0) {
    zeltodsp_log(0, "%s:129::ERROR:Unable to check rank %d Tensors\n", kLogFile, 0);
    return -1;
  }
  for (unsigned i = 0; i < rank; ++i) {
    if (found.dim(i) != expected.dim(i)) {
      zeltodsp_log(0, "%s:67::ERROR:check fail dim(i) %d != %d \n", kLogFile, static_cast<int>(found.dim(i)),
                   static_cast<int>(expected.dim(i)));
      return -1;
    }
  }
  if (trace()) {
    for (unsigned i = 0; i < rank; ++i) {
      zeltodsp_log(11, "%s:72:Check execute... dims[%zd] = %zd, %zd\n", kLogFile, trisk::ops_int::zd(i),
                   trisk::ops_int::zd(found.dim(i)), trisk::ops_int::zd(expected.dim(i)));
    }
  }
  if (rank > 5) {
    zeltodsp_log(0, "%s:129::ERROR:Unable to check rank %d Tensors\n", kLogFile, static_cast<int>(rank));
    return -1;
  }
  if (found.dim(0) != 0) {
    long idx[5] = {0, 0, 0, 0, 0};
    if (GraphStatus s = compare_from(found, expected, rank, 0, idx); s != 0) return s;
  }
  if (trace()) zeltodsp_log(11, "%s:137:check node OK\n", kLogFile);
  return 0;
}

template GraphStatus check_impl<Tensor>(Tensor const&, Tensor const&);

ZP_REGISTER_OPS(trisk::op<"q::Check", &check_impl<Tensor>, 6>,
                trisk::op_impl<"q::Check_512b", "", trisk::op_class_for_t<&check_impl<Tensor>, 6>, nullptr, false,
                               "512b">);
