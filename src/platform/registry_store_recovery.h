// Opening the user's registry store at the start of a program that owns it (the server, and its
// registration): a store that SQLite's integrity check finds damaged is kept aside, under a
// dated name next to it, and a fresh store takes its place, so that the damaged one is never
// written over and the program still has a store. A notice beside the store tells the user once,
// on the next look at the cameras (vidanectl list), where the old one went.
//
// Threads: any. Processes: one at a time checks and replaces a store (they wait on a lock of the
// store's folder); other processes' open connections to a replaced file go on with the kept one.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/registry_store.h"
#include "platform/result.h"

namespace vidane::platform {

struct StoreRecovery {
  std::string kept_file;  // where the damaged store now is
  std::string reason;     // what the check found
  // One line for people: what happened and where the old store went.
  std::string Describe(const std::string& file) const;
};

// RegistryStore::Open(file), after the integrity check: a damaged file is renamed to
// FILE.damaged-YYYYMMDD-HHMMSS (its write-ahead log goes along), the notice is left, and
// *recovery says where it went; otherwise *recovery is left empty and nothing is moved. A store
// that cannot be checked or opened for other reasons (unwritable, busy, a newer format) is an
// Error as for Open.
Result<std::unique_ptr<RegistryStore>> OpenCheckedStore(const std::string& file,
                                                        std::optional<StoreRecovery>* recovery);
// The same for the user's store (RegistryStore::DefaultFile).
Result<std::unique_ptr<RegistryStore>> OpenCheckedDefaultStore(
    std::optional<StoreRecovery>* recovery);

// The notices left beside the store at `file` since the last call, one line each, and removes
// them; nothing when there are none (or another process took them first).
std::optional<std::string> TakeStoreRecoveryNotice(const std::string& file);

}  // namespace vidane::platform
