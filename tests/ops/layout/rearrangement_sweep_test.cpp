// Every signature the rearrangement and layout files register, built from its
// computed signature into a serialized graph with small operands of its tags
// and run through the exported interface: each one loads, and runs without
// fault; what each op computes is tested in its own file.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "engine/graph/ops/op_registry.h"
#include "tests/ops/common/op_graph.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace rearrangement_sweep_test {
namespace {

// The operand tags of a signature, "*N" expanded; "t" becomes `generic`.
std::vector<std::string> tags_of(std::string const& sig, std::string const& generic) {
  std::vector<std::string> r;
  std::string rest = sig.substr(sig.find('@') + 1);
  size_t pos = 0;
  while (pos <= rest.size()) {
    size_t dot = rest.find('.', pos);
    std::string tok = rest.substr(pos, dot == std::string::npos ? std::string::npos : dot - pos);
    unsigned n = 1;
    if (auto star = tok.find('*'); star != std::string::npos) {
      n = static_cast<unsigned>(std::stoul(tok.substr(star + 1)));
      tok = tok.substr(0, star);
    }
    for (unsigned i = 0; i < n; ++i) r.push_back(tok == "t" ? generic : tok);
    if (dot == std::string::npos) break;
    pos = dot + 1;
  }
  return r;
}

OpTensor operand(std::string const& tag, std::vector<uint32_t> dims) {
  OpTensor t;
  t.tag = tag;
  t.dims = dims;
  t.constant = is_crouton(tag) || tag == "fi";
  t.elements.assign(t.count() * element_bytes(tag), 1);
  if (tag == "fi") t.elements = bytes_of(std::vector<int32_t>(t.count(), 1));
  return t;
}

TEST(RearrangementSweep, EverySignatureLoadsAndRuns) {
  trisk::register_builtin_ops();
  const std::set<std::string> files = {"layout/depth_to_space.cpp", "layout/depth_to_frame.cpp",  "layout/batch_to_space.cpp",
                                       "layout/batch_to_space_opt.cpp", "layout/chanshuffle.cpp", "layout/memory_format_convert.cpp",
                                       "layout/flatten.cpp",         "layout/frame_to_depth.cpp",  "layout/mirrorpad.cpp"};
  OpRunner runner;
  zp_test::LogCapture quiet;
  unsigned ran = 0, ran5 = 0;
  for (auto const& g : trisk::builtin_op_files()) {
    trisk::OpFileRecord const* rec = g.record();
    if (!files.count(std::string(rec->short_path, rec->short_path_len))) continue;
    for (uint32_t i = 0; i < rec->n_impls; ++i) {
      const std::string sig = rec->sigs + rec->impls[i].sig_off;
      auto tags = tags_of(sig, "fB");
      // Rank-5 tags ("f5B") get five dims.
      auto dims = [](std::string const& t) {
        return t.find('5') != std::string::npos ? std::vector<uint32_t>{1, 2, 2, 2, 4} : std::vector<uint32_t>{1, 2, 2, 4};
      };
      std::vector<OpTensor> inputs;
      for (size_t k = 1; k < tags.size(); ++k)
        inputs.push_back(tags[k] == "fi" ? operand("fi", {1, 1, 4, 2}) : operand(tags[k], dims(tags[k])));
      OpTensor out = operand(tags[0], dims(tags[0]));
      out.constant = false;
      auto r = runner.run(sig, inputs, out);
      EXPECT_EQ(r.load, 0) << sig;
      ++ran;
      if (sig.find('5') != std::string::npos) ++ran5;
    }
  }
  EXPECT_GT(ran, 200u);
  EXPECT_GE(ran5, 18u) << "the 5-D signatures run too";
}

}  // namespace
}  // namespace rearrangement_sweep_test
}  // namespace ops_int_test
