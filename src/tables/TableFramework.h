#pragma once
// The pattern every record table follows: a table class over the record
// store, a cursor class that gives typed access to the record it stands on,
// and one record-layout class per on-disk version.
//
// A table's own unit declares each on-disk version as a layout: a struct with
// constexpr schema lists (`fields`, `segs`, `idx`) and an enum of its field
// numbers. From a layout the framework derives everything else: field offsets
// and types, the fixed record length, `SetValues`, the variable part, the
// answers to the record store's schema questions, key images and the text
// form. The table's unit then only names its accessors, searches and key
// decoders, and maps older layouts onto the current one.
//
// Record images: integers in the machine's byte order, 16-byte fields as is,
// packed without padding in field order; an optional variable part follows
// the fixed part (a NUL-terminated string, or a uint32 length and that many
// bytes). Key images: the index's segments in order, integers big-endian,
// 16-byte fields raw; an index with duplicates adds 8 bytes that the search
// fills with 0x00 (or 0xFF when it searches downwards).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "platform/base/CKoError.h"
#include "platform/recstore/CTreeCursorBase.h"
#include "platform/recstore/CTreeTableBase.h"

namespace I2 {

enum class TableVarPart { None, String, Blob };

// Longest key image a search builds: key, duplicate suffix and the final byte.
inline constexpr uint32_t TABLE_MAX_KEY_IMAGE = 128;

// ---------------------------------------------------------------------------
// Building the schema lists of a layout (all constexpr).

namespace TableLayout {

constexpr uint32_t FieldWidth(uint16_t type) {
    switch (type) {
        case FIELD_TYPE_UINT16:
            return 2;
        case FIELD_TYPE_UINT32:
            return 4;
        case FIELD_TYPE_UINT64:
            return 8;
        case FIELD_TYPE_BYTES16:
            return 16;
        default:
            return 0;  // the variable field
    }
}

constexpr bool IsVariable(uint16_t type) { return type == FIELD_TYPE_STRING || type == FIELD_TYPE_BLOB; }

constexpr FieldDef_t Field(const char* name, uint16_t type) {
    FieldDef_t f{};
    f.name = name;
    f.type = type;
    f.length = FieldWidth(type);
    return f;
}

template <size_t NF> constexpr SegmentDef_t Segment(const FieldDef_t (&fields)[NF], uint16_t field, uint8_t mode = 1) {
    SegmentDef_t s{};
    s.field = field;
    s.length = static_cast<uint16_t>(fields[field].length);
    s.mode = mode;
    return s;
}

enum Duplicates : bool { UNIQUE = false, DUPLICATES = true };

template <size_t NS>
constexpr IndexDef_t Index(const char* name, const SegmentDef_t (&segs)[NS], uint16_t firstSegment,
                           uint16_t segmentCount, Duplicates duplicates) {
    IndexDef_t x{};
    x.name = name;
    uint16_t keyLength = 0;
    for (uint16_t i = 0; i < segmentCount; ++i)
        keyLength = static_cast<uint16_t>(keyLength + segs[firstSegment + i].length);
    x.keyLength = keyLength;
    x.duplicates = duplicates ? 1 : 0;
    x.segmentCount = segmentCount;
    x.firstSegment = firstSegment;
    return x;
}

template <class L> constexpr size_t FieldCount() { return std::size(L::fields); }

template <class L> constexpr uint32_t FieldOffset(size_t field) {
    uint32_t offset = 0;
    for (size_t i = 0; i < field; ++i) offset += L::fields[i].length;
    return offset;
}

template <class L> constexpr uint32_t FixedLength() { return FieldOffset<L>(FieldCount<L>()); }

template <class L> constexpr TableVarPart VarPartOf() {
    constexpr uint16_t last = L::fields[FieldCount<L>() - 1].type;
    return last == FIELD_TYPE_STRING ? TableVarPart::String
           : last == FIELD_TYPE_BLOB ? TableVarPart::Blob
                                     : TableVarPart::None;
}

template <class L> constexpr bool HasSpare() { return std::string_view(L::fields[0].name) == "Spare"; }

// Number of fields that SetValues takes one argument for.
template <class L> constexpr size_t SettableFixedFields() {
    return FieldCount<L>() - (HasSpare<L>() ? 1 : 0) - (VarPartOf<L>() == TableVarPart::None ? 0 : 1);
}

// The checks a layout must pass; a failure is a mistake in a table's schema.
template <class L> constexpr bool IsWellFormed() {
    for (size_t i = 0; i < FieldCount<L>(); ++i) {
        const FieldDef_t& f = L::fields[i];
        if (IsVariable(f.type) ? i + 1 != FieldCount<L>() : f.length != FieldWidth(f.type) || f.length == 0)
            return false;
    }
    for (const SegmentDef_t& s : L::segs) {
        if (s.field >= FieldCount<L>() || IsVariable(L::fields[s.field].type)) return false;
        if (s.length != L::fields[s.field].length) return false;
    }
    for (const IndexDef_t& x : L::idx) {
        if (x.segmentCount == 0 || x.firstSegment + x.segmentCount > std::size(L::segs)) return false;
        if (x.keyLength + (x.duplicates ? 8u : 0u) + 1u > TABLE_MAX_KEY_IMAGE) return false;
    }
    return true;
}

template <uint16_t Type> struct FieldValue;
template <> struct FieldValue<FIELD_TYPE_UINT16> { using type = uint16_t; };
template <> struct FieldValue<FIELD_TYPE_UINT32> { using type = uint32_t; };
template <> struct FieldValue<FIELD_TYPE_UINT64> { using type = uint64_t; };
template <> struct FieldValue<FIELD_TYPE_BYTES16> { using type = const char*; };

template <class L, size_t N> using FieldValueOf = typename FieldValue<L::fields[N].type>::type;

}  // namespace TableLayout

// ---------------------------------------------------------------------------
// What the record store asks of a table, per on-disk version.

using TableRecordUpgrade = int (*)(ctree_buffer_t& oldRecord, ctree_buffer_t& newRecord);

struct TableVersionDef {
    const FieldDef_t* fields;
    uint32_t fieldCount;
    const IndexDef_t* indices;
    uint32_t indexCount;
    const SegmentDef_t* segments;
    uint32_t segmentCount;
    uint32_t fixedLength;
    TableVarPart varPart;
    // Converts one record of this version into the current layout; null for
    // the current version.
    TableRecordUpgrade upgrade;
};

// Versions 0 to current, in order: a table's on-disk history.
struct TableDefinition {
    template <size_t N>
    constexpr explicit TableDefinition(const TableVersionDef (&all)[N]) : versions(all), versionCount(N) {}
    // The first `count` versions of a history: a table as it stood when the
    // last of them was current (tests make older files with it).
    constexpr TableDefinition(const TableVersionDef* all, uint32_t count) : versions(all), versionCount(count) {}

    const TableVersionDef* versions;
    uint32_t versionCount;
    uint32_t CurrentVersion() const { return versionCount - 1; }
    const TableVersionDef& Current() const { return versions[versionCount - 1]; }
};

template <class L> constexpr TableVersionDef DescribeVersion(TableRecordUpgrade upgrade = nullptr) {
    static_assert(TableLayout::IsWellFormed<L>(), "malformed table layout");
    return TableVersionDef{L::fields,
                           static_cast<uint32_t>(std::size(L::fields)),
                           L::idx,
                           static_cast<uint32_t>(std::size(L::idx)),
                           L::segs,
                           static_cast<uint32_t>(std::size(L::segs)),
                           TableLayout::FixedLength<L>(),
                           TableLayout::VarPartOf<L>(),
                           upgrade};
}

// ---------------------------------------------------------------------------
// Helpers the templates below share; defined once in TableFramework.cpp.

namespace TableImpl {

// Makes sure the buffer holds a record of the fixed part and a variable part
// of `length` bytes. Refuses, changing nothing, a variable part whose record
// length would not fit the 32 bits the store keeps it in.
// A null `bytes` is refused unless length is 0.
CKoError ReserveRecord(ctree_buffer_t* buffer, uint32_t fixedLength, TableVarPart kind = TableVarPart::None,
                       const char* bytes = nullptr, uint64_t length = 0);
// Writes a reserved variable part after the fixed part and sets the record
// length: a string as its bytes and a NUL, a blob as a uint32 length and the
// bytes.
void WriteVarPart(ctree_buffer_t* buffer, uint32_t fixedLength, TableVarPart kind, const char* bytes, uint64_t length);

// Point the variable-part members into the buffer. A part that runs past the
// record (no NUL before its end; a length beyond its end) is cut at the end of
// the record and the result is marked damaged.
const char* PatchString(ctree_buffer_t* buffer, uint32_t fixedLength, bool& damaged);
const char* PatchBlob(ctree_buffer_t* buffer, uint32_t fixedLength, uint64_t& length, bool& damaged);

// "(" then every field but Spare followed by ", ", then ")". A blob is
// printed by the caller's function, if any, else as its length.
using BlobText = void (*)(std::string& out, const char* bytes, uint64_t length);
std::string RecordText(const TableVersionDef& def, const char* record, const char* text, const char* blob,
                       uint64_t blobLength, BlobText blobText);

}  // namespace TableImpl

// ---------------------------------------------------------------------------
// Record layouts.

template <TableVarPart V> struct TableVarMembers {};
template <> struct TableVarMembers<TableVarPart::String> {
    const char* m_string = nullptr;  // into the bound buffer, set by Patch()
    bool m_damaged = false;
};
template <> struct TableVarMembers<TableVarPart::Blob> {
    uint64_t m_blobLength = 0;
    const char* m_blob = nullptr;  // into the bound buffer, set by Patch()
    bool m_damaged = false;
};

template <class Rec> class TableCursor;

// The base of every `<Name>TableRecV<n>`: reads and writes fields of one
// layout inside the bound buffer. The layout is named at each access, so one
// base serves every layout with the same kind of variable part.
template <TableVarPart V> class TableRecord : public CTreeRecordBase, protected TableVarMembers<V> {
public:
    static constexpr TableVarPart kVarPart = V;

    // A layout without a variable part has nothing to re-point.
    void Patch() requires(V == TableVarPart::None) {}

    // True when the last Patch() met a variable part that ran past the record.
    bool IsDamaged() const {
        if constexpr (V == TableVarPart::None)
            return false;
        else
            return this->m_damaged;
    }

protected:
    template <class> friend class TableCursor;

    char* Data() const { return m_buffer->data; }

    template <class L, size_t N> TableLayout::FieldValueOf<L, N> Get() const {
        using T = TableLayout::FieldValueOf<L, N>;
        constexpr uint32_t offset = TableLayout::FieldOffset<L>(N);
        if constexpr (std::is_pointer_v<T>) {
            return Data() + offset;
        } else {
            T v;
            memcpy(&v, Data() + offset, sizeof v);
            return v;
        }
    }

    template <class L, size_t N> void Set(TableLayout::FieldValueOf<L, N> v) {
        constexpr uint32_t offset = TableLayout::FieldOffset<L>(N);
        if constexpr (std::is_pointer_v<decltype(v)>) {
            memcpy(Data() + offset, v, 16);
        } else {
            memcpy(Data() + offset, &v, sizeof v);
        }
    }

    // SetValues of layout L: Spare zeroed, then every field in order. A layout
    // with a variable part takes it as its last two arguments and returns the
    // result of storing it.
    template <class L, class... A> auto Assign(const A&... values) {
        constexpr size_t first = TableLayout::HasSpare<L>() ? 1 : 0;
        constexpr size_t count = TableLayout::SettableFixedFields<L>();
        constexpr uint32_t fixedLength = TableLayout::FixedLength<L>();
        static_assert(sizeof...(A) == count + (V == TableVarPart::None ? 0 : 2), "SetValues takes every field");
        auto args = std::forward_as_tuple(values...);
        // A variable part that cannot be stored is refused before any field
        // changes, so a refused record stays whole.
        if constexpr (V != TableVarPart::None) {
            CKoError err =
                TableImpl::ReserveRecord(m_buffer, fixedLength, V, std::get<count>(args), std::get<count + 1>(args));
            if (err.IsError()) return err.Push(FX_LOC);
        } else {
            // Without a variable part nothing can be refused (a buffer that
            // cannot grow throws).
            (void)TableImpl::ReserveRecord(m_buffer, fixedLength);
        }
        if constexpr (first == 1) memset(Data(), 0, L::fields[0].length);
        [&]<size_t... I>(std::index_sequence<I...>) { (Set<L, first + I>(std::get<I>(args)), ...); }
        (std::make_index_sequence<count>{});
        if constexpr (V != TableVarPart::None) {
            TableImpl::WriteVarPart(m_buffer, fixedLength, V, std::get<count>(args), std::get<count + 1>(args));
            return CKoError::Success();
        }
    }

    template <class L> void PatchLayout() {
        if constexpr (V == TableVarPart::String) {
            this->m_string = TableImpl::PatchString(m_buffer, TableLayout::FixedLength<L>(), this->m_damaged);
        } else if constexpr (V == TableVarPart::Blob) {
            this->m_blob =
                TableImpl::PatchBlob(m_buffer, TableLayout::FixedLength<L>(), this->m_blobLength, this->m_damaged);
        }
    }

    const char* GetString() const { return this->m_string; }
    const char* GetBlob(uint64_t& length) const {
        length = this->m_blobLength;
        return this->m_blob;
    }
};

// ---------------------------------------------------------------------------
// Tables.

// The schema answers and the search machinery, shared by every table.
class SchemaTable : public CTreeTableBase {
public:
    // One part of a search key: an integer (written big-endian at the
    // segment's width) or up to 16 bytes (cut or zero-padded to 16).
    struct KeyPart {
        // Implicit, so that a search lists its parts as plain values.
        KeyPart(uint64_t v) : value(v) {}
        KeyPart(const char* b, uint64_t n) : bytes(b), length(n), isBytes(true) {}
        uint64_t value = 0;
        const char* bytes = nullptr;
        uint64_t length = 0;
        bool isBytes = false;
    };

    int Upgrade(ctree_buffer_t& oldRecord, ctree_buffer_t& newRecord) override;
    using CTreeTableBase::Upgrade;
    uint32_t GetCurrentTableVersion() override;
    const FieldDef_t* GetFields(uint32_t version, uint32_t& count) override;
    const IndexDef_t* GetIndices(uint32_t version, uint32_t& count) override;
    const void* GetCIndex(uint32_t version, uint32_t& count) override;
    const SegmentDef_t* GetSegments(uint32_t version, uint32_t& count) override;
    void GetTableProperties(uint32_t version, TableProperties& properties) override;

    const TableDefinition& Definition() const { return m_def; }

    // Builds the key image of an index from its parts (in segment order) into
    // image, which holds TABLE_MAX_KEY_IMAGE bytes; returns the image length.
    uint32_t BuildKeyImage(uint32_t index, TTableComparator comparator, std::initializer_list<KeyPart> parts,
                           char* image) const;
    // The value of an integer segment (its position within the index) in the
    // key buffer, where the last search or index step left the key it landed on.
    uint64_t KeySegmentValue(uint32_t index, uint32_t segment);

protected:
    explicit SchemaTable(const TableDefinition& def) : m_def(def) {}

    void StartScan(CTreeCursorBase& cursor, int32_t index, TCursorDirection direction);
    void StartSearch(CTreeCursorBase& cursor, uint32_t index, TTableComparator comparator,
                     std::initializer_list<KeyPart> parts);

private:
    const TableDefinition& m_def;
};

// Adds the table's writer and reader records, bound to the store's buffers.
template <class Rec> class RecordTableBase : public SchemaTable {
public:
    Rec* GetWriter() { return &m_writer; }
    Rec* GetReader() { return &m_reader; }

protected:
    explicit RecordTableBase(const TableDefinition& def) : SchemaTable(def) {
        m_reader.Setbuffer(GetReadBuffer());
        m_writer.Setbuffer(GetWriteBuffer());
    }

private:
    Rec m_writer;
    Rec m_reader;
};

// Adds the scans and searches, each returning a new cursor of the table.
template <class Rec, class Cursor> class RecordTable : public RecordTableBase<Rec> {
public:
    Cursor Scan(TCursorDirection direction) {
        Cursor cursor;
        this->StartScan(cursor, -1, direction);
        return cursor;
    }

protected:
    using RecordTableBase<Rec>::RecordTableBase;

    Cursor ScanIndex(uint32_t index, TCursorDirection direction) {
        Cursor cursor;
        this->StartScan(cursor, static_cast<int32_t>(index), direction);
        return cursor;
    }
    Cursor SearchIndex(uint32_t index, TTableComparator comparator, std::initializer_list<SchemaTable::KeyPart> parts) {
        Cursor cursor;
        this->StartSearch(cursor, index, comparator, parts);
        return cursor;
    }
};

// ---------------------------------------------------------------------------
// Cursors.

// The base of every `<Name>TableCursor`: a position in the table, reading and
// writing the record it stands on through the table's reader record. Every
// cursor of a table shares that record's buffer; a cursor whose record was
// replaced there by another cursor's step reloads its own first.
template <class Rec> class TableCursor : public CTreeCursorBase {
public:
    TableCursor() = default;
    // A typed view of a generic cursor of the same table (validation rules
    // receive the scan's cursor in that form).
    explicit TableCursor(const CTreeCursorBase& cursor) { static_cast<CTreeCursorBase&>(*this) = cursor; }

    void Patch() override { Reader().Patch(); }
    std::string ToString() override {
        LoadRecord(true);
        return RecordText(nullptr);
    }
    // True when the current record's variable part ran past its end.
    bool IsDamaged() const {
        LoadRecord(true);
        return Reader().IsDamaged();
    }

protected:
    Rec& Reader() const { return *static_cast<RecordTableBase<Rec>*>(GetTable())->GetReader(); }
    SchemaTable& Table() const { return *static_cast<SchemaTable*>(GetTable()); }

    // Brings the cursor's record into the read buffer: the fixed part, or the
    // whole record when the variable part is needed too.
    void LoadRecord(bool withVarPart) const {
        auto* self = const_cast<TableCursor*>(this);
        if (withVarPart && Rec::kVarPart != TableVarPart::None) {
            if (self->IsInValid() || !self->HasReadVarPart()) self->Validate(true);
        } else if (self->IsInValid()) {
            self->Validate(false);
        }
    }

    template <class L, size_t N> TableLayout::FieldValueOf<L, N> Get() const {
        LoadRecord(false);
        return Reader().template Get<L, N>();
    }
    template <class L, size_t N> void Set(TableLayout::FieldValueOf<L, N> v) {
        LoadRecord(true);
        Reader().template Set<L, N>(v);
    }
    template <class L, class... A> auto Assign(const A&... values) {
        LoadRecord(true);
        return Reader().template Assign<L>(values...);
    }
    const char* GetString() const {
        LoadRecord(true);
        return Reader().GetString();
    }
    const char* GetBlob(uint64_t& length) const {
        LoadRecord(true);
        return Reader().GetBlob(length);
    }
    template <class T> T KeyValue(uint32_t index, uint32_t segment) const {
        return static_cast<T>(Table().KeySegmentValue(index, segment));
    }

    std::string RecordText(TableImpl::BlobText blobText) const {
        const Rec& r = Reader();
        const char* text = nullptr;
        const char* blob = nullptr;
        uint64_t blobLength = 0;
        if constexpr (Rec::kVarPart == TableVarPart::String) text = r.GetString();
        if constexpr (Rec::kVarPart == TableVarPart::Blob) blob = r.GetBlob(blobLength);
        return TableImpl::RecordText(Table().Definition().Current(), r.Data(), text, blob, blobLength, blobText);
    }
};

// ---------------------------------------------------------------------------
// Out-of-line accessors, for a table's unit. A table declares a getter and a
// setter per fixed field; these define the pair from the layout's field
// number, so that a table's unit names each field once.
//
// TABLE_FIELD and TABLE_GUID_FIELD define them for `Fields<B>`, the template
// that a table's current record and cursor share; TABLE_SHARED_FIELD and
// TABLE_SHARED_GUID_FIELD for `Fields<B, L>`, a template of the fields that
// several on-disk layouts have, at the places layout L gives them;
// TABLE_OLD_FIELD and TABLE_OLD_GUID_FIELD for an older layout's record class.
// A 16-byte field's getter reports its length (16) and its setter copies 16
// bytes.

#define I2_TABLE_ACCESSORS(Head, Class, L, Type, Name)                                  \
    Head Type Class::Get##Name() const { return this->template Get<L, L::Name>(); } \
    Head void Class::Set##Name(Type v) { this->template Set<L, L::Name>(v); }
#define I2_TABLE_GUID_ACCESSORS(Head, Class, L, Name)                \
    Head const char* Class::Get##Name(uint64_t& length) const { \
        length = 16;                                            \
        return this->template Get<L, L::Name>();                \
    }                                                           \
    Head void Class::Set##Name(const char* v) { this->template Set<L, L::Name>(v); }

#define TABLE_FIELD(Fields, L, Type, Name) I2_TABLE_ACCESSORS(template <class B>, Fields<B>, L, Type, Name)
#define TABLE_GUID_FIELD(Fields, L, Name) I2_TABLE_GUID_ACCESSORS(template <class B>, Fields<B>, L, Name)
#define I2_TABLE_COMMA ,
#define TABLE_SHARED_FIELD(Fields, Type, Name) \
    I2_TABLE_ACCESSORS(template <class B I2_TABLE_COMMA class L>, Fields<B I2_TABLE_COMMA L>, L, Type, Name)
#define TABLE_SHARED_GUID_FIELD(Fields, Name) \
    I2_TABLE_GUID_ACCESSORS(template <class B I2_TABLE_COMMA class L>, Fields<B I2_TABLE_COMMA L>, L, Name)
#define TABLE_OLD_FIELD(Rec, L, Type, Name) I2_TABLE_ACCESSORS(, Rec, L, Type, Name)
#define TABLE_OLD_GUID_FIELD(Rec, L, Name) I2_TABLE_GUID_ACCESSORS(, Rec, L, Name)

// ---------------------------------------------------------------------------
// Per-record upgrade: binds an old layout to the old record and the current
// layout to the new one, and lets the table's mapping copy the fields.
// Returns non-zero when the old record is damaged or the mapping refuses.

template <class Old, class New, class Map>
int UpgradeRecord(ctree_buffer_t& oldRecord, ctree_buffer_t& newRecord, Map map) {
    Old from;
    New to;
    from.Setbuffer(&oldRecord);
    to.Setbuffer(&newRecord);
    from.Patch();
    if (from.IsDamaged()) return TTableDamagedRecord;
    if constexpr (std::is_same_v<decltype(map(from, to)), CKoError>) {
        return map(from, to).IsError() ? static_cast<int>(TTableBadArgument) : 0;
    } else {
        map(from, to);
        return 0;
    }
}

}  // namespace I2
