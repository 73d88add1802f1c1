// Registration of the server in the registry store: the application entry, the VidaneCtrl class
// with its ProgIDs and the type library, written by "-RegServer" and removed by "-UnregServer".
// Called on the main thread of a registration run only.
#pragma once

#include <string>

#include "platform/registry_store.h"
#include "platform/result.h"

namespace vidane::server {

inline constexpr const char* kClsidVidaneCtrl = "{A7F20C93-3E5B-4D18-B6C7-0E9D4F82A351}";
inline constexpr const char* kIidIVidaneCtrl = "{C5D17B82-0A4F-4E63-9B2E-7F58A1C3D906}";
inline constexpr const char* kLibidVidaneSLib = "{8C3F1E6A-A52D-4B97-8E10-C94D7B2A05F3}";
inline constexpr const char* kAppIdVidaneS = "{D09A5E38-6B71-4C2F-AE94-3F27C8B0D165}";
inline constexpr const char* kProgIdVersioned = "VidaneS2.VidaneCtrl.1";
inline constexpr const char* kProgIdIndependent = "VidaneS2.VidaneCtrl";

// Writes every entry. `module_path` is the executable's full path; LocalServer32 holds it quoted.
Status RegisterServer(platform::RegistryStore& store, const std::string& module_path);

// Removes what RegisterServer wrote, keeping the shared parent keys "AppID", "CLSID", "TypeLib"
// and "Interface".
Status UnregisterServer(platform::RegistryStore& store);

// The full path of the running executable.
Result<std::string> CurrentModulePath();

}  // namespace vidane::server
