#pragma once
// One opened container: the records of one archive, read from a file or from
// the caller's bytes in place, kept in record-name order. Creating, removing
// and saving records are refused here and change nothing.
//
// Records may outlive the container. Their factory holds only a weak
// reference to it, so a record whose container is gone answers false to
// release and prepareWrite; `close` empties every record handed out (no
// bytes, size 0), as the archive empties its entries.
#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "container/torb_archive_writer.h"
#include "container/torb_record.h"
#include "container/zip_archive.h"

namespace TorbContainer {

class MutableTorbContainer {
 public:
  // Record-name order; it tells two names apart exactly when they differ, so
  // a name is found in the set without a walk.
  struct RecordLess {
    using is_transparent = void;
    bool operator()(const std::shared_ptr<TorbRecordV2>& a, const std::shared_ptr<TorbRecordV2>& b) const;
    bool operator()(const std::shared_ptr<TorbRecordV2>& a, const std::string& b) const;
    bool operator()(const std::string& a, const std::shared_ptr<TorbRecordV2>& b) const;
  };
  using Records = std::set<std::shared_ptr<TorbRecordV2>, RecordLess>;

  explicit MutableTorbContainer(const std::string& tempDirectory);
  MutableTorbContainer(const MutableTorbContainer&) = delete;
  MutableTorbContainer& operator=(const MutableTorbContainer&) = delete;
  virtual ~MutableTorbContainer();

  // The archive at `path`: false when it cannot be opened or parsed.
  static bool open(std::unique_ptr<MutableTorbContainer>& out, const std::string& path,
                   const std::string& tempDirectory);
  // The caller's bytes, read in place: they must stay unchanged and alive as
  // long as the container or anything obtained from it. Bytes that do not
  // parse answer false; no bytes give an open container without records.
  static bool open(std::unique_ptr<MutableTorbContainer>& out, const void* data, uint32_t count,
                   const std::string& tempDirectory);
  static std::string defaultTempDirectory() { return ""; }

  bool initialize();
  virtual std::shared_ptr<TorbRecordV2> getRecord(const std::string& name) const;
  virtual bool hasRecord(const std::string& name) const;
  virtual std::set<std::string> getRecordNames() const;
  const Records& getRecords() const { return records; }
  const std::string& getPath() const { return archive.path(); }
  // The byte size of the archive the records are read from (0 without one).
  uint64_t getArchiveSize() const { return archive.buffer ? archive.buffer->size() : 0; }
  const std::string& getTempDirectory() const { return tempDirectory; }
  virtual bool close();

  virtual bool setTempDirectory(const std::string& directory);
  virtual std::shared_ptr<TorbRecordV2> createRecord(const std::string& name, uint32_t createFlag,
                                                     uint32_t alignment);
  virtual bool removeRecord(const std::string& name);
  virtual bool save(const std::string& path);

 private:
  // What a record's factory hands out: the record's own IO once it was
  // replaced, nothing while it reads its archive entry.
  std::shared_ptr<ITorbRecordIO> recordIOFactory(const std::string& name) const;
  TorbRecordV2::IOFactory factoryFor(const std::string& name) const;

  Records records;
  std::unique_ptr<TorbArchiveWriter, ArchiveWriterDiscarder> archiveWriter;
  mmapped::ZipArchive archive;
  std::string tempDirectory;
  // Lives exactly as long as the container; records and factories watch it.
  std::shared_ptr<const MutableTorbContainer*> self;
};

}  // namespace TorbContainer
