// Host runner of the main job: loads the DSP-side library the way its host
// side does (dlopen, then the exported ormand_nn_* entry points by name),
// opens the remote-call skeleton through the Zapcall framework, opens an
// environment, deserializes the sample graph from a file, executes
// it on generated inputs, and compares the outputs with a plain reference
// computed here (y = a + b, z = a * b, bit for bit).
//
//   zp_host_runner <graph file> [dims, e.g. 1,8,8,32] [library]
//
// Exits 0 when every output matches, 1 on a mismatch or any failure.
#include <dlfcn.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "ormand_nn.h"
#include "tests/support/skel_client.h"
#include "tools/sample_dims.h"

namespace {

struct Api {
  decltype(&ormand_nn_open) open = nullptr;
  decltype(&ormand_nn_close) close = nullptr;
  decltype(&ormand_nn_version) version = nullptr;
  decltype(&ormand_nn_set_log_callback) set_log_callback = nullptr;
  decltype(&ormand_nn_set_log_level) set_log_level = nullptr;
  decltype(&ormand_nn_deserialize_graph) deserialize_graph = nullptr;
  decltype(&ormand_nn_get_id_from_graph) get_id_from_graph = nullptr;
  decltype(&ormand_nn_execute) execute = nullptr;
  decltype(&ormand_nn_delete) remove = nullptr;
};

template <class F>
bool resolve(void* lib, const char* name, F& f) {
  f = reinterpret_cast<F>(dlsym(lib, name));
  if (!f) std::fprintf(stderr, "the library does not export %s\n", name);
  return f != nullptr;
}

// The library's error lines.
void print_log(int, const char* fmt, va_list args) {
  std::fputs("  [engine] ", stderr);
  std::vfprintf(stderr, fmt, args);
}

// Deterministic inputs: small values on a grid of 1/16, so sums and products
// are exact and the comparison below is bit for bit.
void fill(std::vector<float>& v, uint32_t seed) {
  uint32_t s = seed;
  for (float& x : v) {
    s = s * 1664525u + 1013904223u;
    x = static_cast<float>(static_cast<int>(s >> 20) - 2048) / 16.0f;
  }
}

ormand_nn_tensordef record(std::vector<float>& v, uint32_t rank) {
  ormand_nn_tensordef t{};
  t.data = v.data();
  t.dataLen = static_cast<uint32_t>(v.size() * sizeof(float));
  t.rank = rank;
  return t;
}

// Compares one output with its reference; prints the first difference.
bool same(const char* what, const std::vector<float>& got, const std::vector<float>& want) {
  for (size_t i = 0; i < want.size(); ++i) {
    if (std::memcmp(&got[i], &want[i], sizeof(float)) != 0) {
      std::printf("    %s differs at element %zu: %g, expected %g\n", what, i, static_cast<double>(got[i]),
                  static_cast<double>(want[i]));
      return false;
    }
  }
  return true;
}

int run(const Api& api, const std::vector<uint8_t>& blob, const std::vector<uint32_t>& dims) {
  uint64_t env = 0;
  if (api.open("&ormnn_env_priority=192", &env) != 0) {
    std::printf("ormand_nn_open failed\n");
    return 1;
  }
  std::printf("environment opened (handle 0x%llx)\n", static_cast<unsigned long long>(env));
  int result = 0;
  OrmandNNGraph* graph = nullptr;
  int rc = api.deserialize_graph(env, &graph, 0, blob.data(), static_cast<uint32_t>(blob.size()), nullptr, 0, nullptr,
                                 0);
  uint32_t id = 0;
  if (rc != 0 || !graph || api.get_id_from_graph(env, &id, graph) != 0) {
    std::printf("ormand_nn_deserialize_graph failed: %d\n", rc);
    api.close(env);
    return 1;
  }
  std::printf("graph deserialized: id %u\n", id);

  size_t n = 1;
  for (uint32_t d : dims) n *= d;
  // The graph's tensors are rank 4: the sample's dims are the trailing ones.
  const uint32_t rank = 4;
  std::vector<uint32_t> want_dims(rank - dims.size(), 1);
  want_dims.insert(want_dims.end(), dims.begin(), dims.end());
  const std::string shape = zp_tools::dims_text(want_dims.data(), rank);

  const int runs = 3;
  for (int r = 0; r < runs && result == 0; ++r) {
    std::vector<float> a(n), b(n), y(n, -1.0f), z(n, -1.0f), y_ref(n), z_ref(n);
    fill(a, 2 * r + 1);
    fill(b, 2 * r + 2);
    for (size_t i = 0; i < n; ++i) {
      y_ref[i] = a[i] + b[i];
      z_ref[i] = a[i] * b[i];
    }
    ormand_nn_tensordef in[2] = {record(a, rank), record(b, rank)};
    ormand_nn_tensordef out[2] = {record(y, 0), record(z, 0)};
    auto t0 = std::chrono::steady_clock::now();
    rc = api.execute(env, graph, in, 2, out, 2);
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count();
    std::printf("run %d: ormand_nn_execute on a, b of %s float32: status %d (%lld us)\n", r + 1, shape.c_str(), rc,
                static_cast<long long>(us));
    if (rc != 0) {
      result = 1;
      break;
    }
    const char* names[2] = {"y = a + b", "z = a * b"};
    const std::vector<float>* got[2] = {&y, &z};
    const std::vector<float>* want[2] = {&y_ref, &z_ref};
    for (int o = 0; o < 2; ++o) {
      const ormand_nn_tensordef& t = out[o];
      const bool meta = t.rank == rank && std::equal(want_dims.begin(), want_dims.end(), t.dims) &&
                        t.data_valid_len == n * sizeof(float) && t.data_type == 4;
      const bool data = same(names[o], *got[o], *want[o]);
      std::printf("  output %d (%s): dims %s, %u valid bytes, element type %u: %s\n", o, names[o],
                  zp_tools::dims_text(t.dims, t.rank > 8 ? 8 : t.rank).c_str(), t.data_valid_len, t.data_type,
                  meta && data ? "matches the reference" : "MISMATCH");
      if (!meta || !data) result = 1;
    }
  }
  if (api.remove(env, graph) != 0) {
    std::printf("ormand_nn_delete failed\n");
    result = 1;
  }
  api.close(env);
  std::printf("graph deleted, environment closed\n");
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 4) {
    std::fprintf(stderr, "usage: %s <graph file> [dims, e.g. %s] [library]\n", argv[0], zp_tools::kDefaultDims);
    return 2;
  }
  std::vector<uint32_t> dims = zp_tools::parse_dims(argc > 2 ? argv[2] : zp_tools::kDefaultDims);
  if (dims.empty()) {
    std::fprintf(stderr, "dims: one to four numbers from 1 to 4096, separated by commas\n");
    return 2;
  }
  std::ifstream f(argv[1], std::ios::binary);
  std::vector<uint8_t> blob((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (!f.good() && !f.eof()) {
    std::fprintf(stderr, "cannot read %s\n", argv[1]);
    return 1;
  }
  const std::string path = argc > 3 ? argv[3] : ZP_SKEL_PATH;
  void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    std::fprintf(stderr, "cannot load %s: %s\n", path.c_str(), dlerror());
    return 1;
  }
  Api api;
  bool ok = resolve(lib, "ormand_nn_open", api.open) && resolve(lib, "ormand_nn_close", api.close) &&
            resolve(lib, "ormand_nn_version", api.version) &&
            resolve(lib, "ormand_nn_set_log_callback", api.set_log_callback) &&
            resolve(lib, "ormand_nn_set_log_level", api.set_log_level) &&
            resolve(lib, "ormand_nn_deserialize_graph", api.deserialize_graph) &&
            resolve(lib, "ormand_nn_get_id_from_graph", api.get_id_from_graph) &&
            resolve(lib, "ormand_nn_execute", api.execute) && resolve(lib, "ormand_nn_delete", api.remove);
  if (!ok) return 1;
  int32_t version = 0;
  api.version(0, &version);
  std::printf("loaded %s (graph interface version %d)\n", path.c_str(), version);
  std::printf("graph file %s: %zu bytes\n", argv[1], blob.size());
  // The remote-call road: the framework finds the skeleton's entry and
  // interface data; open hands out the connection's handle, close ends it.
  zp_test::SkelClient skel;
  if (skel.load(path) != 0 || !skel.uri()) {
    std::fprintf(stderr, "no remote-call skeleton in %s\n", path.c_str());
    return 1;
  }
  uint64_t handle = ~0ull;
  if (skel.open(skel.uri(), &handle) != 0) {
    std::fprintf(stderr, "remote-call open failed\n");
    return 1;
  }
  std::printf("remote-call skeleton %s (interface version %u) opened: handle %llu\n", skel.uri(), skel.version(),
              static_cast<unsigned long long>(handle));
  api.set_log_callback(&print_log);
  api.set_log_level(0, 0);
  int result = run(api, blob, dims);
  if (skel.close(handle) != 0) {
    std::fprintf(stderr, "remote-call close failed\n");
    result = 1;
  } else {
    std::printf("remote-call skeleton closed\n");
  }
  std::printf("%s\n", result == 0 ? "PASS: every output matches the reference" : "FAIL");
  // The library stays loaded to the end, as in a host process.
  return result;
}
