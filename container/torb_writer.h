#pragma once
// The writing front end of a container: owns a container it creates itself
// (owning mode) or works on one lent to it (borrowing mode). Every operation
// but open, setTempDirectory, the getters and the destructor acts only while
// the writer is open and has a container; otherwise it answers false or "".
#include <cstdint>
#include <memory>
#include <string>

#include "container/mutable_torb_container.h"

namespace TorbSerializationLite {

using TorbContainer::MutableTorbContainer;

class TorbWriter {
 public:
  TorbWriter(const std::string& outputPath, const std::string& tempDirectory);
  explicit TorbWriter(MutableTorbContainer* container);
  TorbWriter(const TorbWriter&) = delete;
  TorbWriter& operator=(const TorbWriter&) = delete;
  virtual ~TorbWriter();

  bool open();
  bool setTempDirectory(const std::string& directory);
  std::string createRecord(const std::string& suffix, int32_t type, uint32_t alignment);
  bool addRecord(const std::string& name, int32_t type, const uint8_t* data, uint32_t size, uint32_t alignment);
  bool writeRecord(const std::string& name, const uint8_t* data, uint32_t size);
  bool addRecordFromFile(const std::string& name, int32_t type, const std::string& path);
  bool hasRecord(const std::string& name) const;
  bool removeRecord(const std::string& name);
  virtual bool save(const std::string& path);
  virtual bool close();
  const std::string& getOutputPath() const { return outputPath; }
  MutableTorbContainer* getContainer() const { return container; }
  bool isOpen() const { return open_; }

 protected:
  bool usable() const { return open_ && container != nullptr; }

  std::unique_ptr<MutableTorbContainer> ownedContainer;
  MutableTorbContainer* container = nullptr;
  std::string outputPath;
  std::string tempDirectory;
  bool ownsContainer;
  bool open_;
};

}  // namespace TorbSerializationLite
