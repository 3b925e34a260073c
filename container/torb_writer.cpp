/*
 * Turns record types into container entries: a new record's type is looked up in the record table,
 * and the row found supplies the attribute its entry is created with. The writer keeps no record
 * bytes itself; creation, writes, removal and saving go to the container behind `container`. In
 * owning mode that container exists once open has run, while a lent one can be used from
 * construction. After close the writer refuses work until open is called again.
 */
#include "container/torb_writer.h"

#include <fstream>

#include "container/torb_record_names.h"

namespace TorbSerializationLite {

namespace {

// Gives nullptr for a number that has no row in the table, which the callers turn into a refusal.
const zelto::TorbRecordDescriptor* rowOf(int32_t type) {
  const auto& t = zelto::torbRecordTable();
  const auto it = t.find(static_cast<zelto::TorbRecordType>(type));
  return it == t.end() ? nullptr : &it->second;
}

}  // namespace

TorbWriter::TorbWriter(const std::string& outputPath, const std::string& tempDirectory)
    : outputPath(outputPath), tempDirectory(tempDirectory), ownsContainer(true), open_(false) {}

TorbWriter::TorbWriter(MutableTorbContainer* container)
    : container(container), ownsContainer(false), open_(container != nullptr) {}

TorbWriter::~TorbWriter() {
  // A lent container stays open for its lender.
  if (ownsContainer && ownedContainer) ownedContainer->close();
}

bool TorbWriter::open() {
  if (open_) return true;
  if (!ownsContainer) return open_ = container != nullptr;
  // Opening again after close replaces the owned container and destroys the former one, so a
  // pointer taken earlier from getContainer dangles.
  ownedContainer = std::make_unique<MutableTorbContainer>(tempDirectory);
  container = ownedContainer.get();
  if (tempDirectory.empty()) return open_ = true;
  return open_ = container->setTempDirectory(tempDirectory);
}

// Before open in owning mode the directory is just remembered and the answer is true; open hands
// it on.
bool TorbWriter::setTempDirectory(const std::string& directory) {
  tempDirectory = directory;
  return container == nullptr || container->setTempDirectory(directory);
}

// Returns the generated name, which writeRecord then takes to fill the record. The type is checked
// before anything is created.
std::string TorbWriter::createRecord(const std::string& suffix, int32_t type, uint32_t alignment) {
  if (!usable() || !zelto::validateRecordAlignment(alignment)) return "";
  const std::string name = zelto::makeRecordName(suffix, type, container->getRecordNames());
  if (name.empty()) return "";
  const zelto::TorbRecordDescriptor* row = rowOf(type);
  if (row == nullptr) return "";
  return container->createRecord(name, row->attribute, alignment) ? name : "";
}

bool TorbWriter::addRecord(const std::string& name, int32_t type, const uint8_t* data, uint32_t size,
                           uint32_t alignment) {
  if (!usable() || size == 0 || data == nullptr || name.empty()) return false;
  if (!zelto::validateRecordAlignment(alignment)) return false;
  const zelto::TorbRecordDescriptor* row = rowOf(type);
  if (row == nullptr) return false;
  const auto record = container->createRecord(name, row->attribute, alignment);
  return record && record->prepareWrite(data, size);
}

bool TorbWriter::writeRecord(const std::string& name, const uint8_t* data, uint32_t size) {
  if (!usable() || size == 0 || data == nullptr || name.empty()) return false;
  const auto record = container->getRecord(name);
  // A record that still reads its archive entry has nowhere to take new
  // bytes: prepareWrite answers false and the record stays as it was.
  return record && record->prepareWrite(data, size);
}

bool TorbWriter::addRecordFromFile(const std::string& name, int32_t, const std::string& path) {
  if (!usable() || name.empty() || path.empty()) return false;
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  in.close();
  return false;  // records made from files are not supported
}

bool TorbWriter::hasRecord(const std::string& name) const {
  return usable() && !name.empty() && container->hasRecord(name);
}

bool TorbWriter::removeRecord(const std::string& name) { return usable() && container->removeRecord(name); }

bool TorbWriter::save(const std::string& path) {
  if (!usable()) return false;
  // The borrowing constructor leaves outputPath empty, so a save there needs a path of its own.
  const std::string& p = path.empty() ? outputPath : path;
  return !p.empty() && container->save(p);
}

bool TorbWriter::close() {
  if (!usable()) return false;
  const bool r = container->close();
  // Cleared even when the container's close fails, so a second close answers false.
  open_ = false;
  return r;
}

}  // namespace TorbSerializationLite
