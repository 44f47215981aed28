#pragma once
// The process's allocator policy, in one place: which blocks the heaps keep for reuse, how many heaps
// the threads share, and when free memory goes back to the system.
//
// Large buffers (request bodies of up to the server's 4 MiB bound, answers, an order's frozen menu
// copied out of its row) come from the heaps and are reused there, instead of each being a mapping of
// its own that the kernel faults in and zeroes page by page, and unmaps again when it is freed.
// What a burst of large buffers leaves free goes back in two ways. The free blocks inside the heaps go
// back when the burst ends: whoever sees it end calls ReturnFreeMemory (the HTTP server, once the
// request bodies it holds fall back to none after a burst). The free space at the top of a heap is
// beyond the reach of that call for every heap but the first (glibc's trim leaves the tops of the
// threads' heaps alone); it goes back when a block freed into it takes it past kKeptOnTopBytes, so
// the bound is what each heap may keep for good, and what a thread reuses below it stays.

#include <cstddef>

namespace norva::allocator {

// Blocks of this size or more are mapped apart from the heaps and unmapped when freed; anything the
// process reuses is smaller.
inline constexpr std::size_t kMappedApartBytes = 16u << 20;
// Free space at the top of a heap beyond this goes back to the system when a block is freed into it.
// Each of the threads' heaps is 64 MiB at most: at that bound or above, their tops would never go back.
inline constexpr std::size_t kKeptOnTopBytes = 16u << 20;
// The heaps the threads share: one per thread (up to eight per core) would each keep what its threads
// once held.
inline constexpr int kHeaps = 8;

// Sets the policy once for the process; the runtime calls it before it serves, and later calls
// change nothing.
void Configure();

// Gives the free blocks of every heap back to the system, leaving them where they are (their pages
// are faulted in again when reused). It walks each heap's free blocks under that heap's lock: meant
// for the end of a burst, not for every request.
void ReturnFreeMemory();

}  // namespace norva::allocator
