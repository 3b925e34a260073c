#pragma once
// The ops that exchange data between the cores of a graph split over several
// DSP cores: "@McSend" copies VTCM ranges to peer memory by DMA once the
// receivers show enough progress and then rings their doorbells;
// "@McRecvRdy" posts a doorbell value; "@McRecvDone" and "@McRecvDone2" wait
// for one.
//
// The "@McSend" block (a byte count n, then n bytes of u32 words):
//   wait list  0 for none; else entries E: bits 21-30 non-zero: the doorbell
//              index, bits 0-20 the count; zero: bits 0-20 the index and the
//              count in the next word. Bit 31 set: another entry follows (a
//              following 0 word ends the list all the same).
//   counts     the copy count C, the post count P
//   copies     C x {destination mcid, destination offset, VTCM offset, length}
//   posts      P x {mcid (bits 0-7) | (value - 1) << 8, doorbell index}
// Its structure (everything inside the block, doorbell indices within the
// mailbox) is checked when the op is read; the run's geometry (registered
// mcids and their sizes, the VTCM window, this core's doorbells) before the
// first wait.
#include <cstdint>

#include "engine/graph/ops/meta_op.h"
#include "engine/os/mc_data.h"

namespace trisk {

class Deserz;

// What the ops run against: this core's mailbox, the run's VTCM window and
// the stop word.
struct McOpContext {
  McData* mc = nullptr;
  uint8_t* vtcm_base = nullptr;
  uint32_t vtcm_size = 0;
  uint32_t const* stop_word = nullptr;
  uint32_t vector_ctx = 0;  // the vector-unit context held, for the log lines
};

McOpContext mc_op_context(Graph& g);

// Enters the four ops in the op information and op class maps (at library load).
void register_mc_send_recv_ops();

// Checks a "@McSend" block of `bytes` bytes; null when sound, else what is wrong.
char const* check_mc_send_block(uint32_t const* words, uint32_t bytes);

// Runs a checked block: 0 (also when an abort ends a wait), or 255 (logged)
// for a geometry check that fails (nothing waited for, copied or posted) or a
// copy the DMA engine failed (nothing posted).
GraphStatus mc_send_execute(McOpContext const& c, uint32_t const* words, uint32_t bytes);

class McSendOp final : public MetaOpBase {
 public:
  explicit McSendOp(Deserz& d);
  GraphStatus execute(Graph* g, OsS oss) const override;
  exec_pair compile(Graph& g) const override;  // {run, this}
  uint32_t op_flags(void const* unused) const override;  // 0x4
  static GraphStatus run(void const* op, Graph* g, OsS oss);

  uint32_t const* params = nullptr;  // {n, the n bytes}
};

class McRecvRdyOp final : public MetaOpBase {
 public:
  explicit McRecvRdyOp(Deserz& d);
  GraphStatus execute(Graph* g, OsS oss) const override;
  exec_pair compile(Graph& g) const override;
  uint32_t op_flags(void const* unused) const override;  // 0x80400
  static GraphStatus run(void const* op, Graph* g, OsS oss);
  // Stores the value into word `index` of mcid 0's mailbox: 0, or 255 when
  // there is no such word.
  GraphStatus post(McOpContext const& c) const;

  uint32_t index = 0;
  uint32_t value = 0;
};

class McRecvDoneOp : public MetaOpBase {
 public:
  explicit McRecvDoneOp(Deserz& d);
  GraphStatus execute(Graph* g, OsS oss) const override;
  exec_pair compile(Graph& g) const override;
  uint32_t op_flags(void const* unused) const override;  // 0x80800
  static GraphStatus run(void const* op, Graph* g, OsS oss);
  // Waits for this core's doorbell to reach the count (1 here): 0, also after
  // an abort; 255 when this core has no such doorbell.
  virtual GraphStatus wait(McOpContext const& c) const;

  uint32_t index = 0;

 protected:
  GraphStatus wait_for(McOpContext const& c, uint32_t count, bool with_count) const;
};

class McRecvDone2Op final : public McRecvDoneOp {
 public:
  explicit McRecvDone2Op(Deserz& d);
  GraphStatus wait(McOpContext const& c) const override;

  uint32_t count = 0;
};

}  // namespace trisk
