/*
 * Shows a camera's modal settings window and records what it was opened with, so that other
 * threads can watch and close it. Run blocks in a modal loop while Close, IsOpen and Report work
 * on the fields it published under the lock. SimCameraPage leads to the same dialog: SetObjects
 * picks the camera, then ShowModal runs the dialog of that camera's device.
 */
#include "drivers/sim_camera_dialog.h"

#include <cstdio>
#include <mutex>

#include "com/class_factory.h"
#include "com/class_table.h"
#include "drivers/sim_camera_filter.h"
#include "platform/modal_loop.h"
#include "platform/window.h"

namespace vidane::drivers {

namespace {

constexpr char kDialogClass[] = "vidane_sim_camera_dialog";

// The dialog's window class: closing the window destroys it, which ends the dialog.
void RegisterDialogClass() {
  static std::once_flag once;
  std::call_once(
      once, [] { (void)platform::RegisterWindowClass(kDialogClass, platform::DefaultWindowProc); });
}

}  // namespace

void SimCameraDialog::Run(Kind kind, platform::WindowHandle owner, bool streaming) {
  RegisterDialogClass();
  auto created =
      platform::CreateWindow(kDialogClass, "Camera settings", platform::Visibility::kVisible);
  // Without a window nothing is published, so shown_ counts only dialogs that came up.
  if (!created.ok()) return;
  const platform::WindowHandle window = created.value();
  {
    platform::LockHolder guard(lock_);
    window_ = window;
    kind_ = kind;
    owner_ = owner;
    streaming_ = streaming;
    ++shown_;
  }
  // The loop runs without the lock; otherwise Close could not get in to end it.
  platform::RunModalLoop(window, owner);
  if (platform::IsWindow(window)) (void)platform::DestroyWindow(window);
  platform::LockHolder guard(lock_);
  window_ = platform::kNoWindow;
}

bool SimCameraDialog::Close() {
  platform::LockHolder guard(lock_);
  // Posted, not sent: Close returns before the window is gone, and IsOpen stays true until Run has
  // left its loop. The lock keeps Run from clearing window_ between the test and the post.
  return window_ != platform::kNoWindow && platform::PostMessage(window_, platform::kMsgClose);
}

bool SimCameraDialog::IsOpen() const {
  platform::LockHolder guard(lock_);
  return window_ != platform::kNoWindow;
}

std::string SimCameraDialog::Report() const {
  platform::LockHolder guard(lock_);
  char text[128];
  if (window_ == platform::kNoWindow) {
    std::snprintf(text, sizeof text, "closed shown=%d\n", shown_);
  } else {
    std::snprintf(text, sizeof text, "open kind=%s owner=0x%llx streaming=%s shown=%d\n",
                  kind_ == Kind::kSource ? "source" : "pages",
                  static_cast<unsigned long long>(owner_), streaming_ ? "yes" : "no", shown_);
  }
  return text;
}

void SimCameraPage::RegisterClass() {
  static std::once_flag once;
  std::call_once(once, [] {
    (void)com::RegisterInprocClass(kSimCameraPageClsid,
                                   com::MakeClassFactory<SimCameraPage>().Get());
  });
}

com::HRESULT SimCameraPage::NonDelegatingQueryInterface(const com::IID& iid, void** out) {
  if (!out) return com::E_POINTER;
  if (iid == dshow::IPropertyPage::kIid) {
    return GetInterface(static_cast<dshow::IPropertyPage*>(this), out);
  }
  return ObjectBase::NonDelegatingQueryInterface(iid, out);
}

com::HRESULT SimCameraPage::SetObjects(std::span<IUnknown* const> objects) {
  platform::LockHolder guard(lock_);
  // Cleared first, so a set without a camera drops the earlier one; the call still succeeds, and
  // ShowModal then returns E_UNEXPECTED.
  camera_ = nullptr;
  filter_ = nullptr;
  for (IUnknown* object : objects) {
    com::ComPtr<ISimCameraFilter> camera;
    if (object && com::Succeeded(object->QueryInterface(ISimCameraFilter::kIid,
                                                        camera.ReleaseAndGetVoidAddressOf()))) {
      filter_ = &camera->Filter();
      // Holds the reference that keeps filter_ valid, which is itself a bare pointer.
      camera_ = com::ComPtr<IUnknown>(object);
      break;
    }
  }
  return com::S_OK;
}

com::HRESULT SimCameraPage::ShowModal(dshow::WindowHandle owner, std::int32_t, std::int32_t,
                                      std::string_view) {
  SimCameraFilter* filter = nullptr;
  // Keeps the filter alive while the dialog is up, since SetObjects may replace camera_ once the
  // lock is released.
  com::ComPtr<IUnknown> hold;
  {
    platform::LockHolder guard(lock_);
    filter = filter_;
    hold = camera_;
  }
  if (!filter) return com::E_UNEXPECTED;
  filter->Device().Dialog().Run(SimCameraDialog::Kind::kPages, owner,
                                filter->State() == dshow::State_Running);
  return com::S_OK;
}

}  // namespace vidane::drivers
