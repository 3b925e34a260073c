#pragma once
// ScatterNd: the offsets of 32 index tuples that the vector paths (and the
// accumulating scatters) take, and the path the last run of this thread took.
#include <array>
#include <cstdint>

// Lane t: the element offset of tuple t, the sum of strides[a] * (x -
// window_start[a]) over its components (a = 4 - index_depth - trailing_axes
// + c), or -1 when a component lies outside window_start[a] ..
// window_start[a] + dims[a] - 1. Reads 32 * index_depth words at any
// alignment; every lane is 0 for index_depth <= 0, and -1 when the addressed
// axes do not fit in four.
std::array<int32_t, 32> scatternd_tuple_offsets(int32_t const* tuples, int32_t index_depth, int32_t trailing_axes,
                                                int32_t const dims[4], int32_t const window_start[4],
                                                int32_t const strides[4]);

namespace trisk::scatternd {

// The path the last ScatterNd copy run of this thread took ("S", "V", "E",
// "Q", "5D", "5DQ"; "" before any, "refused" for refused parameters), for tests.
char const* last_path();

}  // namespace trisk::scatternd
