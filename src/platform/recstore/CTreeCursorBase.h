#pragma once
// A position in a table: an index (or record order), the stored key and the
// record id it stands on, a direction and a status. All cursors of a table
// object share its read and key buffers; a cursor whose record was pushed out
// of the read buffer reports IsInValid() and Validate() brings it back.
#include <cstdint>
#include <string>

#include "platform/recstore/CTreeRecordBase.h"

namespace I2 {

class CTreeTableBase;

class CTreeCursorBase {
public:
    CTreeCursorBase() = default;
    CTreeCursorBase(const CTreeCursorBase&) = default;
    CTreeCursorBase& operator=(const CTreeCursorBase&) = default;
    // Tables' cursors are plain values; destroying one through the base is
    // never done, so the destructor stays non-virtual.
    ~CTreeCursorBase() = default;

    virtual void Patch() {}
    // "(" every field but Spare, each followed by ", ", then ")".
    virtual std::string ToString();

    void SetTable(CTreeTableBase* table) { m_table = table; }
    CTreeTableBase* GetTable() const { return m_table; }
    void SetIndexNum(int index) { m_index = index; }
    int GetIndexNum() const { return m_index; }
    void SetErrorCode(uint32_t code) { m_errorCode = code; }
    uint32_t GetErrorCode() const { return m_errorCode; }
    int32_t GetCTreeErrorCode() const { return m_engineCode; }
    void SetDirection(TCursorDirection direction) { m_direction = direction; }
    TCursorDirection GetDirection() const { return m_direction; }
    void FlipDirection() { m_direction = m_direction == TCursorForward ? TCursorBackward : TCursorForward; }
    void SetValid(bool valid);
    bool IsInValid() const;
    bool HasReadVarPart() const { return m_hasReadVarPart; }
    void SetHasVarLenIdx(bool has) { m_hasVarLenIdx = has; }
    bool IsOK() const { return m_errorCode == 0; }

    // Next record in the cursor's direction, from its own position.
    int GetNext();
    int operator++(int) { return GetNext(); }
    // Reloads the cursor's record (its latest stored contents) and key into
    // the table's buffers.
    int Validate(bool readVarPart);
    // Writes the read buffer back to the cursor's record, moving changed keys.
    int UpdateRecord();
    // Key-only steps: GetNext reads index keys, not records, until
    // FetchDataRecord() loads the record of the current key.
    void SetKeyScanOnly(bool keyOnly) { m_keyOnly = keyOnly; }
    int FetchDataRecord() { return Validate(true); }

private:
    friend class CTreeTableBase;
    CTreeTableBase* m_table = nullptr;
    int m_index = -1;
    uint32_t m_errorCode = TTableNoRecord;
    int32_t m_engineCode = 0;
    TCursorDirection m_direction = TCursorForward;
    bool m_valid = false;
    bool m_hasReadVarPart = false;
    bool m_hasVarLenIdx = false;
    bool m_keyOnly = false;
    bool m_positioned = false;  // m_recordId and m_key name a stored entry
    uint64_t m_recordId = 0;
    // The stored index key (key image + suffix): short keys inline, so that
    // a lookup allocates nothing, long ones on the heap.
    static constexpr size_t kInlineKey = 40;
    void SetKey(const void* key, size_t length);
    const char* KeyData() const { return m_keyLength <= kInlineKey ? m_keyInline : m_keyHeap.data(); }
    size_t KeySize() const { return m_keyLength; }
    uint32_t m_keyLength = 0;
    char m_keyInline[kInlineKey] = {};
    std::string m_keyHeap;
    uint64_t m_readStamp = 0;   // the table's read stamp when it loaded our record
};

}  // namespace I2
