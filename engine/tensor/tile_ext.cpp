#include "engine/tensor/tile_ext.h"

#include <cstdio>
#include <stdexcept>

#include "engine/tensor/tensor.h"

namespace trisk::tileExt_priv {

void unsupported_read(Tensor const* t, unsigned, unsigned char*) {
  std::fprintf(stderr, "unsupported: read tile on tensor type: %s\n", t->true_name());
  std::fflush(stderr);
  throw std::runtime_error("error");
}

void unsupported_write(Tensor* t) {
  std::fprintf(stderr, "unsupported: write tile on tensor type: %s\n", t->true_name());
  std::fflush(stderr);
  throw std::runtime_error("error");
}

}  // namespace trisk::tileExt_priv
