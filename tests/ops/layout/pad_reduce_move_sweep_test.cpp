// Every signature the padding, reduction, reshape, KV-cache and scatter files
// register, built from its computed signature into a serialized graph with
// small operands of its tags (5-D, shapes, layout-only and weight-layout
// operands included) and run through the exported interface: each one loads
// and runs without fault; what each op computes is tested in its own file.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "engine/graph/ops/op_registry.h"
#include "tests/ops/common/op_graph.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace pad_reduce_move_sweep_test {
namespace {

// The tags of a signature, outputs first, "*N" expanded, "t" as `generic`;
// the trailing graph handle (an empty tag) left out.
std::vector<std::string> tags_of(std::string const& sig, std::string const& generic) {
  std::vector<std::string> r;
  std::string rest = sig.substr(sig.find('@') + 1);
  size_t pos = 0;
  while (pos < rest.size()) {
    size_t dot = rest.find('.', pos);
    std::string tok = rest.substr(pos, dot == std::string::npos ? std::string::npos : dot - pos);
    unsigned n = 1;
    if (auto star = tok.find('*'); star != std::string::npos) {
      n = static_cast<unsigned>(std::stoul(tok.substr(star + 1)));
      tok = tok.substr(0, star);
    }
    for (unsigned i = 0; i < n && !tok.empty(); ++i) r.push_back(tok == "t" ? generic : tok);
    if (dot == std::string::npos) break;
    pos = dot + 1;
  }
  return r;
}

bool is_weight(std::string const& tag) { return tag.size() == 3 && (tag[0] == 'x' || tag[0] == 'X'); }

OpTensor operand(std::string const& tag) {
  OpTensor t;
  t.tag = tag;
  if (tag.size() == 2 && tag[0] == 's') {
    t.dims.assign(static_cast<size_t>(tag[1] - '0'), 0);  // a shape of zeros: no shift, no pad
    t.constant = true;
    return t;
  }
  if (tag == "nf" || tag == "ni") {
    t.dims = {1, 1, 1, 1};
    t.elements = bytes_of(std::vector<int32_t>{1});
    t.constant = true;
    return t;
  }
  const std::string layout = tag[0] == 'y' ? tag.substr(1) : tag;
  if (layout.find('5') != std::string::npos) {
    t.dims = {1, 2, 2, 2, 4};
  } else if (is_weight(tag)) {
    t.dims = {1, 1, 32, 64};
  } else if (tag == "fi" || tag == "Fi") {
    t.dims = {1, 1, 1, 8};
  } else {
    t.dims = {1, 2, 2, 4};
  }
  t.constant = tag[0] == 'y' || is_crouton(tag) || is_weight(tag) || tag == "fi";
  t.elements.assign(t.count() * element_bytes(layout), 1);
  if (tag == "fi") t.elements = bytes_of(std::vector<int32_t>(t.count(), 1));
  return t;
}

TEST(PadReduceMoveSweep, EverySignatureLoadsAndRuns) {
  trisk::register_builtin_ops();
  const std::set<std::string> files = {"layout/pad.cpp",     "reduce/reduce.cpp",     "reduce/reduce_opt.cpp",
                                       "layout/reshape.cpp", "io/scatter_conv_weight.cpp", "gather/scatter_elements.cpp"};
  OpRunner runner;
  zp_test::LogCapture quiet;
  unsigned ran = 0, five = 0, special = 0;
  for (auto const& g : trisk::builtin_op_files()) {
    trisk::OpFileRecord const* rec = g.record();
    if (!files.count(std::string(rec->short_path, rec->short_path_len))) continue;
    for (uint32_t i = 0; i < rec->n_impls; ++i) {
      const std::string sig = rec->sigs + rec->impls[i].sig_off;
      const auto tags = tags_of(sig, "fB");
      // The scratch forms name a second output.
      const size_t n_out = sig.find("_Scratch") != std::string::npos ? 2 : 1;
      std::vector<OpTensor> outputs, inputs;
      for (size_t k = 0; k < tags.size(); ++k) {
        OpTensor t = operand(tags[k]);
        if (k < n_out) {
          t.constant = false;
          t.elements.clear();
          outputs.push_back(t);
        } else {
          inputs.push_back(t);
        }
      }
      auto r = runner.run(sig, inputs, outputs, 0);
      EXPECT_EQ(r.load, 0) << sig;
      ++ran;
      bool has5 = false, has_layout = false;
      for (auto const& t : tags) {
        has5 = has5 || (t[0] != 's' && t.find('5') != std::string::npos);
        has_layout = has_layout || t[0] == 'y' || is_weight(t);
      }
      five += has5 ? 1 : 0;
      special += has_layout ? 1 : 0;
    }
  }
  EXPECT_GT(ran, 250u);
  EXPECT_GE(five, 20u);
  EXPECT_GE(special, 20u);
  // The check has teeth: operands of other classes than the signature names
  // do not load.
  auto r = runner.run("Padzap_inplace@cB*2.ycB", {operand("cB"), operand("ycH")}, operand("cB"));
  EXPECT_NE(r.load, 0);
  r = runner.run("SlicePad_shape@f5B*2.s5*3.fi",
                 {operand("fB"), operand("s5"), operand("s5"), operand("s5"), operand("fi")}, operand("f5B"));
  EXPECT_NE(r.load, 0);
}

}  // namespace
}  // namespace pad_reduce_move_sweep_test
}  // namespace ops_int_test
