#pragma once
// How the node's programs end.

namespace norva {

// Ends the process with the status once the program is done: the standard streams flushed, then at
// once, without the exit-time clean-ups of exit(). A thread the program started may still be ending
// then: its task's count was given back, but its thread-exit handlers have not all run (the back-end's
// HTTP server and worker threads are not joined, a worker past the shutdown bound is left running,
// the adapter's device calls run on detached threads bounded by their deadline). One of those
// clean-ups is OpenSSL's, which frees its registry of per-thread state while such a thread's exit
// handler walks it; the heap is corrupted and a process that stopped cleanly crashes or aborts in its
// last moment. Under AddressSanitizer the leak check of exit() runs first; ThreadSanitizer reports
// through _exit itself.
[[noreturn]] void EndProcess(int status);

}  // namespace norva
