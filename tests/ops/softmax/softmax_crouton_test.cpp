// Crouton softmax: the scale fold's words, every registered signature run in
// a serialized graph against a model of the kernels' arithmetic over the
// op's walk (and within the kernels' accuracy of an exact softmax), the slice
// split, the scratch and stack work areas, the compiled record and its
// recompile registration, the small-depth dispatch, and refused inputs.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/graph/graph.h"
#include "engine/graph/ops/op_registry.h"
#include "engine/graph/runlists/op_record.h"
#include "engine/serial/class_registry.h"
#include "engine/serial/deserializer.h"
#include "ops/common/op_util.h"
#include "ops/softmax/softmax.h"
#include "tests/ops/common/loaded_op.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/ops/softmax/softmax_model.h"
#include "tests/support/graph_writer.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace softmax_crouton_test {
namespace {

using trisk::SoftmaxWord;

// memcpy reads the bit pattern without breaking aliasing rules. The patterns serve two ends here:
// exact float comparison, and handing a float to a graph as a four-byte scalar operand.
uint32_t fbits(float f) {
  uint32_t b;
  std::memcpy(&b, &f, 4);
  return b;
}

// Aggregate order matters: first the input scale's mantissa and shift, then the output step's.
// Swapping the pairs would still compile apart from its effect on the numbers.
SoftmaxWords words_of(SoftmaxWord k, SoftmaxWord o) { return {k.m, k.s, o.m, o.s}; }

// The words the beta forms fold.
SoftmaxWords beta_words(float beta, float step_in, float step_out, bool wide) {
  // The step is multiplied by 1.442695 (log2 e) before beta, since float products depend on
  // grouping and the fold must start from the same bits as the op. The result is the base-2
  // exponent per input level.
  const float p = beta * (step_in * 1.442695f);
  return words_of(wide ? trisk::softmax_fold16(p) : trisk::softmax_fold8(p), trisk::softmax_fold_out(step_out));
}

// Undoes the fold to get the exponent scale the kernels really use, after truncation. The words
// mean m * 2^-s in base 2, so multiplying by ln 2 gives the natural scale: 128 with shift 7 is
// 1.0, hence 0.693 per level.
double folded_scale(SoftmaxWords const& k) { return std::ldexp(double(k.m), -k.s) * 0.69314718055994530942; }
// Output levels per unit of probability, the inverse of the folded step. A step of 1/256 folds to
// 32768 and 23, and 32768 / 2^23 inverts back to 256.
double folded_levels(SoftmaxWords const& k) { return 1.0 / std::ldexp(double(k.M), -k.s_o); }

// ---- the fold ----

TEST(SoftmaxFold, WordsOfTheRule) {
  // p is the scale to fold; m8, s8 are the words expected for bytes and m16, s16 those for
  // halfwords.
  struct Case {
    float p;
    uint32_t m8;
    int32_t s8;
    uint32_t m16;
    int32_t s16;
  };
  // Where nothing overflows or is cut off, m * 2^-s gives p back: 1.5 is 192 / 2^7 and also 49152
  // / 2^15. The shift is capped at 14 for bytes and 22 for halfwords, so 2^-8 would want 15 for
  // bytes and instead takes 14 with 128 halved to 64. A negative shift moves into the mantissa:
  // 2^8 becomes (128 << 15) / 2^14.
  const Case cases[] = {
      {1.0f, 128, 7, 32768, 15},
      {1.5f, 192, 7, 49152, 15},
      {0x1.fffffep-1f, 255, 8, 65535, 16},  // the fraction truncated
      {0x1p-7f, 128, 14, 32768, 22},        // s0 at the caps
      {0x1p-8f, 64, 14, 16384, 22},         // one past: the mantissa halves
      {0x1p-22f, 0, 14, 1, 22},            // shifts of 15: 128 leaves nothing, 32768 one
      {0x1p-40f, 0, 14, 0, 22},             // shifts of 32 or more give 0
      {0x1p-60f, 0, 14, 0, 22},
      {0x1p7f, 128, 0, 32768, 8},
      {0x1p8f, 128u << 15, 14, 32768, 7},  // s0 = -1: shifted left, s = cap
      {0x1.8p8f, 192u << 15, 14, 49152, 7},
      {0x1p16f, 128u << 23, 14, 0, 14 + 8},  // 16-bit: 32768 << 23 leaves the 32 bits
      {0x1p15f, 128u << 22, 14, 32768, 0},
  };
  for (auto const& c : cases) {
    const SoftmaxWord a = trisk::softmax_fold8(c.p), b = trisk::softmax_fold16(c.p);
    EXPECT_EQ(a.m, c.m8) << c.p;
    EXPECT_EQ(a.s, c.s8) << c.p;
    EXPECT_EQ(b.m, c.m16) << c.p;
    EXPECT_EQ(b.s, c.s16) << c.p;
  }
  struct Step {
    float step;
    uint32_t m;
    int32_t s;
  };
  // The mantissa is truncated, not rounded: 2^23 / 255 is about 32896.5 and gives 32896. The step
  // 2^-40 takes shift 15 + 40 = 55, far past the input caps, and a step above one lowers the
  // shift, as 4.0 gives 13.
  for (auto const& c : {Step{1.0f / 256, 32768, 23}, Step{1.0f / 65536, 32768, 31}, Step{1.0f / 255, 32896, 23},
                        Step{1.0f, 32768, 15}, Step{0x1p-40f, 32768, 55}, Step{4.0f, 32768, 13}}) {
    const SoftmaxWord o = trisk::softmax_fold_out(c.step);
    EXPECT_EQ(o.m, c.m) << c.step;
    EXPECT_EQ(o.s, c.s) << c.step << ": the output step is not capped";
  }
}

TEST(SoftmaxFold, TheScaleIsBetaTimesStepTimesLog2eInThatOrder) {
  // Pins the literal to its exact float, so that the wanted products below are built from the same
  // constant the op is meant to use.
  EXPECT_EQ(fbits(1.442695f), 0x3FB8AA3Bu);
  std::mt19937 rng(3);
  unsigned differs = 0;
  for (int i = 0; i < 2000; ++i) {
    // Beta runs over 0.001 to 100 scaled by 2^-5 to 2^4, with many mantissas that are not powers
    // of two. Those are needed because grouping does not change the rounding of simple values.
    const float beta = std::ldexp(float(rng() % 100000 + 1) / 1000.0f, int(rng() % 10) - 5);
    const float step = std::ldexp(float(rng() % 100000 + 1) / 100000.0f, -int(rng() % 16));
    const float want = beta * (step * 1.442695f);
    ASSERT_EQ(fbits(trisk::softmax_exponent_scale(beta, step)), fbits(want));
    // Counts the samples where the other grouping gives different bits. If there were none, the
    // equality above would hold for either order and prove nothing about it.
    differs += fbits(want) != fbits((beta * step) * 1.442695f);
  }
  EXPECT_GT(differs, 0u) << "the order shows in some products";
}

// ---- the registrations ----

struct Entry {
  // One registered implementation, reduced to what is compared: the op name and signature joined
  // by a space, the size code and the package tag.
  std::string sig;
  uint32_t code;
  std::string package;
};

// Reads the implementations that one source file put into the registry. A path that matches no
// record gives an empty list, which the caller then reports as missing signatures.
std::vector<Entry> registered(std::string const& file) {
  // The built-in ops must be registered before the file list is walked.
  trisk::register_builtin_ops();
  std::vector<Entry> got;
  for (auto const& g : trisk::builtin_op_files()) {
    trisk::OpFileRecord const* rec = g.record();
    // The path is stored with a length, so it is built from pointer and length before comparing.
    // The name and signature below are read up to their terminator at an offset into a shared
    // string pool.
    if (std::string(rec->short_path, rec->short_path_len) != file) continue;
    for (uint32_t i = 0; i < rec->n_impls; ++i)
      got.push_back({std::string(rec->names + rec->impls[i].name_off) + " " + (rec->sigs + rec->impls[i].sig_off),
                     rec->impls[i].size_align_code & 0xFFF,
                     std::string(rec->impls[i].tag, rec->impls[i].tag_len)});
  }
  return got;
}

// DERIVED from the implementations' operand types (outputs first): the
// damaged scratch signatures come out of the types.
TEST(SoftmaxCroutonSignatures, TheRegisteredSignaturesAreTheDerivedOnes) {
  const std::string o = "q::Softmax_Crouton ", s = "q::Softmax_Crouton_Scratch ",
                    d = "q::Softmax_Crouton_Scratch_Smalld ";
  // Names with the same prefix can differ in tag, code and package, so the whole triple is listed.
  // A change to an operand type or to the size of an implementation's class shows up here as a
  // changed signature or code.
  const std::vector<Entry> want = {
      {o + "Softmax_Crouton@cB*2.t", 0x52, "core"},
      {o + "Softmax_Crouton@CB*2.t", 0x52, "core"},
      {o + "Softmax_Crouton@cH*2.t", 0x52, "core"},
      {o + "Softmax_Crouton@CH*2.t", 0x52, "core"},
      {o + "Softmax_Crouton@w1H*2.t", 0x52, "Qu16_h1w32d32"},
      {o + "Softmax_Crouton@W1H*2.t", 0x52, "Qu16_h1w32d32"},
      {o + "Softmax_Crouton@cB*2.ni*3", 0x72, "core"},
      {o + "Softmax_Crouton@CB*2.ni*3", 0x72, "core"},
      {o + "Softmax_Crouton@cH*2.ni*3", 0x72, "core"},
      {o + "Softmax_Crouton@CH*2.ni*3", 0x72, "core"},
      {o + "Softmax_Crouton@cB*2.fi*3", 0x72, "core"},
      {o + "Softmax_Crouton@CB*2.fi*3", 0x72, "core"},
      {o + "Softmax_Crouton@cH*2.fi*3", 0x72, "core"},
      {o + "Softmax_Crouton@CH*2.fi*3", 0x152, "core"},
      {s + "Softmax_Crouton_Scratch@cB.fi.cB.t", 0x72, "core"},
      {s + "Softmax_Crouton_Scratch@CB.Fi.CB.t", 0x72, "core"},
      {s + "Softmax_Crouton_Scratch@cB.fi.cB.ni*3", 0x92, "core"},
      {s + "Softmax_Crouton_Scratch@CB.Fi.CB.ni*3", 0x92, "core"},
      {s + "Softmax_Crouton_Scratch@cH.fi.cH.t", 0x72, "core"},
      {s + "Softmax_Crouton_Scratch@CH.Fi.CH.t", 0x72, "core"},
      {s + "Softmax_Crouton_Scratch@cH.fi.cH.ni*3", 0x92, "core"},
      {s + "Softmax_Crouton_Scratch@CH.Fi.CH.ni*3", 0x92, "core"},
      {d + "Softmax_Crouton_Scratch_Smalld@cB.fi.cB.t", 0x72, "core"},
      {d + "Softmax_Crouton_Scratch_Smalld@CB.Fi.CB.t", 0x72, "core"},
      {"q::Softmax Softmax@t*3", 0x52, "core"},
      {"q::Softmax Softmax@ff*2.t", 0x52, "core"},
      {"q::Softmax Softmax@Ff*2.t", 0x52, "core"},
      {"q::Softmax Softmax@fB*2.t", 0x52, "core"},
      {"q::Softmax Softmax@FB*2.t", 0x52, "core"},
      {"q::Softmax Softmax@ff.fB.t", 0x52, "core"},
      {"q::Softmax Softmax@Ff.FB.t", 0x52, "core"},
      {"q::Softmax Softmax@ff.fH.t", 0x52, "core"},
      {"q::Softmax Softmax@Ff.FH.t", 0x52, "core"},
      {"q::Softmax.d2 Softmax.d2@fB*2.t.fB", 0x62, "core"},
      {"q::Softmax.d2 Softmax.d2@FB*2.t.fB", 0x62, "core"},
  };
  const auto got = registered("softmax/softmax.cpp");
  // Collects what was found so the comparison runs both ways: the loop below rejects a signature
  // that is not in the table, and the last line rejects a table row that was never registered.
  std::set<std::string> seen;
  for (auto const& e : got) {
    seen.insert(e.sig);
    bool found = false;
    for (auto const& w : want)
      if (w.sig == e.sig) {
        found = true;
        EXPECT_EQ(e.code, w.code) << e.sig;
        EXPECT_EQ(e.package, w.package) << e.sig;
      }
    EXPECT_TRUE(found) << "unexpected " << e.sig;
  }
  for (auto const& w : want) EXPECT_TRUE(seen.count(w.sig)) << "missing " << w.sig;
}

// ---- every signature in a graph, against the model ----

struct Shape {
  uint32_t b, h, w, d;
};
// Depths sit on both sides of the 32-deep chunk (17, 32, 33) and heights on both sides of the
// eight-row band (5, 8, 13, 16). Odd widths such as 3, 9 and 33 leave blocks partly filled.
const Shape kShapes[] = {{1, 1, 3, 1},   {2, 5, 9, 2},   {1, 8, 5, 3},     {2, 13, 7, 16},  {1, 16, 12, 17},
                         {2, 5, 33, 32}, {1, 13, 70, 33}, {2, 8, 3, 100}, {1, 16, 20, 256}};

// How the op gets its scale. beta passes one float; ni and fi pass three integer words, differing
// in the operand tag; compiled also passes three fi operands, but the first is an integer beta and
// the words are folded from the tensors' steps.
enum class Params { beta, ni, fi, compiled };

// The tag gives the input and output their layout and, through its element size, chooses byte or
// halfword arithmetic throughout the test.
struct SigCase {
  std::string sig;
  std::string tag;
  Params params;
};

// The four bytes in host order, the form in which a scalar operand's elements are stored.
std::vector<uint8_t> word_bytes(uint32_t v) {
  std::vector<uint8_t> b(4);
  std::memcpy(b.data(), &v, 4);
  return b;
}

TEST(SoftmaxCroutonGraph, EverySignatureMatchesTheModelOverTheWalk) {
  const std::vector<SigCase> cases = {
      {"Softmax_Crouton@cB*2.t", "cB", Params::beta},     {"Softmax_Crouton@CB*2.t", "CB", Params::beta},
      {"Softmax_Crouton@cH*2.t", "cH", Params::beta},     {"Softmax_Crouton@CH*2.t", "CH", Params::beta},
      {"Softmax_Crouton@w1H*2.t", "w1H", Params::beta},   {"Softmax_Crouton@W1H*2.t", "W1H", Params::beta},
      {"Softmax_Crouton@cB*2.ni*3", "cB", Params::ni},    {"Softmax_Crouton@CB*2.ni*3", "CB", Params::ni},
      {"Softmax_Crouton@cH*2.ni*3", "cH", Params::ni},    {"Softmax_Crouton@CH*2.ni*3", "CH", Params::ni},
      {"Softmax_Crouton@cB*2.fi*3", "cB", Params::fi},    {"Softmax_Crouton@CB*2.fi*3", "CB", Params::fi},
      {"Softmax_Crouton@cH*2.fi*3", "cH", Params::fi},    {"Softmax_Crouton@CH*2.fi*3", "CH", Params::compiled},
  };
  OpRunner runner;
  std::mt19937 rng(21);
  for (auto const& c : cases) {
    const bool wide = element_bytes(c.tag) == 2;
    // The output steps are powers of two, so probability 1.0 is 256 levels for bytes and 65536 for
    // halfwords, one more than the type can hold.
    const float step_in = wide ? 0.0004f : 0.05f, step_out = wide ? 1.0f / 65536 : 1.0f / 256;
    const float beta = 0.7f;
    // Fixed words: m, s, m_out (s_out 20 for bytes, 0 for halfwords).
    const uint32_t fm = wide ? 40000 : 90, fs = wide ? 22 : 10, fmo = wide ? 2 : 4096;
    const uint32_t compiled_beta = 3;
    SoftmaxWords k;
    switch (c.params) {
      case Params::beta: k = beta_words(beta, step_in, step_out, wide); break;
      case Params::compiled: k = beta_words(float(compiled_beta), step_in, step_out, wide); break;
      // The signature carries three words, so the output shift is not an operand. The model has to
      // be given the value the kernel fixes for the element size.
      default: k = {fm, int32_t(fs), fmo, wide ? 0 : 20};
    }
    for (Shape const& sh : kShapes) {
      // The two H1-wide tags are the ones with a '1' in them; they run the other shapes and skip
      // the 256-deep one.
      if (c.tag.find('1') != std::string::npos && sh.d == 256 && sh.w == 20) continue;
      OpTensor in;
      in.tag = c.tag;
      in.dims = {sh.b, sh.h, sh.w, sh.d};
      in.constant = true;
      in.step = step_in;
      // The model is given raw levels and never sees this offset. A match therefore also shows
      // that the offset has no effect, as it must not: a shift common to a row cancels out in a
      // softmax.
      in.offset = 3;
      const uint32_t n = in.count();
      std::vector<uint32_t> x(n);
      // One byte in five is forced to 200, so rows hold repeated values beside the random ones.
      // Halfwords stay within 4000 levels of each other, which keeps a row from being ruled by a
      // single element.
      for (auto& v : x) v = wide ? 30000 + rng() % 4000 : (rng() % 5 == 0 ? 200 : rng() % 256);
      in.elements.resize(n * (wide ? 2 : 1));
      // Copies the low one or two bytes of the 32-bit value, which relies on a little-endian host.
      // The reads of the results below rely on it too.
      for (uint32_t i = 0; i < n; ++i) std::memcpy(&in.elements[i * (wide ? 2 : 1)], &x[i], wide ? 2 : 1);
      std::vector<OpTensor> inputs = {in};
      auto scalar = [](std::string tag, uint32_t bits) {
        OpTensor t;
        t.tag = tag;
        t.dims = {1, 1, 1, 1};
        t.constant = true;
        t.elements = word_bytes(bits);
        return t;
      };
      if (c.params == Params::beta) {
        inputs.push_back(scalar("nf", fbits(beta)));
      } else {
        const std::string pt = c.params == Params::ni ? "ni" : "fi";
        const uint32_t p1 = c.params == Params::compiled ? compiled_beta : fm;
        // The shift and output word are passed in the compiled case as well, though the expected
        // words come from beta and the steps. The test would fail if they leaked into the result.
        for (uint32_t v : {p1, fs, fmo}) inputs.push_back(scalar(pt, v));
      }
      // Starts as a copy so that tag and dims agree with the input; the elements, offset and step
      // are then replaced by the output's own.
      OpTensor out = in;
      out.elements.clear();
      out.offset = 0;
      out.step = step_out;
      const auto r = runner.run(c.sig, inputs, out);
      ASSERT_EQ(r.load, 0) << c.sig;
      ASSERT_EQ(r.status, 0) << c.sig;
      // Depth is the innermost dimension, so one softmax row is a run of sh.d consecutive
      // elements, and there are n / sh.d independent rows.
      for (uint32_t row = 0; row < n / sh.d; ++row) {
        const std::vector<uint32_t> xr(x.begin() + row * sh.d, x.begin() + (row + 1) * sh.d);
        const auto want = model_row(xr, k, wide);
        const auto exact = exact_softmax(xr, folded_scale(k));
        for (uint32_t j = 0; j < sh.d; ++j) {
          // Cleared first because the copy fills just the low one or two bytes.
          uint32_t got = 0;
          std::memcpy(&got, &r.elements[(row * sh.d + j) * (wide ? 2 : 1)], wide ? 2 : 1);
          ASSERT_EQ(got, want[j]) << c.sig << " " << sh.b << "x" << sh.h << "x" << sh.w << "x" << sh.d << " row "
                                  << row << " depth " << j;
          if (c.params == Params::beta || c.params == Params::compiled) {
            // The model match above is exact; this bounds the arithmetic itself against real
            // numbers. Bytes may be off by one level, which depth 1 needs: the true result is 256
            // and a byte ends at 255. Halfwords may be off by 2e-4 * 65536 + 2, about 15 levels.
            const double tol = wide ? 2e-4 * folded_levels(k) + 2 : 1.01;
            ASSERT_NEAR(got, exact[j] * folded_levels(k), tol) << c.sig << " d " << sh.d;
          }
        }
      }
    }
  }
}

// ---- direct calls: slices, work areas, refusals ----

template <class T>
void fill(T& t, std::mt19937& rng, uint32_t lo, uint32_t span) {
  // Writes levels from lo to lo + span - 1 into the logical elements alone. Padding inside the
  // blocks keeps whatever the allocation put there.
  auto e = trisk::ops_int::dims_of(t);
  for (uint32_t b = 0; b < e[0]; ++b)
    for (uint32_t h = 0; h < e[1]; ++h)
      for (uint32_t w = 0; w < e[2]; ++w)
        for (uint32_t d = 0; d < e[3]; ++d) at(t, b, h, w, d) = static_cast<typename T::element_type>(lo + rng() % span);
}

// All bytes of a crouton tensor's blocks.
template <class T>
std::vector<uint8_t> block_bytes(T const& t) {
  // Padding is included on purpose, so writes outside the logical shape can be seen. Byte i of the
  // result lies in block i / 2048 at offset i % 2048, which the guard checks use.
  std::vector<uint8_t> v;
  for (unsigned i = 0; i < t.blocktab_len(); ++i) {
    auto const* p = static_cast<uint8_t const*>(t.blocktab_ptr()[i]);
    v.insert(v.end(), p, p + 2048);
  }
  return v;
}

// Compares by logical coordinates, so it does not depend on the block layout. An ASSERT in here
// leaves this helper and not the calling test, which carries on with its next statement.
template <class T>
void check_model(T& out, T& in, SoftmaxWords const& k, std::string const& what) {
  constexpr bool wide = T::element_size == 2;
  auto e = trisk::ops_int::dims_of(in);
  for (uint32_t b = 0; b < e[0]; ++b)
    for (uint32_t h = 0; h < e[1]; ++h)
      for (uint32_t w = 0; w < e[2]; ++w) {
        std::vector<uint32_t> x(e[3]);
        for (uint32_t d = 0; d < e[3]; ++d) x[d] = at(in, b, h, w, d);
        const auto want = model_row(x, k, wide);
        for (uint32_t d = 0; d < e[3]; ++d)
          ASSERT_EQ(uint32_t(at(out, b, h, w, d)), want[d]) << what << " at " << b << "," << h << "," << w << "," << d;
      }
}

// The slice count goes in the low 16 bits and the index in the high ones: slice(3, 2) is
// 0x00020003. The count must stay below 65536 or it would run into the index.
trisk::OsS slice(uint32_t n, uint32_t i) { return trisk::OsS(n | i << 16); }

TEST(SoftmaxCroutonSlices, SlicesGiveTheOneSliceResultAndLeaveTheGuards) {
  std::mt19937 rng(5);
  TensorSclrDT<DType::Float32> beta(nullptr, 0.9f);
  // Five rows fill part of one band, thirteen spill into a second band, and sixteen fill two
  // exactly.
  for (uint32_t h : {5u, 13u, 16u}) {
    Tensors ts;
    auto& in = ts.make<QUint16CroutonTensor>({2, h, 7, 40}, 0, 0.0005f);
    fill(in, rng, 20000, 3000);
    auto& one = ts.make<QUint16CroutonTensor>({2, h, 7, 40}, 0, 1.0f / 65536);
    ASSERT_EQ(trisk::softmax_crouton_impl(one, in, beta, slice(1, 0)), 0);
    check_model(one, in, beta_words(0.9f, 0.0005f, 1.0f / 65536, true), "one slice");
    const auto ref = block_bytes(one);
    // With h <= 8 the rows below h stay as they were (the canary).
    if (h <= 8) {
      for (size_t i = 0; i < ref.size(); ++i) {
        // A row of a block takes 256 bytes: 4 columns by 32 depths by 2 bytes. With h = 5 the
        // bytes from offset 1280 onwards must be untouched.
        if (i % 2048 >= 256 * h) {
          ASSERT_EQ(ref[i], kCanary) << "h " << h << " byte " << i;
        }
      }
    }
    for (uint32_t n : {2u, 3u}) {
      auto& o = ts.make<QUint16CroutonTensor>({2, h, 7, 40}, 0, 1.0f / 65536);
      // The slices run one after another into the same output, so the checks below see their
      // union.
      for (uint32_t i = 0; i < n; ++i) ASSERT_EQ(trisk::softmax_crouton_impl(o, in, beta, slice(n, i)), 0);
      check_model(o, in, beta_words(0.9f, 0.0005f, 1.0f / 65536, true), "n " + std::to_string(n));
      // Slice i covers rows [i rpp, min(8, (i + 1) rpp)) of each band: those
      // past the last slice's end keep the canary.
      const uint32_t rpp = (h + n - 1) / n, reach = std::min(8u, n * rpp);
      const auto got = block_bytes(o);
      for (size_t i = 0; i < got.size(); ++i) {
        if (i % 2048 >= 256 * reach) {
          ASSERT_EQ(got[i], kCanary) << "h " << h << " n " << n << " byte " << i;
        }
      }
      // For h = 5 and n = 2 a slice has 3 rows and the pair reaches row 6, one more than the
      // single slice wrote, so the padding differs and the model check has to do. Above eight rows
      // the splits used here cover whole bands and the bytes must agree.
      if (h % n == 0 || h > 8) {
        EXPECT_EQ(got, ref) << "h " << h << " n " << n;
      }
    }
    if (h == 16) {
      // Slice 1 of 2 has rows [8, 8): nothing.
      auto& o = ts.make<QUint16CroutonTensor>({2, h, 7, 40}, 0, 1.0f / 65536);
      ASSERT_EQ(trisk::softmax_crouton_impl(o, in, beta, slice(2, 1)), 0);
      for (uint8_t v : block_bytes(o)) ASSERT_EQ(v, kCanary);
    }
  }
}

TEST(SoftmaxCroutonSlices, HighWideSlicesTheColumnsAndStopAtTheWidth) {
  std::mt19937 rng(6);
  TensorSclrDT<DType::Float32> beta(nullptr, 1.3f);
  // The widths give one partly filled block, one exactly full, and three blocks with the last
  // holding 6 columns.
  for (uint32_t w : {20u, 32u, 70u}) {
    Tensors ts;
    auto& in = ts.make<QUint16H1WideCroutonTensor>({2, 3, w, 45}, 0, 0.0003f);
    fill(in, rng, 100, 5000);
    auto& one = ts.make<QUint16H1WideCroutonTensor>({2, 3, w, 45}, 0, 1.0f / 65536);
    ASSERT_EQ(trisk::softmax_crouton_impl(one, in, beta, slice(1, 0)), 0);
    check_model(one, in, beta_words(1.3f, 0.0003f, 1.0f / 65536, true), "H1 wide");
    const auto ref = block_bytes(one);
    // Columns past the last group of eight are not computed.
    const uint32_t blocks_per_row = (w + 31) / 32 * 2;
    for (size_t i = 0; i < ref.size(); ++i) {
      // The modulo finds the position within one row of blocks; dividing by the two depth chunks,
      // which lie next to each other, leaves the column block.
      const uint32_t col_block = uint32_t(i / 2048) % blocks_per_row / 2;
      const uint32_t r = w - 32 * col_block;
      // Eight columns take 512 bytes. With w = 20 three groups are computed and offsets from 1536
      // on are guards; with w = 70 the last block has r = 6, one group, and guards from 512.
      if (r < 32 && i % 2048 >= 512 * ((r + 7) / 8)) {
        ASSERT_EQ(ref[i], kCanary) << "w " << w << " byte " << i;
      }
    }
    // Sixteen is more than the nine groups of eight that the widest case has, so some slices may
    // find no columns. Whatever the split, the union must match the single slice byte for byte,
    // padding included.
    for (uint32_t n : {2u, 3u, 7u, 16u}) {
      auto& o = ts.make<QUint16H1WideCroutonTensor>({2, 3, w, 45}, 0, 1.0f / 65536);
      for (uint32_t i = 0; i < n; ++i) ASSERT_EQ(trisk::softmax_crouton_impl(o, in, beta, slice(n, i)), 0);
      EXPECT_EQ(block_bytes(o), ref) << "w " << w << " n " << n;
    }
  }
}

TEST(SoftmaxCroutonAreas, ScratchFormsEqualTheStackFormsAndShortAreasAreRefused) {
  std::mt19937 rng(7);
  TensorSclrDT<DType::Float32> beta(nullptr, 0.6f);
  trisk::Int32Sclr m(nullptr, 100), s(nullptr, 11), mo(nullptr, 5000);
  Tensors ts;
  auto& in = ts.make<QUint8CroutonTensor>({2, 13, 9, 70}, 0, 0.04f);
  fill(in, rng, 0, 256);
  auto& a = ts.make<QUint8CroutonTensor>({2, 13, 9, 70}, 0, 1.0f / 256);
  auto& b = ts.make<QUint8CroutonTensor>({2, 13, 9, 70}, 0, 1.0f / 256);
  // A depth chunk needs 512 bytes of work area. Depth 70 rounds up to three chunks, 1536 bytes or
  // 384 words, so this is the exact minimum.
  auto& scratch = ts.make<Int32Tensor>({1, 1, 1, 3 * 512 / 4});  // three depth chunks
  ASSERT_EQ(trisk::softmax_crouton_impl(a, in, beta, slice(1, 0)), 0);
  ASSERT_EQ(trisk::softmax_crouton_impl(b, scratch, in, beta, slice(1, 0)), 0);
  check_model(a, in, beta_words(0.6f, 0.04f, 1.0f / 256, false), "stack area");
  // Comparing raw blocks also shows that the two forms leave the same padding alone.
  EXPECT_EQ(block_bytes(a), block_bytes(b));
  // The 8-bit walk stops at row h: rows 5 to 7 of the last band keep the canary.
  const auto bytes = block_bytes(a);
  for (size_t i = 0; i < bytes.size(); ++i) {
    // A batch has 2 bands by 2 column blocks by 3 depth chunks, 12 blocks in all, and the last six
    // belong to the second band. That band holds 13 - 8 = 5 real rows of 256 bytes.
    if (i / 2048 % 12 >= 6 && i % 2048 >= 256 * 5) {
      ASSERT_EQ(bytes[i], kCanary) << i;
    }
  }
  ASSERT_EQ(trisk::softmax_crouton_fixed_impl(a, in, m, s, mo, slice(1, 0)), 0);
  ASSERT_EQ(trisk::softmax_crouton_fixed_impl(b, scratch, in, m, s, mo, slice(1, 0)), 0);
  check_model(a, in, {100, 11, 5000, 20}, "fixed, s_out 20");
  EXPECT_EQ(block_bytes(a), block_bytes(b));

  // Later slices of the 8-bit forms leave the work to the first.
  auto& later = ts.make<QUint8CroutonTensor>({2, 13, 9, 70}, 0, 1.0f / 256);
  const auto untouched = block_bytes(later);
  // Both calls must still return 0: a slice with no work is a success, not a refusal.
  ASSERT_EQ(trisk::softmax_crouton_impl(later, scratch, in, beta, slice(2, 1)), 0);
  ASSERT_EQ(trisk::softmax_crouton_impl(later, in, beta, slice(3, 2)), 0);
  EXPECT_EQ(block_bytes(later), untouched);
  // The first slice alone yields the complete result, though it was told there are two.
  ASSERT_EQ(trisk::softmax_crouton_impl(later, scratch, in, beta, slice(2, 0)), 0);
  check_model(later, in, beta_words(0.6f, 0.04f, 1.0f / 256, false), "first of two slices");

  // A scratch of fewer than 512 bytes per depth chunk: refused, nothing written.
  auto& small = ts.make<Int32Tensor>({1, 1, 1, 3 * 512 / 4 - 1});
  auto& c = ts.make<QUint8CroutonTensor>({2, 13, 9, 70}, 0, 1.0f / 256);
  const auto before = block_bytes(c);
  {
    zp_test::LogCapture log(0);
    EXPECT_EQ(trisk::softmax_crouton_impl(c, small, in, beta, slice(1, 0)), 255);
    EXPECT_EQ(trisk::softmax_crouton_fixed_impl(c, small, in, m, s, mo, slice(1, 0)), 255);
    EXPECT_TRUE(log.contains("softmax: a work area of 1532 bytes cannot hold depth 70"));
  }
  EXPECT_EQ(block_bytes(c), before);
}

TEST(SoftmaxCroutonAreas, DepthsPastTheStackAreaAreRefused) {
  TensorSclrDT<DType::Float32> beta(nullptr, 0.6f);
  trisk::Int32Sclr m(nullptr, 100), s(nullptr, 11), mo(nullptr, 5000);
  struct Case {
    uint32_t d;
    bool fixed;
    GraphStatus want;
  };
  // 64 KiB hold 128 chunks (d 4096), 32 KiB 64 (d 2048).
  for (auto const& c : {Case{4096, false, 0}, Case{4097, false, 255}, Case{2048, true, 0}, Case{2049, true, 255}}) {
    Tensors ts;
    std::mt19937 rng(c.d);
    auto& in = ts.make<QUint8CroutonTensor>({1, 1, 1, c.d}, 0, 0.04f);
    fill(in, rng, 0, 256);
    auto& o = ts.make<QUint8CroutonTensor>({1, 1, 1, c.d}, 0, 1.0f / 256);
    const auto before = block_bytes(o);
    zp_test::LogCapture log(0);
    const GraphStatus r = c.fixed ? trisk::softmax_crouton_fixed_impl(o, in, m, s, mo, slice(1, 0))
                                  : trisk::softmax_crouton_impl(o, in, beta, slice(1, 0));
    EXPECT_EQ(r, c.want) << c.d;
    // A refusal must come before the first write, so the blocks are compared with the snapshot; an
    // accepted depth must be computed correctly right up to the limit.
    if (r != 0) {
      EXPECT_EQ(block_bytes(o), before);
      EXPECT_TRUE(log.contains("cannot hold depth " + std::to_string(c.d)));
    } else {
      check_model(o, in, c.fixed ? SoftmaxWords{100, 11, 5000, 20} : beta_words(0.6f, 0.04f, 1.0f / 256, false),
                  "deep");
    }
  }
}

TEST(SoftmaxCroutonRefusals, MismatchedOrMissingOperandsWriteNothing) {
  Tensors ts;
  std::mt19937 rng(8);
  auto& in = ts.make<QUint16CroutonTensor>({1, 8, 4, 32}, 0, 0.001f);
  fill(in, rng, 0, 1000);
  auto& other = ts.make<QUint16CroutonTensor>({1, 8, 8, 32}, 0, 1.0f / 65536);
  auto& deeper = ts.make<QUint16CroutonTensor>({1, 8, 4, 64}, 0, 1.0f / 65536);
  // A zero-length last dimension gives a beta tensor with no value to read.
  auto& empty_beta = ts.make<PlainFloatTensor>({1, 1, 1, 0});
  auto& o = ts.make<QUint16CroutonTensor>({1, 8, 4, 32}, 0, 1.0f / 65536);
  TensorSclrDT<DType::Float32> beta(nullptr, 1.0f);
  zp_test::LogCapture log(0);
  // Snapshots are taken before the calls, so a refusal that wrote part of its output would show
  // even in padding.
  const auto b1 = block_bytes(other), b2 = block_bytes(deeper), b3 = block_bytes(o);
  EXPECT_EQ(trisk::softmax_crouton_impl(other, in, beta, slice(1, 0)), 255);
  EXPECT_TRUE(log.contains("softmax: output 1x8x8x32 differs from input 1x8x4x32"));
  EXPECT_EQ(trisk::softmax_crouton_impl(deeper, in, beta, slice(1, 0)), 255);
  EXPECT_TRUE(log.contains("softmax: output 1x8x4x64 differs from input 1x8x4x32"));
  EXPECT_EQ(trisk::softmax_crouton_impl(o, in, empty_beta, slice(1, 0)), 255);
  EXPECT_TRUE(log.contains("beta has no element"));
  EXPECT_EQ(block_bytes(other), b1);
  EXPECT_EQ(block_bytes(deeper), b2);
  EXPECT_EQ(block_bytes(o), b3);
}

// ---- small depth through the scratch ----

TEST(SoftmaxCroutonSmalld, BothKernelsMatchTheModelAndDeepOrShortAreRefused) {
  TensorSclrDT<DType::Float32> beta(nullptr, 0.8f);
  // The depths cross the chunk edge at 32 and end on both sides of the 256 limit that this form
  // accepts.
  for (uint32_t d : {1u, 3u, 32u, 33u, 100u, 256u, 257u}) {
    Tensors ts;
    std::mt19937 rng(d);
    auto& in = ts.make<QUint8CroutonTensor>({2, 13, 11, d}, 0, 0.03f);
    fill(in, rng, 0, 256);
    auto& o = ts.make<QUint8CroutonTensor>({2, 13, 11, d}, 0, 1.0f / 256);
    // 128 words, or 512 bytes, per depth chunk. At depth 257 this gives nine chunks, which is
    // enough, so the refusal there is due to the depth and not to a short scratch.
    auto& scratch = ts.make<Int32Tensor>({1, 1, 1, (d + 31) / 32 * 128});
    zp_test::LogCapture log(11);
    const auto before = block_bytes(o);
    const GraphStatus r = trisk::softmax_crouton_smalld_impl(o, scratch, in, beta, slice(1, 0));
    if (d > 256) {
      EXPECT_EQ(r, 255);
      EXPECT_TRUE(log.contains("softmax: depth 257 above 256 for smalld"));
      EXPECT_EQ(block_bytes(o), before);
      continue;
    }
    ASSERT_EQ(r, 0) << d;
    EXPECT_TRUE(log.contains("softmax:231:FAST softmax approximation smalld (d_in <= 256)"));
    check_model(o, in, beta_words(0.8f, 0.03f, 1.0f / 256, false), "smalld d " + std::to_string(d));
    if (d == 33) {
      // Depth 33 needs two chunks, 256 words; 255 is one too few and must be refused without
      // touching the output.
      auto& short_scratch = ts.make<Int32Tensor>({1, 1, 1, 255});
      auto& o2 = ts.make<QUint8CroutonTensor>({2, 13, 11, d}, 0, 1.0f / 256);
      const auto b2 = block_bytes(o2);
      EXPECT_EQ(trisk::softmax_crouton_smalld_impl(o2, short_scratch, in, beta, slice(1, 0)), 255);
      EXPECT_EQ(block_bytes(o2), b2);
    }
  }
}

// ---- the compiled record ----



struct CompiledSet {
  Tensors ts;
  QUint16CroutonTensor_TCM* in;
  QUint16CroutonTensor_TCM* out;
  Int32Tensor *p1, *p2, *p3;
  CompiledSet(Shape s, int32_t beta, std::mt19937& rng) {
    in = &ts.make<QUint16CroutonTensor_TCM>({s.b, s.h, s.w, s.d}, 0, 0.0002f);
    fill(*in, rng, 10000, 8000);
    out = &ts.make<QUint16CroutonTensor_TCM>({s.b, s.h, s.w, s.d}, 0, 1.0f / 65536);
    p1 = &ts.make<Int32Tensor>({1, 1, 1, 1});
    p2 = &ts.make<Int32Tensor>({1, 1, 1, 1});
    p3 = &ts.make<Int32Tensor>({1, 1, 1, 1});
    // The first operand is beta as a plain integer. The 7 and 9 that follow are read when the op
    // runs uncompiled and must have no influence on the compiled record.
    at(*p1, 0, 0, 0, 0) = beta;
    at(*p2, 0, 0, 0, 0) = 7;
    at(*p3, 0, 0, 0, 0) = 9;
  }
};

TEST(SoftmaxCroutonCompiled, TheRecordItsListingAndItsRunEqualTheBetaForm) {
  std::mt19937 rng(12);
  // The shapes cover one and two bands and one and two batches, so the run has to step through
  // both.
  for (Shape sh : {Shape{1, 5, 7, 40}, Shape{1, 12, 9, 33}, Shape{2, 12, 6, 70}, Shape{2, 16, 4, 32}}) {
    CompiledSet c(sh, 3, rng);
    LoadedOp l("Softmax_Crouton@CH*2.fi*3", *c.out, {c.in, c.p1, c.p2, c.p3});
    auto& op = l.as<trisk::SoftmaxCroutonCompiledOp>();
    Graph g(7);
    // Starting the list cursor away from zero shows that compile uses it: the node must land in
    // list 2 and the cursor move on to 3.
    g.recompile_rr = 2;
    EXPECT_EQ(op.op_flags(nullptr), 0u);
    // Compile returns a function and a data pointer. The data is the params record kept inside the
    // op, so the pair is valid only while the op lives.
    const trisk::exec_pair e = op.compile(g);
    trisk::softmax_params const& p = op.params();
    EXPECT_EQ(e.first, &trisk::SoftmaxCroutonCompiledOp::run_params);
    EXPECT_EQ(e.second, static_cast<void const*>(&p));
    EXPECT_EQ(p.node.op, &op);
    // The node is embedded in the record, and a null link shows it is alone in its list.
    EXPECT_EQ(p.node.next, nullptr);
    EXPECT_EQ(p.in_blocks, c.in->blocktab_ptr());
    EXPECT_EQ(p.out_blocks, c.out->blocktab_ptr());
    EXPECT_EQ(p.b, sh.b);
    EXPECT_EQ(p.h, sh.h);
    EXPECT_EQ(p.w, sh.w);
    EXPECT_EQ(p.d, sh.d);
    // With beta 3 the scale is 3 * 0.0002 * 1.442695, about 0.000866. Its shift is capped at 22,
    // so the mantissa is 0.000866 * 2^22 truncated, 3630, and no longer fills 16 bits.
    const SoftmaxWords k = beta_words(3.0f, 0.0002f, 1.0f / 65536, true);
    EXPECT_EQ(uint32_t(p.beta_m), k.m) << "p1 is beta here";
    EXPECT_EQ(p.beta_s, k.s);
    EXPECT_EQ(uint32_t(p.out_m), 32768u);
    EXPECT_EQ(p.out_s, 31);
    // Blocks hold 4 columns, 32 depths and 8 rows, and the count is for one batch. For 2x12x6x70
    // that is 2 * 3 * 2 = 12, not 24.
    const uint32_t per_batch = (sh.w + 3) / 4 * ((sh.d + 31) / 32) * ((sh.h + 7) / 8);
    EXPECT_EQ(p.in_nblocks, per_batch);
    EXPECT_EQ(p.out_nblocks, per_batch);
    EXPECT_EQ(g.recompile_lists[2].head, &p.node);
    EXPECT_EQ(g.recompile_rr, 3u);
    EXPECT_EQ(listed_for_recompile(g), 1u);

    // The run is the beta form's result with beta = p1, band by band and
    // batch by batch.
    ASSERT_EQ(e.first(e.second, &g, trisk::OsS(1)), 0);
    auto& want = c.ts.make<QUint16CroutonTensor_TCM>({sh.b, sh.h, sh.w, sh.d}, 0, 1.0f / 65536);
    TensorSclrDT<DType::Float32> beta(nullptr, 3.0f);
    ASSERT_EQ(trisk::softmax_crouton_impl(want, *c.in, beta, slice(1, 0)), 0);
    check_model(*c.out, *c.in, k, "compiled");
    EXPECT_EQ(block_bytes(*c.out), block_bytes(want));

    // Uncompiled, the same op reads p1 as the mantissa.
    ASSERT_EQ(op.execute(&g, slice(1, 0)), 0);
    check_model(*c.out, *c.in, {3, 7, 9, 0}, "plain path");

    // A recompile refreshes in place and lists nothing more.
    at(*c.p1, 0, 0, 0, 0) = 5;
    g.compile_only_marked_for_recompile();
    EXPECT_FALSE(g.compile_failed);
    EXPECT_EQ(uint32_t(p.beta_m), beta_words(5.0f, 0.0002f, 1.0f / 65536, true).m);
    EXPECT_EQ(listed_for_recompile(g), 1u);
    EXPECT_EQ(g.recompile_rr, 3u);
    g.purge_recompile_list();
    EXPECT_EQ(listed_for_recompile(g), 0u);
  }
}

TEST(SoftmaxCroutonCompiled, NothingIsListedOrRecompiledInTheDeferredPass) {
  std::mt19937 rng(13);
  CompiledSet c({1, 8, 4, 32}, 2, rng);
  LoadedOp l("Softmax_Crouton@CH*2.fi*3", *c.out, {c.in, c.p1, c.p2, c.p3});
  auto& op = l.as<trisk::SoftmaxCroutonCompiledOp>();
  // Declared after the op, so it is destroyed first, and its lists never outlive the node they
  // point to.
  Graph g(7);
  op.compile(g);
  const int32_t m = op.params().beta_m;
  EXPECT_EQ(listed_for_recompile(g), 1u);
  EXPECT_TRUE(op.check_constraint_for_recompile(g));
  // A compile while the pass runs lists nothing.
  g.recompile_flags[0] = g.recompile_flags[1] = 1;
  EXPECT_FALSE(op.check_constraint_for_recompile(g));
  // Emptying the lists first makes the count of zero below say something about the second compile
  // rather than the first.
  g.purge_recompile_list();
  op.compile(g);
  EXPECT_EQ(listed_for_recompile(g), 0u);
  g.recompile_flags[0] = g.recompile_flags[1] = 0;
  // Clearing the flags lets the op be listed again, so an earlier compile during a pass does not
  // bar it for good.
  op.compile(g);
  EXPECT_EQ(listed_for_recompile(g), 1u);
  // The pass itself does not compile the op again.
  at(*c.p1, 0, 0, 0, 0) = 9;
  g.state = GRAPH_STATE_COMPILE_DEFERRED;
  EXPECT_TRUE(g.run_deferred_compile_pass());
  EXPECT_EQ(op.params().beta_m, m);
  EXPECT_EQ(listed_for_recompile(g), 1u);
  g.compile_only_marked_for_recompile();
  EXPECT_NE(op.params().beta_m, m);
  EXPECT_EQ(listed_for_recompile(g), 1u);
}

TEST(SoftmaxCroutonCompiled, CompilesOnSeveralThreadsListEachOpOnce) {
  std::mt19937 rng(14);
  constexpr unsigned kOps = 12;
  // Held by pointer because the vector may reallocate as it grows, while the loaded ops keep
  // referring to tensors in the sets.
  std::vector<std::unique_ptr<CompiledSet>> sets;
  std::vector<std::unique_ptr<LoadedOp>> ops;
  for (unsigned i = 0; i < kOps; ++i) {
    // A different beta per op gives each its own mantissa, so a record filled from another op's
    // operands would be noticed.
    sets.push_back(std::make_unique<CompiledSet>(Shape{1, 4, 4, 32}, int32_t(i + 1), rng));
    ops.push_back(std::make_unique<LoadedOp>("Softmax_Crouton@CH*2.fi*3", *sets[i]->out, std::vector<Tensor const*>{sets[i]->in, sets[i]->p1,
                                                                                         sets[i]->p2, sets[i]->p3}));
  }
  Graph g(7);
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      // Thread t takes ops t, t + 4 and t + 8, so no op is compiled by two threads. What they
      // share is the graph's lists and cursor, which is what the test puts under contention.
      for (unsigned i = t; i < kOps; i += 4) ops[i]->as<trisk::SoftmaxCroutonCompiledOp>().compile(g);
    });
  // The lists are read without further synchronisation below, so the threads must have finished.
  for (auto& t : threads) t.join();
  EXPECT_EQ(listed_for_recompile(g), kOps);
  for (auto const& l : g.recompile_lists) {
    unsigned n = 0;
    for (trisk::RecompileNode const* p = l.head; p != nullptr; p = p->next) ++n;
    // Twelve ops over six lists leave two in each whatever order the threads ran in. A lost cursor
    // update would make the lists uneven.
    EXPECT_EQ(n, kOps / 6) << "round robin over the six lists";
  }
  // Twelve steps are two full rounds, so the cursor is back at the first list.
  EXPECT_EQ(g.recompile_rr, 0u);
  for (unsigned i = 0; i < kOps; ++i) {
    EXPECT_EQ(uint32_t(ops[i]->as<trisk::SoftmaxCroutonCompiledOp>().params().beta_m), beta_words(float(i + 1), 0.0002f, 1.0f / 65536, true).m);
    g.purge_recompile_list();
  }
}

}  // namespace
}  // namespace softmax_crouton_test
}  // namespace ops_int_test

namespace ops_int_test {
namespace softmax_crouton_test {
namespace {

// The forms with a work-area output, in graphs: equal to the direct calls.
TEST(SoftmaxCroutonGraph, ScratchFormsFromTheirSignatures) {
  OpRunner runner;
  std::mt19937 rng(71);
  struct Case {
    std::string sig;
    bool wide, fixed, smalld;
  };
  const Case cases[] = {
      {"Softmax_Crouton_Scratch@cB.fi.cB.t", false, false, false},
      {"Softmax_Crouton_Scratch@CB.Fi.CB.t", false, false, false},
      {"Softmax_Crouton_Scratch@cB.fi.cB.ni*3", false, true, false},
      {"Softmax_Crouton_Scratch@CB.Fi.CB.ni*3", false, true, false},
      {"Softmax_Crouton_Scratch@cH.fi.cH.t", true, false, false},
      {"Softmax_Crouton_Scratch@CH.Fi.CH.t", true, false, false},
      {"Softmax_Crouton_Scratch@cH.fi.cH.ni*3", true, true, false},
      {"Softmax_Crouton_Scratch@CH.Fi.CH.ni*3", true, true, false},
      {"Softmax_Crouton_Scratch_Smalld@cB.fi.cB.t", false, false, true},
      {"Softmax_Crouton_Scratch_Smalld@CB.Fi.CB.t", false, false, true},
  };
  for (auto const& c : cases) {
    // The letter after '@' is the case of the main output's tag. It gives the input its tag, and
    // below it selects the matching case for the scratch.
    const std::string up = c.sig.substr(c.sig.find('@') + 1, 1);
    const std::string tag = up + (c.wide ? "H" : "B");
    OpTensor in;
    in.tag = tag;
    in.dims = {2, 13, 9, 45};
    in.constant = true;
    in.step = c.wide ? 0.0005f : 0.05f;
    const uint32_t n = in.count();
    std::vector<uint32_t> x(n);
    for (auto& v : x) v = c.wide ? 20000 + rng() % 5000 : rng() % 256;
    in.elements.resize(n * (c.wide ? 2 : 1));
    for (uint32_t i = 0; i < n; ++i) std::memcpy(&in.elements[i * (c.wide ? 2 : 1)], &x[i], c.wide ? 2 : 1);
    std::vector<OpTensor> inputs = {in};
    auto scalar = [](std::string t, uint32_t bits) {
      OpTensor s;
      s.tag = t;
      s.dims = {1, 1, 1, 1};
      s.constant = true;
      s.elements = word_bytes(bits);
      return s;
    };
    SoftmaxWords k;
    const float step_out = c.wide ? 1.0f / 65536 : 1.0f / 256;
    if (c.fixed) {
      for (uint32_t v : {c.wide ? 40000u : 90u, c.wide ? 22u : 10u, c.wide ? 2u : 4096u}) inputs.push_back(scalar("ni", v));
      // As in the plain fixed-word forms, the output shift is not an operand, so it is set here by
      // element size: 0 for halfwords, 20 for bytes.
      k = {c.wide ? 40000u : 90u, c.wide ? 22 : 10, c.wide ? 2u : 4096u, c.wide ? 0 : 20};
    } else {
      inputs.push_back(scalar("nf", fbits(0.7f)));
      k = beta_words(0.7f, in.step, step_out, c.wide);
    }
    OpTensor out = in;
    out.elements.clear();
    // Copied from a constant input, so the flag is cleared for a tensor the op computes.
    out.constant = false;
    out.step = step_out;
    OpTensor scratch;
    scratch.tag = up == "C" ? "Fi" : "fi";
    // Depth 45 needs two chunks, 1024 bytes; these 512 words are 2048 bytes, so an area larger
    // than needed must work too.
    scratch.dims = {1, 1, 1, 512};
    // Operands are indices into inputs, in signature order: the tensor first, then beta or the
    // three words.
    std::vector<int> operands;
    for (int i = 0; i < int(inputs.size()); ++i) operands.push_back(i);
    // The scratch is passed as an extra output after the main one, as the signatures have it:
    // output, scratch, input, parameters. The elements checked below are the main output's.
    const auto r = runner.run_chain(inputs, {{c.sig, operands, out, {scratch}}});
    ASSERT_EQ(r.load, 0) << c.sig;
    ASSERT_EQ(r.status, 0) << c.sig;
    for (uint32_t row = 0; row < n / 45; ++row) {
      const std::vector<uint32_t> xr(x.begin() + row * 45, x.begin() + (row + 1) * 45);
      const auto want = model_row(xr, k, c.wide);
      for (uint32_t j = 0; j < 45; ++j) {
        uint32_t got = 0;
        std::memcpy(&got, &r.elements[(row * 45 + j) * (c.wide ? 2 : 1)], c.wide ? 2 : 1);
        ASSERT_EQ(got, want[j]) << c.sig << " row " << row << " depth " << j;
      }
    }
  }
}

}  // namespace
}  // namespace softmax_crouton_test
}  // namespace ops_int_test
