// The option, retention, name and profiling wrappers: plain graphs get the
// graph interface's answers, programs the merged answers of their subgraphs.
#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "tests/engine/gpe/gpe_fixture.h"
#include "tests/support/ormand_log_capture.h"
#include "tests/support/sample_graph.h"

namespace gpe_test {
namespace wrappers_test {
namespace {

using namespace trisk::gpe;
using zp_test::OrmandLogCapture;

// Checks the gpe_* calls on two kinds of handle. On a plain graph, which arrives through the
// loader's fallback, results are compared with what the ormand_nn_* calls say about the same
// handle. On a program, the expected answer is built by asking the subgraphs directly, in chain
// order, and joining their records. The two profile tests start from run_chain_program, because
// there are no run records to read before an execution. Other tests cover a forged handle, options
// and names, and lookups on one thread while another loads and deletes programs.
class Wrappers : public GpeTest {
 protected:
  void SetUp() override {
    // 2 * 3 * 5 = 30 elements, which is why the buffers are built with ChainBuffers io(30) and the
    // plain graph's output records are 120 bytes long (30 floats of 4 bytes).
    sample.dims = {2, 3, 5};
    blob = zp_test::write_sample_graph(sample);
  }
  // The chain program, run once so that its subgraphs hold records, and its
  // subgraphs in chain order.
  void run_chain_program(OrmandNNGraph*& h, std::vector<OrmandNNGraph*>& subs) {
    // An ASSERT in this helper returns from the helper alone, so callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE; otherwise they would go on with a null handle or an empty subs.
    zp_test::GpeChainSample chain = zp_test::gpe_chain_sample();
    ASSERT_EQ(load(chain.blob, &h), 0);
    GPEProgram* p = as_program(h);
    ASSERT_NE(p, nullptr);
    ChainBuffers io(30);
    auto in = io.inputs();
    auto out = io.outputs();
    ASSERT_EQ(gpe_execute_novalidate(env, h, in.data(), 2, out.data(), 3), 0);
    // Taken after the run, and owned by the program: the handles are good until the caller deletes
    // h, and must not be deleted one by one.
    subs = p->subgraph_handles();
  }
  zp_test::SampleGraph sample;
  std::vector<uint8_t> blob;
};

TEST_F(Wrappers, PlainGraphsGetTheGraphInterfacesAnswers) {
  OrmandNNGraph* g = nullptr;
  OrmandLogCapture log;
  ASSERT_EQ(load(blob, &g), 0) << "a plain blob loads through the fallback";
  EXPECT_TRUE(log.contains("gpe_deserialize_graph: not a GPE blob, falling back to orm-nn"));
  ASSERT_NE(dynamic_cast<Graph*>(g), nullptr);

  // The two calls may be evaluated in either order. That does no harm here because both store the
  // same value on the same graph.
  EXPECT_EQ(gpe_set_option(env, g, "seq_sf_algo", "greedy"), ormand_nn_set_option(env, g, "seq_sf_algo", "greedy"));
  char a[16] = {}, b[16] = {};
  // Separate buffers for the two readers, so that a wrapper which wrote nothing would leave a
  // empty instead of passing on the other call's text.
  EXPECT_EQ(gpe_get_option(env, g, "seq_sf_algo", a, sizeof a), 0);
  EXPECT_EQ(ormand_nn_get_option(env, g, "seq_sf_algo", b, sizeof b), 0);
  EXPECT_STREQ(a, "greedy");
  EXPECT_STREQ(a, b);
  // Just the status codes are compared for an unknown name; the buffers still hold "greedy" from
  // the reads above and are not looked at again.
  EXPECT_EQ(gpe_get_option(env, g, "no_such_option", a, sizeof a),
            ormand_nn_get_option(env, g, "no_such_option", b, sizeof b));
  EXPECT_EQ(gpe_set_retention_mode(env, g, 1), 0);
  EXPECT_TRUE(dynamic_cast<Graph*>(g)->in_retention_mode());
  gpe_set_graph_name(g, "plain one");
  EXPECT_STREQ(ormand_nn_get_graph_name(g), "plain one");

  ChainBuffers io(30);
  // The plain sample has two outputs where the chain has three, so the output list is written out
  // here instead of taken from io.outputs().
  std::vector<ormand_nn_tensordef> in = io.inputs(), out = {record(io.o0.data(), 120, 0), record(io.o1.data(), 120, 0)};
  EXPECT_EQ(gpe_execute_novalidate(env, g, in.data(), 2, out.data(), 2), 0);
  // One element is enough to show that the call reached the graph and computed a sum; the
  // arithmetic itself is not the subject of this test.
  EXPECT_EQ(io.o0[5], io.a[5] + io.b[5]);
  EXPECT_EQ(gpe_cached_release_explicit(env, g), ormand_nn_cached_release_explicit(env, g));

  // x and tx take the wrapper's answers, y and ty the graph interface's. The same four are used
  // again for each size query below, so every pair has to be compared before the next query
  // overwrites it.
  uint32_t x = 0, y = 0, tx = 0, ty = 0;
  EXPECT_EQ(gpe_get_trace_info_size(env, g, &x, &tx, nullptr, nullptr), 0);
  EXPECT_EQ(ormand_nn_get_trace_info_size(env, g, &y, &ty, nullptr, nullptr), 0);
  EXPECT_EQ(x, y);
  EXPECT_EQ(tx, ty);
  EXPECT_EQ(gpe_get_run_info_size(env, g, &x, &tx), 0);
  EXPECT_EQ(ormand_nn_get_run_info_size(env, g, &y, &ty), 0);
  EXPECT_EQ(x, y);
  EXPECT_EQ(tx, ty);
  EXPECT_EQ(x, 1u) << "one run";
  // A run record takes 144 bytes and x is the record count, so both buffers have exactly the room
  // that the size query promised. Both start as zeros, so bytes that a reader leaves alone compare
  // equal.
  std::vector<uint8_t> r1(144 * x), r2(144 * x);
  EXPECT_EQ(gpe_get_run_info(env, g, r1.data(), x, nullptr, 0, 0), 0);
  EXPECT_EQ(ormand_nn_get_run_info(env, g, r2.data(), x, nullptr, 0, 0), 0);
  EXPECT_EQ(r1, r2);
  EXPECT_EQ(gpe_get_op_info_size(env, g, &x), 0);
  EXPECT_EQ(ormand_nn_get_op_info_size(env, g, &y), 0);
  EXPECT_EQ(x, y);
  // Op records are 24 bytes each, and x now holds the op count from the query just above, no
  // longer the run count.
  std::vector<uint8_t> o1(24 * x), o2(24 * x);
  EXPECT_EQ(gpe_get_op_info(env, g, o1.data(), x), 0);
  EXPECT_EQ(ormand_nn_get_op_info(env, g, o2.data(), x), 0);
  EXPECT_EQ(o1, o2);
  uint32_t id1 = 0, id2 = 0;
  EXPECT_EQ(gpe_get_id_from_graph(env, &id1, g), 0);
  EXPECT_EQ(ormand_nn_get_id_from_graph(env, &id2, g), 0);
  EXPECT_EQ(id1, id2);
  uint64_t size = 7;
  EXPECT_EQ(gpe_serialize(env, g, nullptr, 0, &size), -1) << "the graph interface's refusal";
  // Starts at a non-zero value so that the expected 0 proves the call wrote its result; a plain
  // graph needs no buffer from the caller.
  uint32_t buf_size = 5;
  EXPECT_EQ(gpe_get_buffer_size(g, &buf_size), 0);
  EXPECT_EQ(buf_size, 0u);
  EXPECT_EQ(gpe_set_buffer_ptr(g, nullptr), 0);
  EXPECT_EQ(gpe_validate_pickle(env, nullptr, blob.data(), static_cast<int32_t>(blob.size())),
            ormand_nn_validate_pickle(env, nullptr, blob.data(), static_cast<uint32_t>(blob.size())));
  EXPECT_EQ(gpe_delete(env, g), 0);
  EXPECT_EQ(gpe_delete(env, nullptr), ormand_nn_delete(env, nullptr)) << "a null handle deletes every graph";
}

TEST_F(Wrappers, AHandleThatOnlyLooksLikeAProgramIsNotFollowed) {
  // The first word is the program tag and the other 63 are zero. A check that trusted the tag
  // alone would take this for a program and follow the zero words as its fields. The array lives
  // on the stack, so a delete that accepted it would also free memory that was never allocated.
  alignas(8) uint32_t forged[64] = {kGpeProgramTag};
  OrmandLogCapture log;
  auto* h = reinterpret_cast<OrmandNNGraph*>(forged);
  EXPECT_EQ(gpe_delete(env, h), -1);
  // The null, empty tensor lists play no part in the answer being tested: the handle has to be
  // turned down before anything is run.
  EXPECT_EQ(gpe_execute_novalidate(env, h, nullptr, 0, nullptr, 0), -1);
  EXPECT_TRUE(log.contains("gpe_delete: not a GPE program, falling back to ormand_nn_delete"));
}

TEST_F(Wrappers, ProfilesPlaceEachSubgraphsRecordsAtItsOffset) {
  OrmandNNGraph* h = nullptr;
  std::vector<OrmandNNGraph*> subs;
  ASSERT_NO_FATAL_FAILURE(run_chain_program(h, subs));

  // Op info: the sum, and each subgraph's records after the previous ones.
  uint32_t total = 0;
  ASSERT_EQ(gpe_get_op_info_size(env, h, &total), 0);
  std::vector<uint8_t> want;
  for (OrmandNNGraph* g : subs) {
    uint32_t n = 0;
    ASSERT_EQ(ormand_nn_get_op_info_size(env, g, &n), 0);
    // The expected parts and the merged buffer get the same 0xCC filling. Bytes that a reader does
    // not write then match on both sides, and the comparison is about what was written and where.
    std::vector<uint8_t> part(24 * n, 0xCC);
    ASSERT_EQ(ormand_nn_get_op_info(env, g, part.data(), n), 0);
    want.insert(want.end(), part.begin(), part.end());
  }
  // Ties the merged count to the parts: if the subgraphs report 2, 3 and 4 records, total has to
  // be 9 and want 9 * 24 = 216 bytes long.
  ASSERT_EQ(want.size(), 24u * total);
  // With three subgraphs, more than three records means that at least one subgraph adds several,
  // so an offset that advanced by one per subgraph would be caught.
  ASSERT_GT(total, 3u);
  std::vector<uint8_t> got(24 * total, 0xCC);
  ASSERT_EQ(gpe_get_op_info(env, h, got.data(), total), 0);
  EXPECT_EQ(got, want);
  EXPECT_EQ(gpe_get_op_info(env, h, got.data(), total - 1), -1) << "the last subgraph's records do not fit";
  // A null buffer with a non-zero capacity is refused instead of written through.
  EXPECT_EQ(gpe_get_op_info(env, h, nullptr, 1), -1);

  // Run records: one per subgraph that ran as its own graph, in the same way.
  uint32_t runs = 0, yields = 0;
  ASSERT_EQ(gpe_get_run_info_size(env, h, &runs, &yields), 0);
  std::vector<uint8_t> want_runs;
  for (OrmandNNGraph* g : subs) {
    // b receives the yield count, which the query also returns; the yield records are not
    // compared, so it is not used further.
    uint32_t a = 0, b = 0;
    ASSERT_EQ(ormand_nn_get_run_info_size(env, g, &a, &b), 0);
    std::vector<uint8_t> part(144 * a, 0xCC);
    ASSERT_EQ(ormand_nn_get_run_info(env, g, part.data(), a, nullptr, 0, 0), 0);
    want_runs.insert(want_runs.end(), part.begin(), part.end());
  }
  ASSERT_EQ(want_runs.size(), 144u * runs);
  // The lower bound is one and not three, because a subgraph that did not run as its own graph
  // adds no run record.
  ASSERT_GE(runs, 1u);
  // One spare yield record of 80 bytes keeps the vector non-empty, so got_yields.data() is a real
  // pointer even when yields is 0.
  std::vector<uint8_t> got_runs(144 * runs, 0xCC), got_yields(80 * yields + 80);
  ASSERT_EQ(gpe_get_run_info(env, h, got_runs.data(), runs, got_yields.data(), yields, 0), 0);
  EXPECT_EQ(got_runs, want_runs);
  EXPECT_EQ(gpe_get_run_info(env, h, nullptr, 1, nullptr, 0, 0), -1);

  // Trace events: the size query's sum, placed the same way.
  uint32_t events = 0;
  ASSERT_EQ(gpe_get_trace_info_size(env, h, &events, nullptr, nullptr, nullptr), 0);
  uint32_t sum = 0;
  for (OrmandNNGraph* g : subs) {
    uint32_t n = 0;
    ASSERT_EQ(ormand_nn_get_trace_info_size(env, g, &n, nullptr, nullptr, nullptr), 0);
    sum += n;
  }
  EXPECT_EQ(events, sum);
  // A trace event takes 40 bytes. The contents are not compared here, just the total, the
  // successful read and the refusal.
  std::vector<uint8_t> trace(40 * events);
  EXPECT_EQ(gpe_get_trace_info(env, h, trace.data(), events), 0);
  OrmandLogCapture log;
  // One event short: the first two subgraphs fit and the third does not, which is why the message
  // names subgraph[2], counted from zero.
  EXPECT_EQ(gpe_get_trace_info(env, h, trace.data(), events - 1), -1);
  EXPECT_TRUE(log.contains("gpe_get_trace_info: subgraph[2] offset+trace_events="));
  EXPECT_EQ(gpe_delete(env, h), 0);
}

// A reader whose capacity ends inside a later subgraph's records refuses with
// -1 and keeps what the subgraphs before it wrote, each at its offset; the
// refused subgraph's room and everything after it stay as the caller left them.
TEST_F(Wrappers, AReaderThatStopsEarlyKeepsTheSubgraphsAlreadyRead) {
  OrmandNNGraph* h = nullptr;
  std::vector<OrmandNNGraph*> subs;
  ASSERT_NO_FATAL_FAILURE(run_chain_program(h, subs));
  // With a single subgraph there would be nothing written before the refusal, and the test would
  // prove nothing about keeping earlier records.
  ASSERT_GE(subs.size(), 2u);

  // Each subgraph's op records and run records, read from the subgraph itself
  // into bytes filled as the program's readers get them: fields a reader
  // leaves alone keep the caller's bytes.
  std::vector<std::vector<uint8_t>> ops, runs;
  uint32_t n_ops = 0, n_runs = 0;
  for (OrmandNNGraph* g : subs) {
    uint32_t n = 0, a = 0, b = 0;
    ASSERT_EQ(ormand_nn_get_op_info_size(env, g, &n), 0);
    // emplace_back builds the vector in place as 24 * n bytes of 0x5A. A subgraph without records
    // gets an empty entry, so the index in ops still equals the index in subs.
    ops.emplace_back(24 * n, 0x5A);
    ASSERT_EQ(ormand_nn_get_op_info(env, g, ops.back().data(), n), 0);
    n_ops += n;
    ASSERT_EQ(ormand_nn_get_run_info_size(env, g, &a, &b), 0);
    runs.emplace_back(144 * a, 0x5A);
    ASSERT_EQ(ormand_nn_get_run_info(env, g, runs.back().data(), a, nullptr, 0, 0), 0);
    n_runs += a;
  }
  // For every subgraph k with records, a capacity one short of the records up
  // to and including k's: the ones before k are written, nothing from k on.
  auto check = [&](const std::vector<std::vector<uint8_t>>& parts, size_t record, uint32_t total,
                   const std::function<int(uint8_t*, uint32_t)>& read) {
    size_t before = 0;
    for (size_t k = 0; k < parts.size(); ++k) {
      // upto is the byte offset just past subgraph k's records. With parts of 2 and 3 op records,
      // k = 1 gives upto = 48 + 72 = 120 and a capacity of 120 / 24 - 1 = 4: the first 2 records
      // fit, the next 3 do not.
      const size_t upto = before + parts[k].size();
      // For an empty part, one record less would cut into an earlier subgraph instead of k.
      // Leaving before as it is stays correct, because upto equals it here.
      if (parts[k].empty()) continue;
      SCOPED_TRACE(k);
      // The buffer has room for the whole program although the reader is told less, so a write
      // beyond the stated capacity shows up as a changed byte and does not run off the vector.
      std::vector<uint8_t> got(record * total, 0x5A);
      EXPECT_EQ(read(got.data(), static_cast<uint32_t>(upto / record - 1)), -1);
      std::vector<uint8_t> want(record * total, 0x5A);
      // Rebuilds the expected bytes: the parts before k back to back from offset 0, and 0x5A from
      // there to the end. In the example above, bytes 0 to 47 are records and bytes 48 to 119 are
      // filling.
      size_t at = 0;
      for (size_t j = 0; j < k; ++j) {
        std::copy(parts[j].begin(), parts[j].end(), want.begin() + static_cast<std::ptrdiff_t>(at));
        at += parts[j].size();
      }
      // Reports the first byte that differs instead of printing two long vectors. Dividing that
      // byte offset by the record size gives the record at fault.
      const auto diff = std::mismatch(got.begin(), got.end(), want.begin());
      EXPECT_TRUE(diff.first == got.end()) << "record size " << record << ", first difference at byte "
                                           << (diff.first - got.begin()) << " of " << got.size();
      before = upto;
    }
  };
  check(ops, 24, n_ops, [&](uint8_t* d, uint32_t cap) { return gpe_get_op_info(env, h, d, cap); });
  check(runs, 144, n_runs,
        [&](uint8_t* d, uint32_t cap) { return gpe_get_run_info(env, h, d, cap, nullptr, 0, 0); });
  EXPECT_EQ(gpe_delete(env, h), 0);
}

TEST_F(Wrappers, ProgramOptionsRetentionAndNames) {
  zp_test::GpeChainSample chain = zp_test::gpe_chain_sample();
  OrmandNNGraph* h = nullptr;
  ASSERT_EQ(load(chain.blob, &h), 0);
  GPEProgram* p = as_program(h);
  ASSERT_NE(p, nullptr);
  const std::vector<OrmandNNGraph*> subs = p->subgraph_handles();

  ASSERT_EQ(gpe_set_option(env, h, "seq_sf_algo", "greedy"), 0);
  // The program keeps its own copy of the option as well as passing it on; the loop below checks
  // the second half.
  EXPECT_EQ(p->cached_options.at("seq_sf_algo"), "greedy");
  for (OrmandNNGraph* g : subs) {
    char v[16] = {};
    ASSERT_EQ(ormand_nn_get_option(env, g, "seq_sf_algo", v, sizeof v), 0);
    EXPECT_STREQ(v, "greedy");
  }
  char v[16] = {};
  EXPECT_EQ(gpe_get_option(env, h, "seq_sf_algo", v, sizeof v), 0);
  EXPECT_STREQ(v, "greedy");

  // Reads an option straight from one subgraph, past the program's wrapper, so the checks see what
  // really arrived there.
  auto option = [&](OrmandNNGraph* g, char const* name) {
    char t[64] = {};
    EXPECT_EQ(ormand_nn_get_option(env, g, name, t, sizeof t), 0);
    return std::string(t);
  };
  // "graph_patch_prepare" reaches only nodes with a const-tracking text.
  const std::string unset = option(subs[0], "graph_patch_prepare");
  EXPECT_EQ(gpe_set_option(env, h, "graph_patch_prepare", "1"), 0);
  EXPECT_EQ(p->cached_options.count("graph_patch_prepare"), 1u) << "cached in every case";
  for (OrmandNNGraph* g : subs) EXPECT_EQ(option(g, "graph_patch_prepare"), unset);
  // The map is keyed by node id, not by position. The chain's nodes 10, 20 and 30 are subs[0],
  // subs[1] and subs[2], so the middle one has a text, the last an empty one and the first none.
  p->const_tracking_configs[20] = "0x10";
  p->const_tracking_configs[30] = "";
  EXPECT_EQ(gpe_set_option(env, h, "graph_patch_prepare", "1"), 0);
  EXPECT_EQ(option(subs[0], "graph_patch_prepare"), unset);
  EXPECT_NE(option(subs[1], "graph_patch_prepare"), unset);
  EXPECT_EQ(option(subs[2], "graph_patch_prepare"), unset) << "an empty text counts as none";
  // "const_tracking_outfile" gets each node's own name.
  EXPECT_EQ(gpe_set_option(env, h, "const_tracking_outfile", "/tmp/ct"), 0);
  // The name is the given path, then "_subgraph_", then the node id, so the subgraphs do not share
  // one output file.
  EXPECT_EQ(option(subs[0], "const_tracking_outfile"), "/tmp/ct_subgraph_10");
  EXPECT_EQ(option(subs[2], "const_tracking_outfile"), "/tmp/ct_subgraph_30");
  OrmandLogCapture log;
  // The message names node 10, the first in the chain: that is where an option unknown to the
  // graphs fails first.
  EXPECT_EQ(gpe_set_option(env, h, "no_such_option", "1"), -1);
  EXPECT_TRUE(log.contains("gpe_set_option: FAILED on node 10, sub_handle="));

  EXPECT_EQ(gpe_set_retention_mode(env, h, 1), 0);
  for (OrmandNNGraph* g : subs) EXPECT_TRUE(dynamic_cast<Graph*>(g)->in_retention_mode());
  gpe_set_graph_name(h, "chain");
  for (OrmandNNGraph* g : subs) EXPECT_STREQ(ormand_nn_get_graph_name(g), "chain");
  EXPECT_EQ(gpe_delete(env, h), 0);

  // A program without subgraphs answers an option query with success and leaves the buffer.
  GPEProgram* empty = GpeRegistry::instance().create_program(0);
  // Nine characters and the terminator make 10 bytes, which fit the 16 of v. The text replaces
  // "greedy", so an answer left over from the earlier query cannot pass for an untouched buffer.
  std::memcpy(v, "untouched", 10);
  EXPECT_EQ(gpe_get_option(env, handle_of(empty), "seq_sf_algo", v, sizeof v), 0);
  EXPECT_STREQ(v, "untouched");
  // With no subgraph to refuse it, even the value "x" is accepted and cached.
  EXPECT_EQ(gpe_set_option(env, handle_of(empty), "seq_sf_algo", "x"), 0);
  EXPECT_EQ(empty->cached_options.at("seq_sf_algo"), "x");
  EXPECT_EQ(gpe_delete(env, handle_of(empty)), 0);
}

// Every call looks its handle up in the registry: a plain graph's calls on one
// thread while programs come and go on another.
TEST_F(Wrappers, TwoThreadsHandleLookupsWhileProgramsComeAndGo) {
  OrmandNNGraph* g = nullptr;
  ASSERT_EQ(load(blob, &g), 0);
  const zp_test::GpeChainSample chain = zp_test::gpe_chain_sample();
  // One buffer serves all ten loads. This works because each program is deleted before the next
  // one is loaded into the same memory.
  std::vector<uint8_t> buffer(chain.buffer_bytes);
  // The lambda captures by reference, so env, chain and buffer must outlive the thread. An ASSERT
  // inside it ends the thread's function, not the test.
  std::thread loader([&] {
    for (int i = 0; i < 10; ++i) {
      OrmandNNGraph* h = nullptr;
      ASSERT_EQ(gpe_deserialize_graph(env, &h, 0, chain.blob.data(), static_cast<int32_t>(chain.blob.size()), nullptr,
                                      0, nullptr, 0, buffer.data()),
                0);
      ASSERT_EQ(gpe_delete(env, h), 0);
    }
  });
  // Many cheap lookups against ten slow load and delete rounds, to make it likely that some
  // lookups fall while the registry is being changed.
  for (int i = 0; i < 2000; ++i) {
    uint32_t id = 0;
    ASSERT_EQ(gpe_get_id_from_graph(env, &id, g), 0);
  }
  // Joined before g is deleted and before the locals used by the thread go out of scope.
  loader.join();
  EXPECT_EQ(gpe_delete(env, g), 0);
}

}  // namespace
}  // namespace wrappers_test
}  // namespace gpe_test
