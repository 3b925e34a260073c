#include "engine/graph/ops/plugin_op.h"

#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/graph/graph.h"
#include "engine/graph/graph_log.h"
#include "engine/graph/ops/op_names.h"
#include "engine/serial/class_registry.h"
#include "engine/serial/deserz.h"
#include "nn_futex.h"

namespace trisk {
namespace {

constexpr const char* kLogFile = "plugin_op.cc";

char const* element_type_name(uint32_t t) {
  switch (t) {
    case 0: return "UNKNOWN";
    case 1: return "QUInt8";
    case 2: return "QUInt16";
    case 3: return "QInt16";
    case 4: return "Float32";
    case 5: return "Int32";
    case 6: return "QInt32";
    case 7: return "QInt8";
    case 8: return "Float16";
    case 9: return "Int64";
    case MAVO_TYPE_ANY: return "Any";
    case MAVO_TYPE_PREPARE_ERROR: return "PrepareError";
    default: return "Invalid element type";
  }
}

char const* storage_name(uint32_t s) {
  switch (s) {
    case MAVO_STORAGE_DIRECT: return "Direct";
    case MAVO_STORAGE_INDIRECT: return "Indirect";
    case MAVO_STORAGE_EITHER: return "Either";
    default: return "Invalid memory type";
  }
}

void error_text(std::string const& text) { GLOG_ERROR("%s", text.c_str()); }

bool has_scope(char const* name) { return std::strstr(name, "::") != nullptr; }

std::string qualified(char const* name, char const* package) {
  if (has_scope(name)) return name;
  return std::string(package ? package : "") + "::" + name;
}

// The keys of registered kernels: the op class map keeps views of them, so
// they live as long as the process.
char const* keep_key(std::string key) {
  static std::mutex m;
  static std::deque<std::string>* keys = new std::deque<std::string>;
  std::lock_guard<std::mutex> g(m);
  keys->push_back(std::move(key));
  return keys->back().c_str();
}

uint32_t check_signature(MavoKernelDef const& k, MavoTensorSig const* sig, uint32_t n, char const* side) {
  uint32_t result = 0;
  for (uint32_t p = 0; p < n; ++p) {
    MavoTensorSig const& e = sig[p];
    if (e.storage == MAVO_STORAGE_INDIRECT && (e.layout < MAVO_LAYOUT_CROUTON_8 || e.layout > MAVO_LAYOUT_WIDE_CROUTON_2X2)) {
      error_text(std::string("for kernel ") + k.name + ", invalid storage type: " + storage_name(e.storage) + " at " +
                 side + " position " + std::to_string(p));
      result = 4;
    }
    if (e.element_type == 0) {
      error_text(std::string("for kernel ") + k.name + ", invalid element type: " + element_type_name(e.element_type) +
                 " at " + side + " position " + std::to_string(p));
      result = 4;
    }
  }
  return result;
}

uint32_t mavo_validate_kernel(MavoKernelDef const& k, uint32_t index, char const* op_name) {
  if (k.name == nullptr) {
    error_text("missing name for kernel " + std::to_string(index) + " of operator " + op_name);
    return 4;
  }
  if (k.function_with_precomputed_data != nullptr) {
    if (k.function != nullptr) {
      error_text(std::string("may not specify both 'function' and 'function_with_precomputed_data' of kernel ") +
                 k.name);
      return 4;
    }
    if (k.precomputed_data_size == 0) {
      error_text(std::string("Invalid 0 size precomputed data size for kernel ") + k.name);
      return 4;
    }
    if (k.do_precomputation_function == nullptr) {
      error_text(std::string("Missing 'do_precomputation_function' for kernel ") + k.name);
      return 4;
    }
  } else {
    if (k.precomputed_data_size != 0) GLOG_WARN("precomputed_data_size should be 0 for kernel %s", k.name);
    if (k.do_precomputation_function != nullptr) GLOG_WARN("do_precomputation_function should be null for kernel %s", k.name);
  }
  if (k.min_inputs != 0 && k.input_signature == nullptr) {
    error_text("'min_inputs' is non-zero by 'input_signature' is null' for kernel " + std::to_string(index) +
               " of operator " + op_name);
    return 4;
  }
  if (k.min_outputs != 0 && k.output_signature == nullptr) {
    error_text("'min_outputs' is non-zero by 'output_signature' is null' for kernel " + std::to_string(index) +
               " of operator " + op_name);
    return 4;
  }
  uint32_t result = check_signature(k, k.input_signature, k.min_inputs, "input");
  if (check_signature(k, k.output_signature, k.min_outputs, "output") != 0) result = 4;
  return result;
}

// 0, or 4 when the op class map refused the key (a different class under it).
uint32_t mavo_register_kernel(MavoKernelDef const* k, char const* package) {
  if (k->function == nullptr && k->function_with_precomputed_data == nullptr) {
    GLOG_WARN("no function for %s", k->name);
    return 0;
  }
  uint32_t s = k->precomputed_data_size;
  if (s % 4 != 0) {
    s = (s + 3) / 4 * 4;
    GLOG_WARN("aligning precomputed data size to %zu", static_cast<size_t>(s));
  }
  char const* key = keep_key(qualified(k->name, package));
  op_deserializer_fn fn{nullptr, &mavo_make_plugin_op,
                        static_cast<uint32_t>(reinterpret_cast<uintptr_t>(k)),
                        static_cast<uint32_t>(reinterpret_cast<uintptr_t>(package)),
                        make_size_align_code(static_cast<unsigned>(sizeof(PluginOpBase) + s), 4)};
  try {
    deserialize_op_register(nullptr, key, fn, true, "", 0);
  } catch (std::exception const&) {
    // Logged by the map; the package's C frames cannot carry an exception.
    return 4;
  }
  return 0;
}

// The exclusive gate of a kernel with resources 15: every thread of the run
// meets at the graph's barrier. False: this thread has no part in it.
bool mavo_exclusive_enter(MavoKernelContext& ctx, Graph& g, MavoKernelDef const& k, bool& released) {
  GLOG_DEBUG("plugin resources %s %d", k.name, static_cast<int>(k.resources));
  if (k.resources != MAVO_RESOURCES_EXCLUSIVE) return true;
  released = false;
  const OsS w(ctx.thread_word);
  const unsigned r = w.thread_class(), i = w.slice_number();
  const unsigned c = g.thread_counts[r];
  if (i >= c) {
    GLOG_DEBUG("exclusive r=%d i=%d n=%d EXIT=%c", int(r), int(i), int(w.slice_count()), int(c));
    return false;
  }
  GLOG_DEBUG("exclusive r=%d i=%d n=%d", int(r), int(i), int(w.slice_count()));
  ExclusiveState& st = g.exclusive_state;
  GLOG_DEBUG("arrive 0x%x %d", static_cast<unsigned>(reinterpret_cast<uintptr_t>(&st)), int(st.total));
  if (st.total == 0) throw std::runtime_error("Uninitialized ExclusiveState");
  nn_barrier_wait(&st.barrier);
  GLOG_DEBUG("enter 0x%x", static_cast<unsigned>(reinterpret_cast<uintptr_t>(&st)));
  ctx.thread_word = (ctx.thread_word & ~0x3FFFu) | (c & 0x3FFFu);
  const bool has_matrix_workers = g.thread_counts[2] != 0;
  // The thread holding the Tolm lock gives it up for the kernel's duration
  // (only a lock the run holds: nothing is re-taken that was not given up).
  if (((r == 2 && has_matrix_workers) || (r == 0 && !has_matrix_workers)) && g.tolm_locked_by_run()) {
    g.exclusive_tolm_unlock();
    released = true;
  }
  return true;
}

void mavo_exclusive_done(Graph& g) {
  ExclusiveState& st = g.exclusive_state;
  GLOG_DEBUG("done 0x%x", static_cast<unsigned>(reinterpret_cast<uintptr_t>(&st)));
  nn_barrier_wait(&st.barrier);
  GLOG_DEBUG("exit 0x%x", static_cast<unsigned>(reinterpret_cast<uintptr_t>(&st)));
}

// Runs one kernel call through the gate; `call` makes the call.
template <class Call>
GraphStatus gated(Graph* g, MavoKernelContext& ctx, MavoKernelDef const& k, Call call) {
  bool released = false;
  if (!mavo_exclusive_enter(ctx, *g, k, released)) return 0;
  const uint32_t status = call();
  if (k.resources == MAVO_RESOURCES_EXCLUSIVE) {
    mavo_exclusive_done(*g);
    if (released) {
      const GraphStatus r = g->exclusive_tolm_lock();
      if (status == 0) return r == 0 ? 0 : 25;
    }
  }
  return static_cast<GraphStatus>(status);
}

std::vector<void (*)()>& builtin_plugin_registrations() {
  static std::vector<void (*)()> v;
  return v;
}
bool& builtin_plugins_registered() {
  static bool done = false;
  return done;
}

}  // namespace

PluginOpBase::PluginOpBase(MavoKernelDef const* kernel, char const* key, Deserz& d) : kernel_(kernel) {
  name_ = NameView{key, static_cast<uint32_t>(std::strlen(key)), 0};
  deserialize_helper(d, 0);
  if (n_out_ > 0) {
    void* slot = d.dcrate.take(4u * n_out_, 4);
    std::memset(slot, 0, 4u * n_out_);
    output_ptrs_ = static_cast<Tensor**>(slot);
    n_output_ptrs_ = n_out_;
    for (unsigned i = 0; i < n_out_; ++i) {
      output_ptrs_[i] = outputs_[i].get();
      GLOG_DEBUG("raw data allocate %p", output_ptrs_[i] ? output_ptrs_[i]->raw_data() : nullptr);
    }
  }
}

uint32_t mavo_op_flags(MavoKernelDef const& k, char const* op_name) {
  const uint32_t extra = (k.flags & 1u) ? 0x400000u : 0u;
  switch (k.resources) {
    case MAVO_RESOURCES_VECTOR: return 0x4u | extra;
    case MAVO_RESOURCES_MATRIX: return 0x8u | extra;
    case MAVO_RESOURCES_ELEMENTWISE: return 0x10u | extra;
    case MAVO_RESOURCES_EXCLUSIVE: return 0x800001Cu;
    default:
      GLOG_ERROR("invalid resource flag 0x%x %s", static_cast<unsigned>(k.resources), op_name);
      return 0;
  }
}

uint32_t PluginOpBase::op_flags(void const*) const { return mavo_op_flags(*kernel_, name_.text); }

MavoKernelContext PluginOpBase::context(Graph* g, OsS oss, bool use_sync, uint32_t& n_in) const {
  MavoKernelContext ctx{g, oss.word, nullptr};
  n_in = n_in_;
  if (use_sync && kernel_->sync_input != 0 && n_in_ > 0) {
    n_in = n_in_ - 1;
    Tensor const* last = inputs_[n_in_ - 1];
    ctx.sync_block = last ? const_cast<Tensor*>(last)->raw_data() : nullptr;
  }
  return ctx;
}

GraphStatus PluginOp::execute(Graph* g, OsS oss) const {
  uint32_t n_in = 0;
  MavoKernelContext ctx = context(g, oss, true, n_in);
  return gated(g, ctx, *kernel_, [&] {
    return kernel_->function(&ctx, n_output_ptrs_, output_ptrs_, n_in, inputs_);
  });
}

GraphStatus PluginOpWithCompiler::execute(Graph* g, OsS oss) const {
  uint32_t n_in = 0;
  MavoKernelContext ctx = context(g, oss, false, n_in);
  return gated(g, ctx, *kernel_, [&] { return kernel_->function_with_precomputed_data(&ctx, data()); });
}

exec_pair PluginOpWithCompiler::compile(Graph& g) const { return compile_on_thread(g, OsS(1)); }

exec_pair PluginOpWithCompiler::compile_on_thread(Graph& g, OsS oss) const {
  GLOG_DEBUG("compiling for %s", kernel_->name);
  MavoKernelContext ctx{&g, oss.word & 0x3FFFu, nullptr};
  kernel_->do_precomputation_function(&ctx, data(), n_output_ptrs_, output_ptrs_, n_in_, inputs_);
  return Executable::compile(g);
}

void* mavo_make_plugin_op(void* place, Deserz& d) {
  op_class_entry const* entry = d.current_op_entry;
  if (entry == nullptr) throw std::runtime_error("plug-in op without its class entry");
  auto const* kernel = reinterpret_cast<MavoKernelDef const*>(static_cast<uintptr_t>(entry->second.fn.word2));
  char const* key = entry->first.data();
  if (kernel->function_with_precomputed_data == nullptr)
    return static_cast<Executable*>(new (place) PluginOp(kernel, key, d));
  return static_cast<Executable*>(new (place) PluginOpWithCompiler(kernel, key, d));
}

uint32_t mavo_register_ops_impl(uint32_t num_ops, MavoOpDef const* ops, uint32_t, char const* package) {
  uint32_t result = 0;
  if (ops == nullptr) return num_ops == 0 ? 0 : 4;
  for (uint32_t i = 0; i < num_ops; ++i) {
    MavoOpDef const& op = ops[i];
    if (op.name == nullptr) {
      error_text("missing operator name for operator in index " + std::to_string(i));
      result = 4;
      continue;
    }
    if (op.num_kernels != 0 && op.kernels == nullptr) {
      error_text(std::string("operator ") + op.name + " has non-zero 'num_kernels' but 'kernels' field is null");
      result = 4;
      continue;
    }
    (void)string_tag_t::map_str(qualified(op.name, package));
    for (uint32_t k = 0; k < op.num_kernels; ++k) {
      if (mavo_validate_kernel(op.kernels[k], k, op.name) != 0) {
        result = 4;
        continue;
      }
      if (mavo_register_kernel(&op.kernels[k], package) != 0) result = 4;
    }
  }
  return result;
}

void add_builtin_plugin_registration(void (*fn)()) {
  builtin_plugin_registrations().push_back(fn);
  if (builtin_plugins_registered()) fn();
}

void register_builtin_plugin_ops() {
  builtin_plugins_registered() = true;
  for (auto fn : builtin_plugin_registrations()) fn();
}

}  // namespace trisk

extern "C" MAVO_API uint32_t mavo_register_ops_v1(uint32_t num_ops, MavoOpDef const* ops, char const* package) {
  try {
    return trisk::mavo_register_ops_impl(num_ops, ops, 0, package);
  } catch (std::exception const& e) {
    ZLOG_ERROR("plugin_op.cc", "%s:0::ERROR:%s\n", e.what());
    return 4;
  }
}
