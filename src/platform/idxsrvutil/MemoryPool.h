#pragma once
// A block allocator whose memory is all released at once (FreeAll or
// destruction). Small requests are carved from 64 KiB blocks, each aligned to
// 16 bytes; a request larger than a block gets a block of its own. Not
// locked: the owner serialises its use.
#include <cstdint>
#include <vector>

namespace I2 {

class MemoryPool {
public:
    MemoryPool() = default;
    ~MemoryPool();
    MemoryPool(const MemoryPool&) = delete;
    MemoryPool& operator=(const MemoryPool&) = delete;

    // n bytes owned by the pool until FreeAll or destruction; null when the
    // system has no memory. A request of 0 bytes still gets a distinct pointer.
    char* AllocateMemory(uint64_t n);
    // Releases every block; afterwards MemoryConsumed() is 0.
    void FreeAll();
    // Bytes of the blocks taken from the system, plus 8 for each slot of the
    // block list's capacity.
    uint64_t MemoryConsumed() const;

    static constexpr uint64_t kBlockSize = 64 * 1024;

private:
    uint64_t m_allocated = 0;     // bytes of all blocks
    std::vector<char*> m_blocks;  // blocks, the current one last
    uint64_t m_blockUsed = 0;     // bytes handed out from the current block
    uint64_t m_blockSize = 0;     // size of the current block; 0: none to carve from
};

}  // namespace I2
