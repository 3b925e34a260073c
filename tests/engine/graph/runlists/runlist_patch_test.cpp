// The option "concurrent_deserialize_patch": the extra crate bytes each form
// asks for, and the texts that are refused.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/graph/graph.h"
#include "engine/graph/runlists/run_lists.h"
#include "engine/serial/deserializer.h"
#include "tests/support/log_capture.h"

namespace runlist_patch_test {
namespace {

// Logged for a text of the wrong form, a wrong number of fields, or "measure" while concurrent
// deserialization is enabled; the "extra:" form is accepted there.
constexpr char kInvalid[] =
    "Invalid concurrent deserialization patch value!! Please refer to docs/measured_decode/measured_decode.md for "
    "more details...";
// The limit is inclusive: with 15872 predicted bytes an eighth is 1984, so 1f (31 * 64 = 1984)
// passes and 20 (2048) is refused. A malformed later field wins over this message, as "extra:20:x"
// shows.
constexpr char kOverLimit[] =
    "Invalid concurrent deserialization patch value!! The per-segment delta exceeds 1/8 of original predicted crate "
    "chunk size.";

TEST(ConcurrentDeserializePatch, Forms) {
  struct Case {
    char const* text;
    // "extra:" needs one colon-separated field per segment, and an empty field counts as zero, so
    // "extra:::" fits three segments.
    unsigned segments;
    uint64_t predicted;
    bool concurrent;
    int result;
    // Plain "measure" gives a quarter of the prediction, rounded down (1024003 gives 256000);
    // "measure+3" gives 3 * 4096 whatever the prediction; "extra:" gives the sum of its fields.
    uint64_t extra;
    // Each field is hexadecimal, in units of 64 bytes; this stays empty for the measure forms and
    // for refused texts.
    std::vector<uint32_t> per_segment;
    char const* message;
  } cases[] = {
      {"measure", 0, 8000000, false, 0, 2000000, {}, nullptr},
      {"measure", 0, 1024003, false, 0, 256000, {}, nullptr},
      {"measure", 0, 1024004, false, 0, 256001, {}, nullptr},
      {"measure+3", 0, 0, false, 0, 12288, {}, nullptr},
      {"extra:1f:", 2, 15872, false, 0, 31 * 64, {31 * 64, 0}, nullptr},
      {"extra:1F:2", 2, 16384, false, 0, 33 * 64, {31 * 64, 2 * 64}, nullptr},
      {"extra:::", 3, 100, true, 0, 0, {0, 0, 0}, nullptr},
      {"measure+0", 0, 0, false, 105, 0, {}, kInvalid},
      {"measure+", 0, 0, false, 105, 0, {}, kInvalid},
      {"measure+3a", 0, 0, false, 105, 0, {}, kInvalid},
      {"measures", 0, 0, false, 105, 0, {}, kInvalid},
      {"measure", 0, 0, true, 105, 0, {}, kInvalid},
      {"measure+3", 0, 0, true, 105, 0, {}, kInvalid},
      {"extra:1f", 2, 15872, false, 105, 0, {}, kInvalid},
      {"extra:1f::", 2, 15872, false, 105, 0, {}, kInvalid},
      {"extra:1g:", 2, 15872, false, 105, 0, {}, kInvalid},
      {"extra:", 0, 15872, false, 105, 0, {}, kInvalid},
      {"extra:20:", 2, 15872, false, 105, 0, {}, kOverLimit},
      {"extra:ffffffffffffffffffffffff:", 2, 15872, false, 105, 0, {}, kOverLimit},
      {"extra:20:x", 2, 15872, false, 105, 0, {}, kInvalid},
      {"unknown", 0, 0, false, 105, 0, {}, kInvalid},
      {"1:2", 1, 0, false, 105, 0, {}, kInvalid},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.text);
    Graph g(3);
    g.options.concurrent_deserialize_enable = c.concurrent ? 1 : 0;
    uint32_t word = 0;
    trisk::Deserializer d(reinterpret_cast<char const*>(&word), 4, &g);
    d.seg_count = c.segments;
    zp_test::LogCapture log;
    // A nonzero start value proves that the decoder writes the result itself, including the zero
    // on refusal.
    uint64_t extra = 99;
    EXPECT_EQ(trisk::decode_concurrent_deserialize_patch(c.text, d, extra, c.predicted), c.result);
    EXPECT_EQ(extra, c.extra);
    EXPECT_EQ(d.seg_extra_bytes, c.per_segment);
    if (c.message != nullptr) {
      EXPECT_TRUE(log.contains(c.message));
    } else {
      // An accepted text must log nothing.
      EXPECT_TRUE(log.messages().empty());
    }
  }
}

// The segment count is left as the constructor set it.
TEST(ConcurrentDeserializePatch, WithoutSegmentsNothingIsPredicted) {
  Graph g(3);
  uint32_t word = 0;
  trisk::Deserializer d(reinterpret_cast<char const*>(&word), 4, &g);
  EXPECT_EQ(trisk::predicted_crate_bytes(d), 0u);
}

}  // namespace
}  // namespace runlist_patch_test
