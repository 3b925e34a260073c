#pragma once
// The meta ops that move VTCM blocks to DDR and back by DMA ("@Spill",
// "@Fill") and that order those transfers ("@DmaCheckpointSet",
// "@DmaCheckpointWait").
//
// A spill or fill op runs a small program, its parameter block: the words
//   0       tag slot: where the op records the tag of its last transfer
//   1       record count (bits 0-23)
//   2 ...   the records
// Records, told by their first word w:
//   copy group  bit 31 clear: n = bits 0-15 entries, pool = bits 16-30; then
//               g (far offset: bits 8-31, and bits 0-5 as far bits 32-37) and
//               n entries {a, b}: a = VTCM offset (bits 4-31) | Trevo region
//               bits (0-3), b = length (bits 4-31) | cache code (bits 0-3).
//               Each entry's far address is the previous one plus the
//               previous length rounded up to 64.
//   progress    bits 24-31 0x81, mailbox index in bits 0-23; one value word
//   wait        bits 24-31 0x80, m = bits 0-15 words of entries; bit 16 clear:
//               one word each {index bits 24-31, minimum bits 0-23}, set: two
//               words each {index, minimum}
// Pool 0 is the graph's spill/fill pool, pool k the pool of id k (DDR data,
// spill/fill or weights pools only).
//
// Everything in a block comes from the serialized graph. Its structure (counts
// inside the block, known pools, mailbox indices below 128, tag slots) is
// checked when the op is read; the run's geometry (VTCM window, pool
// addresses and sizes, the mailbox) before the first descriptor is queued.
// A program that fails a check queues nothing and fails the run.
#include <atomic>
#include <cstdint>

#include "engine/graph/memory/runtime_allocator.h"
#include "engine/graph/ops/meta_op.h"
#include "engine/os/dma_manager.h"
#include "engine/os/mc_data.h"

class Graph;

namespace trisk {

class Deserz;

// The most tag slots a graph may use.
constexpr uint32_t kMaxDmaTagSlots = 1u << 16;

// What a spill/fill program runs against.
struct SpillFillContext {
  DMA_Manager* dma = nullptr;
  uint8_t* vtcm_base = nullptr;
  uint32_t vtcm_size = 0;
  uint64_t spill_address = 0;  // the spill/fill pool's address (pool 0)
  uint32_t spill_size = 0;     // and its size; 0 when the graph has none
  fa::PoolDesc const* pools = nullptr;
  uint32_t pool_count = 0;
  uint32_t trevo_mask = 0;  // bit k: Trevo region k is set up
  bool alloc_all_spills = false;
  bool disable_caching = false;
  bool shared_doorbells = false;  // progress goes to every core's doorbell by DMA
  McData* mc = nullptr;
  uint32_t const* stop_word = nullptr;
};

// The context of a graph's current run.
SpillFillContext spill_fill_context(Graph& g);

// Checks the structure of a block of `bytes` bytes (the words after B) as
// the reader does; pools are checked against `pools` when it is not null.
// Null when sound, else what is wrong.
char const* check_spill_fill_block(uint32_t const* words, uint32_t bytes, fa::PoolDesc const* pools,
                                   uint32_t pool_count);

// Runs a program (`words`, `bytes` as above); spill copies VTCM to the far
// regions, fill the other way. `last` receives the tag the op records: the
// newest transfer it queued, or the manager's last one. 0, or 255 (logged)
// when a check fails (nothing queued then); an abort seen by a wait ends the
// program with 0.
GraphStatus run_spill_fill_program(SpillFillContext const& c, uint32_t const* words, uint32_t bytes, bool fill,
                                   dma_id_t& last);

class SpillOp : public MetaOpBase {
 public:
  explicit SpillOp(Deserz& d);
  ~SpillOp() override = default;

  // Compile, then run.
  GraphStatus execute(Graph* g, OsS oss) const override;
  // Takes the tag slot from the block: {spill program, this}.
  exec_pair compile(Graph& g) const override;
  uint32_t op_flags(void const* unused) const override;  // 0x20

  static GraphStatus spill_program(void const* op, Graph* g, OsS oss);
  static GraphStatus fill_program(void const* op, Graph* g, OsS oss);

  uint32_t const* params = nullptr;  // {B, the B bytes}
  mutable uint32_t tag_slot = 0;

 protected:
  GraphStatus run(Graph* g, bool fill) const;
};

class FillOp final : public SpillOp {
 public:
  explicit FillOp(Deserz& d) : SpillOp(d) {}
  ~FillOp() override = default;
  exec_pair compile(Graph& g) const override;  // {fill program, this}
};

class DmaCheckpointWait : public MetaOpBase {
 public:
  explicit DmaCheckpointWait(Deserz& d);
  ~DmaCheckpointWait() override = default;

  GraphStatus execute(Graph* g, OsS oss) const override;
  exec_pair compile(Graph& g) const override;  // {wait, this}
  char const* description() const override;

  // Waits for the transfer whose tag the slot holds (and all before it): 0,
  // or 255 when the DMA engine failed it.
  static GraphStatus wait(void const* op, Graph* g, OsS oss);

  uint32_t tag_slot = 0;
  uint32_t reserved = 0;

 protected:
  DmaCheckpointWait(Deserz& d, bool setter);
};

class DmaCheckpointSet final : public DmaCheckpointWait {
 public:
  explicit DmaCheckpointSet(Deserz& d);
  ~DmaCheckpointSet() override = default;

  exec_pair compile(Graph& g) const override;  // {set, this}
  char const* description() const override;

  // Records the manager's last started tag in the slot.
  static GraphStatus set(void const* op, Graph* g, OsS oss);
};

// Raises a tag-slot count to at least slot + 1; concurrent readers race here.
void raise_tag_slot_count(std::atomic<uint32_t>& count, uint32_t slot);

}  // namespace trisk
