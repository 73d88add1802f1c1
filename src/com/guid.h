// 128-bit class and interface identifiers with the braced text form
// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}". The type is the one clients see (vidane/vidane_ctrl.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vidane/vidane_ctrl.h"

namespace vidane::com {

using Guid = ::vidane::Guid;
using ::vidane::CLSID;
using ::vidane::GuidLiteral;
using ::vidane::IID;

// Parses the braced form (letters in either case). Returns nothing for any other text.
std::optional<Guid> ParseGuid(std::string_view text);
// Formats in the braced form with upper-case hex digits.
std::string FormatGuid(const Guid& g);

struct GuidHash {
  std::size_t operator()(const Guid& g) const noexcept;
};

}  // namespace vidane::com
