#pragma once
// Graphs read from aux sections, checkpoint sections and run-list sections
// written by the test writer, and the ops and tensors those sections name:
//   "RlOp@"      no operands (its payload is the legacy word), flags 0
//   "RlAll@"     the same with the all-units flag (bit 27)
//   "RlDummy@"   flag 0x1000 (left out of op listings)
//   "modified_placeholder_rl@zS"  one output of the state tensor type "zS"
// "zS" records carry {data type, zero point, storage bytes, buffer index}:
// the tensor's memory is state_buffer(index) (set by the test), or none for
// index 0xFFFFFFFF.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/graph/graph.h"
#include "engine/serial/deserializer.h"
#include "engine/tensor/tensor.h"
#include "engine/tensor/tensor_type_tag.h"
#include "tests/support/graph_writer.h"

namespace runlist_test {

constexpr uint32_t kAuxEnd = 0xFA0000FAu;
constexpr uint32_t kAllUnitsFlag = 0x08000000u;

// A tensor with a data type, a zero point and memory somewhere.
class StateTensor : public Tensor {
 public:
  ZP_TENSOR_HEAP_ALLOCATION
  trisk::InterfaceRef interface() const override { return {nullptr, nullptr}; }
  unsigned rank() const override { return 0; }
  unsigned dim(unsigned) const override { return 1; }
  dims_ref get_dims() const override { return {nullptr, 0}; }
  void* element_addr(unsigned, long const*, trisk::InterfaceRef*) const override { return nullptr; }
  DTypeScaleOff get_dtype_intfc() const override { return {dtype, 1.0f, zero_point}; }
  bool set_dims(unsigned const*) override { return false; }
  bool set_dims(Tensor const&) override { return false; }
  void* raw_data() override { return data; }
  void set_raw_data_despite_danger(void* p) override { data = p; }
  unsigned total_storage_elements() const override { return bytes; }
  unsigned total_storage_bytes() const override { return bytes; }
  void enum_memory_blocks(trisk::MemBlockEnumerator&) const override {}
  void allocate_func(trisk::Allocator&, unsigned) override {}
  int compare_sametype(Tensor const*) const override { return 0; }
  void* clone_util(trisk::Allocator*, std::unique_ptr<Tensor>*, tensor_blockinfo*, OutputDef const*) const override {
    return nullptr;
  }

  DType dtype = DType::QUInt8;
  int32_t zero_point = 0;
  uint32_t bytes = 0;
  void* data = nullptr;
};

// The memory of "zS" tensors read with buffer index i.
void set_state_buffer(uint32_t i, void* p);

// Environment counts with as many units as threads.
RunlistEnvCounts env(uint32_t sarn, uint32_t tolm, uint32_t dreb);

// One run-list entry of a test stream.
struct Entry {
  unsigned list = 0;
  uint64_t id = 0;
  zp_test::GraphWriter::Checkpoints form = zp_test::GraphWriter::Checkpoints::none;
  uint32_t gate = 0;
  uint32_t done = 0;
  std::vector<std::vector<uint32_t>> attrs = {};
  bool preload = false;
  char const* signature = "RlOp@";
  unsigned alternatives = 1;  // payloads of a switched op
  std::function<void(zp_test::GraphWriter&)> outputs = {};  // output records after each payload head
};

// Writes an entry: attributes, the op record and its payload(s).
void write_entry(zp_test::GraphWriter& w, Entry const& e);

// The stream of a graph: aux records, the end marker, an allocator section
// when there are pools, a checkpoint section and a run-list section of the
// entries.
struct Stream {
  std::vector<std::vector<uint32_t>> aux = {};
  std::vector<zp_test::AllocPool> pools = {};
  std::vector<uint32_t> checkpoints = {};
  uint32_t main_count = 0;
  uint32_t vec_count = 0;
  std::vector<Entry> entries = {};
  uint32_t total = 0xFFFFFFFFu;  // the number of entries when left so
};
zp_test::GraphWriter graph_stream(Stream const& s);
// An aux record's words.
std::vector<uint32_t> aux(uint16_t tag, std::vector<uint32_t> const& payload);

class RunlistTest : public ::testing::Test {
 protected:
  RunlistTest();
  ~RunlistTest() override;

  // Opens a reader over the stream (its bytes copied, exactly their size).
  trisk::Deserializer& open(zp_test::GraphWriter const& w);
  // Reads the aux section, the allocator section (when the stream has pools;
  // VTCM is the fixture's), the checkpoint table (4K + 1 extra counters),
  // sizes the lists and reads them. The main capacity, or 0 (sizing failed); the
  // aux status goes to aux_status. Attributed mode puts the crate in raw mode
  // with raw_bytes first.
  unsigned load(Stream const& s, RunlistEnvCounts const& e, deser_runlist_mode mode = deser_runlist_mode::attributed,
                unsigned raw_bytes = 65536);
  std::string error() const;
  trisk::Deserializer& reader() { return *reader_; }

  GraphData::RunListSet& list(unsigned l) { return (*g->run_lists)[l]; }
  // The ids of a list's entries, in order.
  std::vector<uint64_t> ids(unsigned l);
  trisk::Crate& crate() { return g->run_lists->crate; }

  std::unique_ptr<Graph> g;
  RunlistProgress progress;
  RunlistCounts counts;
  int aux_status = 0;

 private:
  std::vector<uint8_t> stream_;
  std::vector<uint8_t> vtcm_;
  std::unique_ptr<trisk::Deserializer> reader_;
};

// The id of the n-th preload op.
constexpr uint64_t preload_id(uint32_t n) { return uint64_t{n} << 32; }

}  // namespace runlist_test

ZP_TENSOR_TYPE_TAG(runlist_test::StateTensor, "zS");
