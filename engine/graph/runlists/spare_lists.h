#pragma once
// Run-list buffers kept from destroyed graphs for the next load (see
// engine/serial/retained.h).
#include <cstddef>
#include <vector>

#include "engine/graph/runlists/run_lists.h"

namespace GraphData {

// Room for n entries in the vector, in a buffer a destroyed graph's lists left
// when one fits (its pages are present), else as the vector would reserve it
// itself. The contents are the caller's to set.
void reserve_from_spares(std::vector<trisk::Executable*>& v, size_t n);
void reserve_from_spares(std::vector<OpInfo, UnzeroedAllocator<OpInfo>>& v, size_t n);
void reserve_from_spares(std::vector<trisk::Executable::ExecType>& v, size_t n);

// Empties the lists, their buffers kept for the next load: the graph goes.
void keep_spares(RunLists& rl) noexcept;

}  // namespace GraphData
