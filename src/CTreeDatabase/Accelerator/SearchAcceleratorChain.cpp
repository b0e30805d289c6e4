// Reading a key's id chain from the document-id file.
#include <algorithm>
#include <vector>

#include "CTreeDatabase/Accelerator/AcceleratorFileIo.h"
#include "CTreeDatabase/Accelerator/AcceleratorSearchUtil.h"
#include "CTreeDatabase/Accelerator/DocIdHeader.h"
#include "CTreeDatabase/Accelerator/DocIdPayload.h"
#include "CTreeDatabase/Accelerator/SearchAccelerator.h"
#include "CTreeDatabase/ResultSet.h"
#include "platform/base/ErrorCodes.h"

namespace I2 {

namespace {

// A block's header and the start of its payload come with one read of this
// size; only a longer payload needs a second.
constexpr uint64_t FIRST_READ_BYTES = 512;

// Walks the chain from `offset` down in a document-id file of `size` bytes,
// handing each block's payload to `block(begin, end, at, more)`, which
// clears `more` when the walk should stop early. Blocks are read at their
// positions into `buffer`, which grows only when a block does not fit.
template <typename BlockFn>
CKoError WalkChain(CKoFile& docIds, int64_t size, std::vector<char>& buffer, int64_t offset, BlockFn&& block) {
    for (int64_t current = offset; current != 0;) {
        uint64_t got = 0;
        // A block cannot start inside the version word or past the file.
        if (current >= static_cast<int64_t>(sizeof(ACCELERATOR_VERSION_HEADER)) &&
            current <= size - static_cast<int64_t>(MIN_BLOCK_SIZE)) {
            const uint64_t first = std::min<uint64_t>(FIRST_READ_BYTES, static_cast<uint64_t>(size - current));
            if (buffer.size() < first)
                buffer.resize(FIRST_READ_BYTES);
            CKoError err = AccelIo::ReadAt(docIds, current, buffer.data(), first, got);
            if (err.IsError())
                return err.Push(FX_LOC);
        }
        DocIdHeader header;
        if (!header.Decode(buffer.data(), got))
            return FXErrorUtil::ErrorErrNo(FX_LOC, ErrorCode::kInvalidArgument,
                                           "Header corrupted in DocId file at offset [%lld] during FetchDocIds",
                                           static_cast<long long>(current));
        // The length is checked against the file before it sizes anything.
        const int64_t room = size - current - static_cast<int64_t>(MIN_BLOCK_SIZE);
        if (static_cast<int64_t>(header.m_payloadBytes) > room)
            return FXErrorUtil::ErrorErrNo(FX_LOC, ErrorCode::kInvalidArgument,
                                           "Payload of [%u] bytes at offset [%lld] runs past the end of DocId file [%s]",
                                           header.m_payloadBytes, static_cast<long long>(current),
                                           docIds.GetName().c_str());
        const uint64_t whole = uint64_t{MIN_BLOCK_SIZE} + header.m_payloadBytes;
        if (whole > got) {
            if (buffer.size() < whole)
                buffer.resize(2 * (buffer.size() + header.m_payloadBytes));
            uint64_t rest = 0;
            CKoError err = AccelIo::ReadAt(docIds, current + static_cast<int64_t>(got), buffer.data() + got,
                                           whole - got, rest);
            if (err.IsError())
                return err.Push(FX_LOC);
            if (got + rest != whole)
                return FXErrorUtil::ErrorErrNo(FX_LOC, ErrorCode::kInvalidArgument,
                                               "Short payload at offset [%lld] in DocId file [%s]",
                                               static_cast<long long>(current), docIds.GetName().c_str());
        }
        bool more = true;
        const char* payload = buffer.data() + MIN_BLOCK_SIZE;
        CKoError err = block(payload, payload + header.m_payloadBytes, current, more);
        if (err.IsError())
            return err.Push(FX_LOC);
        if (!more)
            return CKoError::Success();
        if (static_cast<int64_t>(header.m_prevBlock) >= current)
            return FXErrorUtil::ErrorErrNo(FX_LOC, ErrorCode::kGeneralFailure,
                                           "Loop detected at offset [%lld] during  while fetching doc IDs.",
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

namespace AccelSearch {

CKoError FetchChain(CKoFile& docIds, int64_t size, std::vector<char>& buffer, int64_t newest, ResultSet& result) {
    // A block's ids reach the result only when the whole block decodes.
    std::vector<uint64_t> ids;
    CKoError err = WalkChain(docIds, size, buffer, newest, [&](const char* begin, const char* end, int64_t at, bool&) {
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
    return err.Push(FX_LOC);
}

CKoError FirstMatchingInChain(CKoFile& docIds, int64_t size, std::vector<char>& buffer, int64_t newest,
                              ResultSet& filter, bool& found) {
    CKoError err = WalkChain(docIds, size, buffer, newest, [&](const char* begin, const char* end, int64_t at,
                                                               bool& more) {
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
    return err.Push(FX_LOC);
}

}  // namespace AccelSearch

namespace {

// The file's size, asked once per chain by the readers that get a bare file.
CKoError SizeOf(CKoFile& docIds, int64_t offset, int64_t& size) {
    size = 0;
    if (offset == 0)
        return CKoError::Success();
    CKoError err = AccelIo::FileSize(docIds, size);
    return err.Push(FX_LOC);
}

}  // namespace

CKoError SearchAccelerator::FetchDocIds(CKoFile& docIds, int64_t offset, ResultSet& result) {
    int64_t size = 0;
    std::vector<char> buffer;
    CKoError err = SizeOf(docIds, offset, size);
    if (!err.IsError())
        err = AccelSearch::FetchChain(docIds, size, buffer, offset, result);
    return err.Push(FX_LOC);
}

CKoError SearchAccelerator::ReturnOnFirstMatching(CKoFile& docIds, int64_t offset, ResultSet& filter, bool& found) {
    int64_t size = 0;
    std::vector<char> buffer;
    CKoError err = SizeOf(docIds, offset, size);
    if (!err.IsError())
        err = AccelSearch::FirstMatchingInChain(docIds, size, buffer, offset, filter, found);
    return err.Push(FX_LOC);
}

}  // namespace I2
