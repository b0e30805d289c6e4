#pragma once
// The accelerator kinds of the file-system view (the id-list files the host
// keeps are in FsSearchAcceleratorsIdList.h).
//
// Each kind is a SearchAccelerator that fixes its name (the prefix of its
// three files), key kind, key length and write-cache bucket mask, turns one
// attribute of a version into keys, and for names, extensions and prefixed
// keys answers searches:
//
//   class                          name                           kind  key  mask    key of a version
//   FnameSearchAccelerator         "fname"                        0     24   0xFFFF  every token of the name
//   ExtnSearchAccelerator          "extn"                         0     8    0xFF    every token of the extension
//   AfileSearchAccelerator         "image"                        1     8    0xFF    archive-file id
//   ParentSearchAccelerator        "parent"                       1     8    0xFFFF  parent node id
//   SizeSearchAccelerator          "size"                         2     8    0xFFF   size >> 17 (128 KiB buckets)
//   ModTimeSearchAccelerator       "mtime"                        2     8    0xFFF   time / 86400 (day)
//   DelTimeSearchAccelerator       "deltime"                      2     8    0xFFF   time / 3600 (hour)
//   AddTimeSearchAccelerator       given                          2     8    0xFFF   time / given granularity
//   PrefixNumKeySearchAccelerator  "prefixnumkeys" or given       3     10   0xFFFF  [prefix][value]
//   FileTypeAccelerator            "prefiximageidnumkeyfiletype"  3     10   0xFFFF  [item-flag bit][image id]
//
// Tokens are the runs of ASCII letters, digits, '$', '_' and bytes of 0x80
// and above, A-Z folded to lower case, cut to the key length; searches fold
// the same way, so names and extensions are found whatever the view's case
// setting. A prefixed key is 10 bytes: the 16-bit prefix then the 64-bit
// value, both big-endian, so the keys of one prefix sort together in numeric
// order of the value.
//
// The kinds take no lock of their own; each engine add and search guards the
// write cache and the files for its own duration, so the keys of one version
// (the tokens of a name, the flags of a file-type add) are added one by one.
//
// The range searches of the bucketed kinds recheck the versions of a
// boundary bucket through the RangeRecheckSource the view hands them (the
// file-system view itself): the records hold the exact values.
//
// Adds hide the engine's adds of the same name rather than override them
// (SearchAccelerator::Add is not virtual). In particular SizeSearchAccelerator
// ::Add(u64, VERSIONTYPE) and SearchAccelerator::Add(uint64_t, uint64_t) have
// one signature: called through a SearchAccelerator& the raw size becomes the
// key, not its bucket. Hold the typed object to add attribute values.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "CTreeDatabase/Accelerator/SearchAccelerator.h"
#include "CTreeDatabase/CTreeDb.h"
#include "platform/msg/Indexing.pb.h"

namespace I2 {

class RangeRecheckSource;
class ResultSet;

// Prefixes of the "prefixnumkeys" accelerator. The time prefixes store whole
// days (seconds / 86400); the others store their value unchanged.
namespace KEY_PREFIX {
inline constexpr uint16_t MOUNT_POINT = 0;  // value always MOUNT_POINT_KEY: marks a mount point
inline constexpr uint16_t USER_ID = 1;
inline constexpr uint16_t GROUP_ID = 2;
inline constexpr uint16_t CREATE_TIME = 3;  // days
inline constexpr uint16_t ACCESS_TIME = 4;  // days
inline constexpr uint16_t ACL_ALLOWED = 5;
inline constexpr uint16_t ACL_DENIED = 6;
inline constexpr uint16_t ACL_DOCS = 7;
inline constexpr uint16_t CHANGE_TIME = 8;  // days
inline constexpr uint16_t MIME_CLASSIFICATION = 9;

// The prefixes whose values are whole days.
inline constexpr bool IsDayPrefix(uint16_t prefix) {
    return prefix == CREATE_TIME || prefix == ACCESS_TIME || prefix == CHANGE_TIME;
}
inline constexpr uint64_t SECONDS_PER_DAY = 86400;
}  // namespace KEY_PREFIX

inline constexpr uint64_t MOUNT_POINT_KEY = 0;

// Times are signed seconds from 1970, and file systems hold earlier ones; the
// time keys and the bounds of a time search are unsigned. An earlier time is
// filed and rechecked as 0, the earliest time a search can name, so that a
// range from 0 finds it instead of it being lost or filed at the far end.
inline constexpr uint64_t SearchableTime(int64_t seconds) { return seconds < 0 ? 0 : static_cast<uint64_t>(seconds); }

namespace STREAMKEY_PREFIX {
inline constexpr uint16_t UNNAMED = 0;
}  // namespace STREAMKEY_PREFIX

// Bytes of a prefixed key.
inline constexpr uint32_t PREFIXED_KEY_BYTES = 10;

class FnameSearchAccelerator : public SearchAccelerator {
public:
    FnameSearchAccelerator();
    ~FnameSearchAccelerator() override;

    // Adds the version under every token of the name; the first failure ends
    // the add (earlier tokens stay added).
    CKoError Add(const std::string& name, VERSIONTYPE versionId);

    // Versions whose name holds every token of `name`, or, when it holds a
    // wildcard ('*', '?', '['), whose tokens match the pattern. The delimiter
    // goes to the path matcher of the pattern searches only.
    CKoError Search(const std::string& name, char delimiter, ResultSet& result);
    // The same split into ids that are certain (`result`) and ids whose name
    // the caller must recheck (`probable`): hits of several tokens, of a
    // token cut at 24 bytes, and of cut keys a pattern may still match.
    CKoError SearchAndGiveProbableResults(const std::string& name, char delimiter, ResultSet& result,
                                          ResultSet& probable);
};

class ExtnSearchAccelerator : public SearchAccelerator {
public:
    ExtnSearchAccelerator();
    ~ExtnSearchAccelerator() override;

    CKoError Add(const std::string& extension, VERSIONTYPE versionId);
    // A wildcard extension is matched whole against the stored tokens, which
    // never hold a '.'; a plain one is split into tokens like a name.
    CKoError Search(const std::string& extension, char delimiter, ResultSet& result);
};

// Numeric keys: the feeding adds through SearchAccelerator::Add(key, id).
class AfileSearchAccelerator : public SearchAccelerator {
public:
    AfileSearchAccelerator();
    ~AfileSearchAccelerator() override;

    // Many versions under one archive-file id. Sorts the caller's vector
    // (duplicates stay), so the engine stores the ids without base resets.
    CKoError AddDocIds(uint64_t afileId, std::vector<uint64_t>& versionIds);
};

class ParentSearchAccelerator : public SearchAccelerator {
public:
    ParentSearchAccelerator();
    ~ParentSearchAccelerator() override;
};

class SizeSearchAccelerator : public SearchAccelerator {
public:
    // Sizes are bucketed by this shift: 131,072-byte units.
    static constexpr unsigned SIZE_BUCKET_SHIFT = 17;

    SizeSearchAccelerator();
    ~SizeSearchAccelerator() override;

    CKoError Add(uint64_t size, VERSIONTYPE versionId);

    using SearchAccelerator::Search;  // the key searches stay reachable
    // Versions whose AppSize lies in [from, to]: the buckets inside the range
    // whole, those of the two boundary buckets rechecked against their
    // version records. A record not found is not selected; any other failed
    // look-up, like a failed range search, is returned (ids found before it
    // stay in `result`).
    // With `within`, only the boundary versions it holds are rechecked: the
    // answer is then exact inside `within` only, which is all an
    // intersection with it or a subtraction from it reads.
    CKoError Search(RangeRecheckSource* records, uint64_t from, uint64_t to, ResultSet& result,
                    const ResultSet* within = nullptr);
};

class BaseTimeSearchAccelerator : public SearchAccelerator {
public:
    // A granularity of 0 makes every add fail with 22.
    BaseTimeSearchAccelerator(const std::string& name, uint32_t granularity);
    ~BaseTimeSearchAccelerator() override;

    // Time in seconds; the key is time / granularity.
    CKoError Add(uint32_t time, VERSIONTYPE versionId);
    // Whether the version's own time lies in [from, to]: the recheck of the
    // boundary buckets of a time range search.
    // False also when the records cannot be read.
    virtual bool CheckVersion(RangeRecheckSource* records, uint64_t from, uint64_t to, VERSIONTYPE versionId) = 0;

    using SearchAccelerator::Search;
    // Versions whose time lies in [from, to] (seconds, both included): the
    // buckets inside the range whole, those of a boundary bucket the range
    // does not cover whole rechecked one by one. Errors and `within` as the
    // size search.
    CKoError Search(RangeRecheckSource* records, uint64_t from, uint64_t to, ResultSet& result,
                    const ResultSet* within = nullptr);

    uint32_t GetGranularity() const { return m_granularity; }

protected:
    // The recheck with its reason: `selected` is left false for a version
    // whose records are not found (success); any other failed read is
    // returned.
    virtual CKoError RecheckVersion(RangeRecheckSource* records, uint64_t from, uint64_t to, VERSIONTYPE versionId,
                                    bool& selected) = 0;
    // CheckVersion through RecheckVersion.
    bool Selected(RangeRecheckSource* records, uint64_t from, uint64_t to, VERSIONTYPE versionId);

private:
    const uint32_t m_granularity;  // seconds per key
};

class ModTimeSearchAccelerator : public BaseTimeSearchAccelerator {
public:
    static constexpr uint32_t GRANULARITY = 86400;

    ModTimeSearchAccelerator();
    ~ModTimeSearchAccelerator() override;
    bool CheckVersion(RangeRecheckSource* records, uint64_t from, uint64_t to, VERSIONTYPE versionId) override;

protected:
    CKoError RecheckVersion(RangeRecheckSource* records, uint64_t from, uint64_t to, VERSIONTYPE versionId,
                            bool& selected) override;
};

class DelTimeSearchAccelerator : public BaseTimeSearchAccelerator {
public:
    static constexpr uint32_t GRANULARITY = 3600;

    DelTimeSearchAccelerator();
    ~DelTimeSearchAccelerator() override;
    bool CheckVersion(RangeRecheckSource* records, uint64_t from, uint64_t to, VERSIONTYPE versionId) override;

protected:
    CKoError RecheckVersion(RangeRecheckSource* records, uint64_t from, uint64_t to, VERSIONTYPE versionId,
                            bool& selected) override;
};

// Declared for whoever needs its own time index; the view builds none, and
// its recheck confirms no version.
class AddTimeSearchAccelerator : public BaseTimeSearchAccelerator {
public:
    AddTimeSearchAccelerator(const std::string& name, uint32_t granularity);
    ~AddTimeSearchAccelerator() override;
    bool CheckVersion(RangeRecheckSource* records, uint64_t from, uint64_t to, VERSIONTYPE versionId) override;

protected:
    CKoError RecheckVersion(RangeRecheckSource* records, uint64_t from, uint64_t to, VERSIONTYPE versionId,
                            bool& selected) override;
};

class PrefixNumKeySearchAccelerator : public SearchAccelerator {
public:
    PrefixNumKeySearchAccelerator();
    // Any prefixed-key accelerator by name: one named
    // "prefiximageidnumkeyfiletype" reads and writes the file-type files.
    explicit PrefixNumKeySearchAccelerator(const std::string& name);
    ~PrefixNumKeySearchAccelerator() override;

    // The time prefixes (3, 4, 8) store value / 86400.
    virtual CKoError Add(uint16_t prefix, uint64_t value, VERSIONTYPE versionId);

    // The keys of one version, gathered so that they reach the write cache
    // together: one hand-off of its lock among the adding threads instead of
    // one per key.
    class Keys {
    public:
        // Filed as Add(prefix, value, id) files them.
        void Add(uint16_t prefix, uint64_t value);
        size_t size() const { return m_images.size() / PREFIXED_KEY_BYTES; }
        bool empty() const { return m_images.empty(); }
        // size() key images, end to end.
        const char* data() const { return m_images.data(); }

    private:
        std::vector<char> m_images;
    };
    // The version under every key of `keys`, in their order. The keys are
    // all added whatever a flush started meanwhile answered; the first
    // failure is returned.
    CKoError Add(const Keys& keys, VERSIONTYPE versionId);

    // Versions under one key; the value is used as given (day numbers for the
    // time prefixes).
    CKoError Search(uint16_t prefix, uint64_t value, ResultSet& result);
    // Versions under any of the values of one prefix.
    CKoError Search(uint16_t prefix, const std::vector<uint64_t>& values, ResultSet& result);
    // Versions whose value under the prefix lies in [from, to]. The time
    // prefixes take seconds: the days inside the range whole, the versions of
    // a boundary day the range does not cover whole rechecked against the
    // time in their metadata record (no record, or no owner times for the
    // creation and access times: not selected). Errors and `within` as the
    // size search.
    CKoError Search(RangeRecheckSource* records, uint16_t prefix, uint64_t from, uint64_t to, ResultSet& result,
                    const ResultSet* within = nullptr);

    // The 10-byte key image of (prefix, value).
    static void MakeKey(uint16_t prefix, uint64_t value, char (&key)[PREFIXED_KEY_BYTES]);

private:
    // The key image this accelerator files (prefix, value) under.
    static void FiledKey(uint16_t prefix, uint64_t value, char (&key)[PREFIXED_KEY_BYTES]);
};

class FileTypeAccelerator : public PrefixNumKeySearchAccelerator {
public:
    // The item-flag bits that file types are kept for, ascending: failed
    // objects, items with extents, block-level metadata files.
    static constexpr std::array<Indexing::FSItemFlag, 3> m_supportedFlags = {
        Indexing::FSITEM_FAILED_OBJECT, Indexing::FSITEM_EXTENTS_PRESENT, Indexing::FSITEM_BLOCK_LEVEL_METADATA};

    FileTypeAccelerator();
    ~FileTypeAccelerator() override;

    // The key [flagBit][imageId], without any conversion.
    CKoError Add(uint16_t flagBit, uint64_t imageId, VERSIONTYPE versionId) override;
    // The version under [f][imageId] for every supported bit f set in the
    // item flags, in ascending f; nothing when none is set.
    CKoError Add(const uint32_t& imageId, const uint32_t& itemFlags, const VERSIONTYPE& versionId);
    // Whether any supported bit is set.
    static bool CanAddToFileTypeAccelerator(const uint32_t& itemFlags);
};

}  // namespace I2
