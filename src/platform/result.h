// The one error model inside the server: an operation that can fail returns Result<T> (or Status),
// whose error says what failed and where ("open /dev/video0: Permission denied"). Codes that cross
// the client interface are mapped from these at the interface, never passed through as text.
// The types are the client library's own, so that results pass between the two unchanged.
#pragma once

#include "vidane/result.h"
