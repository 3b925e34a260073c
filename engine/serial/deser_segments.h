#pragma once
// State of concurrent segmented reading that cursors carry. A segment read by
// one worker may refer to tensors, shared objects and block tables of earlier
// segments that another worker has not built yet; the reference is then written
// as a placeholder word where the pointer belongs, and the placeholders of a
// segment form a chain through their own low 12 bits (the distance in words
// back to the previous one). Distances and targets that do not fit go to the
// segment's supplemental table. The fixup pass walks each chain backwards.
#include <cstdint>
#include <vector>

namespace trisk {

class SupplementalFixupTable {
 public:
  void push(uint32_t w) {
    if (count_ > 63) flush();
    inline_[count_++] = w;
  }
  void push2(uint32_t a, uint32_t b) {
    if (count_ > 62) flush();
    inline_[count_++] = a;
    inline_[count_++] = b;
  }
  // For records of up to n words pushed together: flushes first unless n
  // more words fit inline. append() then adds a word without that test.
  void make_room(unsigned n) {
    if (count_ + n > 64) flush();
  }
  void append(uint32_t w) { inline_[count_++] = w; }
  void flush() {
    spill_.insert(spill_.end(), inline_, inline_ + count_);
    spilled_ = static_cast<uint32_t>(spill_.size());
    count_ = 0;
  }
  // Position of the newest word among all words of the table.
  uint32_t last_position() const { return spilled_ + count_ - 1; }
  // The words in push order.
  std::vector<uint32_t> contents() const {
    std::vector<uint32_t> all(spill_);
    all.insert(all.end(), inline_, inline_ + count_);
    return all;
  }
  // Takes the newest word; false when the table is empty.
  bool pop(uint32_t& w) {
    if (count_ > 0) {
      w = inline_[--count_];
      return true;
    }
    if (spill_.empty()) return false;
    w = spill_.back();
    spill_.pop_back();
    spilled_ = static_cast<uint32_t>(spill_.size());
    return true;
  }
  bool empty() const { return count_ == 0 && spill_.empty(); }
  void clear() {
    spill_.clear();
    count_ = 0;
    spilled_ = 0;
  }
  uint32_t count() const { return count_; }
  uint32_t spilled() const { return spilled_; }
  std::vector<uint32_t>& spill() { return spill_; }
  uint32_t const* inline_words() const { return inline_; }

 private:
  uint32_t count_ = 0;
  uint32_t inline_[64] = {};
  std::vector<uint32_t> spill_;
  uint32_t spilled_ = 0;
};

struct runlist_auxdata_seg_desc;

// Moved into a worker's cursor while it reads a segment, moved back afterwards.
struct runlist_fixup_state {
  uint32_t seg_index;                     // non-zero: references to earlier segments become placeholders
  char* placement_start;                  // start of the segment's crate area
  runlist_auxdata_seg_desc* seg_record;   // the segment's own record; non-null on a segment cursor
  uint32_t first_tensor;                  // first tensor number of the segment
  uint32_t first_blocktable;              // first block-table number (from 0)
  uint32_t first_object;                  // first shared-object number
  void const** last_placeholder;          // newest placeholder location, null when none
  SupplementalFixupTable* supplemental;   // the segment's supplemental table
};
static_assert(sizeof(runlist_fixup_state) == 32);

// Placeholder word forms.
constexpr uint32_t kPlaceholderDistanceMask = 0xFFFu;
constexpr uint32_t kPlaceholderNearBytes = 16380;  // farthest distance kept in the low 12 bits
constexpr uint32_t kFixupFarTensor = 0x80000000u;
constexpr uint32_t kFixupFarObject = 0xA0000000u;
constexpr uint32_t kFixupFarBlockTable1 = 0xC0000000u;
constexpr uint32_t kFixupFarBlockTable2 = 0xE0000000u;

struct deser_segment_span {
  char const* start;
  char const* end;
};

struct runlist_auxdata_seg_desc {
  uint32_t descriptor[15];
  runlist_fixup_state fixup;
  SupplementalFixupTable supplemental;
  deser_segment_span span;
  void* pending_preload;
  uint32_t preload_start;
  uint32_t preload_end;
  uint32_t crate_bytes_used;
};

// Descriptor words (15 per segment; the end descriptor holds the totals).
enum seg_desc_word : unsigned {
  kSegByteOffset = 0,
  kSegCrateOffset = 1,  // end descriptor: the predicted crate size
  kSegCrateBytes = 2,
  kSegListStart = 3,  // 3..6: main, vector, matrix, elementwise run lists
  kSegExecStart = 7,  // 7..10: their exec lists
  kSegFirstEntry = 11,
  kSegFirstTensor = 12,
  kSegFirstBlockTable = 13,
  kSegFirstObject = 14,
  kSegDescWords = 15,
};

// The "Ds" record: version word, count word, one unused word, then n + 1 descriptors.
constexpr uint32_t kSegTableVersion = 892;
constexpr unsigned kSegMinCount = 8;
constexpr unsigned kSegMinRecordWords = 138;
constexpr unsigned kSegSpillReserveWords = 512;

}  // namespace trisk
