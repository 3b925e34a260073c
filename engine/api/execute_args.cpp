#include "engine/api/execute_args.h"

#include "engine/api/c_interface.h"
#include "zeltodsp_log.h"

namespace trisk::api {

namespace {

using ull = unsigned long long;

ormand_nn_wide_tensordef* near_array(uint64_t address) {
  return reinterpret_cast<ormand_nn_wide_tensordef*>(static_cast<uintptr_t>(address));
}

void log_records(const char* fmt, ormand_nn_wide_tensordef const* t, uint64_t n) {
  if (!ZLOG_ENABLED(ZLOG_LEVEL_VERBOSE) || !t) return;
  for (uint64_t i = 0; i < n; ++i) {
    zeltodsp_log(ZLOG_LEVEL_VERBOSE, fmt, kFile, static_cast<unsigned long>(i), static_cast<ull>(t[i].data),
                 static_cast<ull>(t[i].dataLen));
  }
}

// The log texts of one of the two tensor record arrays.
struct ArrayTexts {
  const char* twice;
  const char* far;
  const char* accepted;
  const char* record;
};
constexpr ArrayTexts kInputTexts = {
    "%s:1203::ERROR:only one instance of IO_TENSORS_INPUT expected!\n",
    "%s:1208::ERROR:input tensordef pointer 0x%012llx MUST BE near!\n", "%s:1214:IO_TENSORS_INPUT = {0x%012llx, %lu}\n",
    "%s:1221:itensors[%lu] = {data=0x%012llx, dataLen=%llu}\n"};
constexpr ArrayTexts kOutputTexts = {
    "%s:1228::ERROR:only one instance of IO_TENSORS_OUTPUT expected!\n",
    "%s:1233::ERROR:output tensordef pointer 0x%012llx MUST BE near!\n",
    "%s:1239:IO_TENSORS_OUTPUT = {0x%012llx, %lu}\n", "%s:1246:otensors[%lu] = {data=0x%012llx, dataLen=%llu}\n"};

// An array argument: once, and near; false when refused (logged).
bool take_array(ormand_nn_wide_iovec_t const& r, ArrayTexts const& texts, bool& seen, ormand_nn_wide_tensordef*& array,
                uint64_t& count) {
  if (seen) {
    zeltodsp_log(ZLOG_LEVEL_ERROR, texts.twice, kFile);
    return false;
  }
  if (r.address >> 32) {
    zeltodsp_log(ZLOG_LEVEL_ERROR, texts.far, kFile, static_cast<ull>(r.address));
    return false;
  }
  seen = true;
  array = near_array(r.address);
  count = r.length;
  if (ZLOG_ENABLED(ZLOG_LEVEL_VERBOSE)) {
    zeltodsp_log(ZLOG_LEVEL_VERBOSE, texts.accepted, kFile, static_cast<ull>(r.address),
                 static_cast<unsigned long>(r.length));
  }
  log_records(texts.record, array, count);
  return true;
}

}  // namespace

int parse_execute_args(ormand_nn_tagged_arg const* args, uint32_t n, ExecuteArgs& out) {
  if (n > 0 && !args) {
    ZLOG_ERROR(kFile, "%s:1196::ERROR:%lu arguments without an argument vector\n", static_cast<unsigned long>(n));
    return -1;
  }
  bool seen_in = false, seen_out = false;
  for (uint32_t i = 0; i < n; ++i) {
    ormand_nn_wide_iovec_t const& r = args[i].iov;
    switch (args[i].tag) {
      case ORMAND_NN_ARG_TAG_IO_TENSORS_INPUT:
        if (!take_array(r, kInputTexts, seen_in, out.itensors, out.n_in)) return -1;
        break;
      case ORMAND_NN_ARG_TAG_IO_TENSORS_OUTPUT:
        if (!take_array(r, kOutputTexts, seen_out, out.otensors, out.n_out)) return -1;
        break;
      case ORMAND_NN_ARG_TAG_SUBGRAPH_EXECUTE:
        if (out.has_subgraph) {
          ZLOG_ERROR(kFile, "%s:1253::ERROR:only one subgraph can be pushed for execution!\n");
          return -1;
        }
        out.has_subgraph = true;
        out.subgraph = r.address;
        out.iters = r.length;
        ZLOG_VERBOSE(kFile, "%s:1258:SUBGRAPH_EXECUTE = {graph=0x%012llx, iters=%lu}\n", static_cast<ull>(r.address),
                     static_cast<unsigned long>(r.length));
        break;
      default:
        ZLOG_ERROR(kFile, "%s:1262::ERROR:unknown argument tag %d!\n", static_cast<int>(args[i].tag));
        return -1;
    }
  }
  return 0;
}

}  // namespace trisk::api
