#pragma once
// The values one version add gathers from the item and hands from step to
// step, the duplicate policy included (FSViewAddDelVersion.cpp and
// FSViewAddDelDuplicate.cpp only).
#include <cstdint>
#include <string>

#include "CTreeDatabase/FSView/FSView.h"

namespace I2 {

struct FSView::VersionArrival {
    // The call's arguments.
    uint32_t imageId = 0;
    uint32_t afileId = 0;
    NODETYPE nodeId = 0;
    NODETYPE parentId = 0;  // the duplicate policy may replace it
    const std::string* name = nullptr;
    Indexing::IdxItem* item = nullptr;
    Indexing::FSItem* fsItem = nullptr;
    IdxMetadata::IdxMetaData* metadata = nullptr;  // null when the item has none
    bool setIdxBit3 = false;
    bool itemMetadataRules = false;
    bool fullSizeToParents = false;

    // Gathered from the item.
    uint64_t orderByReceived = 0;  // the message's order-by, never replaced
    uint64_t orderBy = 0;          // the effective one
    uint64_t offset = 0;
    uint32_t flags = 0;            // the item flags word with bit 18 and the deletion bit
    uint16_t idxFlags = 0;
    char guid[16] = {};
    uint32_t nameId = 0;
    uint64_t modTime = 0;
    uint64_t changeTime = 0;
    uint32_t deathImage = 0;

    // The outcome: the version that carries the item and the steps left.
    VERSIONTYPE versionId = 0;
    bool duplicate = false;
    bool revived = false;
    bool storedIdxBit7 = false;
    bool writeSideData = true;
    bool propagateSizes = true;

    // Every field of a version record, into a writer record or a cursor's.
    template <class Record> void WriteTo(Record& r, VERSIONTYPE id, uint32_t recordFlags) const {
        r.SetValues(idxFlags, nameId, imageId, deathImage, nodeId, parentId, id, orderBy,
                    static_cast<uint64_t>(fsItem->app_size()), static_cast<uint64_t>(fsItem->size_on_disk()), modTime,
                    changeTime, recordFlags, afileId, offset, guid);
    }
    // The GUID text as the message holds it now, for messages.
    std::string GuidText() const { return fsItem->version_guid(); }
};

}  // namespace I2
