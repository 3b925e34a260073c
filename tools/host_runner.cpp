// Host runner of the main job: runs a context binary on the library the way a
// host does. Before anything is sent it reads the op class keys of every
// graph in the binary and asks the library for each (ormand_nn_query_op); a
// graph with signatures the library lacks is reported and not loaded. Then,
// through the remote-call skeleton only: open, the context loaded by message
// 15, warm-up and timed executions through method 7 on shared buffers, the
// context freed by message 2, close. It prints the outputs, the timing and,
// when asked, the per-op profile of the execute profile record. On the sample
// it also checks every output bit for bit against its own reference; on a
// sample network, against the network's float reference (network_check.h).
//
//   zp_host_runner [--graph PATH] [--num_runs N] [--warmup_runs N]
//                  [--enable_op_profiling] [--help]
//
// Exits 0 when everything ran (and, on the samples, matched), else non-zero.
#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "ormand_nn.h"
#include "tests/support/sample_pipeline.h"
#include "tools/host_run.h"
#include "tools/network_check.h"
#include "tools/sample_context.h"
#include "tools/sample_dims.h"

namespace {

using zp_tools::GraphInfo;
using zp_tools::TensorInfo;

constexpr uint64_t kContextId = 1;

struct Options {
  std::string graph = ZP_SAMPLE_PATH;
  long runs = 50;
  long warmups = 1;
  bool profiling = false;
};

void usage(FILE* to, const char* self) {
  std::fprintf(to,
               "usage: %s [--graph PATH] [--num_runs N] [--warmup_runs N] [--enable_op_profiling] [--help]\n"
               "  --graph PATH           the context binary (default %s)\n"
               "  --num_runs N           timed executions, at least 1 (default 50)\n"
               "  --warmup_runs N        untimed executions first (default 1)\n"
               "  --enable_op_profiling  the per-op profile of the detailed level\n"
               "  --help                 this text\n",
               self, ZP_SAMPLE_PATH);
}

bool number(const char* text, long least, long& out) {
  if (!text || !*text) return false;
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(text, &end, 10);
  if (*end != '\0' || errno != 0 || v < least || v > 1000000) return false;
  out = v;
  return true;
}

// 0: run; 1: usage error; 2: help.
int parse(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    if (a == "--help") return 2;
    if (a == "--enable_op_profiling") {
      o.profiling = true;
    } else if (a == "--graph" && value) {
      o.graph = value;
      ++i;
    } else if (a == "--num_runs" && number(value, 1, o.runs)) {
      ++i;
    } else if (a == "--warmup_runs" && number(value, 0, o.warmups)) {
      ++i;
    } else {
      return 1;
    }
  }
  return 0;
}

std::string dimsText(const TensorInfo& t) { return zp_tools::dims_text(t.dims, t.rank); }

// The sample: one graph of the sample's name with its op classes and two
// float32 inputs and outputs of one shape.
bool isSample(const std::vector<GraphInfo>& graphs, const std::vector<std::string>& keys) {
  if (graphs.size() != 1) return false;
  const GraphInfo& g = graphs[0];
  if (g.name != zp_tools::kSampleGraphName || keys != zp_test::sample_pipeline_signatures()) return false;
  if (g.inputs.size() != 2 || g.outputs.size() != 2) return false;
  for (const auto* list : {&g.inputs, &g.outputs})
    for (const TensorInfo& t : *list)
      if (t.dataType != 0x0232 || dimsText(t) != dimsText(g.inputs[0])) return false;
  return true;
}

double percentile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  if (v.size() % 2 == 1 || q != 0.5) return v[static_cast<size_t>(q * (v.size() - 1))];
  return (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

void printOutput(size_t index, const TensorInfo& t, const uint8_t* data) {
  std::printf("  %zu %s: dims %s, %s", index, t.name.empty() ? "-" : t.name.c_str(), dimsText(t).c_str(),
              zp_tools::dataTypeName(t.dataType));
  const uint64_t n = t.elements();
  if (t.dataType != 0x0232 || n == 0) {
    std::printf(", %" PRIu64 " bytes\n", t.bytes());
    return;
  }
  const float* f = reinterpret_cast<const float*>(data);
  float lo = f[0], hi = f[0];
  double sum = 0;
  for (uint64_t i = 0; i < n; ++i) {
    lo = std::min(lo, f[i]);
    hi = std::max(hi, f[i]);
    sum += f[i];
  }
  std::printf(", min %g, max %g, mean %g, first", static_cast<double>(lo), static_cast<double>(hi), sum / double(n));
  for (uint64_t i = 0; i < std::min<uint64_t>(n, 6); ++i) std::printf(" %g", static_cast<double>(f[i]));
  std::printf("\n");
}

void printProfile(const GraphInfo& g, const zp_tools::ExecuteProfile& p) {
  std::printf("per-op profile:\n");
  std::vector<zp_tools::OpProfileRow> rows = p.ops;
  std::stable_sort(rows.begin(), rows.end(), [](auto& a, auto& b) { return a.value > b.value; });
  const char* unit = p.backend == 1 ? "cycles" : "us";
  uint64_t sum = 0;
  std::printf("  %-10s %-14s %12s %-6s %7s\n", "op id", "name", "value", "unit", "share");
  for (const auto& r : rows) {
    sum += r.value;
    const auto name = g.opNames.find(static_cast<uint32_t>(r.opId));
    const double share = p.total ? 100.0 * double(r.value) / double(p.total) : 0.0;
    std::printf("  0x%-8" PRIx64 " %-14s %12" PRIu64 " %-6s %6.1f%%\n", r.opId,
                name == g.opNames.end() ? "-" : name->second.c_str(), r.value, unit, share);
  }
  std::printf("  %zu ops, sum %" PRIu64 " %s; execute total (event 3003) %" PRIu64 " cycles\n", rows.size(), sum, unit,
              p.total);
}

// Runs one loaded graph; false on a failed execution or (on the sample) a
// mismatch.
bool runGraph(zp_tools::HostSession& s, const GraphInfo& g, const Options& o, bool sample) {
  if (uint32_t rc = s.prepare(g, o.profiling ? 2 : 0)) {
    std::printf("graph %s: the shared buffers could not be mapped: %u\n", g.name.c_str(), rc);
    return false;
  }
  // Inputs on the 1/16 grid (float32) or counting bytes (other types).
  std::vector<std::vector<int32_t>> steps(g.inputs.size());
  for (size_t i = 0; i < g.inputs.size(); ++i) {
    const TensorInfo& t = g.inputs[i];
    uint8_t* in = s.input(i);
    if (t.dataType == 0x0232) {
      steps[i] = zp_test::sample_input_steps(t.elements(), static_cast<uint32_t>(i + 1));
      float* f = reinterpret_cast<float*>(in);
      for (uint64_t k = 0; k < t.elements(); ++k) f[k] = zp_test::sample_step_value(steps[i][k]);
    } else {
      for (uint64_t k = 0; k < t.bytes(); ++k) in[k] = static_cast<uint8_t>(k * 7 + i);
    }
  }
  std::vector<float> y, z;
  if (sample) zp_test::sample_reference(steps[0], steps[1], y, z);
  // A sample network runs on its own input and is checked against its float reference.
  const std::unique_ptr<zp_tools::NetworkCheck> check = zp_tools::NetworkCheck::of(g);
  if (check && !check->fillInputs(s)) return false;

  for (long r = 0; r < o.warmups; ++r) {
    if (uint32_t rc = s.execute()) {
      std::printf("graph %s: warm-up execution %ld failed: status %u\n", g.name.c_str(), r + 1, rc);
      return false;
    }
  }
  std::vector<double> us;
  zp_tools::ExecuteProfile profile;
  long mismatches = 0;
  for (long r = 0; r < o.runs; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    const uint32_t rc = s.execute(o.profiling ? &profile : nullptr);
    const auto t1 = std::chrono::steady_clock::now();
    if (rc != 0) {
      std::printf("graph %s: execution %ld failed: status %u\n", g.name.c_str(), r + 1, rc);
      return false;
    }
    us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    if (check) check->observe(s);
    if (sample && (std::memcmp(s.output(0), y.data(), y.size() * 4) != 0 ||
                   std::memcmp(s.output(1), z.data(), z.size() * 4) != 0))
      ++mismatches;
  }
  std::printf("outputs:\n");
  for (size_t i = 0; i < g.outputs.size(); ++i) printOutput(i, g.outputs[i], s.output(i));
  if (sample) {
    if (mismatches == 0) {
      std::printf("  every output of every run matches the reference bit for bit (y = a + b, z = a - b through "
                  "16-bit codes)\n");
    } else {
      std::printf("  MISMATCH: %ld of %ld runs differ from the reference\n", mismatches, o.runs);
    }
  }
  const bool checked = !check || check->report(s);
  double sum = 0;
  for (double v : us) sum += v;
  std::printf("median time: %.1f us over %zu runs (min %.1f, max %.1f, mean %.1f us; each a method-7 round trip)\n",
              percentile(us, 0.5), us.size(), *std::min_element(us.begin(), us.end()),
              *std::max_element(us.begin(), us.end()), sum / double(us.size()));
  if (o.profiling) printProfile(g, profile);
  return mismatches == 0 && checked;
}

}  // namespace

static int runMain(int argc, char** argv) {
  Options o;
  switch (parse(argc, argv, o)) {
    case 2:
      usage(stdout, argv[0]);
      return 0;
    case 1:
      usage(stderr, argv[0]);
      return 2;
  }
  std::ifstream f(o.graph, std::ios::binary);
  if (!f) {
    std::printf("cannot read %s\n", o.graph.c_str());
    return 1;
  }
  const std::vector<uint8_t> binary((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::printf("context binary %s: %zu bytes\n", o.graph.c_str(), binary.size());
  std::vector<GraphInfo> graphs;
  std::string why;
  if (!zp_tools::readContextBinary(binary, graphs, why))
    std::printf("  its graphs cannot be read here (%s): it goes to the library as it is\n", why.c_str());
  for (const GraphInfo& g : graphs) {
    std::printf("  graph %s (id %" PRIu64 "): %zu inputs, %zu outputs, %zu op names\n", g.name.c_str(), g.id,
                g.inputs.size(), g.outputs.size(), g.opNames.size());
  }
  // Every size the runner maps and fills comes from the binary.
  if (!zp_tools::checkGraphSizes(graphs, why)) {
    std::printf("FAIL: %s; it is not loaded\n", why.c_str());
    return 1;
  }

  // The op classes of every graph, asked of the library before anything is sent.
  void* lib = dlopen(ZP_SKEL_PATH, RTLD_NOW | RTLD_LOCAL);
  auto query = lib ? reinterpret_cast<decltype(&ormand_nn_query_op)>(dlsym(lib, "ormand_nn_query_op")) : nullptr;
  if (!query) {
    std::printf("cannot find ormand_nn_query_op in %s\n", ZP_SKEL_PATH);
    return 1;
  }
  std::vector<std::string> unsupported, sampleKeys;
  for (const GraphInfo& g : graphs) {
    std::vector<std::string> keys;
    const int found = zp_tools::readOpClassKeys(g.pickle, g.pickleSize, keys);
    if (found <= 0) {
      std::printf("  graph %s: %s; its op classes are not checked here\n", g.name.c_str(),
                  found == 0 ? "no \"Co\" record" : "no readable \"Co\" record");
      continue;
    }
    if (&g == &graphs[0]) sampleKeys = keys;
    for (const std::string& k : keys) {
      uint32_t has = 0;
      if (query(0, k.c_str(), &has) != 0 || has == 0)
        if (std::find(unsupported.begin(), unsupported.end(), k) == unsupported.end()) unsupported.push_back(k);
    }
  }
  std::printf("unsupported op signatures:\n");
  if (unsupported.empty()) std::printf("  none\n");
  for (const std::string& k : unsupported) std::printf("  %s\n", k.c_str());
  if (!unsupported.empty()) {
    std::printf("FAIL: the library lacks op classes of the binary; it is not loaded\n");
    return 1;
  }
  const bool sample = isSample(graphs, sampleKeys);

  zp_tools::HostSession s;
  if (uint32_t rc = s.start(ZP_SKEL_PATH, why)) {
    std::printf("%s: %u\n", why.c_str(), rc);
    return 1;
  }
  std::printf("remote-call skeleton %s opened\n", s.uri());
  const uint32_t loaded = s.loadContext(binary, graphs, kContextId);
  if (loaded != 0) {
    std::printf("context load (message 15) failed: status %u\n", loaded);
    // The library goes on answering: the context's free is the next request.
    std::printf("context free (message 2): status %u\n", s.freeContext());
    s.stop();
    std::printf("FAIL\n");
    return 1;
  }
  std::printf("context loaded (message 15): %zu graph(s)%s\n", graphs.size(), sample ? ", the sample" : "");
  // A context whose graphs the runner cannot name runs nothing: no pass.
  bool ok = !graphs.empty();
  if (graphs.empty()) std::printf("no graph of the context can be run here\n");
  for (const GraphInfo& g : graphs) {
    std::printf("graph %s: %ld warm-up and %ld timed executions (method 7)%s\n", g.name.c_str(), o.warmups, o.runs,
                o.profiling ? ", detailed profile" : "");
    ok = runGraph(s, g, o, sample) && ok;
  }
  const uint32_t freed = s.freeContext();
  std::printf("context free (message 2): status %u\n", freed);
  s.stop();
  ok = ok && freed == 0;
  std::printf("%s\n", ok ? (sample ? "PASS: the sample ran end to end and matches its reference" : "PASS") : "FAIL");
  return ok ? 0 : 1;
}

int main(int argc, char** argv) {
  // Nothing the binary holds may end the runner without its report's verdict.
  try {
    return runMain(argc, argv);
  } catch (const std::exception& e) {
    std::printf("FAIL: %s\n", e.what());
  } catch (...) {
    std::printf("FAIL: an unknown exception\n");
  }
  return 1;
}
