// The AVI output of the capture graph builder: registers, for MEDIASUBTYPE_Avi, the factory that
// SetOutputFileName uses to add an AVI multiplexer and a file writer to a graph, connect them and
// name the file. Registering again replaces the factory (harmless). Any thread may call.
#pragma once

#include "dshow/file_writer_registry.h"

namespace vidane::filters {

void RegisterAviFileWriter(dshow::FileWriterRegistry& registry = dshow::FileWriterRegistry::Global());

}  // namespace vidane::filters
