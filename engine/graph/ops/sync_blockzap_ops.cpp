#include "engine/graph/ops/sync_blockzap_ops.h"

#include <cstddef>
#include <cstring>
#include <typeinfo>

#include "engine/graph/graph.h"
#include "engine/graph/ops/op_log.h"
#include "engine/serial/class_registry.h"
#include "exec_continuation.h"
#include "sarn_conventions.h"

namespace trisk {
namespace {

constexpr const char* kLogFile = "blockzap.cc";

constexpr uint32_t kBlockBytes = 2048;
constexpr uint32_t kVec = 128;

GraphStatus sync_function(void const*, Graph*, OsS) { return graph_status::success; }

// ---- block-zap commands ----

struct Command {
  uint32_t w;
  uint32_t n;
  bool pairs;
  uint32_t const* operands;
};

bool row_mode(uint32_t w) { return w >= 0x800000u; }
// Units zapped in row mode: 0 to 8 (a whole block), so four bits.
uint32_t row_units(uint32_t w) { return (w >> 16) & 15u; }
uint32_t lane_code(uint32_t w) { return (w >> 16) & 63u; }

// The fixed lane table: bit 4 on lanes whose index has bit 1 clear, and bits
// 1 to 3 falling off by quarter.
void lane_table(SarnVector& t, bool inv) {
  for (uint32_t j = 0; j < kVec; ++j) {
    uint8_t v = static_cast<uint8_t>(((j & 2u) == 0 ? 0x10u : 0u) | ((0x0Eu << (j / 32)) & 0x0Eu));
    t.bytes[j] = inv ? static_cast<uint8_t>(~v) : v;
  }
}

struct LaneMode {
  uint32_t masked;  // 0 (even half) or 128 (odd half)
  uint8_t pattern;
  bool full;
  SarnVector table;
};

LaneMode lane_mode(uint32_t w) {
  const uint32_t c = lane_code(w);
  const bool inv = (w & 0x400000u) != 0;
  const uint32_t cc = inv ? ~c : c;
  const uint32_t s = (inv ? 0u - c : c) & 3u;
  LaneMode m;
  m.masked = (cc & 4u) ? kVec : 0u;
  m.pattern = (c & 0x10u) ? 0x10u : (s == 0 ? 0u : static_cast<uint8_t>(1u << s));
  m.full = (w & 0x40000u) != 0;
  lane_table(m.table, inv);
  return m;
}

// Vector stores ignore the low seven address bits.
uint8_t* block_at(uint8_t* base, uint32_t off) { return base + (off & ~(kVec - 1)); }

void fill_bytes(uint8_t* p, uint32_t pad, uint32_t n) {
  for (uint32_t i = 0; i < n; i += 4) std::memcpy(p + i, &pad, 4);
}

void row_single(Command const& c, uint8_t* base, uint32_t pad) {
  const uint32_t m = row_units(c.w);
  const bool last = (c.w & 0x400000u) != 0;
  for (uint32_t i = 0; i < c.n; ++i) {
    uint8_t* b = block_at(base, c.operands[i]);
    fill_bytes(b + (last ? 256u * (8 - m) : 0u), pad, 256u * m);
  }
}

void row_pairs(Command const& c, uint8_t* base, uint32_t pad) {
  const uint32_t m = row_units(c.w);
  const bool last = (c.w & 0x400000u) != 0;
  const uint32_t zap_at = last ? 256u * (8 - m) : 0u;
  const uint32_t keep_at = last ? 0u : 256u * m;
  for (uint32_t i = 0; i < c.n; ++i) {
    uint8_t const* src = block_at(base, c.operands[2 * i]);
    uint8_t* dst = block_at(base, c.operands[2 * i + 1]);
    std::memmove(dst + keep_at, src + keep_at, 256u * (8 - m));
    fill_bytes(dst + zap_at, pad, 256u * m);
  }
}

void lane_pairs(Command const& c, LaneMode const& m, uint8_t* base, uint32_t pad) {
  const uint32_t other = kVec - m.masked;
  uint8_t padv[kVec];
  fill_bytes(padv, pad, kVec);
  for (uint32_t i = 0; i < c.n; ++i) {
    uint8_t const* src = block_at(base, c.operands[2 * i]);
    uint8_t* dst = block_at(base, c.operands[2 * i + 1]);
    for (uint32_t r = 0; r < 8; ++r) {
      uint8_t v[kVec];
      std::memcpy(v, src + 256u * r + m.masked, kVec);
      for (uint32_t j = 0; j < kVec; ++j)
        if (m.table.bytes[j] & m.pattern) v[j] = padv[j];
      std::memcpy(dst + 256u * r + m.masked, v, kVec);
      std::memcpy(v, m.full ? padv : src + 256u * r + other, kVec);
      std::memcpy(dst + 256u * r + other, v, kVec);
    }
  }
}

// Walks the commands: each must fit in the payload, use a lane code of 8 to
// 47 and name blocks inside the window. Calls f for each command.
template <class F>
BlockZapResult walk(uint32_t const* p, uint32_t words, uint32_t size, F&& f) {
  uint32_t pad = p[0];
  uint32_t k = 1;
  for (;;) {
    if (k >= words) return BlockZapResult::bad_program;
    const uint32_t w = p[k++];
    if (w == 0) return BlockZapResult::done;
    if (w == 1) {
      if (k >= words) return BlockZapResult::bad_program;
      pad = p[k++];
      continue;
    }
    Command c{w, w & 0x7FFFu, (w & 0x8000u) != 0, p + k};
    const uint32_t ops = c.pairs ? 2 * c.n : c.n;
    if (ops > words - k) return BlockZapResult::bad_program;
    if (row_mode(w) && row_units(w) > 8) return BlockZapResult::bad_program;
    if (!row_mode(w) && (lane_code(w) < 8 || lane_code(w) > 47)) return BlockZapResult::bad_lane_code;
    for (uint32_t i = 0; i < ops; ++i) {
      const uint32_t off = c.operands[i] & ~(kVec - 1);
      if (size < kBlockBytes || off > size - kBlockBytes) return BlockZapResult::block_outside_vtcm;
    }
    k += ops;
    f(c, pad);
  }
}

}  // namespace

BlockZapResult run_blockzap_program(uint32_t const* payload, uint32_t words, uint8_t* base, uint32_t size) {
  if (payload == nullptr || words == 0 || base == nullptr) return BlockZapResult::bad_program;
  BlockZapResult r = walk(payload, words, size, [](Command const&, uint32_t) {});
  if (r != BlockZapResult::done) return r;
  return walk(payload, words, size, [&](Command const& c, uint32_t pad) {
    if (row_mode(c.w)) {
      if (c.pairs)
        row_pairs(c, base, pad);
      else
        row_single(c, base, pad);
      return;
    }
    LaneMode m = lane_mode(c.w);
    if (c.pairs) {
      lane_pairs(c, m, base, pad);
      return;
    }
    SarnVector padv;
    fill_bytes(padv.bytes, pad, kVec);
    // The table holds offsets: the half offsets carry the window's base.
    const uint32_t b = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(base));
    blockzap_normal_inplace_LR(c.operands, static_cast<int32_t>(c.n), m.pattern * 0x01010101u, b + m.masked,
                               m.full ? b + (kVec - m.masked) : 0u, m.table, padv);
  });
}

// ---- SyncOp ----

GraphStatus SyncOp::execute(Graph*, OsS) const { return op_function_not_supported("SyncOp::execute"); }
exec_pair SyncOp::compile(Graph&) const { return {&sync_function, nullptr}; }
uint32_t SyncOp::op_flags(void const*) const { return 0x20000u; }

// ---- dummy ops ----

DummyOpBase::DummyOpBase(Deserz& d) : first_(deserialize_tensor(d)) {}
GraphStatus DummyOpBase::execute(Graph*, OsS) const { return graph_status::success; }
exec_pair DummyOpBase::compile(Graph&) const { return {&Executable::no_op_function, nullptr}; }
std::pair<unsigned, unsigned> DummyOpBase::num_inputs_outputs() const { return {0, 1}; }
uint32_t DummyOpBase::op_flags(void const*) const { return 0x1000u; }
Tensor const* DummyOpBase::get_input_output(unsigned index, bool is_input) const {
  if (is_input || index >= num_inputs_outputs().second) return nullptr;
  return (&first_)[index].get();
}

// ---- BlockZapOp ----

BlockZapOp::BlockZapOp(Deserz& d) {
  const uint32_t b = d.deserialize_uint32();
  // The payload must be in the stream before room is taken for it.
  if (b > d.bytes_left()) throw deser_error("block-zap payload beyond the stream");
  const uint32_t words = b / 4 + 2;
  params = static_cast<uint32_t*>(d.dcrate.take(4 * words, 4));
  std::memset(params, 0, 4 * words);
  params[0] = b + 4;
  d.deserialize_fread(params + 1, b, true);
  params[b / 4 + 1] = 0;
}

GraphStatus BlockZapOp::execute(Graph* g, OsS oss) const {
  exec_pair p = compile(*g);
  return p.first(p.second, g, oss);
}
exec_pair BlockZapOp::compile(Graph&) const { return {&BlockZapOp::program, static_cast<Executable const*>(this)}; }
GraphStatus BlockZapOp::allocate(Graph&) {
  OPLOG_ERROR("Memory layout optimization is unavailable");
  return graph_status::failure;
}
uint32_t BlockZapOp::op_flags(void const*) const { return 0x400004u; }
char const* BlockZapOp::description() const {
  return "Executes 'edge zapping' of blocks in TCM; these are generated in place of PadZap operations.";
}

GraphStatus BlockZapOp::program(void const* object, Graph* g, OsS) {
  auto const* op = static_cast<BlockZapOp const*>(static_cast<Executable const*>(object));
  const uint32_t words = (op->params[0] - 4) / 4 + 1;
  switch (run_blockzap_program(op->params + 1, words, g->run_vtcm_base(), g->run_vtcm_size())) {
    case BlockZapResult::done:
      return graph_status::success;
    case BlockZapResult::bad_lane_code:
      if (ZLOG_ENABLED(3)) ZLOG_INFO(kLogFile, "%s:1509:About to throw crouton unsupported\n");
      OPLOG_ERROR("wide crouton not supported");
      return graph_status::failure;
    case BlockZapResult::block_outside_vtcm:
      OPLOG_ERROR("block-zap block outside the run's VTCM");
      return graph_status::failure;
    default:
      OPLOG_ERROR("bad block-zap program");
      return graph_status::failure;
  }
}

// ---- registration ----

namespace {

template <class C>
op_deserializer_fn fn_of(size_align_code_t code) {
  return {&destroy_op_in_place, &construct_op<C>, 0, 0, code};
}

template <class C>
struct MetaReg {
  MetaReg(char const* name, size_align_code_t code) : reg(&typeid(C), name, fn_of<C>(code), kLogFile) {
    register_op_info(typeid(C), {&constant_cost, 256.0f}, 0, nullptr, false, name);
  }
  OpClassRegistrar reg;
};

static_assert(sizeof(SyncOp) == 4 && sizeof(BlockZapOp) == 8);
static_assert(sizeof(DummyOpBase) == 12 && sizeof(DummyOp<2>) == 20 && sizeof(DummyOp<3>) == 28);

const MetaReg<SyncOp> g_sync("@SyncOp", 18);
const MetaReg<DummyOpBase> g_dummy1("@DummyOp1", 50);
const MetaReg<DummyOp<2>> g_dummy2("@DummyOp2", 82);
const MetaReg<DummyOp<3>> g_dummy3("@DummyOp3", 114);
const MetaReg<BlockZapOp> g_blockzap("@BlockZap", 34);

}  // namespace

}  // namespace trisk
