/*
 * Keeps the registered converters in one list under a lock and hands out sorted copies, so a
 * caller can run the factories without the lock, even after an entry has been unregistered.
 */
#include "dshow/converter_registry.h"

#include <algorithm>

namespace vidane::dshow {

ConverterRegistry& ConverterRegistry::Global() {
  static ConverterRegistry registry;
  return registry;
}

int ConverterRegistry::Register(std::string name, std::uint32_t merit, FilterFactory factory) {
  platform::LockHolder h(lock_);
  // Tokens count up from 1 and are not reissued, so unregistering twice cannot remove a later
  // entry.
  const int token = next_token_++;
  entries_.push_back(Entry{std::move(name), merit, std::move(factory), token});
  return token;
}

void ConverterRegistry::Unregister(int token) {
  platform::LockHolder h(lock_);
  std::erase_if(entries_, [token](const Entry& e) { return e.token == token; });
}

std::vector<ConverterRegistry::Entry> ConverterRegistry::Candidates() const {
  std::vector<Entry> out;
  {
    platform::LockHolder h(lock_);
    for (const Entry& e : entries_) {
      if (e.merit > MERIT_DO_NOT_USE) out.push_back(e);
    }
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const Entry& a, const Entry& b) { return a.merit > b.merit; });
  return out;
}

}  // namespace vidane::dshow
