// The short-time Fourier transform, reference form: frames of N samples every
// step samples, each windowed and transformed by a direct DFT, angles in
// single precision, sums in double.
#include "ops/unary/stft.h"

#include <bit>
#include <cmath>
#include <vector>

#include "engine/graph/ops/op_log.h"
#include "engine/graph/ops/op_registration.h"
#include "engine/tensor/tensor_types.h"
#include "ops/common/op_util.h"
#include "ops/common/scalar_operand.h"

namespace {

// Turns each signal row into a grid of frames by frequency bins, with the real and imaginary parts
// side by side in the last dimension. The scalar operands are read and checked first, then the
// output is resized through take_dims, and only then are samples read; each refusal returns 10.
// Every frame is windowed once into scratch vectors that all its bins reuse, but sines and cosines
// are recomputed for each bin and sample, so the cost grows with frames * bins * N.
constexpr char kLogFile[] = "stft";

// Sets out's dims to d when it can take them; otherwise leaves its dims as
// they were.
bool take_dims(Tensor& out, trisk::ops_int::dims4 const& d) {
  using namespace trisk::ops_int;
  const dims4 old = dims_of(out);
  const unsigned want[4] = {d[0], d[1], d[2], d[3]};
  // The dims are set before the test because the storage check looks at the dims the output
  // currently has.
  out.set_dims(want);
  if (dims_of(out) == d && storage_covers_dims(out)) return true;
  if (out.rank() == 4) {
    const unsigned back[4] = {old[0], old[1], old[2], old[3]};
    out.set_dims(back);
  }
  return false;
}

}  // namespace

template <class T>
GraphStatus stft_fp16_ref_impl(T& out, T const& signal, T const& window, T const& frame_step,
                               T const& frame_length, T const& onesided) {
  using namespace trisk::ops_int;
  const dims4 sd = dims_of(signal);
  const uint32_t I = sd[1], L = sd[2], Q = sd[3];
  float v = 0.0f;
  // An operand without a value becomes -1 and so fails the same test as a step that is not
  // positive.
  const int32_t step = scalar_value(frame_step, &v) ? truncated_int(v) : -1;
  if (step <= 0) {
    OPLOG_ERROR("Bad Parameter, frame_step must be > 0");
    return 10;
  }
  const int32_t N = scalar_value(frame_length, &v) ? truncated_int(v) : -1;
  if (N <= 0) {
    OPLOG_ERROR("Bad Parameter, frame_length must be > 0");
    return 10;
  }
  float side = 1.0f;
  if (!scalar_value(onesided, &side)) {
    OPLOG_ERROR("Bad Parameter, onesided holds no value");
    return 10;
  }
  // The signed 64-bit difference can go negative, where unsigned arithmetic would wrap; passing
  // this test keeps L - N below from wrapping.
  if (int64_t{L} - N < 0) {
    OPLOG_ERROR("Bad input parameters, num_frames_length must be >= 0");
    return 10;
  }
  // The window is read at n < N: it must hold that many weights.
  if (!holds_depth(window, static_cast<uint32_t>(N))) {
    OPLOG_ERROR("Bad Parameter, window holds fewer than frame_length weights");
    return 10;
  }
  if (!holds_elements(signal)) {
    OPLOG_ERROR("Bad input parameters, signal storage does not hold its elements");
    return 10;
  }
  // Only whole frames count, so s + n stays below L. With L = 11, N = 4 and step 3, F is 7 / 3 + 1
  // = 3: frames start at 0, 3 and 6, and sample 10 is not used.
  const uint32_t F = (L - static_cast<uint32_t>(N)) / static_cast<uint32_t>(step) + 1;
  // A real signal's remaining bins are conjugates of these, so N / 2 + 1 suffice: 5 for N = 8, 3
  // for N = 5.
  const uint32_t K = side == 0.0f ? static_cast<uint32_t>(N) : static_cast<uint32_t>(N) / 2 + 1;
  // Nothing is written unless the output can take (I, F, K, 2).
  if (!take_dims(out, dims4{I, F, K, 2})) {
    OPLOG_ERROR("Bad Parameter, output cannot hold %u x %u x %u x 2 values", I, F, K);
    return 10;
  }
  OPLOG_WARN("Executing STFT Op on reference code!");

  const float minus_two_pi = std::bit_cast<float>(0xC0C90FDBu);
  // With any other depth only component 0 is read, and wy stays unused.
  const bool complex = Q == 2;
  std::vector<float> wx(N), wy(N);
  for (uint32_t i = 0; i < I; ++i) {
    for (uint32_t f = 0; f < F; ++f) {
      const uint32_t s = f * static_cast<uint32_t>(step);
      for (int32_t n = 0; n < N; ++n) {
        trisk::InterfaceRef rw{}, rx{};
        const float w = rw.read_float(element_at(window, 0, 0, 0, n, &rw));
        const float x = rx.read_float(element_at(signal, 0, i, s + n, 0, &rx));
        wx[n] = w * x;
        if (complex) {
          trisk::InterfaceRef ry{};
          wy[n] = w * ry.read_float(element_at(signal, 0, i, s + n, 1, &ry));
        }
      }
      for (uint32_t k = 0; k < K; ++k) {
        double re = 0.0, im = 0.0;
        for (int32_t n = 0; n < N; ++n) {
          // Each step rounds to single precision before the angle is widened, so reordering the
          // factors or computing in double would change the low bits of the results.
          const float theta = ((static_cast<float>(n) * minus_two_pi) * static_cast<float>(k)) / static_cast<float>(N);
          const double c = std::cos(static_cast<double>(theta)), sn = std::sin(static_cast<double>(theta));
          const double a = wx[n];
          if (complex) {
            const double b = wy[n];
            re += a * c - b * sn;
            im += a * sn + b * c;
          } else {
            re += a * c;
            im += a * sn;
          }
        }
        trisk::InterfaceRef r0{}, r1{};
        void* p0 = element_at(out, i, f, k, 0, &r0);
        r0.write_float(p0, static_cast<float>(re));
        void* p1 = element_at(out, i, f, k, 1, &r1);
        r1.write_float(p1, static_cast<float>(im));
      }
    }
  }
  return 0;
}

template GraphStatus stft_fp16_ref_impl<Tensor>(Tensor&, Tensor const&, Tensor const&, Tensor const&, Tensor const&,
                                                Tensor const&);

// Values pass through InterfaceRef as floats, so nothing in the code above depends on a 16-bit
// float type.
ZP_REGISTER_OPS(trisk::op<"q::STFT.fp16.ref", &stft_fp16_ref_impl<Tensor>, 0x4>);
