// The checkpoint table: its section, its restore by DMA and the check after a run.
#include <gtest/gtest.h>

#include <stdexcept>

#include "platform/test_dma.h"
#include "tests/engine/graph/graph_fixtures.h"
#include "tests/support/log_capture.h"

namespace graph_test {
namespace checkpoints_test {
namespace {

struct CheckpointTest : AllocTest {
  CheckpointTable& table() { return g->checkpoint_table; }
  // The extra counters are not stored in the stream, but their number is checked against the words
  // left after the section. Four of them need one further word, so a test asking for 4K + 1 passes
  // K padding words.
  void read(std::vector<uint32_t> const& values, unsigned extra, unsigned padding_words = 0) {
    zp_test::GraphWriter w;
    w.checkpoint_section(values);
    for (unsigned i = 0; i < padding_words; ++i) w.word(0);
    reader_ = block_reader(std::vector<uint32_t>(reinterpret_cast<uint32_t const*>(w.data()),
                                                 reinterpret_cast<uint32_t const*>(w.data()) + w.word_count()));
    table().deserialize(*reader_, extra);
  }
  // The graph waits for its transfers when it goes: before the engine forgets them.
  void TearDown() override {
    g.reset();
    zp_test_dma_reset();
  }
  std::unique_ptr<trisk::Deserializer> reader_;
};

TEST_F(CheckpointTest, StartingValuesAndExtraCounters) {
  // Three stored values and nine extra counters make twelve. The two padding words are not
  // consumed, which leaves 8 bytes.
  read({10, 20, 30}, 4 * 2 + 1, 2);
  EXPECT_EQ(table().size(), 12u);
  EXPECT_EQ(table().extra_count, 9u);
  EXPECT_EQ(table().starting_values, (std::vector<uint32_t>{10, 20, 30, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(table().live, std::vector<uint32_t>(12, 0));
  EXPECT_EQ(reader_->bytes_left(), 8u);
  // Index -1 answers 0 instead of throwing. value(1) gives 20 while the live counters are all 0,
  // so value reads the starting values.
  EXPECT_EQ(table().value(-1), 0u);
  EXPECT_EQ(table().value(1), 20u);
  EXPECT_EQ(table().value(11), 0u);
  EXPECT_THROW(table().value(12), std::out_of_range);
}

TEST_F(CheckpointTest, NoCheckpointsStillGivesTheExtraCounters) {
  read({}, 4 * 3 + 1, 3);
  EXPECT_EQ(table().size(), 13u);
  EXPECT_EQ(table().starting_values, std::vector<uint32_t>(13, 0));
}

TEST_F(CheckpointTest, CountsMustFitTheStream) {
  // The count says five but two words follow. The table must still be empty after the throw.
  auto d = block_reader({5, 1, 2});
  EXPECT_THROW(table().deserialize(*d, 1), trisk::deser_error);
  EXPECT_EQ(table().size(), 0u);
  // 4 x 10 + 1 extra counters belong to ten all-units ops, which need more words than there are.
  auto e = block_reader({1, 7, 0, 0});
  EXPECT_THROW(table().deserialize(*e, 41), trisk::deser_error);
  // The first word is a count of zero; the eleven words behind it are enough for ten all-units
  // ops.
  auto f = block_reader(std::vector<uint32_t>(12, 0));
  EXPECT_NO_THROW(table().deserialize(*f, 41));
}

TEST_F(CheckpointTest, RestoreCopiesTheStartingValuesByDma) {
  read({3, 0, 7, 1}, 5, 1);
  // Filling the live counters with a value absent from the table shows that the zeros are copied
  // too.
  for (uint32_t& v : table().live) v = 0xEEEEEEEE;
  g->dma_manager.reset();
  table().restore(*g);
  EXPECT_TRUE(table().restore_queued);
  EXPECT_EQ(table().wait_restored(*g), 0);
  EXPECT_EQ(table().live, table().starting_values);
  // Counting down and restoring again.
  table().live[0] = 0;
  table().live[2] = 5;
  // The second restore runs without another reset of the DMA manager, as it would between two
  // runs.
  table().restore(*g);
  EXPECT_EQ(table().wait_restored(*g), 0);
  EXPECT_EQ(table().live, table().starting_values);
}

TEST_F(CheckpointTest, ALargeTableIsCopiedInPieces) {
  // 0x400001 counters: 16 MiB + 4 bytes, beyond one descriptor.
  unsigned k = 0x100000;
  // One stored value and 4 * 0x100000 + 1 extra counters give 0x400002.
  read({9}, 4 * k + 1, k);
  ASSERT_EQ(table().size(), 0x400002u);
  // The last counter gets a value of its own, so the check at the end shows that the tail piece
  // was copied from and to the right place.
  table().starting_values.back() = 77;
  for (uint32_t& v : table().live) v = 1;
  g->dma_manager.reset();
  uint64_t before = zp_test_dma_completed();
  table().restore(*g);
  EXPECT_EQ(table().wait_restored(*g), 0);
  // The completed count keeps growing, so the difference is what this restore used: two transfers.
  EXPECT_EQ(zp_test_dma_completed() - before, 2u);
  EXPECT_EQ(table().live, table().starting_values);
}

TEST_F(CheckpointTest, AFailedRestoreIsReported) {
  read({1, 2}, 1);
  g->dma_manager.reset();
  zp_test_dma_fail_after(0);
  zp_test::LogCapture logs;
  table().restore(*g);
  // The failure shows up in the wait, which returns -1, and not in the call that queued the copy.
  EXPECT_EQ(table().wait_restored(*g), -1);
  EXPECT_TRUE(logs.contains("dma is in error state"));
  // Destroys the graph while the log capture is still active; the reset in TearDown then has
  // nothing left to do.
  g.reset();
}

TEST_F(CheckpointTest, AnEmptyTableNeedsNoCopy) {
  EXPECT_EQ(table().size(), 0u);
  table().restore(*g);
  EXPECT_FALSE(table().restore_queued);
  EXPECT_EQ(table().wait_restored(*g), 0);
  EXPECT_TRUE(table().check_zero());
}

TEST_F(CheckpointTest, AllCountersMustBeZeroAfterARun) {
  read({4, 4, 4}, 1);
  {
    // Reading the section leaves the live counters at 0, so the check passes although the starting
    // values are 4.
    zp_test::LogCapture logs(3);
    EXPECT_TRUE(table().check_zero());
    EXPECT_TRUE(logs.contains("Confirmed: All checkpoints are zero."));
  }
  table().live[2] = 7;
  table().live[3] = 1;
  zp_test::LogCapture logs(3);
  // Counters 2 and 3 are both nonzero, but the check reports the first one and stops.
  EXPECT_FALSE(table().check_zero());
  EXPECT_TRUE(logs.contains("Checkpoint 2 is nonzero (7) after inference!"));
  EXPECT_FALSE(logs.contains("Checkpoint 3"));
  EXPECT_FALSE(logs.contains("Confirmed"));
}

}  // namespace
}  // namespace checkpoints_test
}  // namespace graph_test
