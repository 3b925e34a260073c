// Arg-min/max kernels. Each value becomes a key whose order is the wanted one;
// the key sits above the element's index in one integer, so the minimum of the
// composites picks the best value and, among equals, the lowest index.
#include "kernels/sarn_vec.h"
#include "sarn_tensor_view.h"
#include "search_sort.h"

using namespace sarn;

namespace {

// Signed comparison keys: smallest is best. A minimum search maps 0 to the
// smallest key, a maximum search maps the largest value there.
SARN_INLINE int32_t key_b(uint32_t v, uint32_t x) { return static_cast<int8_t>(v ^ x); }
// The cast keeps the low 16 bits as a signed number: a minimum search maps 0 to -32768 and 65535
// to 32767, a maximum search the other way round.
SARN_INLINE int32_t key_h(uint32_t v, uint32_t x) { return static_cast<int16_t>(v ^ x); }
// XOR undoes itself, so find_in_depth recovers the value by applying the same constant to the key.
// For bytes, 0x80 turns 0 into -128, and 0x7F turns 255 into -128.
SARN_INLINE uint32_t xor_b(int32_t direction) { return direction == 0 ? 0x80u : 0x7Fu; }
SARN_INLINE uint32_t xor_h(int32_t direction) { return direction == 0 ? 0x8000u : 0x7FFFu; }
constexpr int32_t kWorstB = 0x7F;
constexpr int32_t kWorstH = 0x7FFF;

// Inverted-value form of the flat, strided and block kernels: the unsigned
// maximum is best.
SARN_INLINE uint32_t inv_key(uint32_t v, uint32_t all_ones, int32_t direction) {
  // Flipping all bits reverses the unsigned order, so one greater-than test serves both
  // directions: in a byte minimum search 3 becomes 252 and beats 10, which becomes 245.
  return direction == 0 ? v ^ all_ones : v;
}

// Best composite (key << 24 | offset) of n bytes; offsets below 2^24.
SARN_INLINE int32_t best_composite_b(const uint8_t* p, int32_t stride, int32_t n, uint32_t x) {
  // Starting from the worst key with index 0 means that input holding nothing but worst values, or
  // n of 0, yields index 0.
  int32_t best = static_cast<int32_t>(static_cast<uint32_t>(kWorstB) << 24);
  for (int32_t i = 0; i < n; ++i) {
    // The signed compare weighs the key first, then the index. In a minimum search of 7, 3, 3 both
    // 3s have key byte 0x83, giving 0x83000001 and 0x83000002, so index 1 wins. The shift is done
    // unsigned because the key may be negative.
    const int32_t c = static_cast<int32_t>(static_cast<uint32_t>(key_b(p[i * stride], x)) << 24 | uint32_t(i));
    best = c < best ? c : best;
  }
  return best;
}

SARN_INLINE int32_t best_composite_h(const uint16_t* p, int32_t stride, int32_t n, uint32_t x) {
  int32_t best = static_cast<int32_t>(static_cast<uint32_t>(kWorstH) << 16);
  for (int32_t i = 0; i < n; ++i) {
    // Just 16 bits are left for the index. The mask keeps a larger one out of the key, so element
    // 65536 is carried as index 0.
    const int32_t c = static_cast<int32_t>(static_cast<uint32_t>(key_h(p[i * stride], x)) << 16 | (uint32_t(i) & 0xFFFF));
    best = c < best ? c : best;
  }
  return best;
}

// The crouton depth search of one pixel: chunk k of the pixel at byte `at` of
// block table entries base[k]; lanes past depth hold the worst key.
template <uint32_t E>
SARN_INLINE uint32_t depth_index(const uint32_t* entries, uint32_t at, uint32_t depth, uint32_t x) {
  // The index is ORed in unmasked below, so depth must not exceed 2^24 for bytes or 65536 for
  // halfwords; beyond that, index bits would reach the key.
  constexpr int32_t shift = E == 1 ? 24 : 16;
  int32_t best = static_cast<int32_t>(static_cast<uint32_t>(E == 1 ? kWorstB : kWorstH) << shift);
  const uint32_t chunks = (depth + kDepthChunk - 1) / kDepthChunk;
  for (uint32_t k = 0; k < chunks; ++k) {
    const uint8_t* blk = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(entries[k])) + at;
    // Only the last chunk can be partial: with 32-value chunks, depth 70 gives 32, 32 and 6. The
    // lanes after those 6 are not read.
    const uint32_t valid = depth - k * kDepthChunk < kDepthChunk ? depth - k * kDepthChunk : kDepthChunk;
    for (uint32_t l = 0; l < valid; ++l) {
      // Depth values of a halfword column lie 4 bytes apart because two columns interleave; those
      // of a byte column are adjacent.
      const int32_t key = E == 1 ? key_b(blk[l], x) : key_h(load_scalar<uint16_t>(blk + 4 * l), x);
      const int32_t c = static_cast<int32_t>(static_cast<uint32_t>(key) << shift | (k * kDepthChunk + l));
      best = c < best ? c : best;
    }
  }
  // Strips the key and leaves the depth index, which is 0 when depth is 0.
  return static_cast<uint32_t>(best) & (E == 1 ? 0xFFFFFFu : 0xFFFFu);
}

template <uint32_t E>
void depth_crouton(int32_t* out, const CroutonBatchDesc* d, uint32_t rows_per_block, uint32_t x) {
  // Addresses are held as 32-bit integers, both for the table and for the blocks it lists, and are
  // widened before use as pointers.
  const uint32_t* table = reinterpret_cast<const uint32_t*>(static_cast<uintptr_t>(d->blocks));
  const uint32_t cols = crouton_block_columns(E);
  for (uint32_t r = 0; r < d->height; ++r) {
    // The table runs by block row, then block column, then depth chunk: row_blocks entries lead to
    // the next row of blocks and depth_blocks to the next block column, so entries[k] below is
    // chunk k of the pixel.
    const uint32_t* row_entries = table + (r / rows_per_block) * d->row_blocks;
    const uint32_t in_row = (r % rows_per_block) * kBlockRowBytes;
    for (uint32_t c = 0; c < d->width; ++c) {
      const uint32_t* entries = row_entries + (c / cols) * d->depth_blocks;
      // Byte column 3 starts at byte 96. Halfword columns share 128-byte segments in pairs, so
      // column 3 is the second of pair 1 and starts at 128 + 2 = 130.
      const uint32_t at = in_row + (E == 1 ? 32 * (c % 8) : 128 * ((c % 4) / 2) + 2 * (c % 2));
      *out++ = static_cast<int32_t>(depth_index<E>(entries, at, d->depth, x));
    }
  }
}

}  // namespace

namespace {

// Rows of the best-and-index search: the index low 24 (bytes) or 16 (halfwords)
// bits, or packed under the value turned back from its key.
template <typename T>
void find_in_depth(int32_t* out, const T* in, int32_t rows, int32_t row_stride, int32_t first, int32_t count,
                   int32_t direction, int32_t packed) {
  constexpr uint32_t shift = sizeof(T) == 1 ? 24 : 16;
  constexpr uint32_t index_mask = (1u << shift) - 1, value_mask = sizeof(T) == 1 ? 0xFF : 0xFFFF;
  const uint32_t x = sizeof(T) == 1 ? xor_b(direction) : xor_h(direction);
  for (int32_t r = 0; r < rows; ++r) {
    // Both row_stride and first count elements, not bytes. The search sees the row from first on,
    // so its indices are relative to that point.
    const T* row = in + r * row_stride + first;
    int32_t best;
    if constexpr (sizeof(T) == 1)
      best = best_composite_b(row, 1, count, x);
    else
      best = best_composite_h(row, 1, count, x);
    // Makes the index relative to the row start: position 5 with first 10 gives 15. The mask also
    // drops the key and any carry into it; the value below is taken from best itself, so the
    // addition cannot disturb it.
    const uint32_t index = (static_cast<uint32_t>(best) + static_cast<uint32_t>(first)) & index_mask;
    const uint32_t value = (static_cast<uint32_t>(best) >> shift ^ x) & value_mask;
    // A packed byte result for value 3 at index 15 is 0x0300000F. With count 0 the index is first
    // and the value is the worst one, for bytes 255 in a minimum and 0 in a maximum search.
    out[r] = static_cast<int32_t>(packed ? value << shift | index : index);
  }
}

}  // namespace

ZP_API void sarn_find_max_and_index_in_depth_b(int32_t* out, const uint8_t* in, int32_t rows, int32_t row_stride,
                                               int32_t first, int32_t count, int32_t direction, int32_t packed) {
  find_in_depth(out, in, rows, row_stride, first, count, direction, packed);
}

ZP_API void sarn_find_max_and_index_in_depth_h(int32_t* out, const uint16_t* in, int32_t rows, int32_t row_stride,
                                               int32_t first, int32_t count, int32_t direction, int32_t packed) {
  find_in_depth(out, in, rows, row_stride, first, count, direction, packed);
}

ZP_API void sarn_argminmax_depth_crouton_b(int32_t* out, const CroutonBatchDesc* in, int32_t rows_per_block,
                                           int32_t direction) {
  // Both branches end in the same depth_crouton call, so results agree on either side of the
  // limit.
  if (in->depth <= kDepthChunk) {
    sarn_argminmax_depth_dLE32_crouton_b(out, in, rows_per_block, direction);
    return;
  }
  depth_crouton<1>(out, in, static_cast<uint32_t>(rows_per_block), xor_b(direction));
}

ZP_API void sarn_argminmax_depth_dLE32_crouton_b(int32_t* out, const CroutonBatchDesc* in, int32_t rows_per_block,
                                                 int32_t direction) {
  depth_crouton<1>(out, in, static_cast<uint32_t>(rows_per_block), xor_b(direction));
}

ZP_API void sarn_argminmax_depth_crouton_h(int32_t* out, const CroutonBatchDesc* in, int32_t direction) {
  // The block height is fixed here, whereas the byte entry points take it from the caller.
  depth_crouton<2>(out, in, kBlockRows, xor_h(direction));
}

ZP_API void sarn_argminmax_depth_flat_h(int32_t* out, const uint16_t* in, int32_t direction, int32_t batches,
                                        int32_t height, int32_t width, int32_t depth) {
  SarnArgFlatState st;
  st.out = out;
  // Results queue up in batches of 32. Since free falls as pending rises, the two add up to 32 at
  // the start of each pixel.
  st.free = 32;
  st.pending = 0;
  st.reserved = 0;
  const int32_t pixels = batches * height * width;
  // Pixels are dense, depth elements apart. The first element is read unconditionally, so depth
  // must be at least 1.
  for (int32_t p = 0; p < pixels; ++p, in += depth) {
    // Running unsigned maximum, replaced only by a strictly larger key.
    uint32_t best = inv_key(in[0], 0xFFFF, direction), index = 0;
    for (int32_t i = 1; i < depth; ++i) {
      const uint32_t k = inv_key(in[i], 0xFFFF, direction);
      if (k > best) best = k, index = static_cast<uint32_t>(i);
    }
    // The index sits in the low half, which is what the flush writes out; it is exact up to depth
    // 65536.
    store_scalar<uint32_t>(st.keys.bytes + 4 * st.pending, best << 16 | (index & 0xFFFF));
    store_scalar<uint32_t>(st.indices.bytes + 4 * st.pending, index);
    ++st.pending;
    if (--st.free == 0) {
      // The flush resets pending and advances out but leaves free alone, so free is restored here.
      sarn_argminmax_flat_h_flush(&st, 32);
      st.free = 32;
    }
  }
  // Writes the remainder: 40 pixels flush 32 in the loop and 8 here. After an exact multiple of 32
  // the count is 0 and nothing is written.
  sarn_argminmax_flat_h_flush(&st, st.pending);
}

ZP_API void sarn_argminmax_flat_h_flush(SarnArgFlatState* state, int32_t count) {
  for (int32_t i = 0; i < count; ++i) state->out[i] = static_cast<int32_t>(load_scalar<uint32_t>(state->keys.bytes + 4 * i) & 0xFFFF);
  // Moving out on lets the next batch continue right behind this one.
  state->out += count;
  state->pending = 0;
}

ZP_API void sarn_argminmax_depth_short_b(uint8_t* const* out, const uint8_t* const* in, int32_t depth,
                                         int32_t blocks, int32_t direction, int32_t rows_per_block) {
  const uint32_t x = xor_b(direction);
  // Only lane 0 is ever set, so each output run is the index followed by zeros.
  alignas(16) uint8_t lanes[kDepthChunk] = {};
  for (int32_t b = 0; b < blocks; ++b) {
    for (int32_t r = 0; r < rows_per_block; ++r) {
      for (uint32_t c = 0; c < 8; ++c) {
        const uint32_t at = kBlockRowBytes * static_cast<uint32_t>(r) + 32 * c;
        // The search reads depth adjacent bytes, so depth must stay within the column's 32-byte
        // run; the index then fits one byte. The column is searched before its run is written, so
        // out[b] may be the same block as in[b].
        lanes[0] = static_cast<uint8_t>(best_composite_b(in[b] + at, 1, depth, x));
        std::memcpy(out[b] + at, lanes, sizeof lanes);
      }
    }
  }
}

namespace {

// Per column, a running best (inverted) value replaced only when a later step
// is strictly better. Steps run in segments (256 for bytes, 128 for halfwords)
// whose indices are added to the segment base; the result is the same.
template <typename T>
void strided(const T* in, int32_t length, int32_t columns, int32_t stride, int32_t* out, int32_t direction) {
  constexpr uint32_t ones = sizeof(T) == 1 ? 0xFF : 0xFFFF;
  // Columns are handled in groups so that the running state fits fixed arrays: 150 byte columns
  // are done as 128 and then 22.
  constexpr int32_t group = 128 / sizeof(T);
  alignas(16) uint32_t best[group];
  alignas(16) int32_t index[group];
  for (int32_t c0 = 0; c0 < columns; c0 += group) {
    const int32_t n = columns - c0 < group ? columns - c0 : group;
    const uint8_t* base = reinterpret_cast<const uint8_t*>(in + c0);
    // Step 0 seeds the state and is read whatever the length, so length must be at least 1.
    for (int32_t c = 0; c < n; ++c) best[c] = inv_key(load_scalar<T>(base + sizeof(T) * c), ones, direction), index[c] = 0;
    for (int32_t a = 1; a < length; ++a) {
      // The stride is in bytes for both element sizes, while columns counts elements.
      const uint8_t* row = base + a * stride;
      for (int32_t c = 0; c < n; ++c) {
        const uint32_t k = inv_key(load_scalar<T>(row + sizeof(T) * c), ones, direction);
        const bool better = k > best[c];
        best[c] = better ? k : best[c];
        index[c] = better ? a : index[c];
      }
    }
    std::memcpy(out + c0, index, 4 * static_cast<uint32_t>(n));
  }
}

// Walks the reduced axis of one position of a crouton tensor.
template <uint32_t E>
void block_search(void* out_t, const void* in_t, int32_t axis, int32_t batch, int32_t row, int32_t column,
                  int32_t first_channel, int32_t lanes, int32_t direction) {
  const SarnShape4& s = tensor_shape(in_t);
  const uint32_t* table = static_cast<const uint32_t*>(tensor_data(in_t));
  constexpr uint32_t ones = E == 1 ? 0xFF : 0xFFFF;
  const uint32_t cols = crouton_block_columns(E);
  // Only axes 0 to 2 can be reduced, as pos has no depth entry. The length is the current extent,
  // without padding.
  const uint32_t length = s.dims[axis];  // dims 0-2: batch, height, width
  // These arrays limit lanes to kDepthChunk per call.
  uint32_t best[kDepthChunk];
  int32_t index[kDepthChunk];
  uint32_t pos[3] = {static_cast<uint32_t>(batch), static_cast<uint32_t>(row), static_cast<uint32_t>(column)};
  for (uint32_t a = 0; a < length; ++a) {
    // Replaces the caller's coordinate on the reduced axis, which therefore affects only where the
    // result is written.
    pos[axis] = a;
    // Pads turn logical coordinates into stored ones, which the block lookup needs.
    const uint32_t b = pos[0] + s.pad[0], r = pos[1] + s.pad[1], c = pos[2] + s.pad[2];
    for (int32_t l = 0; l < lanes; ++l) {
      // Each lane finds its own block, so a run of channels may cross a chunk boundary.
      const uint32_t d = static_cast<uint32_t>(first_channel + l) + s.pad[3];
      const uint32_t blk = crouton_block_index(E, s.max_dims[1], s.max_dims[2], s.max_dims[3], b, r, c, d);
      const uint8_t* p = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(table[blk])) +
                         crouton_byte_offset(E, r % kBlockRows, c % cols, d % kDepthChunk);
      const uint32_t k = inv_key(E == 1 ? *p : load_scalar<uint16_t>(p), ones, direction);
      // Step 0 fills the uninitialised state; later steps must be strictly better, so the earliest
      // of equals stays.
      if (a == 0 || k > best[l]) best[l] = k, index[l] = static_cast<int32_t>(a);
    }
  }
  const SarnShape4& o = tensor_shape(out_t);
  // The output is dense 32-bit integers addressed by its current dims. With dims 1, 4, 5, 8, row
  // 2, column 3 and channel 4 land at (2 * 5 + 3) * 8 + 4 = 108.
  int32_t* dst = static_cast<int32_t*>(tensor_data(out_t)) +
                 ((static_cast<uint32_t>(batch) * o.dims[1] + static_cast<uint32_t>(row)) * o.dims[2] +
                  static_cast<uint32_t>(column)) * o.dims[3] + static_cast<uint32_t>(first_channel);
  std::memcpy(dst, index, 4 * static_cast<uint32_t>(lanes));
}

}  // namespace

ZP_API void sarn_argminmax_strided_1(const uint8_t* in, int32_t length, int32_t columns, int32_t stride, int32_t* out,
                                     int32_t direction) {
  strided(in, length, columns, stride, out, direction);
}

// Although the input pointer is to halfwords, stride is still a byte distance.
ZP_API void sarn_argminmax_strided_2(const uint16_t* in, int32_t length, int32_t columns, int32_t stride,
                                     int32_t* out, int32_t direction) {
  strided(in, length, columns, stride, out, direction);
}

ZP_API void sarn_argminmax_block_1(void* out, const void* in, int32_t axis, int32_t batch, int32_t row, int32_t column,
                                   int32_t first_channel, int32_t lanes, int32_t direction) {
  block_search<1>(out, in, axis, batch, row, column, first_channel, lanes, direction);
}

ZP_API void sarn_argminmax_block_2(void* out, const void* in, int32_t axis, int32_t batch, int32_t row, int32_t column,
                                   int32_t first_channel, int32_t lanes, int32_t direction) {
  block_search<2>(out, in, axis, batch, row, column, first_channel, lanes, direction);
}
