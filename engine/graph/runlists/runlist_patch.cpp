// The option "concurrent_deserialize_patch": extra crate space for a graph
// whose crate outgrew its predicted size on an earlier load. The reader writes
// the measurement back into the option after a load asked for one.
//   "measure"        a quarter of the prediction (256,000 bytes for small ones)
//   "measure+N"      N x 4,096 bytes (N > 0, decimal)
//   "extra:f0:..."   per segment, empty or hexadecimal 64-byte units, each at
//                    most an eighth of the prediction
#include <cctype>
#include <string_view>

#include "engine/graph/graph.h"
#include "engine/graph/runlists/run_lists.h"
#include "engine/serial/deserializer.h"
#include "engine/serial/serial_log.h"

namespace trisk {
namespace {

constexpr const char* kLogFile = "runlist.cc";
constexpr int kBadPatch = 105;
constexpr uint64_t kMeasureSmallPrediction = 1024003;
constexpr uint64_t kMeasureSmallExtra = 256000;

enum class FieldResult { ok, invalid, over_limit };

FieldResult hex_field(std::string_view f, uint64_t limit, uint64_t& bytes) {
  uint64_t units = 0;
  bytes = 0;
  bool over = false;
  for (char ch : f) {
    int v = std::isdigit(static_cast<unsigned char>(ch)) ? ch - '0'
            : (ch >= 'a' && ch <= 'f')                  ? ch - 'a' + 10
            : (ch >= 'A' && ch <= 'F')                  ? ch - 'A' + 10
                                                        : -1;
    if (v < 0) return FieldResult::invalid;
    if (!over) {
      units = units * 16 + static_cast<unsigned>(v);
      if (units * 64 > limit) over = true;
    }
  }
  if (over) return FieldResult::over_limit;
  bytes = units * 64;
  return FieldResult::ok;
}

}  // namespace

uint64_t predicted_crate_bytes(Deserializer const& d) {
  if (d.seg_count == 0 || d.seg_records == nullptr) return 0;
  return d.seg_records[d.seg_count].descriptor[1];
}

int decode_concurrent_deserialize_patch(std::string const& text, Deserializer& d, uint64_t& extra_bytes,
                                        uint64_t predicted) {
  extra_bytes = 0;
  d.seg_extra_bytes.clear();
  bool concurrent = d.graph != nullptr && d.graph->options.concurrent_deserialize_enable != 0;
  std::string_view t(text);
  bool invalid = false, over_limit = false;

  if (t == "measure") {
    invalid = concurrent;
    extra_bytes = predicted > kMeasureSmallPrediction ? predicted / 4 : kMeasureSmallExtra;
  } else if (t.starts_with("measure+")) {
    std::string_view n = t.substr(8);
    uint64_t v = 0;
    invalid = n.empty() || concurrent;
    for (char ch : n) {
      if (!std::isdigit(static_cast<unsigned char>(ch)) || v > (uint64_t{1} << 40)) {
        invalid = true;
        break;
      }
      v = v * 10 + static_cast<unsigned>(ch - '0');
    }
    if (v == 0) invalid = true;
    extra_bytes = v * 4096;
  } else if (t.starts_with("extra:")) {
    size_t colons = 0;
    for (char ch : t) colons += ch == ':';
    if (d.seg_count == 0 || colons != d.seg_count) {
      invalid = true;
    } else {
      std::string_view rest = t.substr(6);
      d.seg_extra_bytes.assign(d.seg_count, 0);
      for (unsigned s = 0; s < d.seg_count; ++s) {
        size_t end = rest.find(':');
        std::string_view field = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        uint64_t bytes = 0;
        FieldResult r = hex_field(field, predicted / 8, bytes);
        if (r == FieldResult::invalid) invalid = true;
        if (r == FieldResult::over_limit) over_limit = true;
        d.seg_extra_bytes[s] = static_cast<uint32_t>(bytes);
        extra_bytes += bytes;
      }
    }
  } else {
    invalid = true;
  }

  if (invalid) {
    SLOG_ERROR(
        "Invalid concurrent deserialization patch value!! Please refer to docs/measured_decode/measured_decode.md for "
        "more details...");
  } else if (over_limit) {
    SLOG_ERROR(
        "Invalid concurrent deserialization patch value!! The per-segment delta exceeds 1/8 of original predicted "
        "crate chunk size.");
  } else {
    return 0;
  }
  extra_bytes = 0;
  d.seg_extra_bytes.clear();
  return kBadPatch;
}

}  // namespace trisk
