// ROI align over 8- and 16-bit crouton tensors in fixed point: the sampling
// table of a region (8-word records of taps and float weights), computed per
// region or once by the Pre op, and the pooling of a region from its table
// with integer tap weights, 32-bit sums and one rounded multiplier.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include "engine/graph/ops/op_registration.h"
#include "kernels/include/sarn_conventions.h"
#include "ops/common/op_util.h"
#include "ops/common/q31_multiplier.h"
#include "ops/resize/roi_align.h"
#include "ops/common/scalar_operand.h"

using namespace trisk;
namespace ra = trisk::roi_align;
using ops_int::dims4;
using ops_int::dims_of;

namespace {

// Pools regions in integer arithmetic from a list of sampling records, one for each sample of each
// cell. The direct op builds the list of one region in a temporary buffer, pools from it and frees
// it; in the split pair, one op writes the lists into an Int32 table and the other pools from
// them. All three read their operands and derive the geometry through the same helpers, so writer
// and reader agree on the record count only when given the same operands. Records keep float
// weights, which become integer codes during pooling, so the table's contents do not depend on the
// element width.
constexpr char kLogFile[] = "roi_align_opt";
constexpr GraphStatus kFailed = 255;

// What every form reads of its operands.
struct Common {
  // The region count, then the feature map's height, width, depth and number of images.
  unsigned R = 0, H = 0, W = 0, D = 0, B = 0;
  // Ratios of image over feature map, height first.
  float hr = 0.0f, wr = 0.0f;
  // Samples per cell along height and width; 0 or less asks geometry_of for an automatic count.
  int32_t hs = 0, ws = 0;
};

// Reads without a check, so holds_depth must have passed on t first.
int32_t word_of(Int32Tensor const& t) { return *static_cast<int32_t const*>(ops_int::element_at(t, 0, 0, 0, 0, nullptr)); }

// Gathers the shared operands, logging the reason when it returns false. With no regions the shape
// checks are skipped and an empty list succeeds, but the ratio and sample operands must hold
// values even then.
bool read_common(Tensor const& features, Tensor const& regions, Tensor const& ratios, Int32Tensor const& hs,
                 Int32Tensor const& ws, Common* c) {
  const dims4 df = dims_of(features), dr = dims_of(regions);
  c->R = regions.rank() >= 3 ? dr[2] : 1;
  c->B = df[0];
  c->H = df[1];
  c->W = df[2];
  c->D = df[3];
  if (!ops_int::holds_depth(ratios, 2) || !ops_int::holds_depth(hs, 1) || !ops_int::holds_depth(ws, 1)) {
    zeltodsp_log(0, "%s:0::ERROR:RoiAlign: ratio or sample operands hold no values\n", kLogFile);
    return false;
  }
  InterfaceRef r0, r1;
  c->hr = r0.read_float(ops_int::element_at(ratios, 0, 0, 0, 0, &r0));
  c->wr = r1.read_float(ops_int::element_at(ratios, 0, 0, 0, 1, &r1));
  c->hs = word_of(hs);
  c->ws = word_of(ws);
  if (c->R != 0 && (dr[3] < 4 || dr[2] < c->R || !ops_int::holds_elements(regions))) {
    zeltodsp_log(0, "%s:0::ERROR:RoiAlign: regions %ux%ux%ux%u hold no 4 coordinates for %u regions\n", kLogFile,
                 dr[0], dr[1], dr[2], dr[3], c->R);
    return false;
  }
  // sample_of clamps to H - 1 and W - 1 in unsigned arithmetic, which needs at least one row and
  // one column.
  if (c->R != 0 && (c->H == 0 || c->W == 0 || !ops_int::storage_covers_dims(features))) {
    zeltodsp_log(0, "%s:0::ERROR:RoiAlign: feature map of %ux%u has no pixel to sample\n", kLogFile, c->H, c->W);
    return false;
  }
  return true;
}

// Reads through the element interface, so the coordinates arrive as floats rather than as stored
// codes.
void box_of(Tensor const& regions, unsigned r, float box[4]) {
  for (unsigned k = 0; k < 4; ++k) {
    InterfaceRef ref;
    box[k] = ref.read_float(ops_int::element_at(regions, 0, 0, r, k, &ref));
  }
}

// The region's geometry, or the form's error line (`refused`) and false.
bool region_geometry(Tensor const& regions, unsigned r, Common const& c, unsigned PH, unsigned PW,
                     const char* refused, ra::Geometry* g) {
  float box[4];
  box_of(regions, r, box);
  const ra::GeometryStatus s = ra::geometry_of(box, c.hr, c.wr, PH, PW, c.hs, c.ws, g);
  if (s == ra::GeometryStatus::NegativeSize) {
    // The message is itself the format string, so it must hold exactly one %s, for the log tag.
    zeltodsp_log(0, refused, kLogFile);
    return false;
  }
  if (s == ra::GeometryStatus::Samples) {
    zeltodsp_log(0, "%s:0::ERROR:RoiAlign: region %u takes more samples per cell than an int counts\n", kLogFile, r);
    return false;
  }
  return true;
}

// 2^28 bytes, or 8388608 records of 32 bytes. Only the direct op is held to this limit; the split
// pair is bounded by the table operand.
constexpr uint64_t kMaxTableBytes = uint64_t{256} << 20;
static_assert(kMaxTableBytes <= PTRDIFF_MAX, "an array new of the largest table");

uint64_t records_of(ra::Geometry const& g, unsigned PH, unsigned PW) {
  // Below 2^62 words: each factor is below 2^31, PH and PW below 2^32.
  const uint64_t cells = uint64_t{PH} * PW, samples = uint64_t(uint32_t(g.sh)) * uint32_t(g.sw);
  // Dividing first keeps the product from wrapping. The capped value is refused by each caller,
  // since their limits, kMaxTableBytes / 32 and run / 8, both lie below 2^62. In an ordinary case,
  // 7 x 7 cells of 2 x 2 samples make 196 records.
  if (cells != 0 && samples > (uint64_t{1} << 62) / cells) return uint64_t{1} << 62;
  return cells * samples;
}

// Writes records_of(g, PH, PW) entries, for which the caller must have room. The nesting order is
// the table format: pool_region walks the records in one pass and has no index to tell cells or
// samples apart.
void write_records(ra::Geometry const& g, unsigned PH, unsigned PW, unsigned H, unsigned W, ra::Record* to) {
  for (unsigned ph = 0; ph < PH; ++ph)
    for (unsigned pw = 0; pw < PW; ++pw)
      for (int32_t iy = 0; iy < g.sh; ++iy)
        for (int32_t ix = 0; ix < g.sw; ++ix) *to++ = ra::table_record(g, ph, pw, iy, ix, H, W);
}

// Weight w scaled by k, rounded half away from zero, clamped to [0, top].
uint32_t weight_code(float w, float k, uint32_t top) {
  const float p = w * k;
  // Adds a half with the sign of p and truncates: 0.25 * 255 = 63.75 becomes 64.25, then 64.
  const float q = std::trunc(p + std::copysign(0.5f, p));
  // The negative weights of extrapolated samples end here as 0, and so does NaN, before the cast
  // to unsigned.
  if (!(q > 0.0f)) return 0;
  // In 8 bits an extrapolated weight of 1.5 would round to 383 and is held at 255; in 16 bits it
  // is 1536, far below the limit.
  return q >= float(top) ? top : static_cast<uint32_t>(q);
}

// The output multiplier, or false when it does not fit 32 bits.
template <class T>
bool multiplier_of(T const& out, T const& features, ra::Geometry const& g, uint32_t* M) {
  constexpr bool wide = sizeof(typename T::element_type) == 2;
  // Undoes the weight scale that pool_region applies, 1024 for 2-byte elements and 255 for 1-byte
  // ones, so the two places must change together.
  const float k = wide ? 1.0f / 1024.0f : 1.0f / 255.0f;
  const float n = static_cast<float>(int64_t{g.sh} * g.sw);
  // Input scale over output scale, divided by the weight scale and the sample count, in units of
  // 2^-31. With equal scales, 8 bits and 4 samples, M is about 2^31 / 1020, or 2105376, and a sum
  // of 102000 comes back as 100.
  const float m = features.interface_scale() * k / n / out.interface_scale() * 2147483648.0f + 0.5f;
  // M fits only while the real factor is below 2. The negated test also refuses NaN, and it comes
  // before the cast, which needs a value in range.
  if (!(m >= 0.0f && m < 4294967296.0f)) {
    zeltodsp_log(0, "%s:0::ERROR:RoiAlign: output multiplier %g outside 32 bits\n", kLogFile, double(m));
    return false;
  }
  *M = static_cast<uint32_t>(m);
  return true;
}

// Pools region r of image n from its records into the output's (r, ph, pw) cells.
template <class T>
bool pool_region(T& out, T const& features, unsigned r, unsigned n, ra::Record const* rec, ra::Geometry const& g,
                 unsigned PH, unsigned PW, Common const& c, uint32_t M) {
  using E = typename T::element_type;
  constexpr bool wide = sizeof(E) == 2;
  constexpr uint32_t top = wide ? 65535u : 255u;
  const float scale = wide ? 1024.0f : 255.0f;
  const uint64_t per_cell = uint64_t(uint32_t(g.sh)) * uint32_t(g.sw);
  const int32_t zf = features.interface_offset(), zo = out.interface_offset();
  // Sums are kept modulo 2^32: a negative one wraps and reads back correctly as int32_t as long as
  // the true total fits that type.
  std::vector<uint32_t> acc(c.D);
  for (unsigned ph = 0; ph < PH; ++ph)
    for (unsigned pw = 0; pw < PW; ++pw) {
      std::fill(acc.begin(), acc.end(), 0u);
      // rec is not reset between cells, so each cell takes up where the previous one ended.
      for (uint64_t j = 0; j < per_cell; ++j, ++rec) {
        const ra::Record& s = *rec;
        // The records may come from a table operand, so their taps are checked before they index
        // the features. As unsigned values, negative taps fail the same comparison.
        if (uint32_t(s.y_low) >= c.H || uint32_t(s.y_high) >= c.H || uint32_t(s.x_low) >= c.W ||
            uint32_t(s.x_high) >= c.W) {
          zeltodsp_log(0, "%s:0::ERROR:RoiAlign: table record (%d, %d, %d, %d) outside the %ux%u feature map\n",
                       kLogFile, s.y_low, s.x_low, s.y_high, s.x_high, c.H, c.W);
          return false;
        }
        const uint32_t q[4] = {weight_code(s.w1, scale, top), weight_code(s.w2, scale, top),
                               weight_code(s.w3, scale, top), weight_code(s.w4, scale, top)};
        const unsigned ys[4] = {unsigned(s.y_low), unsigned(s.y_low), unsigned(s.y_high), unsigned(s.y_high)};
        const unsigned xs[4] = {unsigned(s.x_low), unsigned(s.x_high), unsigned(s.x_low), unsigned(s.x_high)};
        // The offset is removed with the actual sum of the codes, not the nominal scale: four
        // weights of 0.25 make 4 * 64 = 256, and using 255 would leave one zf in the sum. A sample
        // outside the map has four zero codes and adds nothing, though M still counts it.
        const uint32_t bias = (q[0] + q[1] + q[2] + q[3]) * uint32_t(zf);
        for (unsigned ch = 0; ch < c.D; ++ch) {
          uint32_t sum = 0;
          for (unsigned k = 0; k < 4; ++k)
            sum += q[k] * uint32_t(*static_cast<E const*>(ops_int::element_at(features, n, ys[k], xs[k], ch, nullptr)));
          acc[ch] += sum - bias;
        }
      }
      for (unsigned ch = 0; ch < c.D; ++ch) {
        // The signed sum times the unsigned multiplier, in 64 bits.
        const int64_t p = (int64_t{int32_t(acc[ch])} * int64_t{M} + (int64_t{1} << 30)) >> 31;
        const int64_t v = int64_t{zo} + sarn::saturate<int32_t>(p);
        // Codes outside the element's range are clamped, not wrapped: an offset of 10 and a scaled
        // sum of -15 give -5, stored as 0.
        const int64_t code = std::min<int64_t>(std::max<int64_t>(sarn::saturate<int32_t>(v), 0), top);
        *static_cast<E*>(ops_int::element_at(out, r, ph, pw, ch, nullptr)) = static_cast<E>(code);
      }
    }
  return true;
}

// Gives the image of region r in n, which is usable only when the result is true. The list is
// measured against all R regions, so a short one is refused at the first region.
bool batch_index(Int32Tensor const& batch, unsigned R, unsigned r, unsigned B, const char* refused, unsigned* n) {
  if (ops_int::count_of(dims_of(batch)) < R || !ops_int::storage_covers_dims(batch)) {
    zeltodsp_log(0, "%s:0::ERROR:RoiAlign: %u regions and %llu batch indices\n", kLogFile, R,
                 static_cast<unsigned long long>(ops_int::count_of(dims_of(batch))));
    return false;
  }
  *n = static_cast<uint32_t>(static_cast<int32_t const*>(const_cast<Int32Tensor&>(batch).raw_data())[r]);
  // A negative index has become a huge unsigned value and fails here too.
  if (*n >= B) {
    zeltodsp_log(0, refused, kLogFile);
    return false;
  }
  return true;
}

template <class T>
bool output_fits(T const& out, Common const& c) {
  // The pooled extents are copied from the output itself, so the shape test bears on the region
  // count and the depth.
  const dims4 dq = dims_of(out), want = {c.R, dq[1], dq[2], c.D};
  if (!ops_int::covers(dq, want) || !ops_int::storage_covers_dims(out)) {
    ZP_OPINT_SMALL_OUTPUT(dq, want);
    return false;
  }
  return true;
}

}  // namespace

// Handles one region at a time, so the buffer never holds more than one region's records. A
// refusal at a later region leaves the earlier ones written.
template <class T, class TR, class TQ>
GraphStatus roi_align_qu8_qu16_impl(T& out, T const& features, TR const& regions, Int32Tensor const& batch,
                                    TQ const& ratios, Int32Tensor const& hs, Int32Tensor const& ws) {
  Common c;
  if (!read_common(features, regions, ratios, hs, ws, &c)) return kFailed;
  const unsigned PH = dims_of(out)[1], PW = dims_of(out)[2];
  if (c.R == 0 || PH == 0 || PW == 0) return 0;
  if (!output_fits(out, c)) return kFailed;
  for (unsigned r = 0; r < c.R; ++r) {
    ra::Geometry g;
    unsigned n;
    // The geometry comes first, so a bad box is reported before a bad batch index; n is set only
    // by the second call.
    if (!region_geometry(regions, r, c, PH, PW, "%s:153::ERROR:RoiAlign: Rois must have non negative size\n", &g) ||
        !batch_index(batch, c.R, r, c.B, "%s:157::ERROR:RoiAlign: Batch indice out of range\n", &n))
      return kFailed;
    const uint64_t records = records_of(g, PH, PW);
    // A region's table is its cells times its samples, which a box or a
    // sampling word can drive to gigabytes: past 256 MiB (some 8 million
    // samples, far beyond any pooled region) it is refused like one an array
    // new cannot be asked for (that throws, even its nothrow form, past
    // PTRDIFF_MAX bytes).
    if (records > kMaxTableBytes / sizeof(ra::Record)) {
      zeltodsp_log(0, "%s:0::ERROR:RoiAlign: region %u needs %llu table records\n", kLogFile, r,
                   static_cast<unsigned long long>(records));
      return kFailed;
    }
    uint32_t M;
    // Done before the allocation, so this return has no buffer to free.
    if (!multiplier_of(out, features, g, &M)) return kFailed;
    ra::Record* buf = new (std::nothrow) ra::Record[records == 0 ? 1 : size_t(records)];
    if (buf == nullptr) {
      zeltodsp_log(0, "%s:0::ERROR:RoiAlign: no memory for %llu table records\n", kLogFile,
                   static_cast<unsigned long long>(records));
      return kFailed;
    }
    write_records(g, PH, PW, c.H, c.W, buf);
    // The result is kept rather than returned at once, so the buffer is freed on failure as well.
    const bool ok = pool_region(out, features, r, n, buf, g, PH, PW, c, M);
    delete[] buf;
    if (!ok) return kFailed;
  }
  return 0;
}

// Pools from ready-made records but still derives the geometry, because the sample counts fix how
// many records a cell takes and enter the multiplier. The table carries no header: it must have
// been written with the same ratios, sample words and pooled extents, or cells would read each
// other's records.
template <class T, class TR, class TQ>
GraphStatus roi_align_qu8_qu16_impl_post(T& out, T const& features, TR const& regions, Int32Tensor const& batch,
                                         TQ const& ratios, Int32Tensor const& hs, Int32Tensor const& ws,
                                         Tensor const& selector, Int32Tensor const& table) {
  Common c;
  if (!read_common(features, regions, ratios, hs, ws, &c)) return kFailed;
  const unsigned PH = dims_of(out)[1], PW = dims_of(out)[2];
  if (c.R == 0 || PH == 0 || PW == 0) return 0;
  if (!output_fits(out, c)) return kFailed;
  float sel_f = 0.0f;
  if (!ops_int::scalar_value(selector, &sel_f)) {
    zeltodsp_log(0, "%s:0::ERROR:RoiAlign: table selector holds no value\n", kLogFile);
    return kFailed;
  }
  // -1 gives each region the table of its own number; 0 or more names one table that all regions
  // share.
  const int32_t sel = ops_int::truncated_int(sel_f);
  const dims4 dt = dims_of(table);
  // Words per table, the first axis counting the tables.
  const uint64_t run = uint64_t{dt[1]} * dt[2] * dt[3];
  if (!ops_int::storage_covers_dims(table)) {
    zeltodsp_log(0, "%s:0::ERROR:RoiAlign: sampling table without its storage\n", kLogFile);
    return kFailed;
  }
  auto const* words = static_cast<int32_t const*>(const_cast<Int32Tensor&>(table).raw_data());
  for (unsigned r = 0; r < c.R; ++r) {
    ra::Geometry g;
    unsigned n;
    if (!region_geometry(regions, r, c, PH, PW, "%s:422::ERROR:RoiAlign: Rois must have non negative size\n", &g) ||
        !batch_index(batch, c.R, r, c.B, "%s:426::ERROR:RoiAlign: Batch indice out of range\n", &n))
      return kFailed;
    const uint64_t t = sel == -1 ? r : uint64_t(uint32_t(sel));
    const uint64_t records = records_of(g, PH, PW);
    if (sel < -1 || t >= dt[0]) {
      zeltodsp_log(0, "%s:0::ERROR:RoiAlign: table %lld of region %u past the %u tables\n", kLogFile,
                   static_cast<long long>(sel == -1 ? int64_t(r) : int64_t(sel)), r, dt[0]);
      return kFailed;
    }
    // A record is eight words, so 196 records need a run of at least 1568. Together with t < dt[0]
    // this keeps the reads below inside the table.
    if (records > run / 8) {
      zeltodsp_log(0, "%s:0::ERROR:RoiAlign: table of %llu words per region, %llu records read\n", kLogFile,
                   static_cast<unsigned long long>(run), static_cast<unsigned long long>(records));
      return kFailed;
    }
    uint32_t M;
    if (!multiplier_of(out, features, g, &M)) return kFailed;
    auto const* rec = reinterpret_cast<ra::Record const*>(words + t * run);
    if (!pool_region(out, features, r, n, rec, g, PH, PW, c, M)) return kFailed;
  }
  return 0;
}

// Writes each region's records without pooling. The features supply only the map's height and
// width, and no batch index is needed because taps do not depend on the image.
template <class T, class TR, class TQ>
GraphStatus roi_align_qu8_qu16_impl_pre(Int32Tensor& table, T const& features, TR const& regions, TQ const& ratios,
                                        Int32Tensor const& hs, Int32Tensor const& ws, Tensor const& ph_t,
                                        Tensor const& pw_t) {
  Common c;
  if (!read_common(features, regions, ratios, hs, ws, &c)) return kFailed;
  float phf = 0.0f, pwf = 0.0f;
  if (!ops_int::scalar_value(ph_t, &phf) || !ops_int::scalar_value(pw_t, &pwf)) {
    zeltodsp_log(0, "%s:0::ERROR:RoiAlign: pooled height or width holds no value\n", kLogFile);
    return kFailed;
  }
  const int32_t PHi = ops_int::truncated_int(phf), PWi = ops_int::truncated_int(pwf);
  // Tested while still signed: converted to unsigned, -1 would pass for an extent of over four
  // billion.
  if (PHi < 0 || PWi < 0) {
    zeltodsp_log(0, "%s:0::ERROR:RoiAlign: pooled extents %dx%d\n", kLogFile, PHi, PWi);
    return kFailed;
  }
  const unsigned PH = unsigned(PHi), PW = unsigned(PWi);
  if (c.R == 0 || PH == 0 || PW == 0) return 0;
  const dims4 dt = dims_of(table);
  const uint64_t run = uint64_t{dt[1]} * dt[2] * dt[3];
  // Each region needs a run of its own, even if the boxes are equal.
  if (dt[0] < c.R || !ops_int::storage_covers_dims(table)) {
    zeltodsp_log(0, "%s:0::ERROR:RoiAlign: sampling table of %u runs for %u regions\n", kLogFile, dt[0], c.R);
    return kFailed;
  }
  auto* words = static_cast<int32_t*>(table.raw_data());
  for (unsigned r = 0; r < c.R; ++r) {
    ra::Geometry g;
    if (!region_geometry(regions, r, c, PH, PW, "%s:345::ERROR:RoiAlign: Rois must have non negative size\n", &g)) return kFailed;
    const uint64_t records = records_of(g, PH, PW);
    if (records > run / 8) {
      zeltodsp_log(0, "%s:0::ERROR:RoiAlign: table of %llu words per region, %llu records written\n", kLogFile,
                   static_cast<unsigned long long>(run), static_cast<unsigned long long>(records));
      return kFailed;
    }
    // Region r starts at word r * run, where the pooling op looks with selector -1. Words of the
    // run past the last record are left as they were.
    write_records(g, PH, PW, c.H, c.W, reinterpret_cast<ra::Record*>(words + uint64_t{r} * run));
  }
  return 0;
}

namespace {
using B = QUint8CroutonTensor;
using BT = QUint8CroutonTensor_TCM;
using H = QUint16CroutonTensor;
using HT = QUint16CroutonTensor_TCM;
}  // namespace

// Regions and ratios stay untyped in these rows; only the features and output take the crouton
// type T, which must be the same for both.
#define ZP_ROIALIGN_ROWS(T)                                                        \
  trisk::op<"q::RoiAlign", &roi_align_qu8_qu16_impl<T, Tensor, Tensor>>,           \
      trisk::op<"q::RoiAlignPre", &roi_align_qu8_qu16_impl_pre<T, Tensor, Tensor>>, \
      trisk::op<"q::RoiAlignPost", &roi_align_qu8_qu16_impl_post<T, Tensor, Tensor>>

ZP_REGISTER_OPS(ZP_ROIALIGN_ROWS(B), ZP_ROIALIGN_ROWS(BT), ZP_ROIALIGN_ROWS(H), ZP_ROIALIGN_ROWS(HT));
