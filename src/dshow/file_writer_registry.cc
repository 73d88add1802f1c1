#include "dshow/file_writer_registry.h"

namespace vidane::dshow {

FileWriterRegistry& FileWriterRegistry::Global() {
  static FileWriterRegistry registry;
  return registry;
}

void FileWriterRegistry::Register(const Guid& subtype, FileWriterFactory factory) {
  platform::LockHolder h(lock_);
  for (Entry& e : entries_) {
    if (e.subtype == subtype) {
      e.factory = std::move(factory);
      return;
    }
  }
  entries_.push_back(Entry{subtype, std::move(factory)});
}

void FileWriterRegistry::Unregister(const Guid& subtype) {
  platform::LockHolder h(lock_);
  std::erase_if(entries_, [&](const Entry& e) { return e.subtype == subtype; });
}

FileWriterFactory FileWriterRegistry::Find(const Guid& subtype) const {
  platform::LockHolder h(lock_);
  for (const Entry& e : entries_) {
    if (e.subtype == subtype) return e.factory;
  }
  return {};
}

}  // namespace vidane::dshow
