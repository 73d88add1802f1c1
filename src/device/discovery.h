// Device discovery: which video input devices of the system the server accepts as cameras, and
// what it records about each (device/device_record.h).
//
// Every device of the video input category passes, in the enumerator's order, through:
//   - the name screen: names containing "cirrus" or "creative" in any letter case are never
//     cameras; on a WDM system neither are the Video for Windows wrappers, whose names carry
//     "Zentrava USB" or "Pemrok USB";
//   - the bind to its filter;
//   - the pin screen: a device with neither a capture nor a preview pin is dropped when its name
//     carries "Sharing Device" or "Zentrava USB";
//   - identification: the product id from property 45 of the camera property set gives the
//     family; a device that does not answer is still a camera, of family 0. On a legacy system a
//     device without a property set takes its family from the Video for Windows driver entry.
//
// The devices come from a DeviceEnumeratorSource: the media framework's system device enumerator
// in the server, a fake in tests. Device providers (real cameras, the simulated driver) feed that
// enumerator, so discovery sees every camera the same way.
//
// Threads: a DeviceDiscovery is immutable once made and may be used from any thread at once;
// every call uses the component layer on the calling thread and takes no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "com/com_ptr.h"
#include "com/guid.h"
#include "com/hresult.h"
#include "device/device_record.h"
#include "dshow/device_interfaces.h"
#include "dshow/filter_interfaces.h"

namespace vidane::platform {
class RegistryStore;
}

namespace vidane::device {

// Makes the enumerator of device categories.
using DeviceEnumeratorSource =
    std::function<com::HRESULT(com::ComPtr<dshow::ICreateDevEnum>* enumerator)>;

// The media framework's system device enumerator, which asks every registered device provider.
DeviceEnumeratorSource SystemDeviceEnumeratorSource();

// Longest name or path kept in a record (the fields hold a terminating NUL besides).
inline constexpr std::size_t kMaxRecordTextBytes = 255;
// How much of a device's name the filter search by name compares.
inline constexpr std::size_t kFilterNameCompareBytes = 127;

// filter_reference of a record whose capture filter was kept: the filter itself travels beside
// the record, since the 32-bit field cannot hold an interface pointer here.
inline constexpr std::uint32_t kFilterKept = 1;

struct FoundCamera {
  std::unique_ptr<DeviceRecord> record;
  com::ComPtr<dshow::IBaseFilter> filter;  // only when the enumeration kept filters
};

// A camera resolved for opening: a copy of the fresh record and its capture filter.
struct ResolvedCamera {
  DeviceRecord record;
  com::ComPtr<dshow::IBaseFilter> filter;
};

class DeviceDiscovery {
 public:
  // `registry` (may be null) holds the legacy driver entry; it must outlive this object.
  DeviceDiscovery(DeviceEnumeratorSource source, platform::RegistryStore* registry);

  // One record per accepted camera, in enumeration order. Ordinals count from 0; list positions
  // count from `first_list_position` (the count of the list the records are meant for). With
  // `keep_filter` each camera keeps its capture filter and its record says so (kFilterKept);
  // otherwise filters are released and the field is 0. Empty when the enumerator cannot be made
  // or the category is empty.
  std::vector<FoundCamera> EnumerateCameras(bool keep_filter,
                                            std::int32_t first_list_position = 0) const;

  // The fresh camera a client's record names, with its filter: the first with the same ordinal,
  // family and name, else the first with the same name. Nothing when none matches.
  std::optional<ResolvedCamera> ResolveRequestedCamera(const DeviceRecord& requested) const;

  // Calls `callback` with the friendly name (at most 255 bytes) of each device of `category`
  // that has one. E_FAIL without a callback, the enumerator's error when it cannot be made,
  // otherwise S_OK (also for an empty category).
  com::HRESULT EnumerateFriendlyNames(const com::CLSID& category,
                                      const std::function<void(std::string_view)>& callback) const;

  // Binds the first device of `category` whose friendly name (its first 127 bytes) equals
  // `name` without regard to ASCII case, and returns the bind's result with the filter in *out.
  // S_OK and a null filter when no name matches or the enumerator cannot be made; E_FAIL when
  // `out` is null.
  com::HRESULT FindFilterByFriendlyName(const com::CLSID& category, std::string_view name,
                                        dshow::IBaseFilter** out) const;

 private:
  // The monikers of `category`; S_FALSE and none for an empty category.
  com::HRESULT ListDevices(const com::CLSID& category,
                           std::vector<com::ComPtr<dshow::IMoniker>>* out) const;
  // Family of a camera that has no property set to ask.
  std::int32_t FamilyWithoutPropertySet(bool wdm) const;

  const DeviceEnumeratorSource source_;
  platform::RegistryStore* const registry_;
};

}  // namespace vidane::device
