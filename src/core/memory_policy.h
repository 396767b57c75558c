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

// Keeps the process's memory in ordinary pages, even where a library asks for huge ones.
//
// x264 asks the kernel for 2 MB pages for every buffer of 2 MB or more (its pictures). A huge page
// is resident whole as soon as one byte of it is touched, so the padding to the next 2 MB boundary
// counts too: a 1080p60 stream held about 24 MB in huge pages, and 6.7 MB more resident memory
// than with ordinary pages, for no CPU saved that the moving-scene benchmark could see (0.410 and
// 0.419 core against 0.411 and 0.446). Processes the program starts inherit the setting: see
// use_the_systems_pages().
//
// Call once at start-up. Without effect where the kernel has no such setting.
void keep_memory_in_small_pages();

// Gives the calling process back the system's page policy. For a program this process starts (the
// browser a link opens), run in its process before it runs: otherwise it inherits the policy
// keep_memory_in_small_pages() set. Safe to call between fork and exec.
void use_the_systems_pages();

}  // namespace orvel
