// The process's allocation functions, replaced: C's malloc family and every
// form of the global operator new and delete forward to the C library's own
// allocator, count what is live, and can make one chosen allocation fail.

#include "support/FailingAllocator.h"

#include <cstddef>
#include <cstdlib>
#include <new>

extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* block, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void __libc_free(void* block);
}

namespace kelvane_faults {

namespace {

long live = 0;
bool armed = false;
long failAt = -1;
long counted = 0;
bool failed = false;
std::size_t sizes[kRecordedSizes];

// Whether the allocation being made now must fail.
bool FailNow(std::size_t size) {
  if (!armed) return false;
  if (counted < kRecordedSizes) sizes[counted] = size;
  return counted++ == failAt && (failed = true);
}

void* Counted(void* block) {
  if (block != nullptr) ++live;
  return block;
}

void Release(void* block) {
  if (block == nullptr) return;
  --live;
  __libc_free(block);
}

void* NewOrNull(std::size_t size) { return FailNow(size) ? nullptr : Counted(__libc_malloc(size)); }

void* AlignedOrNull(std::size_t size, std::align_val_t alignment) {
  return FailNow(size) ? nullptr
                       : Counted(__libc_memalign(static_cast<std::size_t>(alignment), size));
}

void* NewOrThrow(std::size_t size) {
  if (void* block = NewOrNull(size)) return block;
  throw std::bad_alloc();
}

void* AlignedOrThrow(std::size_t size, std::align_val_t alignment) {
  if (void* block = AlignedOrNull(size, alignment)) return block;
  throw std::bad_alloc();
}

}  // namespace

long LiveBlocks() { return live; }

void Arm(long index) {
  counted = 0;
  failAt = index;
  failed = false;
  armed = true;
}

ArmedCount Disarm() {
  armed = false;
  ArmedCount count;
  count.allocations = counted;
  count.failed = failed;
  for (long i = 0; i < counted && i < kRecordedSizes; ++i) count.sizes.push_back(sizes[i]);
  return count;
}

}  // namespace kelvane_faults

using kelvane_faults::AlignedOrNull;
using kelvane_faults::AlignedOrThrow;
using kelvane_faults::NewOrNull;
using kelvane_faults::NewOrThrow;
using kelvane_faults::Release;

// The replacements are the process's own only if the executable exports them:
// the shared libraries' calls bind to them through the dynamic symbol table.
// The project compiles with hidden visibility, under which clang would keep
// them local to the executable.
#pragma GCC visibility push(default)

extern "C" {

void* malloc(std::size_t size) noexcept { return NewOrNull(size); }

void* calloc(std::size_t count, std::size_t size) noexcept {
  if (kelvane_faults::FailNow(count * size)) return nullptr;
  return kelvane_faults::Counted(__libc_calloc(count, size));
}

void* realloc(void* block, std::size_t size) noexcept {
  if (block == nullptr) return NewOrNull(size);
  if (size == 0) {
    Release(block);
    return nullptr;
  }
  if (kelvane_faults::FailNow(size)) return nullptr;
  return __libc_realloc(block, size);
}

void free(void* block) noexcept { Release(block); }

}  // extern "C"

void* operator new(std::size_t size) { return NewOrThrow(size); }
void* operator new[](std::size_t size) { return NewOrThrow(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return NewOrNull(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return NewOrNull(size); }
void* operator new(std::size_t size, std::align_val_t alignment) { return AlignedOrThrow(size, alignment); }
void* operator new[](std::size_t size, std::align_val_t alignment) {
  return AlignedOrThrow(size, alignment);
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return AlignedOrNull(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return AlignedOrNull(size, alignment);
}

void operator delete(void* block) noexcept { Release(block); }
void operator delete[](void* block) noexcept { Release(block); }
void operator delete(void* block, std::size_t) noexcept { Release(block); }
void operator delete[](void* block, std::size_t) noexcept { Release(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { Release(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { Release(block); }
void operator delete(void* block, std::align_val_t) noexcept { Release(block); }
void operator delete[](void* block, std::align_val_t) noexcept { Release(block); }
void operator delete(void* block, std::size_t, std::align_val_t) noexcept { Release(block); }
void operator delete[](void* block, std::size_t, std::align_val_t) noexcept { Release(block); }
void operator delete(void* block, std::align_val_t, const std::nothrow_t&) noexcept { Release(block); }
void operator delete[](void* block, std::align_val_t, const std::nothrow_t&) noexcept {
  Release(block);
}

#pragma GCC visibility pop
