/*
 * Backs the allocator tests with an aligned memory block used as the graph's TCM pool and with
 * readers over private copies of serialized bytes. A load copies the bytes, makes a reader for the
 * graph, fills in the reader's side inputs and then deserializes. Readers point into the stored
 * copies, so those copies must outlive them.
 */
#include "tests/engine/graph/graph_fixtures.h"

#include <cstdlib>

namespace graph_test {

OrmandNNEnv& no_env() {
  alignas(16) static char storage[16];
  return *reinterpret_cast<OrmandNNEnv*>(storage);
}

AllocTest::AllocTest() : g(std::make_unique<Graph>(7)) {
  vtcm_ = static_cast<uint8_t*>(std::aligned_alloc(4096, kVtcmSize));
  alloc().set_tcm_pool(vtcm_, kVtcmSize);
}

// The reader was given the graph and the graph's allocator was given vtcm_, so they go in that
// order before the memory is freed.
AllocTest::~AllocTest() {
  reader_.reset();
  g.reset();
  std::free(vtcm_);
}

int AllocTest::load(std::vector<uint8_t> const& bytes, LoadArgs const& args) {
  reader_.reset();
  reader_ = exact_reader(stream_, bytes, g.get());
  reader_->const_extent_flag = args.const_extents ? 1 : 0;
  reader_->const_extent_table_posn = args.const_extent_posn;
  reader_->named_weight_bufs = args.named;
  reader_->const_extent_descs = args.descs;
  return alloc().deserialize(no_env(), *reader_, args.weights, args.weights_len, args.weights_buffer,
                             args.placeholder, args.mc_tensors);
}

std::string AllocTest::error() const { return error_text(reader_.get()); }

std::unique_ptr<trisk::Deserializer> AllocTest::block_reader(std::vector<uint32_t> const& words) {
  zp_test::GraphWriter w;
  w.words(words);
  // Growth of the outer vector moves the inner ones without moving their bytes, so earlier block
  // readers stay valid.
  return exact_reader(block_streams_.emplace_back(), w.bytes(), g.get());
}

std::unique_ptr<trisk::Deserializer> exact_reader(std::vector<uint8_t>& store, std::vector<uint8_t> const& bytes,
                                                  Graph* g) {
  store = bytes;
  // A smaller load after a larger one would otherwise keep spare capacity behind its bytes.
  store.shrink_to_fit();
  return std::make_unique<trisk::Deserializer>(reinterpret_cast<char const*>(store.data()),
                                               static_cast<unsigned>(store.size()), g);
}

std::string error_text(trisk::Deserializer const* reader) {
  return reader != nullptr && reader->error_text != nullptr ? reader->error_text : "";
}

std::vector<zp_test::AllocPool> with_tcm(std::vector<zp_test::AllocPool> rest, uint32_t tcm_size) {
  std::vector<zp_test::AllocPool> pools{{tcm_size, 2048, kTcm, {}}};
  pools.insert(pools.end(), rest.begin(), rest.end());
  return pools;
}

}  // namespace graph_test
