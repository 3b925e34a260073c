#include "tools/sample_context.h"

#include <memory>

#include "backend/context/context_blob.h"
#include "backend/objects/pexil_tensor.h"
#include "tests/support/sample_pipeline.h"

namespace zp_tools {

namespace {

using zelto::pexil::object::PexilTensor;

constexpr uint32_t kFloat32 = 0x0232;
constexpr uint32_t kAppWrite = 0, kAppRead = 1;

std::unique_ptr<PexilTensor> graph_tensor(uint32_t id, const char* name, uint32_t type,
                                          const std::vector<uint32_t>& dims) {
  auto t = std::make_unique<PexilTensor>();
  t->setName(name);
  t->setDimensions(dims.data(), dims.size());
  t->setInputDef(0, 0);
  zelto::ZeltoTensor& d = t->descriptor();
  d.version = 1;
  d.id = id;
  d.name = t->nameStorage().c_str();
  d.type = type;
  d.dataFormat = 0;
  d.dataType = kFloat32;
  d.rank = static_cast<uint32_t>(dims.size());
  d.memType = 0;
  return t;
}

}  // namespace

std::vector<uint8_t> write_sample_context(const std::vector<uint32_t>& dims, uint32_t* status) {
  zp_test::SamplePipeline p;
  p.dims = dims;
  const std::vector<std::vector<uint8_t>> pickles = {zp_test::write_sample_pipeline(p)};
  // The graph's tensors are rank 4: the sample's dims are the trailing ones.
  std::vector<uint32_t> shape(4 - dims.size(), 1);
  shape.insert(shape.end(), dims.begin(), dims.end());

  PexilGraph graph(kSampleGraphName, 0u, 0u);
  graph.graphId = kSampleGraphId;
  graph.settings().set(28, 100ul, OVERRIDE);  // priority
  graph.settings().set(46, 2ull, OVERRIDE);   // Sarn threads
  for (const zp_test::SampleOp& op : zp_test::sample_pipeline_ops()) graph.idNames[op.id] = op.name;
  std::unique_ptr<PexilTensor> tensors[] = {graph_tensor(1, "a", kAppWrite, shape), graph_tensor(2, "b", kAppWrite, shape),
                                            graph_tensor(3, "y", kAppRead, shape), graph_tensor(4, "z", kAppRead, shape)};
  graph.inputs = {tensors[0].get(), tensors[1].get()};
  graph.outputs = {tensors[2].get(), tensors[3].get()};

  ContextBlobWriter writer(4096);
  writer.pickles = &pickles;
  uint64_t size = 0;
  std::vector<uint8_t> out;
  uint32_t rc = 5007;
  if (writeContextBlob(writer, 1, 100, {&graph}, 8, {}, {}, false, size, false)) {
    out.assign(static_cast<size_t>(size), 0);
    rc = copyContextBlob(writer, out.data(), out.size()) ? 0 : 5007;
  }
  graph.inputs.clear();
  graph.outputs.clear();
  if (rc != 0) out.clear();
  if (status) *status = rc;
  return out;
}

}  // namespace zp_tools
