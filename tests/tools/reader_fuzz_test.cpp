// The library's outside readers fuzzed the way a host reaches them, through
// the remote-call stand-in: flat messages of every type the dispatcher knows
// (method 4), the main job's context binary (message 15), execute requests
// (method 7) and graph patches (message 47). Inputs are mutated with boundary
// values (0, 1, 2^31, 2^32 - 1, 2^62), neighbours, flipped bits, dropped and
// repeated words and cuts. Every mutated input gets an answer, whatever its
// status; after each one a good request runs on a context loaded before the
// fuzzing and its outputs are compared bit for bit with the sample's integer
// reference, so nothing the readers refused was lost or half changed. The
// sanitizer build checks that no read or write leaves its buffer.
//
// Seed and iteration count: ZP_FUZZ_SEED, ZP_FUZZ_ITERATIONS (graph_fuzz.h);
// a failure names its iteration.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "platform/dspqueue_host.h"
#include "tests/support/flat_writer.h"
#include "tests/support/fuzz_limits.h"
#include "tests/support/graph_fuzz.h"
#include "tests/support/graph_writer.h"
#include "tests/support/sample_pipeline.h"
#include "tests/tools/async_packets.h"
#include "tools/host_run.h"
#include "tools/sample_context.h"

namespace reader_fuzz_test {
namespace {

using zp_test::FlatWriter;
using zp_tools::GraphInfo;
using zp_tools::HostSession;

const std::vector<uint32_t> kDims = {1, 4, 4, 32};
constexpr uint32_t kElements = 4 * 4 * 32;
// Context ids no boundary value or small neighbour of one names.
constexpr uint64_t kGoodContext = 0x51A7E, kFuzzContext = 0x6F1D3, kPatchContext = 0x7A7C5;

std::vector<GraphInfo> graphsOf(const std::vector<uint8_t>& binary) {
  std::vector<GraphInfo> graphs;
  std::string why;
  EXPECT_TRUE(zp_tools::readContextBinary(binary, graphs, why)) << why;
  return graphs;
}

// The graphs of `from` moved onto `to` (a mutated copy): each pickle at the
// same offset, cut to the bytes `to` still has.
std::vector<GraphInfo> moved(const std::vector<GraphInfo>& graphs, const std::vector<uint8_t>& from,
                             const std::vector<uint8_t>& to) {
  std::vector<GraphInfo> out = graphs;
  for (GraphInfo& g : out) {
    const uint64_t at = static_cast<uint64_t>(g.pickle - from.data());
    g.pickle = to.data() + std::min<uint64_t>(at, to.size());
    g.pickleSize = at >= to.size() ? 0 : std::min<uint64_t>(g.pickleSize, to.size() - at);
  }
  return out;
}

// Words 2 to the end of a flat message mutated; the header's type stays. Its
// length word then says the new size, except in one message of eight, where
// it says a boundary value or one more or less than the size.
std::vector<uint8_t> mutatePayload(const std::vector<uint8_t>& msg, std::mt19937& rng) {
  const std::vector<uint8_t> payload =
      zp_test::mutate_graph(std::vector<uint8_t>(msg.begin() + 8, msg.end()), {}, rng);
  std::vector<uint8_t> m(8 + payload.size());
  std::memcpy(m.data(), msg.data(), 8);
  if (!payload.empty()) std::memcpy(m.data() + 8, payload.data(), payload.size());
  uint32_t n = static_cast<uint32_t>(m.size());
  if (rng() % 8 == 0) {
    const size_t pick = rng() % (std::size(zp_test::kBoundaryValues) + 2);
    n = pick < std::size(zp_test::kBoundaryValues) ? static_cast<uint32_t>(zp_test::kBoundaryValues[pick])
                                                   : n + (pick % 2 ? 1u : 0xFFFFFFFFu);
  }
  std::memcpy(m.data(), &n, 4);
  return m;
}

class ReaderFuzz : public testing::Test {
 protected:
  void SetUp() override {
    binary = zp_tools::write_sample_context(kDims);
    graphs = graphsOf(binary);
    ASSERT_FALSE(graphs.empty());
    std::string why;
    ASSERT_EQ(good.start(ZP_SKEL_PATH, why), 0u) << why;
    ASSERT_EQ(fuzz.start(ZP_SKEL_PATH, why), 0u) << why;
    quiet();
    ASSERT_EQ(good.loadContext(binary, graphs, kGoodContext), 0u);
    ASSERT_EQ(good.prepare(graphs[0], 0), 0u);
    ASSERT_TRUE(goodRequest(0));
  }
  void TearDown() override {
    EXPECT_EQ(good.freeContext(), 0u);
    good.stop();
    fuzz.stop();
  }

  // Errors only: mutated messages make the library log a lot.
  void quiet() { fuzz.run(FlatWriter(17).u32(1).u64(0).bytes()); }

  // One execution of the good context on inputs from `seed`, its outputs
  // against the integer reference.
  testing::AssertionResult goodRequest(uint64_t seed) {
    const std::vector<int32_t> a = zp_test::sample_input_steps(kElements, static_cast<uint32_t>(seed));
    const std::vector<int32_t> b = zp_test::sample_input_steps(kElements, static_cast<uint32_t>(seed) + 7777);
    for (size_t i = 0; i < 2; ++i) {
      float* f = reinterpret_cast<float*>(good.input(i));
      for (uint32_t k = 0; k < kElements; ++k) f[k] = zp_test::sample_step_value((i == 0 ? a : b)[k]);
    }
    std::vector<float> y, z;
    zp_test::sample_reference(a, b, y, z);
    const uint32_t status = good.execute();
    if (status != 0) return testing::AssertionFailure() << "the good request answered " << status;
    if (std::memcmp(good.output(0), y.data(), y.size() * 4) != 0 ||
        std::memcmp(good.output(1), z.data(), z.size() * 4) != 0)
      return testing::AssertionFailure() << "the good request's outputs differ from the reference";
    return testing::AssertionSuccess();
  }

  std::vector<uint8_t> binary;
  std::vector<GraphInfo> graphs;
  HostSession good, fuzz;
};

// Message 15 with the main job's context binaries mutated (their blob
// schema, tables and the graph's pickle): the add sample, the classifier and
// the transformer, so that convolutions, pooling, normalization and
// activations inside loaded graphs are reached. A binary that loads is run
// once on the buffers its seed's graph asks for, then freed. A load or a run
// that takes longer than the time limit, or that asks for more than 256 MiB
// at once, is a finding (fuzz_limits.h).
TEST_F(ReaderFuzz, ContextBinaries) {
  const zp_test::FuzzPlan plan = zp_test::fuzz_plan(11401, 420);
  std::mt19937 rng(plan.seed);
  struct Seed {
    const char* name;
    std::vector<uint8_t> binary;
    std::vector<GraphInfo> graphs;
    std::vector<size_t> fields;
    uint64_t iterations;
  };
  std::vector<Seed> seeds;
  seeds.push_back({"add", binary, graphs, {}, plan.scaled(300)});
  for (const char* model : {"cnn", "transformer"}) {
    std::vector<size_t> pickleFields;
    Seed s{model, zp_tools::write_network_context(model, {}, nullptr, &pickleFields), {}, {}, plan.scaled(60)};
    ASSERT_FALSE(s.binary.empty()) << model;
    s.graphs = graphsOf(s.binary);
    ASSERT_FALSE(s.graphs.empty()) << model;
    // Half the edits aim at the pickle's field words (shapes, block
    // references, pool records, counts), which in a binary of tens of
    // thousands of words a random edit seldom meets.
    const size_t at = static_cast<size_t>(s.graphs[0].pickle - s.binary.data());
    ASSERT_EQ(at % 4, 0u) << model;
    ASSERT_FALSE(pickleFields.empty()) << model;
    for (size_t f : pickleFields) s.fields.push_back(at / 4 + f);
    seeds.push_back(std::move(s));
  }
  // Half the add sample's edits aim at its graph's pool records (VTCM {4096,
  // 2048, 1}, DDR {size, 256, 0}): their sizes, alignments and class words.
  for (size_t at = 0; at + 24 <= binary.size(); at += 4) {
    uint32_t w[6];
    std::memcpy(w, binary.data() + at, 24);
    if (w[0] == 4096 && w[1] == 2048 && w[2] == 1 && w[4] == 256 && w[5] == 0) {
      for (size_t k = 0; k < 6; ++k) seeds[0].fields.push_back(at / 4 + k);
      break;
    }
  }
  ASSERT_EQ(seeds[0].fields.size(), 6u) << "the pool records were found";
  std::map<uint32_t, int> answers;
  uint64_t ran = 0;
  const std::vector<uint8_t> heap(256, 0x5A);
  for (const Seed& s : seeds) {
    for (uint64_t i = 0; i < s.iterations; ++i) {
      SCOPED_TRACE(testing::Message() << s.name << ", seed " << plan.seed << ", iteration " << i);
      // Every sixth input keeps the binary and damages message 15 around it:
      // its length and count words (the blob's, each pickle's, the records'
      // after them) and, in every third of those, a weight address. The
      // context and graph ids stay, so that a load is freed.
      const bool message = i % 6 == 5;
      const std::vector<uint8_t> m = message ? s.binary : zp_test::mutate_graph(s.binary, s.fields, rng);
      auto edit = [&](std::vector<uint8_t>& msg, const HostSession::LoadWords& words) {
        const std::vector<uint8_t> base = msg;
        msg = zp_test::mutate_graph(msg, words.lengths, rng);
        for (size_t w : words.ids)
          if (4 * w + 4 <= msg.size()) std::memcpy(&msg[4 * w], &base[4 * w], 4);
        zp_test::keep_addresses(msg, base, words.addresses, i / 6, rng, heap.data());
      };
      zp_test::FuzzInput load;
      const uint32_t status = message ? fuzz.loadContext(m, s.graphs, kFuzzContext, edit)
                                      : fuzz.loadContext(m, moved(s.graphs, s.binary, m), kFuzzContext);
      ++answers[status];
      ASSERT_TRUE(load.within("the load"));
      if (status == 0) {
        if (fuzz.prepare(s.graphs[0], 0) == 0) {
          zp_test::FuzzInput run;
          fuzz.execute();
          ++ran;
          ASSERT_TRUE(run.within("the run"));
        }
        ASSERT_EQ(fuzz.freeContext(), 0u);
      }
      ASSERT_TRUE(goodRequest(i + 1));
    }
  }
  std::printf("ContextBinaries: %llu of the mutated binaries loaded and ran\n", static_cast<unsigned long long>(ran));
  EXPECT_GT(answers.size(), 1u) << "both loads and refusals";
  EXPECT_TRUE(std::all_of(heap.begin(), heap.end(), [](uint8_t b) { return b == 0x5A; }));
}

// Method 7 with the execute request's words mutated. The data addresses of
// the tensor records keep their values, except in every third request, where
// one of them takes a boundary value, an address nothing maps or its own
// moved across its mapping's start or end (refused unless it still lies in a
// buffer mapped here). The readers of the
// request's other counts, ids, kinds, ranks, dims, lengths and its batch
// sequence count (sequence k runs k lengths past each buffer) are under test;
// half the edits aim at those words. Every fourth request also gives one of
// the method's buffer lengths a boundary value or a neighbour of its own.
TEST_F(ReaderFuzz, ExecuteRequests) {
  const zp_test::FuzzPlan plan = zp_test::fuzz_plan(11407, 1000);
  std::mt19937 rng(plan.seed);
  const zp_tools::SharedBuffer& req = good.requestBuffer();
  const std::vector<uint8_t> original(req.host, req.host + req.size);
  // The core and descriptor counts (words 0, 2), the record form (10), the
  // VTCM time-out (12), the sequence count (14, 15) and the record count
  // (26); the 88-byte tensor records start after the header (16), the
  // execute record (88) and that count (8): word 16 of each is its address,
  // words 0, 1, 6 to 13, 14, 18, 19, 20 its kind, placement, dims, rank,
  // length, valid length and data type.
  std::vector<size_t> keptWords, fields = {0, 2, 10, 12, 14, 15, 26};
  for (size_t at = 16 + 88 + 8; at + 88 <= original.size(); at += 88) {
    keptWords.push_back((at + 64) / 4);
    for (size_t w : {0, 1, 6, 7, 8, 9, 10, 11, 12, 13, 14, 18, 19, 20}) fields.push_back(at / 4 + w);
  }
  const std::vector<uint64_t> words = good.executeWords();
  std::map<uint32_t, int> answers;
  for (uint64_t i = 0; i < plan.iterations; ++i) {
    std::vector<uint8_t> m = zp_test::mutate_graph(original, fields, rng);
    m.resize(original.size(), 0);  // the shared buffer keeps its size; a cut leaves zeros
    for (size_t w : keptWords) std::memcpy(&m[4 * w], &original[4 * w], 4);
    if (i % 3 == 1 && !keptWords.empty()) {
      // A record's data address: a boundary value, an address nothing maps,
      // or its own moved so the data runs across its mapping's start or end.
      const size_t w = keptWords[rng() % keptWords.size()];
      uint32_t address;
      std::memcpy(&address, &original[4 * w], 4);
      const uint32_t moved[] = {0xDEAD0000u, address + 8, address - 8, address + kElements * 4 - 1,
                                address + kElements * 4};
      const size_t pick = rng() % (std::size(zp_test::kBoundaryValues) + std::size(moved));
      address = pick < std::size(zp_test::kBoundaryValues) ? uint32_t(zp_test::kBoundaryValues[pick])
                                                          : moved[pick - std::size(zp_test::kBoundaryValues)];
      std::memcpy(&m[4 * w], &address, 4);
    }
    std::memcpy(req.host, m.data(), m.size());
    if (i % 4 == 3) {
      std::vector<uint64_t> w = words;
      uint64_t& length = w[2 + 2 * (rng() % 3)];
      const size_t pick = rng() % (std::size(zp_test::kBoundaryValues) + 2);
      length = pick < std::size(zp_test::kBoundaryValues) ? zp_test::kBoundaryValues[pick]
                                                           : length + (pick % 2 ? 1 : ~uint64_t{0});
      ++answers[good.executeWith(w)];
    } else {
      ++answers[good.execute()];
    }
    std::memcpy(req.host, original.data(), original.size());
    ASSERT_TRUE(goodRequest(i + 1)) << "seed " << plan.seed << ", iteration " << i;
  }
  EXPECT_GT(answers.size(), 1u) << "both runs and refusals";
}

// A method-7 length word larger than the buffer the host mapped for it (the
// request, the in-out profile buffer, the reply) is refused before any of the
// buffers is read: the tensor readers measure records and inline data by that
// length, the profile writer the in-out buffer. The outputs keep what they
// held and the next request runs.
TEST_F(ReaderFuzz, ABufferLengthBeyondItsMappingIsRefused) {
  const std::vector<uint64_t> words = good.executeWords();
  const zp_tools::SharedBuffer* mapped[3] = {&good.requestBuffer(), &good.inoutBuffer(), &good.replyBuffer()};
  for (size_t b = 0; b < 3; ++b) {
    ASSERT_EQ(words[2 + 2 * b], mapped[b]->size);
    for (uint64_t length : {uint64_t{mapped[b]->size} + 1, uint64_t{mapped[b]->size} + 4096, uint64_t{1} << 31,
                            uint64_t{0xFFFFFFFFu}, uint64_t{1} << 62}) {
      std::vector<uint64_t> w = words;
      w[2 + 2 * b] = length;
      const std::vector<uint8_t> before(good.output(0), good.output(0) + kElements * 4);
      EXPECT_EQ(good.executeWith(w), 1004u) << "buffer " << b << ", length " << length;
      EXPECT_EQ(std::memcmp(good.output(0), before.data(), before.size()), 0) << "buffer " << b << ", length " << length;
      ASSERT_TRUE(goodRequest(length + b)) << "buffer " << b << ", length " << length;
    }
  }
  // The mapped lengths themselves, and shorter ones the reader measures
  // against, are not this check's to refuse.
  EXPECT_EQ(good.executeWith(words), 0u);
}

// A batch whose sequences run past the mapped data buffers (sequence k reads
// and writes k lengths past each record's address) is refused before anything
// runs; the outputs keep what they held and the next request runs.
TEST_F(ReaderFuzz, ABatchBeyondTheMappedBuffersIsRefused) {
  const zp_tools::SharedBuffer& req = good.requestBuffer();
  const std::vector<uint8_t> original(req.host, req.host + req.size);
  for (uint64_t sequences : {uint64_t{3}, uint64_t{64}, uint64_t{0x80000000u}, uint64_t{0xFFFFFFFFu},
                             uint64_t{1} << 62, ~uint64_t{0}}) {
    const std::vector<uint8_t> before(good.output(0), good.output(0) + kElements * 4);
    std::memcpy(req.host + 16 + 40, &sequences, 8);
    EXPECT_EQ(good.execute(), 1002u) << sequences << " sequences";
    EXPECT_EQ(std::memcmp(good.output(0), before.data(), before.size()), 0) << sequences << " sequences";
    std::memcpy(req.host, original.data(), original.size());
    ASSERT_TRUE(goodRequest(sequences)) << sequences << " sequences";
  }
}

// Message 47: graph patches for a second loaded copy of the sample, the
// patch barrel and the message's fields mutated. The patch lies in a shared
// buffer mapped for the library, at its end (so a patch address moved on
// runs past the mapping); the address word stays as written except in every
// third message, where it names memory no mapping holds (keep_addresses).
TEST_F(ReaderFuzz, GraphPatches) {
  HostSession patched;
  std::string why;
  ASSERT_EQ(patched.start(ZP_SKEL_PATH, why), 0u) << why;
  ASSERT_EQ(patched.loadContext(binary, graphs, kPatchContext), 0u);
  zp_test::PatchSpec spec{.checksum = 0};
  spec.records = {zp_test::quant_update_record({{1, 1, 3, 0.5f}, {2, 1, 7, 0.25f}}),
                  zp_test::pool_update_record(1, {1, 2, 3, 4, 5, 6, 7, 8})};
  const std::vector<uint8_t> patch = zp_test::patch_barrel(spec);
  // Room for a patch the mutator lengthened by a few repeated words.
  const uint32_t room = static_cast<uint32_t>(patch.size() + 64);
  zp_tools::SharedBuffer shared;
  ASSERT_EQ(patched.shareBuffer(room, shared), 0u);
  const std::vector<uint8_t> heap(room, 0x5A);
  const zp_test::FuzzPlan plan = zp_test::fuzz_plan(11447, 1000);
  std::mt19937 rng(plan.seed);
  std::map<uint32_t, int> answers;
  for (uint64_t i = 0; i < plan.iterations; ++i) {
    const bool fields = i % 4 == 3;
    std::vector<uint8_t> p = fields ? patch : zp_test::mutate_graph(patch, {}, rng);
    if (p.size() > room) p.resize(room);
    const uint64_t at = shared.dsp + room - p.size();
    std::memcpy(shared.host + room - p.size(), p.data(), p.size());
    const std::vector<uint8_t> base =
        FlatWriter(47).u64(graphs[0].id).u64(kPatchContext).u64(at).u64(p.size()).bytes();
    std::vector<uint8_t> msg = fields ? mutatePayload(base, rng) : base;
    // The address field (bytes 24-31): words 6 and 7.
    zp_test::keep_addresses(msg, base, {6, 7}, 0, rng, heap.data());
    zp_test::keep_addresses(msg, base, {6}, i, rng, heap.data());
    ++answers[patched.run(msg)];
    ASSERT_TRUE(goodRequest(i + 1)) << "seed " << plan.seed << ", iteration " << i;
  }
  EXPECT_TRUE(std::all_of(heap.begin(), heap.end(), [](uint8_t b) { return b == 0x5A; }));
  patched.unshareBuffer(shared);
  EXPECT_EQ(patched.freeContext(), 0u);
  patched.stop();
  EXPECT_GT(answers.size(), 1u);
}

// Method 4 with a message of every type 2 to 63 (and a few past them),
// payloads mutated. The bases give each type the fields its reader starts
// with (ids of contexts and graphs that are not the good one, counts,
// lengths); a message whose reader takes a host address names a shared
// buffer mapped for the library and keeps that address, except in every
// third such message, where one address names memory no mapping holds
// (keep_addresses).
TEST_F(ReaderFuzz, FlatMessages) {
  const std::vector<uint8_t> scratch(256, 3);
  // What messages 47, 55 and 56 name: 64 bytes of 3s, mapped for the library.
  zp_tools::SharedBuffer named;
  ASSERT_EQ(fuzz.shareBuffer(64, named), 0u);
  std::memset(named.host, 3, 64);
  const uint64_t at = named.dsp;
  const std::vector<uint8_t> heap(256, 0x5A);
  struct Base {
    std::vector<uint8_t> msg;
    size_t keepFrom = 0, keepTo = 0;  // bytes left as written (host addresses)
    std::vector<size_t> addressWords = {};  // the low words of those addresses
  };
  std::vector<Base> bases = {
      {FlatWriter(2).u64(kFuzzContext).u64(0xBE600013u).u64(1).u64(1).u8(1).bytes()},
      {FlatWriter(3).u64(kFuzzContext).u32(300).u64(0xBE600013u).u64(2).u64(1).u64(5).bytes()},
      {FlatWriter(4).u64(kFuzzContext).u64(1).u32(500).u8(1).u64(2).u64(1001).u32(0).u32(0).u32(2).u8(1).u8(1).bytes()},
      {FlatWriter(12).str("/nonexistent/pkg.so").str("provider").bytes()},
      {FlatWriter(13).u64(1).str("provider").bytes()},
      {FlatWriter(14).u8(0).u8(0).u32(0).u64(kFuzzContext).u8(0).u64(0xBE990032u).u64(64).raw(scratch.data(), 64).bytes()},
      {FlatWriter(15).u8(0).u8(0).u32(0).u64(kFuzzContext).u8(0).u64(0xBE990032u).u64(64).raw(scratch.data(), 64).u64(1).bytes()},
      {FlatWriter(17).u32(1).u64(0).bytes()},
      {FlatWriter(23).u32(1).u32(2).u32(3).u64(1).bytes()},
      {FlatWriter(24).u32(7).bytes()},
      {FlatWriter(30).bytes()},
      {FlatWriter(31).u32(0).u32(4).bytes()},
      {FlatWriter(32).bytes()},
      {FlatWriter(36).u64(kFuzzContext).u64(0xBE600012u).u64(1).str("g").bytes()},
      // The async aborts: the graph record, and for 38 the inference-id list
      // and the suffix list (counts read one item at a time).
      {FlatWriter(37).u64(kFuzzContext).u64(0xBE600012u).u64(1).u64(1).u64(5).u8(0).bytes()},
      {FlatWriter(38).u64(kFuzzContext).u64(0xBE600012u).u64(1).u64(1).u64(5).u8(0).u64(2).u64(5).u64(6).u64(2).u8(1).u8(0).bytes()},
      {FlatWriter(39).u64(kFuzzContext).u64(1).bytes()},
      {FlatWriter(40).bytes()},
      {FlatWriter(41).bytes()},
      {FlatWriter(42).u64(kFuzzContext).bytes()},
      {FlatWriter(47).u64(1).u64(kFuzzContext).u64(at).u64(64).bytes(), 24, 32, {6}},
      {FlatWriter(50).u64(kFuzzContext).u64(0xBE600012u).u64(1).u64(1).u64(5).u8(0).bytes()},
      {FlatWriter(52).u64(1).u32(2).bytes()},
      {FlatWriter(53).u64(0x12345).bytes()},
      {FlatWriter(54).u64(kFuzzContext).bytes()},
      {FlatWriter(55).u64(64).u64(at).bytes(), 16, 24, {4}},
      {FlatWriter(56).u64(9).u64(at).u64(64).u64(at).u64(64).u32(2).u64(4).u64(4).bytes(), 16, 48, {4, 8}},
      {FlatWriter(63).bytes()},
  };
  // Every other type with a generic start: an id pair, a count, a length.
  std::vector<bool> seen(70, false);
  for (const Base& b : bases) seen[b.msg[4]] = true;
  for (uint32_t t = 2; t < 70; ++t)
    // 33 ends the session (it closes the default environment, the good
    // graph's too); 34 imports host queues, which its own fuzzer drives.
    if (!seen[t] && t != 33 && t != 34)
      bases.push_back({FlatWriter(t).u64(kFuzzContext).u64(1).u32(4).u64(16).u8(1).bytes()});
  const zp_test::FuzzPlan plan = zp_test::fuzz_plan(11404, 2000);
  std::mt19937 rng(plan.seed);
  std::map<uint32_t, int> answers;
  for (uint64_t i = 0; i < plan.iterations; ++i) {
    const Base& b = bases[i % bases.size()];
    std::vector<uint8_t> m = mutatePayload(b.msg, rng);
    if (b.keepTo && m.size() >= b.keepTo) std::memcpy(&m[b.keepFrom], &b.msg[b.keepFrom], b.keepTo - b.keepFrom);
    if (!b.addressWords.empty()) zp_test::keep_addresses(m, b.msg, b.addressWords, i / bases.size(), rng, heap.data());
    ++answers[fuzz.run(m)];
    if (b.msg[4] == 17) quiet();
    ASSERT_TRUE(goodRequest(i + 1)) << "seed " << plan.seed << ", iteration " << i << ", type " << int{b.msg[4]};
  }
  EXPECT_TRUE(std::all_of(heap.begin(), heap.end(), [](uint8_t b) { return b == 0x5A; }));
  fuzz.unshareBuffer(named);
  EXPECT_GT(answers.size(), 2u);
}

// Message 12 (register an op package) with its path, provider name and
// their length words mutated: a real package, one the library cannot open,
// and paths cut, lengthened or run into the provider. Whatever the answer,
// the good request runs on.
TEST_F(ReaderFuzz, OpPackages) {
  const zp_test::FuzzPlan plan = zp_test::fuzz_plan(11453, 300);
  std::mt19937 rng(plan.seed);
  const std::string pkg = ZP_OP_PKG_PATH;
  const std::vector<std::vector<uint8_t>> bases = {
      FlatWriter(12).str(pkg).str("fixtureInterfaceProvider").bytes(),
      FlatWriter(12).str(pkg).str("").bytes(),
      FlatWriter(12).str(pkg.substr(0, pkg.size() - 3)).str("fixtureInterfaceProvider").bytes(),
      FlatWriter(12).str("/nonexistent/pkg.so").str("fixtureInterfaceProvider").bytes(),
      FlatWriter(12).str(pkg + std::string(300, 'x')).str(std::string(300, 'p')).bytes(),
  };
  std::map<uint32_t, int> answers;
  for (uint64_t i = 0; i < plan.iterations; ++i) {
    SCOPED_TRACE(testing::Message() << "seed " << plan.seed << ", iteration " << i);
    const std::vector<uint8_t>& b = bases[i % bases.size()];
    const std::vector<uint8_t> m = i % 7 == 0 ? b : mutatePayload(b, rng);
    zp_test::FuzzInput input;
    ++answers[fuzz.run(m)];
    ASSERT_TRUE(input.within("the registration"));
    ASSERT_TRUE(goodRequest(i + 1));
  }
  EXPECT_GT(answers.size(), 1u);
}

// The 40-byte packets of a polling DSP queue (type, idle word, the request,
// in-out and reply buffers with their lengths, cookie, a spare word) with
// their words mutated; the buffers are the good session's, or in every
// third packet one of them in no mapping (zp_test::keep_addresses).
// Packets may come short or long. After each, a handshake packet is answered (code 0, its cookie) and
// an execute packet of the good request runs bit-exact.
TEST_F(ReaderFuzz, PollingPackets) {
  struct Packet {
    uint32_t type, idle, first, firstLen, second, secondLen, output, outputLen, cookie, unread;
  };
  static_assert(sizeof(Packet) == 40);
  zp_test::SkelClient control;
  ASSERT_EQ(control.load(ZP_SKEL_PATH), 0u);
  auto polling = [&](uint8_t request, uint64_t id, uint32_t priority) {
    zp_test::Marshalled m = control.pollingCall(request, 0, id, priority);
    return control.send(m).status;
  };
  uint64_t id = 0;
  zp_dspq_host* host = nullptr;
  ASSERT_EQ(zp_dspq_host_create(0, &id, &host), 0);
  ASSERT_EQ(polling(2, id, 90), 0u);
  const zp_tools::SharedBuffer &req = good.requestBuffer(), &inout = good.inoutBuffer(), &reply = good.replyBuffer();
  const std::vector<uint8_t> request(req.host, req.host + req.size);
  const Packet execute = {2, 0, uint32_t(req.dsp), req.size, uint32_t(inout.dsp), inout.size,
                          uint32_t(reply.dsp), reply.size, 0, 0};
  uint32_t cookie = 0x10000;
  // Replies up to the one of `want`: its code, or -1 when none came.
  auto answerOf = [&](uint32_t want) -> int64_t {
    for (int k = 0; k < 64; ++k) {
      uint32_t r[2] = {}, flags = 0, n = 0, len = 0;
      if (zp_dspq_host_read(host, &flags, 0, &n, nullptr, sizeof r, &len, r, 10'000'000) != 0) return -1;
      if (len == 8 && r[1] == want) return r[0];
    }
    return -1;
  };
  auto post = [&](const void* p, uint32_t bytes) {
    return zp_dspq_host_write(host, 0, 0, nullptr, bytes, p, DSPQUEUE_TIMEOUT_NONE);
  };
  const zp_test::FuzzPlan plan = zp_test::fuzz_plan(11467, 600);
  std::mt19937 rng(plan.seed);
  std::vector<uint8_t> base(sizeof(Packet));
  std::memcpy(base.data(), &execute, sizeof execute);
  const std::vector<size_t> fields = {0, 1, 3, 5, 7, 9};
  const std::vector<uint8_t> heap(4096, 0x5A);
  for (uint64_t i = 0; i < plan.iterations; ++i) {
    SCOPED_TRACE(testing::Message() << "seed " << plan.seed << ", iteration " << i);
    std::vector<uint8_t> m = zp_test::mutate_graph(base, fields, rng);
    zp_test::keep_addresses(m, base, {2, 4, 6}, i, rng, heap.data());
    zp_test::FuzzInput input;
    if (!m.empty()) {
      ASSERT_EQ(post(m.data(), uint32_t(m.size())), 0);
    }
    const Packet handshake = {4, 0, 0, 0, 0, 0, 0, 0, ++cookie, 0};
    ASSERT_EQ(post(&handshake, sizeof handshake), 0);
    ASSERT_EQ(answerOf(cookie), 0) << "the handshake after the packet";
    ASSERT_TRUE(input.within("the packet"));
    std::memcpy(req.host, request.data(), request.size());
    Packet again = execute;
    again.cookie = ++cookie;
    ASSERT_EQ(post(&again, sizeof again), 0);
    ASSERT_EQ(answerOf(cookie), 0) << "the good execute packet";
    ASSERT_TRUE(goodRequest(i + 1));
  }
  EXPECT_EQ(polling(3, 0, 90), 0u);
  zp_dspq_host_destroy(host);
}

// Asynchronous requests (64 bytes: type, graph registry id, inference id,
// priority, the request, in-out and reply buffers with their lengths, the
// VTCM time-out, the uid suffix and flags) on a request queue set up by
// message 34, their words mutated, short or long; the addresses keep their
// values, or in every third request one lies in no mapping (zp_test::keep_addresses). After each,
// a tracked good request is answered on the response queue with status 0 and
// outputs bit-exact with the reference.
TEST_F(ReaderFuzz, AsyncRequests) {
  using async_packets::Request;
  using async_packets::Response;
  uint64_t qid = 0, rid = 0;
  zp_dspq_host *queue = nullptr, *responses = nullptr;
  ASSERT_EQ(zp_dspq_host_create(0, &qid, &queue), 0);
  ASSERT_EQ(zp_dspq_host_create(0, &rid, &responses), 0);
  // Whatever set-up an earlier test left goes first (1100 when there is
  // none); a priority once set up stays taken after the terminate, so each
  // run takes one of its own.
  good.run(FlatWriter(35).bytes());
  static uint32_t priority = 611;
  ASSERT_EQ(good.run(FlatWriter(34).u32(1).u64(qid).u32(1).u32(priority++).u64(rid).u64(1).u64(6).u8(1).bytes()), 0u);
  const zp_tools::SharedBuffer &req = good.requestBuffer(), &inout = good.inoutBuffer(), &reply = good.replyBuffer();
  const std::vector<uint8_t> request(req.host, req.host + req.size);
  Request r;
  r.graphRegistryId = 77;
  r.input = uint32_t(req.dsp);
  r.inputLen = req.size;
  r.inout = uint32_t(inout.dsp);
  r.inoutLen = inout.size;
  r.output = uint32_t(reply.dsp);
  r.outputLen = reply.size;
  r.flags = 1;
  std::vector<uint8_t> base(sizeof r);
  std::memcpy(base.data(), &r, sizeof r);
  // Responses up to the one of inference `want`: its status, or -1 when none came.
  auto statusOf = [&](uint64_t want) -> int64_t {
    for (int k = 0; k < 64; ++k) {
      Response got{};
      uint32_t flags = 0, n = 0, len = 0;
      if (zp_dspq_host_read(responses, &flags, 0, &n, nullptr, sizeof got, &len, &got, 10'000'000) != 0) return -1;
      if (len == sizeof got && got.inferenceId == want) return got.status;
    }
    return -1;
  };
  const zp_test::FuzzPlan plan = zp_test::fuzz_plan(11471, 600);
  std::mt19937 rng(plan.seed);
  // Type, ids, priority, the lengths, the time-out and the flag word.
  const std::vector<size_t> fields = {0, 2, 3, 4, 5, 6, 9, 11, 13, 14, 15};
  uint64_t inference = 1u << 20;
  const std::vector<uint8_t> heap(4096, 0x5A);
  for (uint64_t i = 0; i < plan.iterations; ++i) {
    SCOPED_TRACE(testing::Message() << "seed " << plan.seed << ", iteration " << i);
    std::vector<uint8_t> m = zp_test::mutate_graph(base, fields, rng);
    zp_test::keep_addresses(m, base, {8, 10, 12}, i, rng, heap.data());
    // Types other than 1 (run) and 2 (offload) end the callback's draining
    // by design, and the good request behind them would wait for the next
    // packet: the type word stays one of the two.
    if (m.size() >= 4) {
      uint32_t type;
      std::memcpy(&type, m.data(), 4);
      if (type != 1 && type != 2) {
        type = 1 + (type & 1);
        std::memcpy(m.data(), &type, 4);
      }
    }
    // Never the good request's own inference id.
    if (m.size() >= 24) {
      uint64_t v;
      std::memcpy(&v, &m[16], 8);
      if (v >= (1u << 20)) {
        v &= 0xFFFFF;
        std::memcpy(&m[16], &v, 8);
      }
    }
    zp_test::FuzzInput input;
    if (!m.empty()) {
      ASSERT_EQ(zp_dspq_host_write(queue, 0, 0, nullptr, uint32_t(m.size()), m.data(), DSPQUEUE_TIMEOUT_NONE), 0);
    }
    std::memcpy(req.host, request.data(), request.size());
    Request again = r;
    again.inferenceId = ++inference;
    ASSERT_EQ(zp_dspq_host_write(queue, 0, 0, nullptr, sizeof again, &again, DSPQUEUE_TIMEOUT_NONE), 0);
    ASSERT_EQ(statusOf(inference), 0) << "the good request after the mutated one";
    ASSERT_TRUE(input.within("the request"));
    ASSERT_TRUE(goodRequest(i + 1));
  }
  EXPECT_EQ(good.run(FlatWriter(35).bytes()), 0u);
  zp_dspq_host_destroy(queue);
  zp_dspq_host_destroy(responses);
}

}  // namespace
}  // namespace reader_fuzz_test
