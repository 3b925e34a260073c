#include "backend/objects/res_buf_codecs.h"

#include "backend/transport/payload_codecs.h"

namespace zelto::pexil {

namespace {

template <class T>
bool put(zelto::BinaryBuffer& b, T v) {
  return b.write(sizeof v, &v);
}
template <class T>
bool get(zelto::BinaryBuffer& b, T& v) {
  return b.read(sizeof v, &v);
}

}  // namespace

bool writeVaResBufMapInfo(zelto::BinaryBuffer& b, const VaResBufMapInfo& r) {
  return put(b, r.firstValue) && put(b, r.secondValue) && writeU64List(b, r.addresses) && put(b, r.size) &&
         put(b, r.fd) && put(b, r.thirdValue) && put(b, r.mapMode);
}

bool readVaResBufMapInfo(zelto::BinaryBuffer& b, VaResBufMapInfo& r) {
  return get(b, r.firstValue) && get(b, r.secondValue) && readU64List(b, r.addresses) && get(b, r.size) &&
         get(b, r.fd) && get(b, r.thirdValue) && get(b, r.mapMode);
}

bool writeSwVaResBufMapInfo(zelto::BinaryBuffer& b, const SwVaResBufMapInfo& r) {
  return writeVaResBufMapInfo(b, r) && put(b, r.flags[0]);
}
bool readSwVaResBufMapInfo(zelto::BinaryBuffer& b, SwVaResBufMapInfo& r) {
  return readVaResBufMapInfo(b, r) && get(b, r.flags[0]);
}

bool writeNswVaResBufMapInfo(zelto::BinaryBuffer& b, const NswVaResBufMapInfo& r) {
  return writeVaResBufMapInfo(b, r) && put(b, r.flags[1]) && put(b, r.flags[0]);
}
bool readNswVaResBufMapInfo(zelto::BinaryBuffer& b, NswVaResBufMapInfo& r) {
  return readVaResBufMapInfo(b, r) && get(b, r.flags[1]) && get(b, r.flags[0]);
}

}  // namespace zelto::pexil
