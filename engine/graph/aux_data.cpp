// Aux-data sections: tagged records between the larger sections of a
// serialized graph.
//
// A record is a header word (the 16-bit tag T in bits 16-31, its complement in
// bits 0-15), a length word n and n payload words. Both characters of T (low
// byte, then bits 8-14) lie in 0x21..0x7E; bit 15 of T marks a record a reader
// that does not know the tag may skip. A section is records up to an end
// marker the caller names.
//
// Every record must consume exactly its n words: a record whose reader takes
// more or fewer is refused, so that a bad length never shifts the rest of the
// stream.
#include <algorithm>
#include <vector>

#include "engine/graph/graph.h"
#include "engine/graph/memory/runtime_allocator.h"
#include "engine/serial/deserializer.h"
#include "engine/serial/serial_log.h"

namespace {

constexpr const char* kLogFile = "graph_auxdata.cc";
constexpr int kAuxError = 95;

constexpr uint16_t tag_of(char a, char b, bool optional = false) {
  return static_cast<uint16_t>(static_cast<uint8_t>(a) | (static_cast<uint8_t>(b) << 8) | (optional ? 0x8000 : 0));
}

enum : uint16_t {
  kTagF6 = tag_of('F', '6'),
  kTagKA = tag_of('K', 'A'),
  kTagWC = tag_of('W', 'C'),
  kTagSD = tag_of('S', 'D'),
  kTagCF = tag_of('C', 'F'),
  kTagPF = tag_of('P', 'F'),
  kTagKM = tag_of('K', 'M'),
  kTagDP = tag_of('D', 'P'),
  kTagSP = tag_of('S', 'P'),
  kTagHR = tag_of('H', 'R'),
  kTagLR = tag_of('L', 'R'),
  kTagCS = tag_of('C', 'S'),
  kTagKS = tag_of('K', 'S'),
  kTagPS = tag_of('P', 'S'),
  kTagST = tag_of('S', 'T'),
  kTagGV = tag_of('G', 'V'),
  kTagCo = tag_of('C', 'o'),
  kTagSs = tag_of('S', 's'),
  kTagCt = tag_of('C', 't'),
  kTagSI = tag_of('S', 'I', true),
  kTagUI = tag_of('U', 'I', true),
  kTagRM = tag_of('R', 'M', true),
  kTagUO = tag_of('U', 'O', true),
  kTagAS = tag_of('A', 'S', true),
  kTagFT = tag_of('F', 'T', true),
  kTagGc = tag_of('G', 'c', true),
  kTagMo = tag_of('M', 'o', true),
  kTagDs = tag_of('D', 's', true),
  kTagNt = tag_of('N', 't', true),
  kTagCw = tag_of('C', 'w', true),
};
static_assert(kTagHR == 0x5248 && kTagAS == 0xD341 && kTagCw == 0xF743 && kTagGc == 0xE347);

constexpr uint64_t kUnsupportedKernelVersion = 0x0000000500000001ull;
constexpr uint32_t kMaxCachedWeights = 0x2000000u;

bool printable(uint32_t c) { return c >= 0x21 && c <= 0x7E; }

bool header_ok(uint32_t w) {
  uint32_t t = w >> 16;
  return (w & 0xFFFFu) == (~t & 0xFFFFu) && printable(t & 0xFFu) && printable((t >> 8) & 0x7Fu);
}

std::vector<unsigned long> read_words(trisk::Deserializer& d, unsigned n) {
  std::vector<unsigned long> v(n);
  if (n > 0) d.deserialize_uint32_arr(v.data(), n);
  return v;
}

// One word that becomes a graph word, for records whose payload is one word.
int one_word(trisk::Deserializer& d, unsigned n, uint32_t& out, const char* what) {
  if (n != 1) {
    SLOG_ERROR("Incorrect payload size %u when decoding %s", n, what);
    return kAuxError;
  }
  out = d.deserialize_uint32();
  return 0;
}

// The aperture sizes of an AS record, in 256-byte units.
void decode_aperture_sizes(trisk::Deserializer& d, uint32_t out[3]) {
  uint32_t total = 0;
  for (int i = 0; i < 3; ++i) {
    uint32_t w = d.deserialize_uint32();
    uint32_t v = 0;
    if (w != 0) {
      if ((w & 0xFFu) != 0) throw trisk::deser_error("Bad AS aux data payload");
      v = w >> 8;
      if (uint64_t{total} + v > 0xFFFF00u) throw trisk::deser_error("AS aux data payload codes >= 4GB");
      total += v + 256;
    }
    out[i] = v;
  }
}

}  // namespace

int Graph::decode_auxdata_modes(trisk::Deserializer& d, unsigned, unsigned n) {
  if (n == 0) return 0;
  modes_word = d.deserialize_uint32();
  d.deserialize_skip_words(n - 1);
  return 0;
}

unsigned Graph::decode_auxdata_cached_weights(trisk::Deserializer& d, unsigned n) {
  if (n == 0) return 0;
  uint32_t w = d.deserialize_uint32();
  if (w >= 1 && w <= kMaxCachedWeights && w % 1024 == 0) {
    cached_weights.size = w;
    cached_weights.graph_id = graph_id;
    cached_weights.guard = cached_weights_guard(*this);
  } else {
    SLOG_ERROR("bad Wc payload 0x%X", w);
  }
  return n - 1;
}

int Graph::handle_auxdata_deser(trisk::Deserializer& d, unsigned first_word, unsigned end_marker) {
  uint32_t w = first_word;
  if (w == end_marker) return 0;
  if (w <= 0xFFFFu) {
    SLOG_ERROR("unexpected aux data header 0x%08x", w);
    return kAuxError;
  }
  while (w > 0xFFFFu) {
    if (!header_ok(w)) {
      SLOG_ERROR("bad aux header format, header word = 0x%08x", w);
      return kAuxError;
    }
    uint16_t tag = static_cast<uint16_t>(w >> 16);
    uint32_t n = d.deserialize_uint32();
    if (n > d.bytes_left() / 4) {
      SLOG_ERROR("aux data record 0x%04X of %u words runs past the serialized graph", tag, n);
      return kAuxError;
    }
    unsigned start = d.offset();
    int r = 0;
    // Words of the payload the record leaves for the loop to skip.
    unsigned skip = 0;
    switch (tag) {
      case kTagF6:
      case kTagST:
      case kTagSI:
        skip = n;
        break;
      case kTagKA:
        d.const_extent_flag |= 1;
        skip = n;
        break;
      case kTagSD:
        shared_doorbells = true;
        skip = n;
        break;
      case kTagFT:
        farvm_io_tensor_addrs = true;
        skip = n;
        break;
      case kTagWC:
      case kTagCF:
      case kTagCS: {
        uint32_t* dst = tag == kTagWC ? &weights_compressed : tag == kTagCF ? &weights_compression_format
                                                                            : &weights_compression_swizzle;
        if (n == 1) {
          *dst = d.deserialize_uint32();
        } else {
          if (tag == kTagWC) SLOG_ERROR("Incorrect payload size when decoding if weights are compressed");
          if (tag == kTagCF) SLOG_ERROR("Incorrect payload size when decoding weights compression format");
          if (tag == kTagCS) SLOG_ERROR("Incorrect payload size when decoding weights compression swizzle");
          skip = n;
        }
        break;
      }
      case kTagPF: {
        uint32_t v = 0;
        r = one_word(d, n, v, "PF graph flag");
        if (r == 0) pf_flag = v != 0;
        break;
      }
      case kTagKM: {
        uint32_t v = 0;
        r = one_word(d, n, v, "KM word");
        break;
      }
      case kTagGc:
        r = one_word(d, n, graph_checksum, "graph checksum");
        break;
      case kTagDP: {
        std::vector<unsigned long> words = read_words(d, n);
        if (moe_va_table) {
          SLOG_ERROR("AuxTag_moeVaTable seen twice for graph");
          return kAuxError;
        }
        auto table = std::make_unique<MoeVaTableRuntime>();
        r = table->load(words);
        if (r == 0) moe_va_table = std::move(table);
        break;
      }
      case kTagSP: {
        std::vector<unsigned long> words = read_words(d, n);
        if (fa::RuntimeAllocator* a = runtime_allocator()) a->deserialize_switchable_pool_info(words);
        break;
      }
      case kTagHR:
      case kTagLR: {
        if (n != 1) {
          if (tag == kTagHR) SLOG_ERROR("incorrect payload size when decoding size of TOLM runlist.");
          if (tag == kTagLR) SLOG_ERROR("incorrect payload size when decoding size of DREB runlist.");
          return kAuxError;
        }
        uint32_t count = d.deserialize_uint32();
        // Every entry of a list is an op record still to come.
        if (count > d.bytes_left() / 4) {
          SLOG_ERROR("%s runlist size %u exceeds the serialized graph", tag == kTagHR ? "TOLM" : "DREB", count);
          return kAuxError;
        }
        (*run_lists)[tag == kTagHR ? 2u : 3u].ops.resize(count);
        break;
      }
      case kTagKS:
        if (d.auxdata_read_const_extent_descriptor(n) != 0) return kAuxError;
        break;
      case kTagPS:
        if (n >= 2) {
          persistent_state_count = d.deserialize_uint32();
          persistent_state_word2 = d.deserialize_uint32();
          if (n >= 3) persistent_state_word3 = d.deserialize_uint32();
          skip = n > 3 ? n - 3 : 0;
        } else {
          SLOG_ERROR("Incorrect payload size when decoding if graph has persistent state tensors.");
          skip = n;
        }
        break;
      case kTagGV:
        if (n == 2) {
          uint64_t version = d.deserialize_uint64();
          SLOG_INFO("Pickle global kernel version encoded=%llu auxtag", static_cast<unsigned long long>(version));
          if (version >= kUnsupportedKernelVersion) {
            SLOG_ERROR("Unsupported Global Kernel Version %llu ", static_cast<unsigned long long>(version));
            return kAuxError;
          }
        } else {
          SLOG_ERROR("Incorrect payload size when decoding if graph has global kernel version.");
          skip = n;
        }
        break;
      case kTagCo:
      case kTagCt:
        d.auxdata_class_index(n, tag == kTagCt);
        break;
      case kTagSs: {
        if (n < 2 || n > 11) {
          SLOG_ERROR("invalid payload for AuxData Ss");
          return kAuxError;
        }
        uint32_t s[11] = {};
        for (unsigned i = 0; i < n; ++i) s[i] = d.deserialize_uint32();
        if (s[0] == 0 && s[5] == 0 && s[10] == 0) {
          SLOG_ERROR("invalid payload for AuxData Ss");
          return kAuxError;
        }
        extra_vec_capacity = s[0];
        extra_elt_capacity = s[5];
        all_units_ops = s[10];
        break;
      }
      case kTagUI:
      case kTagUO: {
        std::vector<uint32_t>& list = tag == kTagUI ? komprad_inputs : komprad_outputs;
        size_t at = list.size();
        list.resize(at + n);
        if (n > 0) d.deserialize_uint32_arr_sizet(list.data() + at, n);
        break;
      }
      case kTagRM:
        if (n == 1) {
          d.deserialize_uint32();
        } else {
          SLOG_ERROR("Incorrect payload size when decoding if TREVO RM Swizz is disabled");
          skip = n;
        }
        break;
      case kTagAS:
        if (n == 3) {
          uint32_t a[3];
          decode_aperture_sizes(d, a);
          if (fa::RuntimeAllocator* ra = runtime_allocator()) ra->set_aperture_sizes(a[0], a[1], a[2]);
        } else {
          SLOG_ERROR("Incorrect payload size when decoding aperture sizes, defaulting to single aperture");
          skip = n;
        }
        break;
      case kTagMo:
        r = decode_auxdata_modes(d, tag, n);
        break;
      case kTagDs:
        d.auxdata_deserialize_segments(n);
        break;
      case kTagNt:
        d.auxdata_temparr_sizes(n);
        break;
      case kTagCw:
        skip = decode_auxdata_cached_weights(d, n);
        break;
      default:
        if ((tag & 0x8000u) == 0) {
          SLOG_ERROR("unrecognized aux data tag 0x%04X", tag);
          return kAuxError;
        }
        skip = n;
        break;
    }
    if (r != 0) return r;
    if (skip > 0) d.deserialize_skip_words(skip);
    if (d.offset() - start != 4 * n) {
      SLOG_ERROR("aux data record 0x%04X of %u words was read as %u words", tag, n, (d.offset() - start) / 4);
      return kAuxError;
    }
    w = d.deserialize_uint32();
    if (w == end_marker) return 0;
    if (w <= 0xFFFFu) {
      SLOG_ERROR("unexpected aux data header 0x%08x", w);
      return kAuxError;
    }
  }
  return 0;
}
