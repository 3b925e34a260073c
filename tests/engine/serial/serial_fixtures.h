#pragma once
// Stand-ins for the layers above the serial layer: a graph that owns a crate,
// tensors of a few classes registered at start-up like real tensor types, and
// ops of a test class.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/serial/deserializer.h"
#include "tests/support/error_text.h"

class Graph {
 public:
  trisk::Crate crate;
  unsigned long id = 7;
};

class Tensor {
 public:
  virtual ~Tensor() = default;
  virtual std::string code() const = 0;
};

namespace serial_test {

// "s1".."s5": N dims; "nf"/"ni": one value word (the parameter tensors' payloads).
struct ShapeTensor : Tensor {
  std::string code() const override { return "s" + std::to_string(rank); }
  unsigned rank = 0;
  uint32_t dims[5] = {};
};
struct ScalarTensor : Tensor {
  std::string code() const override { return is_float ? "nf" : "ni"; }
  bool is_float = false;
  uint32_t info = 0;
  uint32_t bits = 0;
};
// A two-word shared record, as tensors share shapes and interfaces.
struct SharedPair {
  uint32_t a, b;
};
// "tq": a shared pair, then one storage word.
struct PairTensor : Tensor {
  std::string code() const override { return "tq"; }
  SharedPair const* pair = nullptr;
  uint32_t storage = 0;
};
// "th": one word; made on the heap, so its owning pointer deletes it.
struct HeapTensor : Tensor {
  std::string code() const override { return "th"; }
  ~HeapTensor() override;
  uint32_t value = 0;
};
extern int heap_tensors_deleted;

// Reads a SharedPair reference (defining it when its body follows).
SharedPair const* read_pair(trisk::Deserz& d, SharedPair const** loc);

// Test ops: one payload word; destroy appends the word to destroyed_ops.
struct TestOp {
  uint32_t value;
};
extern std::vector<uint32_t> destroyed_ops;
trisk::op_deserializer_fn test_op_fn();
void* construct_test_op(void* place, trisk::Deserz& d);
void destroy_test_op(Graph* g, void* obj);

// Registered at start-up by the fixture's registrars.
extern const char* const kStartupTensorCodes[];
extern const unsigned kStartupTensorCodeCount;
constexpr const char* kStartupOpKey = "TestOp@x";

using zp_test::runtime_error_text;

// A reader over a writer's bytes with the graph attached.
struct Reader {
  Reader(std::vector<uint8_t> const& bytes, Graph* g);
  std::vector<uint8_t> copy;
  trisk::Deserializer d;
};

}  // namespace serial_test
