/*
 * Checks the word stream reader from the byte layout up: first what GraphWriter emits, then the
 * read primitives, the moving windows, the error paths, plain cursors and far copies. A typical
 * test writes words with GraphWriter or counting_words, reads them back through a Deserializer or
 * Deserz and compares values, offsets or window ends. PlacedBuffer fixes the alignment of the
 * bytes, on which the window ends depend. The last test drives the DMA test engine, whose state is
 * global and has to be reset around each use.
 */
#include <gtest/gtest.h>
#include <sanitizer/asan_interface.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/serial/deserializer.h"
#include "platform/dma.h"
#include "platform/test_dma.h"
#include "tests/engine/serial/serial_fixtures.h"
#include "tests/support/graph_writer.h"
#include "tests/support/log_capture.h"
#include "tests/support/log_capture.h"

namespace stream_test {
namespace {

using serial_test::Reader;
using zp_test::GraphWriter;

// Bytes placed at a chosen distance above a 256-byte boundary; the memory after
// them is poisoned in the sanitizer build, so any read beyond them is caught.
class PlacedBuffer {
 public:
  // The mask turns a negative distance into the next one up: with a % 256 = 200 and above_256 =
  // 100 the difference is -100, masked to 156, and 200 + 156 = 256 + 100. The shift is at most
  // 255, so with 256 bytes of slack the poisoned tail has at least one byte.
  PlacedBuffer(std::vector<uint8_t> const& bytes, unsigned above_256)
      : n_(bytes.size()), mem_(new char[n_ + kSlack]) {
    uintptr_t a = reinterpret_cast<uintptr_t>(mem_.get());
    start_ = mem_.get() + ((above_256 - a % 256) & 255u);
    std::memcpy(start_, bytes.data(), n_);
    tail_ = mem_.get() + n_ + kSlack - (start_ + n_);
    ASAN_POISON_MEMORY_REGION(start_ + n_, tail_);
  }
  // The destructor body runs before mem_ is released, so the heap gets the block back without
  // poisoned bytes.
  ~PlacedBuffer() { ASAN_UNPOISON_MEMORY_REGION(start_ + n_, tail_); }
  char const* data() const { return start_; }
  unsigned size() const { return static_cast<unsigned>(n_); }
  unsigned offset_of(char const* p) const { return static_cast<unsigned>(p - start_); }

 private:
  static constexpr size_t kSlack = 256;
  // Declared before mem_, whose initialiser uses n_ for the allocation size.
  size_t n_;
  std::unique_ptr<char[]> mem_;
  char* start_ = nullptr;
  size_t tail_ = 0;
};

// The multiplier is odd, so different indices give different words modulo 2^32. A word read from
// the wrong position therefore fails the comparison instead of matching by chance.
std::vector<uint8_t> counting_words(size_t nwords) {
  GraphWriter w;
  for (size_t i = 0; i < nwords; ++i) w.word(static_cast<uint32_t>(i * 2654435761u));
  return w.bytes();
}

TEST(GraphWriterLayout, ItemsAreLittleEndianWordsWithZeroPads) {
  GraphWriter w;
  w.word(0x04030201).u64(0x1122334455667788ull).block("abcde").counted_block("xy").str("");
  uint32_t first = w.define_object();
  uint32_t second = w.define_object();
  w.object_ref(first);
  // "abcde" is padded to eight bytes, "xy" follows its length 2 and gets two pad bytes, and the
  // empty string is a single zero word. Defining an object writes its index with the top bit set,
  // while a reference writes the bare index.
  std::vector<uint8_t> expected = {1, 2, 3, 4, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 'a', 'b', 'c', 'd',
                                   'e', 0, 0, 0, 2, 0, 0, 0, 'x', 'y', 0, 0, 0, 0, 0, 0,
                                   1, 0, 0, 0x80, 2, 0, 0, 0x80, 1, 0, 0, 0};
  EXPECT_EQ(w.bytes(), expected);
  EXPECT_EQ(first, 1u);
  EXPECT_EQ(second, 2u);
}

TEST(GraphWriterLayout, ClassWordsCarryTheKeyAtFirstUseOnly) {
  GraphWriter w;
  EXPECT_EQ(w.tensor_record("s2"), 1u);  // plain stream: class word, key, extra word
  w.words({3, 4});
  EXPECT_EQ(w.tensor_record("s2", false), 0u);
  // The first record takes a class word, the length 2, the key word and the extra word; then come
  // the two payload words. The second record adds a class word and an extra word, which makes
  // eight words.
  EXPECT_EQ(w.word_count(), 1u + 2u + 1u + 2u + 2u);
  EXPECT_EQ(w.word_at(0), 0u);
  EXPECT_EQ(w.word_at(1), 2u);
  EXPECT_EQ(w.word_at(3), 0u);
  EXPECT_EQ(w.word_at(6), 0x80000000u);
  EXPECT_EQ(w.word_at(7), 0u);  // the extra word; no key the second time

  GraphWriter linked;
  uint32_t body = linked.class_index_body(zp_test::ClassKind::tensor, {"s1", "nf"});
  // N, W, "s1\0nf\0" in two words, N rest words.
  EXPECT_EQ(body, 2u + 2u + 2u);
  EXPECT_EQ(linked.word_at(0), 2u);
  EXPECT_EQ(linked.word_at(1), 2u);
  // The names are packed without padding between them: 's', '1', 0, 'n' read as a little-endian
  // word give 0x6E003173, and the 'f' with its terminator fills the next word.
  EXPECT_EQ(linked.word_at(2), 0x6E003173u);
  EXPECT_EQ(linked.word_at(3), 0x00000066u);
  linked.scalar_tensor("nf", 0x3F800000u);
  // "nf" is the second name in the index and its class word is 1. No key follows; the value comes
  // straight after.
  EXPECT_EQ(linked.word_at(6), 1u);
  EXPECT_EQ(linked.word_at(7), 0x3F800000u);
}

TEST(StreamPrimitives, EveryPrimitiveRoundTrips) {
  GraphWriter w;
  std::string big(3000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  w.word(0xDEADBEEF).u64(0x0123456789ABCDEFull).words({1, 2}).words({3, 4, 5}).words({6, 7, 8, 9});
  w.words({10, 11, 12}).words({13, 14}).words({15, 16, 17});
  w.block("wxyz").block("hello").counted_block("abc").str("Shape").block(big).word(0xCAFEF00D);
  Reader r(w.bytes(), nullptr);
  trisk::Deserializer& d = r.d;
  EXPECT_EQ(d.deserialize_uint32(), 0xDEADBEEFu);
  EXPECT_EQ(d.deserialize_uint64(), 0x0123456789ABCDEFull);
  EXPECT_EQ(d.deserialize_uint32_x2(), (std::array<uint32_t, 2>{1, 2}));
  EXPECT_EQ(d.deserialize_uint32_x3(), (std::array<uint32_t, 3>{3, 4, 5}));
  EXPECT_EQ(d.deserialize_uint32_x4(), (std::array<uint32_t, 4>{6, 7, 8, 9}));
  // Each element is filled from one four-byte stream word, whatever the width of unsigned long.
  unsigned long arr[3];
  d.deserialize_uint32_arr(arr, 3);
  EXPECT_EQ(arr[0], 10u);
  EXPECT_EQ(arr[2], 12u);
  unsigned arr2[2];
  d.deserialize_uint32_arr_sizet(arr2, 2);
  EXPECT_EQ(arr2[1], 14u);
  // Passes over 15, 16 and 17, so the next read must land exactly on "wxyz".
  d.deserialize_skip_words(3);
  char four[4];
  EXPECT_EQ(d.deserialize_buf(4, four), 4u);
  EXPECT_EQ(std::string(four, 4), "wxyz");
  EXPECT_EQ(d.offset() % 4, 0u);
  // "hello" occupies eight bytes in the stream. The counted block after it is found only if the
  // three pad bytes are consumed too.
  char five[5];
  EXPECT_EQ(d.deserialize_buf(5, five), 5u);
  EXPECT_EQ(std::string(five, 5), "hello");
  // Zeroed so that the string comparison has a terminator whether or not the call writes one.
  char three[8] = {};
  EXPECT_EQ(d.deserialize_buf_withlen(8, three), 3u);
  EXPECT_STREQ(three, "abc");
  EXPECT_EQ(d.deserialize_str(), "Shape");
  std::string got(big.size(), '\0');
  d.deserialize_buf(static_cast<unsigned>(big.size()), got.data());  // above 1 KiB: the DMA path
  EXPECT_EQ(got, big);
  EXPECT_EQ(d.deserialize_uint32(), 0xCAFEF00Du);
  EXPECT_EQ(d.bytes_left(), 0u);
}

TEST(StreamPrimitives, UnpaddedReadsAndSkipsLeaveTheCursorOffAWord) {
  GraphWriter w;
  w.block("abcdefgh");
  Reader r(w.bytes(), nullptr);
  char two[2];
  r.d.deserialize_fread(two, 2, false);
  EXPECT_EQ(r.d.offset(), 2u);
  r.d.deserialize_fread(nullptr, 1, true);  // skips one byte and the pad to the word
  EXPECT_EQ(r.d.offset(), 4u);
  // The bytes skipped as padding here are 'g' and 'h', so padding is passed over without being
  // required to be zero.
  r.d.deserialize_fread(two, 2, true);
  EXPECT_EQ(std::string(two, 2), "ef");
  EXPECT_EQ(r.d.offset(), 8u);
}

// The size limit for a single window is inclusive, and the start 100 bytes above a boundary does
// not cut the window short.
TEST(StreamWindows, ABufferOf64KiBIsOneWindow) {
  PlacedBuffer buf(counting_words(65536 / 4), 100);
  trisk::Deserializer d(buf.data(), buf.size(), nullptr);
  EXPECT_EQ(d.window_end(), buf.data() + buf.size());
}

TEST(StreamWindows, ALargerBufferStartsWith16KiBFromThe256ByteBoundary) {
  std::vector<uint8_t> bytes = counting_words(65540 / 4);
  bytes.push_back(0);  // 65,537 bytes
  PlacedBuffer buf(bytes, 100);
  trisk::Deserializer d(buf.data(), buf.size(), nullptr);
  // The end is measured from the 256-byte boundary below the start, not from the start itself, so
  // the first window covers 16384 - 100 = 16284 bytes.
  EXPECT_EQ(buf.offset_of(d.window_end()), 16384u - 100u);
}

TEST(StreamWindows, WindowsMoveIn32KiBStepsAndTheLastOneReachesTheEnd) {
  std::vector<uint8_t> bytes = counting_words(200000 / 4);
  PlacedBuffer buf(bytes, 4);
  trisk::Deserializer d(buf.data(), buf.size(), nullptr);
  std::vector<unsigned> windows{buf.offset_of(d.window_end())};
  for (size_t i = 0; i < bytes.size() / 4; ++i) {
    ASSERT_EQ(d.deserialize_uint32(), static_cast<uint32_t>(i * 2654435761u));
    // A window end is recorded only when it differs from the last one, which leaves one entry per
    // window.
    if (buf.offset_of(d.window_end()) != windows.back()) windows.push_back(buf.offset_of(d.window_end()));
  }
  // The first end is 16384 - 4 and the next four are 32768 apart. At 147452 there are 52548 bytes
  // left, so the next window takes them all instead of stopping at 180220.
  EXPECT_EQ(windows, (std::vector<unsigned>{16380, 49148, 81916, 114684, 147452, 200000}));
}

TEST(StreamWindows, ReadsThatStraddleAWindowEndAreWhole) {
  // A buffer start two bytes off a word puts every window end inside a word.
  std::vector<uint8_t> bytes = counting_words(150000 / 4);
  // Starts of 2 and 255 put the first window end at offsets 16382 and 16129, both inside a word. A
  // start of 4 puts it at 16380, between two words, as the control case.
  for (unsigned above : {2u, 4u, 255u}) {
    PlacedBuffer buf(bytes, above);
    trisk::Deserializer d(buf.data(), buf.size(), nullptr);
    size_t i = 0;
    // A failed ASSERT_EQ returns from this lambda only, so the loop carries on. i advances once
    // per compared word and must stay in step with the reader.
    auto expect_word = [&](uint32_t got) { ASSERT_EQ(got, static_cast<uint32_t>(i++ * 2654435761u)); };
    // One round consumes 303 words, or 1212 bytes, so the 4160 bytes required here cover a full
    // round.
    while (d.bytes_left() >= 4096 + 64) {
      expect_word(d.deserialize_uint32());
      uint64_t v = d.deserialize_uint64();
      expect_word(static_cast<uint32_t>(v));
      expect_word(static_cast<uint32_t>(v >> 32));
      for (uint32_t x : d.deserialize_uint32_x3()) expect_word(x);
      uint32_t block[37];  // blocks of 148 and 1,028 bytes: memcpy and DMA copies across windows
      d.deserialize_buf(sizeof block, block);
      for (uint32_t x : block) expect_word(x);
      std::vector<uint32_t> big(257);
      d.deserialize_uint32_arr_sizet(big.data(), 257);
      for (uint32_t x : big) expect_word(x);
      d.deserialize_skip_words(3);
      // The skipped words are not compared, so the index has to be moved by hand.
      i += 3;
    }
  }
}

TEST(StreamWindows, SkippingWithoutDestinationCrossesSeveralWindows) {
  std::vector<uint8_t> bytes = counting_words(200000 / 4);
  PlacedBuffer buf(bytes, 0);
  trisk::Deserializer d(buf.data(), buf.size(), nullptr);
  d.deserialize_uint32();
  d.deserialize_fread(nullptr, 100001, true);  // 100,001 bytes and 3 pad bytes
  // The skip starts at 4 and ends at 100005, and the padding takes it to 100008, which is word
  // 25002. On the way it passes the window ends at 16384, 49152 and 81920.
  EXPECT_EQ(d.offset(), 4u + 100004u);
  EXPECT_EQ(d.deserialize_uint32(), static_cast<uint32_t>(((4 + 100004) / 4) * 2654435761u));
}

TEST(StreamErrors, TheLastWordReadsAndTheNextReadIsAnOverRead) {
  zp_test::LogCapture log;
  GraphWriter w;
  w.words({1, 2, 3});
  Reader r(w.bytes(), nullptr);
  r.d.deserialize_uint32_x2();
  EXPECT_EQ(r.d.deserialize_uint32(), 3u);
  try {
    r.d.deserialize_uint32();
    FAIL() << "no exception";
  } catch (std::length_error const& e) {
    EXPECT_STREQ(e.what(), "deserialize underflow");
  }
  // An over-read is reported twice, as an exception for the caller and as a line in the log.
  EXPECT_TRUE(log.contains("::ERROR:over-read of serialized data"));
}

TEST(StreamErrors, EveryPrimitiveStopsAtTheBufferEnd) {
  zp_test::LogCapture log;
  // A buffer that ends inside a word: nothing past its last byte is read.
  std::vector<uint8_t> six = {1, 2, 3, 4, 5, 6};
  using Op = void (*)(trisk::Deserz&);
  // After the first word two bytes are left, and each entry needs more. "buf 2 padded" has its two
  // data bytes but not the padding up to offset 8. "huge array" asks for 0x100000004 bytes, which
  // does not fit in 32 bits, and a copy that went ahead would overrun its one-element array.
  std::vector<std::pair<const char*, Op>> ops = {
      {"word", [](trisk::Deserz& d) { d.deserialize_uint32(); }},
      {"u64", [](trisk::Deserz& d) { d.deserialize_uint64(); }},
      {"x2", [](trisk::Deserz& d) { d.deserialize_uint32_x2(); }},
      {"buf 2 padded", [](trisk::Deserz& d) { char b[2]; d.deserialize_buf(2, b); }},
      {"buf 3", [](trisk::Deserz& d) { char b[3]; d.deserialize_buf(3, b); }},
      {"skip 2 words", [](trisk::Deserz& d) { d.deserialize_skip_words(2); }},
      {"fread null", [](trisk::Deserz& d) { d.deserialize_fread(nullptr, 3, false); }},
      {"huge array", [](trisk::Deserz& d) { unsigned b[1]; d.deserialize_uint32_arr_sizet(b, 0x40000001u); }},
      {"withlen", [](trisk::Deserz& d) { char b[64]; d.deserialize_buf_withlen(64, b); }},
  };
  for (auto const& [name, op] : ops) {
    SCOPED_TRACE(name);
    // A new reader for each operation, so a cursor or error left by one cannot affect the next.
    Reader r(six, nullptr);
    r.d.deserialize_uint32();
    EXPECT_THROW(op(r.d), std::length_error);
  }
}

TEST(StreamErrors, StringsUpTo4096Bytes) {
  GraphWriter w;
  std::string s4096(4096, 'k');
  // The limit is inclusive: 4096 bytes pass and 4097 are refused although the stream holds them.
  // The exception is a runtime_error; length_error derives from logic_error, so an over-read would
  // not satisfy these checks.
  w.str(s4096).str(s4096 + "!").str("after");
  Reader r(w.bytes(), nullptr);
  EXPECT_EQ(r.d.deserialize_str(), s4096);
  try {
    r.d.deserialize_str();
    FAIL();
  } catch (std::runtime_error const& e) {
    EXPECT_STREQ(e.what(), "Deserializing too many bytes");
  }
  GraphWriter counted;
  counted.counted_block("123456789");
  Reader c(counted.bytes(), nullptr);
  char small[8];
  // The stored length 9 exceeds the capacity 8. The call must throw rather than cut the block
  // short.
  EXPECT_THROW(c.d.deserialize_buf_withlen(8, small), std::runtime_error);
}

TEST(StreamErrors, OnlyTheWholeGraphReaderReadsStrings) {
  GraphWriter w;
  w.str("Const");
  Reader r(w.bytes(), nullptr);
  trisk::Deserz other(&r.d, r.d.buffer_start(), static_cast<unsigned>(w.size()), nullptr);
  trisk::Deserz orphan(nullptr, r.d.buffer_start(), static_cast<unsigned>(w.size()), nullptr);
  trisk::Deserz copy(r.d);
  // The three cursors have a parent, have none, or are copied from the full reader. The bytes hold
  // a valid string, so the refusal comes from the kind of reader and not from the data.
  for (trisk::Deserz* c : {&other, &orphan, &copy}) {
    try {
      c->deserialize_str();
      FAIL();
    } catch (std::runtime_error const& e) {
      EXPECT_STREQ(e.what(), "bad deserialize_str");
    }
  }
}

TEST(StreamCursors, APlainCursorStartsWithAnEmptyWindow) {
  zp_test::LogCapture log;
  GraphWriter w;
  w.words({5, 6});
  std::vector<uint8_t> bytes = w.bytes();
  trisk::Deserz c(nullptr, reinterpret_cast<char const*>(bytes.data()), 8, nullptr);
  // With an empty window the first read has to fetch one before it can return a word; for these
  // eight bytes that window reaches the buffer end.
  EXPECT_EQ(c.window_end(), c.cursor());
  EXPECT_EQ(c.dcrate.crate, nullptr);
  EXPECT_EQ(c.deserialize_uint32(), 5u);
  EXPECT_EQ(c.window_end(), c.buffer_end());
  // With no bytes there is no window to fetch, so the first read is already an over-read.
  trisk::Deserz empty(nullptr, reinterpret_cast<char const*>(bytes.data()), 0, nullptr);
  EXPECT_THROW(empty.deserialize_uint32(), std::length_error);
}

TEST(StreamCursors, ASourceSpanBoundsTheCursorAndSkippingMovesPastIt) {
  zp_test::LogCapture log;
  GraphWriter w;
  w.words({10, 11, 12, 13, 14, 15});
  Reader r(w.bytes(), nullptr);
  trisk::Deserz worker(r.d);
  char const* b = r.d.buffer_start();
  // Bytes 8 to 16 are the words 12 and 13. The worker then stops at the span end although two more
  // words follow in the buffer.
  worker.setup_source_span({b + 8, b + 16});
  EXPECT_EQ(worker.deserialize_uint32(), 12u);
  EXPECT_EQ(worker.deserialize_uint32(), 13u);
  EXPECT_THROW(worker.deserialize_uint32(), std::length_error);
  // The buffer is 24 bytes long, so a span ending at 28 is refused when it is set, before any
  // read.
  EXPECT_THROW(worker.setup_source_span({b + 8, b + 28}), std::runtime_error);
  // The worker's reads have not moved r.d, which has its own cursor and jumps from 0 to offset 16,
  // the word 14.
  r.d.skip_to_after_span({b + 8, b + 16});
  EXPECT_EQ(r.d.deserialize_uint32(), 14u);
  EXPECT_THROW(r.d.skip_to_after_span({b, b + 28}), std::runtime_error);
}

// Far copies go through the DMA engine, in pieces of 2 MiB (the last up to
// 0x20FFFF bytes): near ranges, a far source the engine reaches, and a copy
// the engine fails, which is reported.
TEST(StreamCursors, FarCopiesGoThroughTheDmaEngineAndReportItsErrorState) {
  zp_test_dma_reset();
  std::vector<char> src(3 * 1024 * 1024 + 0x10000);
  // 251 is prime and does not divide the 2 MiB piece size, so a piece copied from or to the wrong
  // place breaks the pattern.
  for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<char>(i % 251);
  std::vector<char> out(src.size());
  // The count is compared as a difference, so it does not depend on the value the counter starts
  // with.
  const uint64_t before = zp_test_dma_completed();
  trisk::deser_far_memcpy(reinterpret_cast<uintptr_t>(out.data()), reinterpret_cast<uintptr_t>(src.data()),
                          static_cast<unsigned>(src.size()));
  EXPECT_EQ(out, src);
  EXPECT_EQ(zp_test_dma_completed() - before, 2u) << "2 MiB, then the 0x110000 bytes left";

  // A source above 4 GiB, mapped for the engine.
  constexpr uint64_t kFar = uint64_t{1} << 36;
  ASSERT_EQ(dma_far_map(kFar, src.data(), static_cast<uint32_t>(src.size())), 0);
  // Cleared so that bytes left by the first copy cannot make the next comparison pass.
  std::fill(out.begin(), out.end(), 0);
  trisk::deser_far_memcpy(reinterpret_cast<uintptr_t>(out.data()), kFar + 100, 5000);
  EXPECT_EQ(std::memcmp(out.data(), src.data() + 100, 5000), 0);

  // Nothing mapped there, or a descriptor the engine fails: the copy throws,
  // with the engine's error state logged.
  for (int c = 0; c < 2; ++c) {
    // The reset comes before each case, so that case 0 finds nothing mapped at kFar and case 1
    // starts from an engine without an error.
    zp_test_dma_reset();
    zp_test::LogCapture log;
    uint64_t from = reinterpret_cast<uintptr_t>(src.data());
    if (c == 0) {
      from = kFar;
    } else {
      zp_test_dma_fail_after(1);
    }
    // 0x300000 bytes exceed the largest last piece, so this copy needs two pieces, of 0x200000 and
    // 0x100000 bytes.
    EXPECT_THROW(trisk::deser_far_memcpy(reinterpret_cast<uintptr_t>(out.data()), from, 0x300000), std::runtime_error)
        << c;
    EXPECT_TRUE(log.contains("dma is in error state")) << c;
  }
  // The engine state outlives the test; without this reset the forced failure could reach later
  // tests.
  zp_test_dma_reset();
}

}  // namespace
}  // namespace stream_test
