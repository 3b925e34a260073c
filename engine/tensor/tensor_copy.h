#pragma once
// Element-by-element helpers over rank-4 tensors: a shape comparison and a
// copy that converts through the two tensors' element interfaces.
#include <cstdint>
#include <utility>
#include <vector>

class Tensor;

namespace trisk {

// Whether two sets of byte ranges [first, second), each sorted by start,
// share a byte.
bool byte_ranges_overlap(std::vector<std::pair<uintptr_t, uintptr_t>> const& a,
                         std::vector<std::pair<uintptr_t, uintptr_t>> const& b);

// 0 when both tensors have the same rank and dims; 31 (ranks differ) or 2
// (a dim differs), each after an error line.
int check_dims(Tensor const& lhs, Tensor const& rhs);

// The element bytes when both tensors are of one concrete type (the VTCM bit
// aside: the format codes match, layout included) and one dtype and
// quantization, so that their stored bytes may be copied as they are; 0
// otherwise.
unsigned same_stored_form(Tensor const& dst, Tensor const& src);

// Every element of the rank-4 source, in b, h, w, d order, read as a float and
// written to the next element of a row-major walk of the destination's dims
// (tensors of one type and quantization, flat or crouton, keep their stored
// bytes; the copy goes by runs and blocks where the layouts allow).
// std::runtime_error "rank not 4" for another source rank, and before anything
// is written when the destination holds fewer elements than the source.
void tensor_copy_4d(Tensor& dst, Tensor const& src);

}  // namespace trisk
