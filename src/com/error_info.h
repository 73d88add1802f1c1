// Whether an object's interface supplies error information objects. Any thread may call.
#pragma once

#include "com/unknown.h"

namespace vidane::com {

struct ISupportErrorInfo : IUnknown {
  static constexpr IID kIid = GuidLiteral("{DF0B3D60-548F-101B-8E65-08002B2BF8E9}");

  // S_OK when methods of `iid` may supply error information, S_FALSE otherwise.
  virtual HRESULT InterfaceSupportsErrorInfo(const IID& iid) = 0;

 protected:
  ~ISupportErrorInfo() = default;
};

}  // namespace vidane::com
