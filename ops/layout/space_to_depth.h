#pragma once
// Space to depth: each bh x bw block of positions moves into depth. DCR: input
// (b, h, w, d) goes to output (b, h / bh, w / bw, ((h mod bh) bw + w mod bw) D
// + d); CRD: depth d bh bw + (h mod bh) bw + w mod bw.
#include <cstdint>

#include "engine/graph/ops/executable.h"
#include "engine/tensor/tensor.h"
#include "engine/tensor/tensor_types.h"

template <class T>
int space_to_depth_impl(T& out, T const& in, ConcreteTensor<Tdefs::Int32> const& block);
template <class T>
int space_to_depth_crd_ref_impl(T& out, T const& in, ConcreteTensor<Tdefs::Int32> const& block);
// DCR from a flat input into a crouton output; 4 x 4 blocks of a short
// depth (at most 4) take the kernel path.
template <class TOut, class TIn>
int s2d_shortd_crtout_impl(TOut& out, TIn const& in, ConcreteTensor<Tdefs::Int32> const& block, trisk::OsS os);

// The output rows [begin, end) that a run of the 8-bit kernel path writes
// for an output of `rows` rows.
struct S2dRows {
  uint32_t begin, end;
};
S2dRows s2d_shortd_rows(uint32_t rows, trisk::OsS os);
