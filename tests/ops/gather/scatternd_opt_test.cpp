// Inverse scatters: row programs against a row model (single data runs,
// -256 with a long count, contiguous and strided runs, a stride field of
// -1), malformed and out-of-range programs failing after the rows of the
// codes before the bad one; ScatterNDInverse_Add against exact models in 8 and 16 bits and
// a float16 model; the registrations; each signature as a one-op graph.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "engine/graph/ops/op_registry.h"
#include "engine/tensor/tensor_types.h"
#include "float16.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_operands.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/support/log_capture.h"

// The program is a list of words that fills output rows from the top down, taking each row either
// from `data` or from `updates`. The row length comes as a plain Tensor, and the tests below pass
// it both as a float and as an int32.
template <class TOut, class TProg, class TUpd>
int scatter_inverse(TOut& out, TOut const& data, TProg const& program, TUpd const& updates, Tensor const& rowlen_t);
// `steps` drives the work. A count k >= 0 takes the next k entries of `list` as update rows and
// adds them to one data row, giving one output row; a negative k copies -k data rows and takes no
// entries. The tests see 0 on success and 255 on refusal.
template <class TOut, class TData, class TUpd>
int scatternd_reduction_impl(TOut& out, TData const& data, Int32Tensor const& list, Int32Tensor const& steps,
                             Int32Tensor const& rowlen, TUpd const& updates);
template <class TOut, class TData, class TUpd>
int scatternd_reduction_fp16_sarn_impl(TOut& out, TData const& data, Int32Tensor const& list, Int32Tensor const& steps,
                                       Int32Tensor const& rowlen, TUpd const& updates);

namespace ops_int_test {
namespace scatternd_opt_test {
namespace {

// A strided-run code: c + 2 rows, stride field f.
int32_t strided(uint32_t c, uint32_t f) { return int32_t(~((f << 8) | c)); }
// A contiguous run of f + 1 update rows, whose first row is the next program word. contiguous(2)
// is ~512 = -513, and followed by 1 it names rows 1, 2, 3. Use f >= 1: f = 0 would give -1, which
// is the code for a single data row.
int32_t contiguous(uint32_t f) { return int32_t(~(f << 8)); }

// A program with the result expected from it. `rows` may be shorter than the output, in which case
// the remaining rows must stay unwritten.
struct Prog {
  std::vector<int32_t> words;
  // The rows the output should hold: -1 - r is data row r, r >= 0 updates row r.
  std::vector<int32_t> rows;
};

// Runs one program that must succeed. `data` has as many rows as the output because a data run
// copies from the row it is writing to, so data row r can only land in output row r.
void program_case(Prog const& p, uint32_t out_rows, uint32_t upd_rows, uint32_t rowlen) {
  Tensors ts;
  auto& out = ts.make<QuantUint16Tensor>({1, 1, out_rows, rowlen});
  auto& data = ts.make<QuantUint16Tensor>({1, 1, out_rows, rowlen});
  auto& upd = ts.make<QuantUint16Tensor>({1, 1, upd_rows, rowlen});
  auto& prog = ts.make<Int32Tensor>({1, 1, 1, uint32_t(p.words.size())});
  // A float row length here, while the failing programs below pass an int32 one, so both element
  // types of this operand are exercised.
  auto& rl = ts.make<PlainFloatTensor>({1, 1, 1, 1});
  *static_cast<float*>(rl.raw_data()) = float(rowlen) + 0.75f;  // truncated
  if (!p.words.empty()) std::memcpy(prog.raw_data(), p.words.data(), p.words.size() * 4);
  // Data words start at 50000 and update words at 0. With the sizes used here the two ranges never
  // meet, so a row taken from the wrong tensor or the wrong index shows up as a wrong value.
  for (uint32_t i = 0; i < out_rows * rowlen; ++i) static_cast<uint16_t*>(data.raw_data())[i] = uint16_t(50000 + i);
  for (uint32_t i = 0; i < upd_rows * rowlen; ++i) static_cast<uint16_t*>(upd.raw_data())[i] = uint16_t(i);
  ASSERT_EQ(scatter_inverse(out, data, prog, upd, rl), 0);
  for (size_t r = 0; r < p.rows.size(); ++r)
    for (uint32_t j = 0; j < rowlen; ++j) {
      const int32_t src = p.rows[r];
      // A negative entry is undone with -1 - src: -5 is data row 4, which at a row length of 65
      // starts at 50000 + 260 = 50260.
      const uint16_t want =
          src < 0 ? uint16_t(50000 + uint32_t(-1 - src) * rowlen + j) : uint16_t(uint32_t(src) * rowlen + j);
      ASSERT_EQ(static_cast<uint16_t const*>(out.raw_data())[r * rowlen + j], want) << "row " << r;
    }
  // Rows past the program's keep the canary.
  auto const* b = static_cast<uint8_t const*>(out.raw_data());
  // Counted in bytes, two per element: three named rows of 5 elements make the check start at byte
  // 30. It relies on the output storage holding kCanary before the call.
  for (size_t k = p.rows.size() * rowlen * 2; k < out.total_storage_bytes(); ++k) ASSERT_EQ(b[k], kCanary);
}

// A negative code is read through its complement, with the low byte as c and the bits above as f.
// With f = 0 it is a run of c + 1 data rows, so -3, whose complement is 2, copies three. The
// exception is -256 (c = 255, f = 0), which takes its count from the next word.
TEST(ScatterInverse, ProgramsFillTheRowsTheyName) {
  program_case({{-3}, {-1, -2, -3}}, 4, 2, 5);
  std::vector<int32_t> three_hundred;
  for (int32_t r = 0; r < 300; ++r) three_hundred.push_back(-1 - r);
  three_hundred.push_back(1);
  // The program names 13 of the 14 rows, so the last one must keep the canary. The code -2 is
  // reached after four rows and therefore copies data rows 4 and 5, written as -5 and -6. The
  // stride is signed: 0x7FFFFE acts as -2, giving 6, 4, 2, 0.
  program_case({{-256, 300, 1}, three_hundred}, 302, 2, 3);
  // Updates row 4, a contiguous run 1..3, two data rows, a strided run 6, 4, 2, 0,
  // a stride field 0x7FFFFF (stride -1): 5, 4, 3.
  program_case({{4, contiguous(2), 1, -2, strided(2, 0x7FFFFE), 6, strided(1, 0x7FFFFF), 5},
                {4, 1, 2, 3, -5, -6, 6, 4, 2, 0, 5, 4, 3}},
               14, 7, 65);
  // The largest low byte, 255, with a nonzero stride field is an ordinary strided run of 255 + 2 =
  // 257 rows. It must not be mistaken for -256, where the same low byte announces a count word.
  program_case({{strided(255, 1), 0},
                [] {
                  std::vector<int32_t> v;
                  for (int32_t r = 0; r < 257; ++r) v.push_back(r);
                  return v;
                }()},
               257, 257, 1);
  // An empty program is valid: the call returns 0 and the whole output keeps the canary.
  program_case({{}, {}}, 2, 1, 4);
}

// Malformed codes and runs past a tensor: line 82, status 255; the rows of
// the codes before the bad one stay written (data rows here, `written` of
// them), the rest of the output is untouched.
TEST(ScatterInverse, BadProgramsFailAfterTheRowsBeforeTheBadCode) {
  struct Bad {
    char const* what;
    std::vector<int32_t> words;
    // In rows, not bytes; the check below multiplies it by the row length of 3.
    uint32_t written;
  };
  // All tensors have 4 rows. A run is checked as a whole before any of it is written: {-3, -2}
  // writes three rows, then refuses the two-row run although row 3 is still free, and strided(1,
  // 2) from row 1 names 1, 3, 5 and writes nothing although 1 and 3 exist. In the entry with -256,
  // 1 the rows before the bad code are 2 + 1 = 3.
  const Bad rows[] = {
      {"f = 0x100000", {-1, contiguous(0x100000), 0}, 1},
      {"a two-word code at the end", {-1, -256}, 1},
      {"a contiguous run without its start", {contiguous(1)}, 0},
      {"a run past the output", {-3, -2}, 3},
      {"an update row past the updates", {-1, 4}, 1},
      {"a contiguous run past the updates", {contiguous(3), 2}, 0},
      {"a strided run below row 0", {strided(1, 0x7FFFFF), 1}, 0},
      {"a strided run past the updates", {strided(1, 2), 1}, 0},
      {"a negative count after -256", {-256, -1}, 0},
      {"a data run past the data", {-256, 5}, 0},
      {"f = 0x100000 after two codes", {-2, -256, 1, contiguous(0x100000), 0, -1}, 3},
      {"a strided run at the end without its start", {-1, -1, strided(3, 1)}, 2},
  };
  for (auto const& r : rows) {
    SCOPED_TRACE(r.what);
    Tensors ts;
    auto& out = ts.make<QuantUint8Tensor>({1, 1, 4, 3});
    auto& data = ts.make<QuantUint8Tensor>({1, 1, 4, 3});
    auto& upd = ts.make<QuantUint8Tensor>({1, 1, 4, 3});
    auto& prog = ts.make<Int32Tensor>({1, 1, 1, uint32_t(r.words.size())});
    auto& rl = ts.make<Int32Tensor>({1, 1, 1, 1});
    *static_cast<int32_t*>(rl.raw_data()) = 3;
    std::memcpy(prog.raw_data(), r.words.data(), r.words.size() * 4);
    // Data bytes run from 10 to 21 and update bytes are all 2, so a prefix filled from the updates
    // would not pass for copied data rows.
    for (unsigned k = 0; k < 12; ++k) static_cast<uint8_t*>(data.raw_data())[k] = uint8_t(10 + k);
    std::memset(upd.raw_data(), 2, 12);
    zp_test::LogCapture cap(0);
    EXPECT_EQ(scatter_inverse(out, data, prog, upd, rl), 255);
    auto const* b = static_cast<uint8_t const*>(out.raw_data());
    // Goes over the whole storage, so a write beyond the valid prefix is caught as well. With
    // `written` = 3, bytes 0 to 8 must be 10 to 18 and the rest kCanary.
    for (unsigned k = 0; k < out.total_storage_bytes(); ++k)
      ASSERT_EQ(b[k], k < r.written * 3 ? uint8_t(10 + k) : kCanary) << "byte " << k;
    EXPECT_TRUE(cap.contains("scatternd_opt:82::ERROR:Bad run encoding"));
  }
}

// ---- ScatterNDInverse_Add ----

struct Step {
  // The number of update rows summed into one output row, or minus the number of data rows to
  // copy. Zero is not a copy: it still produces one row, the data requantized without any update.
  int32_t k;
  std::vector<int32_t> rows;  // k >= 0: the update rows
};

// The exact model of one element of a k >= 0 step.
int64_t add_model(int64_t d, std::vector<int64_t> const& u, int32_t zd, float sd, int32_t zo, float so, int64_t hi) {
  // Multiplies by the single-precision reciprocal instead of dividing by so. The two can round
  // differently, which would change the multiplier m below.
  const float ratio = sd * (1.0f / so);
  int ls = 0;
  // Only ratios above 1 are normalized. For sd = 3 and so = 0.5 the ratio is 6 = 0.75 * 2^3, so ls
  // = 3 and m = 0.75 * 2^31. A ratio of exactly 1 keeps ls = 0.
  if (ratio > 1.0f) {
    int e = 0;
    std::frexp(ratio, &e);
    ls = e;
  }
  // At ratio 1 the rounded value is 2^31, one more than a signed 32-bit word holds, hence the cap.
  // The result is still exact for small sums: s * (2^31 - 1) + 2^30, shifted right by 31, gives s
  // back for s up to 2^30.
  const int64_t m = std::min<int64_t>(int64_t(std::round(std::ldexp(double(ratio), 31 - ls))), 0x7FFFFFFF);
  int64_t s = d;
  for (int64_t v : u) s = std::min<int64_t>(s + v, 0xFFFFFFFF);
  // Small tests: every product below 2^62.
  const int64_t y = std::min<int64_t>(((s << ls) * m + (int64_t{1} << 30)) >> 31, INT32_MAX);
  // The sum holds one data code and u.size() update codes, all offset by the data's zd, so the
  // offset is removed once per term. It is scaled apart from the sum and floored, not rounded.
  // With zd = 2, ratio 6 and one update, 4 * 0.75 * 2^31 / 2^28 = 24 is subtracted.
  const int64_t num = int64_t(u.size() + 1) * zd * m;
  const int64_t den = int64_t{1} << (31 - ls);
  // C++ division truncates toward zero, so a negative numerator needs the adjusted form to get a
  // floor.
  const int64_t fl = num >= 0 ? num / den : -((-num + den - 1) / den);
  return std::clamp<int64_t>(y + zo - fl, 0, hi);
}

// Flattens the steps into the list and count tensors, runs the reduction on random codes and
// replays the steps over the output. The steps must cover exactly `rows` output rows and name only
// update rows below `upd_rows`, because the call is expected to succeed.
template <class T>
void add_case(std::vector<Step> const& steps, uint32_t rows, uint32_t upd_rows, uint32_t rowlen, int32_t zd, float sd,
              int32_t zo, float so, uint32_t seed) {
  using C = std::conditional_t<T::element_size == 1, uint8_t, uint16_t>;
  constexpr int64_t hi = T::element_size == 1 ? 255 : 65535;
  SCOPED_TRACE(::testing::Message() << "seed=" << seed);
  std::mt19937 rng(seed);
  Tensors ts;
  auto& out = ts.make<T>({1, 1, rows, rowlen}, zo, so);
  auto& data = ts.make<T>({1, 1, rows, rowlen}, zd, sd);
  auto& upd = ts.make<T>({1, 1, upd_rows, rowlen}, 12345, 99.0f);  // its own parameters are not read
  std::vector<int32_t> list, counts;
  for (auto const& s : steps) {
    counts.push_back(s.k);
    list.insert(list.end(), s.rows.begin(), s.rows.end());
  }
  // At least one element wide even when no step names an update row; the copy below is then
  // skipped.
  auto& lt = ts.make<Int32Tensor>({1, 1, 1, std::max<uint32_t>(list.size(), 1)});
  auto& st = ts.make<Int32Tensor>({1, 1, 1, uint32_t(counts.size())});
  auto& rl = ts.make<Int32Tensor>({1, 1, 1, 1});
  *static_cast<int32_t*>(rl.raw_data()) = int32_t(rowlen);
  if (!list.empty()) std::memcpy(lt.raw_data(), list.data(), list.size() * 4);
  std::memcpy(st.raw_data(), counts.data(), counts.size() * 4);
  std::vector<int64_t> d(rows * rowlen), u(upd_rows * rowlen);
  for (size_t i = 0; i < d.size(); ++i) static_cast<C*>(data.raw_data())[i] = C(d[i] = rng() % (hi + 1));
  for (size_t i = 0; i < u.size(); ++i) static_cast<C*>(upd.raw_data())[i] = C(u[i] = rng() % (hi + 1));
  ASSERT_EQ(scatternd_reduction_impl(out, data, lt, st, rl, upd), 0);
  // The next output row. Data rows advance with it, so output row r is always built from data row
  // r, whatever the update rows are.
  uint32_t at = 0;
  for (auto const& s : steps) {
    const uint32_t n = s.k < 0 ? uint32_t(-s.k) : 1;
    for (uint32_t r = at; r < at + n; ++r)
      for (uint32_t j = 0; j < rowlen; ++j) {
        const C got = static_cast<C const*>(out.raw_data())[r * rowlen + j];
        // With equal encodings a copied row must match the data code for code. Other copies are
        // not compared here, as add_model describes only steps with k >= 0.
        if (s.k < 0) {
          // The copy requantizer (plain when the encodings match).
          if (zd == zo && sd == so) {
            ASSERT_EQ(int64_t(got), d[r * rowlen + j]);
          }
          continue;
        }
        std::vector<int64_t> us;
        // A row listed twice is pushed twice, so {1, 1, 2} adds update row 1 two times.
        for (int32_t q : s.rows) us.push_back(u[q * rowlen + j]);
        ASSERT_EQ(int64_t(got), add_model(d[r * rowlen + j], us, zd, sd, zo, so, hi)) << "row " << r << " j " << j;
      }
    at += n;
  }
}

TEST(ScatterNDInverseAdd, QuantizedRowsEqualTheExactModel) {
  // The steps yield 1 + 2 + 1 + 1 + 1 + 1 = 7 rows, matching the 7 passed below, and use six list
  // entries with a highest row of 3, within the 4 update rows. Change them together.
  const std::vector<Step> steps = {{2, {0, 3}}, {-2, {}}, {0, {}}, {3, {1, 1, 2}}, {-1, {}}, {1, {3}}};
  uint32_t seed = 1;
  for (uint32_t rowlen : {1u, 5u, 130u}) {
    add_case<QuantUint8Tensor>(steps, 7, 4, rowlen, 0, 1.0f, 0, 1.0f, seed++);
    add_case<QuantUint8Tensor>(steps, 7, 4, rowlen, 7, 0.5f, 3, 0.75f, seed++);
    add_case<QuantUint8Tensor>(steps, 7, 4, rowlen, 2, 3.0f, 200, 0.5f, seed++);
    add_case<QuantUint16Tensor>(steps, 7, 4, rowlen, 0, 1.0f, 0, 1.0f, seed++);
    add_case<QuantUint16Tensor>(steps, 7, 4, rowlen, 100, 0.01f, 30000, 0.03f, seed++);
  }
}

// The single-word list -1 copies the whole data: plain with equal encodings,
// else through the copy requantizer (ratio 2: twice the code).
TEST(ScatterNDInverseAdd, TheListMinusOneCopiesTheData) {
  for (float so : {1.0f, 0.5f}) {
    Tensors ts;
    auto& out = ts.make<QuantUint8Tensor>({1, 1, 2, 3}, 0, so);
    auto& data = ts.make<QuantUint8Tensor>({1, 1, 2, 3}, 0, 1.0f);
    auto& upd = ts.make<QuantUint8Tensor>({1, 1, 1, 3});
    auto& lt = ts.make<Int32Tensor>({1, 1, 1, 1});
    // The count stored here is 5, more entries than the one-word list has. The call must still
    // return 0, so the list value -1 has to be recognized before the counts are applied.
    auto& st = ts.make<Int32Tensor>({1, 1, 1, 1});
    auto& rl = ts.make<Int32Tensor>({1, 1, 1, 1});
    *static_cast<int32_t*>(lt.raw_data()) = -1;
    *static_cast<int32_t*>(st.raw_data()) = 5;
    *static_cast<int32_t*>(rl.raw_data()) = 3;
    const uint8_t d[6] = {0, 1, 7, 100, 127, 200};
    std::memcpy(data.raw_data(), d, 6);
    ASSERT_EQ(scatternd_reduction_impl(out, data, lt, st, rl, upd), 0);
    auto const* o = static_cast<uint8_t const*>(out.raw_data());
    // At so = 0.5 the code 127 becomes 254, while 200 would become 400 and saturates at 255.
    for (int i = 0; i < 6; ++i) EXPECT_EQ(o[i], so == 1.0f ? d[i] : std::min(255, 2 * d[i])) << i;
  }
}

TEST(ScatterNDInverseAdd, Float16SumsRoundOnce) {
  Tensors ts;
  auto& out = ts.make<PlainFloat16Tensor>({1, 1, 3, 2});
  auto& data = ts.make<PlainFloat16Tensor>({1, 1, 3, 2});
  auto& upd = ts.make<PlainFloat16Tensor>({1, 1, 3, 2});
  auto& lt = ts.make<Int32Tensor>({1, 1, 1, 3});
  auto& st = ts.make<Int32Tensor>({1, 1, 1, 3});
  auto& rl = ts.make<Int32Tensor>({1, 1, 1, 1});
  auto put = [](PlainFloat16Tensor& t, std::vector<float> v) {
    for (size_t i = 0; i < v.size(); ++i) static_cast<uint16_t*>(t.raw_data())[i] = Float16(v[i]).bits();
  };
  put(data, {2048, 2048, 1.5f, -3, 0.25f, 7});
  put(upd, {1, 3, 0.5f, 0.5f, 0.5f, 1000});
  // Row 0 adds update row 0, row 1 is a copy, and row 2 adds update row 1 twice. Update row 2 is
  // never named; its 1000 would stand out in the sums if it were read.
  const int32_t list[3] = {0, 1, 1}, counts[3] = {1, -1, 2};
  std::memcpy(lt.raw_data(), list, 12);
  std::memcpy(st.raw_data(), counts, 12);
  *static_cast<int32_t*>(rl.raw_data()) = 2;
  ASSERT_EQ(scatternd_reduction_fp16_sarn_impl(out, data, lt, st, rl, upd), 0);
  std::vector<float> got;
  for (int i = 0; i < 6; ++i) got.push_back(Float16::from_bits(static_cast<uint16_t const*>(out.raw_data())[i]));
  // 2048 + 1 = 2049 rounds to even 2048; 2048 + 3 = 2051 to 2052; row 1 copied;
  // 0.25 + 0.5 + 0.5, 7 + 0.5 + 0.5.
  EXPECT_EQ(got, (std::vector<float>{2048, 2052, 1.5f, -3, 1.25f, 8}));
}

// Unlike the row programs above, which keep the rows before a bad code, a refused step list must
// leave no output at all. The steps therefore have to be validated in full before the first write.
TEST(ScatterNDInverseAdd, StepsThatDoNotFitAreRefusedWithTheOutputUntouched) {
  struct Bad {
    char const* what;
    std::vector<int32_t> counts, list;
  };
  // The output has 2 rows and the updates have 3. In {0, 9} the first step is valid by itself, yet
  // its row must not appear. The entry -2 checks that only -1 stands for a whole copy, and
  // INT32_MIN is a count whose negation does not fit in 32 bits.
  const Bad rows[] = {
      {"the list not consumed", {1, 1}, {0, 1, 2}},
      {"more entries than the list", {2, 2}, {0, 1, 2}},
      {"a list entry past the updates", {1, 1}, {0, 9}},
      {"a negative list entry", {1}, {-2}},
      {"rows past the output", {-3}, {0}},
      {"a huge negative count", {INT32_MIN}, {0}},
  };
  for (auto const& r : rows) {
    SCOPED_TRACE(r.what);
    Tensors ts;
    auto& out = ts.make<QuantUint16Tensor>({1, 1, 2, 3});
    auto& data = ts.make<QuantUint16Tensor>({1, 1, 2, 3});
    auto& upd = ts.make<QuantUint16Tensor>({1, 1, 3, 3});
    auto& lt = ts.make<Int32Tensor>({1, 1, 1, uint32_t(r.list.size())});
    auto& st = ts.make<Int32Tensor>({1, 1, 1, uint32_t(r.counts.size())});
    auto& rl = ts.make<Int32Tensor>({1, 1, 1, 1});
    std::memcpy(lt.raw_data(), r.list.data(), r.list.size() * 4);
    std::memcpy(st.raw_data(), r.counts.data(), r.counts.size() * 4);
    *static_cast<int32_t*>(rl.raw_data()) = 3;
    zp_test::LogCapture cap(0);
    EXPECT_EQ(scatternd_reduction_impl(out, data, lt, st, rl, upd), 255);
    EXPECT_TRUE(untouched(out));
    EXPECT_TRUE(cap.contains("::ERROR:ScatterNDInverse_Add"));
  }
}

// ---- registrations and graphs ----

const char* const kInverse[] = {
    "ScatterInverse@fB*2.fi.fB.t", "ScatterInverse@FB*2.fi.FB.t", "ScatterInverse@FB*2.Fi.FB.t",
    "ScatterInverse@FB*2.fi.fB.t", "ScatterInverse@FB*2.Fi.fB.t", "ScatterInverse@fB*2.fi.FB.t",
    "ScatterInverse@fi*4.t",       "ScatterInverse@Fi*2.fi.Fi.t", "ScatterInverse@fH*2.fi.fH.t",
    "ScatterInverse@FH*2.fi.FH.t", "ScatterInverse@FH*2.Fi.FH.t", "ScatterInverse@FH*2.fi.fH.t",
    "ScatterInverse@FH*2.Fi.fH.t", "ScatterInverse@fH*2.fi.FH.t"};
// `*n` repeats the tag before it, so each signature expands to six tags: output, data, list,
// counts, row length, updates. The graph test below relies on these positions when it uses tags[1]
// and tags[5].
const char* const kInverseAdd[] = {
    "ScatterNDInverse_Add@FB*2.fi*3.fB", "ScatterNDInverse_Add@fB*2.fi*3.FB", "ScatterNDInverse_Add@FB*2.fi*3.FB",
    "ScatterNDInverse_Add@fB*2.fi*3.fB", "ScatterNDInverse_Add@FH*2.fi*3.fH", "ScatterNDInverse_Add@fH*2.fi*3.FH",
    "ScatterNDInverse_Add@FH*2.fi*3.FH", "ScatterNDInverse_Add@fH*2.fi*3.fH", "ScatterNDInverse_Add@Fe*2.fi*3.Fe",
    "ScatterNDInverse_Add@fe*2.fi*3.fe", "ScatterNDInverse_Add@Fe*2.fi*3.fe", "ScatterNDInverse_Add@fe*2.fi*3.Fe"};

TEST(ScatterInverseSignatures, TheRegisteredRowsAreExactlyTheTable) {
  trisk::register_builtin_ops();
  // Sets make the comparison independent of registration order, and it fails on a missing row as
  // well as on an extra one.
  std::set<std::tuple<std::string, std::string, uint32_t>> got, want;
  for (auto const& g : trisk::builtin_op_files()) {
    trisk::OpFileRecord const* rec = g.record();
    // The path is built from a pointer and a length, and records of other source files are
    // skipped.
    if (std::string(rec->short_path, rec->short_path_len) != "gather/scatternd_opt.cpp") continue;
    for (uint32_t i = 0; i < rec->n_impls; ++i) {
      auto const& e = rec->impls[i];
      got.insert({rec->names + e.name_off, rec->sigs + e.sig_off, e.size_align_code});
    }
  }
  // Registered names carry the `q::` prefix, while the signatures are stored exactly as in the
  // tables.
  for (auto s : kInverse) want.insert({"q::ScatterInverse", s, 0x72});
  for (auto s : kInverseAdd) want.insert({"q::ScatterNDInverse_Add", s, 0x82});
  EXPECT_EQ(got, want);
}

TEST(ScatterInverseSignatures, EachRunsAsAOneOpGraph) {
  OpRunner runner;
  for (auto sig : kInverse) {
    SCOPED_TRACE(sig);
    // The tags follow the operands: output, data, program, updates. The final `t` is the row
    // length, supplied here as a float tensor holding 2.
    const auto tags = signature_tags(sig);
    const unsigned es = element_bytes(tags[0]);
    const std::vector<uint8_t> data = noise(3 * 2 * es, 1), upd = noise(2 * 2 * es, 2);
    // Output row 0 is update row 1, row 1 is data row 1 and row 2 is update row 0. Swapping the
    // update rows exposes an implementation that ignores the indices.
    const std::vector<int32_t> prog = {1, -1, 0};
    std::vector<OpTensor> in = {tensor(tags[1], {1, 1, 3, 2}, data), tensor(tags[2], {1, 1, 1, 3}, bytes_of(prog)),
                                tensor(tags[3], {1, 1, 2, 2}, upd),
                                tensor("ff", {1, 1, 1, 1}, bytes_of(std::vector<float>{2.0f}))};
    for (auto& t : in) t.constant = true;
    auto r = runner.run(sig, in, out_of(tags[0], {1, 1, 3, 2}));
    EXPECT_EQ(r.load, 0);
    EXPECT_EQ(r.status, 0);
    // Built from raw bytes, where a row of two elements takes 2 * es bytes; the same code thus
    // serves all element widths.
    std::vector<uint8_t> want(upd.begin() + 2 * es, upd.end());
    want.insert(want.end(), data.begin() + 2 * es, data.begin() + 4 * es);
    want.insert(want.end(), upd.begin(), upd.begin() + 2 * es);
    EXPECT_EQ(r.elements, want);
  }
  for (auto sig : kInverseAdd) {
    SCOPED_TRACE(sig);
    const auto tags = signature_tags(sig);
    const bool half = tags[0].back() == 'e';
    const unsigned es = element_bytes(tags[0]);
    // Small codes (or small whole floats): row 0 = data + updates rows 0 and 1,
    // row 1 copied; equal encodings, so the sums are exact.
    auto code = [&](uint32_t v) {
      // Keeps the low es bytes of a 16-bit word, which assumes a little-endian host. For one-byte
      // codes the value must stay below 256.
      std::vector<uint8_t> b(es);
      const uint16_t c = half ? Float16(float(v)).bits() : uint16_t(v);
      std::memcpy(b.data(), &c, es);
      return b;
    };
    std::vector<uint8_t> data, upd, want;
    for (uint32_t v : {1u, 2u, 3u, 4u}) {
      auto b = code(v);
      data.insert(data.end(), b.begin(), b.end());
    }
    for (uint32_t v : {10u, 20u, 30u, 40u}) {
      auto b = code(v);
      upd.insert(upd.end(), b.begin(), b.end());
    }
    // Row 0 is 1 + 10 + 30 = 41 and 2 + 20 + 40 = 62; row 1 is the data's 3 and 4 unchanged.
    for (uint32_t v : {41u, 62u, 3u, 4u}) {
      auto b = code(v);
      want.insert(want.end(), b.begin(), b.end());
    }
    // The list {0, 1} with counts {2, -1} uses both entries in the first step and none in the
    // copy, so the list is consumed exactly, as the refusals above require.
    std::vector<OpTensor> in = {
        tensor(tags[1], {1, 1, 2, 2}, data), tensor("fi", {1, 1, 1, 2}, bytes_of(std::vector<int32_t>{0, 1})),
        tensor("fi", {1, 1, 1, 2}, bytes_of(std::vector<int32_t>{2, -1})),
        tensor("fi", {1, 1, 1, 1}, bytes_of(std::vector<int32_t>{2})), tensor(tags[5], {1, 1, 2, 2}, upd)};
    for (auto& t : in) t.constant = true;
    auto r = runner.run(sig, in, out_of(tags[0], {1, 1, 2, 2}));
    EXPECT_EQ(r.load, 0);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.elements, want);
  }
}

}  // namespace
}  // namespace scatternd_opt_test
}  // namespace ops_int_test
