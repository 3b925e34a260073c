// Output definitions of interface tensors: padded dimensions, element types,
// zero offsets and step sizes; and the input definitions of node outputs.
#include "backend/translate/tensor_defs.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "tests/support/ormand_log_capture.h"

namespace tensor_defs_test {
namespace {

using namespace zelto;
using namespace zelto::pexil;

// Builds a tensor with a defined but kindless encoding, so the tests start with no scale or
// offset. It points at the caller's `dims`, which must outlive it.
ZeltoTensor tensor(uint32_t type, uint32_t dataType, std::vector<uint32_t>& dims) {
  ZeltoTensor t{};
  t.version = 2;
  t.type = type;
  t.dataType = dataType;
  t.encodingDefinition = 1;  // defined
  t.quantizationEncoding = kTensorUndefined;
  t.rank = static_cast<uint32_t>(dims.size());
  // An empty list gives rank 0 with null dimensions, which the tests use both for a valid scalar
  // input and for the missing-dimensions error.
  t.dimensions = dims.empty() ? nullptr : dims.data();
  return t;
}

// `n` must not exceed the length of max_sizes, as nothing is checked here.
std::vector<uint32_t> sizes(const OutputDefinition& d, uint32_t n) { return {d.max_sizes, d.max_sizes + n}; }

TEST(TensorDefs, DimensionsArePaddedToRankFour) {
  struct Case {
    std::vector<uint32_t> dims;
    // Chooses the side on which the ones are added: {5, 7} becomes {1, 1, 5, 7} when false and {5,
    // 7, 1, 1} when true. At rank four or more there is nothing to pad and the flag has no effect.
    bool atEnd;
    uint32_t rank;
    std::vector<uint32_t> expect;
  };
  const std::vector<Case> cases = {
      {{5, 7}, false, 4, {1, 1, 5, 7}},       {{5, 7}, true, 4, {5, 7, 1, 1}},
      {{3}, false, 4, {1, 1, 1, 3}},          {{2, 3, 4, 5}, false, 4, {2, 3, 4, 5}},
      {{1, 2, 3, 4, 5, 6}, false, 6, {1, 2, 3, 4, 5, 6}}, {{1, 2, 3, 4, 5}, true, 5, {1, 2, 3, 4, 5}},
  };
  for (const Case& c : cases) {
    std::vector<uint32_t> dims = c.dims;
    ZeltoTensor t = tensor(3, 0x0232, dims);
    OutputDefinition d{};
    // 99 is not among the expected sizes, so an entry that is still 99 was not written.
    std::fill(std::begin(d.max_sizes), std::end(d.max_sizes), 99u);
    fillOutputDefDims(t, d, c.atEnd);
    EXPECT_EQ(d.rank, c.rank);
    EXPECT_EQ(sizes(d, c.rank), c.expect);
    for (uint32_t i = c.rank; i < 8; ++i) EXPECT_EQ(d.max_sizes[i], 99u) << "entries past the rank stay";
  }
}

TEST(TensorDefs, ScalarInputsNullDimensionsAndOverflow) {
  std::vector<uint32_t> none;
  {
    zp_test::OrmandLogCapture log(5);
    // Type 0 with rank 0 is a valid scalar and becomes four ones. The next block uses the same
    // empty dimensions with type 3, where they are an error.
    ZeltoTensor t = tensor(0, 0x0232, none);
    OutputDefinition d{};
    fillOutputDefDims(t, d, false);
    EXPECT_EQ(d.rank, 4u);
    EXPECT_EQ(sizes(d, 4), (std::vector<uint32_t>{1, 1, 1, 1}));
    EXPECT_TRUE(log.contains(" <V> Handling 0D input tensor\n"));
  }
  {
    zp_test::OrmandLogCapture log(5);
    ZeltoTensor t = tensor(3, 0x0232, none);
    OutputDefinition d{};
    // A marker value: with null dimensions the rank is still set to 4, but the sizes must be left
    // alone.
    d.max_sizes[0] = 42;
    fillOutputDefDims(t, d, false);
    EXPECT_EQ(d.rank, 4u);
    EXPECT_EQ(d.max_sizes[0], 42u);
    EXPECT_TRUE(log.contains(" <E> inDims is NULL\n"));
  }
  {
    zp_test::OrmandLogCapture log(5);
    std::vector<uint32_t> dims = {1, 2, 3, 4, 5, 6, 7};
    ZeltoTensor t = tensor(3, 0x0232, dims);
    OutputDefinition d{};
    // Rank 7 is one past the limit. The rank is reported unchanged, six sizes are copied and the
    // seventh entry keeps this 55, so the reported rank does not prove that all sizes were
    // written.
    d.max_sizes[6] = 55;
    fillOutputDefDims(t, d, false);
    EXPECT_EQ(d.rank, 7u);
    EXPECT_EQ(sizes(d, 7), (std::vector<uint32_t>{1, 2, 3, 4, 5, 6, 55}));
    EXPECT_TRUE(log.contains(" <E> inDims overflow, tensor rank (7) > MAX_SUPPORTED_DIMS (6)\n"));
  }
  {
    zp_test::OrmandLogCapture log(5);
    uint32_t in[2] = {3, 4}, out[8] = {};
    padDims(2, in, nullptr, 4, false);
    EXPECT_TRUE(log.contains(" <E> outDims is NULL\n"));
    // An output rank of 9 is cut to 6 after the error is logged. Six entries are written, with 3
    // and 4 at positions 2 and 3, and the last two keep their zeros.
    padDims(2, in, out, 9, false);
    EXPECT_TRUE(log.contains(" <E> outDims overflow, outRank (9) > MAX_SUPPORTED_DIMS (6)\n"));
    EXPECT_EQ(std::vector<uint32_t>(out, out + 8), (std::vector<uint32_t>{1, 1, 3, 4, 1, 1, 0, 0}));
    // An output rank of 0 must write nothing. The pointer is moved to an entry still at zero,
    // where a stray one would be seen.
    padDims(2, in, out + 6, 0, false);
    EXPECT_EQ(out[6], 0u);
  }
}

// The stored offset is the encoding's offset with its sign changed, and the step is its scale; the
// cases cover when these are used and what replaces them.
TEST(TensorDefs, ZeroOffsetAndStepByEncoding) {
  struct Case {
    uint32_t dataType, encoding, definition;
    float scale;
    int32_t offset;
    // The expected zero_offset and, below it, the expected step size.
    int32_t zero;
    float step;
    // The log line to look for, or null for no check; null does not assert that nothing was
    // logged.
    const char* line;
  };
  // With encoding 0 a quantized type turns offset -3 into 3, while the float type 0x0232 ignores
  // the encoding and gets 0 and 1.0. Encoding 2 is applied even to that float type. An undefined
  // encoding gives 0 and a step of -1.0, and a zero scale becomes 1.0 while its offset is still
  // negated.
  const Case cases[] = {
      {0x0308, 0, 1, 0.5f, -3, 3, 0.5f, nullptr},
      {0x0232, 0, 1, 0.5f, -3, 0, 1.0f, nullptr},
      {0x0308, 0, 0, 0.5f, -3, 0, -1.0f, nullptr},
      {0x0232, 0, 0, 0.5f, -3, 0, -1.0f, nullptr},
      {0x0408, 0, 1, 0.0f, 7, -7, 1.0f, " <V> Found zero scale. Filling with 1.0\n"},
      {0x0232, 2, 1, 0.0f, 5, -5, 1.0f, " <V> Found zero scale. Filling with 1.0\n"},
      {0x0008, 2, 1, 0.25f, INT32_MIN, INT32_MIN, 0.25f, nullptr},  // wraps, never traps
      {0x0308, 1, 1, 9.0f, 9, 0, 1.0f, nullptr},
      {0x0308, kTensorUndefined, 1, 9.0f, 9, 0, 1.0f, nullptr},
  };
  for (const Case& c : cases) {
    zp_test::OrmandLogCapture log(5);
    std::vector<uint32_t> dims = {2};
    ZeltoTensor t = tensor(3, c.dataType, dims);
    t.quantizationEncoding = c.encoding;
    t.encodingDefinition = c.definition;
    // The union member written must fit the encoding. For encoding 1 and the undefined one, the
    // nines are there to show that they do not reach the result.
    if (c.encoding == 2) {
      t.quantization.bwScaleOffset = {8, c.scale, c.offset};
    } else {
      t.quantization.scaleOffset = {c.scale, c.offset};
    }
    OutputDefinition d{};
    createOutputDef(d, t, false);
    EXPECT_EQ(d.zero_offset, c.zero) << c.dataType << " " << c.encoding;
    EXPECT_EQ(d.stepsize, c.step) << c.dataType << " " << c.encoding;
    EXPECT_EQ(d.elementType, convertZeltoDataTypeToDType(c.dataType));
    if (c.line) {
      EXPECT_TRUE(log.contains(c.line));
    }
  }
}

// Here the offsets live in a separate array of scale and offset pairs, and their signs are changed
// in place in the caller's memory, while the definition itself gets offset 0 and step 1.0.
TEST(TensorDefs, FloatBlockOffsetsChangeSign) {
  std::vector<uint32_t> dims = {4, 6};
  uint32_t blockSizes[2] = {2, 4};
  // Dims {4, 6} in blocks of {2, 4} give 2 by 2 blocks, since 6 / 4 is rounded up, so four pairs
  // are in use. The last two pairs lie beyond them and must stay as they are.
  float pairs[12] = {1, 1, 2, -2, 3, 3, 4, 0.5f, 5, 5, 6, 6};
  ZeltoTensor t = tensor(4, 0x0232, dims);
  t.quantizationEncoding = 11;
  uint32_t words[3] = {4, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(blockSizes)),
                       static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pairs))};
  std::memcpy(t.quantization.raw, words, sizeof words);
  OutputDefinition d{};
  // Starts at a value other than 0 so that the 0 checked below must have been written.
  d.zero_offset = 9;
  createOutputDef(d, t, false);
  EXPECT_EQ(d.zero_offset, 0);
  EXPECT_EQ(d.stepsize, 1.0f);
  const float expect[12] = {1, -1, 2, 2, 3, -3, 4, -0.5f, 5, 5, 6, 6};
  for (int i = 0; i < 12; ++i) EXPECT_EQ(pairs[i], expect[i]) << i;

  // Each case breaks one precondition, and all of them must be caught before anything is changed.
  struct Bad {
    bool noPairs, noSizes, noDims, zeroSize;
    const char* line;
  };
  const Bad bads[] = {{true, false, false, false, " <E> floatScaleOffset is null\n"},
                      {false, true, false, false, " <E> Invalid tensor dims or block size\n"},
                      {false, false, true, false, " <E> Invalid tensor dims or block size\n"},
                      {false, false, false, true, " <E> Invalid tensor dims or block size\n"}};
  for (const Bad& b : bads) {
    zp_test::OrmandLogCapture log(5);
    float p[2] = {1, 1};
    uint32_t bs[2] = {b.zeroSize ? 0u : 2u, 4};
    // The copy still refers to the arrays above until its raw words are replaced below, which
    // points it at the small local ones.
    ZeltoTensor u = t;
    if (b.noDims) u.dimensions = nullptr;
    uint32_t w[3] = {4, b.noSizes ? 0 : static_cast<uint32_t>(reinterpret_cast<uintptr_t>(bs)),
                     b.noPairs ? 0 : static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p))};
    std::memcpy(u.quantization.raw, w, sizeof w);
    OutputDefinition e{};
    e.zero_offset = 9;
    e.stepsize = 3.0f;
    fillOutputDefQuantization(u, e);
    // On an error the definition keeps its previous values, here 9 and 3.0, instead of being reset
    // to defaults.
    EXPECT_EQ(e.zero_offset, 9);
    EXPECT_EQ(e.stepsize, 3.0f);
    // The offset keeps its sign, so the dimensions and block sizes are checked before the first
    // pair is touched.
    EXPECT_EQ(p[1], 1.0f);
    EXPECT_TRUE(log.contains(b.line));
  }
}

TEST(TensorDefs, UnsupportedDatatypeWarnsOnlyWithData) {
  std::vector<uint32_t> dims = {3};
  zp_test::OrmandLogCapture log(5);
  // 0x0064 + 0x0200 is 612, the number in the log line, and three elements of eight bytes make its
  // length of 24.
  ZeltoTensor t = tensor(3, 0x0064 + 0x0200, dims);  // 64-bit float: no core type
  OutputDefinition d{};
  createOutputDef(d, t, false);
  EXPECT_EQ(d.elementType, 0u);
  EXPECT_TRUE(log.contains(" <W> Unsupported datatype 612 passed for Scalar/Tensor of datalen 24\n"));
}

// This form takes the target type as its second argument, writes the definition through the last
// one and returns a status. It is meant for float sources.
TEST(TensorDefs, ConversionForm) {
  std::vector<uint32_t> dims = {2, 2};
  struct Case {
    uint32_t from, to;
    uint64_t status;
    uint32_t elementType;
    const char* line;
  };
  const Case cases[] = {
      {0x0232, 0x0232, 0, kFloat32, " <V> Called createOutputDef (conversion) with the same dataType??\n"},
      {0x0308, 0x0232, 6000, kQInt8, " <E> createOutputDef (conversion) called on quantized dataType\n"},
      {0x0232, 0x0216, 0, kFloat16, nullptr},
  };
  for (const Case& c : cases) {
    zp_test::OrmandLogCapture log(5);
    ZeltoTensor t = tensor(3, c.from, dims);
    OutputDefinition d{};
    EXPECT_EQ(createOutputDef(t, c.to, d), c.status);
    EXPECT_EQ(d.elementType, c.elementType);
    // Checked for the refused conversion too: the dimensions are filled in even when the status is
    // an error, so callers must go by the status.
    EXPECT_EQ(sizes(d, 4), (std::vector<uint32_t>{1, 1, 2, 2}));
    if (c.line) {
      EXPECT_TRUE(log.contains(c.line));
    }
  }
}

TEST(TensorDefs, InputDefinitionsOfNodeOutputs) {
  zp_test::OrmandLogCapture log(5);
  EXPECT_EQ(makeSingleOutputInputDef(77), (InputDef{77, 0}));
  EXPECT_TRUE(log.contains(" <V> created InputDef for SingleOutput tensor (id: 77 idx: 0)\n"));
  object::PexilTensor t;
  // A tensor whose input definition was never set reports node 0, output 0.
  EXPECT_EQ(getTensorInputDef(t), (InputDef{0, 0}));
  // A non-zero output index shows that the index is kept along with the id, unlike the
  // single-output helper above, which gives index 0.
  t.setInputDef(30, 2);
  EXPECT_EQ(getTensorInputDef(t), (InputDef{30, 2}));
}

}  // namespace
}  // namespace tensor_defs_test
