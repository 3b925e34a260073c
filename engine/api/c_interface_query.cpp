// The op query of the graph interface: whether this library can run an op,
// by its name or by the type signature a serialized graph names it with.
#include <cstring>
#include <string_view>

#include "engine/graph/ops/op_names.h"
#include "engine/graph/ops/op_package_registry.h"
#include "engine/graph/ops/op_registry.h"
#include "engine/serial/class_registry.h"
#include "ormand_nn.h"

extern "C" {

int ormand_nn_query_op(uint64_t, const char* name, uint32_t* result) {
  if (!name || !result) return -1;
  const std::string_view text(name);
  const auto reading = trisk::get_op_package_registry().hold_op_maps();
  // A signature: the op classes a graph's records and "Co" keys name. The
  // built-in classes ("Const", "Shape") hold no '@': a name that is not an
  // op's is looked up there too.
  const auto& classes = trisk::op_deserializer_map();
  const bool isClass = classes.find(text) != classes.end();
  if (text.find('@') != std::string_view::npos) {
    *result = isClass ? 1 : 0;
    return 0;
  }
  const trisk::string_tag_t tag = trisk::string_tag_t::map_str(text);
  const auto& ops = trisk::get_registered_ops();
  *result = ops.find(tag) != ops.end() || isClass ? 1 : 0;
  return 0;
}

}  // extern "C"
