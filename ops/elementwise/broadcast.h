#pragma once
// Broadcast: a tensor replicated along its size-1 dimensions; the resize of a
// 1x1 8-bit crouton image by replication, optionally requantized.
#include "engine/graph/ops/executable.h"

class Tensor;

template <class T>
GraphStatus broadcast_impl(T& out, T const& in);
template <class T>
GraphStatus broadcast_tile_impl(T& out, T const& in);
template <class T, class P>
GraphStatus broadcast_1x1x1xd_to_1xnxnxd(T& out, T const& in, P const& params);
