// The flag byte of the registration entries, over every op file: set on the
// plain member of each plain / "^010" pair of the same codes, and otherwise
// only on the four plain random-uniform entries (whose "^010" forms take
// further operands); never on a "^010" entry.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "engine/graph/ops/op_registry.h"

namespace ops_int_test {
namespace twin_flags_test {
namespace {

TEST(TwinFlags, ThePlainMemberOfEveryPairCarriesTheFlag) {
  trisk::register_builtin_ops();
  std::set<std::string> sigs, flagged;
  for (auto const& g : trisk::builtin_op_files()) {
    trisk::OpFileRecord const* rec = g.record();
    for (uint32_t i = 0; i < rec->n_impls; ++i) {
      const std::string sig = rec->sigs + rec->impls[i].sig_off;
      sigs.insert(sig);
      if (rec->impls[i].flag != 0) flagged.insert(sig);
    }
  }
  const std::set<std::string> others = {"RandomUniformLike@fB*2.t.fi", "RandomUniformLike@FB*2.t.fi",
                                        "RandomUniformLike@fB.fi.t.fi", "RandomUniformLike@FB.Fi.t.fi"};
  size_t pairs = 0;
  for (std::string const& sig : sigs) {
    const size_t at = sig.find('@');
    const std::string impl = sig.substr(0, at);
    if (impl.size() >= 4 && impl.compare(impl.size() - 4, 4, "^010") == 0) {
      EXPECT_EQ(flagged.count(sig), 0u) << sig;
      continue;
    }
    const bool twin = sigs.count(impl + "^010" + sig.substr(at)) != 0;
    pairs += twin;
    EXPECT_EQ(flagged.count(sig) != 0, twin || others.count(sig) != 0) << sig;
  }
  EXPECT_GT(pairs, 0u);
}

}  // namespace
}  // namespace twin_flags_test
}  // namespace ops_int_test
