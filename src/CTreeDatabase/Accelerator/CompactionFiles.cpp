/*
 * Opens the old and new file sets of a compaction and supplies the steps its passes build on.
 * These are writing one sorted id block, decoding a block payload minus removed ids, writing the
 * footer, sizing stream buffers and walking every key record of a document-offset file. The new
 * set belongs to a target accelerator built with the source's name, type, key length and bucket
 * mask. That target must exist before PlaceTermIndex asks it for its term index path.
 */
#include "CTreeDatabase/Accelerator/CompactionFiles.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "CTreeDatabase/Accelerator/ChainMap.h"
#include "CTreeDatabase/Accelerator/DocIdHeader.h"
#include "CTreeDatabase/Accelerator/DocIdPayload.h"
#include "CTreeDatabase/ResultSet.h"
#include "platform/base/ErrorCodes.h"
#include "Utils/ByteOrder.h"
#include "platform/idxsrvutil/SeqBufferedFileReader.h"
#include "platform/idxsrvutil/SeqBufferedFileWriter.h"
#include "platform/file/CKoPath.h"
#include "platform/file/SafeFileOps.h"

namespace I2 {

CKoError CompactionFiles::Open(SearchAccelerator& source, const std::string& newDirectory, bool keepNewIndex) {
    // The three old files are opened together, and the old term index is closed at once, leaving
    // only the two old data files open for reading.
    CKoError err = source.Open(oldTermIndex, oldDocOffsets, oldDocIds, TTableAccessRead);
    if (err.IsError())
        return err.Push(FX_LOC);
    err = oldTermIndex.Close();
    if (err.IsError())
        return err.Push(FX_LOC);
    target = std::make_unique<SearchAccelerator>(source.getName(), source.GetType(), source.GetKeyLength(),
                                                 source.GetBucketMask());
    target->Initialize(newDirectory);
    err = target->Open(newTermIndex, newDocOffsets, newDocIds, TTableAccessWrite);
    if (err.IsError())
        return err.Push(FX_LOC);
    if (!keepNewIndex) {
        err = newTermIndex.Close();
        if (err.IsError())
            return err.Push(FX_LOC);
    }
    return CKoError::Success();
}

CKoError CompactionFiles::PlaceTermIndex(const SearchAccelerator& source) {
    const std::string path = target->TermIndexPath();
    // The empty index that Open made goes through the store, which closes
    // what it kept open of it.
    CKoError err = CTreeIndex::Remove(path);
    // A failed removal is tolerated when the file is gone anyway; only a file still present stops
    // the copy.
    if (err.IsError() && CKoPath::Exists(path))
        return FXErrorUtil::ErrorErrNo(FX_LOC, ErrorCode::kGeneralFailure, "Can't remove Index file [%s] with error [%s]", path.c_str(),
                                       err.AsString().c_str());
    // Without it the new directory could not be opened; the caller then
    // rebuilds, as after any failed compaction.
    err = CKoFile::Copy(source.TermIndexPath(), path);
    return err.Push(FX_LOC);
}

CKoError PutSortedIdBlock(SeqBufferedFileWriter& writer, const std::vector<uint64_t>& sortedIds, uint64_t prevBlock,
                          uint32_t& padding, uint64_t& distinct, uint64_t& length) {
    // The payload length goes into the header, so it is measured first.
    uint64_t payload = 0;
    // The first pass only measures. Adjacent repeats are skipped, and so is a leading id 0, since
    // prev starts at 0. E.g. ids 3,3,7,200 give deltas 3,4,193 of 1,1,2 bytes: payload 4, distinct
    // 3.
    distinct = 0;
    uint64_t prev = 0;
    for (uint64_t id : sortedIds) {
        if (id == prev)
            continue;
        payload += VarintLenC(id - prev);
        ++distinct;
        prev = id;
    }
    // The padding rounds the payload up to a multiple of MIN_BLOCK_SIZE and is a whole
    // MIN_BLOCK_SIZE when the payload already is one; the header fills the first MIN_BLOCK_SIZE
    // bytes.
    padding = MIN_BLOCK_SIZE - static_cast<uint32_t>(payload % MIN_BLOCK_SIZE);
    length = MIN_BLOCK_SIZE + payload + padding;
    char* out = length <= UINT32_MAX ? writer.GetWriteBuffer(static_cast<uint32_t>(length)) : nullptr;
    if (out == nullptr)
        return FXErrorUtil::ErrorErrNo(FX_LOC, ErrorCode::kGeneralFailure, "Can not reserve requested buffer size of [%u]",
                                       static_cast<uint32_t>(length));
    DocIdHeader header;
    header.m_payloadBytes = static_cast<uint32_t>(payload);
    header.m_prevBlock = prevBlock;
    header.m_idCount = distinct;
    header.Normalize(out);
    char* p = out + MIN_BLOCK_SIZE;
    prev = 0;
    // The second pass writes the same deltas with the same skips, so exactly the measured payload
    // lands before the padding.
    for (uint64_t id : sortedIds) {
        if (id == prev)
            continue;
        PutVarintInc(p, id - prev);
        prev = id;
    }
    std::memset(p, 0, padding);
    return CKoError::Success();
}

CKoError DamagedBlock(int64_t at, const char* what) {
    return FXErrorUtil::ErrorErrNo(FX_LOC, ErrorCode::kInvalidArgument, "%s in DocId block at offset [%lld]", what,
                                   static_cast<long long>(at));
}

CKoError CollectPayload(const char* payload, uint32_t bytes, int64_t at, const ResultSet& removed,
                        std::vector<uint64_t>& ids) {
    PayloadState state(false);
    // Removed ids are filtered as they are decoded, and returning true keeps decoding, so ids
    // grows only by the surviving ones.
    const PayloadEnd end = DecodePayload(payload, payload + bytes, state, [&](uint64_t id) {
        if (!removed.IsPresent(id))
            ids.push_back(id);
        return true;
    });
    // Any end other than a cut varint is accepted.
    if (end == PayloadEnd::Truncated)
        return DamagedBlock(at, "Truncated id");
    return CKoError::Success();
}

CKoError WriteFooterHere(CKoFile& file) {
    char footer[4];
    // The footer is stored big-endian in four bytes.
    host_value_to_netorder_bytes(ACCELERATOR_FOOTER, footer);
    uint64_t written = 0;
    CKoError err = file.Write(footer, sizeof(footer), &written);
    if (err.IsError())
        return err.Push(FX_LOC);
    if (written != sizeof(footer))
        return FXErrorUtil::ErrorErrNo(FX_LOC, EIO, "Short write of the footer of [%s]", file.GetName().c_str());
    return CKoError::Success();
}

uint32_t StreamBufferSize(int64_t fileSize, uint32_t cap, uint32_t floor) {
    // A negative size counts as 0. E.g. fileSize 100000 with floor 65536 and cap 200000 gives
    // 100001, while fileSize 1000 gives the floor, 65536.
    const uint64_t wanted = std::max<uint64_t>(static_cast<uint64_t>(std::max<int64_t>(fileSize, 0)) + 1, floor);
    return static_cast<uint32_t>(std::min<uint64_t>(wanted, cap));
}

CKoError ForEachOffsetRecord(CKoFile& docOffsets, uint32_t bufferCap,
                             const std::function<CKoError(DocIdOffsetRec&)>& visit) {
    CKoFile::offset size = 0;
    CKoError err = docOffsets.Size(&size);
    if (!err.IsError())
        err = docOffsets.Seek(0, 0, nullptr);
    if (err.IsError())
        return err.Push(FX_LOC);
    SeqBufferedFileReader reader;
    err = reader.Initialize(&docOffsets, StreamBufferSize(size, bufferCap));
    if (err.IsError())
        return err.Push(FX_LOC);
    uint32_t got = 0;
    bool stop = false;
    (void)reader.Read(4, &got, &stop);  // the version word
    while (!stop) {
        const char* image = reader.Read(MIN_BLOCK_SIZE, &got, &stop);
        // A short read ends the walk. It is either a trailing partial record or a read failure,
        // and a failure is reported after the loop.
        if (got != MIN_BLOCK_SIZE)
            break;
        DocIdOffsetRec record;
        // DeNormalize reads the image without checking the magic.
        record.DeNormalize(image);
        err = visit(record);
        if (err.IsError())
            return err.Push(FX_LOC);
    }
    if (reader.GetLastError().IsError())
        return CKoError(reader.GetLastError()).Push(FX_LOC);
    return CKoError::Success();
}

}  // namespace I2
