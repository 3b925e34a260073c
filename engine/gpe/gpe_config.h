#pragma once
// The const-tracking text of a node as a list of ids, and the fold of the
// subgraphs' quantization hashes into a program's one hash.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace trisk::gpe {

// Comma-separated hexadecimal numbers (each trimmed of spaces and tabs; an
// optional sign and 0x; the rest of a token ignored). Empty tokens are
// skipped, unreadable ones skipped with a warning.
std::vector<uint64_t> parse_const_tracking_config(std::string const& text);

// The entries (node id, hash) sorted, then folded with the golden-ratio
// hash-combine step from a zero seed.
uint64_t fold_quant_hashes(std::vector<std::pair<uint32_t, uint64_t>> entries);

}  // namespace trisk::gpe
