/*
 * Holds the process's single counter, constructed on the first call.
 */
#include "media/reference_refresh.h"

namespace vidane::media {

ReferenceRefresh& ProcessReferenceRefresh() {
  static ReferenceRefresh refresh;
  return refresh;
}

}  // namespace vidane::media
