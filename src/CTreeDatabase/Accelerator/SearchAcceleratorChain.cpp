// Reading a key's id chain from the document-id file.
#include <vector>

#include "CTreeDatabase/Accelerator/AcceleratorFileIo.h"
#include "CTreeDatabase/Accelerator/DocIdHeader.h"
#include "CTreeDatabase/Accelerator/DocIdPayload.h"
#include "CTreeDatabase/Accelerator/SearchAccelerator.h"
#include "CTreeDatabase/ResultSet.h"
#include "platform/base/ErrorCodes.h"

namespace I2 {

namespace {

// Walks the chain from `offset` down, handing each block's payload to
// `block(begin, end)`, which returns false when the walk should stop early.
template <typename BlockFn>
CKoError WalkChain(CKoFile& docIds, int64_t offset, BlockFn&& block) {
    if (offset == 0)
        return CKoError::Success();
    int64_t fileSize = 0;
    CKoError err = AccelIo::FileSize(docIds, fileSize);
    if (err.IsError())
        return err.Push(FX_LOC);
    std::vector<char> payload;
    for (int64_t current = offset; current != 0;) {
        char image[MIN_BLOCK_SIZE];
        uint64_t got = 0;
        // A block cannot start inside the version word or past the file.
        if (current >= 4 && current <= fileSize - static_cast<int64_t>(MIN_BLOCK_SIZE)) {
            err = AccelIo::ReadAt(docIds, current, image, sizeof(image), got);
            if (err.IsError())
                return err.Push(FX_LOC);
        }
        DocIdHeader header;
        if (!header.Decode(image, got))
            return FXErrorUtil::ErrorErrNo(FX_LOC, ErrorCode::kInvalidArgument, "Header corrupted in DocId file at offset [%lld] during FetchDocIds",
                                           static_cast<long long>(current));
        // The length is checked against the file before it sizes anything.
        const int64_t room = fileSize - current - static_cast<int64_t>(MIN_BLOCK_SIZE);
        if (static_cast<int64_t>(header.m_payloadBytes) > room)
            return FXErrorUtil::ErrorErrNo(FX_LOC, 22,
                                           "Payload of [%u] bytes at offset [%lld] runs past the end of DocId file [%s]",
                                           header.m_payloadBytes, static_cast<long long>(current),
                                           docIds.GetName().c_str());
        if (payload.capacity() < header.m_payloadBytes)
            payload.reserve(2 * (payload.capacity() + header.m_payloadBytes));
        payload.resize(header.m_payloadBytes);
        if (header.m_payloadBytes != 0) {
            err = AccelIo::ReadAt(docIds, current + MIN_BLOCK_SIZE, payload.data(), header.m_payloadBytes, got);
            if (err.IsError())
                return err.Push(FX_LOC);
            if (got != header.m_payloadBytes)
                return FXErrorUtil::ErrorErrNo(FX_LOC, ErrorCode::kInvalidArgument, "Short payload at offset [%lld] in DocId file [%s]",
                                               static_cast<long long>(current), docIds.GetName().c_str());
        }
        bool more = true;
        err = block(payload.data(), payload.data() + payload.size(), current, more);
        if (err.IsError())
            return err.Push(FX_LOC);
        if (!more)
            return CKoError::Success();
        if (static_cast<int64_t>(header.m_prevBlock) >= current)
            return FXErrorUtil::ErrorErrNo(FX_LOC, ErrorCode::kGeneralFailure, "Loop detected at offset [%lld] during  while fetching doc IDs.",
                                           static_cast<long long>(current));
        current = static_cast<int64_t>(header.m_prevBlock);
    }
    return CKoError::Success();
}

CKoError DamagedPayload(int64_t at) {
    return FXErrorUtil::ErrorErrNo(FX_LOC, ErrorCode::kInvalidArgument, "Damaged id list in DocId block at offset [%lld]",
                                   static_cast<long long>(at));
}

}  // namespace

CKoError SearchAccelerator::FetchDocIds(CKoFile& docIds, int64_t offset, ResultSet& result) {
    // A block's ids reach the result only when the whole block decodes.
    std::vector<uint64_t> ids;
    CKoError err = WalkChain(docIds, offset, [&](const char* begin, const char* end, int64_t at, bool&) {
        ids.clear();
        PayloadState state(true);
        if (DecodePayload(begin, end, state, [&](uint64_t id) {
                ids.push_back(id);
                return true;
            }) == PayloadEnd::Truncated)
            return DamagedPayload(at);
        result.AddMany(ids.data(), ids.size());
        return CKoError::Success();
    });
    if (err.IsError())
        return err.Push(FX_LOC);
    return CKoError::Success();
}

CKoError SearchAccelerator::ReturnOnFirstMatching(CKoFile& docIds, int64_t offset, ResultSet& filter, bool& found) {
    CKoError err = WalkChain(docIds, offset, [&](const char* begin, const char* end, int64_t at, bool& more) {
        PayloadState state(true);
        const PayloadEnd decoded = DecodePayload(begin, end, state, [&](uint64_t id) { return !filter.IsPresent(id); });
        if (decoded == PayloadEnd::Truncated)
            return DamagedPayload(at);
        if (decoded == PayloadEnd::Stopped) {
            found = true;
            more = false;
        }
        return CKoError::Success();
    });
    if (err.IsError())
        return err.Push(FX_LOC);
    return CKoError::Success();
}

}  // namespace I2
