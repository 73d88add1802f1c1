/*
 * Keeps a tree of registry keys and their typed values in one SQLite file. Calls on keys and
 * values hold the store's lock while a Connection checks the names, folds their case and runs
 * cached statements, each through a short-lived Use. Opening a file runs Setup, which creates the
 * tables and root rows in one transaction and caches the root ids that later calls start from. A
 * Key given to a caller is a row id with its root and path, so the row may be deleted while the
 * handle lives; calls that take a Key report this as kRegistryKeyDeleted.
 */
#include "platform/registry_store.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "platform/byte_order.h"
#include "platform/state_directory.h"

namespace vidane::platform {
namespace {

// How long SQLite keeps retrying a lock held by another connection before it gives SQLITE_BUSY.
// The store's own lock stays held meanwhile, so other threads using the same store wait too.
constexpr int kBusyTimeoutMs = 5000;
// Stored in the file's user_version, which reads 0 in a new file. Setup creates the tables only
// for 0, so raising this number alone changes nothing in files already written.
constexpr int kSchemaVersion = 1;

// Every name is stored as a BLOB so that names are bytes, compared and ordered with memcmp, and
// never reinterpreted as text. `folded_*` columns hold the ASCII-lower-case form that lookups use.
constexpr const char* kSchema = R"sql(
CREATE TABLE keys(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  root INTEGER NOT NULL,
  parent INTEGER,
  folded_path BLOB NOT NULL,
  name BLOB NOT NULL,
  class BLOB NOT NULL,
  UNIQUE(root, folded_path));
CREATE INDEX keys_by_parent ON keys(parent, folded_path);
CREATE TABLE vals(
  key_id INTEGER NOT NULL REFERENCES keys(id) ON DELETE CASCADE,
  folded_name BLOB NOT NULL,
  name BLOB NOT NULL,
  type INTEGER NOT NULL,
  data BLOB NOT NULL,
  PRIMARY KEY(key_id, folded_name)) WITHOUT ROWID;
)sql";

// Indexes both kStatementSql and Connection::stmts_, so the order here must match the SQL array.
// The ids below kBegin name tables and the ones from kBegin on do not; Setup prepares the two
// groups at different times.
enum StatementId {
  kFindKey,
  kInsertKey,
  kKeyClass,
  kGetValue,
  kSetValue,
  kDeleteValue,
  kListSubkeys,
  kListValues,
  kDeleteTree,
  kBegin,
  kCommit,
  kRollback,
  kStatementCount,
};

// The upsert in kSetValue replaces only type and data, so a value written first as "Port" and
// later as "PORT" keeps the name "Port".
constexpr std::array<const char*, kStatementCount> kStatementSql = {
    "SELECT id FROM keys WHERE root = ?1 AND folded_path = ?2",
    "INSERT INTO keys(root, parent, folded_path, name, class) VALUES(?1, ?2, ?3, ?4, ?5)",
    "SELECT class FROM keys WHERE id = ?1",
    "SELECT type, data FROM vals WHERE key_id = ?1 AND folded_name = ?2",
    "INSERT INTO vals(key_id, folded_name, name, type, data) VALUES(?1, ?2, ?3, ?4, ?5) "
    "ON CONFLICT(key_id, folded_name) DO UPDATE SET type = excluded.type, data = excluded.data",
    "DELETE FROM vals WHERE key_id = ?1 AND folded_name = ?2",
    "SELECT name FROM keys WHERE parent = ?1 ORDER BY folded_path",
    "SELECT name, type, data FROM vals WHERE key_id = ?1 ORDER BY folded_name",
    // A key and its subtree: the key's own path and every path that continues it with a
    // backslash, i.e. the range ["p\", "p]") since ']' follows '\' in byte order.
    "DELETE FROM keys WHERE root = ?1 AND (folded_path = ?2 OR "
    "(folded_path >= ?3 AND folded_path < ?4))",
    "BEGIN IMMEDIATE",
    "COMMIT",
    "ROLLBACK",
};

// One use of a cached statement: binds, steps, and resets it (dropping its bindings and ending
// its read) when the use ends.
class Use {
 public:
  // Uses of the same statement must not overlap, since the end of the inner one would reset the
  // outer one's rows. Column values must be copied out before the use ends.
  explicit Use(sqlite3_stmt* stmt) : stmt_(stmt) {}
  ~Use() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
  Use(const Use&) = delete;
  Use& operator=(const Use&) = delete;

  Use& Int(int index, std::int64_t value) {
    Keep(sqlite3_bind_int64(stmt_, index, value));
    return *this;
  }
  // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so a temporary string may be
  // passed and be gone before Step runs.
  Use& Bytes(int index, const void* data, std::size_t size) {
    // A zero-length blob must not be bound from a null pointer (that would bind NULL).
    Keep(size == 0 ? sqlite3_bind_zeroblob(stmt_, index, 0)
                   : sqlite3_bind_blob64(stmt_, index, data, size, SQLITE_TRANSIENT));
    return *this;
  }
  Use& Bytes(int index, std::string_view text) { return Bytes(index, text.data(), text.size()); }

  // A failed bind is returned in place of running the statement, so callers can chain binds and
  // check one result code.
  int Step() { return bind_rc_ != SQLITE_OK ? bind_rc_ : sqlite3_step(stmt_); }

  std::int64_t ColumnInt(int column) const { return sqlite3_column_int64(stmt_, column); }
  std::string ColumnString(int column) const {
    // SQLite gives a null pointer for a zero-length blob, which must become an empty string and
    // not reach the pointer constructor.
    const void* p = sqlite3_column_blob(stmt_, column);
    int n = sqlite3_column_bytes(stmt_, column);
    return p ? std::string(static_cast<const char*>(p), n) : std::string();
  }
  // Gives the size without copying the data, which lets GetValue refuse a large value first.
  std::size_t ColumnSize(int column) const { return sqlite3_column_bytes(stmt_, column); }
  std::vector<std::uint8_t> ColumnBytes(int column) const {
    const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, column));
    int n = sqlite3_column_bytes(stmt_, column);
    return p ? std::vector<std::uint8_t>(p, p + n) : std::vector<std::uint8_t>();
  }

 private:
  // Keeps the first failure; a later bind that succeeds must not hide it.
  void Keep(int rc) {
    if (bind_rc_ == SQLITE_OK) bind_rc_ = rc;
  }

  sqlite3_stmt* stmt_;
  int bind_rc_ = SQLITE_OK;
};

// Builds the name used in messages: kUsers with "a\b" gives "HKEY_USERS\a\b", and an empty path
// gives the root name alone.
std::string KeyLabel(RegistryRoot root, std::string_view path) {
  std::string label(RegistryRootName(root));
  if (!path.empty()) {
    label += '\\';
    label += path;
  }
  return label;
}

std::string KeyLabel(const RegistryStore::Key& key) { return KeyLabel(key.root, key.path); }

// Brings a path to the form stored in the table. Left as "Software\", it would never match the row
// for "Software". Callers split the path first, which refuses a doubled backslash, so removing one
// is enough.
std::string_view WithoutTrailingBackslash(std::string_view path) {
  if (!path.empty() && path.back() == '\\') path.remove_suffix(1);
  return path;
}

}  // namespace

// The connection and its cached statements. Not thread-safe: RegistryStore serialises calls.
class RegistryStore::Connection {
 public:
  static Result<std::unique_ptr<Connection>> Open(const std::string& file);

  explicit Connection(std::string file) : file_(std::move(file)) {}
  // Statements go before the connection they belong to. Entries that Setup never reached are still
  // null, which sqlite3_finalize and sqlite3_close_v2 accept, so a half-opened connection can be
  // destroyed too.
  ~Connection() {
    for (sqlite3_stmt* stmt : stmts_) sqlite3_finalize(stmt);
    sqlite3_close_v2(db_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Result<CreatedKey> CreateKey(RegistryRoot root, std::string_view path,
                               std::string_view class_name);
  Result<Key> OpenKey(RegistryRoot root, std::string_view path);
  Result<std::string> KeyClass(const Key& key);
  Status DeleteKeyTree(RegistryRoot root, std::string_view path);
  Result<std::vector<std::string>> ListSubkeys(const Key& key);
  Status SetValue(const Key& key, std::string_view name, RegistryType type,
                  std::span<const std::uint8_t> data);
  Result<RegistryValue> GetValue(const Key& key, std::string_view name, std::size_t buffer_size);
  Status DeleteValue(const Key& key, std::string_view name);
  Result<std::vector<RegistryValue>> ListValues(const Key& key);

 private:
  // Rolls back a BEGIN IMMEDIATE transaction unless it was committed.
  class Transaction {
   public:
    // Does not start anything yet; the caller must call Begin and check it.
    explicit Transaction(Connection& c) : c_(c) {}
    // Any return between Begin and a successful Commit lands here, so callers need no cleanup of
    // their own on error paths. The rollback's own result is ignored.
    ~Transaction() {
      if (open_) Use(c_.stmts_[kRollback]).Step();
    }
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

    // BEGIN IMMEDIATE takes the write lock at once, so what is read afterwards cannot be changed
    // by another process before the commit.
    Status Begin() {
      int rc = Use(c_.stmts_[kBegin]).Step();
      if (rc != SQLITE_DONE) return c_.DbError("begin transaction", rc);
      open_ = true;
      return Status::Ok();
    }
    // When the commit fails, for instance because the file is busy, open_ stays true and the
    // destructor rolls back.
    Status Commit() {
      int rc = Use(c_.stmts_[kCommit]).Step();
      if (rc != SQLITE_DONE) return c_.DbError("commit", rc);
      open_ = false;
      return Status::Ok();
    }

   private:
    Connection& c_;
    bool open_ = false;
  };

  Status Setup();
  Status Exec(const char* sql, const char* what);
  // Runs a PRAGMA and gives its first result column as text.
  Result<std::string> Pragma(const char* sql, const char* what);
  // Prepares the cached statements [first, end).
  Status Prepare(int first, int end);

  // Turns a SQLite result into an errno-style or registry code plus a message. It reads the
  // connection's latest error, so it must be called before another SQLite call replaces that.
  Error DbError(std::string_view what, int rc) const {
    int code = EIO;
    // Extended codes carry the primary code in the low byte: SQLITE_CONSTRAINT_FOREIGNKEY is 787,
    // and 787 & 0xff is 19, SQLITE_CONSTRAINT.
    int primary = rc & 0xff;
    if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED) code = EBUSY;
    // Compared with the full code, because the primary one would also match a broken UNIQUE or NOT
    // NULL rule. The one foreign key in the schema is from a value to its key, so a failure means
    // that the key is gone.
    if (rc == SQLITE_CONSTRAINT_FOREIGNKEY) code = kRegistryKeyDeleted;
    std::string message = "registry store " + file_ + ": " + std::string(what) + ": ";
    // The handle can be null when opening fails for lack of memory; then only the code's general
    // text is available.
    message += db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    int err = db_ ? sqlite3_system_errno(db_) : 0;
    if (err != 0 && (primary == SQLITE_CANTOPEN || primary == SQLITE_IOERR)) {
      message += std::string(" (") + std::strerror(err) + ")";
      if (primary == SQLITE_CANTOPEN) code = err;  // ENOENT, ENOTDIR, EACCES: the real cause
    }
    return Error{code, std::move(message)};
  }

  // The id of the key at `folded_path` below `root`: 0 when missing.
  Result<std::int64_t> FindKey(RegistryRoot root, std::string_view folded_path) {
    // Expects a path that is already folded and has no trailing backslash. Since 0 means missing,
    // callers must tell three outcomes apart: an error, 0 and an id.
    Use q(stmts_[kFindKey]);
    q.Int(1, static_cast<int>(root)).Bytes(2, folded_path);
    int rc = q.Step();
    if (rc == SQLITE_ROW) return q.ColumnInt(0);
    if (rc == SQLITE_DONE) return std::int64_t{0};
    return DbError("look up key " + KeyLabel(root, folded_path), rc);
  }

  // The error for a name that was not found under `key`: the key itself may be gone.
  Error MissingUnder(const Key& key, std::string what) {
    // Run only after a lookup came back empty, so the usual successful call pays for one query and
    // not two.
    auto cls = KeyClass(key);
    if (!cls) return cls.error();
    return Error{kRegistryValueNotFound, KeyLabel(key) + ": " + what + " not found"};
  }

  // Valid only once Setup has filled the ids.
  std::int64_t RootId(RegistryRoot root) const { return root_ids_[static_cast<int>(root)]; }

  std::string file_;
  sqlite3* db_ = nullptr;
  std::array<sqlite3_stmt*, kStatementCount> stmts_{};
  // Indexed by the enum's number, which works because the roots are numbered 0 to 4 without a gap.
  std::array<std::int64_t, kAllRegistryRoots.size()> root_ids_{};
};

// Returns a connection that is ready for use or an error. The object owns the handle from the
// start, so each early return closes what was opened.
Result<std::unique_ptr<RegistryStore::Connection>> RegistryStore::Connection::Open(
    const std::string& file) {
  auto c = std::make_unique<Connection>(file);
  // No SQLite mutex: the store's own lock serialises every use of the connection.
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  int rc = sqlite3_open_v2(file.c_str(), &c->db_, flags, nullptr);
  // SQLite usually hands out a handle even when opening fails, and DbError takes the message from
  // it.
  if (rc != SQLITE_OK) return c->DbError("open", rc);
  // Must come before any statement runs: without it a foreign key failure would arrive as plain
  // SQLITE_CONSTRAINT and not be recognised as a deleted key.
  sqlite3_extended_result_codes(c->db_, 1);
  sqlite3_busy_timeout(c->db_, kBusyTimeoutMs);
  // SQLite quietly falls back to read-only when the file cannot be written.
  if (sqlite3_db_readonly(c->db_, "main") != 0) {
    return Error{EACCES, "registry store " + file + ": the file is not writable"};
  }
  if (Status s = c->Setup(); !s) return s.error();
  return c;
}

Status RegistryStore::Connection::Exec(const char* sql, const char* what) {
  int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return DbError(what, rc);
  return Status::Ok();
}

Result<std::string> RegistryStore::Connection::Pragma(const char* sql, const char* what) {
  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql, -1, &raw, nullptr);
  if (rc != SQLITE_OK) return DbError(what, rc);
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> stmt(raw, sqlite3_finalize);
  rc = sqlite3_step(raw);
  if (rc != SQLITE_ROW) return DbError(what, rc);
  const unsigned char* text = sqlite3_column_text(raw, 0);
  return text ? std::string(reinterpret_cast<const char*>(text)) : std::string();
}

// Statements prepared before a failure stay in stmts_ for the destructor to finalize. The
// persistent flag tells SQLite that they will be kept for long.
Status RegistryStore::Connection::Prepare(int first, int end) {
  for (int i = first; i < end; ++i) {
    int rc = sqlite3_prepare_v3(db_, kStatementSql[i], -1, SQLITE_PREPARE_PERSISTENT, &stmts_[i],
                                nullptr);
    if (rc != SQLITE_OK) return DbError("prepare", rc);
  }
  return Status::Ok();
}

// Order matters: the journal mode and foreign key settings have to be made outside a transaction,
// and the tables must exist before the statements that name them are prepared.
Status RegistryStore::Connection::Setup() {
  // WAL lets readers go on while one process writes; NORMAL durability in WAL mode syncs at
  // checkpoints only, which keeps a write well under a millisecond and never corrupts the file.
  auto mode = Pragma("PRAGMA journal_mode=WAL", "set journal mode");
  if (!mode) return mode.error();
  // When the mode cannot be changed, SQLite answers with the mode still in force instead of an
  // error, so the answer has to be compared.
  if (*mode != "wal") {
    return Error{EIO, "registry store " + file_ + ": cannot use write-ahead logging"};
  }
  // Foreign keys are a setting of each connection and not of the file. Without it, deleting a key
  // would leave its values behind and SetValue would accept a deleted key.
  if (Status s = Exec("PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON", "set options"); !s) {
    return s;
  }
  // The transaction statements first: the others name tables that may not exist yet.
  if (Status s = Prepare(kBegin, kStatementCount); !s) return s;

  // Covers everything from the version check to the root rows. If two processes open a new file
  // together, the second waits for the lock and then reads version 1, so the tables are not
  // created twice.
  Transaction tx(*this);
  if (Status s = tx.Begin(); !s) return s;
  auto version_text = Pragma("PRAGMA user_version", "read format version");
  if (!version_text) return version_text.error();
  const int version = std::atoi(version_text->c_str());
  // Refused before anything is written, so a file of a newer format is left with its contents as
  // they were.
  if (version > kSchemaVersion) {
    return Error{EIO, "registry store " + file_ + ": format version " + std::to_string(version) +
                          " is newer than this program's " + std::to_string(kSchemaVersion)};
  }
  if (version == 0) {
    if (Status s = Exec(kSchema, "create tables"); !s) return s;
    const std::string set_version = "PRAGMA user_version=" + std::to_string(kSchemaVersion);
    if (Status s = Exec(set_version.c_str(), "write format version"); !s) return s;
  }
  if (Status s = Prepare(0, kBegin); !s) return s;
  // The root keys are ordinary rows without a parent, so that they hold values like any key.
  for (RegistryRoot root : kAllRegistryRoots) {
    // The empty path is the root's own folded_path, so this lookup finds it like any other key.
    auto id = FindKey(root, "");
    if (!id) return id.error();
    if (*id == 0) {
      Use q(stmts_[kInsertKey]);
      // Parameter 2, the parent, stays unbound and is therefore NULL. Path and class are bound as
      // empty blobs, because their columns are NOT NULL.
      q.Int(1, static_cast<int>(root)).Bytes(4, RegistryRootName(root)).Bytes(3, "").Bytes(5, "");
      int rc = q.Step();
      if (rc != SQLITE_DONE) return DbError("create root key", rc);
      *id = sqlite3_last_insert_rowid(db_);
    }
    // Filled on every open, whether the row was just added or already there.
    root_ids_[static_cast<int>(root)] = *id;
  }
  return tx.Commit();
}

// Finds the key or creates it with all its missing ancestors. The flag in the result is true only
// when this call inserted the last key of the path.
Result<RegistryStore::CreatedKey> RegistryStore::Connection::CreateKey(
    RegistryRoot root, std::string_view path, std::string_view class_name) {
  auto names = SplitRegistryKeyPath(path);
  if (!names) return names.error();
  // Must follow the split, which has checked the whole path. The views in names still point into
  // the caller's bytes and stay valid.
  path = WithoutTrailingBackslash(path);
  Key key{RootId(root), root, std::string(path)};
  // An empty path means the root, which always exists after Setup.
  if (names->empty()) return CreatedKey{std::move(key), false};

  // Opening an existing key, the usual case, needs no write transaction.
  std::string folded = FoldRegistryName(path);
  auto found = FindKey(root, folded);
  if (!found) return found.error();
  if (*found != 0) {
    key.id = *found;
    return CreatedKey{std::move(key), false};
  }

  // Another process may create or delete parts of the path after the lookup above, so the walk
  // below checks each level again under the write lock.
  Transaction tx(*this);
  if (Status s = tx.Begin(); !s) return s.error();
  std::int64_t parent = RootId(root);
  bool created = false;
  std::size_t prefix_end = 0;
  for (std::string_view name : *names) {
    // Folding keeps lengths, so offsets counted from the names fit the folded path. For "A\bc" the
    // end moves from 0 to 1, prefix "a", then to 1 + 1 + 2 = 4, prefix "a\bc".
    prefix_end += (prefix_end == 0 ? 0 : 1) + name.size();
    std::string_view prefix = std::string_view(folded).substr(0, prefix_end);
    auto id = FindKey(root, prefix);
    if (!id) return id.error();
    // Overwritten at each level, so after the loop it speaks for the last name alone. It ends as
    // false if another process created the whole path just before the transaction began.
    created = *id == 0;
    if (created) {
      Use q(stmts_[kInsertKey]);
      // The folded prefix is what lookups use; the name keeps the caller's letter case for
      // listings. The class goes to every key inserted here, ancestors included, while keys
      // already present keep theirs.
      q.Int(1, static_cast<int>(root)).Int(2, parent).Bytes(3, prefix).Bytes(4, name);
      q.Bytes(5, class_name);
      int rc = q.Step();
      if (rc != SQLITE_DONE) return DbError("create key " + KeyLabel(root, path), rc);
      *id = sqlite3_last_insert_rowid(db_);
    }
    // The next level hangs below this row, whether it was found or inserted.
    parent = *id;
  }
  if (Status s = tx.Commit(); !s) return s.error();
  key.id = parent;
  return CreatedKey{std::move(key), created};
}

// Each row holds its full folded path, so a single lookup finds a key at any depth without walking
// its ancestors.
Result<RegistryStore::Key> RegistryStore::Connection::OpenKey(RegistryRoot root,
                                                              std::string_view path) {
  auto names = SplitRegistryKeyPath(path);
  if (!names) return names.error();
  path = WithoutTrailingBackslash(path);
  Key key{RootId(root), root, std::string(path)};
  if (names->empty()) return key;
  auto found = FindKey(root, FoldRegistryName(path));
  if (!found) return found.error();
  if (*found == 0) return Error{kRegistryKeyNotFound, KeyLabel(key) + ": key not found"};
  key.id = *found;
  return key;
}

// Also serves as the check that a key still exists. Ids are AUTOINCREMENT and so are not reused:
// after a key is deleted and created again at the same path, an old handle still gets
// kRegistryKeyDeleted.
Result<std::string> RegistryStore::Connection::KeyClass(const Key& key) {
  Use q(stmts_[kKeyClass]);
  q.Int(1, key.id);
  int rc = q.Step();
  if (rc == SQLITE_ROW) return q.ColumnString(0);
  if (rc == SQLITE_DONE) return Error{kRegistryKeyDeleted, KeyLabel(key) + ": key was deleted"};
  return DbError("read key " + KeyLabel(key), rc);
}

Status RegistryStore::Connection::DeleteKeyTree(RegistryRoot root, std::string_view path) {
  auto names = SplitRegistryKeyPath(path);
  if (!names) return names.error();
  path = WithoutTrailingBackslash(path);
  // The root ids are cached for the life of the connection, so those rows must stay.
  if (names->empty()) return Error{EINVAL, KeyLabel(root, path) + ": a root key cannot be deleted"};
  std::string folded = FoldRegistryName(path);
  // One statement: atomic on its own; the values go with their keys (ON DELETE CASCADE).
  Use q(stmts_[kDeleteTree]);
  // For "x\a" the range runs from "x\a\" up to but not including "x\a]". It takes "x\a\b" but
  // leaves the sibling "x\ab", as 'b' sorts after ']', and "x\a b", as a space sorts before the
  // backslash.
  q.Int(1, static_cast<int>(root)).Bytes(2, folded).Bytes(3, folded + '\\').Bytes(4, folded + ']');
  int rc = q.Step();
  if (rc != SQLITE_DONE) return DbError("delete key " + KeyLabel(root, path), rc);
  // Counts the key rows deleted by the statement itself; values removed by the cascade are not
  // included.
  if (sqlite3_changes(db_) == 0) {
    return Error{kRegistryKeyNotFound, KeyLabel(root, path) + ": key not found"};
  }
  return Status::Ok();
}

Result<std::vector<std::string>> RegistryStore::Connection::ListSubkeys(const Key& key) {
  // An empty result would look the same for a deleted key and for one without subkeys, so
  // existence is checked first.
  if (auto cls = KeyClass(key); !cls) return cls.error();
  Use q(stmts_[kListSubkeys]);
  q.Int(1, key.id);
  std::vector<std::string> names;
  int rc;
  while ((rc = q.Step()) == SQLITE_ROW) names.push_back(q.ColumnString(0));
  if (rc != SQLITE_DONE) return DbError("list subkeys of " + KeyLabel(key), rc);
  return names;
}

// Inserts the value or replaces the one with the same folded name. There is no separate check that
// the key exists, since the foreign key makes the write itself fail for a deleted one.
Status RegistryStore::Connection::SetValue(const Key& key, std::string_view name, RegistryType type,
                                           std::span<const std::uint8_t> data) {
  if (Status s = CheckRegistryValueName(name); !s) return s;
  Use q(stmts_[kSetValue]);
  q.Int(1, key.id).Bytes(2, FoldRegistryName(name)).Bytes(3, name);
  // Going through an unsigned 32-bit number keeps a type above 0x7FFFFFFF positive in the column.
  q.Int(4, static_cast<std::uint32_t>(type)).Bytes(5, data.data(), data.size());
  int rc = q.Step();
  if (rc == SQLITE_CONSTRAINT_FOREIGNKEY) {
    return Error{kRegistryKeyDeleted, KeyLabel(key) + ": key was deleted"};
  }
  if (rc != SQLITE_DONE) return DbError("write value of " + KeyLabel(key), rc);
  return Status::Ok();
}

// Fills only type and data in the result; the name is left as the default, since the caller
// already has it.
Result<RegistryValue> RegistryStore::Connection::GetValue(const Key& key, std::string_view name,
                                                          std::size_t buffer_size) {
  if (Status s = CheckRegistryValueName(name); !s) return s.error();
  RegistryValue value;
  {
    Use q(stmts_[kGetValue]);
    q.Int(1, key.id).Bytes(2, FoldRegistryName(name));
    int rc = q.Step();
    if (rc == SQLITE_ROW) {
      std::size_t size = q.ColumnSize(1);
      // Compared before the data is copied, and refused rather than cut short. A size equal to
      // buffer_size passes; the message gives the real size.
      if (size > buffer_size) {
        return Error{kRegistryMoreData, KeyLabel(key) + ": value \"" + std::string(name) +
                                            "\" holds " + std::to_string(size) +
                                            " bytes, more than the " + std::to_string(buffer_size) +
                                            " asked for"};
      }
      value.type = static_cast<RegistryType>(static_cast<std::uint32_t>(q.ColumnInt(0)));
      value.data = q.ColumnBytes(1);
      return value;
    }
    if (rc != SQLITE_DONE) return DbError("read value of " + KeyLabel(key), rc);
  }
  // Outside the block, so the value query has ended before the key is looked up.
  return MissingUnder(key, "value \"" + std::string(name) + "\"");
}

// Deleting a name that is not there is an error, either kRegistryValueNotFound or
// kRegistryKeyDeleted.
Status RegistryStore::Connection::DeleteValue(const Key& key, std::string_view name) {
  if (Status s = CheckRegistryValueName(name); !s) return s;
  {
    Use q(stmts_[kDeleteValue]);
    q.Int(1, key.id).Bytes(2, FoldRegistryName(name));
    int rc = q.Step();
    if (rc != SQLITE_DONE) return DbError("delete value of " + KeyLabel(key), rc);
    // SQLite reports SQLITE_DONE whether or not a row matched, so the change count decides.
    if (sqlite3_changes(db_) > 0) return Status::Ok();
  }
  return MissingUnder(key, "value \"" + std::string(name) + "\"");
}

// Returns every value with its data and without a size limit, ordered by folded name. A failure
// midway gives an error and no partial list.
Result<std::vector<RegistryValue>> RegistryStore::Connection::ListValues(const Key& key) {
  if (auto cls = KeyClass(key); !cls) return cls.error();
  Use q(stmts_[kListValues]);
  q.Int(1, key.id);
  std::vector<RegistryValue> values;
  int rc;
  while ((rc = q.Step()) == SQLITE_ROW) {
    values.push_back(RegistryValue{
        q.ColumnString(0), static_cast<RegistryType>(static_cast<std::uint32_t>(q.ColumnInt(1))),
        q.ColumnBytes(2)});
  }
  if (rc != SQLITE_DONE) return DbError("list values of " + KeyLabel(key), rc);
  return values;
}

// ---------------------------------------------------------------------------------------------

RegistryStore::RegistryStore(Token, std::string file, std::unique_ptr<Connection> connection)
    : file_(std::move(file)), db_(std::move(connection)) {}

// Defined here because destroying db_ needs the complete Connection type, which exists only in
// this source.
RegistryStore::~RegistryStore() = default;

Result<std::unique_ptr<RegistryStore>> RegistryStore::Open(const std::string& file) {
  auto connection = Connection::Open(file);
  if (!connection) return connection.error();
  return std::make_unique<RegistryStore>(Token(), file, std::move(*connection));
}

Result<std::string> RegistryStore::DefaultFile() {
  auto dir = StateDirectory();
  if (!dir) return dir.error();
  return *dir + "/registry.db";
}

// Looks for damage through a connection of its own, without opening a store. A clean result means
// no damage was found; it does not promise that Open will succeed.
Status RegistryStore::CheckIntegrity(const std::string& file) {
  struct stat st {};
  if (stat(file.c_str(), &st) != 0) {
    // Nothing to check yet: Open creates the file. The open below leaves out SQLITE_OPEN_CREATE,
    // so the check itself never makes one.
    if (errno == ENOENT) return Status::Ok();
    return Error::FromErrno("registry store " + file);
  }
  sqlite3* raw = nullptr;
  int rc =
      sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  // Takes ownership before the result is looked at, because a failed open can still leave a handle
  // to close.
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> db(raw, sqlite3_close_v2);
  if (rc != SQLITE_OK) {
    return Error{EIO, "registry store " + file +
                          ": open: " + (raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc))};
  }
  sqlite3_extended_result_codes(raw, 1);
  sqlite3_busy_timeout(raw, kBusyTimeoutMs);
  auto damaged = [&](const std::string& why) {
    return Error{kRegistryDamaged, "registry store " + file + " is damaged: " + why};
  };
  // The first column of the first row of `sql`; a damage error when SQLite finds the file is not
  // a database or is corrupt, another error for anything else.
  auto first = [&](const char* sql) -> Result<std::string> {
    sqlite3_stmt* stmt_raw = nullptr;
    int step = sqlite3_prepare_v2(raw, sql, -1, &stmt_raw, nullptr);
    std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> stmt(stmt_raw, sqlite3_finalize);
    // SQLite reads the file only when a statement needs it, so a file that is not a database
    // usually shows up here and not at the open.
    if (step == SQLITE_OK) step = sqlite3_step(stmt_raw);
    if (step == SQLITE_ROW) {
      const unsigned char* text = sqlite3_column_text(stmt_raw, 0);
      return text ? std::string(reinterpret_cast<const char*>(text)) : std::string();
    }
    const int primary = step & 0xff;
    // Only these two codes speak of the file's contents. A busy or unreadable file must not be
    // reported as damaged.
    if (primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT) return damaged(sqlite3_errmsg(raw));
    return Error{primary == SQLITE_BUSY ? EBUSY : EIO,
                 "registry store " + file + ": check: " + sqlite3_errmsg(raw)};
  };
  auto check = first("PRAGMA integrity_check");
  if (!check) return check.error();
  // A sound file gives the single row "ok"; otherwise the first row describes a problem and
  // becomes the reason.
  if (*check != "ok") return damaged(*check);
  auto version = first("PRAGMA user_version");
  if (!version) return version.error();
  // Version 0 means that the tables were not created yet, and another version may have a different
  // layout, so the table check applies to the current format only.
  if (std::atoi(version->c_str()) != kSchemaVersion) return Status::Ok();
  auto tables =
      first("SELECT count(*) FROM sqlite_schema WHERE type = 'table' AND name IN ('keys', 'vals')");
  if (!tables) return tables.error();
  if (*tables != "2") return damaged("its tables are missing");
  return Status::Ok();
}

Result<std::unique_ptr<RegistryStore>> RegistryStore::OpenDefault() {
  auto file = DefaultFile();
  if (!file) return file.error();
  return Open(*file);
}

Result<RegistryStore::CreatedKey> RegistryStore::CreateKey(RegistryRoot root, std::string_view path,
                                                           std::string_view class_name) {
  // Held until the Connection has returned, error message included, because the connection was
  // opened without SQLite's own mutex.
  LockHolder hold(mu_);
  return db_->CreateKey(root, path, class_name);
}

Result<RegistryStore::Key> RegistryStore::OpenKey(RegistryRoot root, std::string_view path) {
  LockHolder hold(mu_);
  return db_->OpenKey(root, path);
}

Result<std::string> RegistryStore::KeyClass(const Key& key) {
  LockHolder hold(mu_);
  return db_->KeyClass(key);
}

Status RegistryStore::DeleteKeyTree(RegistryRoot root, std::string_view path) {
  LockHolder hold(mu_);
  return db_->DeleteKeyTree(root, path);
}

Result<std::vector<std::string>> RegistryStore::ListSubkeys(const Key& key) {
  LockHolder hold(mu_);
  return db_->ListSubkeys(key);
}

Status RegistryStore::SetValue(const Key& key, std::string_view name, RegistryType type,
                               std::span<const std::uint8_t> data) {
  LockHolder hold(mu_);
  return db_->SetValue(key, name, type, data);
}

// Takes no lock itself, as SetValue does; the same holds for the other typed helpers below.
Status RegistryStore::SetDword(const Key& key, std::string_view name, std::uint32_t value) {
  std::array<std::uint8_t, 4> bytes;
  PutU32(bytes.data(), value);
  return SetValue(key, name, RegistryType::kDword, bytes);
}

Status RegistryStore::SetBinary(const Key& key, std::string_view name,
                                std::span<const std::uint8_t> data) {
  return SetValue(key, name, RegistryType::kBinary, data);
}

Status RegistryStore::SetString(const Key& key, std::string_view name, std::string_view text) {
  std::vector<std::uint8_t> bytes(text.begin(), text.end());
  // The terminating NUL is part of the stored data: "ab" is kept as three bytes, 61 62 00 in hex.
  bytes.push_back(0);
  return SetValue(key, name, RegistryType::kString, bytes);
}

Result<RegistryValue> RegistryStore::GetValue(const Key& key, std::string_view name,
                                              std::size_t buffer_size) {
  LockHolder hold(mu_);
  return db_->GetValue(key, name, buffer_size);
}

// The stored type is not checked, only the size: more than four bytes gives kRegistryMoreData.
Result<std::uint32_t> RegistryStore::GetDword(const Key& key, std::string_view name) {
  auto value = GetValue(key, name, 4);
  if (!value) return value.error();
  // A shorter value reads as if its missing high bytes were zero.
  std::array<std::uint8_t, 4> bytes{};
  // Copies at most what is there: a single byte 05 becomes 05 00 00 00 before decoding, and an
  // empty value reads as 0.
  std::copy_n(value->data.begin(), std::min<std::size_t>(value->data.size(), 4), bytes.begin());
  return GetU32(bytes.data());
}

// The limit applies to the stored bytes, so a string written by SetString needs room for its NUL:
// "ab" takes a buffer_size of at least 3.
Result<std::string> RegistryStore::GetString(const Key& key, std::string_view name,
                                             std::size_t buffer_size) {
  auto value = GetValue(key, name, buffer_size);
  if (!value) return value.error();
  std::string text(value->data.begin(), value->data.end());
  // Ends the text at the first NUL, dropping the one SetString added and anything after it. Data
  // without a NUL is returned whole.
  if (std::size_t nul = text.find('\0'); nul != std::string::npos) text.resize(nul);
  return text;
}

Status RegistryStore::DeleteValue(const Key& key, std::string_view name) {
  LockHolder hold(mu_);
  return db_->DeleteValue(key, name);
}

Result<std::vector<RegistryValue>> RegistryStore::ListValues(const Key& key) {
  LockHolder hold(mu_);
  return db_->ListValues(key);
}

}  // namespace vidane::platform
