#pragma once
// Ops of the flat plug-in interface: each registered kernel of a package is an
// op class keyed by its qualified name; its objects live in the graph's arena
// and call the kernel with plain arrays of tensor pointers.
#include <cstdint>

#include "engine/graph/ops/variadic_op.h"
#include "mavo_interface.h"

namespace trisk {

class PluginOpBase : public VariadicOpBase {
 public:
  ~PluginOpBase() override = default;  // the name is a view of a process-lived key

  uint32_t aux_query() const override { return 0; }
  char const* true_name() const override { return name_.text; }
  uint32_t op_flags(void const* unused) const override;
  char const* true_func() const override { return kernel_->name; }

  MavoKernelDef const* kernel() const { return kernel_; }
  unsigned output_pointer_count() const { return n_output_ptrs_; }

 protected:
  PluginOpBase(MavoKernelDef const* kernel, char const* key, Deserz& d);
  // The context of one call, with the input count the kernel is given.
  MavoKernelContext context(Graph* g, OsS oss, bool use_sync, uint32_t& n_in) const;

  // The op name: a view of the qualified kernel name (pointer, length, a spare word).
  struct NameView {
    char const* text;
    uint32_t length;
    uint32_t reserved;
  };

  MavoKernelDef const* kernel_;
  NameView name_;
  Tensor** output_ptrs_ = nullptr;  // one per output, in output order (arena slot)
  uint32_t n_output_ptrs_ = 0;
};

class PluginOp final : public PluginOpBase {
 public:
  PluginOp(MavoKernelDef const* kernel, char const* key, Deserz& d) : PluginOpBase(kernel, key, d) {}
  GraphStatus execute(Graph* g, OsS oss) const override;
};

// Followed in the arena by the kernel's precomputed data area.
class PluginOpWithCompiler final : public PluginOpBase {
 public:
  PluginOpWithCompiler(MavoKernelDef const* kernel, char const* key, Deserz& d) : PluginOpBase(kernel, key, d) {}
  GraphStatus execute(Graph* g, OsS oss) const override;
  exec_pair compile(Graph& g) const override;
  exec_pair compile_on_thread(Graph& g, OsS oss) const override;

  void* data() const { return const_cast<PluginOpWithCompiler*>(this) + 1; }
};

#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(PluginOpBase) == 44 && sizeof(PluginOp) == 44 && sizeof(PluginOpWithCompiler) == 44);
static_assert(sizeof(MavoOpDef) == 52 && sizeof(MavoKernelDef) == 68 && sizeof(MavoTensorSig) == 12);
static_assert(sizeof(MavoKernelContext) == 12 && sizeof(MavoShape) == 36 && sizeof(MavoOutputDef) == 48);
static_assert(sizeof(MavoQuantParams) == 8 && sizeof(MavoOutputRef) == 8);
static_assert(offsetof(MavoKernelDef, sync_input) == 32 && offsetof(MavoKernelDef, precomputed_data_size) == 36 &&
              offsetof(MavoKernelDef, do_precomputation_function) == 40 &&
              offsetof(MavoKernelDef, function_with_precomputed_data) == 44);
#endif

// The body of mavo_register_ops_v1 (which passes 0 as `ignored`): 0 when
// every definition and kernel passed its checks, else 4 (the valid ones are
// registered all the same).
uint32_t mavo_register_ops_impl(uint32_t num_ops, MavoOpDef const* ops, uint32_t ignored, char const* package);
// The op flags of a kernel's ops, by its resources (an invalid value logs
// and gives 0).
uint32_t mavo_op_flags(MavoKernelDef const& k, char const* op_name);
// The construct function of every plug-in op class.
void* mavo_make_plugin_op(void* place, Deserz& d);

// Registrations of plug-in ops built into the library; run once, after the
// built-in ops (or at once, when those are already registered).
void add_builtin_plugin_registration(void (*fn)());
void register_builtin_plugin_ops();

}  // namespace trisk
