// The optimized forms' registration record of the verification ops: it holds
// no op, so the start-up walk registers nothing from it.
#include "engine/graph/ops/op_registry.h"

namespace {

constexpr char kPath[] = "test/close_opts.cpp";

constexpr trisk::OpFileRecord kRecord = {nullptr, 0, "", 0, "", 0, kPath, sizeof kPath - 1};
constexpr trisk::OpFilePathRecord kPathRecord = {0, 0, __FILE__, sizeof __FILE__ - 1};

trisk::OpFileRecord const* record() { return &kRecord; }
trisk::OpFilePathRecord const* path() { return &kPathRecord; }

[[gnu::used, gnu::section("zp_op_files")]] constexpr trisk::OpFileGetters kGetters = {&record, &path};

}  // namespace
