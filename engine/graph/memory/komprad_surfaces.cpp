// The graph's side of Kompra-D: which tensors get surfaces (the graph's
// options), partner planes in one page, the clock vote and the lookups.
#include "engine/graph/graph.h"
#include "engine/graph/graph_log.h"

namespace {

constexpr const char* kLogFile = "graph";

// Only the low byte of the type counts, so the higher bits don't change the answer: 0x107 is
// looked up as 7 and gives true, 0x11 is 17 and gives false.
bool pairable(uint32_t code) {
  const uint32_t c = code & 0xFF;
  return c == 4 || c == 7 || c == 10 || c == 13 || c == 16;
}

}  // namespace

// Registers surfaces for one side, sets up its hardware, then does the same for the other side.
// Bit 0 of enable_komprad turns on the inputs and bit 1 the outputs. A side whose type list is
// shorter than its tensor count is skipped without an error. Returns 0 or the first nonzero code
// from a step.
int Graph::komprad_setup_hardware() {
  komprad_->clear();
  const uint32_t flags = static_cast<uint32_t>(options.enable_komprad);
  const auto& in_types = options.komprad_buffer_input_types;
  const auto& out_types = options.komprad_buffer_output_types;
  if ((flags & 1) && in_types.size() >= inputs.size()) {
    for (size_t i = 0; i < inputs.size(); ++i) {
      // Type 0 means the tensor gets no surface. The surface still takes the tensor's index as its
      // id, so ids can have gaps: types {4, 0, 7} register ids 0 and 2.
      if (in_types[i] == 0) continue;
      if (int r = komprad_->setup_surface(true, static_cast<unsigned>(i), inputs[i].get(), in_types[i] & 0xFF)) {
        GLOG_ERROR("Error setting up KOMPRA-D Hardware for Input Tensor %d", static_cast<int>(i));
        return r;
      }
    }
    if (int r = komprad_->setup_hardware(true)) {
      GLOG_ERROR("Error allocating KOMPRA-D Hardware for Input Surfaces");
      komprad_->clear_surface_list(true);
      return r;
    }
  }
  // num_outputs() leaves out the persistent state tensors at the end of the outputs, so they get
  // no surface and need no type word.
  const unsigned n_out = num_outputs();
  if ((flags & 2) && n_out != 0 && out_types.size() >= n_out) {
    for (unsigned i = 0; i < n_out; ++i) {
      if (out_types[i] == 0) continue;
      if (int r = komprad_->setup_surface(false, i, outputs[i].get(), out_types[i] & 0xFF)) {
        GLOG_ERROR("Error setting up KOMPRA-D Hardware for Output Tensor %d", static_cast<int>(i));
        return r;
      }
    }
    if (int r = komprad_->setup_hardware(false)) {
      GLOG_ERROR("Error allocating KOMPRA-D Hardware for Output Surfaces");
      komprad_->clear_surface_list(false);
      return r;
    }
  }
  // Reached with either flag off too: the graph is counted as active and votes for the clock even
  // when no surface was registered.
  komprad_->add_active_graph();
  if (int r = komprad_vote_for_clock()) {
    GLOG_ERROR("Error voting for KOMPRA-D clock");
    return r;
  }
  return 0;
}

// Registers the current buffers of one side for a request, using the same type words as
// komprad_setup_hardware. A side without surfaces, or with too few type words, counts as done and
// returns 0.
int Graph::komprad_setup_surfaces(bool is_input) {
  const auto& types = is_input ? options.komprad_buffer_input_types : options.komprad_buffer_output_types;
  const size_t n = is_input ? inputs.size() : num_outputs();
  if (komprad_->surfaces(is_input).empty() || types.size() < n) return 0;
  const bool tiling = (static_cast<uint32_t>(options.enable_komprad) & 0x100) != 0;
  for (size_t i = 0; i < n; ++i) {
    const uint32_t c = types[i];
    if (c == 0) continue;
    Tensor* t = get_input_output_tensor(static_cast<int>(i), is_input);
    // A missing tensor is treated as address 0.
    const auto a = reinterpret_cast<uintptr_t>(t ? t->raw_data() : nullptr);
    const bool small = (c & 0xFF) <= 16;
    // Tiling needs both a pairable type and bit 0x100 of enable_komprad.
    const bool tiled = small && pairable(c) && tiling;
    Tensor* partner = nullptr;
    if (small && pairable(c)) {
      for (size_t j = 0; j < n && partner == nullptr; ++j) {
        if (j == i) continue;
        Tensor* o = get_input_output_tensor(static_cast<int>(j), is_input);
        if (o && (reinterpret_cast<uintptr_t>(o->raw_data()) & ~uintptr_t{0xFFF}) == (a & ~uintptr_t{0xFFF}))
          partner = o;
      }
    }
    (void)partner;  // the stand-in library keeps the buffer where it is: no mapping
    if (int r = komprad_->register_frame(is_input, static_cast<unsigned>(i), t, nullptr, c & 0xFF, tiled)) {
      GLOG_ERROR("Error setting up %s tensor %d", is_input ? "Input" : "Output", static_cast<int>(i));
      // Surfaces registered earlier in this loop are released here as well, so callers need no
      // cleanup for this failure.
      komprad_->release_surfaces();
      return r;
    }
  }
  return komprad_->setup_surfaces(is_input);
}

uint32_t Graph::komprad_get_expected_size(unsigned k, bool is_input) {
  const auto& types = is_input ? options.komprad_buffer_input_types : options.komprad_buffer_output_types;
  // Callers may ask about a tensor without a type word; they get 0.
  if (k >= types.size()) return 0;
  return komprad_->get_expected_size(get_input_output_tensor(static_cast<int>(k), is_input), types[k] & 0xFF);
}

const komprad::SurfaceRecord* Graph::komprad_get_corresponding_surface(int id, bool is_input,
                                                                       void const* address) const {
  // Checked before the cast, because -1 as unsigned would become a huge surface id.
  if (id < 0) return nullptr;
  const komprad::SurfaceRecord* r = komprad_->find_surface(is_input, static_cast<unsigned>(id), address);
  if (r == nullptr) return nullptr;
  // Only a surface whose registered range holds the address answers.
  const auto a = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(address));
  // The lower bound is tested first so that the subtraction cannot wrap. The range is half open:
  // with address 0x1000 and length 0x100, 0x10FF answers and 0x1100 does not.
  if (a < r->desc.address || a - r->desc.address >= r->desc.length) return nullptr;
  return r;
}

Graph::SurfaceBase Graph::komprad_get_corresponding_surface_base_ptr_and_stride(int id, bool is_input,
                                                                                void const* address) const {
  const komprad::SurfaceRecord* r = komprad_get_corresponding_surface(id, is_input, address);
  // An address outside the surface gives base 0 and stride 0, the same as an unknown id.
  if (r == nullptr) return {0, 0};
  return {r->desc.aperture.base, static_cast<uint16_t>(r->desc.aperture.stride)};
}

void Graph::komprad_teardown_surfaces() { komprad_->release_surfaces(); }

int Graph::komprad_vote_for_clock() {
  return komprad_->vote_clock(true, static_cast<uint64_t>(options.komprad_bw),
                              static_cast<unsigned>(options.komprad_busbwutil));
}

int Graph::komprad_begin_request() {
  // A graph without surfaces on either side has nothing to lock, so it doesn't renew its clock
  // vote either.
  if (komprad_->surfaces(true).empty() && komprad_->surfaces(false).empty()) return 0;
  if (int r = komprad_setup_surfaces(true)) return r;
  if (int r = komprad_setup_surfaces(false)) {
    // The inputs are already set up at this point, so a failure on the outputs has to release them
    // too.
    komprad_->release_surfaces();
    return r;
  }
  if (int r = komprad_vote_for_clock()) return r;  // a failed vote unlocked the surfaces
  return 0;
}

void Graph::komprad_end_request() {
  // Same test as in komprad_begin_request, so a request that set up nothing tears down nothing.
  if (komprad_->surfaces(true).empty() && komprad_->surfaces(false).empty()) return;
  komprad_teardown_surfaces();
}
