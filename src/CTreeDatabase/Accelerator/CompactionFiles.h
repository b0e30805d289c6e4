#pragma once
// The files a compaction works on: the accelerator's own, opened read-only,
// and the freshly created ones in the new directory, opened through a
// temporary accelerator of the same name, kind and key length.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "CTreeDatabase/Accelerator/SearchAccelerator.h"

namespace I2 {

class ResultSet;
class SeqBufferedFileWriter;
struct DocIdOffsetRec;

// Buffer of the passes that read a whole document-offset file.
constexpr uint32_t RECORD_READ_BUFFER = 0xA00000;

struct CompactionFiles {
    CTreeIndex oldTermIndex;
    CKoFile oldDocOffsets;
    CKoFile oldDocIds;
    // Never fed, so destroying it writes nothing.
    std::unique_ptr<SearchAccelerator> target;
    CTreeIndex newTermIndex;
    CKoFile newDocOffsets;
    CKoFile newDocIds;

    // Opens both sets; the data files of the new set stand at their footers.
    // Only the new term index stays open with keepNewIndex; the old one is
    // always closed again (keys never change).
    CKoError Open(SearchAccelerator& source, const std::string& newDirectory, bool keepNewIndex);
    // Replaces the empty term index of the new directory by a copy of the
    // source's, whose record positions the block-keeping compactions preserve.
    CKoError PlaceTermIndex(const SearchAccelerator& source);
};

// Reserves one block in `writer` and writes the ascending ids into it, each
// distinct id once, as deltas from 0, after a header naming `prevBlock`; the
// padding is zeroed. Fails with 1001 when the block cannot be reserved.
CKoError PutSortedIdBlock(SeqBufferedFileWriter& writer, const std::vector<uint64_t>& sortedIds, uint64_t prevBlock,
                          uint32_t& padding, uint64_t& distinct, uint64_t& length);

// A damaged block of an old id file: 22, "<what> in DocId block at offset [..]".
CKoError DamagedBlock(int64_t at, const char* what);

// Appends the ids of one block payload that `removed` does not hold to `ids`,
// in stored order (DecodePayload); a varint cut by the payload's end is a
// damaged block.
CKoError CollectPayload(const char* payload, uint32_t bytes, int64_t at, const ResultSet& removed,
                        std::vector<uint64_t>& ids);

// Writes the footer at the file's current position.
CKoError WriteFooterHere(CKoFile& file);

// A buffer size for streaming a file of `fileSize` bytes: the whole file
// when small, else `cap`; never below `floor`.
uint32_t StreamBufferSize(int64_t fileSize, uint32_t cap, uint32_t floor = 1u << 16);

// Reads the document-offset file from its start, past the version word, and
// hands every whole record to `visit` in file order, reading through a buffer
// of at most `bufferCap` bytes; a trailing partial record is ignored. Stops
// at the first error of the file or of `visit`.
CKoError ForEachOffsetRecord(CKoFile& docOffsets, uint32_t bufferCap,
                             const std::function<CKoError(DocIdOffsetRec&)>& visit);

}  // namespace I2
