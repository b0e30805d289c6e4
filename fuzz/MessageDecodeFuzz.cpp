// Feeds arbitrary bytes to every decoder of stored or received bytes of the
// message layer: the binary and text forms of messages, the checked-file
// envelope and the extent-bitmap payload. The first byte picks the decoder.
// Only crashes, leaks and undefined behaviour count: what a decoder answers
// is dropped.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/idxsrvutil/ExtentValidator.h"
#include "platform/idxutil/CheckedFile.h"
#include "platform/msg/IdxMetadata.pb.h"
#include "platform/msg/Indexing.pb.h"
#include "platform/msg/XRMessageBase.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 6) {
        case 0: {
            Indexing::IdxItem item;
            if (!I2::UnserializeBinary(item, bytes.data(), bytes.size()).IsError()) I2::SerializeText(item);
            break;
        }
        case 1: {
            Indexing::DbProps props;
            (void)I2::UnserializeBinary(props, bytes.data(), bytes.size());
            break;
        }
        case 2: {
            IdxMetadata::SalesforceRelationshipList list;
            (void)I2::UnserializeText(list, bytes);
            break;
        }
        case 3: {
            std::string payload;
            (void)I2::Utils::OpenCheckedBytes(bytes, "I2VWPROP", "fuzz", payload);
            break;
        }
        default: {
            I2::HVBBitMap bitmap;
            if (!bitmap.Decode(bytes).IsError()) bitmap.Encode();
            break;
        }
    }
    return 0;
}
