// Replaces the global allocation functions in test builds so an allocation on a thread under the
// real-time mark is reported. Linked only into tests (as an object library): the program keeps the
// standard ones. Every variant maps onto malloc/free so sanitizers see matching pairs.

#include <cstdlib>
#include <new>

#include "platform/audio/realtime.hpp"

namespace {

// Reports before allocating, then loops as operator new must: after a failure the installed
// new-handler runs and malloc is tried again, until memory comes, the handler throws or no handler
// is set.
void* allocate(std::size_t size) {
  platform::audio::realtime::report("operator new");
  // malloc(0) may return null, which the loop below would take for a failure.
  if (size == 0) size = 1;
  for (;;) {
    if (void* p = std::malloc(size)) return p;
    auto handler = std::get_new_handler();
    if (!handler) throw std::bad_alloc();
    handler();
  }
}

// The same loop over posix_memalign, whose blocks free() accepts, so the aligned deletes need no
// separate path.
void* allocate_aligned(std::size_t size, std::align_val_t align) {
  platform::audio::realtime::report("operator new");
  auto a = static_cast<std::size_t>(align);
  // posix_memalign refuses alignments smaller than a pointer: with 8-byte pointers, a request for
  // 4 is raised to 8.
  if (a < sizeof(void*)) a = sizeof(void*);
  if (size == 0) size = 1;
  for (;;) {
    void* p = nullptr;
    if (posix_memalign(&p, a, size) == 0) return p;
    auto handler = std::get_new_handler();
    if (!handler) throw std::bad_alloc();
    handler();
  }
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
// The nothrow forms signal failure with null. bad_alloc, or whatever a new-handler throws, must
// stop here, because an exception leaving a noexcept function ends the program.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new(std::size_t size, std::align_val_t a) { return allocate_aligned(size, a); }
void* operator new[](std::size_t size, std::align_val_t a) { return allocate_aligned(size, a); }
void* operator new(std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
  try {
    return allocate_aligned(size, a);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
  try {
    return allocate_aligned(size, a);
  } catch (...) {
    return nullptr;
  }
}

// Blocks from malloc and posix_memalign both go back through free(), so the size and alignment
// arguments are ignored, and a null pointer does nothing. If either allocate function changes its
// source of memory, these must change with it.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
