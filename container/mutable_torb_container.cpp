#include "container/mutable_torb_container.h"

#include "container/torb_record_names.h"

namespace TorbContainer {

bool MutableTorbContainer::RecordLess::operator()(const std::shared_ptr<TorbRecordV2>& a,
                                                  const std::shared_ptr<TorbRecordV2>& b) const {
  return zelto::recordNameLess(a->getName(), b->getName());
}
bool MutableTorbContainer::RecordLess::operator()(const std::shared_ptr<TorbRecordV2>& a,
                                                  const std::string& b) const {
  return zelto::recordNameLess(a->getName(), b);
}
bool MutableTorbContainer::RecordLess::operator()(const std::string& a,
                                                  const std::shared_ptr<TorbRecordV2>& b) const {
  return zelto::recordNameLess(a, b->getName());
}

MutableTorbContainer::MutableTorbContainer(const std::string& tempDirectory)
    : tempDirectory(tempDirectory.empty() ? defaultTempDirectory() : tempDirectory),
      self(std::make_shared<const MutableTorbContainer*>(this)) {}

MutableTorbContainer::~MutableTorbContainer() { MutableTorbContainer::close(); }

namespace {

// Parses `archive` and, when it parsed, moves it into the container. An
// archive listed only in part counts as failed: nothing of it is kept.
bool adopt(mmapped::ZipArchive& into, mmapped::ZipArchive archive) {
  if (!archive.isValid() || !archive.parse()) return false;
  into = std::move(archive);
  return true;
}

}  // namespace

bool MutableTorbContainer::open(std::unique_ptr<MutableTorbContainer>& out, const std::string& path,
                                const std::string& tempDirectory) {
  auto c = std::make_unique<MutableTorbContainer>(tempDirectory);
  const bool ok = adopt(c->archive, mmapped::ZipArchive(path)) && c->initialize();
  out = std::move(c);
  return ok;
}

bool MutableTorbContainer::open(std::unique_ptr<MutableTorbContainer>& out, const void* data, uint32_t count,
                                const std::string& tempDirectory) {
  auto c = std::make_unique<MutableTorbContainer>(tempDirectory);
  // No bytes: an open container without records. Bytes that do not parse, or
  // a count without bytes, are refused.
  const bool ok = count == 0 || (data != nullptr && adopt(c->archive, mmapped::ZipArchive(data, count)) &&
                                 c->initialize());
  out = std::move(c);
  return ok;
}

TorbRecordV2::IOFactory MutableTorbContainer::factoryFor(const std::string& name) const {
  return [owner = std::weak_ptr<const MutableTorbContainer*>(self), name]() -> std::shared_ptr<ITorbRecordIO> {
    const auto c = owner.lock();
    if (!c) return nullptr;  // the container is gone
    return (*c)->recordIOFactory(name);
  };
}

bool MutableTorbContainer::initialize() {
  // A name is compared byte for byte but handed out as a C text: one holding
  // a NUL would be listed under its prefix and resolve to another record.
  // Checked before any record is made, so a refused archive leaves none.
  for (const std::string& name : archive.fileNames())
    if (name.find('\0') != std::string::npos) return false;
  for (const std::string& name : archive.fileNames()) {
    auto io = std::make_shared<TorbRecordIOReader>(archive.getFile(name));
    if (auto rec = getRecord(name)) {
      rec->io = io;
      rec->state = TorbRecordV2::Initial;
      rec->ioFactory = factoryFor(name);
      rec->valid = true;
      continue;
    }
    auto rec = std::make_shared<TorbRecordV2>(name, io, TorbRecordV2::Initial, factoryFor(name));
    rec->owner = self;
    rec->hasOwner = true;
    records.insert(std::move(rec));
  }
  return true;
}

std::shared_ptr<ITorbRecordIO> MutableTorbContainer::recordIOFactory(const std::string& name) const {
  const auto rec = getRecord(name);
  if (rec && rec->state == TorbRecordV2::Replaced) return rec->io;
  return nullptr;
}

std::shared_ptr<TorbRecordV2> MutableTorbContainer::getRecord(const std::string& name) const {
  const auto it = records.find(name);
  return it == records.end() ? nullptr : *it;
}

bool MutableTorbContainer::hasRecord(const std::string& name) const { return getRecord(name) != nullptr; }

std::set<std::string> MutableTorbContainer::getRecordNames() const {
  std::set<std::string> names;
  for (const auto& rec : records) names.insert(rec->getName());
  return names;
}

bool MutableTorbContainer::close() {
  // Records held elsewhere are emptied with the archive's entries: none of
  // them reads bytes that are no longer the container's.
  for (const auto& rec : records) {
    rec->valid = false;
    rec->io.reset();
  }
  records.clear();
  archiveWriter.reset();  // discarded: the target stays as it was
  archive.reset();
  return true;
}

bool MutableTorbContainer::setTempDirectory(const std::string&) { return false; }

std::shared_ptr<TorbRecordV2> MutableTorbContainer::createRecord(const std::string&, uint32_t, uint32_t) {
  return nullptr;
}

bool MutableTorbContainer::removeRecord(const std::string&) { return false; }

bool MutableTorbContainer::save(const std::string&) { return false; }

}  // namespace TorbContainer
