#pragma once
// Writes one container archive: hands out one record writer per name, either
// straight into the archive stream or staged in a temporary file beside the
// archive, and at `close` finishes every record and writes the central
// directory in record order, the ZIP64 end record, its locator and the end
// record.
//
// The archive is written to a new temporary file in the target's directory
// (created exclusively, mode 0600) and renamed over the target only by a
// `close` that succeeded, so a failed or discarded write leaves whatever was
// at the target as it was.
#include <cstdint>
#include <ext/stdio_filebuf.h>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "container/mmapped_buffer.h"
#include "container/torb_record_io.h"

namespace TorbContainer {

class TorbArchiveWriter {
 public:
  explicit TorbArchiveWriter(const std::string& path);
  TorbArchiveWriter(const TorbArchiveWriter&) = delete;
  TorbArchiveWriter& operator=(const TorbArchiveWriter&) = delete;
  // Closes; the record writers handed out answer false from then on.
  ~TorbArchiveWriter();

  // The writer already made for `name` (whatever alignment and staging are
  // asked), or a new one; null when the name or the alignment cannot be
  // written (alignment 0, a name longer than 65535 bytes, a staged name that
  // is not a single file-name component).
  std::shared_ptr<TorbRecordIOWriter> createRecordWriter(const std::string& name, uint32_t alignment, bool staged);
  std::shared_ptr<TorbRecordIOWriter> findRecordWriter(const std::string& name) const;
  std::string stagingDirectory() const;
  // True when every record and the end records were written, the file closed
  // and put at the target, with the mode of the file it replaced (0666 under
  // the umask for a new one). A symbolic link at the target is refused
  // (false, errno ELOOP) and left as it was. A second call answers as the first.
  bool close();
  bool isGood() const { return good; }
  const std::string& getPath() const { return path; }
  // Where the archive is written until `close` puts it at the target.
  const std::string& getTempPath() const { return tempPath; }
  // Drops the archive: the partial file is removed, the target left alone.
  void discard();

 private:
  bool finish();
  void detachWriters();
  void removeTempFile();

  std::string path;
  std::string tempPath;
  std::unique_ptr<__gnu_cxx::stdio_filebuf<char>> buffer;
  std::ostream stream{nullptr};
  std::shared_ptr<mmapped::File> file;
  std::vector<std::shared_ptr<TorbRecordIOWriter>> streamWriters;
  std::vector<std::shared_ptr<TorbRecordIOWriter>> stagedWriters;
  // Every writer of both lists by name: a lookup does not walk the lists.
  std::map<std::string, std::shared_ptr<TorbRecordIOWriter>> byName;
  bool good = false;
  bool closed = false;
  bool closeResult = false;
};

// The part of `path` before its last "/": "." without one, "/" for a file
// in the root.
std::string stagingDirectoryOf(const std::string& path);

// The deleter the container owns an archive writer with: the archive is
// dropped and the target left as it was.
void discardArchiveWriter(TorbArchiveWriter* writer);

struct ArchiveWriterDiscarder {
  void operator()(TorbArchiveWriter* writer) const { discardArchiveWriter(writer); }
};

}  // namespace TorbContainer
