#include "platform/recstore/CTreeRecordBase.h"

#include <cstdlib>
#include <new>

namespace I2 {

void* allocate_8byte_aligned_memory(uint32_t size) {
    // malloc's alignment is at least 16 on the platforms we build for.
    return std::malloc(size == 0 ? 8 : size);
}

void free_8byte_aligned_memory(void* block) { std::free(block); }

int ctree_buffer_t::realloc_buffer(uint32_t n) {
    if (n <= capacity) return 0;
    char* block = static_cast<char*>(allocate_8byte_aligned_memory(n));
    if (block == nullptr) throw std::bad_alloc();
    if (data != nullptr && capacity > 0) std::memcpy(block, data, capacity);
    free_8byte_aligned_memory(data);
    data = block;
    capacity = n;
    return 0;
}

}  // namespace I2
