#pragma once
// Small meta ops the preparer inserts: "@SyncOp" (an entry that only orders
// the lists through its checkpoints), "@DummyOp1".."@DummyOp3" (tensors that
// are allocated with the graph and never computed) and "@BlockZap" (writes a
// pad value into the edges of VTCM blocks in place of pad-zap ops).
#include <cstdint>

#include "engine/graph/ops/meta_op.h"
#include "engine/serial/deserz.h"
#include "engine/serial/uptr_dwd.h"

namespace trisk {

class SyncOp final : public MetaOpBase {
 public:
  explicit SyncOp(Deserz&) {}
  // "SyncOp::execute function is not supported", 255.
  GraphStatus execute(Graph* g, OsS oss) const override;
  // A function that does nothing but is not the no-op function, so the entry
  // stays in its list with its checkpoints.
  exec_pair compile(Graph& g) const override;
  uint32_t op_flags(void const* unused) const override;  // 0x20000
};

class DummyOpBase : public MetaOpBase {
 public:
  explicit DummyOpBase(Deserz& d);
  GraphStatus execute(Graph* g, OsS oss) const override;  // 0
  exec_pair compile(Graph& g) const override;             // {no_op_function, null}
  std::pair<unsigned, unsigned> num_inputs_outputs() const override;  // {0, N}
  uint32_t op_flags(void const* unused) const override;               // 0x1000
  Tensor const* get_input_output(unsigned index, bool is_input) const override;
  ~DummyOpBase() override = default;

 protected:
  // The outputs lie one after the other from first_ (DummyOp<N> adds the rest).
  uptr_DWD<Tensor> first_;
};

template <unsigned N>
class DummyOp final : public DummyOpBase {
 public:
  explicit DummyOp(Deserz& d) : DummyOpBase(d) {
    for (auto& t : more_) t = deserialize_tensor(d);
  }
  ~DummyOp() override = default;
  std::pair<unsigned, unsigned> num_inputs_outputs() const override { return {0, N}; }

  uptr_DWD<Tensor> more_[N - 1];
};

// The block-zap program's outcome.
enum class BlockZapResult { done, bad_lane_code, block_outside_vtcm, bad_program };

// Runs a block-zap payload (the pad value, then commands ending in a 0 word)
// of `words` words over the VTCM window [base, base + size). Every command is
// checked first: nothing is written unless the whole program is sound.
BlockZapResult run_blockzap_program(uint32_t const* payload, uint32_t words, uint8_t* base, uint32_t size);

class BlockZapOp final : public MetaOpBase {
 public:
  explicit BlockZapOp(Deserz& d);
  // Compile, then run the program.
  GraphStatus execute(Graph* g, OsS oss) const override;
  exec_pair compile(Graph& g) const override;  // {program, this}
  // "Memory layout optimization is unavailable", 255.
  GraphStatus allocate(Graph& g) override;
  uint32_t op_flags(void const* unused) const override;  // 0x400004
  char const* description() const override;

  // The program over the run's VTCM: 0, or 255 (logged) for a lane code
  // outside 8 to 47, a block outside the run's VTCM or a malformed program.
  static GraphStatus program(void const* op, Graph* g, OsS oss);

  // {B + 4, the B bytes of the payload, one 0 word}.
  uint32_t* params = nullptr;
};

}  // namespace trisk
