/*
 * Turns a numbered client property type into camera requests and converts the values both ways.
 * Set and get first look for the type in a mapping table, where one row means one request with one
 * conversion. Types that need several requests, a lookup table or the device record are handled in
 * a switch after that. The return value tells whether the type is supported, not whether the
 * camera accepted the request.
 */
#include "device/property_translation.h"

#include <algorithm>
#include <iterator>
#include <optional>

#include "device/ks_value_table.h"
#include "device/product_table.h"

namespace vidane::device {
namespace {

enum class Conversion { kPlain, kScaled, kFlag, kOneOrTwo };

// The types that are one property with a value conversion.
struct Mapping {
  std::int32_t type;
  // The two ids differ only for type 26, which is written through property 26 and read through 55.
  std::uint32_t set_id;
  std::uint32_t get_id;
  Conversion conversion;
};

// Searched before the switch in both directions, so a row added here would hide a switch case for
// the same type.
constexpr Mapping kMappings[] = {
    {2, 8, 8, Conversion::kScaled},    {3, 10, 10, Conversion::kScaled},
    {7, 11, 11, Conversion::kScaled},  {13, 18, 18, Conversion::kPlain},
    {14, 29, 29, Conversion::kScaled}, {21, 14, 14, Conversion::kScaled},
    {22, 15, 15, Conversion::kFlag},   {23, 28, 28, Conversion::kScaled},
    {24, 32, 32, Conversion::kFlag},   {25, 54, 54, Conversion::kPlain},
    {26, 26, 55, Conversion::kPlain},  {27, 56, 56, Conversion::kOneOrTwo},
    {30, 1, 1, Conversion::kPlain},    {31, 97, 97, Conversion::kPlain},
    {102, 87, 87, Conversion::kPlain}, {103, 88, 88, Conversion::kPlain},
    {104, 89, 89, Conversion::kPlain}, {105, 90, 90, Conversion::kPlain},
    {106, 91, 91, Conversion::kPlain}, {107, 92, 92, Conversion::kPlain},
    {108, 74, 74, Conversion::kPlain},
};

constexpr std::int32_t kTypeMode = 0;
constexpr std::int32_t kTypeControlValue = 8;
constexpr std::int32_t kTypeTrigger = 9;
constexpr std::int32_t kTypeFixedFive = 15;
constexpr std::int32_t kTypeFamilyFeature = 16;
constexpr std::uint32_t kModeLow = 5;
constexpr std::uint32_t kModeHigh = 6;
constexpr std::uint32_t kControlValueProperty = 23;
constexpr std::uint32_t kTriggerProperty = 31;
// Families whose cameras always have the feature that property type kTypeFamilyFeature reports.
constexpr std::int32_t kFeatureFamilies[] = {6, 10, 13};

// Family 11 is left out on purpose of this list's callers: set accepts it outright, while get also
// asks for its mode.
bool HasFamilyFeature(std::int32_t family) {
  return std::find(std::begin(kFeatureFamilies), std::end(kFeatureFamilies), family) !=
         std::end(kFeatureFamilies);
}

std::optional<Mapping> FindMapping(std::int32_t type) {
  for (const Mapping& m : kMappings) {
    if (m.type == type) return m;
  }
  return std::nullopt;
}

std::uint32_t OneOrTwo(std::uint32_t v) { return v == 1 || v == 2 ? v : 0; }

std::uint32_t ToCamera(Conversion c, std::uint32_t v) {
  switch (c) {
    case Conversion::kPlain:
      return v;
    case Conversion::kScaled:
      return ScaleToCamera(v);
    case Conversion::kFlag:
      return v != 0 ? 1 : 0;
    case Conversion::kOneOrTwo:
      return OneOrTwo(v);
  }
  return v;
}

// Only scaling needs a real inverse; the other conversions just normalize, so a flag read as 7
// becomes 1. Scaling relies on the 1 that ScaleToCamera adds: 128 is sent as 5020 and reads back
// as 128, while 5019 would give 127.
std::uint32_t FromCamera(Conversion c, std::uint32_t v) {
  return c == Conversion::kScaled ? ScaleFromCamera(v) : ToCamera(c, v);
}

// The request results are not examined: a camera that did not answer leaves the value at 0.
std::uint32_t Read(CameraControl* camera, std::uint32_t id) {
  // Must start at 0, because this is what the caller gets when there is no camera or the request
  // leaves the value untouched.
  std::uint32_t value = 0;
  if (camera) camera->GetCameraProperty(id, &value);
  return value;
}

void Write(CameraControl* camera, std::uint32_t id, std::uint32_t value) {
  if (camera) camera->SetCameraProperty(id, value);
}

bool IsNoRequestType(std::int32_t type) { return type == 19 || type == 20 || type == 29; }

}  // namespace

int SetPropertyByType(CameraControl* camera, const DeviceRecord* record, std::int32_t type,
                      std::uint32_t value) {
  if (std::optional<Mapping> m = FindMapping(type)) {
    Write(camera, m->set_id, ToCamera(m->conversion, value));
    return 1;
  }
  switch (type) {
    case kTypeMode:
      // Refused before the first write, so a bad mode changes neither property.
      if (value > 3) return 0;
      // The mode is split into two bits, one property each: mode 2 writes 0 to property 5 and 1 to
      // property 6.
      Write(camera, kModeLow, value & 1);
      Write(camera, kModeHigh, (value >> 1) & 1);
      return 1;
    case kTypeControlValue:
      // This check also guards the table index below.
      if (value >= kControlValueCount) return 0;
      // Values within a band are not kept apart: 30 falls in band 30 / 21 = 1, is sent as 5000 and
      // reads back as 21.
      Write(camera, kControlValueProperty, static_cast<std::uint32_t>(kControlValueTable[value]));
      return 1;
    case kTypeTrigger:
      Write(camera, kTriggerProperty, 1);
      return 1;
    case kTypeFamilyFeature:
      if (!record) return 0;
      // Needs only the record, so it answers the same with or without an open camera.
      return HasFamilyFeature(record->family) || record->family == family::kModeByte ? 1 : 0;
    default:
      return IsNoRequestType(type) ? 1 : 0;
  }
}

int GetPropertyByType(CameraControl* camera, const DeviceRecord* record, std::int32_t type,
                      std::uint32_t* value) {
  if (std::optional<Mapping> m = FindMapping(type)) {
    *value = FromCamera(m->conversion, Read(camera, m->get_id));
    return 1;
  }
  switch (type) {
    case kTypeMode: {
      // Only an exact 1 counts as set; any other number reads as a clear bit.
      const bool low = Read(camera, kModeLow) == 1;
      const bool high = Read(camera, kModeHigh) == 1;
      *value = low && high ? 3 : low ? 1 : high ? 2 : 0;
      return 1;
    }
    case kTypeControlValue:
      *value = ControlValueIndex(Read(camera, kControlValueProperty));
      return 1;
    case kTypeFixedFive:
      *value = 5;
      return 1;
    case kTypeFamilyFeature: {
      // The answer for this type is the return value alone; *value is left as the caller set it.
      if (!record) return 0;
      if (HasFamilyFeature(record->family)) return 1;
      // A mode-byte camera has it in modes 1 and 2.
      return record->family == family::kModeByte && camera && camera->Family11Mode() != 0 ? 1 : 0;
    }
    default:
      return IsNoRequestType(type) ? 1 : 0;
  }
}

}  // namespace vidane::device
