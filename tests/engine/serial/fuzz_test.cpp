// Random mutations of valid streams: the reader must end every one of them
// with one of its own errors (or read it), never with a stray exception or an
// access outside the buffer (the sanitizer build checks the latter; each
// stream sits in an allocation of exactly its size).
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/serial/deserializer.h"
#include "tests/engine/serial/serial_fixtures.h"
#include "tests/support/graph_writer.h"
#include "tests/support/fuzz_limits.h"
#include "tests/support/graph_fuzz.h"
#include "tests/support/log_capture.h"

namespace fuzz_test {
namespace {

using zp_test::ClassKind;
using zp_test::GraphWriter;

// Items of the test's script: a tag word, then what the item reads.
enum Item : uint32_t {
  kEnd = 0,
  kWord,
  kU64,
  kCounted,     // counted block of at most 64 bytes
  kString,
  kTensor,
  kTensorRefs,  // count (at most 8), references
  kCt,          // length, class-index record body
  kCo,
  kKs,          // length, const-extent descriptor
  kTemparr,     // length, sizes
  kPair,        // shared-object reference (definition or use)
  kOpClass,     // op class index (inline key at first use)
  kBlock,       // length (at most 64), padded block
  kSkip,        // count, words skipped
};

struct ScriptError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Reads a script with the reader's primitives, as the graph's own readers would.
// References are stored in the crate, like the objects that hold them, so
// that placeholder locations grow as in a segment's crate area.
void run_script(trisk::Deserializer& owner, trisk::Deserz& d) {
  std::vector<trisk::uptr_DWD<Tensor>> keep;
  auto take = [&](size_t n) {
    return static_cast<void const**>(d.dcrate.crate->add_record_slot(static_cast<unsigned>(4 * n), 4).address);
  };
  for (;;) {
    uint32_t tag = d.deserialize_uint32();
    switch (tag) {
      case kEnd:
        return;
      case kWord:
        d.deserialize_uint32();
        break;
      case kU64:
        d.deserialize_uint64();
        break;
      case kCounted: {
        char buf[64];
        d.deserialize_buf_withlen(sizeof buf, buf);
        break;
      }
      case kString:
        d.deserialize_str();
        break;
      case kTensor:
        keep.push_back(trisk::deserialize_tensor(d));
        break;
      case kTensorRefs: {
        uint32_t n = d.deserialize_uint32();
        if (n > 8) throw ScriptError("script: too many references");
        trisk::deserialize_tensor_refs(owner.tensor_list, d, reinterpret_cast<Tensor const**>(take(n)), n);
        break;
      }
      case kCt:
      case kCo:
        if (&d != &owner) throw ScriptError("script: record on a segment cursor");
        owner.auxdata_class_index(d.deserialize_uint32(), tag == kCt);
        break;
      case kKs:
        if (&d != &owner) throw ScriptError("script: record on a segment cursor");
        owner.auxdata_read_const_extent_descriptor(d.deserialize_uint32());
        break;
      case kTemparr:
        if (&d != &owner) throw ScriptError("script: record on a segment cursor");
        owner.auxdata_temparr_sizes(d.deserialize_uint32());
        break;
      case kPair: {
        serial_test::read_pair(d, reinterpret_cast<serial_test::SharedPair const**>(take(1)));
        break;
      }
      case kOpClass:
        trisk::op_class_for_index(d, d.deserialize_uint32());
        break;
      case kBlock: {
        uint32_t n = d.deserialize_uint32();
        if (n > 64) throw ScriptError("script: block too long");
        char buf[64];
        d.deserialize_buf(n, buf);
        break;
      }
      case kSkip:
        d.deserialize_skip_words(d.deserialize_uint32());
        break;
      default:
        throw ScriptError("script: unknown item");
    }
  }
}

std::vector<uint8_t> sequential_script() {
  GraphWriter w;
  auto record = [&](Item tag, auto&& body) {
    w.word(tag);
    size_t at = w.word_count();
    w.word(0);
    uint32_t n = body();
    w.set_word(at, n);
  };
  record(kCt, [&] { return w.class_index_body(ClassKind::tensor, {"s2", "tq", "nf"}); });
  record(kTemparr, [&] { return w.temparr_sizes_body({16, 8, 4}); });
  w.word(kWord).word(0x12345678);
  w.word(kU64).u64(0xFEDCBA9876543210ull);
  w.word(kCounted).counted_block("counted bytes");
  w.word(kString).str("a string");
  w.word(kBlock).word(5).block("abcde");
  for (int i = 0; i < 3; ++i) {
    w.word(kTensor).shape_tensor({2, 3});
    w.word(kTensor).tensor_record("tq");
    uint32_t pair = w.define_object();
    w.words({10u + i, 20u + i}).word(99);
    w.word(kPair).object_ref(pair);
    w.word(kTensor).scalar_tensor("nf", 0x3F800000, i == 1);
  }
  w.word(kTensor).tensor_record("s1");  // a class that the record did not list: inline key
  w.word(7);
  w.word(kTensorRefs).word(3).words({1, 2, 3});
  w.word(kPair);
  w.define_object();
  w.words({1, 2});
  record(kCo, [&] { return w.class_index_body(ClassKind::op, {serial_test::kStartupOpKey}); });
  w.word(kOpClass).word(0);
  w.word(kOpClass).class_word(ClassKind::op, "TestOp@x", [](uint32_t i) { return i; });
  record(kKs, [&] {
    zp_test::CeDescriptor d;
    d.extents = {{4, 0x20, 0, 8}};
    d.mempools = {{1, 1, 0, 8}};
    d.name = zp_test::const_extent_name("fuzz");
    std::vector<uint32_t> ws = zp_test::const_extent_words(d);
    w.words(ws);
    return static_cast<uint32_t>(ws.size());
  });
  w.word(kSkip).word(2).words({0, 0});
  w.word(kTensorRefs).word(2).words({4, 5});
  w.word(kEnd);
  return w.bytes();
}

// For a segment cursor: classes come from the owner's tables, references to
// tensors and objects below the segment's first numbers become placeholders.
std::vector<uint8_t> segment_script() {
  GraphWriter s;
  s.word(kTensorRefs).word(4).words({1, 2, 3, 5});
  for (int i = 0; i < 3; ++i) {
    s.word(kTensor).word(0).words({4, 4});
    s.word(kTensor).word(1).word(0x80000000u | (20 + i)).words({1, 2}).word(5);
    s.word(kPair).word(3);
    s.word(kTensor).word(0x80000002u).word(7);
  }
  s.word(kTensorRefs).word(2).words({8, 9});
  s.word(kEnd);
  return s.bytes();
}

bool allowed(std::exception const& e) {
  static const std::set<std::string> runtime_texts = {
      "Deserializing too many bytes",    "bad deserialize_str",   "object failed to resolve",
      "can't make tensor fixup",         "tensor deserialization failed", "tensor class name not found",
      "op class name not found",         "Aux Data must be at least 2 words long", "Op deserialization failed",
  };
  if (dynamic_cast<ScriptError const*>(&e) != nullptr) return true;
  if (dynamic_cast<std::length_error const*>(&e) != nullptr) return std::string(e.what()) == "deserialize underflow";
  if (dynamic_cast<std::out_of_range const*>(&e) != nullptr) return true;
  if (dynamic_cast<std::runtime_error const*>(&e) != nullptr) return runtime_texts.count(e.what()) == 1;
  return false;
}

std::vector<uint8_t> mutate(std::vector<uint8_t> bytes, std::mt19937& rng) {
  // The boundary values (2^62 by its high word) and words the reader knows.
  static const uint32_t special[] = {0, 1, 2, 3, 7, 8, 0x80000000u, 0x80000001u, 0x7FFFFFFFu, 0xFFFFFFFFu,
                                     0x40000000u, 256, 257, 4096, 4097, 0x71C43C9Bu, 0xEBBE003Eu};
  unsigned changes = 1 + rng() % 4;
  for (unsigned c = 0; c < changes && bytes.size() >= 4; ++c) {
    size_t words = bytes.size() / 4;
    size_t at = rng() % words;
    uint32_t w;
    std::memcpy(&w, &bytes[at * 4], 4);
    switch (rng() % 6) {
      case 0:
        w ^= 1u << (rng() % 32);
        break;
      case 1:
        w = rng();
        break;
      case 2:
      case 3:
        w = special[rng() % (sizeof special / sizeof special[0])];
        break;
      case 4:
        bytes.resize(rng() % bytes.size());  // truncated, perhaps inside a word
        continue;
      case 5:
        bytes.erase(bytes.begin() + at * 4, bytes.begin() + at * 4 + 4);
        continue;
    }
    std::memcpy(&bytes[at * 4], &w, 4);
  }
  return bytes;
}

struct Outcome {
  int completed = 0;
  int errors = 0;
  int soft = 0;
};

void read_one(std::vector<uint8_t> const& bytes, bool segment, Outcome& out) {
  Graph g;
  serial_test::Reader r(bytes, &g);
  trisk::Deserz* cursor = &r.d;
  trisk::runlist_auxdata_seg_desc record{};
  trisk::SupplementalFixupTable sup;
  trisk::Deserz worker(r.d);
  if (segment) {
    auto& m = trisk::tensor_deserializer_map();
    r.d.tensor_class_table = {m.at("s2"), m.at("tq"), m.at("nf")};
    r.d.class_index_flag = 1;
    r.d.tensor_list.assign(12, nullptr);
    r.d.object_table.assign(30, nullptr);
    worker = r.d;
    worker.fixup = {1, nullptr, &record, 6, 0, 10, nullptr, &sup};
    worker.next_tensor_number = 6;
    cursor = &worker;
  }
  try {
    run_script(r.d, *cursor);
    ++out.completed;
  } catch (std::exception const& e) {
    ++out.errors;
    ASSERT_TRUE(allowed(e)) << "unexpected exception: " << e.what();
  }
  if (r.d.error_text != nullptr) {
    ++out.soft;
    std::string t = r.d.error_text;
    EXPECT_TRUE(t == "bad Ct Aux Data" || t == "bad Co Aux Data") << t;
  }
  g.crate.clear(&g);
}

TEST(StreamFuzz, TheUnmutatedScriptsReadCompletely) {
  zp_test::LogCapture log;
  Outcome seq, seg;
  read_one(sequential_script(), false, seq);
  read_one(segment_script(), true, seg);
  EXPECT_EQ(seq.completed, 1);
  EXPECT_EQ(seq.soft, 0);
  EXPECT_EQ(seg.completed, 1);
  EXPECT_TRUE(log.messages().empty()) << log.messages().front().text;
}

TEST(StreamFuzz, EveryTruncationIsCaughtByTheReader) {
  zp_test::LogCapture log;
  std::vector<uint8_t> script = sequential_script();
  Outcome out;
  for (size_t n = 0; n < script.size(); ++n) {
    read_one(std::vector<uint8_t>(script.begin(), script.begin() + n), false, out);
    if (HasFatalFailure()) return;
  }
  EXPECT_EQ(out.completed, 0);
  EXPECT_EQ(out.errors, static_cast<int>(script.size()));
}

TEST(StreamFuzz, RandomMutationsEndOnlyInTheReadersOwnErrors) {
  zp_test::LogCapture log;
  const zp_test::FuzzPlan plan = zp_test::fuzz_plan(20240611, 20000);
  std::mt19937 rng(plan.seed);
  std::vector<uint8_t> seq = sequential_script();
  std::vector<uint8_t> seg = segment_script();
  Outcome out;
  for (uint64_t i = 0; i < plan.iterations; ++i) {
    zp_test::FuzzInputScope bound("the stream", i);
    bool segment = (i % 4) == 3;
    read_one(mutate(segment ? seg : seq, rng), segment, out);
    if (HasFatalFailure()) return;
    if (i % 500 == 0) log.clear();
  }
  // Both endings occur: the mutations reach past the first items.
  EXPECT_GT(out.completed, 0);
  EXPECT_GT(out.errors, static_cast<int>(plan.scaled(10000)));
}

}  // namespace
}  // namespace fuzz_test
