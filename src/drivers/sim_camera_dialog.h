// The settings dialog of a simulated camera, as its driver shows it: the camera's source dialog
// (asked for through the capture pin's IAMVfwCaptureDialogs) or its property page (named by the
// filter's ISpecifyPropertyPages and shown in the system's property frame). Both are one modal
// dialog: a window of the calling thread that lives until it is closed, from outside
// (`vidanectl sim dialog NAME close`) or by closing the window that owns it. While it is open,
// `vidanectl sim dialog NAME` shows it (its kind, the owner window it was given and whether the
// camera was streaming when it came up), and changes made through it go straight to the camera.
//
// Threads: Run on the thread that shows the dialog (it runs that thread's messages meanwhile);
// the rest from any thread.
#pragma once

#include <cstdint>
#include <string>

#include "com/object.h"
#include "dshow/property_frame.h"
#include "platform/lock.h"
#include "platform/message.h"

namespace vidane::drivers {

class SimCameraFilter;

// The class id of the simulated camera's property page.
inline constexpr com::CLSID kSimCameraPageClsid =
    com::GuidLiteral("{2C94E7A1-6B03-4F5D-9A18-D47E0C3B6F25}");

class SimCameraDialog {
 public:
  enum class Kind { kSource, kPages };

  SimCameraDialog() = default;
  SimCameraDialog(const SimCameraDialog&) = delete;
  SimCameraDialog& operator=(const SimCameraDialog&) = delete;

  // Shows the dialog owned by `owner` and returns once it was closed. `streaming`: whether the
  // camera delivered frames when the dialog came up.
  void Run(Kind kind, platform::WindowHandle owner, bool streaming) EXCLUDES(lock_);
  // Closes the open dialog; false when none is open.
  bool Close() EXCLUDES(lock_);
  bool IsOpen() const EXCLUDES(lock_);
  // "open kind=source|pages owner=0xN streaming=yes|no shown=N" or "closed shown=N", N being
  // how many dialogs came up so far.
  std::string Report() const EXCLUDES(lock_);

 private:
  mutable platform::Lock lock_;
  platform::WindowHandle window_ GUARDED_BY(lock_) = platform::kNoWindow;
  Kind kind_ GUARDED_BY(lock_) = Kind::kSource;
  platform::WindowHandle owner_ GUARDED_BY(lock_) = platform::kNoWindow;
  bool streaming_ GUARDED_BY(lock_) = false;
  std::int32_t shown_ GUARDED_BY(lock_) = 0;
};

// The camera's property page: edits the first simulated camera among its objects.
class SimCameraPage final : public dshow::IPropertyPage, public com::ObjectBase {
 public:
  // Enters the page's class in the in-process class table (once per process).
  static void RegisterClass();
  explicit SimCameraPage(IUnknown* outer) : com::ObjectBase(outer) {}

  VIDANE_COM_DELEGATE_UNKNOWN
  com::HRESULT NonDelegatingQueryInterface(const com::IID& iid, void** out) override;
  com::HRESULT SetObjects(std::span<IUnknown* const> objects) override EXCLUDES(lock_);
  // E_UNEXPECTED without a camera among the objects.
  com::HRESULT ShowModal(dshow::WindowHandle owner, std::int32_t x, std::int32_t y,
                         std::string_view caption) override EXCLUDES(lock_);

 private:
  ~SimCameraPage() override = default;
  platform::Lock lock_;
  com::ComPtr<IUnknown> camera_ GUARDED_BY(lock_);
  SimCameraFilter* filter_ GUARDED_BY(lock_) = nullptr;
};

// What a simulated camera's filter offers its page: itself.
struct ISimCameraFilter : IUnknown {
  static constexpr com::IID kIid = com::GuidLiteral("{9E3A5C17-2F84-4B60-8D1E-A75C03F4B982}");
  virtual SimCameraFilter& Filter() = 0;
};

}  // namespace vidane::drivers
