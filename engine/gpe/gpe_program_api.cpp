// The program-level entry points of the registry: deletion, id and buffer
// size queries.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "engine/gpe/gpe_internal.h"
#include "engine/gpe/gpe_log.h"

namespace trisk::gpe {

namespace {

// The return code is dropped and id starts at 0, so a failed query that writes nothing yields 0.
// In this file the result goes into log text alone.
uint32_t graph_id(uint64_t env, OrmandNNGraph* g) {
  uint32_t id = 0;
  ormand_nn_get_id_from_graph(env, &id, g);
  return id;
}

// Removes the node's temporary apirec file. Only a regular file is removed:
// the name comes from the caller's template, so a link or a directory under
// that name is left alone.
void remove_apirec_file(std::string const& tmpl, uint32_t node_id) {
  const std::string path = tmpl + "_subgraph_" + std::to_string(node_id);
  struct stat st;
  // lstat examines a link itself; stat would follow it, and a link to a regular file would then
  // pass the S_ISREG test. A missing file returns without a log line.
  if (lstat(path.c_str(), &st) != 0) return;
  if (S_ISREG(st.st_mode) && std::remove(path.c_str()) == 0) {
    GPE_LOGV("Deleted temporary LoRA GPE apirec file: %s", path.c_str());
  } else {
    GPE_LOGE("Failed to delete temporary LoRA GPE apirec file: %s", path.c_str());
  }
}

// Releases the tee descriptors and tee graphs, which are keyed by node id and so reached by
// walking the chain. Each released slot is reset to -1 or null, so a repeated walk skips it. A
// close failure is logged without changing the result; of several failed graph deletions the last
// code is returned. Clearing tee_flag sends a later gpe_delete of this handle down its ordinary
// path.
int delete_tee(uint64_t env, GPEProgram& p) {
  if (!p.cfg_root()) {
    GPE_LOGE("gpe_delete: tee path has no CFG root for program %u; tee handles may be leaked", p.id);
    p.tee_flag = 0;
    return 0;
  }
  int result = 0;
  for_each_on_chain(p, [&](CFG::Node& n) {
    if (auto it = p.tee_fds.find(n.id); it != p.tee_fds.end() && it->second != -1) {
      if (close(it->second) != 0) GPE_LOGE("Error closing tee fd %d for node %u", it->second, n.id);
      it->second = -1;
    }
    if (auto it = p.tee_graphs.find(n.id); it != p.tee_graphs.end() && it->second) {
      const int r = ormand_nn_delete(env, it->second);
      if (r != 0) {
        result = r;
        GPE_LOGE("Error deleting tee graph %d", static_cast<int>(graph_id(env, it->second)));
      }
      it->second = nullptr;
    }
  });
  p.tee_flag = 0;
  return result;
}

}  // namespace

// Returns 0 in both cases; a handle that is no program reports size 0. A null out_size is
// accepted.
int gpe_get_buffer_size(OrmandNNGraph* handle, uint32_t* out_size) {
  GPE_LOGV("gpe_get_buffer_size called");
  if (GPEProgram* p = program_of(handle)) {
    GPE_LOGV("gpe_get_buffer_size: GPE program found, buffer_size=%u", p->buffer_size);
    if (out_size) *out_size = p->buffer_size;
    return 0;
  }
  GPE_LOGV("gpe_get_buffer_size: not a GPE program, returning 0");
  if (out_size) *out_size = 0;
  return 0;
}

}  // namespace trisk::gpe

using namespace trisk::gpe;

extern "C" {

// Deletes the subgraphs first and the program last. One failed graph does not stop the rest, and
// the last nonzero code is returned.
int gpe_delete(uint64_t env, OrmandNNGraph* handle) {
  GPE_LOGV("gpe_delete called");
  GPEProgram* p = program_of(handle);
  if (!p) {
    GPE_LOGV("gpe_delete: not a GPE program, falling back to ormand_nn_delete");
    return ormand_nn_delete(env, handle);
  }
  GPE_LOGV("gpe_delete: GPE program found, deleting program %u", p->id);
  const std::vector<OrmandNNGraph*> handles = p->subgraph_handles();
  if (p->tee_flag & 1) return delete_tee(env, *p);
  int result = 0;
  auto delete_graph = [&](OrmandNNGraph* g) {
    // The id is fetched before the deletion because the handle may not be used afterwards, not
    // even for the error message.
    const uint32_t gid = graph_id(env, g);
    const int r = ormand_nn_delete(env, g);
    if (r != 0) {
      result = r;
      GPE_LOGE("Error deleting graph %d", static_cast<int>(gid));
    }
  };
  if (p->cfg_root()) {
    for_each_on_chain(*p, [&](CFG::Node& n) {
      if (n.subgraph) {
        delete_graph(n.subgraph);
        n.subgraph = nullptr;
      }
      // The file name is built from the node id, so this cleanup needs the chain; the bare handle
      // list used without a root carries no node ids.
      if (!p->apirec_template.empty()) remove_apirec_file(p->apirec_template, n.id);
    });
  } else {
    for (OrmandNNGraph* g : handles) delete_graph(g);
    if (!p->apirec_template.empty())
      GPE_LOGE("gpe_delete: cannot clean up LoRA apirec files - no CFG root for program %u", p->id);
  }
  // This destroys *p, including the template and nodes used above, so it has to stay the last use
  // of p.
  GpeRegistry::instance().delete_program(p->id);
  return result;
}

int gpe_get_id_from_graph(uint64_t env, uint32_t* out_id, OrmandNNGraph* handle) {
  GPE_LOGV("gpe_get_id_from_graph called");
  if (GPEProgram* p = program_of(handle)) {
    GPE_LOGV("gpe_get_id_from_graph: GPE program found, id=%u", p->id);
    if (out_id) *out_id = p->id;
    return 0;
  }
  GPE_LOGV("gpe_get_id_from_graph: not a GPE program, falling back to ormand_nn_get_id_from_graph");
  return ormand_nn_get_id_from_graph(env, out_id, handle);
}

}  // extern "C"
