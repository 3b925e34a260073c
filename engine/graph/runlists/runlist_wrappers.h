#pragma once
// The wrappers the run-list reader puts around an op when its attribute words
// ask for them: a slice dispatcher (the op runs as several slices, on one or
// all lists), a predicated op (the op runs only when a byte of graph memory
// has the required value) and a switched op (one of several alternatives,
// chosen by a 16-bit selector word). Here are their records and what reading
// builds of them; what they do when compiled and run comes with the meta ops.
//
// Switched-op configuration (the words of a type-3 extended attribute):
//   w     bits 0-15 the op count n, bits 16-18 selector form (0: index 0,
//         1: the index follows), bit 23 alias count follows, bit 31 more words
//   x     selector index in bits 0-23 (selector form 1)
//   y     alias count a in bits 0-15 (bit 23 of w)
//   then, when the last of these has bit 31: with a = 0 the next extended
//   attribute word; with a > 0 the alias words, 24 data bits each, bit 31
//   clear on the last (at most 1024).
// The op record follows; its class's constructor reads n payloads in a row.
#include <atomic>
#include <cstdint>
#include <vector>

#include "engine/graph/ops/meta_op.h"
#include "engine/serial/crate.h"

namespace trisk {

class Deserz;

// One op run as slices: counts of its slices per list, and the dispatch
// entries compilation fills.
class SliceDispatchOp final : public MetaOpBase {
 public:
  static constexpr unsigned kMaxEntries = 11;
  static constexpr unsigned kEntriesOffset = 48;  // where entries[] starts

  struct dispatch_entry {
    uint16_t own_index;
    uint32_t code;  // slice count of its list | list type << 14 | slice index << 16
  };

  explicit SliceDispatchOp(uint32_t vector_slices);
  ~SliceDispatchOp() override = default;

  // Never run directly: "should never be called", 255.
  GraphStatus execute(Graph* g, OsS oss) const override;
  // {null, null}: the dispatcher is compiled per list.
  exec_pair compile(Graph& g) const override;
  // The k-th compile for list t gives slice k mod n of that list's n slices:
  // {dispatch entry function, address of that slice's dispatch code}. The
  // first one compiles the wrapped op with the slice count and fills the
  // codes. A list without slices, or more slices than entries, throws.
  exec_pair compile_for_list(Graph& g, ListType t) const override;
  // The exec function of one slice (object: the address of its code): runs
  // the wrapped op's compiled pair with the code as the OsS word.
  static GraphStatus dispatch(void const* code, Graph* g, OsS oss);

  // In the reader's placement region or the crate.
  static SliceDispatchOp* make(Deserz& d, uint32_t vector_slices);

  Op* wrapped = nullptr;  // the op, or the predicated op around it
  uint32_t slice_counts[4] = {0, 0, 0, 0};  // main, vector, matrix, elementwise
  mutable std::atomic<uint32_t> compile_counters[4] = {};
  mutable exec_pair compiled{nullptr, nullptr};
  mutable dispatch_entry entries[kMaxEntries] = {};
};
static_assert(sizeof(SliceDispatchOp) == 136);

// One op run only when the predicate byte is non-zero (sense 1) or zero (0).
class PredicatedOp final : public MetaOpBase {
 public:
  // What the exec function receives.
  struct predicate_record {
    uint8_t const* address = nullptr;
    exec_fn_t function = nullptr;
    void const* object = nullptr;
  };

  PredicatedOp() = default;
  ~PredicatedOp() override = default;

  // Never run directly: "should never be called", 255.
  GraphStatus execute(Graph* g, OsS oss) const override;
  // Compiles the wrapped op into the predicate record: {run_if_set or
  // run_if_clear by the sense, the record}.
  exec_pair compile(Graph& g) const override;

  // Run the record's pair when the byte is non-zero (set) or zero (clear);
  // otherwise 0.
  static GraphStatus run_if_set(void const* record, Graph* g, OsS oss);
  static GraphStatus run_if_clear(void const* record, Graph* g, OsS oss);

  static PredicatedOp* make(Deserz& d);

  Op* wrapped = nullptr;
  mutable predicate_record predicate;
  uint8_t sense = 1;
};
static_assert(sizeof(PredicatedOp) == 24);

// A switched op's configuration, read from the attribute words.
struct SwitchedOpConfig {
  static constexpr unsigned kMaxAliasWords = 1024;

  uint16_t op_count = 0;
  uint16_t slot_count = 0;  // ops + aliases
  uint32_t selector_index = 0;
  void const* base = nullptr;
  std::vector<unsigned long> alias_words;  // the words read, then a 0 word

  // Reads the configuration whose first word is w (already read); returns the
  // next extended attribute word, or 0 when none follows. A malformed
  // configuration throws trisk::deser_error "bad SwitchedOp", malformed alias
  // words "bad alias coding".
  unsigned long load(Deserz& d, unsigned long w, void const* selector_base);
};

class SwitchedOp_data {
 public:
  // A slot's content: an op (an even value, its address), 0 while empty, or an
  // alias code (odd): 1 runs nothing, 2k + 3 runs what slot k runs.
  struct slot {
    uint32_t content;
    exec_fn_t function;
    void const* object;
  };

  // Decodes 0-terminated alias words into the slots: a stream of 6-bit chunks
  // (four per word, from bit 0), giving skips and back references. Throws
  // trisk::deser_error "bad alias coding".
  void load_alias_info(unsigned long const* words);

  slot* slots() { return &first_slot_; }
  slot const* slots() const { return &first_slot_; }

  uint16_t slot_count = 0;
  uint16_t op_count = 0;
  uint32_t selector_index = 0;
  uint16_t const* selector = nullptr;

 private:
  slot first_slot_{};  // slot_count slots start here
};

class SwitchedOp final : public MetaOpBase, public SwitchedOp_data {
 public:
  // The size/alignment code of an op of `slots` slots: 16 + 12 x slots bytes
  // (at least one slot), aligned to 4.
  static constexpr size_align_code_t code_for(unsigned slots) { return 0x42u + 0x30u * (slots == 0 ? 1 : slots); }

  // An empty switched op at place (no selector, first slot empty).
  static void* crate_ctor(void* place, Deserz& d);
  // Built from a configuration: counts, selector address, slots zeroed, alias
  // words decoded when there are more slots than ops.
  static SwitchedOp* make(Deserz& d, SwitchedOpConfig const& cfg);

  // Never run directly: "SwitchedOp::execute called", 255.
  GraphStatus execute(Graph* g, OsS oss) const override;
  // Compiles every slot in order: an op's own compile, {exec_noop_op, null}
  // for content 1, the pair of slot k for 2k + 3. An empty slot, or an alias
  // of a later slot, throws. {exec_switched_op, this}.
  exec_pair compile(Graph& g) const override;

  // Puts op into the first empty slot; false when there is none.
  bool attach_to_op(Op* op);
  // The selector's current value.
  uint16_t determine_which() const { return *selector; }

 private:
  SwitchedOp() = default;
  ~SwitchedOp() override = default;
};

static_assert(sizeof(SwitchedOp) == 16 + 12);

// Runs the slot the selector names; a selector at or beyond the slot count
// logs an error and gives 255.
GraphStatus exec_switched_op(void const* op, Graph* g, OsS oss);
// What an alias slot of code 1 runs: nothing, 0.
GraphStatus exec_noop_op(void const* object, Graph* g, OsS oss);

}  // namespace trisk
