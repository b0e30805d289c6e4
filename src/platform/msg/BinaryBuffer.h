#pragma once
// A run of bytes handed to or taken from a message's binary form.
//
// The buffer either points at bytes its caller keeps alive (a record's value
// blob, read in place) or holds bytes of its own (what a message serialized
// into it, or a copy the caller asked for).
#include <cstdint>
#include <string>

namespace I2 {

class BinaryBuffer {
public:
    BinaryBuffer() = default;
    BinaryBuffer(const BinaryBuffer&) = delete;
    BinaryBuffer& operator=(const BinaryBuffer&) = delete;

    // external true: point at data, which must outlive every later read of
    // this buffer; false: keep a copy of the bytes.
    void SetReadBuffer(const void* data, uint64_t length, bool external);

    const char* getBuffer() const { return m_data; }
    uint64_t getBufferSize() const { return m_length; }

    // Storage the serializer writes into; the buffer then shows these bytes.
    std::string& OwnedBytes();
    void ShowOwnedBytes();

private:
    std::string m_owned;
    const char* m_data = nullptr;
    uint64_t m_length = 0;
};

}  // namespace I2
