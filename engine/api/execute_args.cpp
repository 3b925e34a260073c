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
        if (seen_in) {
          ZLOG_ERROR(kFile, "%s:1203::ERROR:only one instance of IO_TENSORS_INPUT expected!\n");
          return -1;
        }
        if (r.address >> 32) {
          ZLOG_ERROR(kFile, "%s:1208::ERROR:input tensordef pointer 0x%012llx MUST BE near!\n", static_cast<ull>(r.address));
          return -1;
        }
        seen_in = true;
        out.itensors = near_array(r.address);
        out.n_in = r.length;
        ZLOG_VERBOSE(kFile, "%s:1214:IO_TENSORS_INPUT = {0x%012llx, %lu}\n", static_cast<ull>(r.address),
                     static_cast<unsigned long>(r.length));
        log_records("%s:1221:itensors[%lu] = {data=0x%012llx, dataLen=%llu}\n", out.itensors, out.n_in);
        break;
      case ORMAND_NN_ARG_TAG_IO_TENSORS_OUTPUT:
        if (seen_out) {
          ZLOG_ERROR(kFile, "%s:1228::ERROR:only one instance of IO_TENSORS_OUTPUT expected!\n");
          return -1;
        }
        if (r.address >> 32) {
          ZLOG_ERROR(kFile, "%s:1233::ERROR:output tensordef pointer 0x%012llx MUST BE near!\n",
                     static_cast<ull>(r.address));
          return -1;
        }
        seen_out = true;
        out.otensors = near_array(r.address);
        out.n_out = r.length;
        ZLOG_VERBOSE(kFile, "%s:1239:IO_TENSORS_OUTPUT = {0x%012llx, %lu}\n", static_cast<ull>(r.address),
                     static_cast<unsigned long>(r.length));
        log_records("%s:1246:otensors[%lu] = {data=0x%012llx, dataLen=%llu}\n", out.otensors, out.n_out);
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
