// Tensor dumps. PPrint_id writes its dump piece by piece at the level its
// parameters name, whatever the current level, so a graph can ask for it.
#include "ops/control/pprint.h"

#include <cstdio>
#include <cstring>

#include "engine/graph/ops/op_registration.h"
#include "ops/common/op_util.h"

namespace {

constexpr char kLogFile[] = "pprint";
using trisk::ops_int::zd;

float value_at(Tensor const& t, unsigned b, unsigned h, unsigned w, unsigned d) {
  trisk::InterfaceRef ref;
  void const* p = trisk::ops_int::element_at(t, b, h, w, d, &ref);
  return ref.read_float(p);
}

// An integer through single precision and back, truncated (saturated at the ends).
int32_t through_float(int32_t v) {
  const float f = static_cast<float>(v);
  if (f >= 2147483648.0f) return INT32_MAX;
  return static_cast<int32_t>(f);
}

// The logger's line holds 1,023 characters: a value piece of at most 41
// characters before the decimal point keeps 900 decimals and the width below it.
constexpr int32_t kMaxDecimals = 900;
constexpr int32_t kMaxWidth = 1023;

}  // namespace

GraphStatus pprint_impl(Tensor const& in) {
  const trisk::ops_int::dims4 e = trisk::ops_int::dims_of(in);
  if (zeltodsp_log_level() > 10) zeltodsp_log(11, "%s:20:pprint execute\n", kLogFile);
  if (zeltodsp_log_level() > 10) zeltodsp_log(11, "%s:21:in addr=%p\n", kLogFile, static_cast<void const*>(&in));
  if (zeltodsp_log_level() > 10)
    zeltodsp_log(11, "%s:22:in rank=%zd %zdx%zdx%zdx%zd\n", kLogFile, zd(in.rank()), zd(e[0]), zd(e[1]), zd(e[2]),
                 zd(e[3]));
  if (!trisk::ops_int::holds_elements(in)) return 0;
  trisk::ops_int::for_each_element(e, [&](unsigned b, unsigned h, unsigned w, unsigned d) {
    const float v = value_at(in, b, h, w, d);
    if (zeltodsp_log_level() > 0)
      zeltodsp_log(1, "%s:28:[%zdx%zdx%zdx%zd]: %f\n", kLogFile, zd(b), zd(h), zd(w), zd(d), double(v));
  });
  return 0;
}

GraphStatus pprint_id_impl(Tensor const& in, Int32Tensor const& params) {
  if (trisk::ops_int::count_of(trisk::ops_int::dims_of(params)) < 4 || !trisk::ops_int::storage_covers_dims(params)) {
    OPLOG_ERROR("pprint: the parameter tensor needs four elements");
    return -1;
  }
  auto const* p = static_cast<int32_t const*>(const_cast<Int32Tensor&>(params).raw_data());
  const int32_t id = through_float(p[0]), level = through_float(p[1]), wrap = through_float(p[2]);
  int32_t dec = through_float(p[3]);
  // A negative count is printf's default precision: short pieces.
  if (dec > kMaxDecimals) dec = kMaxDecimals;
  const trisk::ops_int::dims4 e = trisk::ops_int::dims_of(in);
  if (!(level > zeltodsp_log_level()))
    zeltodsp_log(level, "%s:50:printing #%d (rank=%zd %zdx%zdx%zdx%zd)\n", kLogFile, id, zd(in.rank()), zd(e[0]),
                 zd(e[1]), zd(e[2]), zd(e[3]));
  if (!trisk::ops_int::holds_elements(in)) return 0;
  int32_t width = 2;
  trisk::ops_int::for_each_element(e, [&](unsigned b, unsigned h, unsigned w, unsigned d) {
    char buf[20];
    const int n = std::snprintf(buf, sizeof buf, "%.*f", int(dec), double(value_at(in, b, h, w, d)));
    if (n + 2 > width) width = n + 2;
  });
  if (width > kMaxWidth) width = kMaxWidth;
  const bool wrapping = wrap != 0 && e[3] > uint32_t(wrap);
  for (unsigned b = 0; b < e[0]; ++b) {
    zeltodsp_log(level, "\n[");
    for (unsigned h = 0; h < e[1]; ++h) {
      zeltodsp_log(level, "\n  [");
      for (unsigned w = 0; w < e[2]; ++w) {
        zeltodsp_log(level, wrapping ? "\n    [" : "\n    ");
        for (unsigned d = 0; d < e[3]; ++d) {
          if (wrapping && d % uint32_t(wrap) == 0) zeltodsp_log(level, "\n      ");
          zeltodsp_log(level, "%*.*f", int(width), int(dec), double(value_at(in, b, h, w, d)));
        }
        if (wrapping) zeltodsp_log(level, "\n    ]");
      }
      zeltodsp_log(level, "\n  ]");
    }
    zeltodsp_log(level, "\n]");
  }
  zeltodsp_log(level, "\n\n");
  return 0;
}

ZP_REGISTER_OPS(trisk::op<"q::PPrint", &pprint_impl, 6>, trisk::op<"q::PPrint_id", &pprint_id_impl, 6>);
