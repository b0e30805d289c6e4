#pragma once
// An owned, fixed-size array of T: a data pointer and an element count.
// Copies are deep; a default-constructed or zero-size array holds no storage.
#include <algorithm>
#include <cstddef>
#include <utility>

namespace I2 {

template <typename T>
class CAutoMemory {
public:
    CAutoMemory() = default;
    explicit CAutoMemory(size_t count) { Allocate(count); }
    CAutoMemory(const CAutoMemory& other) { CopyFrom(other); }
    CAutoMemory(CAutoMemory&& other) noexcept
        : m_data(std::exchange(other.m_data, nullptr)), m_size(std::exchange(other.m_size, 0)) {}
    CAutoMemory& operator=(const CAutoMemory& other) {
        if (this != &other) {
            Free();
            CopyFrom(other);
        }
        return *this;
    }
    CAutoMemory& operator=(CAutoMemory&& other) noexcept {
        if (this != &other) {
            Free();
            m_data = std::exchange(other.m_data, nullptr);
            m_size = std::exchange(other.m_size, 0);
        }
        return *this;
    }
    ~CAutoMemory() { Free(); }

    // Replaces the contents with `count` value-initialised elements.
    void Allocate(size_t count) {
        Free();
        if (count == 0) return;
        m_data = new T[count]();
        m_size = count;
    }
    void Free() {
        delete[] m_data;
        m_data = nullptr;
        m_size = 0;
    }

    T* Ptr() { return m_size ? m_data : nullptr; }
    // Null when the array is empty, never a dangling or zero-length block.
    const T* Ptr_const() const { return m_size ? m_data : nullptr; }
    size_t Size() const { return m_size; }

private:
    void CopyFrom(const CAutoMemory& other) {
        if (other.m_size == 0) return;
        m_data = new T[other.m_size];
        m_size = other.m_size;
        std::copy(other.m_data, other.m_data + other.m_size, m_data);
    }

    T* m_data = nullptr;
    size_t m_size = 0;
};

}  // namespace I2
