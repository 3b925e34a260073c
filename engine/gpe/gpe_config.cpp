// Per-node const-tracking texts as id lists, and the one quantization hash of
// a program folded from its subgraphs' hashes.
#include "engine/gpe/gpe_config.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <utility>
#include <vector>

#include "engine/gpe/gpe_internal.h"
#include "engine/gpe/gpe_log.h"

namespace trisk::gpe {

namespace {

constexpr uint64_t kFoldConstant = 0x9E3779B97F4A7C15ull;

// The second loop stops at `a`, so a text of nothing but blanks gives an empty string. Other white
// space stays in the token; read_hex steps over it only at the front.
std::string trimmed(std::string const& s) {
  size_t a = 0, b = s.size();
  while (a < b && (s[a] == ' ' || s[a] == '\t')) ++a;
  while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t')) --b;
  return s.substr(a, b - a);
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A hexadecimal number at the start of the text (white space, a sign, an
// optional 0x, digits; the rest ignored). Null, or the error's text.
const char* read_hex(std::string const& t, uint64_t& out) {
  size_t i = 0;
  while (i < t.size() && std::isspace(static_cast<unsigned char>(t[i]))) ++i;
  bool negative = false;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) negative = t[i++] == '-';
  // "0x" is a prefix only when a digit follows; otherwise the 0 is the number.
  if (i + 2 < t.size() && t[i] == '0' && (t[i + 1] == 'x' || t[i + 1] == 'X') && hex_digit(t[i + 2]) >= 0) i += 2;
  uint64_t v = 0;
  bool any = false, overflow = false;
  // Parsing stops at the first character that is no hex digit, so "1fz" reads as 0x1f.
  for (; i < t.size() && hex_digit(t[i]) >= 0; ++i) {
    any = true;
    // The top four bits are tested before the shift would push them out. Leading zeros never trip
    // this, however many there are; a seventeenth significant digit does.
    if (v >> 60) overflow = true;
    v = v << 4 | static_cast<uint64_t>(hex_digit(t[i]));
  }
  if (!any) return "stoull: no conversion";
  if (overflow) return "stoull: out of range";
  // A minus sign wraps modulo 2^64 as unsigned arithmetic does, so "-1" yields 0xFFFFFFFFFFFFFFFF
  // and not an error.
  out = negative ? 0 - v : v;
  return nullptr;
}

}  // namespace

// Ids come back in text order with duplicates kept: "a, ,0x1F,zz,a" gives 10, 31, 10, with a
// warning for "zz" only.
std::vector<uint64_t> parse_const_tracking_config(std::string const& text) {
  std::vector<uint64_t> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t comma = text.find(',', pos);
    if (comma == std::string::npos) comma = text.size();
    const std::string token = trimmed(text.substr(pos, comma - pos));
    // The position moves past the comma before either `continue`, so a skipped token cannot stall
    // the loop. After the last token it becomes size + 1, which ends it.
    pos = comma + 1;
    if (token.empty()) continue;
    uint64_t v = 0;
    if (const char* error = read_hex(token, v)) {
      GPE_LOGW("parse_const_tracking_config: skipping invalid token '%s': %s", token.c_str(), error);
      continue;
    }
    out.push_back(v);
  }
  return out;
}

// Sorting the local copy makes the result independent of the order in which entries were gathered.
// The node ids decide that order but are not mixed into the seed. A single entry with hash h folds
// to h + kFoldConstant, not to h itself.
uint64_t fold_quant_hashes(std::vector<std::pair<uint32_t, uint64_t>> entries) {
  std::sort(entries.begin(), entries.end());
  uint64_t seed = 0;
  for (auto const& e : entries) seed ^= (seed << 6) + (seed >> 2) + e.second + kFoldConstant;
  return seed;
}

}  // namespace trisk::gpe

using namespace trisk::gpe;

int gpe_get_quant_params_hash(OrmandNNGraph* handle, uint64_t* hash_out) {
  GPEProgram* p = program_of(handle);
  if (!p) return ormand_nn_get_quant_params_hash(handle, hash_out);
  if (!p->cfg_root()) {
    GPE_LOGE("gpe_get_quant_params_hash: no CFG root for program %u", p->id);
    return -1;
  }
  std::vector<std::pair<uint32_t, uint64_t>> entries;
  for (CFG::Node* n : chain_of(*p)) {
    // Nodes without a subgraph contribute nothing; only if that holds for the whole chain does the
    // call fail below.
    if (!n->subgraph) continue;
    uint64_t h = 0;
    // The first failing subgraph ends the call with its own result, and `hash_out` stays
    // unwritten.
    if (int r = ormand_nn_get_quant_params_hash(n->subgraph, &h)) {
      GPE_LOGE("gpe_get_quant_params_hash: failed for node %u, res=%d", n->id, r);
      return r;
    }
    GPE_LOGV("gpe_get_quant_params_hash: node %u hash=0x%llx", n->id, static_cast<unsigned long long>(h));
    entries.emplace_back(n->id, h);
  }
  // Folding no entries would give 0, which a caller could not tell from a real hash, so this case
  // is an error.
  if (entries.empty()) {
    GPE_LOGE("gpe_get_quant_params_hash: no prepared subgraphs found for program %u", p->id);
    return -1;
  }
  if (!hash_out) return -1;
  *hash_out = fold_quant_hashes(std::move(entries));
  return 0;
}
