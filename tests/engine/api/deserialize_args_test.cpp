// The tagged argument vector of graph deserialization.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/api/deserialize_args.h"
#include "tests/support/log_capture.h"

namespace deserialize_args_test {
namespace {

using trisk::api::DeserializeRegions;
using trisk::api::parse_deserialize_args;

// Builds tagged records by hand, passes them to parse_deserialize_args and compares the return
// code, the filled DeserializeRegions and the log text. Where it matters, a test puts a positional
// buffer into the regions first and then checks whether the records keep it or replace it. The
// record helper puts a nonzero pattern in the word after the tag, so a parser that took meaning
// from that word would meet it here. Some results are pointers into the record vector, so the
// vector has to outlive the regions.
ormand_nn_tagged_arg arg(uint32_t tag, uint64_t address, uint64_t length) { return {tag, 0xCCCCCCCC, {address, length}}; }

TEST(DeserializeArgs, NoArgumentsKeepThePositionalBuffer) {
  char blob[16] = {};
  DeserializeRegions r;
  r.buffer = blob;
  r.length = sizeof blob;
  // Null is fine here because the count is not positive; ACountWithoutAVectorIsRefused covers null
  // with a count of 2. The regions are filled before the calls, so the checks below also show that
  // nothing was reset.
  ASSERT_EQ(parse_deserialize_args(nullptr, 0, r), 0);
  ASSERT_EQ(parse_deserialize_args(nullptr, -3, r), 0) << "a negative count means none";
  EXPECT_EQ(r.buffer, blob);
  EXPECT_EQ(r.length, 16u);
  EXPECT_TRUE(r.weights_in_buffer());
  EXPECT_EQ(r.params_weights, nullptr);
  EXPECT_TRUE(r.named_weights.empty());
  // weights_in_buffer() needs a buffer as well as the absence of separate weights, so empty
  // regions answer false.
  DeserializeRegions none;
  EXPECT_FALSE(none.weights_in_buffer()) << "no buffer";
}

TEST(DeserializeArgs, ASingleBufferReplacesThePositionalOne) {
  char blob[32] = {};
  char other[8] = {};
  std::vector<ormand_nn_tagged_arg> a = {arg(ORMAND_NN_ARG_TAG_IOVEC_SINGLE_BUF, reinterpret_cast<uintptr_t>(blob), 32)};
  DeserializeRegions r;
  r.buffer = other;
  r.length = 8;
  // The parser echoes an accepted single buffer to the log, and the capture is given 4 to see it;
  // the default capture in SpanAndSizeLimits sees no message for accepted records.
  zp_test::LogCapture cap(4);
  ASSERT_EQ(parse_deserialize_args(a.data(), 1, r), 0);
  EXPECT_EQ(r.buffer, blob);
  EXPECT_EQ(r.length, 32u);
  char line[96];
  std::snprintf(line, sizeof line, "c_interface:3187:IOVEC_SINGLE_BUF = {0x%p, 32}\n", static_cast<void*>(blob));
  EXPECT_TRUE(cap.contains(line));
}

// The tag and the address decide together. PARAMS_WEIGHTS moves the weights out of the buffer at
// address 0x1000 but not at address 0, WEIGHTS does so even with address and length 0, and
// SPILL_FILL has no bearing on it.
TEST(DeserializeArgs, WeightsInTheBufferUnlessWeightsComeApart) {
  char blob[4] = {};
  struct Case {
    std::vector<ormand_nn_tagged_arg> args;
    bool in_buffer;
  };
  const Case cases[] = {
      {{arg(ORMAND_NN_ARG_TAG_IOVEC_PARAMS_WEIGHTS, 0, 64)}, true},  // no address
      {{arg(ORMAND_NN_ARG_TAG_IOVEC_PARAMS_WEIGHTS, 0x1000, 64)}, false},
      {{arg(ORMAND_NN_ARG_TAG_IOVEC_WEIGHTS, 0, 0)}, false},
      {{arg(ORMAND_NN_ARG_TAG_IOVEC_SPILL_FILL, 0x1000, 64)}, true},
  };
  for (Case const& c : cases) {
    DeserializeRegions r;
    r.buffer = blob;
    r.length = 4;
    ASSERT_EQ(parse_deserialize_args(c.args.data(), static_cast<int32_t>(c.args.size()), r), 0);
    EXPECT_EQ(r.weights_in_buffer(), c.in_buffer) << c.args[0].tag;
  }
}

TEST(DeserializeArgs, SpanAndSizeLimits) {
  struct Case {
    uint32_t tag;
    uint64_t address, length;
    const char* error;  // null: accepted
  };
  // For tags with a span check, address plus length may reach 4294967295: 0xFFFFFF00 + 0xFF is
  // exactly that, and a length of 0x100 is one too many. 0xFFFFFFFFFFFFFFF0 + 0x20 would wrap to
  // 0x10 in 64 bits, so that row needs a check that survives overflow.
  const Case cases[] = {
      {ORMAND_NN_ARG_TAG_IOVEC_PARAMS_WEIGHTS, 0xFFFFFF00, 0xFF, nullptr},
      {ORMAND_NN_ARG_TAG_IOVEC_PARAMS_WEIGHTS, 0xFFFFFF00, 0x100,
       "c_interface:3107::ERROR:IOVEC_PARAMS_WEIGHTS span is expected to be <= 4294967295\n"},
      {ORMAND_NN_ARG_TAG_IOVEC_PARAMS_WEIGHTS, 0xFFFFFFFFFFFFFFF0ull, 0x20,
       "c_interface:3107::ERROR:IOVEC_PARAMS_WEIGHTS span is expected to be <= 4294967295\n"},  // no wrap
      {ORMAND_NN_ARG_TAG_IOVEC_SPILL_FILL, 0x123456789ull, 0xFFFFFFFF, nullptr},  // a length check only
      {ORMAND_NN_ARG_TAG_IOVEC_SPILL_FILL, 0, 0x100000000ull,
       "c_interface:3169::ERROR:IOVEC_SPILL_FILL size is expected to be <= 4294967295, actual = 4294967296\n"},
      {ORMAND_NN_ARG_TAG_IOVEC_MC_METADATA, 0x100000000ull, 0,
       "c_interface:3137::ERROR:IOVEC_MC_METADATA {0x100000000, 0} span is expected to be <= 4294967295\n"},
      {ORMAND_NN_ARG_TAG_IOVEC_WEIGHTS_REPLACEABLE, 0xF0000000, 0x10000000,
       "c_interface:3195::ERROR:IOVEC_WEIGHTS_REPLACEABLE span {0xf0000000, 268435456} exceeds 4GiB space!\n"},
      {ORMAND_NN_ARG_TAG_IOVEC_MC_SHARED_BUF, 0, 0x100000000ull,
       "c_interface:3208::ERROR:IOVEC_MC_SHARED_BUF size is expected to be <= 4294967295, actual = 4294967296\n"},
      {ORMAND_NN_ARG_TAG_IOVEC_DOORBELLS, 0xFFFFFFFC, 8,
       "c_interface:3257::ERROR:IOVEC_DOORBELLS span exceeds 4GiB/near address space\n"},
      {ORMAND_NN_ARG_TAG_IOVEC_WEIGHTS_SHARED, 0x500000000ull, 16, nullptr},  // no span check
      {ORMAND_NN_ARG_TAG_IOVEC_WEIGHTS, 0x500000000ull, 16, nullptr},
      {ORMAND_NN_ARG_TAG_IOVEC_SHARED_TENSORS, 0x500000000ull, 16, nullptr},
      {ORMAND_NN_ARG_TAG_IOVEC_PLACEHOLDER_BUFFER, 0x500000000ull, 16, nullptr},
      {ORMAND_NN_ARG_TAG_IOVEC_WEIGHTS_DEMAND_PAGED, 0x500000000ull, 16, nullptr},
      // Read as near memory by this call: refused rather than cut to 32 bits.
      {ORMAND_NN_ARG_TAG_IOVEC_SINGLE_BUF, 0x100000000ull, 16,
       "c_interface:3185::ERROR:IOVEC_SINGLE_BUF span {0x100000000, 16} exceeds 4GiB space!\n"},
      {ORMAND_NN_ARG_TAG_PLACEHOLDER_INIT_DATA, 0xFFFFFFF0, 48,
       "c_interface:3128::ERROR:PLACEHOLDER_INIT_DATA span {0xfffffff0, 48} exceeds 4GiB space!\n"},
  };
  for (Case const& c : cases) {
    // A new capture for each row keeps the message counts exact.
    zp_test::LogCapture cap;
    ormand_nn_tagged_arg a = arg(c.tag, c.address, c.length);
    DeserializeRegions r;
    int rc = parse_deserialize_args(&a, 1, r);
    if (!c.error) {
      EXPECT_EQ(rc, 0) << c.tag;
      EXPECT_TRUE(cap.messages().empty()) << c.tag;
    } else {
      EXPECT_EQ(rc, -1) << c.tag;
      // This has to be an ASSERT, because messages()[0] is read next and must exist.
      ASSERT_EQ(cap.messages().size(), 1u) << c.tag;
      EXPECT_EQ(cap.messages()[0].text, c.error);
      EXPECT_EQ(cap.messages()[0].level, 0);
    }
  }
}

TEST(DeserializeArgs, TheVtcmBackupIsLoggedBeforeItIsRefused) {
  zp_test::LogCapture cap(4);
  // 0xFFFFF000 + 0x2000 is 0x100001000, which no longer fits in 32 bits.
  ormand_nn_tagged_arg a = arg(ORMAND_NN_ARG_TAG_IOVEC_SHARED_VTCM_BACKUP_BUF, 0xFFFFF000, 0x2000);
  DeserializeRegions r;
  EXPECT_EQ(parse_deserialize_args(&a, 1, r), -1);
  ASSERT_EQ(cap.messages().size(), 2u);
  EXPECT_EQ(cap.messages()[0].text, "c_interface:3231:IOVEC_SHARED_VTCM_BACKUP_BUF = {0xFFFFF000, 0x2000}\n");
  // The length appears in hex without a prefix here: 2000 means 0x2000, or 8192 bytes.
  EXPECT_EQ(cap.messages()[1].text,
            "c_interface:3238::ERROR:IOVEC_SHARED_VTCM_BACKUP_BUF out of 32-bit address space val: 0xfffff000, len: "
            "2000\n");
}

TEST(DeserializeArgs, TagsOfNoOneAndOfExecutionAreRefused) {
  // 12, 13 and 16 are the input, output and subgraph tags that parse_execute_args accepts; this
  // parser treats them like 0xFFFFFFFF.
  for (uint32_t tag : {5u, 10u, 12u, 13u, 16u, 19u, 21u, 0xFFFFFFFFu}) {
    zp_test::LogCapture cap;
    // Address and length are small and harmless, so the refusal must come from the tag.
    ormand_nn_tagged_arg a = arg(tag, 0x1000, 16);
    DeserializeRegions r;
    EXPECT_EQ(parse_deserialize_args(&a, 1, r), -1) << tag;
    EXPECT_TRUE(cap.contains("c_interface:3293::ERROR:Unknown tag option in the arguments.\n")) << tag;
  }
}

TEST(DeserializeArgs, NamedWeightsAppendAndOtherTagsReplace) {
  // The vector must not grow after the parse, since the regions keep addresses of its iov members.
  std::vector<ormand_nn_tagged_arg> a = {
      arg(ORMAND_NN_ARG_TAG_IOVEC_WEIGHTS_REPLACEABLE, 0x1000, 16),
      arg(ORMAND_NN_ARG_TAG_IOVEC_SPILL_FILL, 0x2000, 16),
      arg(ORMAND_NN_ARG_TAG_IOVEC_WEIGHTS_SHARED, 0x3000, 16),
      arg(ORMAND_NN_ARG_TAG_IOVEC_SPILL_FILL, 0x4000, 32),
      arg(ORMAND_NN_ARG_TAG_IOVEC_WEIGHTS_REPLACEABLE, 0x5000, 16),
      arg(ORMAND_NN_ARG_TAG_ROOT_GRAPH, 0x6000, 0),
      arg(ORMAND_NN_ARG_TAG_PLACEHOLDER_INIT_DATA, 0x7000, 96),
  };
  DeserializeRegions r;
  ASSERT_EQ(parse_deserialize_args(a.data(), static_cast<int32_t>(a.size()), r), 0);
  // Both named-weight tags share one list in record order: records 0, 2 and 4 end up as entries 0,
  // 1 and 2.
  ASSERT_EQ(r.named_weights.size(), 3u);
  EXPECT_EQ(r.named_weights[0], &a[0].iov) << "pointers into the caller's records";
  EXPECT_EQ(r.named_weights[1], &a[2].iov);
  EXPECT_EQ(r.named_weights[2], &a[4].iov);
  EXPECT_EQ(r.spill_fill, &a[3].iov) << "the later record holds";
  EXPECT_TRUE(r.has_root_graph);
  // The root graph and the placeholder data are kept as numbers beside a flag, not as pointers
  // into the records.
  EXPECT_EQ(r.root_graph, 0x6000u);
  EXPECT_TRUE(r.has_placeholder_init);
  EXPECT_EQ(r.placeholder_init_address, 0x7000u);
  EXPECT_EQ(r.placeholder_init_length, 96u);
}

TEST(DeserializeArgs, ACountWithoutAVectorIsRefused) {
  zp_test::LogCapture cap;
  DeserializeRegions r;
  EXPECT_EQ(parse_deserialize_args(nullptr, 2, r), -1);
  EXPECT_EQ(cap.messages().size(), 1u);
}

}  // namespace
}  // namespace deserialize_args_test
