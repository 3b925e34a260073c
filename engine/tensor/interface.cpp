/*
 * Holds the table, indexed by DType code, through which stored elements are read and written as
 * floats, plus helpers for scale-offset records. InterfaceRef calls a row's functions with the row
 * itself for plain types, or the tensor's own record for quantized ones.
 */
#include "engine/tensor/interface.h"

#include <stdexcept>

#include "engine/serial/crate.h"
#include "engine/serial/graph_link.h"
#include "zeltodsp_log.h"

namespace trisk {
namespace {

// InterfaceRef calls these pointers unchecked, so row 0, which also serves codes above 10, needs
// real functions.
float none_read(Interface const*, void const*) { return 0.0f; }
void none_write(Interface const*, void*, float) {}
QuantParms const* none_qparms(Interface const*) { return &Interface::null_parms; }

}  // namespace

// Indexed by DType code.
constinit const InterfaceMethods ifc_method_table[kInterfaceRows] = {
    {{0}, &none_read, &none_write, &none_qparms, nullptr, nullptr},
    ScaleOffsetInterface<unsigned char>::get_method_table(),
    ScaleOffsetInterface<unsigned short>::get_method_table(),
    ScaleOffsetInterface<short>::get_method_table(),
    PlainInterface<float>::get_method_table(),
    PlainInterface<int>::get_method_table(),
    ScaleOffsetInterface<int>::get_method_table(),
    ScaleOffsetInterface<signed char>::get_method_table(),
    PlainInterface<Float16>::get_method_table(),
    PlainInterface<long long>::get_method_table(),
    PlainInterface<BFloat16>::get_method_table(),
};

void note_zero_stepsize() { ZLOG_DEBUG("interface", "%s:699:Oops: zero stepsize\n"); }

void* interface_record_slot(Graph& g) {
  Crate* c = graph_crate(g);
  if (c == nullptr) throw std::runtime_error("no crate for interface records");
  // Sixteen bytes aligned to 4 fit one ScaleOffsetInterface; from_exemplar constructs it in the
  // slot.
  return c->add_record_slot(16, 4).address;
}

void GraphInterfaces::clear() {
  u8.clear();
  i8.clear();
  u16.clear();
  i16.clear();
  i32.clear();
  i64.clear();
}

}  // namespace trisk
