// Kernel-streaming access: the property-set interface of filters and pins (IKsPropertySet), and
// the object handle of a device filter or pin (IKsObject). Linux has no kernel-streaming I/O
// controls, so the handle is an interface of ours, IKsHandle, to which the device layer sends the
// same requests with the same byte blocks: a KsProperty / KsEvent (or method) block in, a value
// or KsEventData block out.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dshow/filter_interfaces.h"

namespace vidane::dshow {

// Request codes.
inline constexpr std::uint32_t IOCTL_KS_PROPERTY = 0x2F0003;
inline constexpr std::uint32_t IOCTL_KS_ENABLE_EVENT = 0x2F0007;
inline constexpr std::uint32_t IOCTL_KS_DISABLE_EVENT = 0x2F000B;
inline constexpr std::uint32_t IOCTL_KS_METHOD = 0x2F000F;

inline constexpr std::uint32_t KSPROPERTY_TYPE_GET = 0x1;
inline constexpr std::uint32_t KSPROPERTY_TYPE_SET = 0x2;
inline constexpr std::uint32_t KSPROPERTY_SUPPORT_GET = 0x1;
inline constexpr std::uint32_t KSPROPERTY_SUPPORT_SET = 0x2;
inline constexpr std::uint32_t KSEVENT_TYPE_ENABLE = 0x1;
inline constexpr std::uint32_t KSEVENTF_EVENT_HANDLE = 0x1;

#pragma pack(push, 1)
// Identifies a property, method or event: set, id and flags (24 bytes).
struct KsIdentifier {
  com::Guid Set;
  std::uint32_t Id = 0;
  std::uint32_t Flags = 0;
};
struct KsEventData {
  std::uint32_t NotificationType = 0;
  std::uint32_t EventHandle = 0;
  std::uint64_t Reserved = 0;
};
#pragma pack(pop)
using KsProperty = KsIdentifier;
using KsEvent = KsIdentifier;
using KsMethod = KsIdentifier;
static_assert(sizeof(KsIdentifier) == 24);
static_assert(offsetof(KsIdentifier, Id) == 16);
static_assert(offsetof(KsIdentifier, Flags) == 20);
static_assert(sizeof(KsEventData) == 16);

struct IKsPropertySet : IUnknown {
  static constexpr IID kIid = com::GuidLiteral("{31EFAC30-515C-11D0-A9AA-00AA0061BE93}");
  virtual HRESULT Set(const Guid& set, std::uint32_t id, const void* instance,
                      std::uint32_t instance_size, const void* data, std::uint32_t data_size) = 0;
  virtual HRESULT Get(const Guid& set, std::uint32_t id, const void* instance,
                      std::uint32_t instance_size, void* data, std::uint32_t data_size,
                      std::uint32_t* returned) = 0;
  virtual HRESULT QuerySupported(const Guid& set, std::uint32_t id, std::uint32_t* support) = 0;
};

// The device object behind a kernel-streaming filter or pin.
struct IKsHandle : IUnknown {
  static constexpr IID kIid = com::GuidLiteral("{1386EDD1-32B9-4E6F-8053-5369A3345EB0}");
  // Sends one request (IOCTL_KS_*) with `in` (in_size bytes) and fills at most out_size bytes of
  // `out`; `returned` receives the bytes written. Implementations never read or write beyond the
  // sizes given.
  virtual HRESULT KsRequest(std::uint32_t code, const void* in, std::uint32_t in_size, void* out,
                            std::uint32_t out_size, std::uint32_t* returned) = 0;
};

struct IKsObject : IUnknown {
  static constexpr IID kIid = com::GuidLiteral("{423C13A2-2070-11D0-9EF7-00AA00A216A1}");
  // The object's handle, or null when it has none. Borrowed: valid while the IKsObject is held.
  virtual IKsHandle* KsGetObjectHandle() = 0;
};

}  // namespace vidane::dshow
