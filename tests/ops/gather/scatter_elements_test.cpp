// ScatterElements, the 16-bit vector scatter and the 32-bit narrowings: the
// derived registrations with their twin marks and flag words, the scatter
// against a replace reference (unique targets, -1 and out-of-axis skipped,
// several batches past 65,536 elements), shared storage without a copy, the
// requantize cases, and the refusals.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/graph/ops/op_registry.h"
#include "engine/tensor/tensor_types.h"
#include "platform/test_dma.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_operands.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/support/log_capture.h"

// Checks the scatter kernels, the 32-bit narrowings and the reference scatter by direct template
// calls, and the same ops by graphs named by signature. The kernels are declared here without
// bodies, so an argument list used in a test must match an instantiation at link time. Direct
// tests build tensors through Tensors, run a kernel and compare the output with a scalar reference
// or with worked numbers; kCanary shows bytes left unwritten, and the DMA counter shows whether
// the data was copied. derived_candidates() feeds both the table test, which compares signatures,
// names and marks, and the test that loads each one in a graph.
template <class TOut, class TData, class TUpd, class TIdx, int Wide>
int scatterelements_opt_impl(TOut& out, TData const& data, TIdx const& indices, TUpd const& updates,
                             Int32Tensor const& axis_t, Int32Tensor const&);
// Here 32, 16 and 8 are element widths in bits. The scale and the output offset come from the two
// tensors' encodings, so there is no parameter for them.
template <class TOut, class TIn, int Wide>
int scatterelements_requant_32_to_16_impl(TOut& out, TIn const& in);
template <class TOut, class TIn, int Wide>
int scatterelements_requant_32_to_8_impl(TOut& out, TIn const& in);

// The reduction is a type argument, so replace, add, multiply and maximum share one kernel. The
// last parameter is unnamed, and the direct tests pass the axis tensor a second time for it.
template <class T, class I, class A, class Red>
int scatter_element_ref_impl(T& out, T const& data, I const& indices, T const& updates, A const& axis_t, A const&);
template <class TOut, class TScratch, class TData, class TUpd, class TIdx, int Wide>
int scatterelements_opt_scratch_impl(TOut& out, TData const& data, TIdx const& indices, TUpd const& updates,
                                     Int32Tensor const& axis_t, Int32Tensor const&, TScratch&);
// TIdx stands before TUpd here, in the order of the parameters, whereas scatterelements_opt_impl
// and scatterelements_opt_scratch_impl list TUpd first. Explicit argument lists have to follow
// each declaration's own order.
template <class TOut, class TScratch, class TData, class TIdx, class TUpd, int Wide>
int scatterelements_opt_i32_max_scratch_impl(TOut& out, TData const& data, TIdx const& indices, TUpd const& updates,
                                             Int32Tensor const& axis_t, Int32Tensor const& code_t, TScratch&);
template <class TOut, class TData, class TIdx, class TUpd, int Wide>
int scatterelements_opt_q32_impl(TOut& out, TData const& data, TIdx const& indices, TUpd const& updates,
                                 Int32Tensor const& axis_t, Int32Tensor const&);
template <class TOut, class TData, class TIdx, class TUpd, int Wide>
int scatterelements_opt_i32_impl(TOut& out, TData const& data, TIdx const& indices, TUpd const& updates,
                                 Int32Tensor const& axis_t, Int32Tensor const& code_t);
// An incomplete type is enough for these four, because the tests only name them as template
// arguments and create no objects of them.
template <class T>
struct scatter_update;
template <class T>
struct scatter_add_reduction;
template <class T>
struct scatter_mul_reduction;
template <class T>
struct scatter_max_reduction;

namespace ops_int_test {
namespace scatter_elements_test {
namespace {

// CANDIDATES for the 24 signatures whose text the op table lost, each with
// its op name. A lost text held no "*" before its closing "fi*2" (or
// "Fi.fi*2", "fi*2" after the i32 ones' runs), so its neighbouring tensors
// differ; every placement the execute function's types allow that fits is
// registered, plain and "^010":
// - 16-bit vector scatter into VTCM from DDR data with Int32 indices, the
//   updates in either memory (two texts each for QuantUint16 and float16);
// - 16-bit maximum with scratch (eight texts): the scratch tensor in VTCM
//   (it takes vector gathers), the other four in either memory;
// - 32-bit quantized vector scatter (one text): output and data in
//   different memories, indices and updates in either;
// - 32-bit integer vector scatter (two texts, fixed by their surviving
//   tails): "Fi.fi*2.Fi.fi*2" and "Fi.fi.Fi*2.fi*2".
std::vector<std::pair<std::string, std::string>> derived_candidates() {
  std::vector<std::pair<std::string, std::string>> v;
  // Each call adds two entries with the same tail, the plain signature and its "^010" form. The
  // caller passes the op name of the second, while that of the first is "q::" plus impl.
  auto pair = [&](std::string const& impl, std::string const& tail, std::string const& twin_op) {
    v.push_back({impl + "@" + tail, "q::" + impl});
    v.push_back({impl + "^010@" + tail, twin_op});
  };
  // The nested loops give 4, 16, 8 and 2 pairs, so 60 entries in all. In each text built by the
  // first three groups neighbouring tags differ, so the closing fi*2 is the only run to be written
  // with a star.
  for (std::string e : {"H", "e"})
    for (std::string u : {"f", "F"})
      pair("ScatterElements_opt", "F" + e + ".f" + e + ".fi." + u + e + ".fi*2", "q::ScatterElements_opt^010");
  for (std::string o : {"fH", "FH"})
    for (std::string sc : {"Fi"})
      for (std::string d : {"fH", "FH"})
        for (std::string i : {"fi", "Fi"})
          for (std::string u : {"fH", "FH"})
            pair("ScatterElements_opt_Scratch", o + "." + sc + "." + d + "." + i + "." + u + ".fi*2",
                 "q::ScatterElements_opt_Scratch^010");
  for (std::string o : {"fs", "Fs"})
    for (std::string i : {"fi", "Fi"})
      for (std::string u : {"fs", "Fs"})
        pair("ScatterElements_opt_q32", o + "." + (o == "fs" ? "Fs" : "fs") + "." + i + "." + u + ".fi*2",
             "q::ScatterElements_opt_q32^010");
  for (std::string t : {"Fi.fi*2.Fi.fi*2", "Fi.fi.Fi*2.fi*2"})
    pair("ScatterElements_i32_opt", t, "q::ScatterElements_i32_opt^010");
  return v;
}

// A graph naming each candidate loads and runs.
TEST(ScatterElementsSignatures, AGraphNamingEachDerivedCandidateLoads) {
  OpRunner runner;
  for (auto const& [sig, name] : derived_candidates()) {
    const std::vector<std::string> tags = signature_tags(sig);
    const bool scratch = sig.find("Scratch") != std::string::npos;
    // Without scratch the tags are the output and five inputs. With it the scratch tensor is a
    // second output at position 1, so there are seven and the inputs start at 2.
    ASSERT_EQ(tags.size(), scratch ? 7u : 6u) << sig;
    const unsigned first = scratch ? 2 : 1;
    // The inputs in order are data, indices, updates, axis and a sixth tensor that stays zero. The
    // eight indices 0 to 7 run along axis 3 and lie within its extent of 8.
    const std::vector<std::vector<uint32_t>> dims = {{1, 1, 4, 8}, {1, 1, 1, 8}, {1, 1, 1, 8}, {1, 1, 1, 1}, {1, 1, 1, 1}};
    std::vector<OpTensor> in;
    for (unsigned k = 0; k < 5; ++k) {
      OpTensor t{tags[first + k], dims[k], 0, 1.0f, {}, true};
      t.elements.assign(t.count() * element_bytes(t.tag), 0);
      if (k == 1) t.elements = bytes_of(std::vector<int32_t>{0, 1, 2, 3, 4, 5, 6, 7});
      if (k == 3) t.elements = bytes_of(std::vector<int32_t>{3});
      in.push_back(t);
    }
    std::vector<OpTensor> out = {OpTensor{tags[0], {1, 1, 4, 8}, 0, 1.0f, {}, false}};
    if (scratch) out.push_back(OpTensor{tags[1], {1, 1, 4, 8}, 0, 1.0f, {}, false});
    auto r = runner.run(sig, in, out, 0);
    // Only loading and running are checked here; the contents of the output are not compared.
    EXPECT_EQ(r.load, 0) << sig << " (" << name << ")";
    EXPECT_EQ(r.status, 0) << sig;
  }
}

// DERIVED: the all-DDR forms under ".invariant" (the op table lists no
// all-DDR "q::ScatterElements_opt" text), the VTCM forms keep the plain op
// name; the plain member of each "^010" pair carries the twin mark.
TEST(ScatterElementsSignatures, TheDerivedTable) {
  // The signature is the key, so each one can have a single op name and a single mark.
  std::map<std::string, std::pair<std::string, int>> want;  // signature -> op name, twin mark
  for (std::string e : {"H", "e"}) {
    const std::string d = "f" + e, t = "F" + e;
    want["ScatterElements_opt.invariant@" + d + "*2.fi." + d + ".fi*2"] = {"q::ScatterElements_opt.invariant", 1};
    want["ScatterElements_opt.invariant^010@" + d + "*2.fi." + d + ".fi*2"] = {"q::ScatterElements_opt.invariant^010", 0};
    for (std::string i : {"fi", "Fi"}) {
      want["ScatterElements_opt@" + t + "*2." + i + "." + t + ".fi*2"] = {"q::ScatterElements_opt", 1};
      // This "^010" form keeps the plain op name and differs from its partner in signature and
      // mark only. The ".invariant" pair above carries "^010" in the name as well.
      want["ScatterElements_opt^010@" + t + "*2." + i + "." + t + ".fi*2"] = {"q::ScatterElements_opt", 0};
    }
  }
  for (std::string n : {"32to16", "32to8"}) {
    const std::string o = n == "32to16" ? "H" : "B";
    for (std::string l : {"f", "F"}) {
      // Input and output of a narrowing share one memory, so the same letter l is used for both
      // tags.
      const std::string tail = l + o + "." + l + "s";
      want["ScatterElements." + n + "@" + tail] = {"q::ScatterElements." + n, 1};
      want["ScatterElements." + n + "^010@" + tail] = {"q::ScatterElements." + n + "^010", 0};
    }
  }
  // The reference scatters (no twins) and the width conversions.
  for (std::string sig : {"ScatterElements@fH*2.fi.fH.fi*2", "ScatterElements@FH*2.fi.FH.fi*2",
                          "ScatterElements@FH*2.Fi.FH.fi*2", "ScatterElements@fB*2.fi.fB.fi*2",
                          "ScatterElements@FB*2.Fi.FB.fi*2", "ScatterElements@fe*2.fi.fe.fi*2",
                          "ScatterElements@Fe*2.Fi.Fe.fi*2", "ScatterElements@Fs*2.fi.Fs.fi*2", "ScatterElements@fi*6",
                          "ScatterElements@t*2.fi.t.fi*2", "ScatterElements@t*6", "ScatterElements_add@fH*2.fi.fH.fi*2",
                          "ScatterElements_add@fB*2.fi.fB.fi*2", "ScatterElements_add@fe*2.fi.fe.fi*2",
                          "ScatterElements_add@fi*6", "ScatterElements_add@t*6", "ScatterElements_mul@fH*2.fi.fH.fi*2",
                          "ScatterElements_mul@fB*2.fi.fB.fi*2", "ScatterElements_mul@fe*2.fi.fe.fi*2",
                          "ScatterElements_mul@fi*6", "ScatterElements_max@fH*2.fi.fH.fi*2",
                          "ScatterElements_max@FH*2.Fi.FH.fi*2", "ScatterElements_max@t*2.fi.t.fi*2"})
    want[sig] = {"q::" + sig.substr(0, sig.find('@')), 0};
  for (std::string sig : {"ScatterElements.16to8@fB.fH", "ScatterElements.16to8@FB.FH", "ScatterElements.8to16@fH.fB",
                          "ScatterElements.8to16@FH.FB", "ScatterElements.16to32@fs.fH", "ScatterElements.16to32@Fs.FH"})
    want[sig] = {"q::" + sig.substr(0, sig.find('@')), 0};
  // The five-input texts are written with runs, so "Fs*2.fi.fs.fi*2" reads output, data, indices,
  // updates, axis and the last scalar.
  for (std::string t : {"Fs*2.fi.fs.fi*2", "Fs*2.Fi.Fs.fi*2", "fs*2.fi.fs.fi*2"}) {
    want["ScatterElements_opt_q32@" + t] = {"q::ScatterElements_opt_q32", 1};
    want["ScatterElements_opt_q32^010@" + t] = {"q::ScatterElements_opt_q32^010", 0};
  }
  for (std::string t : {"Fi*2.fi.Fi.fi*2", "Fi*4.fi*2"}) {
    want["ScatterElements_i32_opt@" + t] = {"q::ScatterElements_i32_opt", 1};
    want["ScatterElements_i32_opt^010@" + t] = {"q::ScatterElements_i32_opt^010", 0};
  }
  for (std::string t : {"Fi*2.fi*2.Fi.fi*2", "Fi*2.fi.Fi*2.fi*2", "Fi*3.fi.Fi.fi*2", "Fi*5.fi*2"}) {
    want["ScatterElements_i32_max_opt_Scratch@" + t] = {"q::ScatterElements_i32_max_opt_Scratch", 1};
    want["ScatterElements_i32_max_opt_Scratch^010@" + t] = {"q::ScatterElements_i32_max_opt_Scratch^010", 0};
    // The product form has no "^010" partner, so its mark is 0 like that of the reference
    // scatters.
    want["ScatterElements_i32_mul_opt_Scratch@" + t] = {"q::ScatterElements_i32_mul_opt_Scratch", 0};
  }
  // The candidates join the same map, so a registration without an entry fails the final
  // comparison just as a missing one does.
  for (auto const& [sig, name] : derived_candidates()) want[sig] = {name, sig.find("^010") == std::string::npos ? 1 : 0};
  trisk::register_builtin_ops();
  std::map<std::string, std::pair<std::string, int>> got;
  for (auto const& g : trisk::builtin_op_files()) {
    trisk::OpFileRecord const* rec = g.record();
    if (std::string(rec->short_path, rec->short_path_len) != "gather/scatter_elements.cpp") continue;
    for (uint32_t i = 0; i < rec->n_impls; ++i) {
      auto const& e = rec->impls[i];
      const std::string sig = rec->sigs + e.sig_off;
      // The map would silently replace an earlier entry with the same signature, so a double
      // registration has to be caught before the assignment.
      EXPECT_EQ(got.count(sig), 0u) << sig;
      got[sig] = {rec->names + e.name_off, e.flag};
      // Only the low byte is compared. Conversions, recognised by the "to" in names such as
      // 32to16, have 2 tensors and expect 0x42; the scratch forms have 7 and expect 0xA2; the
      // other forms have 6 and expect 0x82.
      EXPECT_EQ(e.size_align_code & 0xFF, sig.find("to") != std::string::npos        ? 0x42u
                                          : sig.find("Scratch") != std::string::npos ? 0xA2u
                                                                                     : 0x82u)
          << sig;
    }
  }
  EXPECT_EQ(got, want);
}

// Holds one set of operands for the 16-bit scatter. The Tensors member is declared first because
// members are initialised in declaration order and the references below are bound to tensors made
// from it.
struct Scatter {
  Tensors t;
  QuantUint16Tensor& data;
  QuantUint16Tensor& out;
  Int32Tensor& idx;
  QuantUint16Tensor& upd;
  Int32Tensor& axis;
  Int32Tensor& sixth;
  // od gives the extents of the data and the output, id those of the indices and the updates. The
  // output is not written, so it still holds the canary. The indices are not filled either: a test
  // sets them before it expects a successful run.
  Scatter(std::vector<uint32_t> od, std::vector<uint32_t> id, int32_t a)
      : data(t.make<QuantUint16Tensor>(od)),
        out(t.make<QuantUint16Tensor>(od)),
        idx(t.make<Int32Tensor>(id)),
        upd(t.make<QuantUint16Tensor>(id)),
        axis(t.make<Int32Tensor>({1, 1, 1, 1})),
        sixth(t.make<Int32Tensor>({1, 1, 1, 1})) {
    // The seed depends on the axis only, so a case can be repeated exactly. The sixth input is set
    // to 77, a value that reference() takes no account of.
    std::mt19937 rng(a + 1);
    for (unsigned k = 0; k < data.total_storage_elements(); ++k) d()[k] = static_cast<uint16_t>(rng());
    for (unsigned k = 0; k < upd.total_storage_elements(); ++k) u()[k] = static_cast<uint16_t>(rng());
    *static_cast<int32_t*>(axis.raw_data()) = a;
    *static_cast<int32_t*>(sixth.raw_data()) = 77;
  }
  uint16_t* d() { return static_cast<uint16_t*>(data.raw_data()); }
  uint16_t* o() { return static_cast<uint16_t*>(out.raw_data()); }
  uint16_t* u() { return static_cast<uint16_t*>(upd.raw_data()); }
  int32_t* i() { return static_cast<int32_t*>(idx.raw_data()); }
  template <int W>
  int run() {
    // The type arguments are output, data, updates and indices, then the flag W. That order
    // differs from the call's own arguments, where the indices come before the updates.
    return scatterelements_opt_impl<QuantUint16Tensor, QuantUint16Tensor, QuantUint16Tensor, Int32Tensor, W>(
        out, data, idx, upd, axis, sixth);
  }
  // The replace reference: the data, then every update whose index names an
  // element of the axis.
  std::vector<uint16_t> reference(std::vector<uint32_t> od, std::vector<uint32_t> id, int a) {
    // Starts from the current data, so it has to be called before a run that writes over the
    // data's storage.
    std::vector<uint16_t> r(d(), d() + data.total_storage_elements());
    // k advances in the innermost loop header, so a skipped index still uses up its update and the
    // later pairs stay aligned.
    uint32_t k = 0;
    for (uint32_t b = 0; b < id[0]; ++b)
      for (uint32_t h = 0; h < id[1]; ++h)
        for (uint32_t w = 0; w < id[2]; ++w)
          for (uint32_t c = 0; c < id[3]; ++c, ++k) {
            const int32_t v = i()[k];
            if (v < 0 || static_cast<uint32_t>(v) >= od[a]) continue;
            uint32_t p[4] = {b, h, w, c};
            p[a] = static_cast<uint32_t>(v);
            // Only the axis coordinate is replaced; the others come from the update's own
            // position, so id may not exceed od there. With od 2, 5, 7, 9 and axis 3, an index of
            // 6 at (0, 0, 1, 1) writes element 1 * 9 + 6 = 15. When two updates share a target,
            // the later one stays.
            r[((p[0] * od[1] + p[1]) * od[2] + p[2]) * od[3] + p[3]] = u()[k];
          }
    return r;
  }
};

// Unique targets: along the axis each line of the indices is a permutation
// of the output's positions, with -1 and out-of-axis values sprinkled in.
void fill_indices(Scatter& s, std::vector<uint32_t> const& id, uint32_t axis_len, int a, uint32_t seed) {
  std::mt19937 rng(seed);
  const uint32_t n = id[0] * id[1] * id[2] * id[3];
  // perm is read at the position along the axis, so id[a] must not be larger than axis_len.
  std::vector<uint32_t> perm(axis_len);
  for (uint32_t k = 0; k < axis_len; ++k) perm[k] = k;
  uint32_t stride = 1;
  for (int k = 3; k > a; --k) stride *= id[k];
  for (uint32_t k = 0; k < n; ++k) {
    // Dividing by the stride, the product of the extents after the axis, and taking the remainder
    // gives the coordinate on it. For id 2, 5, 3, 9 and axis 2 the stride is 9, so k = 20 has
    // coordinate 20 / 9 % 3 = 2.
    const uint32_t along = (k / stride) % id[a];
    if (along == 0) std::shuffle(perm.begin(), perm.end(), rng);
    const uint32_t r = rng() % 16;
    // On average three in sixteen indices are to be skipped: -1, -7, or one of the five values
    // from axis_len to axis_len + 4. The value axis_len itself is the first that is out of range.
    s.i()[k] = r == 0 ? -1 : r == 1 ? static_cast<int32_t>(axis_len + rng() % 5) : r == 2 ? -7
                                                                                       : static_cast<int32_t>(perm[along]);
  }
}

TEST(ScatterElementsOpt, EqualsTheReplaceReferenceOnUniqueTargets) {
  // The cases cover all four axes. The indices are shorter than the output along the axis, so some
  // elements receive no update and must still hold the data.
  struct Case {
    std::vector<uint32_t> od, id;
    int axis;
  } cases[] = {
      {{2, 5, 7, 9}, {2, 5, 7, 4}, 3}, {{2, 5, 7, 9}, {2, 5, 3, 9}, 2}, {{2, 6, 7, 9}, {2, 4, 7, 9}, 1},
      {{3, 2, 3, 65}, {2, 2, 3, 65}, 0}, {{1, 1, 1, 70}, {1, 1, 1, 65}, 3},
  };
  for (auto const& c : cases)
    for (int wide : {0, 1}) {
      Scatter s(c.od, c.id, c.axis);
      fill_indices(s, c.id, c.od[c.axis], c.axis, 9);
      // The counter is cleared just before the run, so the count below covers this run alone.
      zp_test_dma_reset();
      ASSERT_EQ(wide ? s.run<1>() : s.run<0>(), 0);
      const auto want = s.reference(c.od, c.id, c.axis);
      EXPECT_EQ(std::vector<uint16_t>(s.o(), s.o() + want.size()), want) << c.axis << " wide " << wide;
      // The 256 bytes after the output must keep the canary, so a store that runs over the end is
      // noticed.
      for (unsigned k = 0; k < 256; ++k) ASSERT_EQ(after_storage(s.out)[k], kCanary);
      uint32_t words[7 * 8];
      EXPECT_EQ(zp_test_dma_started(words, 8), 1u) << "one copy of the data";
    }
}

TEST(ScatterElementsOpt, AllMinusOneGivesTheDataAndSharedStorageIsNotCopied) {
  // The tensors have 4 * 4 * 40 = 640 elements, which is 1280 bytes of 16-bit codes.
  Scatter s({1, 4, 4, 40}, {1, 4, 4, 40}, 3);
  for (unsigned k = 0; k < 640; ++k) s.i()[k] = -1;
  ASSERT_EQ(s.run<0>(), 0);
  EXPECT_EQ(std::memcmp(s.o(), s.d(), 1280), 0);

  // The output over the data's storage: only the updates land.
  Tensors t;
  auto& shared = t.make<QuantUint16Tensor>({1, 4, 4, 40});
  // The second tensor now points at the storage of s.data, so s has to outlive its use. Output and
  // data are then the same memory.
  shared.set_raw_data_despite_danger(s.d());
  // Every third index names its own column, k % 40, so update k lands on element k and no two
  // share a target.
  for (unsigned k = 0; k < 640; ++k) s.i()[k] = k % 3 == 0 ? static_cast<int32_t>(k % 40) : -1;
  // The reference reads the data, which the next run overwrites in place, so it must be taken
  // first.
  const auto want = s.reference({1, 4, 4, 40}, {1, 4, 4, 40}, 3);
  zp_test_dma_reset();
  ASSERT_EQ((scatterelements_opt_impl<QuantUint16Tensor, QuantUint16Tensor, QuantUint16Tensor, Int32Tensor, 1>(
                shared, s.data, s.idx, s.upd, s.axis, s.sixth)),
            0);
  EXPECT_EQ(std::vector<uint16_t>(s.d(), s.d() + 640), want);
  uint32_t words[7];
  EXPECT_EQ(zp_test_dma_started(words, 1), 0u) << "no copy";
}

// 65,536 elements a batch, over two batches: both flags address every element.
TEST(ScatterElementsOpt, TwoFiftySixSquaredWithBothFlags) {
  for (int wide : {0, 1}) {
    // Each batch has 256 * 256 elements, so element offsets go up to 65,535, the largest value 16
    // bits can hold. The second batch starts at element 65,536.
    Scatter s({2, 256, 256, 1}, {2, 256, 4, 1}, 2);
    fill_indices(s, {2, 256, 4, 1}, 256, 2, 3);
    ASSERT_EQ(wide ? s.run<1>() : s.run<0>(), 0);
    const auto want = s.reference({2, 256, 256, 1}, {2, 256, 4, 1}, 2);
    ASSERT_EQ(std::vector<uint16_t>(s.o(), s.o() + want.size()), want) << wide;
  }
}

TEST(ScatterElementsOpt, BadAxisOrShortUpdatesAreRefusedUntouched) {
  // The axis 4 is one past the last. The indices stay unfilled, because all three calls below are
  // to be refused before any scatter.
  Scatter s({1, 4, 4, 8}, {1, 4, 4, 8}, 4);
  zp_test::LogCapture log;
  EXPECT_EQ(s.run<0>(), -1);
  *static_cast<int32_t*>(s.axis.raw_data()) = -1;
  EXPECT_EQ(s.run<1>(), -1);
  Tensors t;
  // The updates have 112 elements against 128 indices, with the axis now valid, so the size
  // mismatch is the only reason left to refuse.
  auto& short_upd = t.make<QuantUint16Tensor>({1, 4, 4, 7});
  *static_cast<int32_t*>(s.axis.raw_data()) = 3;
  EXPECT_EQ((scatterelements_opt_impl<QuantUint16Tensor, QuantUint16Tensor, QuantUint16Tensor, Int32Tensor, 0>(
                s.out, s.data, s.idx, short_upd, s.axis, s.sixth)),
            -1);
  // The output is 128 elements of 2 bytes, so these 256 bytes are all of it, checked once after
  // the three refused calls.
  for (unsigned k = 0; k < 256; ++k) ASSERT_EQ(reinterpret_cast<uint8_t*>(s.o())[k], kCanary);
}

// An empty index tensor: the dividers of D, W D and H W D are built whatever
// the count, so each of them that is 0 gets the divider's line (none when
// only the batch is 0); the output stays as the copy step made it.
TEST(ScatterElementsOpt, EmptyIndicesLogEachZeroDivisorOnce) {
  const std::string line = "fast_u32_div:40::ERROR:Divisor must be 0 < D <= 0x7FFFFFFF! Value: 0\n";
  struct Case {
    std::vector<uint32_t> id;
    size_t lines;
  };
  // For 1, 2, 0, 3 the depth extent is 3, while W D and H W D are both 0, so two lines are
  // expected. A zero last extent makes all three products 0, and a zero H only the last.
  for (Case c : {Case{{1, 2, 2, 0}, 3}, Case{{1, 2, 0, 3}, 2}, Case{{1, 0, 2, 3}, 1}, Case{{0, 2, 2, 3}, 0}}) {
    SCOPED_TRACE(::testing::Message() << c.id[0] << "x" << c.id[1] << "x" << c.id[2] << "x" << c.id[3]);
    auto count = [&](zp_test::LogCapture const& log) {
      size_t k = 0;
      // Only messages equal to the whole line are counted, so another message would not disturb
      // the result.
      for (auto const& m : log.messages()) k += m.text == line;
      return k;
    };
    Tensors t;
    auto& axis = t.make<Int32Tensor>({1, 1, 1, 1});
    auto& code = t.make<Int32Tensor>({1, 1, 1, 1});
    *static_cast<int32_t*>(axis.raw_data()) = 3;
    *static_cast<int32_t*>(code.raw_data()) = 1;
    auto& idx = t.make<Int32Tensor>(c.id);
    auto& scratch = t.make<Int32Tensor>({1, 1, 1, 64});
    {  // 16-bit: the raw assignment and the maximum with requantization
      auto& data = t.make<QuantUint16Tensor>({1, 2, 2, 4});
      for (unsigned k = 0; k < 16; ++k) static_cast<uint16_t*>(data.raw_data())[k] = static_cast<uint16_t>(100 * k);
      auto& upd = t.make<QuantUint16Tensor>(c.id);
      for (int form = 0; form < 2; ++form) {
        auto& out = t.make<QuantUint16Tensor>({1, 2, 2, 4});
        // A new capture for each form keeps its count apart from the one before.
        zp_test::LogCapture log;
        const int rc =
            form == 0
                ? scatterelements_opt_impl<QuantUint16Tensor, QuantUint16Tensor, QuantUint16Tensor, Int32Tensor, 0>(
                      out, data, idx, upd, axis, code)
                : scatterelements_opt_scratch_impl<QuantUint16Tensor, Int32Tensor, QuantUint16Tensor,
                                                   QuantUint16Tensor, Int32Tensor, 1>(out, data, idx, upd, axis, code,
                                                                                      scratch);
        EXPECT_EQ(rc, 0) << form;
        EXPECT_EQ(count(log), c.lines) << form;
        EXPECT_EQ(std::memcmp(out.raw_data(), data.raw_data(), 32), 0) << form;  // equal steps and offsets
      }
    }
    {  // 32-bit: the scatter-add of accumulators, the assignment or add, the maximum or product
      auto& data = t.make<QuantInt32Tensor>({1, 2, 2, 4}, 5);
      // The Int32 data is the ramp 3k - 20, which starts below zero, so a maximum or product form
      // that handled signs wrongly while copying would show.
      auto& idata = t.make<Int32Tensor>({1, 2, 2, 4});
      for (unsigned k = 0; k < 16; ++k) {
        static_cast<int32_t*>(data.raw_data())[k] = static_cast<int32_t>(1000 * k) - 7;
        static_cast<int32_t*>(idata.raw_data())[k] = static_cast<int32_t>(3 * k) - 20;
      }
      auto& upd = t.make<QuantInt32Tensor>(c.id, 5);
      auto& iupd = t.make<Int32Tensor>(c.id);
      // Form 0 accumulates, form 1 adds because the code is 1, and form 2 takes the maximum, since
      // the product needs code 2. With no updates all three come down to the copy step.
      for (int form = 0; form < 3; ++form) {
        auto& out = t.make<QuantInt32Tensor>({1, 2, 2, 4}, 5);
        auto& iout = t.make<Int32Tensor>({1, 2, 2, 4});
        zp_test::LogCapture log;
        int rc;
        if (form == 0) {
          rc = scatterelements_opt_q32_impl<QuantInt32Tensor, QuantInt32Tensor, Int32Tensor, QuantInt32Tensor, 0>(
              out, data, idx, upd, axis, code);
        } else if (form == 1) {
          rc = scatterelements_opt_i32_impl<Int32Tensor, Int32Tensor, Int32Tensor, Int32Tensor, 1>(iout, idata, idx,
                                                                                                     iupd, axis, code);
        } else {
          rc = scatterelements_opt_i32_max_scratch_impl<Int32Tensor, Int32Tensor, Int32Tensor, Int32Tensor,
                                                        Int32Tensor, 1>(iout, idata, idx, iupd, axis, code, scratch);
        }
        EXPECT_EQ(rc, 0) << form;
        EXPECT_EQ(count(log), c.lines) << form;
        for (unsigned k = 0; k < 16; ++k) {
          if (form == 0) {
            // The accumulator form subtracts the data's offset of 5 while copying: 1000k - 7
            // becomes 1000k - 12. The output tensor also has offset 5, but it is not added back.
            EXPECT_EQ(static_cast<int32_t*>(out.raw_data())[k], static_cast<int32_t>(1000 * k) - 12) << k;
          } else {
            // The Int32 forms have no encoding to remove, so the data has to come through
            // unchanged.
            EXPECT_EQ(static_cast<int32_t*>(iout.raw_data())[k], static_cast<int32_t>(3 * k) - 20) << form << " " << k;
          }
        }
      }
    }
  }
}

// The narrowings: ratio 1 (M = 2^31 - 1) rounds 100 to 100 for 16 bits and
// down to 99 for 8; ratio 3 is k = 2, M = 0x60000000; the input offset is
// not read; saturation at both ends.
TEST(ScatterElementsRequant, WorkedCasesAndSaturation) {
  // Each row gives the two steps, the two offsets, the inputs and the results for both widths.
  // With ratio 0.5 and offset 10, input 3 gives 1.5: the 16-bit form rounds it to 2 and yields 12,
  // the 8-bit form cuts it to 1 and yields 11. At 21845 the ratio 3 gives exactly 65535.
  struct Case {
    float s_in, s_out;
    int32_t z_in, z_out;
    std::vector<int32_t> x;
    std::vector<uint32_t> want16, want8;
  } cases[] = {
      {1.0f, 1.0f, 0, 0, {100, 0, 1, -1}, {100, 0, 1, 0}, {99, 0, 0, 0}},
      {3.0f, 1.0f, 55, 0, {1, 2, 100, 21845}, {3, 6, 300, 65535}, {3, 6, 255, 255}},
      {1.0f, 2.0f, 0, 10, {1, 3, -20, -21, 400}, {11, 12, 0, 0, 210}, {10, 11, 0, 0, 210}},
      {0.5f, 1.0f, 0, 65530, {20, 21}, {65535, 65535}, {255, 255}},
      {1.0f, 1.0f, 0, 0, {INT32_MAX, INT32_MIN}, {65535, 0}, {255, 0}},
  };
  for (auto const& c : cases) {
    Tensors t;
    const uint32_t n = static_cast<uint32_t>(c.x.size());
    auto& in = t.make<QuantInt32Tensor>({1, 1, 1, n}, c.z_in, c.s_in);
    std::memcpy(in.raw_data(), c.x.data(), 4 * n);
    auto& o16 = t.make<QuantUint16Tensor>({1, 1, 1, n}, c.z_out, c.s_out);
    // An output offset of 65530 does not fit 8 bits, so the tensor gets 255 instead. The call
    // still has to succeed, but the 8-bit values of that row are not compared.
    auto& o8 = t.make<QuantUint8Tensor>({1, 1, 1, n}, c.z_out > 255 ? 255 : c.z_out, c.s_out);
    ASSERT_EQ((scatterelements_requant_32_to_16_impl<QuantUint16Tensor, QuantInt32Tensor, 0>(o16, in)), 0);
    ASSERT_EQ((scatterelements_requant_32_to_8_impl<QuantUint8Tensor, QuantInt32Tensor, 1>(o8, in)), 0);
    for (uint32_t k = 0; k < n; ++k) {
      EXPECT_EQ(static_cast<uint16_t*>(o16.raw_data())[k], c.want16[k]) << c.s_in << " " << c.x[k];
      if (c.z_out <= 255) {
        EXPECT_EQ(static_cast<uint8_t*>(o8.raw_data())[k], c.want8[k]) << c.s_in << " " << c.x[k];
      }
    }
  }
}

TEST(ScatterElementsRequant, SixtyFiveElementsBothFlagsAgreeNothingPastTheLast) {
  Tensors t;
  auto& in = t.make<QuantInt32Tensor>({1, 1, 5, 13}, 0, 0.37f);
  std::mt19937 rng(4);
  // Shifting right by 12 keeps the sign and leaves values from -524288 to 524287, so that many of
  // the results fall outside the output range and saturate.
  for (unsigned k = 0; k < 65; ++k) static_cast<int32_t*>(in.raw_data())[k] = static_cast<int32_t>(rng()) >> 12;
  for (bool sixteen : {true, false}) {
    // Both branches are cast to the base Tensor because a conditional needs one common type. The
    // casts back below are valid only while they follow the same value of sixteen.
    auto& a = sixteen ? static_cast<Tensor&>(t.make<QuantUint16Tensor>({1, 1, 5, 13}, 300, 0.9f))
                      : static_cast<Tensor&>(t.make<QuantUint8Tensor>({1, 1, 5, 13}, 100, 0.9f));
    auto& b = sixteen ? static_cast<Tensor&>(t.make<QuantUint16Tensor>({1, 1, 5, 13}, 300, 0.9f))
                      : static_cast<Tensor&>(t.make<QuantUint8Tensor>({1, 1, 5, 13}, 100, 0.9f));
    if (sixteen) {
      ASSERT_EQ((scatterelements_requant_32_to_16_impl<QuantUint16Tensor, QuantInt32Tensor, 0>(
                    static_cast<QuantUint16Tensor&>(a), in)),
                0);
      ASSERT_EQ((scatterelements_requant_32_to_16_impl<QuantUint16Tensor, QuantInt32Tensor, 1>(
                    static_cast<QuantUint16Tensor&>(b), in)),
                0);
    } else {
      ASSERT_EQ((scatterelements_requant_32_to_8_impl<QuantUint8Tensor, QuantInt32Tensor, 0>(
                    static_cast<QuantUint8Tensor&>(a), in)),
                0);
      ASSERT_EQ((scatterelements_requant_32_to_8_impl<QuantUint8Tensor, QuantInt32Tensor, 1>(
                    static_cast<QuantUint8Tensor&>(b), in)),
                0);
    }
    const unsigned bytes = 65 * (sixteen ? 2 : 1);
    EXPECT_EQ(std::memcmp(a.raw_data(), b.raw_data(), bytes), 0);
    // Starts right after the 65th element and covers the rest of the storage and 256 bytes more,
    // so stores into padding count as overruns too.
    for (unsigned k = bytes; k < a.total_storage_bytes() + 256; ++k)
      ASSERT_EQ(static_cast<uint8_t*>(a.raw_data())[k], kCanary) << k;
    // Against the fixed-point rule in 64 bits: ratio 0.37 / 0.9 < 1, k = 0.
    const float ratio = 0.37f * (1.0f / 0.9f);
    const int64_t m = static_cast<int64_t>(std::roundf(ratio * 2147483648.0f));
    for (unsigned k = 0; k < 65; ++k) {
      const int64_t p = int64_t{static_cast<int32_t*>(in.raw_data())[k]} * m;
      // The 16-bit form adds half a unit, 2^30, before the shift and so rounds to nearest; the
      // 8-bit form only shifts, which rounds toward minus infinity. The output offset is added
      // after the shift and the clamp comes last.
      const int64_t q = (sixteen ? (p + (int64_t{1} << 30)) >> 31 : p >> 31) + (sixteen ? 300 : 100);
      const int64_t want = std::clamp<int64_t>(q, 0, sixteen ? 65535 : 255);
      const int64_t got = sixteen ? static_cast<uint16_t*>(a.raw_data())[k] : static_cast<uint8_t*>(a.raw_data())[k];
      ASSERT_EQ(got, want) << k;
    }
  }
}

// The reference on a 1 x 1 x 2 x 3 output, depth axis: duplicates fold in
// row-major order of the updates, -1 and out-of-axis values are skipped.
TEST(ScatterElementsReference, ReductionsDuplicatesAndSkips) {
  struct Case {
    int red;  // 0 replace, 1 add, 2 mul, 3 max
    std::vector<int32_t> want;
  } cases[] = {{0, {1, 7, 3, 4, 5, 6}}, {1, {1, 14, 3, 4, 5, 6}}, {2, {1, 70, 3, 4, 5, 6}}, {3, {1, 7, 3, 4, 5, 6}}};
  for (auto const& c : cases) {
    Tensors t;
    auto& data = t.make<Int32Tensor>({1, 1, 2, 3});
    auto& out = t.make<Int32Tensor>({1, 1, 2, 3});
    auto& idx = t.make<Int32Tensor>({1, 1, 2, 3});
    auto& upd = t.make<Int32Tensor>({1, 1, 2, 3});
    auto& ax = t.make<Int32Tensor>({1, 1, 1, 1});
    // In the first row the updates 5 and 7 both go to depth 1, where the data is 2: replace keeps
    // 7, add gives 2 + 5 + 7 = 14, multiply 2 * 5 * 7 = 70 and maximum 7. The second row holds -1,
    // 3 and -7, all outside the extent of 3, so 4, 5, 6 remain.
    const int32_t dv[] = {1, 2, 3, 4, 5, 6}, iv[] = {1, 1, -1, -1, 3, -7}, uv[] = {5, 7, 9, 9, 9, 9};
    std::memcpy(data.raw_data(), dv, 24);
    std::memcpy(idx.raw_data(), iv, 24);
    std::memcpy(upd.raw_data(), uv, 24);
    *static_cast<int32_t*>(ax.raw_data()) = 3;
    int rc = 0;
    using I = Int32Tensor;
    // The reductions are instantiated for float although the tensors are Int32. The small whole
    // numbers used here are exact in single precision.
    if (c.red == 0) rc = scatter_element_ref_impl<I, I, I, scatter_update<float>>(out, data, idx, upd, ax, ax);
    if (c.red == 1) rc = scatter_element_ref_impl<I, I, I, scatter_add_reduction<float>>(out, data, idx, upd, ax, ax);
    if (c.red == 2) rc = scatter_element_ref_impl<I, I, I, scatter_mul_reduction<float>>(out, data, idx, upd, ax, ax);
    if (c.red == 3) rc = scatter_element_ref_impl<I, I, I, scatter_max_reduction<float>>(out, data, idx, upd, ax, ax);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(std::vector<int32_t>(static_cast<int32_t*>(out.raw_data()), static_cast<int32_t*>(out.raw_data()) + 6),
              c.want)
        << c.red;
  }
}

TEST(ScatterElementsReference, EncodingsThroughTheInterface) {
  OpRunner runner;
  auto i32 = [](std::vector<int32_t> v, std::vector<uint32_t> dims) {
    return OpTensor{"fi", dims, 0, 1.0f, bytes_of(v), false};
  };
  // Int32 passes through single precision: 16777217 becomes 16777216.
  auto r = runner.run("ScatterElements@fi*6",
                      {i32({16777217, 5}, {1, 1, 1, 2}), i32({-1, -1}, {1, 1, 1, 2}), i32({0, 0}, {1, 1, 1, 2}),
                       i32({3}, {1, 1, 1, 1}), i32({0}, {1, 1, 1, 1})},
                      OpTensor{"fi", {1, 1, 1, 2}, 0, 1.0f, {}, false});
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.elements, bytes_of(std::vector<int32_t>{16777216, 5}));
  // 8-bit: the data requantized into the output, then the update requantized.
  auto q = runner.run("ScatterElements@fB*2.fi.fB.fi*2",
                      {OpTensor{"fB", {1, 1, 1, 3}, 10, 0.5f, {10, 12, 13}, false}, i32({2, -1, 9}, {1, 1, 1, 3}),
                       OpTensor{"fB", {1, 1, 1, 3}, 0, 1.0f, {7, 8, 9}, false}, i32({3}, {1, 1, 1, 1}),
                       i32({0}, {1, 1, 1, 1})},
                      OpTensor{"fB", {1, 1, 1, 3}, 100, 0.25f, {}, false});
  ASSERT_EQ(q.status, 0);
  // The data codes 10, 12, 13 with offset 10 and step 0.5 mean 0, 1 and 1.5. In the output
  // encoding, offset 100 and step 0.25, the first two become 100 and 104. The third is replaced by
  // the update 7, stored as 7 / 0.25 + 100 = 128.
  EXPECT_EQ(q.elements, (std::vector<uint8_t>{100, 104, 128})) << "0, 1, then the update 7 at depth 2";
  // Same encoding both ways: every value kept.
  auto same = runner.run("ScatterElements@t*6",
                         {OpTensor{"fH", {1, 1, 2, 2}, 7, 0.5f, bytes_of(std::vector<uint16_t>{1, 2, 60000, 4}), false},
                          i32({-1, -1, 1, -1}, {1, 1, 2, 2}),
                          OpTensor{"fH", {1, 1, 2, 2}, 7, 0.5f, bytes_of(std::vector<uint16_t>{9, 9, 9, 65535}), false},
                          i32({3}, {1, 1, 1, 1}), i32({0}, {1, 1, 1, 1})},
                         OpTensor{"fH", {1, 1, 2, 2}, 7, 0.5f, {}, false});
  ASSERT_EQ(same.status, 0);
  // The third update belongs to row 1 and its index is 1, so the last element becomes 9. The other
  // updates, 65535 among them, have index -1 and are dropped.
  EXPECT_EQ(same.elements, bytes_of(std::vector<uint16_t>{1, 2, 60000, 9}));
  auto p = runner.run("ScatterElements.16to8@fB.fH",
                      {OpTensor{"fH", {1, 1, 1, 2}, 3, 2.0f, bytes_of(std::vector<uint16_t>{0x1234, 0xFF}), false}},
                      OpTensor{"fB", {1, 1, 1, 2}, 0, 1.0f, {}, false});
  // The width conversions work on codes, not on real values: 0x1234 keeps its low byte 0x34
  // without saturating, and the differing offsets and steps of the two tensors have no effect.
  EXPECT_EQ(p.elements, (std::vector<uint8_t>{0x34, 0xFF}));
  auto w = runner.run("ScatterElements.16to32@fs.fH",
                      {OpTensor{"fH", {1, 1, 1, 2}, 3, 2.0f, bytes_of(std::vector<uint16_t>{0xFFFF, 1}), false}},
                      OpTensor{"fs", {1, 1, 1, 2}, 0, 1.0f, {}, false});
  // 0xFFFF becomes 65535 and not -1, so the widening fills with zeros.
  EXPECT_EQ(w.elements, bytes_of(std::vector<int32_t>{65535, 1}));
  auto u = runner.run("ScatterElements.8to16@fH.fB", {OpTensor{"fB", {1, 1, 1, 2}, 3, 2.0f, {0xAB, 1}, false}},
                      OpTensor{"fH", {1, 1, 1, 2}, 0, 1.0f, {}, false});
  EXPECT_EQ(u.elements, bytes_of(std::vector<uint16_t>{0xAB, 1}));
  // An axis outside 0 to 3 is refused.
  auto bad = runner.run("ScatterElements@fi*6",
                        {i32({1, 5}, {1, 1, 1, 2}), i32({0, 0}, {1, 1, 1, 2}), i32({0, 0}, {1, 1, 1, 2}),
                         i32({4}, {1, 1, 1, 1}), i32({0}, {1, 1, 1, 1})},
                        OpTensor{"fi", {1, 1, 1, 2}, 0, 1.0f, {}, false});
  EXPECT_NE(bad.status, 0);
}

// QuantInt32 codes through the reference copy: a NaN real (code at the
// offset of an infinite step) is stored as -1, as the value interface
// stores it; the infinities saturate.
TEST(ScatterElementsReference, QuantInt32NanStoresMinusOne) {
  OpRunner runner;
  auto i32 = [](std::vector<int32_t> v, std::vector<uint32_t> dims) {
    return OpTensor{"fi", dims, 0, 1.0f, bytes_of(v), false};
  };
  auto q = [](std::vector<int32_t> v, float step) {
    return OpTensor{"Fs", {1, 1, 1, 3}, 5, step, bytes_of(v), true};
  };
  auto r = runner.run("ScatterElements@Fs*2.fi.Fs.fi*2",
                      {q({5, 6, 4}, INFINITY), i32({-1, -1, -1}, {1, 1, 1, 3}), q({0, 0, 0}, 1.0f),
                       i32({3}, {1, 1, 1, 1}), i32({0}, {1, 1, 1, 1})},
                      OpTensor{"Fs", {1, 1, 1, 3}, 0, 1.0f, {}, false});
  ASSERT_EQ(r.load, 0);
  ASSERT_EQ(r.status, 0);
  // With offset 5 and an infinite step, code 5 means 0 times infinity, which is NaN, code 6 means
  // plus infinity and code 4 minus infinity. All indices are -1, so the result shows the data copy
  // alone.
  EXPECT_EQ(r.elements, bytes_of(std::vector<int32_t>{-1, INT32_MAX, INT32_MIN}));
}

// The 32-bit scatters through the interface: the accumulators add every
// update (duplicates too) after subtracting the data's offset; Int32 assigns
// or, with code 1, adds.
TEST(ScatterElementsWords, AccumulateAssignAndAdd) {
  OpRunner runner;
  auto i32 = [](std::string tag, std::vector<int32_t> v, std::vector<uint32_t> dims, int32_t off = 0) {
    return OpTensor{tag, dims, off, 1.0f, bytes_of(v), false};
  };
  // Depth axis over (1, 1, 2, 3); updates at (0,0,0,*) -> depth 1 twice, -1, and (0,0,1,*) -> 2, out of axis, 0.
  const std::vector<int32_t> data = {10, 20, 30, 40, 50, 60}, idx = {1, 1, -1, 2, 3, 0}, upd = {5, 7, 9, 11, 13, 15};
  for (std::string sig : {"ScatterElements_opt_q32@fs*2.fi.fs.fi*2", "ScatterElements_opt_q32^010@Fs*2.fi.fs.fi*2"}) {
    // The tag after '@' serves for both output and data, which the text joins as one run. The
    // updates are fs in both signatures.
    const std::string o = sig.substr(sig.find('@') + 1, 2);
    auto r = runner.run(sig,
                        {i32(o, data, {1, 1, 2, 3}, 4), i32("fi", idx, {1, 1, 2, 3}), i32("fs", upd, {1, 1, 2, 3}, 4),
                         i32("fi", {3}, {1, 1, 1, 1}), i32("fi", {0}, {1, 1, 1, 1})},
                        OpTensor{o, {1, 1, 2, 3}, 0, 1.0f, {}, false});
    ASSERT_EQ(r.status, 0) << sig;
    // The data loses its offset 4, giving 6, 16, 26, 36, 46, 56, and the updates lose 4 as well. 5
    // and 7 add 1 and 3 at depth 1 of the first row; 15 adds 11 at depth 0 and 11 adds 7 at depth
    // 2 of the second. The updates 9 and 13 have the indices -1 and 3 and are skipped.
    EXPECT_EQ(r.elements, bytes_of(std::vector<int32_t>{6, 16 + 1 + 3, 26, 36 + 11, 46, 56 + 7})) << sig;
  }
  for (int code : {0, 1}) {
    for (std::string sig : {"ScatterElements_i32_opt@Fi*2.fi.Fi.fi*2", "ScatterElements_i32_opt^010@Fi*4.fi*2"}) {
      const std::string it = sig.find("Fi*4") != std::string::npos ? "Fi" : "fi";
      std::vector<int32_t> ix = {2, -1, 9, 0, 1, -1};  // unique targets: assignment is defined
      auto r = runner.run(sig,
                          {i32("Fi", data, {1, 1, 2, 3}), i32(it, ix, {1, 1, 2, 3}), i32("Fi", upd, {1, 1, 2, 3}),
                           i32("fi", {3}, {1, 1, 1, 1}), i32("fi", {code}, {1, 1, 1, 1})},
                          OpTensor{"Fi", {1, 1, 2, 3}, 0, 1.0f, {}, false});
      ASSERT_EQ(r.status, 0) << sig;
      // The updates that count are 5 at depth 2 of the first row, and 11 and 13 at depths 0 and 1
      // of the second. Code 1 adds them to 30, 40 and 50, while code 0 puts them in their place.
      const std::vector<int32_t> want = code == 1 ? std::vector<int32_t>{10, 20, 35, 51, 63, 60}
                                                  : std::vector<int32_t>{10, 20, 5, 11, 13, 60};
      EXPECT_EQ(r.elements, bytes_of(want)) << sig << " code " << code;
    }
  }
}

// The scratch forms (two outputs; called directly, and through the interface
// below): maxima folded over
// duplicates (16-bit through the Q15 requantizer, Int32 signed), products
// with code 2; -1 keeps the value.
TEST(ScatterElementsWords, ScratchMaximaAndProducts) {
  // In the first row two updates share depth 1 and the third is skipped. In the second the indices
  // are 2, 3 and 0, of which 3 is out of range.
  const int32_t idx[] = {1, 1, -1, 2, 3, 0};
  for (int wide : {0, 1}) {
    Tensors t;
    // Data (offset 5, step 1) into the output (offset 0, step 1): ratio 1, exact;
    // updates (offset 10, step 0.5): ratio 0.5, floor((u - 10) / 2).
    auto& data = t.make<QuantUint16Tensor>({1, 1, 2, 3}, 5, 1.0f);
    auto& upd = t.make<QuantUint16Tensor>({1, 1, 2, 3}, 10, 0.5f);
    auto& out = t.make<QuantUint16Tensor>({1, 1, 2, 3}, 0, 1.0f);
    auto& ix = t.make<Int32Tensor>({1, 1, 2, 3});
    auto& ax = t.make<Int32Tensor>({1, 1, 1, 1});
    auto& scratch = t.make<Int32Tensor>({1, 1, 1, 64});
    const uint16_t dv[] = {5, 25, 45, 65, 85, 105}, uv[] = {60, 50, 999, 100, 7, 11};
    std::memcpy(data.raw_data(), dv, 12);
    std::memcpy(upd.raw_data(), uv, 12);
    std::memcpy(ix.raw_data(), idx, 24);
    *static_cast<int32_t*>(ax.raw_data()) = 3;
    using U = QuantUint16Tensor;
    using I = Int32Tensor;
    // The axis tensor also fills the last Int32 parameter, which this kernel leaves unnamed.
    const int rc = wide ? scatterelements_opt_scratch_impl<U, I, U, U, I, 1>(out, data, ix, upd, ax, ax, scratch)
                        : scatterelements_opt_scratch_impl<U, I, U, U, I, 0>(out, data, ix, upd, ax, ax, scratch);
    ASSERT_EQ(rc, 0);
    auto const* o = static_cast<uint16_t const*>(out.raw_data());
    // The data become 0, 20, 40, 60, 80, 100. At depth 1 the updates 60 and 50 become 25 and 20,
    // so the maximum is 25. The update 100 becomes 45 and loses to 100, and 11 becomes 0 and loses
    // to 60. The large 999 has index -1 and must not appear.
    EXPECT_EQ(std::vector<uint16_t>(o, o + 6), (std::vector<uint16_t>{0, 25, 40, 60, 80, 100})) << wide;
  }
  for (int code : {0, 2}) {
    Tensors t;
    auto& data = t.make<Int32Tensor>({1, 1, 2, 3});
    auto& upd = t.make<Int32Tensor>({1, 1, 2, 3});
    auto& out = t.make<Int32Tensor>({1, 1, 2, 3});
    auto& ix = t.make<Int32Tensor>({1, 1, 2, 3});
    auto& ax = t.make<Int32Tensor>({1, 1, 1, 1});
    auto& cd = t.make<Int32Tensor>({1, 1, 1, 1});
    auto& scratch = t.make<Int32Tensor>({1, 1, 1, 64});
    const int32_t dv[] = {10, -20, 30, 40, 50, 60}, uv[] = {-5, 7, 9, 45, 13, 3};
    std::memcpy(data.raw_data(), dv, 24);
    std::memcpy(upd.raw_data(), uv, 24);
    std::memcpy(ix.raw_data(), idx, 24);
    *static_cast<int32_t*>(ax.raw_data()) = 3;
    *static_cast<int32_t*>(cd.raw_data()) = code;
    using I = Int32Tensor;
    ASSERT_EQ((scatterelements_opt_i32_max_scratch_impl<I, I, I, I, I, 1>(out, data, ix, upd, ax, cd, scratch)), 0);
    // At depth 1 of the first row -20 meets -5 and 7: the product is 700 and the signed maximum 7.
    // Compared as unsigned numbers, -5 would win instead. In the second row 40 meets 3, and 60
    // meets 45.
    const std::vector<int32_t> want = code == 2 ? std::vector<int32_t>{10, -20 * -5 * 7, 30, 40 * 3, 50, 60 * 45}
                                                : std::vector<int32_t>{10, 7, 30, 40, 50, 60};
    auto const* o = static_cast<int32_t const*>(out.raw_data());
    EXPECT_EQ(std::vector<int32_t>(o, o + 6), want) << code;
  }
}

TEST(ScatterElementsGraphs, ThroughTheInterface) {
  OpRunner runner;
  auto i32 = [](std::vector<int32_t> v, std::vector<uint32_t> dims) {
    OpTensor t{"fi", dims, 0, 1.0f, bytes_of(v), false};
    return t;
  };
  std::vector<uint16_t> data(16), upd = {1000, 2000, 3000, 4000};
  for (unsigned k = 0; k < 16; ++k) data[k] = static_cast<uint16_t>(k);
  // The four signatures cover plain and "^010" forms in both memories, and the last uses the
  // float16 tag. The same codes go in for all of them, so the scatter is expected to move bits
  // without reading them as numbers.
  for (std::string sig : {"ScatterElements_opt.invariant@fH*2.fi.fH.fi*2", "ScatterElements_opt.invariant^010@fH*2.fi.fH.fi*2",
                          "ScatterElements_opt@FH*2.fi.FH.fi*2", "ScatterElements_opt^010@Fe*2.fi.Fe.fi*2"}) {
    const std::string tag = sig.substr(sig.find('@') + 1, 2);
    OpTensor d{tag, {1, 1, 4, 4}, 0, 1.0f, bytes_of(data), false};
    OpTensor u{tag, {1, 1, 4, 1}, 0, 1.0f, bytes_of(upd), false};
    // Depth axis: (0, 0, w, 0) updates (0, 0, w, idx[w]).
    auto r = runner.run(sig, {d, i32({3, -1, 0, 9}, {1, 1, 4, 1}), u, i32({3}, {1, 1, 1, 1}), i32({0}, {1, 1, 1, 1})},
                        OpTensor{tag, {1, 1, 4, 4}, 0, 1.0f, {}, false});
    ASSERT_EQ(r.load, 0) << sig;
    ASSERT_EQ(r.status, 0) << sig;
    std::vector<uint16_t> want = data;
    // Each row has one update. Row 0 has index 3 and writes element 3, row 2 has index 0 and
    // writes element 8, and rows 1 and 3 have -1 and 9, which are skipped.
    want[3] = 1000;
    want[8] = 3000;
    EXPECT_EQ(r.elements, bytes_of(want)) << sig;
  }
  OpTensor in{"fs", {1, 1, 1, 3}, 5, 3.0f, bytes_of(std::vector<int32_t>{1, 2, 100}), false};
  auto r = runner.run("ScatterElements.32to16@fH.fs", {in}, OpTensor{"fH", {1, 1, 1, 3}, 0, 1.0f, {}, false});
  ASSERT_EQ(r.status, 0);
  // The step ratio is 3, so 1, 2 and 100 give 3, 6 and 300. The input offset 5 does not enter the
  // result.
  EXPECT_EQ(r.elements, bytes_of(std::vector<uint16_t>{3, 6, 300}));
}

// The scratch forms from their computed signatures in serialized graphs: two
// outputs, the scratch second in its own area; the result (output 0) against
// the direct cases' fold of the updates.
TEST(ScatterElementsGraphs, TheScratchFormsThroughTheInterface) {
  OpRunner runner;
  const std::vector<int32_t> idx = {1, 1, -1, 2, 3, 0};
  // The extents are fixed at 1, 1, 2, 3, so the bytes passed in must hold six elements of the
  // tag's width.
  auto t = [](std::string tag, std::vector<uint8_t> bytes, int32_t offset = 0, float step = 1.0f) {
    return OpTensor{tag, {1, 1, 2, 3}, offset, step, std::move(bytes), false};
  };
  auto one = [](int32_t v) { return OpTensor{"fi", {1, 1, 1, 1}, 0, 1.0f, bytes_of(std::vector<int32_t>{v}), false}; };
  const OpTensor scratch{"Fi", {1, 1, 1, 64}, 0, 1.0f, {}, false};
  // 16-bit maxima: data (offset 5, step 1) and updates (offset 10, step 0.5)
  // requantized into the output (offset 0, step 1).
  for (std::string sig : {"ScatterElements_opt_Scratch@fH.Fi.fH.fi.fH.fi*2",
                          "ScatterElements_opt_Scratch^010@fH.Fi.fH.fi.fH.fi*2"}) {
    auto r = runner.run(sig,
                        {t("fH", bytes_of(std::vector<uint16_t>{5, 25, 45, 65, 85, 105}), 5, 1.0f),
                         t("fi", bytes_of(idx)), t("fH", bytes_of(std::vector<uint16_t>{60, 50, 999, 100, 7, 11}), 10, 0.5f),
                         one(3), one(0)},
                        {OpTensor{"fH", {1, 1, 2, 3}, 0, 1.0f, {}, false}, scratch}, 0);
    ASSERT_EQ(r.load, 0) << sig;
    ASSERT_EQ(r.status, 0) << sig;
    // The expected codes are those of the direct calls on the same operands, so a difference would
    // come from the way the graph passes encodings or outputs.
    EXPECT_EQ(r.elements, bytes_of(std::vector<uint16_t>{0, 25, 40, 60, 80, 100})) << sig;
  }
  // Int32: the maximum, or with code 2 the product, at each target; every
  // placement of data and indices in DDR or VTCM.
  const std::vector<int32_t> data = {10, -20, 30, 40, 50, 60}, upd = {-5, 7, 9, 45, 13, 3};
  for (std::string op : {"ScatterElements_i32_max_opt_Scratch@", "ScatterElements_i32_max_opt_Scratch^010@",
                         "ScatterElements_i32_mul_opt_Scratch@"})
    for (std::string d : {"fi", "Fi"})
      for (std::string i : {"fi", "Fi"})
        for (int code : {0, 2}) {
          // Out, scratch, data, indices, updates, axis, code; runs of one tag as tag*n.
          const std::string canon = op + (d == "fi" ? (i == "fi" ? "Fi*2.fi*2.Fi.fi*2" : "Fi*2.fi.Fi*2.fi*2")
                                                    : (i == "fi" ? "Fi*3.fi.Fi.fi*2" : "Fi*5.fi*2"));
          // The outputs and the updates are Fi in all four texts, so only the data and index tags
          // vary. With both in Fi the first five tags join into one run, Fi*5.
          auto r = runner.run(canon, {t(d, bytes_of(data)), t(i, bytes_of(idx)), t("Fi", bytes_of(upd)), one(3), one(code)},
                              {OpTensor{"Fi", {1, 1, 2, 3}, 0, 1.0f, {}, false}, OpTensor{"Fi", {1, 1, 1, 64}, 0, 1.0f, {}, false}},
                              0);
          ASSERT_EQ(r.load, 0) << canon;
          ASSERT_EQ(r.status, 0) << canon;
          // The code input picks the operation, not the op name: the op named for the product also
          // has to give the maximum when the code is 0, and the ones named for the maximum give
          // the product for code 2.
          const std::vector<int32_t> want = code == 2 ? std::vector<int32_t>{10, -20 * -5 * 7, 30, 40 * 3, 50, 60 * 45}
                                                      : std::vector<int32_t>{10, 7, 30, 40, 50, 60};
          EXPECT_EQ(r.elements, bytes_of(want)) << canon << " code " << code;
        }
  // An axis outside 0 to 3 fails the execution.
  auto r = runner.run("ScatterElements_i32_max_opt_Scratch@Fi*5.fi*2",
                      {t("Fi", bytes_of(data)), t("Fi", bytes_of(idx)), t("Fi", bytes_of(upd)), one(4), one(0)},
                      {OpTensor{"Fi", {1, 1, 2, 3}, 0, 1.0f, {}, false}, OpTensor{"Fi", {1, 1, 1, 64}, 0, 1.0f, {}, false}}, 0);
  // The graph still loads, because the axis value is checked when the op runs and not when it is
  // loaded.
  ASSERT_EQ(r.load, 0);
  EXPECT_NE(r.status, 0);
}

}  // namespace
}  // namespace scatter_elements_test
}  // namespace ops_int_test
