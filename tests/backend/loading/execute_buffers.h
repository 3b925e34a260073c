#pragma once
// Host-written execute buffers for the sample graph (y = a + b, z = a * b on
// 1x2x3x4 floats) of any core count: the records name core 0's data, the
// per-core tables name the data of cores 1 to K - 1.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "backend/loading/execute_request.h"
#include "backend/profiling/profile_flat_data.h"
#include "backend/profiling/execute_profile_data.h"
#include "backend/transport/execute_request.h"
#include "backend/transport/shared_memory.h"
#include "platform/zapcall.h"

namespace exec_test {

constexpr uint32_t kElems = 1 * 2 * 3 * 4;
constexpr uint32_t kBytes = kElems * 4;

template <class T>
void put(std::vector<uint8_t>& v, size_t at, T x) {
  if (v.size() < at + sizeof x) v.resize(at + sizeof x);
  std::memcpy(v.data() + at, &x, sizeof x);
}

inline uint32_t addr(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

// Buffer addresses a host may write that lie in no buffer mapped for the
// library: boundary values, an address nothing maps, and process memory
// (`heap`, which the test keeps alive).
inline std::vector<uint32_t> unmappedAddresses(const void* heap) {
  return {1u, 0x80000000u, 0xFFFFFFFFu, 0xDEAD0000u, addr(heap)};
}

// Host ranges of `size` bytes a message may name that lie in no buffer
// mapped for the library: address 0 (a message where 0 names nothing leaves
// it out), each of unmappedAddresses, and the mapped address of a buffer one
// byte shorter (`shortByOne`, size - 1 bytes).
struct BadRange {
  uint64_t address, size;
};
inline std::vector<BadRange> badRanges(const void* heap, uint64_t shortByOne, uint64_t size, bool withZero = true) {
  std::vector<BadRange> out;
  if (withZero) out.push_back({0, size});
  for (uint32_t a : unmappedAddresses(heap)) out.push_back({a, size});
  out.push_back({shortByOne, size});
  return out;
}

// A shared buffer mapped for the library as the host runner maps what it
// names (mode 1): the test writes and reads the host view, the records name
// the mapped address. Unmapped and freed when it goes.
struct Mapped {
  explicit Mapped(uint32_t n) : size(n) {
    void* h = nullptr;
    if (zapcall_shared_alloc(n, &fd, &h) != 0) return;
    host = static_cast<uint8_t*>(h);
    std::memset(host, 0, n);
    uint64_t slot = 0;
    if (sharedMemoryMod(1, fd, n, 0, {&slot}, false) == 0) dsp = slot;
  }
  ~Mapped() {
    uint64_t slot = dsp;
    if (dsp) sharedMemoryMod(3, fd, size, 0, {&slot}, false);
    if (fd >= 0) zapcall_shared_free(fd);
  }
  Mapped(const Mapped&) = delete;
  Mapped& operator=(const Mapped&) = delete;
  // The mapped address of a byte of the host view.
  uint32_t at(const void* p) const {
    return static_cast<uint32_t>(dsp + (reinterpret_cast<uintptr_t>(p) - reinterpret_cast<uintptr_t>(host)));
  }
  int32_t fd = -1;
  uint32_t size = 0;
  uint8_t* host = nullptr;
  uint64_t dsp = 0;
};

// A request buffer (input, in-out, output) as a host hands it to a queue or
// an asynchronous request: written into a shared buffer it mapped for the
// library, named by the mapped address. The library refuses raw address
// words that lie in no such mapping.
struct MappedBytes {
  void assign(const std::vector<uint8_t>& v) {
    shared = std::make_unique<Mapped>(uint32_t(v.size()));
    data = shared->host;
    size = v.size();
    if (data) std::memcpy(data, v.data(), v.size());
  }
  // The mapped address of a byte of the host view.
  uint32_t at(const uint8_t* p) const { return shared ? shared->at(p) : 0; }
  uint32_t address() const { return shared ? uint32_t(shared->dsp) : 0; }
  std::unique_ptr<Mapped> shared;
  uint8_t* data = nullptr;
  size_t size = 0;
};

// n floats in the host view of a mapped buffer.
struct Floats {
  float* p = nullptr;
  size_t n = 0;
  float& operator[](size_t i) { return p[i]; }
  const float& operator[](size_t i) const { return p[i]; }
  float* data() { return p; }
  const float* data() const { return p; }
  size_t size() const { return n; }
  float* begin() { return p; }
  float* end() { return p + n; }
  const float* begin() const { return p; }
  const float* end() const { return p + n; }
};

// One core's tensors, in one mapped buffer.
struct CoreData {
  Mapped shared{4 * kBytes};
  Floats a, b, y, z;
  std::vector<uint64_t> inTable, outTable;  // the per-core tables (cores >= 1)
  explicit CoreData(int seed) {
    auto* f = reinterpret_cast<float*>(shared.host);
    a = {f, kElems};
    b = {f + kElems, kElems};
    y = {f + 2 * kElems, kElems};
    z = {f + 3 * kElems, kElems};
    for (uint32_t i = 0; i < kElems; ++i) {
      a[i] = 0.5f * float(i) - 3.0f + float(seed);
      b[i] = 1.25f * float((i + seed) % 7) + 0.75f;
      y[i] = z[i] = -1.0f;
    }
    inTable = {at(a.data()), at(b.data())};
    outTable = {at(y.data()), at(z.data())};
  }
  // The mapped address of a tensor's host view.
  uint32_t at(const float* p) const { return shared.at(p); }
  bool ran() const {
    for (uint32_t i = 0; i < kElems; ++i)
      if (y[i] != a[i] + b[i] || z[i] != a[i] * b[i]) return false;
    return true;
  }
  bool untouched() const {
    for (uint32_t i = 0; i < kElems; ++i)
      if (y[i] != -1.0f || z[i] != -1.0f) return false;
    return true;
  }
};

// A record naming `address` (the mapped address of its data).
inline void record(std::vector<uint8_t>& v, uint32_t address) {
  const size_t at = v.size();
  v.resize(at + 88, 0);
  put<uint32_t>(v, at, 1);
  put<uint32_t>(v, at + 4, 1);
  const uint32_t shape[8] = {1, 2, 3, 4, 0, 0, 0, 0};
  std::memcpy(v.data() + at + 24, shape, 32);
  put<uint32_t>(v, at + 56, 4);
  put<uint32_t>(v, at + 64, address);
  put<uint32_t>(v, at + 72, kBytes);
}

// The three buffers of one core's view of a K-core execution.
struct ExecBuffers {
  std::vector<std::unique_ptr<CoreData>> cores;
  zelto::pexil::ExecuteRecord rec{};
  std::vector<uint8_t> input, output, inout;
  // Their mapped copies, made by build(); `inout` is copied there too.
  MappedBytes in, out, inoutShared;

  ExecBuffers(uint64_t contextId, uint64_t graphId, uint32_t K = 1) {
    for (uint32_t k = 0; k < (K < 2 ? 1 : K); ++k) cores.push_back(std::make_unique<CoreData>(int(k)));
    rec.contextId = contextId;
    rec.graphId = graphId;
    rec.recordForm = 1;
    rec.sequences = 1;
    inout.assign(2048, 0);
    zelto::pexil::initExecuteProfileFlatData(inout.data(), 1144 + 16 * 4, 4, 0, 0);
    zelto::pexil::setProfileFlatDataLevel(inout.data(), 0);
  }
  // Lays the buffers out again (after rec or the data changed).
  void build() {
    const uint64_t K = cores.size();
    input.clear();
    put<uint64_t>(input, 0, K);
    put<uint32_t>(input, 8, 0);
    put<uint32_t>(input, 12, 0);
    put(input, 16, rec);
    output.clear();
    put<uint64_t>(output, 0, K);
    // The per-core tables of cores 1 to K - 1 follow the records in their
    // buffer: the library reads a table only where it was given one.
    std::vector<size_t> slots[2], tables[2];
    for (auto* v : {&input, &output}) {
      const bool isIn = v == &input;
      for (uint64_t k = 1; k < K; ++k) {
        slots[isIn].push_back(v->size());
        put<uint64_t>(*v, v->size(), 0);
      }
      put<uint64_t>(*v, v->size(), 2);
      const CoreData& c = *cores[0];
      record(*v, isIn ? c.at(c.a.data()) : c.at(c.y.data()));
      record(*v, isIn ? c.at(c.b.data()) : c.at(c.z.data()));
      for (uint64_t k = 1; k < K; ++k) {
        tables[isIn].push_back(v->size());
        for (uint64_t e : isIn ? cores[k]->inTable : cores[k]->outTable) put<uint64_t>(*v, v->size(), e);
      }
    }
    in.assign(input);
    out.assign(output);
    inoutShared.assign(inout);
    for (MappedBytes* b : {&in, &out}) {
      const bool isIn = b == &in;
      for (size_t j = 0; j < slots[isIn].size(); ++j) {
        const uint64_t table = b->at(b->data + tables[isIn][j]);
        std::memcpy(b->data + slots[isIn][j], &table, 8);
      }
    }
  }
  // Lays the buffers out and runs them by the remote call's execute method:
  // the execution's status.
  int32_t runByRemoteCall() {
    build();
    uint64_t words[9] = {0, inAddr(), in.size, inoutAddr(), inout.size(), outAddr(), out.size, 0, 100};
    int32_t status = -7;
    transportExecuteDmaHandleCallback(words, 9, &status);
    return status;
  }
  uint32_t inAddr() const { return in.address(); }
  uint32_t outAddr() const { return out.address(); }
  uint32_t inoutAddr() const { return inoutShared.address(); }
};

// Calls f(bad, good, buffer, address) for each address of unmappedAddresses
// in each request buffer (0 input, 1 in-out, 2 output): the test sends
// `bad`'s buffers with that one at the address, then `good`'s as they are.
// Both are laid out for K cores after `setup(bad, good)`.
template <class F, class Setup>
void forEachUnmappedBuffer(uint64_t contextId, uint64_t graphId, uint32_t K, Setup setup, F f) {
  const std::vector<uint8_t> heap(4096, 0x5A);
  for (uint32_t address : unmappedAddresses(heap.data())) {
    for (int buffer = 0; buffer < 3; ++buffer) {
      SCOPED_TRACE(testing::Message() << "buffer " << buffer << " at 0x" << std::hex << address);
      ExecBuffers bad(contextId, graphId, K), good(contextId, graphId, K);
      setup(bad, good);
      bad.build();
      good.build();
      f(bad, good, buffer, address);
    }
  }
}
template <class F>
void forEachUnmappedBuffer(uint64_t contextId, uint64_t graphId, F f) {
  forEachUnmappedBuffer(contextId, graphId, 1, [](ExecBuffers&, ExecBuffers&) {}, f);
}

}  // namespace exec_test
