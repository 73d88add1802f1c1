/*
 * Creates the requested property pages, binds them to the objects, runs the first usable page
 * modally and then unbinds the pages again.
 */
#include "dshow/property_frame.h"

#include <vector>

#include "com/class_table.h"
#include "com/com_ptr.h"

namespace vidane::dshow {

HRESULT ShowPropertyFrame(WindowHandle owner, std::int32_t x, std::int32_t y,
                          std::string_view caption, std::span<IUnknown* const> objects,
                          std::span<const CLSID> pages, std::uint32_t /*locale*/) {
  if (objects.empty() || pages.empty()) return com::E_INVALIDARG;
  std::vector<ComPtr<IPropertyPage>> made;
  HRESULT first_error = com::S_OK;
  for (const CLSID& clsid : pages) {
    ComPtr<IPropertyPage> page;
    const HRESULT hr =
        com::CoCreateInstance(clsid, nullptr, com::kClsctxInprocServer, IPropertyPage::kIid,
                              page.ReleaseAndGetVoidAddressOf());
    if (com::Failed(hr)) {
      if (com::Succeeded(first_error)) first_error = hr;
      continue;
    }
    // A page that refuses the objects is dropped here and released at the end of the iteration.
    if (com::Succeeded(page->SetObjects(objects))) made.push_back(std::move(page));
  }
  // When pages were created but each refused the objects, first_error is still S_OK, hence E_FAIL.
  if (made.empty()) return com::Failed(first_error) ? first_error : com::E_FAIL;
  const HRESULT shown = made.front()->ShowModal(owner, x, y, caption);
  // The empty span makes the pages drop the objects even if ShowModal failed.
  for (auto& page : made) page->SetObjects({});
  return shown;
}

}  // namespace vidane::dshow
