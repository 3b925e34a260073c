#pragma once
// A reader and a writer over one container: reads like the reader, and saves
// or replaces records through the writer part, which only uses the container
// the reader part holds. The container library here writes nothing, so saves
// and updates answer false after the updater's own checks.
#include <cstddef>
#include <string>

#include "container/torb_reader.h"
#include "container/torb_writer.h"

namespace TorbSerializationLite {

class TorbUpdater : public TorbReader, public TorbWriter {
 public:
  // Opens inputPath (when given) without loading its metadata; saves go to
  // outputPath, or to inputPath when outputPath is empty.
  TorbUpdater(const std::string& inputPath, const std::string& outputPath, const std::string& writerSetting);
  TorbUpdater(MutableTorbContainer* container, const std::string& outputPath);
  ~TorbUpdater() override;

  using TorbReader::hasRecord;
  using TorbReader::isOpen;
  bool open(const std::string& path) override;
  bool open(MutableTorbContainer* container) override;
  bool close() override;
  bool save(const std::string& path) override;
  bool updateRecord(const std::string& name, const void* data, size_t size);

  const std::string& getUpdateOutputPath() const { return updateOutputPath; }
  bool isWriterOpen() const { return TorbWriter::isOpen(); }

 protected:
  // For tests that watch what reaches the container.
  TorbUpdater(const std::string& inputPath, const std::string& outputPath, const std::string& writerSetting,
              ContainerOpener opener);

 private:
  std::string updateOutputPath;
};

}  // namespace TorbSerializationLite
