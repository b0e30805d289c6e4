/*
 * SetReadBuffer either borrows the caller's bytes or copies them into m_owned; m_data and m_length
 * name whichever bytes reads see.
 */
#include "platform/msg/BinaryBuffer.h"

namespace I2 {

void BinaryBuffer::SetReadBuffer(const void* data, uint64_t length, bool external) {
    // A null pointer reads as an empty buffer, whatever length came with it.
    if (data == nullptr) length = 0;
    if (external) {
        // Any earlier copy is dropped.
        m_owned.clear();
        m_data = static_cast<const char*>(data);
        m_length = length;
        return;
    }
    m_owned.assign(static_cast<const char*>(data), static_cast<size_t>(length));
    ShowOwnedBytes();
}

std::string& BinaryBuffer::OwnedBytes() { return m_owned; }

void BinaryBuffer::ShowOwnedBytes() {
    m_data = m_owned.data();
    m_length = m_owned.size();
}

}  // namespace I2
