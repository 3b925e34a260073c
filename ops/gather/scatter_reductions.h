#pragma once
// The element reductions of the reference scatters (ScatterElements and
// ScatterNd): the new output value from the old one o and the update u.
#include <cmath>

template <class T>
struct scatter_update {
  T operator()(T, T u) const { return u; }
};
template <class T>
struct scatter_add_reduction {
  T operator()(T o, T u) const { return o + u; }
};
template <class T>
struct scatter_mul_reduction {
  T operator()(T o, T u) const { return o * u; }
};
template <class T>
struct scatter_max_reduction {
  T operator()(T o, T u) const { return std::fmax(o, u); }
};
