#pragma once
// A serialized graph whose run-list section is cut into segments ("Ds"
// table) for concurrent reading. Two float32 inputs a and b of one shape;
//
//   segment 0:          the selector constants, "q::*Input" of a and b
//   segments 1..n - 2:  t = t + b (odd segments) or t = t * b (even), t from a
//   segment n - 1:      "q::*Output" of t (output 0) and of the loaded b (output 1)
//
// Every middle segment reads tensors of earlier segments, and the result
// tensors of odd segments share the shape object defined by the segment
// before, so a worker that runs ahead writes tensor and object placeholders.
#include <cstdint>
#include <functional>
#include <vector>

#include "tests/support/graph_writer.h"

namespace zp_test {

// A "Ds" segment table: the run-list section cut into segments that workers
// read on their own. The constructor writes the aux record with its
// descriptors zero (the record goes in an aux block, before the run lists);
// begin() marks the span base at the run-list header, start() the next
// segment at its first entry, and finish() writes the descriptors: stream
// offsets from the base, crate areas laid end to end from crate_base by
// their predicted bytes, and the writer's tensor and object numbers.
struct SegmentStart {
  uint32_t entry = 0;                // index of the segment's first run-list entry
  uint32_t lists[4] = {0, 0, 0, 0};  // first entry in each run list
  int64_t exec[4] = {-1, -1, -1, -1};  // first exec-list entry; -1: as lists
  uint32_t block_table = 0;          // first block-table number
  uint32_t crate_bytes = 0;          // predicted crate bytes (unused for the end)
};
class SegmentTable {
 public:
  static constexpr uint32_t kVersion = 892;
  SegmentTable(GraphWriter& w, unsigned n, unsigned extra_words = 0);
  void begin();
  void start(SegmentStart const& s);
  // totals: the list sizes, entry count and block-table count.
  void finish(SegmentStart const& totals, uint32_t crate_base);
  // Word index of descriptor s's word k in the stream (for edits after finish).
  size_t word_index(unsigned s, unsigned k) const { return payload_ + 3 + 15 * size_t{s} + k; }
  size_t payload_index() const { return payload_; }
  unsigned segments() const { return n_; }

 private:
  struct Mark {
    SegmentStart s;
    uint32_t byte_offset;
    uint32_t first_tensor;
    uint32_t first_object;
  };
  GraphWriter& w_;
  unsigned n_;
  size_t payload_ = 0;
  size_t base_bytes_ = 0;
  std::vector<Mark> marks_;
};

struct SegmentedGraph {
  unsigned segments = 10;  // at least 8
  uint32_t dims[4] = {1, 2, 3, 4};
  uint32_t crate_base = 8192;     // where segment 0's crate area is predicted to begin
  uint32_t segment_bytes = 8192;  // each segment's predicted crate bytes
  bool with_table = true;         // false: the same graph without a "Ds" record
  // Gated reading, with tensor classes the test registers: segment 0 starts
  // with a constant "zG" whose reading waits until `gated` later segments
  // have read their last entry, a constant "zC"; their references to segment
  // 0 are then placeholders. Segment 1 also holds a constant "zP" of more
  // than 16 KiB between its first reference to segment 0 and an extra
  // "Add" of b and b (a result nobody reads).
  unsigned gated = 0;
  // Gated: segment 0 also defines this many shape objects (in constants)
  // after its input tensors, and segment 1 holds 40 constants whose tensors
  // share the first input's shape, more than 4,096 objects back.
  unsigned far_objects = 0;
  // Gated: segment 0 also defines block tables 0 and 65,600 ("cB" constants
  // of 254 blocks; the stream must have more words than tables), and segment
  // 1 holds "cB" constants viewing 65,600 7 and 253 entries in and 0 9 entries in: the near form with its word offset,
  // and the far forms of a table number in 16 bits and of one above.
  bool block_tables = false;
  // Edits of the finished stream (a bad table, say).
  std::function<void(GraphWriter&, SegmentTable const&)> edit = {};
};

uint32_t segmented_elements(SegmentedGraph const& g);
GraphWriter segmented_graph_writer(SegmentedGraph const& g = {});
// What the graph computes: output 0 from a and b.
std::vector<float> segmented_reference(SegmentedGraph const& g, std::vector<float> const& a,
                                       std::vector<float> const& b);

}  // namespace zp_test
