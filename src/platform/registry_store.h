// The registry store: a tree of keys below five roots, each key holding typed values, kept in one
// SQLite database file so that settings outlive the process and are shared by every process of
// the user.
//
// Semantics:
// - Keys are addressed by a root and a backslash-separated path (registry_key_path.h). Key and
//   value names compare without regard to ASCII case and keep the case they were created with.
// - CreateKey creates every missing key on the path (each with the given class string) or opens
//   the existing one; OpenKey only opens. A Key is a plain reference (no handle to close); a key
//   deleted after it was opened reports kRegistryKeyDeleted from then on.
// - Values are typed byte strings. The empty name is the key's default value. REG_SZ values are
//   stored with their terminating NUL, as the clients of the store expect: a 259-character string
//   takes 260 bytes.
// - Reads take the caller's buffer size: a stored value larger than that is kRegistryMoreData,
//   distinct from a missing value (kRegistryValueNotFound) and a missing key
//   (kRegistryKeyNotFound).
// - Enumeration is ordered by the case-folded name.
// - The five roots are separate trees: HKEY_CLASSES_ROOT is not a view of the other two, and since
//   the database belongs to the user, HKEY_LOCAL_MACHINE is per-user too.
//
// Concurrency: any thread may call any method; one store object owns one database connection and
// serialises its calls on an internal lock. Several processes (and several store objects) may use
// the same file at once: the database runs in WAL mode with a 5 s busy time-out, and every change
// of more than one row runs in one BEGIN IMMEDIATE transaction. A store must not be used across
// fork(): the child opens its own.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/lock.h"
#include "platform/registry_key_path.h"
#include "platform/result.h"
#include "platform/thread_annotations.h"

namespace vidane::platform {

// Value types. Any 32-bit number is stored as given; these are the ones with helpers.
enum class RegistryType : std::uint32_t {
  kString = 1,  // REG_SZ: bytes and a terminating NUL
  kBinary = 3,  // REG_BINARY
  kDword = 4,   // REG_DWORD: 4 bytes, little-endian
};

// Error::code values with a registry meaning (other failures carry EINVAL, EBUSY or EIO).
inline constexpr int kRegistryKeyNotFound = ENOENT;
inline constexpr int kRegistryValueNotFound = ENODATA;
inline constexpr int kRegistryMoreData = EOVERFLOW;  // stored value larger than the buffer
inline constexpr int kRegistryKeyDeleted = EIDRM;    // the key was deleted after it was opened
inline constexpr int kRegistryDamaged = EBADMSG;     // the file is not a sound registry database

struct RegistryValue {
  std::string name;  // as stored (only filled by ListValues)
  RegistryType type = RegistryType::kBinary;
  std::vector<std::uint8_t> data;
};

class RegistryStore {
 public:
  struct Key {
    std::int64_t id = 0;  // row id in the store; never reused
    RegistryRoot root = RegistryRoot::kCurrentUser;
    std::string path;  // as the caller gave it, without a trailing backslash
  };

  struct CreatedKey {
    Key key;
    bool created = false;  // false: the key already existed
  };

  // Opens (creating when missing) the database file at `file`; its directory must exist. A
  // missing directory, an unwritable file or directory, or a file that is not a registry
  // database is an Error here.
  static Result<std::unique_ptr<RegistryStore>> Open(const std::string& file);

  // The user's store: $VIDANE_HOME/registry.db when VIDANE_HOME is set, else
  // ${XDG_CONFIG_HOME:-$HOME/.config}/vidane/registry.db; the directory is created (mode 0700)
  // when missing.
  static Result<std::unique_ptr<RegistryStore>> OpenDefault();
  static Result<std::string> DefaultFile();

  // SQLite's integrity check of the database at `file`, and the presence of the store's tables:
  // an Error with kRegistryDamaged when the file is not a database, fails the check or lacks the
  // tables its format version has; other Errors when it cannot be looked at (busy, unreadable);
  // Ok for a sound store, a missing file and a store of a newer format. Opens the file, never
  // creates or changes it.
  static Status CheckIntegrity(const std::string& file);

  class Connection;  // the database connection and its prepared statements
  class Token {      // lets only Open construct a store, through std::make_unique
    friend class RegistryStore;
    Token() = default;
  };
  RegistryStore(Token, std::string file, std::unique_ptr<Connection> connection);
  ~RegistryStore();
  RegistryStore(const RegistryStore&) = delete;
  RegistryStore& operator=(const RegistryStore&) = delete;

  const std::string& file() const { return file_; }

  // Keys.
  Result<CreatedKey> CreateKey(RegistryRoot root, std::string_view path,
                               std::string_view class_name = {}) EXCLUDES(mu_);
  Result<Key> OpenKey(RegistryRoot root, std::string_view path) EXCLUDES(mu_);
  Result<std::string> KeyClass(const Key& key) EXCLUDES(mu_);
  // Deletes the key, all its subkeys and their values. The root keys themselves cannot be deleted.
  Status DeleteKeyTree(RegistryRoot root, std::string_view path) EXCLUDES(mu_);
  // Names of the direct subkeys, in case-folded order.
  Result<std::vector<std::string>> ListSubkeys(const Key& key) EXCLUDES(mu_);

  // Values.
  Status SetValue(const Key& key, std::string_view name, RegistryType type,
                  std::span<const std::uint8_t> data) EXCLUDES(mu_);
  Status SetDword(const Key& key, std::string_view name, std::uint32_t value);
  Status SetBinary(const Key& key, std::string_view name, std::span<const std::uint8_t> data);
  Status SetString(const Key& key, std::string_view name, std::string_view text);

  // Reads a value of at most `buffer_size` bytes (kRegistryMoreData when larger).
  Result<RegistryValue> GetValue(const Key& key, std::string_view name,
                                 std::size_t buffer_size = std::numeric_limits<std::size_t>::max())
      EXCLUDES(mu_);
  // Reads with a 4-byte buffer, whatever the stored type; shorter data is zero-extended.
  Result<std::uint32_t> GetDword(const Key& key, std::string_view name);
  // Reads with a buffer of `buffer_size` bytes (the terminator included) and gives the bytes up
  // to the first NUL.
  Result<std::string> GetString(const Key& key, std::string_view name, std::size_t buffer_size);

  Status DeleteValue(const Key& key, std::string_view name) EXCLUDES(mu_);
  // All values of the key, in case-folded name order.
  Result<std::vector<RegistryValue>> ListValues(const Key& key) EXCLUDES(mu_);

 private:
  const std::string file_;
  Lock mu_;
  const std::unique_ptr<Connection> db_ PT_GUARDED_BY(mu_);
};

}  // namespace vidane::platform
