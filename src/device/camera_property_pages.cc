// The camera's settings dialog: the legacy driver's own dialog, a family-0 camera's source dialog
// around which the graph stops, or the property pages of the capture filter.
#include <cstdint>
#include <vector>

#include "device/camera_device.h"
#include "device/legacy_driver.h"
#include "device/product_table.h"
#include "device/system_generation.h"
#include "dshow/media_guids.h"
#include "dshow/persist_interfaces.h"
#include "dshow/property_frame.h"
#include "platform/loadable_module.h"
#include "platform/log.h"

namespace vidane::device {

namespace {

// Where the property frame comes up, from the owner's corner.
constexpr std::int32_t kFrameX = 30;
constexpr std::int32_t kFrameY = 30;

// The legacy driver shows its dialog on its private message; 0 when its library is missing.
std::int32_t ShowLegacyDriverDialog(const std::string& library, platform::WindowHandle owner) {
  auto module = platform::LoadableModule::Load(library);
  if (!module.ok()) {
    VIDANE_LOG_ERROR("device", "settings dialog: %s", module.error().message.c_str());
    return 0;
  }
  // A library without the entry shows nothing; that is no failure.
  if (auto proc = reinterpret_cast<LegacyDriverProc>(module.value()->Symbol(kLegacyDriverEntry))) {
    (void)proc(0, 0, kLegacyDialogMessage, static_cast<std::intptr_t>(owner), 0);
  }
  return 1;
}

}  // namespace

std::int32_t CameraDevice::ShowPropertyPages(platform::WindowHandle owner,
                                             const GraphChange& graph_change) {
  if (!capture_filter_) return 0;
  if (!IsWdmSystem()) return ShowLegacyDriverDialog(legacy_driver_library_, owner);

  auto change = [&graph_change](const std::function<void()>& step) {
    if (graph_change) {
      graph_change(step);
    } else {
      step();
    }
  };

  if (open_record_.family == family::kUnknown && builder_) {
    com::ComPtr<dshow::IAMVfwCaptureDialogs> dialogs;
    if (com::Succeeded(builder_->FindInterface(&dshow::PIN_CATEGORY_CAPTURE, capture_filter_.Get(),
                                               dshow::IAMVfwCaptureDialogs::kIid,
                                               dialogs.ReleaseAndGetVoidAddressOf())) &&
        dialogs) {
      // The driver's source dialog may change the format: the graph does not run meanwhile.
      change([this] { StopGraph(); });
      (void)dialogs->ShowDialog(dshow::VfwCaptureDialog_Source, owner);
      dialogs = nullptr;
      change([this] { StartGraph(); });
      return 1;
    }
  }

  com::ComPtr<dshow::ISpecifyPropertyPages> specify;
  if (com::Failed(capture_filter_->QueryInterface(dshow::ISpecifyPropertyPages::kIid,
                                                  specify.ReleaseAndGetVoidAddressOf())) ||
      !specify) {
    return 1;
  }
  std::vector<com::CLSID> pages;
  if (com::Failed(specify->GetPages(&pages))) return 1;
  IUnknown* objects[] = {capture_filter_.Get()};
  // The pages edit the running camera; whatever they report, the dialog was offered.
  (void)dshow::ShowPropertyFrame(owner, kFrameX, kFrameY, {}, objects, pages, 0);
  return 1;
}

}  // namespace vidane::device
