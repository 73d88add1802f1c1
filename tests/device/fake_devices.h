// Fake devices for discovery tests: a device enumerator whose categories hold fake monikers, each
// with a property bag and a filter with pins, a property set answering the product id, or
// failures where a test wants them. The set of devices can change between enumerations, as when
// cameras are plugged in and removed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "com/com_ptr.h"
#include "com/guid.h"
#include "device/discovery.h"
#include "dshow/device_interfaces.h"
#include "dshow/filter_interfaces.h"
#include "platform/lock.h"

namespace vidane::device::testing {

struct PinShape {
  com::Guid category;  // GUID_NULL: the pin has no property set
  dshow::PinDirection direction = dshow::PINDIR_OUTPUT;
  bool connected = false;
  bool category_read_fails = false;
};

PinShape CapturePin();
PinShape PreviewPin();
PinShape StillPin();

struct CameraShape {
  std::optional<std::string> name;  // nullopt: the bag has no "FriendlyName"
  std::optional<std::string> path;  // "DetailDevicePath"
  std::vector<PinShape> pins = {CapturePin(), PreviewPin()};
  bool has_property_set = true;
  std::optional<std::uint32_t> product_id;  // nullopt: property 45 is not answered
  bool bind_fails = false;
  // The name can be read this many times, after which reads fail (-1: always).
  int name_reads = -1;
};

// A camera of ours: capture and preview pins, answering `product_id`.
CameraShape Camera(std::string name, std::uint32_t product_id);

// The filter a fake moniker binds to, for checks on identity.
dshow::IBaseFilter* FilterOf(const com::ComPtr<dshow::IMoniker>& moniker);

class FakeDevices {
 public:
  FakeDevices();
  ~FakeDevices();
  FakeDevices(const FakeDevices&) = delete;
  FakeDevices& operator=(const FakeDevices&) = delete;

  // Adds a device at the end of the category (video input unless said otherwise); returns its
  // moniker.
  com::ComPtr<dshow::IMoniker> Add(const CameraShape& shape,
                                   const com::CLSID& category = VideoCategory());
  // Removes the first device of the category with that name; false when there is none.
  bool Remove(const std::string& name, const com::CLSID& category = VideoCategory());
  void Clear();

  // Every enumerator creation fails with this code from now on (S_OK: works again).
  void FailCreation(com::HRESULT hr);

  DeviceEnumeratorSource Source();

  static const com::CLSID& VideoCategory();

 private:
  class Enumerator;
  com::ComPtr<Enumerator> enumerator_;
};

}  // namespace vidane::device::testing
