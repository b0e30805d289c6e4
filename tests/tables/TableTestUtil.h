#pragma once
// Helpers of the record-table tests.
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>

#include "support/TestSupport.h"

#include "tables/TableFramework.h"

namespace I2::Test {

// Bytes as lower-case hexadecimal pairs without separators.
inline std::string Hex(const void* data, size_t n) {
    static const char digits[] = "0123456789abcdef";
    const auto* p = static_cast<const unsigned char*>(data);
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out += digits[p[i] >> 4];
        out += digits[p[i] & 0x0f];
    }
    return out;
}

// The key image a search builds, in hexadecimal.
inline std::string KeyImage(const SchemaTable& table, uint32_t index, TTableComparator comparator,
                            std::initializer_list<SchemaTable::KeyPart> parts) {
    char image[TABLE_MAX_KEY_IMAGE];
    uint32_t n = table.BuildKeyImage(index, comparator, parts, image);
    return Hex(image, n);
}

// 16 bytes counting up from `first`.
struct Guid {
    explicit Guid(unsigned char first) {
        for (int i = 0; i < 16; ++i) bytes[i] = static_cast<char>(first + i);
    }
    const char* data() const { return bytes; }
    std::string hex() const { return Hex(bytes, 16); }
    char bytes[16];
};

// A table whose history ends at `version` of another table's: it creates and
// fills files of that older version, which upgrade tests start from.
struct HistoryPrefix {
    TableDefinition prefix;
};
template <class Rec>
class TableAtVersion : private HistoryPrefix, public RecordTable<Rec, TableCursor<Rec>> {
public:
    TableAtVersion(const SchemaTable& current, uint32_t version)
        : HistoryPrefix{TableDefinition(current.Definition().versions, version + 1)},
          RecordTable<Rec, TableCursor<Rec>>(prefix) {}
};

// Upgrades the table file at path as a view does: through two fresh objects.
template <class Table> int UpgradeFile(const std::string& path) {
    Table first, second;
    bool quit = false;
    return first.Upgrade(path, &second, &quit);
}

// Schema answers of one on-disk version.
struct SchemaCase {
    uint32_t version;
    uint32_t fields, indices, segments, fixedLength;
    bool variablePart;
};
inline void ExpectSchema(SchemaTable& table, const SchemaCase& c) {
    uint32_t n = 99;
    EXPECT_NE(nullptr, table.GetFields(c.version, n)) << "version " << c.version;
    EXPECT_EQ(c.fields, n) << "version " << c.version;
    EXPECT_NE(nullptr, table.GetIndices(c.version, n));
    EXPECT_EQ(c.indices, n) << "version " << c.version;
    EXPECT_NE(nullptr, table.GetSegments(c.version, n));
    EXPECT_EQ(c.segments, n) << "version " << c.version;
    TableProperties props{99, !c.variablePart};
    table.GetTableProperties(c.version, props);
    EXPECT_EQ(c.fixedLength, props.fixedRecordLength) << "version " << c.version;
    EXPECT_EQ(c.variablePart, props.hasVariablePart) << "version " << c.version;
}
// Every version of a table's history, then nothing past the current one.
inline void ExpectHistory(SchemaTable& table, std::initializer_list<SchemaCase> versions) {
    for (const SchemaCase& c : versions) ExpectSchema(table, c);
    const uint32_t past = static_cast<uint32_t>(versions.size());
    EXPECT_EQ(past - 1, table.GetCurrentTableVersion());
    uint32_t n = 5;
    EXPECT_EQ(nullptr, table.GetFields(past, n));
    EXPECT_EQ(0u, n);
    n = 5;
    EXPECT_EQ(nullptr, table.GetSegments(past, n));
    EXPECT_EQ(0u, n);
    n = 5;
    EXPECT_EQ(nullptr, table.GetCIndex(0, n));
    EXPECT_EQ(0u, n);
}

}  // namespace I2::Test
