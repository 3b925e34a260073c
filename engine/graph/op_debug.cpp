// The op debug hook: compilation puts it in place of every exec entry's
// function when "op_debug", "op_debug_data_hash" or "op_delay_seed" asks for
// it. It runs the op, delays it at random when asked, and describes the op and
// its outputs, writing each output's dump files when "op_debug_dumpdir" names
// a directory (the option's own job: the host chose to have files written there).
#include "engine/graph/op_debug.h"

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "engine/graph/graph.h"
#include "engine/graph/graph_log.h"
#include "engine/graph/ops/op.h"
#include "engine/tensor/tensor.h"
#include "platform/timer.h"

namespace {

constexpr const char* kLogFile = "graph_debug";
constexpr size_t kNameBytes = 2048;
constexpr size_t kLineBytes = 100;

char const* list_name(unsigned list) {
  switch (list) {
    case 0: return "main";
    case 1: return "vec";
    case 2: return "mtx";
    default: return "<unknown>";
  }
}

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

template <class... A>
void add_line(std::string& text, char const* fmt, A... args) {
  char line[kLineBytes];
  std::snprintf(line, sizeof line, fmt, args...);
  if (!text.empty()) text += '\n';
  text += line;
}

}  // namespace

namespace trisk {

int write_op_debug_files(char const* dir, char const* prefix, uint64_t op_id, unsigned index, Tensor const& t) {
  char meta_name[kNameBytes], data_name[kNameBytes];
  const auto id = static_cast<unsigned long long>(op_id);
  const int k = static_cast<int>(index);
  int n = std::snprintf(meta_name, sizeof meta_name, "%s/%smeta_%016llx_%02d.py", dir, prefix, id, k);
  if (n < 0 || static_cast<size_t>(n) >= sizeof meta_name) return -1;
  n = std::snprintf(data_name, sizeof data_name, "%s/%sdata_%016llx_%02d.raw", dir, prefix, id, k);
  if (n < 0 || static_cast<size_t>(n) >= sizeof data_name) return -1;
  File meta(std::fopen(meta_name, "w"));
  if (!meta) return -1;
  File data(std::fopen(data_name, "w"));
  if (!data) return -1;

  const unsigned rank = t.rank();
  size_t dims[4] = {1, 1, 1, 1};
  for (unsigned i = 0; i < rank && i < 4; ++i) dims[i] = t.dim(i);
  std::fprintf(meta.get(), "{\t'id':0x%016llx, 'out_idx':%d,\n", id, k);
  std::fprintf(meta.get(), "\t'dims':[%zd,%zd,%zd,%zd],\n", static_cast<ssize_t>(dims[0]), static_cast<ssize_t>(dims[1]),
               static_cast<ssize_t>(dims[2]), static_cast<ssize_t>(dims[3]));
  std::fprintf(meta.get(), "}\n");

  std::vector<float> values;
  values.reserve(dims[0] * dims[1] * dims[2] * dims[3]);
  std::vector<long> at(rank > 4 ? rank : 4, 0);
  for (size_t a = 0; a < dims[0]; ++a)
    for (size_t b = 0; b < dims[1]; ++b)
      for (size_t c = 0; c < dims[2]; ++c)
        for (size_t d = 0; d < dims[3]; ++d) {
          at[0] = static_cast<long>(a);
          at[1] = static_cast<long>(b);
          at[2] = static_cast<long>(c);
          at[3] = static_cast<long>(d);
          InterfaceRef ref = t.interface();
          void const* e = t.element_addr(rank, at.data(), &ref);
          values.push_back(e != nullptr && ref.methods != nullptr ? ref.read_float(e) : 0.0f);
        }
  if (!values.empty() && std::fwrite(values.data(), sizeof(float), values.size(), data.get()) != values.size())
    return -1;
  const int closed_meta = std::fclose(meta.release());
  const int closed_data = std::fclose(data.release());
  return closed_meta == 0 && closed_data == 0 ? 0 : -1;
}

}  // namespace trisk

GraphStatus Graph::debug_op_hook(void const* record, Graph* g, trisk::OsS oss) {
  auto const* r = static_cast<GraphData::DebugHookRecord const*>(record);
  trisk::OpExtraInfo const* x = g->extra_info.find(trisk::extra_info_key(r->op));
  const uint64_t cycles0 = fenro_pcycles_read();
  const uint64_t packets0 = fenro_pcycles_read();  // the host counts one packet per cycle
  const GraphStatus status = r->function != nullptr ? r->function(r->object, g, oss) : 0;
  const uint64_t cycles1 = fenro_pcycles_read();
  const uint64_t packets1 = fenro_pcycles_read();
  if (g->options.op_delay_seed != 0) g->do_random_op_delay();
  if (!g->options.op_debug || (status & 0xFF) != 0) return status;

  const auto id = static_cast<unsigned long long>(x ? x->op_id : 0);
  std::string text;
  add_line(text, "Debugging op @ %p", static_cast<void const*>(r->op));
  add_line(text, "Contained in graph @ %p", static_cast<void const*>(g));
  add_line(text, "ID 0x%016llx: list=%s, gate=%d, done=%d", id, list_name(static_cast<unsigned>(r->list)),
           x ? static_cast<int>(x->gate) : -1, x ? static_cast<int>(x->done) : -1);
  if (g->options.op_debug_data_hash) {
    add_line(text, "ID 0x%016llx: cycle_count=%lu, pkt_count=%lu", id, static_cast<unsigned long>(cycles1 - cycles0),
             static_cast<unsigned long>(packets1 - packets0));
  }
  auto const* op = dynamic_cast<Op const*>(r->op);
  const size_t outputs = op ? op->num_inputs_outputs().second : 0;
  add_line(text, "%zd outputs:", static_cast<ssize_t>(outputs));
  std::string const& dir = g->options.op_debug_dumpdir;
  for (size_t i = 0; i < outputs; ++i) {
    Tensor const* t = op->get_input_output(static_cast<unsigned>(i), false);
    add_line(text, "  %zu: %p", i, static_cast<void const*>(t));
    if (!dir.empty() && t != nullptr) trisk::write_op_debug_files(dir.c_str(), "", id, static_cast<unsigned>(i), *t);
  }
  GLOG_DEBUG("%s", text.c_str());
  return 0;
}
