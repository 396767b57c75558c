// How the program's memory is handed back to the system.
#pragma once

namespace orvel {

// Fixes malloc's threshold for serving a block from its own mapping at glibc's starting value
// (128 KiB), and with it the point from which a heap's free top is returned.
//
// Left to itself glibc raises that threshold to the size of any mapped block that is freed. A
// stream's large buffers (encoder pictures, pipeline buffers) are freed when it stops, so from the
// second stream on they come from the heaps of the threads that allocate them, and those heaps
// then keep up to twice that size each once the stream has stopped. After 200 starts and stops at
// p540 the program held 10-30 MB more than after its first stream, and its peak had grown from 76
// to 110 MB; with the threshold fixed, 2-6 MB more and a peak of 83 MB. Large buffers are then
// mapped and unmapped as they come and go (a few a second while streaming: no measurable cost).
//
// Call once at start-up, before the first stream. Without effect where malloc is not glibc's.
void return_large_buffers_to_the_system();

}  // namespace orvel
