/*
 * Provides the frame-buffer memory resource. Blocks of at least kMappedFrom (1 MiB) with alignment
 * up to 4096 are populated anonymous mappings, and all others go to the new/delete resource.
 * Deallocation repeats the same size and alignment test, so each block is freed the way it was
 * got.
 */
#include "platform/linux/frame_memory_mmap.h"

#include <sys/mman.h>

#include <cstddef>
#include <new>

namespace vostrel {
namespace {

constexpr size_t kMappedFrom = size_t{1} << 20;

class PopulatedMappings final : public std::pmr::memory_resource {
 private:
  void* do_allocate(size_t bytes, size_t alignment) override {
    // Mappings are page-aligned, so a larger alignment is left to the heap. For example, 8 MB at
    // alignment 64 is mapped, while 4 KB is not.
    if (bytes < kMappedFrom || alignment > 4096) {
      return std::pmr::new_delete_resource()->allocate(bytes, alignment);
    }
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    return p;
  }

  void do_deallocate(void* p, size_t bytes, size_t alignment) override {
    if (bytes < kMappedFrom || alignment > 4096) {
      std::pmr::new_delete_resource()->deallocate(p, bytes, alignment);
      return;
    }
    munmap(p, bytes);
  }

  // Only the same instance may free a block, since its test picks the path.
  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override { return this == &other; }
};

}  // namespace

std::pmr::memory_resource* frame_memory() {
  static PopulatedMappings resource;
  return &resource;
}

}  // namespace vostrel
