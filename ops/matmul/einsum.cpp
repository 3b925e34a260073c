// Einsum: the subscripts are parsed and their labels bound at every run; a
// recursive walk visits the output elements and, inside, every combination
// of the summed labels. A label bound to two extents stops the computing
// form before any read, since the loops would run past the second input.
#include "ops/matmul/einsum.h"

#include <cmath>
#include <cstring>
#include <type_traits>

#include "engine/graph/ops/op_registration.h"
#include "ops/common/element_move.h"
#include "ops/common/op_util.h"
#include "ops/common/requant_code.h"

namespace {

// Evaluates one fixed equation over tensors whose types select the work done. Labels are bound to
// extents first, then a recursive walk sets the current index of each output label and runs a body
// for each output element. With a five-dimensional first input, that body sums products over the
// remaining labels and encodes the result. The other two forms read no input elements and write
// zero to each output element. All the steps share one Walk, which holds the extents and the
// current indices.
constexpr char kLogFile[] = "einsum";
constexpr char kEquation[] = "nkctv,nkvw->nctw";

}  // namespace

namespace trisk::einsum {

// For "nkctv,nkvw->nctw" the comma is at 5 and the arrow at 10, giving "nkctv", "nkvw" and "nctw".
// Without a comma the whole text becomes in0; without an arrow after the comma, out stays empty.
Labels einsum_parse_equation(std::string const& eq) {
  Labels r;
  const size_t comma = eq.find(',');
  r.in0 = eq.substr(0, comma);
  if (comma == std::string::npos) return r;
  const size_t arrow = eq.find("->");
  if (arrow == std::string::npos || arrow < comma) {
    r.in1 = eq.substr(comma + 1);
  } else {
    r.in1 = eq.substr(comma + 1, arrow - comma - 1);
    r.out = eq.substr(arrow + 2);
  }
  return r;
}

// A label joins a list only when first seen, so the output must be bound before the inputs. For
// the equation here that leaves n, c, t, w as output labels and k, v as summed ones. Returns false
// if a label meets a second, different extent; the first one is kept.
bool einsum_bind_labels(uint32_t const* dims, unsigned n, std::string const& labels,
                        std::unordered_map<char, uint32_t>& extents, std::vector<char>& out_labels,
                        std::vector<char>& summed, bool is_output) {
  if (labels.size() != n) ZLOG_ERROR(kLogFile, "%s:91::ERROR:input tensor's label counts should be equal to the tensor's dimension\n");
  bool same = true;
  // Stops at the shorter of the two, so neither the extents nor the labels are read past their
  // end.
  for (unsigned i = 0; i < n && i < labels.size(); ++i) {
    const char c = labels[i];
    auto it = extents.find(c);
    if (it != extents.end()) {
      if (it->second != dims[i]) {
        ZLOG_ERROR(kLogFile, "%s:99::ERROR:the same label should correspond to the same dimension\n");
        same = false;
      }
    } else {
      extents.emplace(c, dims[i]);
      (is_output ? out_labels : summed).push_back(c);
    }
  }
  return same;
}

}  // namespace trisk::einsum

namespace {

using namespace trisk::einsum;

// Extents beyond a tensor's own rank read as 1. The count method multiplies the first rank entries
// and has no bound of its own, so rank must not exceed 8 there.
struct Dims {
  uint32_t d[8] = {1, 1, 1, 1, 1, 1, 1, 1};
  unsigned rank = 0;
  uint64_t count() const {
    uint64_t n = 1;
    for (unsigned i = 0; i < rank; ++i) n *= d[i];
    return n;
  }
};

// The rank is the one the caller asks for, not the tensor's; dimensions the tensor lacks stay 1.
Dims dims_of(Tensor const& t, unsigned n) {
  Dims r;
  auto [dims, rank] = t.get_dims();
  r.rank = n;
  for (unsigned i = 0; i < rank && i < n && i < 8; ++i) r.d[i] = dims[i];
  return r;
}

// The extents are fixed once the labels are bound, while pos changes at every step of both
// recursions. The bodies take their coordinates from pos alone.
struct Walk {
  std::unordered_map<char, uint32_t> extents;
  std::unordered_map<char, uint32_t> pos;
  std::vector<char> out_labels, summed;
  Labels labels;
};

// Call with depth 0. The first output label is the outermost loop and the last changes fastest. A
// zero extent means the body never runs.
template <class Body>
void einsum_walk_output(Walk& w, unsigned depth, Body const& body) {
  if (depth < w.out_labels.size()) {
    const char c = w.out_labels[depth];
    const uint32_t n = w.extents.at(c);
    for (uint32_t i = 0; i < n; ++i) {
      w.pos[c] = i;
      einsum_walk_output(w, depth + 1, body);
    }
    return;
  }
  body();
}

// Adds to sum without clearing it, so the caller starts it at 0. With k of extent 2 and v of 3,
// one output element gets 6 products; if either extent is 0 the sum stays as it was.
template <class Product>
void einsum_sum_products(Walk& w, unsigned depth, double& sum, Product const& product) {
  if (depth < w.summed.size()) {
    const char c = w.summed[depth];
    const uint32_t n = w.extents.at(c);
    for (uint32_t i = 0; i < n; ++i) {
      w.pos[c] = i;
      einsum_sum_products(w, depth + 1, sum, product);
    }
    return;
  }
  sum += product();
}

template <class T>
constexpr unsigned layout_rank() {
  // Tensor is singled out first so that its layout member is never named; its rank is read at run
  // time instead.
  if constexpr (std::is_same_v<T, Tensor>)
    return 0;
  else
    return T::layout::rank;
}

template <class T>
bool stored(T const& t, uint64_t n) {
  return n == 0 || (n <= t.total_storage_elements() && trisk::ops_int::storage_covers_dims(t));
}

}  // namespace

template <class TOut, class TIn0, class TIn1>
GraphStatus einsum_impl(TOut& out, TIn0 const& in0, TIn1 const& in1) {
  constexpr bool kAny = std::is_same_v<TOut, Tensor>;
  constexpr bool kFive = layout_rank<TIn0>() == 5;
  Walk w;
  w.labels = einsum_parse_equation(kEquation);
  const unsigned r_out = kAny ? out.rank() : 4, r0 = kAny ? in0.rank() : kFive ? 5 : 4, r1 = kAny ? in1.rank() : 4;
  const Dims od = dims_of(out, r_out), d0 = dims_of(in0, r0), d1 = dims_of(in1, r1);
  bool same = einsum_bind_labels(od.d, r_out, w.labels.out, w.extents, w.out_labels, w.summed, true);
  same &= einsum_bind_labels(d0.d, r0, w.labels.in0, w.extents, w.out_labels, w.summed, false);
  same &= einsum_bind_labels(d1.d, r1, w.labels.in1, w.extents, w.out_labels, w.summed, false);
  if constexpr (kAny) {
    // Walks the output and stores 0.0 through its interface.
    if (!trisk::ops_int::holds_elements(out)) {
      OPLOG_ERROR("einsum: output storage does not hold its elements");
      return -1;
    }
    einsum_walk_output(w, 0, [&] {
      unsigned c[4] = {0, 0, 0, 0};
      // Output labels fill the coordinates in order, and any coordinate without a label stays 0.
      for (unsigned i = 0; i < w.out_labels.size() && i < 4; ++i) c[i] = w.pos[w.out_labels[i]];
      trisk::ops_int::store_real(out, c[0], c[1], c[2], c[3], 0.0f);
    });
    return 0;
  } else {
    if (!stored(out, od.count())) {
      OPLOG_ERROR("einsum: output storage does not hold its elements");
      return -1;
    }
    const float inv = out.interface_scale_recip();
    const int32_t z = out.interface_offset();
    auto* y = static_cast<uint8_t*>(out.raw_data());
    // Row-major offset in the order n, c, t, w. With extents (2,3,4,5) and indices (1,2,3,4) it is
    // ((1*3+2)*4+3)*5+4 = 119, the last of 120 elements.
    auto at_out = [&] {
      return ((uint64_t{w.pos['n']} * od.d[1] + w.pos['c']) * od.d[2] + w.pos['t']) * od.d[3] + w.pos['w'];
    };
    if constexpr (!kFive) {
      einsum_walk_output(w, 0, [&] { y[at_out()] = trisk::ops_int::quantize_code<uint8_t>(0.0f, inv, static_cast<float>(z)); });
      return 0;
    } else {
      // No message is needed here, as einsum_bind_labels has already logged the mismatch.
      if (!same) return -1;
      // Matching labels keep each offset below its input's element count, so this one check covers
      // all the reads in the walk.
      if (!stored(in0, d0.count()) || !stored(in1, d1.count())) {
        OPLOG_ERROR("einsum: an input's storage does not hold its elements");
        return -1;
      }
      auto const* x0 = static_cast<uint8_t const*>(const_cast<TIn0&>(in0).raw_data());
      auto const* x1 = static_cast<uint8_t const*>(const_cast<TIn1&>(in1).raw_data());
      const int32_t z0 = in0.interface_offset(), z1 = in1.interface_offset();
      const float s0 = in0.interface_scale(), s1 = in1.interface_scale();
      einsum_walk_output(w, 0, [&] {
        double sum = 0.0;
        einsum_sum_products(w, 0, sum, [&] {
          // The labels n, k and v index both inputs, which pairs the factors. With extents
          // (1,2,3,4,5), indices n=0, k=1, c=2, t=3, v=4 give 119 here; with (1,2,5,6) and w=5 the
          // second input's offset is 59.
          const uint64_t i0 =
              (((uint64_t{w.pos['n']} * d0.d[1] + w.pos['k']) * d0.d[2] + w.pos['c']) * d0.d[3] + w.pos['t']) *
                  d0.d[4] +
              w.pos['v'];
          const uint64_t i1 = ((uint64_t{w.pos['n']} * d1.d[1] + w.pos['k']) * d1.d[2] + w.pos['v']) * d1.d[3] + w.pos['w'];
          // Codes become real values before multiplying, since the inputs may differ in step and
          // offset. With offset 128 and step 0.5, code 130 gives 1.0.
          const double a = static_cast<float>(int32_t{x0[i0]} - z0) * s0;
          const double b = static_cast<float>(int32_t{x1[i1]} - z1) * s1;
          return a * b;
        });
        // Encoding once, after the sum is complete, avoids rounding each product to an output
        // code.
        y[at_out()] = trisk::ops_int::quantize_code<uint8_t>(static_cast<float>(sum), inv, static_cast<float>(z));
      });
      return 0;
    }
  }
}

// The first type list is the one that computes; its rank-5 first input selects that branch at
// compile time.
template GraphStatus einsum_impl(QuantUint8Tensor&, QuantUint8Tensor_5D const&, QuantUint8Tensor const&);
template GraphStatus einsum_impl(QuantUint8Tensor&, QuantUint8Tensor const&, QuantUint8Tensor const&);
template GraphStatus einsum_impl(Tensor&, Tensor const&, Tensor const&);

ZP_REGISTER_OPS(trisk::op<"q::Einsum", &einsum_impl<QuantUint8Tensor, QuantUint8Tensor_5D, QuantUint8Tensor>>,
                trisk::op<"q::Einsum", &einsum_impl<QuantUint8Tensor, QuantUint8Tensor, QuantUint8Tensor>>,
                trisk::op<"q::Einsum", &einsum_impl<Tensor, Tensor, Tensor>>);
