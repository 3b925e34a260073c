// Provider initialization once the provider is initialized: what every flat
// message pays before its handler (one provider-mutex lock and a pointer
// test), with a std::mutex lock and unlock as the anchor.
#include <benchmark/benchmark.h>

#include <memory>
#include <mutex>

#include "backend/provider/pexil_provider.h"
#include "backend/provider/pexil_provider_internal.h"

namespace {

void BM_StdMutexLockUnlock(benchmark::State& state) {
  std::mutex m;
  for (auto _ : state) {
    m.lock();
    benchmark::ClobberMemory();
    m.unlock();
  }
}

void BM_InitializeInitialized(benchmark::State& state) {
  auto p = zelto::pexil::PexilSingletonProviderInternal::createDetached();
  if (zelto::pexil::PexilProvider::initialize(*p, {}) != 0) {
    state.SkipWithError("provider initialization failed");
    return;
  }
  const zelto::pexil::FinalCleanupFn none;
  for (auto _ : state) benchmark::DoNotOptimize(zelto::pexil::PexilProvider::initialize(*p, none));
  zelto::pexil::PexilProvider::terminate(*p);
}

BENCHMARK(BM_StdMutexLockUnlock);
BENCHMARK(BM_InitializeInitialized);

}  // namespace

BENCHMARK_MAIN();
