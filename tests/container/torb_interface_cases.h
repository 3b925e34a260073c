#pragma once
// The flat container interface's behaviour, written once over a table of its
// function pointers: the in-process tests fill it from the container library,
// the host tests from the built shared library loaded with dlopen.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "container/torb_interface.h"
#include "tests/container/archive_builder.h"

namespace torb_cases {

#define TORB_API_OPS(X)                                                                                        \
  X(createFromFile) X(createFromBuffer) X(free) X(getRecordHandle) X(getRecordHandlesByType)                    \
  X(getRecordHandleByPrefix) X(getChildRecordHandles) X(freeRecordHandle) X(isRecordHandleValid) X(getRecordType) \
  X(getRecordName) X(getRecordDataSize) X(getRecordData) X(freeRecordRange) X(getRecordNames) X(getNumRecords)   \
  X(hasRecordType) X(getStaticTensorWeights)

struct TorbApi {
#define TORB_API_MEMBER(op) decltype(&::ZeltoSystemTorb_##op) op = nullptr;
  TORB_API_OPS(TORB_API_MEMBER)
#undef TORB_API_MEMBER
};

constexpr uint64_t kBadHandle = 30000, kBadArgument = 30001, kNotOpened = 1002, kNoRecords = 30010;
constexpr int32_t kModel = 2, kModelParams = 3, kModelParamsBin = 4, kTopology = 14;

// A record large enough to hold whole pages, so a file container can free
// a range of it.
constexpr size_t kBigRecord = 5 * 4096 + 100;

inline std::vector<uint8_t> bytesOf(const std::string& s) { return {s.begin(), s.end()}; }

// Record names and contents of the sample container, in name order.
inline std::vector<container_test::Entry> sampleEntries() {
  using container_test::pattern;
  return {
      {"model", pattern(40, 1), 8},
      {"model.params", pattern(24, 2), 8},
      {"model.params.bin", pattern(kBigRecord, 3), 4096},
      {"model.v2", pattern(8, 4), 8},
      {"source.topology", pattern(5, 5), 8},
      {"source.topology7", pattern(6, 6), 8},
      {"torb.metadata",
       bytesOf(R"({"relations": [{"parentRecordName": "model",)"
               R"( "childRecordNames": ["model.params.bin", "model.params", "model.ghost"]}]})"),
       8},
  };
}

inline std::vector<uint8_t> sampleArchive() { return container_test::torbArchive(sampleEntries()).b; }
inline std::vector<uint8_t> emptyArchive() { return container_test::torbArchive({}).b; }

inline std::vector<uint8_t> contentOf(const std::string& name) {
  for (const auto& e : sampleEntries())
    if (e.name == name) return e.data;
  return {};
}

// One open sample container, from a file or from a buffer.
struct Opened {
  uint32_t handle = 0;
  std::vector<uint8_t> buffer;  // the buffer container's bytes
  bool fromFile = false;
};

// Opens the sample from a file in `dir` or from a buffer of its own.
inline void openSample(const TorbApi& api, bool fromFile, const container_test::TempDir& dir, Opened& c) {
  c.fromFile = fromFile;
  const std::vector<uint8_t> bytes = sampleArchive();
  if (fromFile) {
    ASSERT_EQ(api.createFromFile(0, dir.write("sample.torb", bytes).c_str(), &c.handle), 0u);
  } else {
    c.buffer = bytes;
    ASSERT_EQ(api.createFromBuffer(0, c.buffer.data(), c.buffer.size(), &c.handle), 0u);
  }
  ASSERT_NE(c.handle, 0u);
}

inline uint32_t handleOf(const TorbApi& api, uint32_t torb, const char* name) {
  uint32_t h = 0xDEAD;
  EXPECT_EQ(api.getRecordHandle(torb, name, &h), 0u) << name;
  return h;
}

inline std::vector<uint32_t> byType(const TorbApi& api, uint32_t torb, int32_t type, bool flag) {
  const uint32_t* a = nullptr;
  uint32_t n = 0;
  EXPECT_EQ(api.getRecordHandlesByType(torb, type, flag, &a, &n), 0u);
  return a ? std::vector<uint32_t>(a, a + n) : std::vector<uint32_t>{};
}

inline std::vector<uint32_t> children(const TorbApi& api, uint32_t parent) {
  const uint32_t* a = nullptr;
  uint32_t n = 0;
  EXPECT_EQ(api.getChildRecordHandles(parent, &a, &n), 0u);
  return a ? std::vector<uint32_t>(a, a + n) : std::vector<uint32_t>{};
}

inline std::string nameOf(const TorbApi& api, uint32_t record) {
  const char* p = nullptr;
  uint32_t n = 0;
  if (api.getRecordName(record, &p, &n) != 0) return "<none>";
  EXPECT_EQ(std::strlen(p), n);
  return std::string(p, n);
}

// Every operation given handle 0, then a non-zero handle nobody issued.
inline void refusesBadHandles(const TorbApi& api, uint32_t unknown) {
  const uint32_t* arr = nullptr;
  const char* const* names = nullptr;
  const char* text = nullptr;
  const void* data = nullptr;
  const char* tensor = "t";
  uint32_t u = 7;
  uint64_t s = 7;
  int32_t type = 7;
  bool b = true;
  for (const uint32_t h : {0u, unknown}) {
    SCOPED_TRACE(h);
    EXPECT_EQ(api.free(h), kBadHandle);
    EXPECT_EQ(api.getRecordHandle(h, "model", &u), kBadHandle);
    EXPECT_EQ(api.getRecordHandlesByType(h, kModel, false, &arr, &u), kBadHandle);
    EXPECT_EQ(api.getRecordHandleByPrefix(h, "v2", kModel, &u), kBadHandle);
    EXPECT_EQ(api.getChildRecordHandles(h, &arr, &u), kBadHandle);
    EXPECT_EQ(api.freeRecordHandle(h), kBadHandle);
    EXPECT_EQ(api.getRecordType(h, &type), kBadHandle);
    EXPECT_EQ(api.getRecordName(h, &text, &u), kBadHandle);
    EXPECT_EQ(api.getRecordDataSize(h, &s), kBadHandle);
    EXPECT_EQ(api.getRecordData(h, &data, &s), kBadHandle);
    EXPECT_EQ(api.freeRecordRange(h, 0, 1), kBadHandle);
    EXPECT_EQ(api.getRecordNames(h, &names, &u), kBadHandle);
    EXPECT_EQ(api.getNumRecords(h, &u), kBadHandle);
    EXPECT_EQ(api.hasRecordType(h, kModel, &b), kBadHandle);
    EXPECT_EQ(api.getStaticTensorWeights(h, nullptr, &tensor, 1, &data, &s), kBadHandle);
  }
  EXPECT_EQ(api.isRecordHandleValid(0, &b), kBadHandle);
  EXPECT_EQ(api.isRecordHandleValid(unknown, &b), 0u);
  EXPECT_FALSE(b);
  // Nothing was written by any refusal.
  EXPECT_EQ(u, 7u);
  EXPECT_EQ(s, 7u);
  EXPECT_EQ(type, 7);
  EXPECT_EQ(arr, nullptr);
}

// Null outputs and arguments on a live container and a live record handle.
inline void refusesNullOutputs(const TorbApi& api, uint32_t torb) {
  const uint32_t record = handleOf(api, torb, "model");
  const uint32_t* arr = nullptr;
  const char* const* names = nullptr;
  const char* text = nullptr;
  const void* data = nullptr;
  const char* tensor = "t";
  const char* nullTensor[] = {"t", nullptr};
  uint32_t u = 0;
  uint64_t s = 0;
  bool b = false;
  EXPECT_EQ(api.createFromFile(0, nullptr, &u), kBadArgument);
  EXPECT_EQ(api.createFromFile(0, "/nonexistent", nullptr), kBadArgument);
  EXPECT_EQ(api.createFromBuffer(0, nullptr, 0, nullptr), kBadArgument);
  EXPECT_EQ(api.getRecordHandle(torb, "model", nullptr), kBadArgument);
  EXPECT_EQ(api.getRecordHandle(torb, nullptr, &u), kBadArgument);
  EXPECT_EQ(api.getRecordHandlesByType(torb, kModel, false, nullptr, &u), kBadArgument);
  EXPECT_EQ(api.getRecordHandlesByType(torb, kModel, false, &arr, nullptr), kBadArgument);
  EXPECT_EQ(api.getRecordHandleByPrefix(torb, "v2", kModel, nullptr), kBadArgument);
  EXPECT_EQ(api.getRecordHandleByPrefix(torb, nullptr, kModel, &u), kBadArgument);
  EXPECT_EQ(api.getChildRecordHandles(record, nullptr, &u), kBadArgument);
  EXPECT_EQ(api.getChildRecordHandles(record, &arr, nullptr), kBadArgument);
  EXPECT_EQ(api.isRecordHandleValid(record, nullptr), kBadArgument);
  EXPECT_EQ(api.getRecordType(record, nullptr), kBadArgument);
  EXPECT_EQ(api.getRecordName(record, nullptr, &u), kBadArgument);
  EXPECT_EQ(api.getRecordName(record, &text, nullptr), kBadArgument);
  EXPECT_EQ(api.getRecordDataSize(record, nullptr), kBadArgument);
  EXPECT_EQ(api.getRecordData(record, nullptr, &s), kBadArgument);
  EXPECT_EQ(api.getRecordData(record, &data, nullptr), kBadArgument);
  EXPECT_EQ(api.freeRecordRange(record, 0, 0), kBadArgument);
  EXPECT_EQ(api.getRecordNames(torb, nullptr, &u), kBadArgument);
  EXPECT_EQ(api.getRecordNames(torb, &names, nullptr), kBadArgument);
  EXPECT_EQ(api.getNumRecords(torb, nullptr), kBadArgument);
  EXPECT_EQ(api.hasRecordType(torb, kModel, nullptr), kBadArgument);
  EXPECT_EQ(api.getStaticTensorWeights(torb, nullptr, nullptr, 1, &data, &s), kBadArgument);
  EXPECT_EQ(api.getStaticTensorWeights(torb, nullptr, &tensor, 0, &data, &s), kBadArgument);
  EXPECT_EQ(api.getStaticTensorWeights(torb, nullptr, &tensor, 1, nullptr, &s), kBadArgument);
  EXPECT_EQ(api.getStaticTensorWeights(torb, nullptr, &tensor, 1, &data, nullptr), kBadArgument);
  // A null entry in the list is found before anything is written.
  const void* addresses[2] = {&u, &u};
  uint64_t sizes[2] = {9, 9};
  EXPECT_EQ(api.getStaticTensorWeights(torb, nullptr, nullTensor, 2, addresses, sizes), kBadArgument);
  EXPECT_EQ(addresses[0], &u);
  EXPECT_EQ(sizes[0], 9u);
  EXPECT_EQ(api.isRecordHandleValid(record, &b), 0u);
  EXPECT_TRUE(b);
}

// The lookups, the data and the handle lifetimes on one open sample container.
inline void readsTheSample(const TorbApi& api, const Opened& c) {
  const uint32_t torb = c.handle;
  // An absent record: handle 0, status 0.
  uint32_t absent = 0xDEAD;
  EXPECT_EQ(api.getRecordHandle(torb, "no.such.record", &absent), 0u);
  EXPECT_EQ(absent, 0u);

  // One record reached four ways has one handle.
  const uint32_t params = handleOf(api, torb, "model.params");
  EXPECT_NE(params, 0u);
  EXPECT_EQ(handleOf(api, torb, "model.params"), params);
  uint32_t byPrefix = 0;
  EXPECT_EQ(api.getRecordHandleByPrefix(torb, "params", kModel, &byPrefix), 0u);
  EXPECT_EQ(byPrefix, params);
  EXPECT_EQ(byType(api, torb, kModelParams, false), std::vector<uint32_t>{params});
  const uint32_t model = handleOf(api, torb, "model");
  const std::vector<uint32_t> kids = children(api, model);
  ASSERT_EQ(kids.size(), 3u);
  EXPECT_EQ(kids[1], params);
  EXPECT_EQ(kids[0], handleOf(api, torb, "model.params.bin"));
  EXPECT_EQ(nameOf(api, kids[2]), "model.ghost");
  EXPECT_EQ(children(api, model), kids);
  EXPECT_TRUE(children(api, params).empty());  // no children: null array, count 0

  // Type, name, size and data of every record.
  int32_t type = 0;
  EXPECT_EQ(api.getRecordType(params, &type), 0u);
  EXPECT_EQ(type, kModelParams);  // by name
  EXPECT_EQ(api.getRecordType(model, &type), 0u);
  EXPECT_EQ(type, kModel);
  for (const auto& e : sampleEntries()) {
    const uint32_t h = handleOf(api, torb, e.name.c_str());
    EXPECT_EQ(nameOf(api, h), e.name);
    uint64_t size = 0;
    EXPECT_EQ(api.getRecordDataSize(h, &size), 0u);
    EXPECT_EQ(size, e.data.size());
    const void* data = nullptr;
    size = 0;
    ASSERT_EQ(api.getRecordData(h, &data, &size), 0u);
    ASSERT_EQ(size, e.data.size());
    EXPECT_EQ(std::memcmp(data, e.data.data(), size), 0) << e.name;
    if (!c.fromFile) {
      const auto* p = static_cast<const uint8_t*>(data);
      EXPECT_TRUE(p >= c.buffer.data() && p + size <= c.buffer.data() + c.buffer.size()) << e.name;
    }
  }
  // A child the metadata lists but the container lacks: 30001, outputs left.
  const void* data = &type;
  uint64_t size = 77;
  EXPECT_EQ(api.getRecordDataSize(kids[2], &size), kBadArgument);
  EXPECT_EQ(api.getRecordData(kids[2], &data, &size), kBadArgument);
  EXPECT_EQ(size, 77u);
  EXPECT_EQ(data, &type);

  // Names and count.
  const char* const* names = nullptr;
  uint32_t count = 0;
  ASSERT_EQ(api.getRecordNames(torb, &names, &count), 0u);
  ASSERT_EQ(count, sampleEntries().size());
  for (uint32_t i = 0; i < count; ++i) EXPECT_STREQ(names[i], sampleEntries()[i].name.c_str());
  count = 0;
  EXPECT_EQ(api.getNumRecords(torb, &count), 0u);
  EXPECT_EQ(count, sampleEntries().size());
  bool exists = false;
  EXPECT_EQ(api.hasRecordType(torb, kTopology, &exists), 0u);
  EXPECT_TRUE(exists);
  EXPECT_EQ(api.hasRecordType(torb, 7, &exists), 0u);
  EXPECT_FALSE(exists);
  EXPECT_EQ(byType(api, torb, 7, false), std::vector<uint32_t>{});

  // By prefix: an unknown type, or a name that is not there.
  uint32_t h = 0xDEAD;
  EXPECT_EQ(api.getRecordHandleByPrefix(torb, "params", 99, &h), kBadArgument);
  EXPECT_EQ(api.getRecordHandleByPrefix(torb, "v3", kModel, &h), kBadArgument);
  EXPECT_EQ(h, 0xDEADu);

  // Static weights: one address and size per name; this reader resolves
  // none, so both are 0, status 0.
  const char* tensors[] = {"w0", "w1"};
  const void* addresses[2] = {&h, &h};
  uint64_t sizes[2] = {5, 5};
  EXPECT_EQ(api.getStaticTensorWeights(torb, nullptr, tensors, 2, addresses, sizes), 0u);
  EXPECT_EQ(addresses[0], nullptr);
  EXPECT_EQ(addresses[1], nullptr);
  EXPECT_EQ(sizes[0], 0u);
  EXPECT_EQ(sizes[1], 0u);
}

// Array lifetimes per (type, flag) and stale values after a free.
inline void keepsArraysAndRetiresFreedHandles(const TorbApi& api, uint32_t torb) {
  const uint32_t* plain = nullptr;
  const uint32_t* cached = nullptr;
  uint32_t nPlain = 0, nCached = 0;
  ASSERT_EQ(api.getRecordHandlesByType(torb, kTopology, false, &plain, &nPlain), 0u);
  ASSERT_EQ(nPlain, 2u);
  const std::vector<uint32_t> first(plain, plain + nPlain);
  EXPECT_EQ(nameOf(api, first[0]), "source.topology");
  EXPECT_EQ(nameOf(api, first[1]), "source.topology7");
  int32_t type = 0;
  EXPECT_EQ(api.getRecordType(first[1], &type), 0u);
  EXPECT_EQ(type, kTopology);  // the type asked for
  // Another pair gets its own array; the first stays as it was.
  ASSERT_EQ(api.getRecordHandlesByType(torb, kTopology, true, &cached, &nCached), 0u);
  EXPECT_NE(cached, plain);
  EXPECT_EQ(std::vector<uint32_t>(cached, cached + nCached), first);
  EXPECT_EQ(std::vector<uint32_t>(plain, plain + nPlain), first);

  // Free the record handles both arrays still hold: they are dead, and no
  // later record handle takes their values, however memory is reused.
  for (const uint32_t h : first) EXPECT_EQ(api.freeRecordHandle(h), 0u);
  EXPECT_EQ(api.freeRecordHandle(first[0]), kBadHandle);
  for (int round = 0; round < 64; ++round) {
    for (const auto& e : sampleEntries()) {
      const uint32_t fresh = handleOf(api, torb, e.name.c_str());
      EXPECT_NE(fresh, 0u);
      EXPECT_NE(fresh, first[0]);
      EXPECT_NE(fresh, first[1]);
      EXPECT_EQ(nameOf(api, fresh), e.name);
      EXPECT_EQ(api.freeRecordHandle(fresh), 0u);
    }
    for (const uint32_t stale : first) {
      bool valid = true;
      EXPECT_EQ(api.isRecordHandleValid(stale, &valid), 0u);
      EXPECT_FALSE(valid);
      EXPECT_EQ(api.getRecordType(stale, &type), kBadHandle);
    }
  }
  // The same holds for child arrays.
  const uint32_t model = handleOf(api, torb, "model");
  const std::vector<uint32_t> kids = children(api, model);
  ASSERT_EQ(kids.size(), 3u);
  EXPECT_EQ(api.freeRecordHandle(kids[1]), 0u);
  for (int round = 0; round < 64; ++round) {
    for (const auto& e : sampleEntries()) {
      const uint32_t fresh = handleOf(api, torb, e.name.c_str());
      EXPECT_NE(fresh, kids[1]);
      if (fresh != model && fresh != kids[0] && fresh != kids[2]) {
        EXPECT_EQ(api.freeRecordHandle(fresh), 0u);
      }
    }
    uint64_t size = 0;
    EXPECT_EQ(api.getRecordDataSize(kids[1], &size), kBadHandle);
  }
}

// Free: every record handle reached through the container dies with it.
inline void freeRetiresEverything(const TorbApi& api, uint32_t torb) {
  const std::vector<uint32_t> topo = byType(api, torb, kTopology, false);
  const uint32_t model = handleOf(api, torb, "model");
  const std::vector<uint32_t> kids = children(api, model);
  ASSERT_EQ(api.free(torb), 0u);
  EXPECT_EQ(api.free(torb), kBadHandle);
  uint32_t u = 0;
  EXPECT_EQ(api.getNumRecords(torb, &u), kBadHandle);
  std::vector<uint32_t> all = topo;
  all.insert(all.end(), kids.begin(), kids.end());
  all.push_back(model);
  for (const uint32_t h : all) {
    bool valid = true;
    EXPECT_EQ(api.isRecordHandleValid(h, &valid), 0u);
    EXPECT_FALSE(valid);
    EXPECT_EQ(api.freeRecordHandle(h), kBadHandle);
    uint64_t s = 0;
    EXPECT_EQ(api.getRecordDataSize(h, &s), kBadHandle);
  }
}

// An empty container and containers that do not open.
inline void emptyAndUnreadable(const TorbApi& api, const container_test::TempDir& dir) {
  const std::vector<uint8_t> empty = emptyArchive();
  uint32_t torb = 0;
  ASSERT_EQ(api.createFromBuffer(0, empty.data(), empty.size(), &torb), 0u);
  const char* const* names = reinterpret_cast<const char* const*>(&torb);
  uint32_t count = 99;
  EXPECT_EQ(api.getRecordNames(torb, &names, &count), kNoRecords);
  EXPECT_EQ(api.getNumRecords(torb, &count), kNoRecords);
  EXPECT_EQ(count, 99u);
  EXPECT_EQ(names, reinterpret_cast<const char* const*>(&torb));
  uint32_t h = 0xDEAD;
  EXPECT_EQ(api.getRecordHandle(torb, "model", &h), 0u);
  EXPECT_EQ(h, 0u);
  EXPECT_EQ(api.free(torb), 0u);
  // No bytes at all are a container without records too.
  ASSERT_EQ(api.createFromBuffer(0, nullptr, 0, &torb), 0u);
  EXPECT_EQ(api.getNumRecords(torb, &count), kNoRecords);
  EXPECT_EQ(api.free(torb), 0u);

  const std::vector<uint8_t> sample = sampleArchive();
  const std::vector<uint8_t> truncated(sample.begin(), sample.begin() + static_cast<long>(sample.size() / 2));
  const std::string garbage = dir.write("garbage.torb", bytesOf("not a container at all"));
  const std::string cut = dir.write("cut.torb", truncated);
  for (const std::string& path : {dir.file("missing.torb"), garbage, cut, dir.path}) {
    uint32_t out = 0xDEAD;
    EXPECT_EQ(api.createFromFile(0, path.c_str(), &out), kNotOpened) << path;
    EXPECT_EQ(out, 0xDEADu);
  }
  for (const size_t n : {size_t{1}, size_t{21}, truncated.size(), sample.size() - 1}) {
    uint32_t out = 0xDEAD;
    EXPECT_EQ(api.createFromBuffer(0, sample.data(), n, &out), kNotOpened) << n;
    EXPECT_EQ(out, 0xDEADu);
  }
  uint32_t out = 0xDEAD;
  EXPECT_EQ(api.createFromBuffer(0, nullptr, sample.size(), &out), kNotOpened);
  EXPECT_EQ(api.createFromBuffer(0, sample.data(), uint64_t{1} << 32, &out), kNotOpened);
  EXPECT_EQ(out, 0xDEADu);
}

// Freeing a byte range: every range inside the record answers 0, whether it
// released whole pages (a file container) or had nothing to release (a
// buffer, or a range inside one page); only a range past the record's end,
// one that overflows, or an empty one is refused.
inline void freesRanges(const TorbApi& api, const Opened& c) {
  const uint32_t big = handleOf(api, c.handle, "model.params.bin");
  const uint32_t small = handleOf(api, c.handle, "model");
  EXPECT_EQ(api.freeRecordRange(big, 0, 0), kBadArgument);
  EXPECT_EQ(api.freeRecordRange(big, 1, kBigRecord), kBadArgument);
  EXPECT_EQ(api.freeRecordRange(big, kBigRecord, 1), kBadArgument);
  EXPECT_EQ(api.freeRecordRange(big, UINT64_MAX, 2), kBadArgument);
  EXPECT_EQ(api.freeRecordRange(big, 2, UINT64_MAX - 1), kBadArgument);
  EXPECT_EQ(api.freeRecordRange(small, 0, 41), kBadArgument);
  EXPECT_EQ(api.freeRecordRange(big, 0, kBigRecord), 0u);
  EXPECT_EQ(api.freeRecordRange(big, 4096, kBigRecord - 4096), 0u);
  EXPECT_EQ(api.freeRecordRange(big, 1, 10), 0u);  // no whole page inside
  EXPECT_EQ(api.freeRecordRange(big, kBigRecord - 1, 1), 0u);
  EXPECT_EQ(api.freeRecordRange(small, 0, 40), 0u);
}

}  // namespace torb_cases

// The table over one fixture whose parameter says file (true) or buffer, with
// members `api` and `c` (the open sample); a test that frees it sets c.handle to 0.
#define TORB_CASE_TESTS(Fixture)                                                                               \
  TEST_P(Fixture, RefusesBadHandles) { torb_cases::refusesBadHandles(api, 0x12345679u); }                      \
  TEST_P(Fixture, RefusesNullOutputs) { torb_cases::refusesNullOutputs(api, c.handle); }                        \
  TEST_P(Fixture, ReadsRecordsByNameTypePrefixAndChild) { torb_cases::readsTheSample(api, c); }                 \
  TEST_P(Fixture, KeepsArraysPerPairAndRetiresFreedHandles) {                                                  \
    torb_cases::keepsArraysAndRetiresFreedHandles(api, c.handle);                                              \
  }                                                                                                            \
  TEST_P(Fixture, FreesRanges) { torb_cases::freesRanges(api, c); }                                             \
  TEST_P(Fixture, FreeRetiresEveryHandle) {                                                                    \
    torb_cases::freeRetiresEverything(api, c.handle);                                                          \
    c.handle = 0;                                                                                              \
  }                                                                                                            \
  INSTANTIATE_TEST_SUITE_P(FileAndBuffer, Fixture, ::testing::Values(true, false),                             \
                           [](const auto& info) { return info.param ? "File" : "Buffer"; })
