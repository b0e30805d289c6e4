// Reading a key's id chain from the document-id file.
#include <vector>

#include "CTreeDatabase/Accelerator/AcceleratorFileIo.h"
#include "CTreeDatabase/Accelerator/DocIdHeader.h"
#include "CTreeDatabase/Accelerator/SearchAccelerator.h"
#include "CTreeDatabase/ResultSet.h"
#include "Utils/Varint.h"

namespace I2 {

namespace {

// Decodes one block payload, calling sink(id) for every id it yields in
// stored order; sink returns false to stop. Every varint is bounded by the
// payload's end. Returns false when a varint runs past the end (damaged).
//
// Reset rule: a zero delta after a non-zero value restarts the base at 0. An
// id repeating the one just yielded (the seam of two batches) is skipped.
template <typename Sink>
bool DecodePayload(const unsigned char* p, const unsigned char* end, Sink&& sink, bool& stopped) {
    uint64_t value = 0;
    uint64_t last = 0;
    uint64_t lastYielded = 0;
    stopped = false;
    while (p < end) {
        // Most deltas are one byte; longer ones go through the bounded reader.
        uint64_t delta = *p;
        if (delta < 0x80) {
            ++p;
        } else {
            const int n = GetVarint(reinterpret_cast<const char*>(p), reinterpret_cast<const char*>(end), &delta);
            if (n == 0)
                return false;
            p += n;
        }
        value += delta;
        if (last != 0 && value == last) {
            value = 0;
            last = 0;
        } else {
            last = value;
        }
        if (value != 0 && value != lastYielded) {
            lastYielded = value;
            if (!sink(value)) {
                stopped = true;
                return true;
            }
        }
    }
    return true;
}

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
    std::vector<unsigned char> payload;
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
        if (got == sizeof(image))
            header.DeNormalize(image);
        if (got != sizeof(image) || header.m_magic != DOCID_RECORD_MAGIC)
            return FXErrorUtil::ErrorErrNo(FX_LOC, 22, "Header corrupted in DocId file at offset [%lld] during FetchDocIds",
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
            err = docIds.Read(payload.data(), header.m_payloadBytes, &got);
            if (err.IsError())
                return err.Push(FX_LOC);
            if (got != header.m_payloadBytes)
                return FXErrorUtil::ErrorErrNo(FX_LOC, 22, "Short payload at offset [%lld] in DocId file [%s]",
                                               static_cast<long long>(current), docIds.GetName().c_str());
        }
        bool more = true;
        err = block(payload.data(), payload.data() + payload.size(), current, more);
        if (err.IsError())
            return err.Push(FX_LOC);
        if (!more)
            return CKoError::Success();
        if (static_cast<int64_t>(header.m_prevBlock) >= current)
            return FXErrorUtil::ErrorErrNo(FX_LOC, 1001, "Loop detected at offset [%lld] during  while fetching doc IDs.",
                                           static_cast<long long>(current));
        current = static_cast<int64_t>(header.m_prevBlock);
    }
    return CKoError::Success();
}

CKoError DamagedPayload(int64_t at) {
    return FXErrorUtil::ErrorErrNo(FX_LOC, 22, "Damaged id list in DocId block at offset [%lld]",
                                   static_cast<long long>(at));
}

}  // namespace

CKoError SearchAccelerator::FetchDocIds(CKoFile& docIds, int64_t offset, ResultSet& result) {
    // A block's ids reach the result only when the whole block decodes.
    std::vector<uint64_t> ids;
    CKoError err = WalkChain(docIds, offset,
                             [&](const unsigned char* begin, const unsigned char* end, int64_t at, bool&) {
                                 ids.clear();
                                 bool stopped = false;
                                 if (!DecodePayload(begin, end, [&](uint64_t id) { ids.push_back(id); return true; },
                                                    stopped))
                                     return DamagedPayload(at);
                                 result.AddMany(ids.data(), ids.size());
                                 return CKoError::Success();
                             });
    if (err.IsError())
        return err.Push(FX_LOC);
    return CKoError::Success();
}

CKoError SearchAccelerator::ReturnOnFirstMatching(CKoFile& docIds, int64_t offset, ResultSet& filter, bool& found) {
    CKoError err = WalkChain(docIds, offset,
                             [&](const unsigned char* begin, const unsigned char* end, int64_t at, bool& more) {
                                 bool stopped = false;
                                 if (!DecodePayload(begin, end, [&](uint64_t id) { return !filter.IsPresent(id); },
                                                    stopped))
                                     return DamagedPayload(at);
                                 if (stopped) {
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
