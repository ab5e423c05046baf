// Loading a cache line ahead of its use.
#pragma once

namespace quillmar::shield {

// Starts loading the cache line that holds p, which need not point into an object (only the
// address is formed). GCC takes __builtin_prefetch for a statement without effect: a loop that
// does nothing else, such as the loading of a batch's slots ahead of the batch, is dropped whole.
// The instruction itself is written out where it is known.
inline void PrefetchLine(const void* p) {
#if defined(__x86_64__) || defined(__i386__)
  asm volatile("prefetcht0 %0" : : "m"(*static_cast<const char*>(p)));
#else
  __builtin_prefetch(p);
#endif
}

}  // namespace quillmar::shield
