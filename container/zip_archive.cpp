#include "container/zip_archive.h"

#include <algorithm>
#include <limits>
#include <numeric>
#include <stdexcept>

namespace mmapped {

using Header::FileHeader;
using Header::LFH;
using Header::ZippedFile;

namespace Header {

ZippedFile::ZippedFile(std::shared_ptr<BufferLike> buffer, std::string name, uint64_t offset, uint64_t size,
                       uint64_t alignment)
    : buffer(std::move(buffer)), name(std::move(name)), offset(offset), size(size), alignment(alignment) {}

ZippedFile::~ZippedFile() {
  if (auto file = std::dynamic_pointer_cast<File>(buffer))
    stub_return_zero(*file, static_cast<int64_t>(offset), size);
}

void ZippedFile::reset() {
  buffer.reset();
  offset = 0;
  size = 0;
}

}  // namespace Header

namespace {

[[noreturn]] void fail(const char* message) { throw std::runtime_error(message); }

// Reads the local header that central header c names into h. True, and
// h.position set, only when the header carries its signature, reads
// completely, has c's name and its data lies inside the source; no seek is
// made to an offset outside the source. `end` becomes the first byte after
// what was read (at least one past the offset).
bool readLocalHeaderAt(MmappedReader& r, const FileHeader& c, LFH& h, uint64_t& end) {
  const uint64_t s = r.sourceSize();
  const uint64_t offset = c.localHeaderOffset64;
  end = offset == ~uint64_t{0} ? offset : offset + 1;
  if (offset >= s) return false;
  r.seek(static_cast<int64_t>(offset));
  uint32_t signature = 0;
  const bool ok = r.peekU32(signature) && signature == LFH::kSignature && h.read(r);
  end = std::max(end, r.position);
  if (!ok) return false;
  // A central header names its entry: a local header of another name is not
  // taken in its place.
  if (h.name != c.name) return false;
  // Streamed entries (a data descriptor follows the data) leave the local
  // sizes 0: the central header has them.
  if (h.flags & Header::kDataDescriptorFlag) {
    h.compressedSize64 = c.compressedSize64;
    h.uncompressedSize64 = c.uncompressedSize64;
  }
  if (h.dataOffset > s || h.compressedSize64 > s - h.dataOffset) return false;
  h.position = offset;
  return true;
}

// The entry count and central directory size of the end records, from the
// ZIP64 end record when the classic one holds the saturated values and a
// ZIP64 record is there (a writer may keep the directory offset in 32 bits
// and still need ZIP64 counts).
struct DirectoryExtent {
  uint64_t entries;
  uint64_t size;
};

DirectoryExtent classicExtent(MmappedReader& r, const Header::EOCD& eocd) {
  DirectoryExtent e{eocd.totalEntries, eocd.centralDirectorySize};
  if (eocd.totalEntries != 0xFFFF && eocd.centralDirectorySize != Header::kAllOnes32) return e;
  const uint64_t p = eocd.position;
  Header::EOCD64Locator locator;
  Header::EOCD64 record;
  uint32_t signature = 0;
  if (p < Header::kEocd64LocatorSize || !r.seek(static_cast<int64_t>(p - Header::kEocd64LocatorSize)) ||
      !r.peekU32(signature) || signature != Header::EOCD64Locator::kSignature || !locator.read(r) ||
      locator.eocd64Offset > p || !r.seek(static_cast<int64_t>(locator.eocd64Offset)) || !r.peekU32(signature) ||
      signature != Header::EOCD64::kSignature || !record.read(r))
    return e;
  return {record.totalEntries, record.centralDirectorySize};
}

}  // namespace

// ---- index

void ZipIndex::parse(MmappedReader& r) {
  r.seek(-static_cast<int64_t>(Header::kEocdSize));
  if (!Header::EOCD::findSignature(r)) fail("Failed to find eocd");
  const uint64_t p = r.position;
  if (!eocd.read(r)) fail("failed to read eocd");
  eocd.position = p;
  if (eocd.signature != Header::EOCD::kSignature) fail("invalid eocd");

  bool walk = true;
  DirectoryExtent expected{};
  if (eocd.centralDirectoryOffset != Header::kAllOnes32) {
    centralDirectoryOffset = eocd.centralDirectoryOffset;
    expected = classicExtent(r, eocd);
  } else {
    if (p < Header::kEocd64LocatorSize || !r.seek(static_cast<int64_t>(p - Header::kEocd64LocatorSize)))
      fail("BAD offset for 64 locator");
    if (!Header::EOCD64Locator::findSignature(r)) fail("failed to find 64 locator");
    const uint64_t q = r.position;
    if (!eocd64Locator.read(r)) fail("failed to read 64 locator");
    eocd64Locator.position = q;
    if (!r.seek(static_cast<int64_t>(eocd64Locator.eocd64Offset))) fail("seeking for eocd64 failed");
    if (!Header::EOCD64::findSignature(r)) fail("eocd64 seeksig failed");
    const uint64_t at = r.position;
    if (!eocd64.read(r)) fail("eocd64 read failed");
    eocd64.position = at;
    centralDirectoryOffset = static_cast<int64_t>(eocd64.centralDirectoryOffset);
    walk = centralDirectoryOffset >= 0;
    expected = {eocd64.totalEntries, eocd64.centralDirectorySize};
  }

  // The walk ends at the first position that holds no central header; what
  // it found must be the directory the end record describes, entry count
  // and size. A damaged signature, a misplaced offset or bytes in front of
  // the archive would otherwise open as a part of it, or as nothing.
  uint64_t walked = 0;
  bool fits = true;
  if (walk && r.seek(centralDirectoryOffset)) {
    const uint64_t start = r.position;
    while (!r.fail) {
      uint32_t signature = 0;
      r.peekU32(signature);
      if (signature != FileHeader::kSignature) break;
      const uint64_t s = r.position;
      FileHeader h;
      if (!h.read(r)) fail("Failed to read FileHeader");
      h.position = s;
      centralHeaders.push_back(std::move(h));
      walked = r.position - start;
      // Past the described directory nothing can match any more.
      if (centralHeaders.size() > expected.entries || walked > expected.size) {
        fits = false;
        break;
      }
    }
  }
  if (!fits || centralHeaders.size() != expected.entries || walked != expected.size)
    fail("Central Directory does not match the end record");
  if (!parseFiles(r)) fail("Failed to parse files from Central Directory");
}

bool ZipIndex::parseFiles(MmappedReader& r) {
  if (!localHeaders.empty() || !fileNames.empty()) return false;
  bool complete = true;
  for (LFH& h : readLocalHeaders(r)) {
    // An entry whose local header failed, or whose data would leave the
    // buffer, is not listed; the parse reports it.
    if (h.position == Header::kNoPosition) {
      complete = false;
      continue;
    }
    fileNames.push_back(h.name);
    localHeaders.emplace(h.name, std::move(h));  // the first of a name wins
  }
  return complete;
}

std::vector<LFH> ZipIndex::readLocalHeaders(MmappedReader& r) {
  const uint64_t saved = r.position;
  std::vector<LFH> headers(centralHeaders.size());
  // In archive order, so that each local header is read once and none lies
  // inside another: central headers that share a local header (or point
  // into one) would copy its name and extra field once each, many times the
  // archive's size.
  std::vector<size_t> order(centralHeaders.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return centralHeaders[a].localHeaderOffset64 < centralHeaders[b].localHeaderOffset64;
  });
  uint64_t end = 0;
  for (const size_t i : order) {
    const FileHeader& c = centralHeaders[i];
    if (c.localHeaderOffset64 < end) {
      r.seek(static_cast<int64_t>(saved));
      fail("Central Directory entries share a local header");
    }
    readLocalHeaderAt(r, c, headers[i], end);
  }
  r.seek(static_cast<int64_t>(saved));
  return headers;
}

LFH ZipIndex::readLocalHeader(MmappedReader& r, const std::string& name) {
  LFH h;
  for (const FileHeader& c : centralHeaders) {
    if (c.name != name) continue;
    const uint64_t saved = r.position;
    uint64_t end = 0;
    readLocalHeaderAt(r, c, h, end);
    r.seek(static_cast<int64_t>(saved));
    break;
  }
  return h;
}

std::shared_ptr<ZippedFile> ZipIndex::getFile(MmappedReader& r, const std::string& name) {
  const auto it = localHeaders.find(name);
  if (it == localHeaders.end()) return nullptr;
  std::weak_ptr<ZippedFile>& held = openFiles[name];
  if (auto live = held.lock()) return live;
  const LFH& h = it->second;
  std::shared_ptr<ZippedFile> file(new ZippedFile(r.buffer, h.name, h.dataOffset, h.compressedSize64, h.alignment));
  held = file;
  return file;
}

void ZipIndex::invalidateFiles() {
  for (const std::string& name : fileNames) {
    const auto it = openFiles.find(name);
    if (it == openFiles.end()) continue;
    if (auto live = it->second.lock()) live->reset();
  }
}

// ---- archive

ZipArchive::ZipArchive(std::string path)
    : buffer(std::make_shared<File>(std::move(path), false)), reader(std::make_shared<MmappedReader>(buffer)) {}

ZipArchive::ZipArchive(std::string path, bool parseNow) : ZipArchive(std::move(path)) {
  if (parseNow && isValid()) parse();
}

ZipArchive::ZipArchive(const void* data, uint64_t size)
    : buffer(std::make_shared<DataBuffer>(data, size)), reader(std::make_shared<MmappedReader>(buffer)) {}

void ZipArchive::open(std::string path) {
  *this = ZipArchive(std::move(path));
  if (isValid()) parse();
}

void ZipArchive::open(const void* data, uint64_t size) {
  *this = ZipArchive(data, size);
  if (isValid()) parse();
}

bool ZipArchive::isValid() const { return reader && reader->buffer && reader->buffer->isValid() && !reader->fail; }

bool ZipArchive::parse() {
  const std::shared_ptr<MmappedReader> r = reader;
  if (!r) return false;
  try {
    index.parse(*r);
    return true;
  } catch (...) {
    return false;
  }
}

// A parsed archive answers with its names also after `close` (the index is
// kept). One whose parse failed after the central directory was found counts
// as parsed: it answers with the entries it listed, the first time as later.
const std::vector<std::string>& ZipArchive::fileNames() {
  static const std::vector<std::string> empty;
  if (index.centralDirectoryOffset >= 0) return index.fileNames;
  if (!reader) return empty;
  if (!parse() && index.centralDirectoryOffset < 0) return empty;
  return index.fileNames;
}

std::shared_ptr<ZippedFile> ZipArchive::getFile(const std::string& name) {
  if (!isValid()) return nullptr;
  if (index.centralDirectoryOffset < 0 && !parse() && index.centralDirectoryOffset < 0) return nullptr;
  return index.getFile(*reader, name);
}

std::shared_ptr<ZippedFile> ZipArchive::findFile(const std::string& name) {
  if (!reader) return nullptr;
  if (index.centralDirectoryOffset < 0 && !parse() && index.centralDirectoryOffset < 0) return nullptr;
  return index.getFile(*reader, name);
}

const std::string& ZipArchive::path() const {
  static const std::string empty;
  if (!reader || !reader->buffer) return empty;
  return reader->buffer->path();
}

void ZipArchive::close() {
  index.invalidateFiles();
  buffer.reset();
  reader.reset();
  scannedLocalHeaders.clear();
}

void ZipArchive::reset() {
  close();
  *this = ZipArchive();
}

bool ZipArchive::scanLocalHeaders() {
  if (!reader) return false;
  MmappedReader& r = *reader;
  r.seek(0);
  uint32_t signature = 0;
  if (!r.peekU32(signature) || signature != LFH::kSignature) return false;
  while (!r.fail && r.peekU32(signature) && signature == LFH::kSignature) {
    const uint64_t at = r.position;
    LFH h;
    if (!h.read(r)) return false;
    const uint64_t n = h.compressedSize64;
    r.skip(n > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                          : static_cast<int64_t>(n));
    h.position = at;
    scannedLocalHeaders.push_back(std::move(h));
  }
  return true;
}

void ZipArchive::verifyCrc32() { throw std::runtime_error("crc32 check is not yet implemented"); }

}  // namespace mmapped
