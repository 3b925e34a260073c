#include "tests/engine/api/api_fixture.h"

#include "engine/graph/graph_registry.h"
#include "tests/support/platform_reset.h"

namespace api_test {

using zp_test::reset_platform;

ApiTest::ApiTest() {
  reset_platform();
  trisk::graph_registry_delete_all();
  EXPECT_EQ(ormand_nn_open("&ormnn_workers=0", &env), 0);
}

ApiTest::~ApiTest() {
  trisk::graph_registry_delete_all();
  ormand_nn_close(env);
  reset_platform();
}

int ApiTest::load(std::vector<uint8_t> const& bytes, OrmandNNGraph** out, std::vector<ormand_nn_tagged_arg> const& args,
                  std::vector<optionpair> const& options, uint32_t id) {
  blobs_.push_back(bytes);
  blobs_.back().shrink_to_fit();
  return ormand_nn_deserialize_graph(env, out, id, blobs_.back().data(), static_cast<uint32_t>(blobs_.back().size()),
                                     options.empty() ? nullptr : options.data(), static_cast<uint32_t>(options.size()),
                                     args.empty() ? nullptr : args.data(), static_cast<int32_t>(args.size()));
}

}  // namespace api_test
