#pragma once
// The bits of the job view's records. The other views and the host read the
// same bits through the table cursors, so every value here is part of the
// stored format: existing databases carry them.
#include <cstdint>

namespace I2 {

// Image record Flags: the job's state.
namespace ImageFlag {
inline constexpr uint32_t INVALID = 0x1;          // failed, placeholder, or nothing usable left after aging
inline constexpr uint32_t IN_PROGRESS = 0x2;      // from creation until commit or failure
inline constexpr uint32_t COMMITTED = 0x4;        // hard commit; never cleared
inline constexpr uint32_t SYSTEM_STATE = 0x8;     // committed as a system-state backup
inline constexpr uint32_t FROM_JOB_MESSAGE = 0x10;  // bit 0x80 of the job message's field 3 at creation
inline constexpr uint32_t AGED = 0x20;            // an archive file of the job was aged
inline constexpr uint32_t EXTENT_VALIDATION_FAILED = 0x40;
inline constexpr uint32_t PRUNED = 0x80;          // set by compaction, cleared at every commit
inline constexpr uint32_t SOFT_COMMITTED = 0x100;
inline constexpr uint32_t CATALOG_RUNNING = 0x200;

inline constexpr uint32_t INVALID_OR_AGED = INVALID | AGED;                    // 0x21
inline constexpr uint32_t INVALID_AGED_OR_PRUNED = INVALID | AGED | PRUNED;   // 0xA1
}  // namespace ImageFlag

// Image record Type: the host's backup-type bits as given, plus two of the
// view's own (SPOOL_COPY_SNAP, CATALOGED). The host gives the others their
// meaning; the names say how the view treats them.
namespace ImageType {
inline constexpr uint32_t TYPE_1 = 0x1;      // kept out of death images, pruning times and cycle walks
inline constexpr uint32_t FULL_2 = 0x2;      // full; backup level 1 of a block-level cycle
inline constexpr uint32_t TYPE_4 = 0x4;      // one with FULL_2 for two application types; level 2
inline constexpr uint32_t FULL_8 = 0x8;      // full; backup level 14 of a block-level cycle
inline constexpr uint32_t LIVE = 0x20;
inline constexpr uint32_t BLOCK_LEVEL = 0x40;
inline constexpr uint32_t TYPE_100 = 0x100;  // kept out of the uncommitted-job exception and copy walks
inline constexpr uint32_t SPOOL_COPY_SNAP = 0x400;
inline constexpr uint32_t CATALOGED = 0x800;

inline constexpr uint32_t FULL_MASK = FULL_2 | FULL_8;  // an image is full when Type & 0xA
}  // namespace ImageType

// Archive-file record Flags: the host's flags together with the view's bits.
namespace AfileFlag {
inline constexpr uint32_t SNAP = 0x2;
inline constexpr uint32_t ARRIVING_COPY_WINS = 0x4;  // its arriving copy always wins the version shift
inline constexpr uint32_t PSEUDO_BLOCK_LEVEL = 0x10;
inline constexpr uint32_t SYSTEM_STATE_NON_FULL = 0x20;
inline constexpr uint32_t SYSTEM_STATE_VALID = 0x40;
inline constexpr uint32_t SYSTEM_STATE_FULL = 0x80;
inline constexpr uint32_t AGED = 0x100;              // aged but still usable
inline constexpr uint32_t INVALID = 0x2000;          // bit 13; compaction drops such records
inline constexpr uint32_t NO_VALID_OFFSET = 0x4000;  // added without a valid offset
}  // namespace AfileFlag

// Archive-file record IdxFlags: the view's own marks.
namespace AfileIdxFlag {
inline constexpr uint16_t PRUNE_MARK = 0x2;
inline constexpr uint16_t UNCONFIRMED = 0x4;  // made from an item before the host's archive-file information
}  // namespace AfileIdxFlag

}  // namespace I2
