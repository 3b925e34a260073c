// Loading refusals through the exported loader, and the weights-apart walk
// over leading parts and one weights region.
#include <algorithm>
#include <cstring>
#include <string>

#include "engine/os/blob_framing.h"
#include "tests/engine/gpe/gpe_fixture.h"
#include "tests/support/graph_writer.h"
#include "tests/support/ormand_log_capture.h"
#include "tests/support/sample_graph.h"

namespace gpe_test {
namespace load_test {
namespace {

using namespace trisk::gpe;
using zp_test::GpeBlobSpec;
using zp_test::GpeNodeSpec;
using zp_test::GpeSectionSpec;
using zp_test::OrmandLogCapture;

class Load : public GpeTest {};

std::vector<uint8_t> words(std::vector<uint32_t> const& w) {
  std::vector<uint8_t> b(w.size() * 4);
  std::memcpy(b.data(), w.data(), b.size());
  return b;
}

// Every refusal returns at once and leaves both registries as they were. A
// blob the reader refuses falls back to the graph interface, which refuses
// it too; a blob read as a program whose subgraphs cannot be placed is -1.
TEST_F(Load, RefusalsRegisterNothing) {
  zp_test::GpeChainSample chain = zp_test::gpe_chain_sample();
  auto chain_with = [&](auto edit) {
    GpeBlobSpec s = chain.spec;
    edit(s);
    return zp_test::write_gpe_blob(s);
  };
  struct Case {
    char const* name;
    std::vector<uint8_t> blob;
    char const* line;
    int result;  // 1: any nonzero
  };
  const std::vector<Case> cases = {
      {"too short", words({0x47504500u, 1, 0, 0}), "GPE deserialize: blob too short (16 bytes, need at least 20)", 1},
      {"bad magic", words({0x47504501u, 1, 0, 0, 0}), nullptr, 1},
      {"version 3", words({0x47504500u, 3, 0, 0, 0}), "GPE deserialize: unsupported version 3 (expected <= 2)", 1},
      {"node type 0", chain_with([](GpeBlobSpec& s) { s.sections[0].nodes[0].type_slot = 0; }),
       "Found invalid GPE CFG Node type of 0", 1},
      {"cycle", chain_with([](GpeBlobSpec& s) { s.sections[0].nodes[0].next_id = 20; }),
       "GPE deserialize: the chain from node 10 returns to node 20", 1},
      {"self-loop", chain_with([](GpeBlobSpec& s) { s.sections[0].nodes[1].next_id = 10; }),
       "GPE deserialize: the chain from node 10 returns to node 10", 1},
      {"count 0xFFFFFFFF", chain_with([](GpeBlobSpec& s) { s.sections[1].count = 0xFFFFFFFF; }),
       "GPE deserialize: IGT record count 4294967295", 1},
      {"IGT index past the table", chain_with([](GpeBlobSpec& s) { s.sections[0].nodes[2].outputs[1] = 8; }),
       "GPE deserialize: node 20 output 1 names IGT record 8 of 8", 1},
      {"pickle outside the blob",
       chain_with([](GpeBlobSpec& s) {
         s.sections[0].nodes[0].pickle = -1;
         s.sections[0].nodes[0].pickle_offset = 64;
         s.sections[0].nodes[0].pickle_length = 1u << 20;
       }),
       "GPE deserialize_graphs: pickle of node 30", -1},
      {"wrapping offsets",
       chain_with([](GpeBlobSpec& s) {
         s.sections[0].nodes[2].pickle = -1;
         s.sections[0].nodes[2].pickle_offset = 0xFFFFFFFFFFFFFFF0ull;
         s.sections[0].nodes[2].pickle_length = 0x20;
       }),
       "GPE deserialize_graphs: pickle of node 20 (offset 18446744073709551600, length 32)", -1},
      {"intermediate past the buffer", chain_with([](GpeBlobSpec& s) { s.sections[2].buffer_lengths = {100}; }),
       "gpe_deserialize_graph: set_buffer_ptr failed for id_in=0", -1},
  };
  for (auto const& c : cases) {
    // (The graph interface's own refusal of a fallback may keep the id it
    // reserved; only what the GPE layer made is counted.)
    const size_t graphs = trisk::graph_registry_size();
    OrmandLogCapture log;
    OrmandNNGraph* h = reinterpret_cast<OrmandNNGraph*>(uintptr_t{0x1234});
    const int r = load(c.blob, &h);
    if (c.result == 1) {
      EXPECT_NE(r, 0) << c.name;
    } else {
      EXPECT_EQ(r, c.result) << c.name;
      EXPECT_EQ(h, reinterpret_cast<OrmandNNGraph*>(uintptr_t{0x1234})) << c.name << ": graph_out not written";
    }
    if (c.line) {
      EXPECT_TRUE(log.contains(c.line)) << c.name;
    }
    EXPECT_EQ(GpeRegistry::instance().size(), 0u) << c.name;
    if (c.result == -1) {
      EXPECT_EQ(trisk::graph_registry_size(), graphs) << c.name << ": no subgraph left behind";
    }
  }
}

// A section offset outside the blob left the cursor where it stood, and the
// reader took the bytes there for the section while the size query stopped
// at the offset: the program then placed its intermediates in a buffer sized
// from a smaller answer (an allocation of exactly that size here). Such a blob is refused whatever section it names,
// and a sound program loads and runs after it.
TEST_F(Load, ASectionOffsetOutsideTheBlobIsRefused) {
  const zp_test::GpeChainSample chain = zp_test::gpe_chain_sample();
  const uint32_t size = static_cast<uint32_t>(chain.blob.size());
  for (size_t section = 0; section < chain.spec.sections.size(); ++section) {
    for (uint32_t offset : {size + 4, size + 4096, 0x80000000u, 0xFFFFFFFCu}) {
      SCOPED_TRACE(testing::Message() << "section " << section << " at " << offset);
      GpeBlobSpec spec = chain.spec;
      spec.sections[section].offset = offset;
      const std::vector<uint8_t> blob = zp_test::write_gpe_blob(spec);
      ASSERT_EQ(blob.size(), size);
      // The size query, read within the blob (the exported query takes no length).
      GpeBlobTools sizes(blob.data(), blob.data() + blob.size());
      uint32_t asked[2] = {0, 0};
      ASSERT_EQ(gpe_read_buffer_size(sizes, asked), 0);
      std::vector<uint8_t> buffer(std::max<uint32_t>(asked[0], 1));
      OrmandLogCapture log;
      OrmandNNGraph* h = nullptr;
      EXPECT_NE(gpe_deserialize_graph(env, &h, 0, blob.data(), static_cast<int32_t>(blob.size()), nullptr, 0, nullptr,
                                      0, buffer.data()),
                0);
      EXPECT_TRUE(log.contains("GPE deserialize: section offset " + std::to_string(offset) + " lies outside the " +
                               std::to_string(size) + "-byte blob"));
      EXPECT_EQ(GpeRegistry::instance().size(), 0u);
    }
  }
  OrmandNNGraph* h = nullptr;
  ASSERT_EQ(load(chain.blob, &h), 0);
  ChainBuffers io(chain.tensor_bytes / 4);
  auto in = io.inputs();
  auto out = io.outputs();
  ASSERT_EQ(gpe_execute_novalidate(env, h, in.data(), 2, out.data(), 3), 0);
  EXPECT_TRUE(io.right());
  EXPECT_EQ(gpe_delete(env, h), 0);
}

TEST_F(Load, ANegativeLengthIsNoLength) {
  const std::vector<uint8_t> plain = zp_test::write_sample_graph({});
  OrmandNNGraph* h = nullptr;
  EXPECT_NE(gpe_deserialize_graph(env, &h, 0, plain.data(), -1, nullptr, 0, nullptr, 0, nullptr), 0)
      << "the fallback gets length 0, not 4 GiB";
  EXPECT_EQ(gpe_validate_pickle(env, nullptr, plain.data(), -100), 1);
}

TEST_F(Load, AFailedRereadKeepsTheProgramWithoutNodes) {
  zp_test::GpeChainSample chain = zp_test::gpe_chain_sample();
  OrmandNNGraph* h = nullptr;
  ASSERT_EQ(load(chain.blob, &h, {}, 5), 0);
  const size_t graphs = trisk::graph_registry_size();
  OrmandNNGraph* again = nullptr;
  EXPECT_NE(load(words({0x47504500u, 3, 0, 0, 0}), &again, {}, 5), 0);
  GPEProgram* p = GpeRegistry::instance().find(5);
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(p->nodes.empty());
  EXPECT_EQ(trisk::graph_registry_size(), graphs - 3) << "its old subgraphs were deleted, not leaked";
  EXPECT_EQ(gpe_delete(env, h), 0);
}

// ---- weights apart ----

struct Call {
  uintptr_t at;
  uint32_t length;
  std::vector<ormand_nn_tagged_arg> args;
};
std::vector<Call> g_calls;
uint32_t g_next_handle;
int g_fail_at = -1;  // the call (0-based) that answers g_fail_code
int g_fail_code = 0;

// The leading parts here are no loadable graphs: the walk's arithmetic is
// what is checked, so each call is recorded and answered with a handle of its own.
int recording_loader(uint64_t, OrmandNNGraph** out, uint32_t, const void* buffer, uint32_t length, const optionpair*,
                     uint32_t, const ormand_nn_tagged_arg* args, int32_t n_args) {
  g_calls.push_back({reinterpret_cast<uintptr_t>(buffer), length, std::vector<ormand_nn_tagged_arg>(args, args + n_args)});
  *out = reinterpret_cast<OrmandNNGraph*>(uintptr_t{g_next_handle += 0x100});
  return static_cast<int>(g_calls.size()) - 1 == g_fail_at ? g_fail_code : 0;
}

TEST_F(Load, WeightsApartTakeLeadingPartsAndConsecutiveWeights) {
  const std::vector<uint8_t> p1 = weighted_pickle(1000, 4096), p2 = weighted_pickle(600, 256),
                             p3 = weighted_pickle(0, 0);
  GpeBlobSpec spec;
  spec.root_id = 1;
  spec.sections = {GpeSectionSpec{.type_slot = 0,
                                  .nodes = {GpeNodeSpec{.id = 1, .pickle = 0, .next_id = 2},
                                            GpeNodeSpec{.id = 2, .pickle_offset = 0xDEAD, .next_id = 3},
                                            GpeNodeSpec{.id = 3, .pickle_offset = 0xBEEF, .pickle_length = p3.size()}}}};
  std::vector<uint8_t> parts(p1.begin(), p1.begin() + 1000);
  parts.insert(parts.end(), p2.begin(), p2.begin() + 600);
  parts.insert(parts.end(), p3.begin(), p3.end());
  spec.pickles = {parts};
  const std::vector<uint8_t> blob = zp_test::write_gpe_blob(spec);
  GPEProgram scratch(1);
  GpeDeserializer r(blob.data(), blob.data() + blob.size());
  ASSERT_EQ(r.deserialize(scratch), 0);
  const uint64_t A = 0x40000000;
  const std::vector<ormand_nn_tagged_arg> args = {{ORMAND_NN_ARG_TAG_IOVEC_SPILL_FILL, 0, {0x1000, 64}},
                                                  {ORMAND_NN_ARG_TAG_IOVEC_PARAMS_WEIGHTS, 0, {A, 99999}}};
  g_calls.clear();
  g_next_handle = 0x10000;
  OrmandLogCapture log;
  ASSERT_EQ(deserialize_graphs(scratch, env, blob.data(), blob.size(), nullptr, 0, args.data(), 2,
                               scratch.cfg_root()->pickle_offset, &recording_loader),
            0);
  ASSERT_EQ(g_calls.size(), 3u);
  const uintptr_t p0 = reinterpret_cast<uintptr_t>(blob.data()) + scratch.cfg_root()->pickle_offset;
  struct Want {
    uintptr_t at;
    uint32_t length;
    uint64_t w, wlen;
  };
  const Want want[3] = {{p0, 1000, A, 4096}, {p0 + 1000, 600, A + 4096, 256},
                        {p0 + 1600, static_cast<uint32_t>(p3.size()), A + 4352, 0}};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(g_calls[i].at, want[i].at) << i;
    EXPECT_EQ(g_calls[i].length, want[i].length) << i;
    ASSERT_EQ(g_calls[i].args.size(), i == 0 ? 2u : 3u) << i;
    EXPECT_EQ(g_calls[i].args[0].iov.address, 0x1000u) << "other arguments pass unchanged";
    EXPECT_EQ(g_calls[i].args[1].iov.address, want[i].w) << i;
    EXPECT_EQ(g_calls[i].args[1].iov.length, want[i].wlen) << i;
    if (i > 0) {
      EXPECT_EQ(g_calls[i].args[2].tag, uint32_t{ORMAND_NN_ARG_TAG_ROOT_GRAPH});
      EXPECT_EQ(g_calls[i].args[2].iov.address, 0x10100u) << "the root's graph";
    }
  }
  EXPECT_TRUE(log.contains("GPE deserialize_graphs on entry node: wtOffset=1000 constExtentSize=4096"));
  EXPECT_TRUE(log.contains("GPE node 3 has no const-extent (RWS), wtOffset="));

  // A leading part that runs past the blob fails the walk.
  g_calls.clear();
  scratch.cfg_root()->next->next->pickle_length = p3.size() + 4;
  for (auto& n : scratch.nodes) n->subgraph = nullptr;
  EXPECT_EQ(deserialize_graphs(scratch, env, blob.data(), blob.size(), nullptr, 0, args.data(), 2,
                               scratch.cfg_root()->pickle_offset, &recording_loader),
            255);
  EXPECT_EQ(g_calls.size(), 2u);
  for (auto& n : scratch.nodes) n->subgraph = nullptr;
}

// The weights-apart walk's other roads: a root without a const extent passes
// its whole pickle and a weights length of 0 and leaves the weights address
// where it was; a part the weight-offset reader refuses ends the walk with the
// reader's status; a graph-interface result counts by its low byte; without
// a weights argument the arguments pass unchanged (the later nodes still get
// the root's graph).
TEST_F(Load, WeightsApartRoadsAndRefusals) {
  const std::vector<uint8_t> none = weighted_pickle(0, 0), heavy = weighted_pickle(1000, 4096),
                             light = weighted_pickle(600, 256), junk(64, 0x11);
  const uint64_t A = 0x40000000;
  const std::vector<ormand_nn_tagged_arg> with_weights = {{ORMAND_NN_ARG_TAG_IOVEC_PARAMS_WEIGHTS, 0, {A, 99999}}};
  const std::vector<ormand_nn_tagged_arg> without = {{ORMAND_NN_ARG_TAG_IOVEC_SPILL_FILL, 0, {0x1000, 64}}};
  auto cat = [](std::vector<uint8_t> a, std::vector<uint8_t> const& b, size_t n) {
    a.insert(a.end(), b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n));
    return a;
  };
  struct Want {
    size_t at;  // from the root's offset
    uint32_t length;
    uint64_t w, wlen;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> parts;
    uint64_t root_length;  // the root node's pickle_length
    std::vector<ormand_nn_tagged_arg> args;
    int fail_at, fail_code;
    int rc;
    const char* line;
    std::vector<Want> calls;
  };
  const std::vector<Case> cases = {
      {"root without const extent", cat(none, light, 600), none.size(), with_weights, -1, 0, 0,
       "GPE entry node has no const-extent (RWS), wtOffset=",
       {{0, static_cast<uint32_t>(none.size()), A, 0}, {none.size(), 600, A, 256}}},
      {"root the reader refuses", junk, junk.size(), with_weights, -1, 0, 2, "fail to get weight offset on entry node",
       {}},
      {"second part the reader refuses", cat(std::vector<uint8_t>(heavy.begin(), heavy.begin() + 1000), junk, 64), 0,
       with_weights, -1, 0, 2, "fail to get weight offset on subsequent node", {{0, 1000, A, 4096}}},
      {"the second load fails", cat(std::vector<uint8_t>(heavy.begin(), heavy.begin() + 1000), light, 600), 0,
       with_weights, 1, 7, 7, nullptr, {{0, 1000, A, 4096}, {1000, 600, A + 4096, 256}}},
      {"a result of 256 counts as 0", cat(std::vector<uint8_t>(heavy.begin(), heavy.begin() + 1000), light, 600), 0,
       with_weights, 0, 256, 0, nullptr, {{0, 1000, A, 4096}, {1000, 600, A + 4096, 256}}},
      {"no weights argument", cat(std::vector<uint8_t>(heavy.begin(), heavy.begin() + 1000), light, 600), 0, without,
       -1, 0, 0, nullptr, {{0, 1000, 0x1000, 64}, {1000, 600, 0x1000, 64}}},
  };
  for (Case const& c : cases) {
    GpeBlobSpec spec;
    spec.root_id = 1;
    spec.sections = {GpeSectionSpec{
        .type_slot = 0, .nodes = {GpeNodeSpec{.id = 1, .pickle = 0, .next_id = 2}, GpeNodeSpec{.id = 2}}}};
    spec.pickles = {c.parts};
    const std::vector<uint8_t> blob = zp_test::write_gpe_blob(spec);
    GPEProgram scratch(1);
    GpeDeserializer r(blob.data(), blob.data() + blob.size());
    ASSERT_EQ(r.deserialize(scratch), 0) << c.name;
    if (c.root_length) scratch.cfg_root()->pickle_length = c.root_length;
    g_calls.clear();
    g_next_handle = 0x10000;
    g_fail_at = c.fail_at;
    g_fail_code = c.fail_code;
    OrmandLogCapture log;
    EXPECT_EQ(deserialize_graphs(scratch, env, blob.data(), blob.size(), nullptr, 0, c.args.data(),
                                 static_cast<int32_t>(c.args.size()), scratch.cfg_root()->pickle_offset,
                                 &recording_loader),
              c.rc)
        << c.name;
    if (c.line) {
      EXPECT_TRUE(log.contains(c.line)) << c.name;
    }
    const uintptr_t p0 = reinterpret_cast<uintptr_t>(blob.data()) + scratch.cfg_root()->pickle_offset;
    ASSERT_EQ(g_calls.size(), c.calls.size()) << c.name;
    for (size_t i = 0; i < c.calls.size(); ++i) {
      EXPECT_EQ(g_calls[i].at, p0 + c.calls[i].at) << c.name << " " << i;
      EXPECT_EQ(g_calls[i].length, c.calls[i].length) << c.name << " " << i;
      ASSERT_EQ(g_calls[i].args.size(), i == 0 ? 1u : 2u) << c.name << " " << i;
      EXPECT_EQ(g_calls[i].args[0].iov.address, c.calls[i].w) << c.name << " " << i;
      EXPECT_EQ(g_calls[i].args[0].iov.length, c.calls[i].wlen) << c.name << " " << i;
      if (i > 0) {
        EXPECT_EQ(g_calls[i].args[1].tag, uint32_t{ORMAND_NN_ARG_TAG_ROOT_GRAPH}) << c.name;
      }
    }
    for (auto& n : scratch.nodes) n->subgraph = nullptr;
  }
  g_fail_at = -1;
}

}  // namespace
}  // namespace load_test
}  // namespace gpe_test
