// The registered rows of the top-k files in one table: op name, the
// signature the registration computes from the operand types (values out,
// index out, [heap or scratch out], inputs; "*N" for a run of one tag), the
// op-object size code 2 + 16 x (1 + inputs + 2 x outputs) and the flag of a
// plain name with a "^010" twin. A graph producer writes these signatures.
#include <gtest/gtest.h>

#include <iterator>

#include "tests/ops/common/registered_rows.h"

namespace ops_int_test {
namespace topk_signatures_test {
namespace {

// DERIVED from the impl argument lists.
const DerivedRow kDerived[] = {
    {"q::TopK", "TopK@t.fi.t.fi", 0x72, 0},
    {"q::TopK", "TopK@fB.fi.fB.fi", 0x72, 0},
    {"q::TopK", "TopK@FB.fi.FB.fi", 0x72, 0},
    {"q::TopK_smallest", "TopK_smallest@t.fi.t.fi", 0x72, 0},
    {"q::TopK_smallest", "TopK_smallest@fB.fi.fB.fi", 0x72, 0},
    {"q::TopK_qu16", "TopK_qu16@cH.fi.cH.fi", 0x72, 0},
    {"q::TopK_qu16", "TopK_qu16@CH.fi.CH.fi", 0x72, 0},
    {"q::TopK_qu16", "TopK_qu16@fH.fi.fH.fi", 0x72, 0},
    {"q::TopK_qu16", "TopK_qu16@FH.fi.FH.fi", 0x72, 0},
    {"q::TopK_qu16_smallest", "TopK_qu16_smallest@fH.fi.fH.fi", 0x72, 0},
    {"q::TopKDummyOutput", "TopKDummyOutput@t.fi*2.t.fi", 0x92, 0},
    {"q::TopKDummyOutput", "TopKDummyOutput@FB.fi*2.FB.fi", 0x92, 0},
    {"q::TopKDummyOutput_smallest", "TopKDummyOutput_smallest@t.fi*2.t.fi", 0x92, 0},
    // The 8-bit families (values, index fi, input, k fi). Top1 and Top32
    // hold four texts under the plain name: the four DDR/VTCM mixes of the
    // values and the input, one reading. The Top256 family holds four under
    // each plain name (the four mixes) and two under each ".tcm" name:
    // CANDIDATE, the three mixes holding a VTCM tensor (an all-DDR text
    // under a ".tcm" name would be the plain one). The smallest forms: one
    // text each, in DDR.
    {"q::Top1", "Top1@fB.fi.fB.fi", 0x72, 0},
    {"q::Top1", "Top1@FB.fi.FB.fi", 0x72, 0},
    {"q::Top1", "Top1@fB.fi.FB.fi", 0x72, 0},
    {"q::Top1", "Top1@FB.fi.fB.fi", 0x72, 0},
    {"q::Top1_smallest", "Top1_smallest@fB.fi.fB.fi", 0x72, 0},
    {"q::Top32", "Top32@fB.fi.fB.fi", 0x72, 0},
    {"q::Top32", "Top32@FB.fi.FB.fi", 0x72, 0},
    {"q::Top32", "Top32@fB.fi.FB.fi", 0x72, 0},
    {"q::Top32", "Top32@FB.fi.fB.fi", 0x72, 0},
    {"q::Top32_smallest", "Top32_smallest@fB.fi.fB.fi", 0x72, 0},
    {"q::Top256", "Top256@fB.fi.fB.fi", 0x72, 0},
    {"q::Top256", "Top256@FB.fi.FB.fi", 0x72, 0},
    {"q::Top256", "Top256@fB.fi.FB.fi", 0x72, 0},
    {"q::Top256", "Top256@FB.fi.fB.fi", 0x72, 0},
    {"q::Top256.tcm", "Top256.tcm@FB.fi.FB.fi", 0x72, 0},  // CANDIDATE
    {"q::Top256.tcm", "Top256.tcm@fB.fi.FB.fi", 0x72, 0},  // CANDIDATE
    {"q::Top256.tcm", "Top256.tcm@FB.fi.fB.fi", 0x72, 0},  // CANDIDATE
    {"q::Top256_smallest", "Top256_smallest@fB.fi.fB.fi", 0x72, 0},
    {"q::Top256_N128", "Top256_N128@fB.fi.fB.fi", 0x72, 0},
    {"q::Top256_N128", "Top256_N128@FB.fi.FB.fi", 0x72, 0},
    {"q::Top256_N128", "Top256_N128@fB.fi.FB.fi", 0x72, 0},
    {"q::Top256_N128", "Top256_N128@FB.fi.fB.fi", 0x72, 0},
    {"q::Top256_N128.tcm", "Top256_N128.tcm@FB.fi.FB.fi", 0x72, 0},  // CANDIDATE
    {"q::Top256_N128.tcm", "Top256_N128.tcm@fB.fi.FB.fi", 0x72, 0},  // CANDIDATE
    {"q::Top256_N128.tcm", "Top256_N128.tcm@FB.fi.fB.fi", 0x72, 0},  // CANDIDATE
    {"q::Top256_N128_smallest", "Top256_N128_smallest@fB.fi.fB.fi", 0x72, 0},
    {"q::Top256_N256", "Top256_N256@fB.fi.fB.fi", 0x72, 1},
    {"q::Top256_N256", "Top256_N256@FB.fi.FB.fi", 0x72, 1},
    {"q::Top256_N256", "Top256_N256@fB.fi.FB.fi", 0x72, 1},
    {"q::Top256_N256", "Top256_N256@FB.fi.fB.fi", 0x72, 1},
    {"q::Top256_N256.tcm", "Top256_N256.tcm@FB.fi.FB.fi", 0x72, 1},  // CANDIDATE
    {"q::Top256_N256.tcm", "Top256_N256.tcm@fB.fi.FB.fi", 0x72, 1},  // CANDIDATE
    {"q::Top256_N256.tcm", "Top256_N256.tcm@FB.fi.fB.fi", 0x72, 1},  // CANDIDATE
    {"q::Top256_N256_smallest", "Top256_N256_smallest@fB.fi.fB.fi", 0x72, 1},
    {"q::Top256_N256^010", "Top256_N256^010@fB.fi.fB.fi", 0x72, 0},
    {"q::Top256_N256^010", "Top256_N256^010@FB.fi.FB.fi", 0x72, 0},
    {"q::Top256_N256^010", "Top256_N256^010@fB.fi.FB.fi", 0x72, 0},
    {"q::Top256_N256^010", "Top256_N256^010@FB.fi.fB.fi", 0x72, 0},
    {"q::Top256_N256.tcm^010", "Top256_N256.tcm^010@FB.fi.FB.fi", 0x72, 0},  // CANDIDATE
    {"q::Top256_N256.tcm^010", "Top256_N256.tcm^010@fB.fi.FB.fi", 0x72, 0},  // CANDIDATE
    {"q::Top256_N256.tcm^010", "Top256_N256.tcm^010@FB.fi.fB.fi", 0x72, 0},  // CANDIDATE
    {"q::Top256_N256_smallest^010", "Top256_N256_smallest^010@fB.fi.fB.fi", 0x72, 0},
    // The crouton top-1 (values, index fi, crouton input; no k): one text
    // per name; the plain names all DDR, CANDIDATE the three mixes of the
    // ".tcm" names holding a VTCM tensor.
    {"q::Top1_dLE32.crt", "Top1_dLE32.crt@fB.fi.cB", 0x62, 0},
    {"q::Top1_dLE32.crt.tcm", "Top1_dLE32.crt.tcm@FB.fi.CB", 0x62, 0},  // CANDIDATE
    {"q::Top1_dLE32.crt.tcm", "Top1_dLE32.crt.tcm@fB.fi.CB", 0x62, 0},  // CANDIDATE
    {"q::Top1_dLE32.crt.tcm", "Top1_dLE32.crt.tcm@FB.fi.cB", 0x62, 0},  // CANDIDATE
    {"q::Top1_small_dLE32.crt", "Top1_small_dLE32.crt@fB.fi.cB", 0x62, 0},
    {"q::Top1_small_dLE32.crt.tcm", "Top1_small_dLE32.crt.tcm@FB.fi.CB", 0x62, 0},  // CANDIDATE
    {"q::Top1_small_dLE32.crt.tcm", "Top1_small_dLE32.crt.tcm@fB.fi.CB", 0x62, 0},  // CANDIDATE
    {"q::Top1_small_dLE32.crt.tcm", "Top1_small_dLE32.crt.tcm@FB.fi.cB", 0x62, 0},  // CANDIDATE
    {"q::TopK.bucket", "TopK.bucket@fB.fi*2.fB.fi", 0x92, 0},
    {"q::TopK_smallest.bucket", "TopK_smallest.bucket@fB.fi*2.fB.fi", 0x92, 0},
    {"q::TopK_merge", "TopK_merge@fB.fi*2.fB.fi.fB.fi.fB.fi.fB.fi", 0xE2, 0},
    {"q::TopK_merge_smallest", "TopK_merge_smallest@fB.fi*2.fB.fi.fB.fi.fB.fi.fB.fi", 0xE2, 0},
    {"q::TopK_preprocess_duplicate", "TopK_preprocess_duplicate@fi*2", 0x42, 0},
    {"q::TopK_preprocess_duplicate", "TopK_preprocess_duplicate@Fi*2", 0x42, 0},
    {"q::TopK_postprocess", "TopK_postprocess@fi*2.fB.fi", 0x62, 0},
    {"q::TopK_postprocess", "TopK_postprocess@Fi*2.fB.Fi", 0x62, 0},
    {"q::TopK_postprocess", "TopK_postprocess@fi*2.FB.fi", 0x62, 0},
    {"q::TopK_postprocess", "TopK_postprocess@Fi*2.FB.Fi", 0x62, 0},
    {"q::TopK_indices_indirection", "TopK_indices_indirection@fi*3", 0x52, 1},
    {"q::TopK_indices_indirection", "TopK_indices_indirection@Fi*3", 0x52, 1},
    {"q::TopK_indices_indirection^010", "TopK_indices_indirection^010@fi*3", 0x52, 0},
    {"q::TopK_indices_indirection^010", "TopK_indices_indirection^010@Fi*3", 0x52, 0},
};

TEST(TopKSignatures, TheRegisteredRowsAreExactlyTheTable) {
  expect_registered_rows_are({"reduce/topk.cpp", "reduce/topk_largek.cpp"}, kDerived);
  EXPECT_EQ(std::size(kDerived), 77u);
}

const DerivedRow kDerived16[] = {
    {"q::topk_16_k64", "topk_16_k64@fH.fi.fH", 0x62, 1},
    {"q::topk_16_k64", "topk_16_k64@FH.fi.FH", 0x62, 1},
    {"q::topk_16_k64^010", "topk_16_k64^010@fH.fi.fH", 0x62, 0},
    {"q::topk_16_k64^010", "topk_16_k64^010@FH.fi.FH", 0x62, 0},
    {"q::topk_16_k64", "topk_16_k64@fe.fi.fe", 0x62, 0},
    {"q::topk_16_k64", "topk_16_k64@Fe.fi.Fe", 0x62, 0},
    {"q::topk_16_k64_smallest", "topk_16_k64_smallest@fH.fi.fH", 0x62, 0},
    {"q::topk_16_k64_smallest", "topk_16_k64_smallest@fe.fi.fe", 0x62, 0},
    {"q::topk_16_k64to128", "topk_16_k64to128@fH.fi.fH.fi", 0x72, 0},
    {"q::topk_16_k64to128", "topk_16_k64to128@FH.fi.FH.fi", 0x72, 0},
    {"q::topk_16_k64to128", "topk_16_k64to128@fe.fi.fe.fi", 0x72, 0},
    {"q::topk_16_k64to128", "topk_16_k64to128@Fe.fi.Fe.fi", 0x72, 0},
    {"q::topk_16_k64to128_smallest", "topk_16_k64to128_smallest@fH.fi.fH.fi", 0x72, 0},
    {"q::topk_16_k64to128_smallest", "topk_16_k64to128_smallest@fe.fi.fe.fi", 0x72, 0},
    // Large k: three texts over the two names, each ending in "*2.fi" (the
    // scratch and the input of one type, then k): CANDIDATE every mix of the
    // values and that pair, those holding a VTCM tensor under ".tcm".
    {"q::topk_16_large_k", "topk_16_large_k@fH.fi.fH*2.fi", 0x92, 0},
    {"q::topk_16_large_k", "topk_16_large_k@FH.fi.FH*2.fi", 0x92, 0},  // CANDIDATE
    {"q::topk_16_large_k", "topk_16_large_k@fH.fi.FH*2.fi", 0x92, 0},  // CANDIDATE
    {"q::topk_16_large_k", "topk_16_large_k@FH.fi.fH*2.fi", 0x92, 0},  // CANDIDATE
    {"q::topk_16_large_k.tcm", "topk_16_large_k.tcm@FH.fi.FH*2.fi", 0x92, 0},  // CANDIDATE
    {"q::topk_16_large_k.tcm", "topk_16_large_k.tcm@fH.fi.FH*2.fi", 0x92, 0},  // CANDIDATE
    {"q::topk_16_large_k.tcm", "topk_16_large_k.tcm@FH.fi.fH*2.fi", 0x92, 0},  // CANDIDATE
};

TEST(TopKSignatures, The16BitRowsAreExactlyTheTable) {
  expect_registered_rows_are({"reduce/topk_16.cpp"}, kDerived16);
  EXPECT_EQ(std::size(kDerived16), 21u);
}

const DerivedRow kDerivedBitonic[] = {
    {"q::topk_bitonic_mk", "topk_bitonic_mk@fe*2.fH.t", 0x62, 0},
    {"q::topk_bitonic_mk", "topk_bitonic_mk@Fe*2.FH.t", 0x62, 0},
    {"q::bitonic_topk_2k_to_k", "bitonic_topk_2k_to_k@fe*3.t", 0x62, 0},
    {"q::bitonic_topk_2k_to_k", "bitonic_topk_2k_to_k@Fe*3.t", 0x62, 0},
    // The slice: two texts, only their ".t" tail left; CANDIDATE every
    // DDR/VTCM mix of values out, positions out and buffer in.
    {"q::topk_bitonic_mk_slice_int32", "topk_bitonic_mk_slice_int32@fe.fi.fe.t", 0x72, 0},  // CANDIDATE
    {"q::topk_bitonic_mk_slice_int32", "topk_bitonic_mk_slice_int32@Fe.Fi.Fe.t", 0x72, 0},  // CANDIDATE
    {"q::topk_bitonic_mk_slice_int32", "topk_bitonic_mk_slice_int32@fe.fi.Fe.t", 0x72, 0},  // CANDIDATE
    {"q::topk_bitonic_mk_slice_int32", "topk_bitonic_mk_slice_int32@fe.Fi.fe.t", 0x72, 0},  // CANDIDATE
    {"q::topk_bitonic_mk_slice_int32", "topk_bitonic_mk_slice_int32@fe.Fi.Fe.t", 0x72, 0},  // CANDIDATE
    {"q::topk_bitonic_mk_slice_int32", "topk_bitonic_mk_slice_int32@Fe.fi.fe.t", 0x72, 0},  // CANDIDATE
    {"q::topk_bitonic_mk_slice_int32", "topk_bitonic_mk_slice_int32@Fe.fi.Fe.t", 0x72, 0},  // CANDIDATE
    {"q::topk_bitonic_mk_slice_int32", "topk_bitonic_mk_slice_int32@Fe.Fi.fe.t", 0x72, 0},  // CANDIDATE
    {"q::copy_and_reverse_oddkval_test", "copy_and_reverse_oddkval_test@fe*2.fi", 0x52, 0},
};

TEST(TopKSignatures, TheBitonicRowsAreExactlyTheTable) {
  expect_registered_rows_are({"reduce/topk_bitonic.cpp"}, kDerivedBitonic);
  EXPECT_EQ(std::size(kDerivedBitonic), 13u);
}

}  // namespace
}  // namespace topk_signatures_test
}  // namespace ops_int_test
