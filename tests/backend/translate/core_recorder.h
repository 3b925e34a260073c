/*
 * Static functions with the signatures of the core's calls record into one live CoreRecorder,
 * reached through a single static pointer. The constructor sets that pointer and the destructor
 * clears it, so a recorder has to be alive whenever one of the functions runs. A function builds
 * its record with make(), copies the arrays it was handed so the record outlives the caller's
 * buffers, and passes it to add(). There the call is stored before its result is chosen, so a
 * refused call can be inspected like an accepted one.
 */
#pragma once
// Recording stand-ins for the core's node-building functions: each call is
// kept with copies of what it was handed; a call can be made to fail.
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "backend/translate/core_fns.h"

namespace zp_test {

struct CoreCall {
  enum Kind { kConst, kNode, kFixupAxis, kFixupShape, kMultiQuant } kind = kConst;
  uint64_t env = 0;
  uintptr_t graph = 0;
  uint32_t id = 0;
  std::string opName;
  std::vector<ormand_nn_input> inputs;
  std::vector<ormand_nn_output> outputs;
  std::vector<uint8_t> data;
  uint32_t oldId = 0, backfill = 0;
  std::vector<uint32_t> shape;

  // Copies bytes instead of casting the pointer, so alignment is no concern; T must be trivially
  // copyable. Bytes short of a whole T are dropped: 10 bytes read as uint32_t give 2 elements.
  template <typename T>
  std::vector<T> as() const {
    std::vector<T> v(data.size() / sizeof(T));
    if (!v.empty()) std::memcpy(v.data(), data.data(), v.size() * sizeof(T));
    return v;
  }
};

class CoreRecorder {
 public:
  // A recorder made while another is alive takes over the recording; the earlier one is not
  // reinstated when the newer one is destroyed.
  CoreRecorder() { current() = this; }
  ~CoreRecorder() { current() = nullptr; }
  CoreRecorder(const CoreRecorder&) = delete;
  CoreRecorder& operator=(const CoreRecorder&) = delete;

  std::vector<CoreCall> calls;
  // Calls from this index on answer `failResult` (-1: none fails).
  int failFrom = -1;
  int failResult = -1;

  static int appendConst(uint64_t env, OrmandNNGraph* graph, uint32_t id, const ormand_nn_output* def,
                         const void* data, uint32_t length) {
    CoreCall c = make(CoreCall::kConst, env, graph, id);
    c.outputs.push_back(*def);
    // With length 0 the data pointer is not touched, so it may be null.
    if (length) c.data.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + length);
    return current()->add(std::move(c));
  }
  static int appendNode(uint64_t env, OrmandNNGraph* graph, uint32_t id, const char* opName,
                        const ormand_nn_input* inputs, uint32_t numInputs, const ormand_nn_output* outputs,
                        uint32_t numOutputs) {
    CoreCall c = make(CoreCall::kNode, env, graph, id);
    c.opName = opName ? opName : "";
    c.inputs.assign(inputs, inputs + numInputs);
    c.outputs.assign(outputs, outputs + numOutputs);
    return current()->add(std::move(c));
  }
  static int fixupAxis(uint64_t env, OrmandNNGraph* graph, uint32_t oldId, uint32_t newId, uint32_t backfill) {
    CoreCall c = make(CoreCall::kFixupAxis, env, graph, newId);
    c.oldId = oldId;
    c.backfill = backfill;
    return current()->add(std::move(c));
  }
  static int fixupShape(uint64_t env, OrmandNNGraph* graph, const ormand_nn_input* out, const uint32_t* shape,
                        uint32_t rank) {
    CoreCall c = make(CoreCall::kFixupShape, env, graph, out->src_id);
    c.shape.assign(shape, shape + rank);
    return current()->add(std::move(c));
  }
  // The node-append arguments with 60-byte multi-quant output records, kept as bytes.
  static int appendMultiQuant(uint64_t env, ...) {
    va_list args;
    va_start(args, env);
    // A variadic call carries no type information, so these reads must follow the caller's
    // argument order and types exactly.
    auto* graph = va_arg(args, OrmandNNGraph*);
    const uint32_t id = va_arg(args, uint32_t);
    const char* opName = va_arg(args, const char*);
    const auto* inputs = va_arg(args, const ormand_nn_input*);
    const uint32_t numInputs = va_arg(args, uint32_t);
    const auto* outputs = va_arg(args, const uint8_t*);
    const uint32_t numOutputs = va_arg(args, uint32_t);
    va_end(args);
    CoreCall c = make(CoreCall::kMultiQuant, env, graph, id);
    c.opName = opName ? opName : "";
    c.inputs.assign(inputs, inputs + numInputs);
    c.data.assign(outputs, outputs + size_t{numOutputs} * 60);
    return current()->add(std::move(c));
  }

 private:
  static CoreCall make(CoreCall::Kind kind, uint64_t env, OrmandNNGraph* graph, uint32_t id) {
    CoreCall c;
    c.kind = kind;
    c.env = env;
    c.graph = reinterpret_cast<uintptr_t>(graph);
    c.id = id;
    return c;
  }
  static CoreRecorder*& current() {
    static CoreRecorder* r = nullptr;
    return r;
  }
  int add(CoreCall c) {
    calls.push_back(std::move(c));
    // The new call is already counted here, so its index is size() - 1. With failFrom 2 the calls
    // 0 and 1 answer 0, and the third, at size 3, is the first to answer failResult.
    return (failFrom >= 0 && static_cast<int>(calls.size()) > failFrom) ? failResult : 0;
  }
};

}  // namespace zp_test
