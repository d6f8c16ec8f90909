#pragma once

namespace plumo {

// Memory glibc keeps for reuse, measured as the resident set after 400 scrapes of 20,000
// series (a 3 MB exposition page) with 2 and with 16 worker threads: 20 and 102 MB by default,
// 8 and 11 MB with a fixed mmap threshold, 20 and 20 MB with two heaps, 8 and 9 MB with both.
// - By default glibc raises its mmap threshold to the largest block freed so far, after which
//   every page comes from the heap of the worker that served the scrape and stays there.
//   Fixed at 128 KiB, blocks that large (the page, an HTTP/2 output queue) are mapped for
//   their use and unmapped when freed, at the price of the page faults of mapping each page
//   afresh: about 15 ms of CPU per scrape in a VM. It fixes the trim threshold at 128 KiB too.
// - glibc makes up to eight heaps (arenas) per CPU and there is a worker per CPU; what each
//   heap keeps adds up with the workers on a large host. Two heaps bound it.
// What a burst of connections leaves behind the HTTP server hands back with malloc_trim.
void tune_allocator();

}  // namespace plumo
