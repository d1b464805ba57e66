// The standard process_* families of the Prometheus text format, read from /proc/self at the time
// of the call: processor time, resident and virtual memory, open and maximum descriptors and the
// start time. Linux only.
#pragma once

#include <string>

namespace gw::metrics {

// Appends the families to out. A figure that cannot be read (no /proc) leaves its family out.
void AppendProcessMetrics(std::string* out);

}  // namespace gw::metrics
