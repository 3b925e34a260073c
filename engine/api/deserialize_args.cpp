#include "engine/api/deserialize_args.h"

#include "engine/api/c_interface.h"
#include "os_api.h"
#include "zeltodsp_log.h"

namespace trisk::api {

namespace {

using ull = unsigned long long;
constexpr unsigned long kMaxNear = 0xFFFFFFFFul;

ull addr(ormand_nn_wide_iovec_t const& r) { return r.address; }
ull len(ormand_nn_wide_iovec_t const& r) { return r.length; }

}  // namespace

int parse_deserialize_args(ormand_nn_tagged_arg const* args, int32_t n, DeserializeRegions& out) {
  if (n > 0 && !args) {
    ZLOG_ERROR(kFile, "%s:3100::ERROR:%d arguments without an argument vector\n", static_cast<int>(n));
    return -1;
  }
  for (int32_t i = 0; i < n; ++i) {
    ormand_nn_wide_iovec_t const& r = args[i].iov;
    switch (args[i].tag) {
      case ORMAND_NN_ARG_TAG_IOVEC_PARAMS_WEIGHTS:
        if (span_above_4g(r.address, r.length)) {
          ZLOG_ERROR(kFile, "%s:3107::ERROR:IOVEC_PARAMS_WEIGHTS span is expected to be <= %lu\n", kMaxNear);
          return -1;
        }
        out.params_weights = &r;
        ZLOG_VERBOSE(kFile, "%s:3119:IOVEC_PARAMS_WEIGHTS = {0x%llx, %llu}\n", addr(r), len(r));
        break;
      case ORMAND_NN_ARG_TAG_IOVEC_WEIGHTS:
        out.weights = &r;
        ZLOG_VERBOSE(kFile, "%s:3155:IOVEC_WEIGHTS = {0x%llx, %llu}\n", addr(r), len(r));
        break;
      case ORMAND_NN_ARG_TAG_IOVEC_SPILL_FILL:
        if (r.length >> 32) {
          ZLOG_ERROR(kFile, "%s:3169::ERROR:IOVEC_SPILL_FILL size is expected to be <= %lu, actual = %llu\n",
                     kMaxNear, len(r));
          return -1;
        }
        out.spill_fill = &r;
        ZLOG_VERBOSE(kFile, "%s:3180:IOVEC_SPILL_FILL = {0x%llx, %llu}\n", addr(r), len(r));
        break;
      case ORMAND_NN_ARG_TAG_IOVEC_MC_METADATA:
        if (span_above_4g(r.address, r.length)) {
          ZLOG_ERROR(kFile, "%s:3137::ERROR:IOVEC_MC_METADATA {0x%llx, %llu} span is expected to be <= %lu\n",
                     addr(r), len(r), kMaxNear);
          return -1;
        }
        out.mc_metadata = &r;
        ZLOG_DEBUG(kFile, "%s:3142:IOVEC_MC_METADATA = {0x%llx, %llu}\n", addr(r), len(r));
        break;
      case ORMAND_NN_ARG_TAG_IOVEC_SINGLE_BUF:
        // Read here as near memory: a region the 32-bit space cannot hold is
        // refused, not cut to its low 32 bits.
        if (span_above_4g(r.address, r.length)) {
          ZLOG_ERROR(kFile, "%s:3185::ERROR:IOVEC_SINGLE_BUF span {0x%llx, %llu} exceeds 4GiB space!\n", addr(r),
                     len(r));
          return -1;
        }
        out.buffer = reinterpret_cast<void const*>(static_cast<uintptr_t>(r.address));
        out.length = static_cast<uint32_t>(r.length);
        os_dcache_inv(const_cast<void*>(out.buffer), out.length);
        ZLOG_VERBOSE(kFile, "%s:3187:IOVEC_SINGLE_BUF = {0x%p, %lu}\n", out.buffer,
                     static_cast<unsigned long>(out.length));
        break;
      case ORMAND_NN_ARG_TAG_IOVEC_WEIGHTS_REPLACEABLE:
        if (span_above_4g(r.address, r.length)) {
          ZLOG_ERROR(kFile, "%s:3195::ERROR:IOVEC_WEIGHTS_REPLACEABLE span {0x%llx, %llu} exceeds 4GiB space!\n",
                     addr(r), len(r));
          return -1;
        }
        out.named_weights.push_back(&r);
        ZLOG_VERBOSE(kFile, "%s:3200:IOVEC_WEIGHTS_REPLACEABLE = {0x%llx, %llu}\n", addr(r), len(r));
        break;
      case ORMAND_NN_ARG_TAG_IOVEC_MC_SHARED_BUF:
        if (r.length >> 32) {
          ZLOG_ERROR(kFile, "%s:3208::ERROR:IOVEC_MC_SHARED_BUF size is expected to be <= %lu, actual = %llu\n",
                     kMaxNear, len(r));
          return -1;
        }
        out.mc_shared_buf = &r;
        ZLOG_VERBOSE(kFile, "%s:3220:IOVEC_MC_SHARED_BUF = {0x%llx, %llu}\n", addr(r), len(r));
        break;
      case ORMAND_NN_ARG_TAG_IOVEC_SHARED_VTCM_BACKUP_BUF:
        out.vtcm_backup = &r;
        ZLOG_VERBOSE(kFile, "%s:3231:IOVEC_SHARED_VTCM_BACKUP_BUF = {0x%llX, 0x%llX}\n", addr(r), len(r));
        if (span_above_4g(r.address, r.length)) {
          ZLOG_ERROR(kFile,
                     "%s:3238::ERROR:IOVEC_SHARED_VTCM_BACKUP_BUF out of 32-bit address space val: 0x%llx, len: "
                     "%llx\n",
                     addr(r), len(r));
          return -1;
        }
        break;
      case ORMAND_NN_ARG_TAG_IOVEC_WEIGHTS_SHARED:
        out.named_weights.push_back(&r);
        ZLOG_VERBOSE(kFile, "%s:3245:IOVEC_WEIGHTS_SHARED = {0x%llx, %llu}\n", addr(r), len(r));
        break;
      case ORMAND_NN_ARG_TAG_IOVEC_DOORBELLS:
        if (span_above_4g(r.address, r.length)) {
          ZLOG_ERROR(kFile, "%s:3257::ERROR:IOVEC_DOORBELLS span exceeds 4GiB/near address space\n");
          return -1;
        }
        out.doorbells = &r;
        ZLOG_VERBOSE(kFile, "%s:3261:IOVEC_DOORBELLS = {0x%llx, %llu}\n", addr(r), len(r));
        break;
      case ORMAND_NN_ARG_TAG_ROOT_GRAPH:
        out.has_root_graph = true;
        out.root_graph = r.address;
        ZLOG_VERBOSE(kFile, "%s:3266:ROOT_GRAPH = 0x%llx\n", addr(r));
        break;
      case ORMAND_NN_ARG_TAG_IOVEC_SHARED_TENSORS:
        out.shared_tensors = &r;
        ZLOG_VERBOSE(kFile, "%s:3273:IOVEC_SHARED_TENSORS = {0x%llx, %llu}\n", addr(r), len(r));
        break;
      case ORMAND_NN_ARG_TAG_IOVEC_PLACEHOLDER_BUFFER:
        out.placeholder_buffer = &r;
        ZLOG_VERBOSE(kFile, "%s:3123:PLACEHOLDER_BUFFER = {0x%llx, %llu}\n", addr(r), len(r));
        break;
      case ORMAND_NN_ARG_TAG_PLACEHOLDER_INIT_DATA:
        // The entries are read here as near memory.
        if (span_above_4g(r.address, r.length)) {
          ZLOG_ERROR(kFile, "%s:3128::ERROR:PLACEHOLDER_INIT_DATA span {0x%llx, %llu} exceeds 4GiB space!\n",
                     addr(r), len(r));
          return -1;
        }
        out.has_placeholder_init = true;
        out.placeholder_init_address = r.address;
        out.placeholder_init_length = r.length;
        break;
      case ORMAND_NN_ARG_TAG_IOVEC_WEIGHTS_DEMAND_PAGED:
        out.demand_paged = &r;
        ZLOG_VERBOSE(kFile, "%s:3251:IOVEC_WEIGHTS_DEMAND_PAGED = {0x%llx, %llu}\n", addr(r), len(r));
        break;
      default:
        ZLOG_ERROR(kFile, "%s:3293::ERROR:Unknown tag option in the arguments.\n");
        return -1;
    }
  }
  return 0;
}

}  // namespace trisk::api
