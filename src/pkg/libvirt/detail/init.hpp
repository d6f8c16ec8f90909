#pragma once

namespace plumo::pkg::libvirt {

// Process-wide libvirt set-up, done once before the first connection: libvirt keeps its
// errors to itself (they reach the log through our errors), and its default event loop runs
// on a thread of its own for the rest of the process. Keep-alive needs that loop: the pings
// and the silence that cuts a connection off are timers of it.
void init_libvirt();

}  // namespace plumo::pkg::libvirt
