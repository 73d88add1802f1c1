/*
 * Checks a registry store before opening it and swaps a damaged one for a fresh one.
 * OpenCheckedStore takes the folder lock, runs the integrity check and, for kRegistryDamaged
 * alone, renames the files through KeepAside and appends a line to the notice file. Control then
 * reaches RegistryStore::Open with the lock still held. TakeStoreRecoveryNotice is the other end:
 * it reads and removes that notice file, the only thing the two share.
 */
#include "platform/registry_store_recovery.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>

#include "platform/log.h"

namespace vidane::platform {

namespace {

std::string NoticeFile(const std::string& file) { return file + ".recovered"; }

// lstat does not follow links, so a dangling symbolic link also counts as a taken name.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// FILE.damaged-YYYYMMDD-HHMMSS, with a count added when that name is taken.
std::string KeptName(const std::string& file) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  const std::string base = file + ".damaged-" + stamp;
  std::string name = base;
  // The log's name must be free too, as rename would silently replace an older kept log. When the
  // plain name is taken the next tries end in -2, then -3.
  for (int n = 2; Exists(name) || Exists(name + "-wal"); ++n) name = base + "-" + std::to_string(n);
  return name;
}

// Holds an exclusive lock of the store's folder while one process checks and replaces the store.
class FolderLock {
 public:
  explicit FolderLock(const std::string& file) {
    const std::size_t slash = file.rfind('/');
    // The slash stays in the folder name, so "/registry.db" gives "/" and not an empty string.
    const std::string folder = slash == std::string::npos ? "." : file.substr(0, slash + 1);
    fd_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ >= 0) {
      // A signal can interrupt the wait, so flock is tried again after EINTR.
      while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }
  ~FolderLock() {
    if (fd_ >= 0) ::close(fd_);  // lets the lock go
  }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

 private:
  int fd_ = -1;
};

// Moves the damaged store and its write-ahead log aside; its shared-memory index is rebuilt by
// whoever opens the kept file.
Result<std::string> KeepAside(const std::string& file) {
  const std::string kept = KeptName(file);
  // The main file moves first: if this fails, nothing has been moved and the caller gets the
  // error.
  if (::rename(file.c_str(), kept.c_str()) != 0) {
    return Error::FromErrno("registry store " + file + ": keeping it as " + kept);
  }
  // ENOENT is normal here, as a store need not have a log. Other failures are only logged, since
  // the main file has already moved.
  if (::rename((file + "-wal").c_str(), (kept + "-wal").c_str()) != 0 && errno != ENOENT) {
    VIDANE_LOG_WARNING("registry", "registry store %s: keeping its log as %s-wal: %s", file.c_str(),
                       kept.c_str(), std::strerror(errno));
  }
  ::unlink((file + "-shm").c_str());
  return kept;
}

}  // namespace

std::string StoreRecovery::Describe(const std::string& file) const {
  return "the registry store " + file + " was damaged (" + reason + "); it was kept as " +
         kept_file + " and a fresh store was started";
}

Result<std::unique_ptr<RegistryStore>> OpenCheckedStore(const std::string& file,
                                                        std::optional<StoreRecovery>* recovery) {
  recovery->reset();
  // Held until Open below has returned, so a process that waited here checks the fresh store and
  // not the damaged one.
  FolderLock lock(file);
  Status sound = RegistryStore::CheckIntegrity(file);
  // Busy or unreadable is no proof of damage, so the file stays where it is.
  if (!sound.ok() && sound.error().code != kRegistryDamaged) return sound.error();
  if (!sound.ok()) {
    auto kept = KeepAside(file);
    if (!kept) return kept.error();
    *recovery = StoreRecovery{*kept, sound.error().message};
    const std::string line = (*recovery)->Describe(file);
    VIDANE_LOG_WARNING("registry", "%s", line.c_str());
    // Appending keeps earlier notices that nobody has taken yet.
    std::ofstream notice(NoticeFile(file), std::ios::app);
    notice << line << '\n';
    // The flush brings out a write error now. It is only logged, because the store has already
    // been set aside and a fresh one can still be opened.
    if (!notice.flush()) {
      VIDANE_LOG_WARNING("registry", "cannot leave the notice %s", NoticeFile(file).c_str());
    }
  }
  return RegistryStore::Open(file);
}

Result<std::unique_ptr<RegistryStore>> OpenCheckedDefaultStore(
    std::optional<StoreRecovery>* recovery) {
  recovery->reset();
  auto file = RegistryStore::DefaultFile();
  if (!file) return file.error();
  return OpenCheckedStore(*file, recovery);
}

std::optional<std::string> TakeStoreRecoveryNotice(const std::string& file) {
  const std::string path = NoticeFile(file);
  std::ifstream in(path);
  if (!in) return std::nullopt;
  // Read before the unlink, which succeeds for only one of several processes and so decides who
  // returns the text.
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Whoever removes the notice tells it.
  if (::unlink(path.c_str()) != 0) return std::nullopt;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace vidane::platform
