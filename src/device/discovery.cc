/*
 * Turns the system's device monikers into camera records and finds filters by name. ListDevices is
 * the common source: it collects the monikers of a category, and the public calls then read names
 * from each property bag or bind the filter. EnumerateCameras applies the screens and fills the
 * records, and ResolveRequestedCamera runs it again with filters kept to find the camera a client
 * means. The two calls that take a category work on bare names and skip the camera screens. No
 * state changes between calls, so each one enumerates afresh.
 */
#include "device/discovery.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>

#include "device/camera_property_set.h"
#include "device/legacy_driver.h"
#include "device/pin_search.h"
#include "device/product_table.h"
#include "device/system_generation.h"
#include "dshow/device_enum.h"
#include "dshow/ks_interfaces.h"
#include "dshow/media_guids.h"
#include "dshow/persist_interfaces.h"

namespace vidane::device {

using com::ComPtr;
using dshow::IMoniker;

namespace {

constexpr std::string_view kFriendlyName = "FriendlyName";
constexpr std::string_view kDevicePath = "DetailDevicePath";

// Names of devices that are never cameras, compared with a lower-case copy of the name.
constexpr std::array<std::string_view, 2> kForeignDevices = {"cirrus", "creative"};
// The Video for Windows wrappers of our own cameras; a WDM system reaches the cameras directly.
constexpr std::array<std::string_view, 2> kDriverWrappers = {"Zentrava USB", "Pemrok USB"};
// Devices that are no use without a capture or preview pin.
constexpr std::array<std::string_view, 2> kNeedPins = {"Sharing Device", "Zentrava USB"};

bool ContainsAny(std::string_view text, std::span<const std::string_view> words) {
  return std::any_of(words.begin(), words.end(),
                     [&](std::string_view w) { return text.find(w) != std::string_view::npos; });
}

// Changes only the bytes A to Z, so multi-byte characters pass through intact and the result does
// not depend on the locale.
std::string AsciiLower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

bool AsciiEqualNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && AsciiLower(a) == AsciiLower(b);
}

// The text as a record field holds it: up to the first NUL and at most `max_bytes`, never
// ending inside a multi-byte character.
std::string_view FieldText(std::string_view text, std::size_t max_bytes) {
  // When there is no NUL, find gives npos and the minimum falls back to the full size.
  text = text.substr(0, std::min(text.find('\0'), text.size()));
  if (text.size() <= max_bytes) return text;
  // The byte at this index is the first one cut off, and it exists because the text is longer than
  // the limit. With a limit of 4, "abc" followed by a two-byte character is 5 bytes long: index 4
  // is a continuation byte, index 3 is a lead byte, and "abc" remains.
  std::size_t end = max_bytes;
  // Back off over continuation bytes to the start of the cut character.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

void CopyField(std::string_view text, char (&field)[256]) {
  const std::string_view kept = FieldText(text, sizeof field - 1);
  // Zeroing the whole field first supplies the NUL, as at most 255 of the 256 bytes are text, and
  // leaves no stray bytes in a record that is sent and stored as raw memory.
  std::memset(field, 0, sizeof field);
  std::memcpy(field, kept.data(), kept.size());
}

// A string value of the device's property bag, as a record field would hold it.
std::optional<std::string> ReadBagString(IMoniker* moniker, std::string_view name) {
  // Nothing is returned when the bag cannot be bound, the value cannot be read or it is not a
  // string. An empty string that is present comes back as an empty string, and callers treat the
  // two differently.
  ComPtr<dshow::IPropertyBag> bag;
  if (com::Failed(
          moniker->BindToStorage(dshow::IPropertyBag::kIid, bag.ReleaseAndGetVoidAddressOf())) ||
      !bag) {
    return std::nullopt;
  }
  dshow::PropertyValue value;
  if (com::Failed(bag->Read(name, &value))) return std::nullopt;
  const std::string* text = std::get_if<std::string>(&value);
  if (!text) return std::nullopt;
  return std::string(FieldText(*text, kMaxRecordTextBytes));
}

// Whether the name screen lets the device through on this system.
bool PassesNameScreen(std::string_view name, bool wdm) {
  // The foreign words must stay in lower case, since they are searched for in a lower-cased name.
  // The wrapper names below are matched with their exact case.
  if (ContainsAny(AsciiLower(name), kForeignDevices)) return false;
  return !(wdm && ContainsAny(name, kDriverWrappers));
}

// The product id from property 45 of the camera property set; nothing when it is not answered.
std::optional<std::uint16_t> ReadProductId(dshow::IKsPropertySet* properties) {
  std::array<std::uint8_t, kProductIdInstanceBytes> instance{};
  std::uint32_t value = 0;
  std::uint32_t returned = 0;
  if (com::Failed(properties->Get(kCameraPropertySet, kPropertyProductId, instance.data(),
                                  static_cast<std::uint32_t>(instance.size()), &value, sizeof value,
                                  &returned))) {
    return std::nullopt;
  }
  // Only the low 16 bits are the id: a value of 0x00120345 gives 0x0345.
  return static_cast<std::uint16_t>(value & 0xFFFF);
}

bool SameName(const DeviceRecord& a, const DeviceRecord& b) {
  return std::strncmp(a.friendly_name, b.friendly_name, sizeof a.friendly_name) == 0;
}

}  // namespace

DeviceEnumeratorSource SystemDeviceEnumeratorSource() {
  // Create reports failure only as a null pointer, so a result code is chosen here for ListDevices
  // to pass on.
  return [](ComPtr<dshow::ICreateDevEnum>* out) {
    *out = dshow::SystemDeviceEnum::Create();
    return *out ? com::S_OK : com::E_OUTOFMEMORY;
  };
}

DeviceDiscovery::DeviceDiscovery(DeviceEnumeratorSource source, platform::RegistryStore* registry)
    : source_(std::move(source)), registry_(registry) {}

com::HRESULT DeviceDiscovery::ListDevices(const com::CLSID& category,
                                          std::vector<ComPtr<IMoniker>>* out) const {
  ComPtr<dshow::ICreateDevEnum> enumerator;
  // An empty source is reported as a failure, because calling an empty std::function would throw.
  com::HRESULT hr = source_ ? source_(&enumerator) : com::E_FAIL;
  if (com::Failed(hr)) return hr;
  if (!enumerator) return com::E_FAIL;
  ComPtr<dshow::IEnumMoniker> monikers;
  hr = enumerator->CreateClassEnumerator(category, monikers.ReleaseAndGetAddressOf(), 0);
  if (com::Failed(hr)) return hr;
  // An empty category makes CreateClassEnumerator succeed with S_FALSE and a null enumerator,
  // which the failure test above lets through.
  if (!monikers) return com::S_FALSE;
  ComPtr<IMoniker> moniker;
  com::ULONG fetched = 0;
  while (monikers->Next(1, moniker.ReleaseAndGetAddressOf(), &fetched) == com::S_OK &&
         fetched == 1) {
    // The move leaves the pointer empty for the next round, and the vector holds the reference.
    if (moniker) out->push_back(std::move(moniker));
  }
  return out->empty() ? com::S_FALSE : com::S_OK;
}

std::int32_t DeviceDiscovery::FamilyWithoutPropertySet(bool wdm) const {
  // Only a system without WDM asks the registry; the pointer is passed on as it is, null included.
  return wdm ? family::kUnknown : LegacyFamilyFromRegistry(registry_);
}

std::vector<FoundCamera> DeviceDiscovery::EnumerateCameras(bool keep_filter,
                                                           std::int32_t first_list_position) const {
  // Read once, so that every device of this run is judged by the same rule.
  const bool wdm = IsWdmSystem();
  std::vector<FoundCamera> found;
  std::vector<ComPtr<IMoniker>> devices;
  // Comparing with S_OK also ends the run for S_FALSE, the empty category.
  if (ListDevices(dshow::CLSID_VideoInputDeviceCategory, &devices) != com::S_OK) return found;

  for (const ComPtr<IMoniker>& device : devices) {
    // An unreadable name passes the screens as an empty one.
    const std::string screened_name = ReadBagString(device.Get(), kFriendlyName).value_or("");
    if (!PassesNameScreen(screened_name, wdm)) continue;

    ComPtr<dshow::IBaseFilter> filter;
    if (com::Failed(
            device->BindToObject(dshow::IBaseFilter::kIid, filter.ReleaseAndGetVoidAddressOf())) ||
        !filter) {
      continue;
    }

    // The name matters only when both pin searches fail, so a device without these pins stays in
    // unless its name is on the list. An unreadable name, screened as empty, stays in here too.
    if (!FindPinByCategory(filter.Get(), dshow::PIN_CATEGORY_CAPTURE) &&
        !FindPinByCategory(filter.Get(), dshow::PIN_CATEGORY_PREVIEW) &&
        ContainsAny(screened_name, kNeedPins)) {
      continue;
    }

    // Three outcomes: an answered id gives both product id and family; a property set that does
    // not answer leaves 0 and unknown; a device without a property set may still get a family, but
    // its product id stays 0.
    std::uint16_t product_id = 0;
    std::int32_t family = family::kUnknown;
    if (auto properties = filter.As<dshow::IKsPropertySet>()) {
      if (std::optional<std::uint16_t> id = ReadProductId(properties.Get())) {
        product_id = *id;
        family = FamilyForProductId(product_id);
      }
    } else {
      family = FamilyWithoutPropertySet(wdm);
    }

    // The name is read a second time and is now required. The first read may have failed and been
    // screened as empty, which is why the wrapper test is repeated below on this value.
    std::optional<std::string> name = ReadBagString(device.Get(), kFriendlyName);
    if (!name) continue;
    auto record = std::make_unique<DeviceRecord>();
    CopyField(*name, record->friendly_name);
    if (std::optional<std::string> path = ReadBagString(device.Get(), kDevicePath)) {
      CopyField(*path, record->device_path);
      record->has_device_path = 1;
    }
    if (wdm && ContainsAny(*name, kDriverWrappers)) continue;

    record->size = static_cast<std::uint32_t>(kDeviceRecordSize);
    // Counts accepted cameras, not devices, so a rejected device leaves no gap. With three devices
    // of which the second is rejected, the ordinals are 0 and 1; for a first position of 4 the
    // list positions are 4 and 5.
    record->ordinal = static_cast<std::uint16_t>(found.size());
    record->family = family;
    record->state = DeviceRecord::kStateAvailable;
    record->list_position =
        static_cast<std::uint16_t>(first_list_position + static_cast<std::int32_t>(found.size()));
    record->product_id = product_id;
    record->filter_reference = keep_filter ? kFilterKept : 0;
    // A filter that is not kept is released at the end of this round, before the next device is
    // bound.
    found.push_back(FoundCamera{std::move(record), keep_filter ? std::move(filter) : nullptr});
  }
  return found;
}

std::optional<ResolvedCamera> DeviceDiscovery::ResolveRequestedCamera(
    const DeviceRecord& requested) const {
  // Binds the filter of every accepted camera, since the match is known only once all the records
  // exist.
  std::vector<FoundCamera> fresh = EnumerateCameras(/*keep_filter=*/true);
  auto pick = [&](auto&& matches) {
    return std::find_if(fresh.begin(), fresh.end(),
                        [&](const FoundCamera& c) { return matches(*c.record); });
  };
  auto it = pick([&](const DeviceRecord& r) {
    return r.ordinal == requested.ordinal && r.family == requested.family && SameName(r, requested);
  });
  // The client's record may be older than the last plug event. If its camera had ordinal 2 and now
  // has 1, the first search fails and the name alone finds it; among equal names the first in
  // enumeration order wins.
  if (it == fresh.end()) it = pick([&](const DeviceRecord& r) { return SameName(r, requested); });
  if (it == fresh.end()) return std::nullopt;
  // The other cameras' filters are released with `fresh`.
  return ResolvedCamera{*it->record, std::move(it->filter)};
}

com::HRESULT DeviceDiscovery::EnumerateFriendlyNames(
    const com::CLSID& category, const std::function<void(std::string_view)>& callback) const {
  if (!callback) return com::E_FAIL;
  std::vector<ComPtr<IMoniker>> devices;
  const com::HRESULT hr = ListDevices(category, &devices);
  // S_FALSE is not a failure, so an empty category goes on to the loop, makes no callback and
  // returns S_OK.
  if (com::Failed(hr)) return hr;
  for (const ComPtr<IMoniker>& device : devices) {
    if (std::optional<std::string> name = ReadBagString(device.Get(), kFriendlyName)) {
      // The view points into a local string, so the callback has to copy a name it wants to keep.
      callback(*name);
    }
  }
  return com::S_OK;
}

com::HRESULT DeviceDiscovery::FindFilterByFriendlyName(const com::CLSID& category,
                                                       std::string_view name,
                                                       dshow::IBaseFilter** out) const {
  // The pointer is cleared before anything can return, so callers must tell "not found" from
  // "found" by the filter and not by the S_OK.
  if (!out) return com::E_FAIL;
  *out = nullptr;
  std::vector<ComPtr<IMoniker>> devices;
  if (com::Failed(ListDevices(category, &devices))) return com::S_OK;
  for (const ComPtr<IMoniker>& device : devices) {
    std::optional<std::string> device_name = ReadBagString(device.Get(), kFriendlyName);
    if (!device_name) continue;
    // Only the device's name is cut to 127 bytes, and the lengths must agree, so a requested name
    // longer than that matches nothing.
    if (AsciiEqualNoCase(FieldText(*device_name, kFilterNameCompareBytes), name)) {
      // The first match decides: when its bind fails, that error is returned and later devices of
      // the same name are not tried.
      return device->BindToObject(dshow::IBaseFilter::kIid, reinterpret_cast<void**>(out));
    }
  }
  return com::S_OK;
}

}  // namespace vidane::device
