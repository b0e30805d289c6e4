/*
 * Test tables for the record-store tests. TestTableBase supplies the field, index and segment
 * lists of on-disk versions 0 and 1, limited to the version given to its constructor, and binds
 * record views to the table's read and write buffers. TestRecV0 and TestRecV1 read and write
 * fields at fixed byte offsets, followed by a NUL-terminated name. TestTable is the version-1
 * table: it builds TestTableCursor objects by scan or key search, and its Upgrade hook rewrites
 * version-0 records. TestTableV0 writes the same format at version 0.
 */
#pragma once
// Small tables for the record-store tests, written the way the real tables
// will be: schema lists per on-disk version, record layouts bound to the
// table's buffers, cursors that validate before reading.
//
// TestTable, current version 1:
//   Spare u16, Flags u16, Id u32, Group u32, Serial u64, Guid 16 bytes, Name text
//   index 0 IdIdx unique (Id); 1 GroupSerialIdx duplicates (Group, Serial);
//   2 GuidIdx unique (Guid)
// version 0: Spare u16, Flags u16, Id u32, Group u32, Name text
//   index 0 IdIdx unique (Id); 1 GroupIdx duplicates (Group)
#include <cstring>
#include <string>

#include "platform/recstore/CTreeCursorBase.h"
#include "platform/recstore/CTreeTableBase.h"

namespace I2::Test {

// Writes the low `width` bytes of v big-endian, from the last byte back to the first, and drops
// any higher bytes; v=0x01020304 with width 4 gives 01 02 03 04.
inline void PutBE(uint8_t* p, uint64_t v, int width) {
    for (int i = width - 1; i >= 0; --i, v >>= 8) p[i] = uint8_t(v);
}

// A GUID made from a number: 16 bytes, distinct per number.
inline std::string GuidOf(uint64_t n) {
    std::string g(16, '\0');
    // The second eight bytes are n itself, so two different numbers always give different GUIDs
    // whatever the first eight bytes hold; the product wraps modulo 2^64.
    PutBE(reinterpret_cast<uint8_t*>(g.data()), n * 0x9E3779B97F4A7C15ull, 8);
    PutBE(reinterpret_cast<uint8_t*>(g.data()) + 8, n, 8);
    return g;
}

// Layout: Spare at 0, Flags at 2, Id at 4, Group at 8, Serial at 12, Guid at 20, and the name at
// kFixed = 2+2+4+4+8+16 = 36.
class TestRecV1 : public CTreeRecordBase {
public:
    static constexpr uint32_t kFixed = 36;
    uint16_t GetFlags() const { return ReadAt<uint16_t>(2); }
    uint32_t GetId() const { return ReadAt<uint32_t>(4); }
    uint32_t GetGroup() const { return ReadAt<uint32_t>(8); }
    uint64_t GetSerial() const { return ReadAt<uint64_t>(12); }
    std::string GetGuid() const { return std::string(m_buffer->data + 20, 16); }
    const char* GetName() const { return m_buffer->data + kFixed; }
    void SetFlags(uint16_t v) { WriteAt(2, v); }
    void SetId(uint32_t v) { WriteAt(4, v); }
    void SetGroup(uint32_t v) { WriteAt(8, v); }
    void SetSerial(uint64_t v) { WriteAt(12, v); }
    // Copies exactly 16 bytes from g, so g must hold at least 16.
    void SetGuid(const std::string& g) { std::memcpy(m_buffer->data + 20, g.data(), 16); }
    void SetValues(uint16_t flags, uint32_t id, uint32_t group, uint64_t serial, const std::string& guid,
                   const std::string& name) {
        WriteAt<uint16_t>(0, 0);
        SetFlags(flags);
        SetId(id);
        SetGroup(group);
        SetSerial(serial);
        SetGuid(guid);
        // used counts the name's terminating NUL: the name "ab" gives 36 + 2 + 1 = 39.
        m_buffer->realloc_buffer(uint32_t(kFixed + name.size() + 1));
        std::memcpy(m_buffer->data + kFixed, name.c_str(), name.size() + 1);
        m_buffer->used = uint32_t(kFixed + name.size() + 1);
    }
};

class TestRecV0 : public CTreeRecordBase {
public:
    // Version 0 has no Serial and no Guid, so the name starts at 2+2+4+4 = 12.
    static constexpr uint32_t kFixed = 12;
    uint16_t GetFlags() const { return ReadAt<uint16_t>(2); }
    uint32_t GetId() const { return ReadAt<uint32_t>(4); }
    uint32_t GetGroup() const { return ReadAt<uint32_t>(8); }
    const char* GetName() const { return m_buffer->data + kFixed; }
    void SetValues(uint16_t flags, uint32_t id, uint32_t group, const std::string& name) {
        WriteAt<uint16_t>(0, 0);
        WriteAt(2, flags);
        WriteAt(4, id);
        WriteAt(8, group);
        m_buffer->realloc_buffer(uint32_t(kFixed + name.size() + 1));
        std::memcpy(m_buffer->data + kFixed, name.c_str(), name.size() + 1);
        m_buffer->used = uint32_t(kFixed + name.size() + 1);
    }
};

// The schema lists of both versions; `current` picks the class's version.
class TestTableBase : public CTreeTableBase {
public:
    // The reader and writer views share the table's own buffers, so a record set through GetWriter
    // lands in the write buffer the table stores from.
    explicit TestTableBase(uint32_t current) : m_current(current) {
        m_reader.Setbuffer(GetReadBuffer());
        m_writer.Setbuffer(GetWriteBuffer());
    }
    uint32_t GetCurrentTableVersion() override { return m_current; }
    const FieldDef_t* GetFields(uint32_t version, uint32_t& count) override {
        static const FieldDef_t fields_v0[] = {{"Spare", FIELD_TYPE_UINT16, 0, 2},
                                               {"Flags", FIELD_TYPE_UINT16, 0, 2},
                                               {"Id", FIELD_TYPE_UINT32, 0, 4},
                                               {"Group", FIELD_TYPE_UINT32, 0, 4},
                                               {"Name", FIELD_TYPE_STRING, 0, 0}};
        static const FieldDef_t fields_v1[] = {{"Spare", FIELD_TYPE_UINT16, 0, 2},
                                               {"Flags", FIELD_TYPE_UINT16, 0, 2},
                                               {"Id", FIELD_TYPE_UINT32, 0, 4},
                                               {"Group", FIELD_TYPE_UINT32, 0, 4},
                                               {"Serial", FIELD_TYPE_UINT64, 0, 8},
                                               {"Guid", FIELD_TYPE_BYTES16, 0, 16},
                                               {"Name", FIELD_TYPE_STRING, 0, 0}};
        // A version newer than the one this object was built for, or one it does not know, gives
        // an empty list, so a version-0 table reports no version-1 schema.
        if (version > m_current) return count = 0, nullptr;
        if (version == 0) return count = 5, fields_v0;
        if (version == 1) return count = 7, fields_v1;
        return count = 0, nullptr;
    }
    const IndexDef_t* GetIndices(uint32_t version, uint32_t& count) override {
        // The widths 4, 12 and 16 match the keys the Search methods build: 4 bytes of Id, 4 of
        // Group plus 8 of Serial, and 16 of Guid.
        static const IndexDef_t idx_v0[] = {{"IdIdx", 4, {}, 0, {}, 1, 0, {}}, {"GroupIdx", 4, {}, 1, {}, 1, 1, {}}};
        static const IndexDef_t idx_v1[] = {{"IdIdx", 4, {}, 0, {}, 1, 0, {}},
                                            {"GroupSerialIdx", 12, {}, 1, {}, 2, 1, {}},
                                            {"GuidIdx", 16, {}, 0, {}, 1, 3, {}}};
        if (version > m_current) return count = 0, nullptr;
        if (version == 0) return count = 2, idx_v0;
        if (version == 1) return count = 3, idx_v1;
        return count = 0, nullptr;
    }
    const SegmentDef_t* GetSegments(uint32_t version, uint32_t& count) override {
        // Each entry's first two values match a field's position and width in the lists above: 2
        // is Id (4 bytes), 3 Group (4), 4 Serial (8), 5 Guid (16).
        static const SegmentDef_t segs_v0[] = {{2, 4, 1, 0}, {3, 4, 1, 0}};
        static const SegmentDef_t segs_v1[] = {{2, 4, 1, 0}, {3, 4, 1, 0}, {4, 8, 1, 0}, {5, 16, 0, 0}};
        if (version > m_current) return count = 0, nullptr;
        if (version == 0) return count = 2, segs_v0;
        if (version == 1) return count = 4, segs_v1;
        return count = 0, nullptr;
    }
    void GetTableProperties(uint32_t version, TableProperties& p) override {
        // Versions this table cannot describe leave p unchanged.
        if (version > m_current || version > 1) return;
        p.fixedRecordLength = version == 0 ? TestRecV0::kFixed : TestRecV1::kFixed;
        p.hasVariablePart = true;
    }

protected:
    uint32_t m_current;
    TestRecV1 m_reader;
    TestRecV1 m_writer;
};

class TestTableCursor : public CTreeCursorBase {
public:
    TestTableCursor() = default;
    TestTableCursor(const CTreeCursorBase& base) : CTreeCursorBase(base) {}
    uint32_t GetId() { return Reader().GetId(); }
    uint32_t GetGroup() { return Reader().GetGroup(); }
    uint64_t GetSerial() { return Reader().GetSerial(); }
    uint16_t GetFlags() { return Reader().GetFlags(); }
    std::string GetGuid() { return Reader().GetGuid(); }
    std::string GetName() { return Reader().GetName(); }
    void SetGroup(uint32_t v) { Writable().SetGroup(v); }
    void SetSerial(uint64_t v) { Writable().SetSerial(v); }
    void SetFlags(uint16_t v) { Writable().SetFlags(v); }
    void SetGuid(const std::string& g) { Writable().SetGuid(g); }
    void SetId(uint32_t v) { Writable().SetId(v); }
    // Decoded from the table's key buffer after a step on index 0.
    uint32_t GetIdFromIdKey() {
        const uint8_t* k = reinterpret_cast<const uint8_t*>(GetTable()->GetKeyBuffer()->data);
        return uint32_t(k[0]) << 24 | uint32_t(k[1]) << 16 | uint32_t(k[2]) << 8 | k[3];
    }

private:
    // Validates only when the cursor is invalid. The view it returns is a new one on each call,
    // bound to the table's read buffer.
    TestRecV1 Reader() {
        if (IsInValid()) Validate(false);
        TestRecV1 r;
        r.Setbuffer(GetTable()->GetReadBuffer());
        return r;
    }
    // Also validates when the variable part has not been read yet. The view it returns points at
    // the read buffer, so each setter changes the record the cursor reads.
    TestRecV1 Writable() {
        if (IsInValid() || !HasReadVarPart()) Validate(true);
        TestRecV1 r;
        r.Setbuffer(GetTable()->GetReadBuffer());
        return r;
    }
};

class TestTable : public TestTableBase {
public:
    TestTable() : TestTableBase(1) {}
    TestRecV1* GetWriter() { return &m_writer; }
    // Upgrade hook: v0 records get Serial = Id * 10 and Guid = GuidOf(Id).
    // `quitAfter` records in, it sets `quitFlag`, as a host stopping would.
    int Upgrade(ctree_buffer_t& oldRecord, ctree_buffer_t& newRecord) override {
        // Counts every call, including calls for records already at version 1. With quitAfter 3
        // the third call sets the flag; with 0 the first call does. The current record is still
        // converted.
        if (quitFlag != nullptr && ++upgraded >= quitAfter) *quitFlag = true;
        // Records that are not at version 0 leave newRecord untouched.
        if (GetVersion() != 0) return 0;
        TestRecV0 in;
        in.Setbuffer(&oldRecord);
        TestRecV1 out;
        out.Setbuffer(&newRecord);
        // Id 7 becomes Serial 70 with GuidOf(7), and Flags, Group and Name are copied unchanged.
        out.SetValues(in.GetFlags(), in.GetId(), in.GetGroup(), uint64_t(in.GetId()) * 10, GuidOf(in.GetId()),
                      in.GetName());
        return 0;
    }
    using CTreeTableBase::Upgrade;

    TestTableCursor Scan(TCursorDirection dir) {
        TestTableCursor c;
        c.SetIndexNum(-1);
        c.SetTable(this);
        c.SetDirection(dir);
        // Index -1 walks the table without any index; the direction picks whether the walk starts
        // at the first record or the last.
        c.SetErrorCode(ScanByIndex(c, -1, dir == TCursorForward ? TTableScanFirst : TTableScanLast));
        return c;
    }
    TestTableCursor ScanBy(int index, TCursorDirection dir) {
        TestTableCursor c;
        c.SetHasVarLenIdx(false);
        c.SetIndexNum(index);
        c.SetTable(this);
        c.SetDirection(dir);
        c.SetErrorCode(ScanByIndex(c, index, dir == TCursorForward ? TTableScanFirst : TTableScanLast));
        return c;
    }
    TestTableCursor SearchById(uint32_t id, int cmp) {
        // The array is one byte longer than the key. Aggregate initialisation sets the first byte
        // to a space and the rest to zero, and PutBE then overwrites the first four bytes.
        uint8_t key[4 + 1] = {' '};
        PutBE(key, id, 4);
        return Search(0, key, cmp);
    }
    TestTableCursor SearchByGroupSerial(uint32_t group, uint64_t serial, int cmp) {
        uint8_t key[12 + 8 + 1] = {' '};
        PutBE(key, group, 4);
        PutBE(key + 4, serial, 8);
        // The eight bytes after the 12-byte key are filled with 0xFF for Less and LessOrEqual
        // searches and with zero for all other comparisons.
        std::memset(key + 12, cmp == TTableLess || cmp == TTableLessOrEqual ? 0xFF : 0x00, 8);
        return Search(1, key, cmp);
    }
    TestTableCursor SearchByGuid(const std::string& guid, int cmp) {
        uint8_t key[16 + 1] = {' '};
        // A GUID shorter than 16 bytes leaves the remaining key bytes zero; a longer one is cut to
        // 16.
        std::memcpy(key, guid.data(), std::min<size_t>(16, guid.size()));
        return Search(2, key, cmp);
    }

    // Upgrade's stop controls: upgraded counts its calls, and a null quitFlag turns the stop off.
    uint32_t upgraded = 0;
    uint32_t quitAfter = 0;
    bool* quitFlag = nullptr;

private:
    TestTableCursor Search(int index, const uint8_t* key, int cmp) {
        TestTableCursor c;
        // For Less and LessOrEqual the cursor's direction is flipped before the lookup.
        if (cmp == TTableLess || cmp == TTableLessOrEqual) c.FlipDirection();
        c.SetHasVarLenIdx(false);
        c.SetIndexNum(index);
        c.SetTable(this);
        c.SetErrorCode(LookUp(c, index, cmp, key));
        return c;
    }
};

// The entries a walk of index `index` of `t` meets.
inline uint64_t IndexEntries(TestTable& t, int index) {
    uint64_t entries = 0;
    // Counts forward steps for as long as the cursor reports OK, so an empty index gives 0.
    for (TestTableCursor c = t.ScanBy(index, TCursorForward); c.IsOK(); c++) ++entries;
    return entries;
}

// The same file format at version 0 only: writes the files that upgrades read,
// and stands for an older program that meets a newer file.
class TestTableV0 : public TestTableBase {
public:
    // The version-0 writer is bound to the same write buffer as the base class's version-1 writer,
    // so GetWriter lays out version-0 records in it.
    TestTableV0() : TestTableBase(0) { m_writerV0.Setbuffer(GetWriteBuffer()); }
    TestRecV0* GetWriter() { return &m_writerV0; }

private:
    TestRecV0 m_writerV0;
};

}  // namespace I2::Test
