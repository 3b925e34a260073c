#include "container/torb_archive_writer.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "container/torb_record_names.h"
#include "container/zip_headers.h"
#include "socinfo/os_utils.h"

namespace TorbContainer {

namespace {

constexpr uint64_t kMax32 = 0xFFFFFFFF;

// The stream's position, or all ones when it cannot tell or it does not fit
// an archive position.
uint64_t positionOf(std::ostream& s) {
  if (!s) return ~uint64_t{0};
  const std::streamoff at = s.tellp();
  if (at < 0 || static_cast<uint64_t>(at) > kMax32) return ~uint64_t{0};
  return static_cast<uint64_t>(at);
}

// The process's file-mode creation mask, read without changing it (umask()
// alone cannot read it without setting it, which races with other threads
// creating files).
mode_t currentUmask() {
  if (FILE* f = std::fopen("/proc/self/status", "re")) {
    char line[256];
    unsigned mask = 0;
    bool found = false;
    while (!found && std::fgets(line, sizeof line, f)) found = std::sscanf(line, "Umask: %o", &mask) == 1;
    std::fclose(f);
    if (found) return static_cast<mode_t>(mask & 0777);
  }
  const mode_t mask = ::umask(022);
  ::umask(mask);
  return mask;
}

// Gives the finished temporary file the mode the target should have: a file
// it replaces keeps its own, a new one gets what a plain create would (0666
// under the umask) rather than the temporary's 0600. A symbolic link at the
// target is refused (errno ELOOP): the rename would replace the link itself.
bool prepareTarget(const std::string& tempPath, const std::string& target) {
  struct stat st {};
  mode_t mode;
  if (::lstat(target.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) {
      errno = ELOOP;
      return false;
    }
    if (!S_ISREG(st.st_mode)) return true;  // a directory there makes the rename fail
    mode = st.st_mode & 07777;
  } else if (errno == ENOENT) {
    mode = 0666 & ~currentUmask();
  } else {
    return false;
  }
  return ::chmod(tempPath.c_str(), mode) == 0;
}

}  // namespace

std::string stagingDirectoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  // A file in the root is staged in the root, not in the current directory.
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

TorbArchiveWriter::TorbArchiveWriter(const std::string& path) : path(path) {
  // Not the target itself: a new, exclusive file beside it.
  const size_t slash = path.rfind('/');
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string name = zelto::joinPath(stagingDirectory(), "." + base + ".XXXXXX");
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd >= 0) {
    tempPath = name;
    buffer = std::make_unique<__gnu_cxx::stdio_filebuf<char>>(fd, std::ios::out | std::ios::binary);
    stream.rdbuf(buffer.get());  // clears the state
  }
  file = std::make_shared<mmapped::File>(tempPath, false);
  good = !tempPath.empty() && buffer->is_open() && stream.good();
  if (!good) stream.setstate(std::ios::badbit);
}

TorbArchiveWriter::~TorbArchiveWriter() {
  close();
  detachWriters();
}

std::shared_ptr<TorbRecordIOWriter> TorbArchiveWriter::findRecordWriter(const std::string& name) const {
  const auto it = byName.find(name);
  return it == byName.end() ? nullptr : it->second;
}

std::shared_ptr<TorbRecordIOWriter> TorbArchiveWriter::createRecordWriter(const std::string& name,
                                                                          uint32_t alignment, bool staged) {
  if (auto w = findRecordWriter(name)) return w;
  // Refused before the stream is touched: the header holds the name length in
  // 16 bits, and the padding is a remainder of the alignment.
  if (closed || alignment == 0 || name.size() > 0xFFFF) return nullptr;
  if (staged) {
    auto w = TorbRecordIOWriter::createTempFileWriter(name, stagingDirectory(), &stream, alignment);
    if (w) {
      stagedWriters.push_back(w);
      byName.emplace(name, w);
    }
    return w;
  }
  if (!streamWriters.empty()) streamWriters.back()->finalize();
  auto w = std::make_shared<TorbRecordIOWriter>(name, &stream, file, alignment);
  streamWriters.push_back(w);
  byName.emplace(name, w);
  return w;
}

std::string TorbArchiveWriter::stagingDirectory() const { return stagingDirectoryOf(path); }

bool TorbArchiveWriter::finish() {
  bool ok = good;
  if (!streamWriters.empty()) streamWriters.back()->finalize();
  for (auto& w : stagedWriters) {
    // A staged writer finalized before its commit never writes its header:
    // its record would be listed without one.
    if (w->finalized()) ok = false;
    if (!w->commitToArchive(file)) ok = false;
    w->finalize();
    streamWriters.push_back(w);
  }
  stagedWriters.clear();
  for (const auto& w : streamWriters)
    if (w->failed()) ok = false;  // a record that is not whole in the archive

  std::vector<std::shared_ptr<TorbRecordIOWriter>> sorted = streamWriters;
  std::sort(sorted.begin(), sorted.end(),
            [](const auto& a, const auto& b) { return zelto::recordNameLess(a->name(), b->name()); });
  const uint64_t cdStart = positionOf(stream);
  for (const auto& w : sorted) stream << mmapped::Header::FileHeaderRecord(w->name(), w->size(), w->headerPosition());
  const uint64_t cdEnd = positionOf(stream);
  // Positions past 2^32 - 1 are refused, not taken modulo 2^32.
  if (cdStart > kMax32 || cdEnd > kMax32 || sorted.size() > kMax32) ok = false;
  if (ok) {
    const auto n = static_cast<uint32_t>(sorted.size());
    const auto cdSize = static_cast<uint32_t>(cdEnd - cdStart);
    stream << mmapped::Header::EOCD64Record(n, cdSize, cdStart) << mmapped::Header::EOCD64LocatorRecord(cdEnd)
           << mmapped::Header::EOCDRecord(n, cdSize);
    stream.flush();
    ok = static_cast<bool>(stream);
  }
  return ok;
}

bool TorbArchiveWriter::close() {
  if (closed) return closeResult;
  closed = true;
  bool ok = finish();
  if (buffer && buffer->close() == nullptr) {
    stream.setstate(std::ios::failbit);
    ok = false;
  }
  file->unmap();
  // Only a whole archive replaces the target, in one step; a directory or a
  // symbolic link there is not replaced.
  if (ok && !prepareTarget(tempPath, path)) ok = false;
  if (ok && std::rename(tempPath.c_str(), path.c_str()) != 0) ok = false;
  if (ok) {
    tempPath.clear();
  } else {
    const int error = errno;
    removeTempFile();
    errno = error;
  }
  closeResult = ok;
  return ok;
}

void TorbArchiveWriter::discard() {
  if (!closed) {
    closed = true;
    closeResult = false;
    // The staged files go with their writers; nothing is finished.
    for (auto& w : stagedWriters) w->discardTempFile();
    if (buffer) buffer->close();
    stream.setstate(std::ios::badbit);
    file->unmap();
    removeTempFile();
  }
  detachWriters();
}

void TorbArchiveWriter::detachWriters() {
  for (const auto* list : {&streamWriters, &stagedWriters})
    for (const auto& w : *list) w->detach();
}

void TorbArchiveWriter::removeTempFile() {
  if (!tempPath.empty() && zelto::fileExists(tempPath)) zelto::removeFile(tempPath);
  tempPath.clear();
}

void discardArchiveWriter(TorbArchiveWriter* writer) {
  if (writer == nullptr) return;
  writer->discard();
  delete writer;
}

}  // namespace TorbContainer
