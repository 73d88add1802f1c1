// Property pages and the frame that shows them. A filter names its pages by class id
// (ISpecifyPropertyPages); ShowPropertyFrame makes each page from the in-process class table,
// gives it the objects to edit and shows them as one modal dialog owned by a window, returning
// once the dialog was closed. What a page shows and how it edits its objects is the page's own
// business (the page belongs to whoever made the filter).
// Threads: the caller's; the dialog's messages run on it while the frame is up.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "dshow/capture_interfaces.h"
#include "dshow/filter_interfaces.h"

namespace vidane::dshow {

struct IPropertyPage : IUnknown {
  static constexpr IID kIid = com::GuidLiteral("{B196B28D-BAB4-101A-B69C-00AA00341D07}");
  // The objects the page edits; none (an empty span) lets go of them.
  virtual HRESULT SetObjects(std::span<IUnknown* const> objects) = 0;
  // Shows the page as a modal dialog owned by `owner` at (x, y) of the owner and returns once it
  // was closed.
  virtual HRESULT ShowModal(WindowHandle owner, std::int32_t x, std::int32_t y,
                            std::string_view caption) = 0;
};

// Makes every page that can be made (pages whose class is unknown are left out), gives each the
// objects and shows the frame: the first page runs the dialog, the others are its further tabs.
// Every page lets go of the objects afterwards. E_INVALIDARG without objects or pages;
// the error of the first page that could not be made when none could; else the dialog's result.
HRESULT ShowPropertyFrame(WindowHandle owner, std::int32_t x, std::int32_t y,
                          std::string_view caption, std::span<IUnknown* const> objects,
                          std::span<const CLSID> pages, std::uint32_t locale);

}  // namespace vidane::dshow
