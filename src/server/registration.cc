/*
 * Enters the server in the classes root of the registry and takes it out again. Script turns the
 * module path into an ordered list of keys, which RegisterServer writes one by one;
 * UnregisterServer deletes the trees listed by RemovedTrees. Both stop at the first error and undo
 * nothing. The two lists are separate, so a new key outside the trees already listed must be added
 * to both if unregistering is to remove it.
 */
#include "server/registration.h"

#include <unistd.h>

#include <climits>
#include <string_view>
#include <vector>

namespace vidane::server {

namespace {

using platform::RegistryRoot;
using platform::RegistryStore;

constexpr RegistryRoot kRoot = RegistryRoot::kClassesRoot;

// One key of a registration script: its default value and named string values. Keys marked
// `keep` are shared parents, created when missing and never removed; `force_remove` keys are
// deleted with their subkeys before they are written.
struct ScriptKey {
  // Relative to kRoot, with backslashes between the levels.
  std::string path;
  std::string default_value;  // empty: none
  std::vector<std::pair<std::string, std::string>> values;
  bool keep = false;
  bool force_remove = false;
};

std::string Join(std::string_view a, std::string_view b) {
  std::string s(a);
  s += '\\';
  s += b;
  return s;
}

// "/opt/vidane/server" gives "/opt/vidane"; a bare "server" has no slash and gives the current
// directory ".".
std::string DirectoryOf(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

// The scripts in the order they run: application, class, type library.
std::vector<ScriptKey> Script(const std::string& module_path) {
  const std::string clsid_key = Join("CLSID", kClsidVidaneCtrl);
  const std::string typelib_key = Join("TypeLib", kLibidVidaneSLib);
  const std::string interface_key = Join("Interface", kIidIVidaneCtrl);
  // The order matters for the class key: it is deleted with its subkeys before it is written, so
  // its subkeys must come after it or they would be lost. LocalServer32 holds a command line, so
  // the path is quoted there to keep blanks in it from splitting it; the type library entry takes
  // the bare path.
  return {
      // Application.
      {"AppID", "", {}, true, false},
      {Join("AppID", kAppIdVidaneS), "VidaneS", {}, false, false},
      {Join("AppID", "VidaneS.EXE"), "", {{"AppID", kAppIdVidaneS}}, false, false},
      // Class and ProgIDs.
      {kProgIdVersioned, "VidaneCtrl Class", {}, false, false},
      {Join(kProgIdVersioned, "CLSID"), kClsidVidaneCtrl, {}, false, false},
      {kProgIdIndependent, "VidaneCtrl Class", {}, false, false},
      {Join(kProgIdIndependent, "CLSID"), kClsidVidaneCtrl, {}, false, false},
      {Join(kProgIdIndependent, "CurVer"), kProgIdVersioned, {}, false, false},
      {"CLSID", "", {}, true, false},
      {clsid_key, "VidaneCtrl Class", {{"AppID", kAppIdVidaneS}}, false, true},
      {Join(clsid_key, "ProgID"), kProgIdVersioned, {}, false, false},
      {Join(clsid_key, "VersionIndependentProgID"), kProgIdIndependent, {}, false, false},
      {Join(clsid_key, "LocalServer32"), "\"" + module_path + "\"", {}, false, false},
      {Join(clsid_key, "TypeLib"), kLibidVidaneSLib, {}, false, false},
      // Type library and its one interface, as a type-library registrar records them.
      {"TypeLib", "", {}, true, false},
      {typelib_key, "", {}, false, false},
      {Join(typelib_key, "1.0"), "VidaneSLib", {}, false, false},
      {Join(typelib_key, "1.0\\FLAGS"), "0", {}, false, false},
      {Join(typelib_key, "1.0\\0\\linux"), module_path, {}, false, false},
      {Join(typelib_key, "1.0\\HELPDIR"), DirectoryOf(module_path), {}, false, false},
      {"Interface", "", {}, true, false},
      {interface_key, "IVidaneCtrl", {}, false, false},
      {Join(interface_key, "NumMethods"), "5", {}, false, false},
      {Join(interface_key, "TypeLib"), kLibidVidaneSLib, {{"Version", "1.0"}}, false, false},
  };
}

// The keys that unregistering deletes, each with all its subkeys.
std::vector<std::string> RemovedTrees() {
  // The parents AppID, CLSID, TypeLib and Interface must not be listed: other programs' entries
  // lie under them and would be deleted too.
  return {Join("AppID", kAppIdVidaneS),     Join("AppID", "VidaneS.EXE"),
          kProgIdVersioned,                 kProgIdIndependent,
          Join("CLSID", kClsidVidaneCtrl),  Join("TypeLib", kLibidVidaneSLib),
          Join("Interface", kIidIVidaneCtrl)};
}

// Turns only "key not found" into success, so a first registration and a repeated unregistration
// both work; other errors pass through.
Status IgnoreMissing(Status s) {
  if (!s.ok() && s.error().code == platform::kRegistryKeyNotFound) return Status::Ok();
  return s;
}

}  // namespace

Status RegisterServer(RegistryStore& store, const std::string& module_path) {
  for (const ScriptKey& k : Script(module_path)) {
    if (k.force_remove) {
      // Deleting first keeps values and subkeys of an earlier registration from surviving beside
      // the new ones.
      if (Status s = IgnoreMissing(store.DeleteKeyTree(kRoot, k.path)); !s.ok()) return s;
    }
    auto key = store.CreateKey(kRoot, k.path);
    if (!key.ok()) return key.error();
    // An empty default is not written, so one that the key already has stays as it is.
    if (!k.default_value.empty()) {
      // The empty name stands for the key's default value.
      if (Status s = store.SetString(key->key, "", k.default_value); !s.ok()) return s;
    }
    for (const auto& [name, text] : k.values) {
      if (Status s = store.SetString(key->key, name, text); !s.ok()) return s;
    }
  }
  return Status::Ok();
}

Status UnregisterServer(RegistryStore& store) {
  for (const std::string& path : RemovedTrees()) {
    // A failure leaves the later trees in place. Running it again gets past those already deleted,
    // since a missing key counts as success.
    if (Status s = IgnoreMissing(store.DeleteKeyTree(kRoot, path)); !s.ok()) return s;
  }
  return Status::Ok();
}

Result<std::string> CurrentModulePath() {
  char buf[PATH_MAX];
  // readlink adds no closing NUL, so the string is built from the returned length, not by looking
  // for an end.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return Error::FromErrno("readlink /proc/self/exe");
  return std::string(buf, static_cast<std::size_t>(n));
}

}  // namespace vidane::server
