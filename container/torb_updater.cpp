#include "container/torb_updater.h"

#include "container/torb_record_names.h"

namespace TorbSerializationLite {

TorbUpdater::TorbUpdater(const std::string& inputPath, const std::string& outputPath,
                         const std::string& writerSetting)
    : TorbUpdater(inputPath, outputPath, writerSetting, &TorbReader::openContainerAt) {}

TorbUpdater::TorbUpdater(const std::string& inputPath, const std::string& outputPath,
                         const std::string& writerSetting, ContainerOpener containerOpener)
    : TorbReader(), TorbWriter("", writerSetting), updateOutputPath(outputPath.empty() ? inputPath : outputPath) {
  opener = containerOpener;
  if (!inputPath.empty()) TorbUpdater::open(inputPath);
}

TorbUpdater::TorbUpdater(MutableTorbContainer* c, const std::string& outputPath)
    : TorbReader(c), TorbWriter(c), updateOutputPath(outputPath) {}

TorbUpdater::~TorbUpdater() = default;

bool TorbUpdater::open(const std::string& p) {
  if (p.empty()) return false;
  std::unique_ptr<MutableTorbContainer> next;
  if (!opener(next, p)) return false;  // the previous state stays whole
  TorbReader::ownedContainer = std::move(next);
  TorbReader::container = TorbReader::ownedContainer.get();
  path = p;
  TorbReader::ownsContainer = true;
  isOpen_ = true;
  // The writer part uses the reader part's container and never owns it.
  TorbWriter::container = TorbReader::container;
  outputPath = updateOutputPath.empty() ? p : updateOutputPath;
  TorbWriter::ownsContainer = false;
  open_ = true;
  return true;
}

bool TorbUpdater::open(MutableTorbContainer* c) {
  // The reader part destroys the container it owned. The writer part keeps
  // its state, except that it must not go on using that container: it is
  // then left without one (its answers stay false).
  const bool writerLosesContainer =
      c != nullptr && TorbWriter::container != nullptr && TorbWriter::container == TorbReader::ownedContainer.get() &&
      c != TorbWriter::container;
  if (!TorbReader::open(c)) return false;
  if (writerLosesContainer) {
    TorbWriter::container = nullptr;
    open_ = false;
  }
  return true;
}

bool TorbUpdater::close() {
  bool result = true;
  if (TorbReader::ownsContainer && TorbReader::usable()) result = TorbReader::container->close();
  open_ = false;
  isOpen_ = false;
  return result;
}

bool TorbUpdater::save(const std::string& p) {
  if (!TorbWriter::usable()) return false;
  const std::string& target = !p.empty() ? p : !updateOutputPath.empty() ? updateOutputPath : path;
  if (target.empty()) return false;
  return TorbWriter::container->save(target);
}

bool TorbUpdater::updateRecord(const std::string& name, const void* data, size_t size) {
  if (!TorbReader::usable() || !TorbWriter::usable() || size == 0 || data == nullptr || name.empty()) return false;
  const int32_t type = getRecordType(name);
  if (type == kNoRecordType) return false;
  const auto& table = zelto::torbRecordTable();
  const auto row = table.find(static_cast<zelto::TorbRecordType>(type));
  if (row == table.end()) return false;
  const auto record = TorbWriter::container->createRecord(name, row->second.attribute, 8);
  // Records have no way to take new content here (prepareWrite stores
  // nothing): a record that was made still answers false.
  (void)record;
  return false;
}

}  // namespace TorbSerializationLite
