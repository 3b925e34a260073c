#include "tests/support/tensor_writer.h"

#include <bit>
#include <stdexcept>

namespace zp_test {
namespace {

constexpr uint32_t kSkipWord = 0;

}  // namespace

ShapeDimWords encode_shape_dim(ShapeDim const& d) {
  uint32_t mx = d.max();
  if (mx < d.dim) throw std::invalid_argument("max dim below dim");
  if (d.dim == 1 && mx == 1 && d.pad == 0) return {0, {}};
  if (d.dim <= 0xFFFF && mx - d.dim <= 0xFF && d.pad <= 0xFF)
    return {1, {d.dim | ((mx - d.dim) << 16) | (d.pad << 24)}};
  if (d.dim <= 0xFFFFFF && d.pad <= 0xFF) {
    if (mx == d.dim) return {2, {d.dim | (d.pad << 24)}};
    return {6, {d.dim | (d.pad << 24), mx}};
  }
  ShapeDimWords r{3, {d.dim}};
  if (mx != d.dim) {
    r.nibble |= 4;
    r.words.push_back(mx);
  }
  if (d.pad != 0) {
    r.nibble |= 8;
    r.words.push_back(d.pad);
  }
  return r;
}

std::vector<uint32_t> shape_body(std::vector<ShapeDimWords> const& dims, std::optional<uint16_t> flags) {
  if (dims.empty() || dims.size() > 8) throw std::invalid_argument("1 to 8 dims");
  std::vector<uint32_t> out;
  if (flags) out.push_back(0xCCCC0000u | *flags);
  uint32_t c = 0;
  for (size_t i = 0; i < dims.size(); ++i) c |= (dims[i].nibble & 0xFu) << (4 * i);
  out.push_back(c);
  for (ShapeDimWords const& d : dims) out.insert(out.end(), d.words.begin(), d.words.end());
  return out;
}

std::vector<uint32_t> shape_body(std::vector<ShapeDim> const& dims, std::optional<uint16_t> flags) {
  std::vector<ShapeDimWords> words;
  for (ShapeDim const& d : dims) words.push_back(encode_shape_dim(d));
  return shape_body(words, flags);
}

uint32_t write_shape(GraphWriter& w, std::vector<ShapeDim> const& dims, std::optional<uint16_t> flags) {
  uint32_t n = w.define_object();
  const std::vector<uint32_t> body = shape_body(dims, flags);
  w.mark_fields(w.word_count(), body.size());
  w.words(body);
  return n;
}

uint32_t write_shape_words(GraphWriter& w, std::vector<ShapeDimWords> const& dims, std::optional<uint16_t> flags) {
  uint32_t n = w.define_object();
  const std::vector<uint32_t> body = shape_body(dims, flags);
  w.mark_fields(w.word_count(), body.size());
  w.words(body);
  return n;
}

uint32_t write_interface(GraphWriter& w, int32_t offset, float scale) {
  uint32_t n = w.define_object();
  w.word(static_cast<uint32_t>(offset)).word(std::bit_cast<uint32_t>(scale));
  return n;
}

uint32_t QuantizedRecords::write(GraphWriter& w, BlockRef storage) {
  const uint32_t t = w.tensor_record(code);
  if (interface == 0) {
    interface = write_interface(w, offset, scale);
    shape = write_shape(w, dims);
  } else {
    w.object_ref(interface);
    w.object_ref(shape);
  }
  block_ref_linked(w, storage);
  return t;
}

void block_ref_linked(GraphWriter& w, BlockRef r, RefForm form) {
  w.mark_fields(w.word_count(), r.pool == 0 && form != RefForm::two_words ? 1 : 2);
  if (r.pool == 0 && form != RefForm::two_words) {
    w.word(0);
    return;
  }
  bool fits = r.offset % 64 == 0 && r.offset / 64 <= 0xFFFF && r.pool <= 0x3FFF;
  if (form == RefForm::one_word && !fits) throw std::invalid_argument("reference does not fit one word");
  if (form != RefForm::two_words && fits) {
    w.word((r.pool << 16) | (r.offset / 64));
    return;
  }
  if (r.pool > 0x0FFFFFFF) throw std::invalid_argument("pool beyond 28 bits");
  w.word(0x40000000u | r.pool).word(r.offset);
}

void block_ref_plain(GraphWriter& w, BlockRef r, RefForm form) {
  w.mark_fields(w.word_count(), 2);
  if (r.pool == 0 && form != RefForm::two_words) {
    w.word(1).word(kSkipWord);
    return;
  }
  bool fits = r.offset % 256 == 0 && r.offset / 256 <= 0xFFFFF && r.pool <= 0x3FF;
  if (form == RefForm::one_word && !fits) throw std::invalid_argument("reference does not fit one word");
  if (form != RefForm::two_words && fits) {
    w.word((r.pool << 22) | ((r.offset / 256) << 2)).word(kSkipWord);
    return;
  }
  if (r.pool > 0x1FFFFFFF) throw std::invalid_argument("pool beyond 29 bits");
  w.word((r.pool << 3) | 2u).word(r.offset).word(kSkipWord);
}

void blocktable_plain(GraphWriter& w, std::vector<BlockRef> const& refs) {
  for (BlockRef const& r : refs) block_ref_plain(w, r);
  w.word(kSkipWord);
}

void blocktable_linked(GraphWriter& w, std::vector<BlockRef> const& refs, std::optional<TableLink> link,
                       TableHeader header) {
  uint32_t count = static_cast<uint32_t>(refs.size());
  bool count_word = header.count_word || count >= 0x3FFF;
  uint32_t h = ((count_word ? 0x3FFFu : count) << 14) | (header.e_word ? 0x3FFFu : 0u);
  if (link) h |= 0x40000000u;
  w.mark_fields(w.word_count(), 1 + (header.e_word ? 1 : 0) + (count_word ? 1 : 0) + (link ? 1 : 0));
  w.word(h);
  if (header.e_word) w.word(kSkipWord);
  if (count_word) w.word(count);
  if (link) {
    if (!link->wide && link->slot <= 0x7FFF && link->k <= 0xFFFF) {
      w.word((link->slot << 16) | link->k);
    } else {
      w.word(0x80000000u | link->slot).word(link->k);
    }
  }
  for (BlockRef const& r : refs) block_ref_linked(w, r);
}

}  // namespace zp_test
