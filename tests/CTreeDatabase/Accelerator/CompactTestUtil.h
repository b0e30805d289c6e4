#pragma once
// Accelerator fixtures for the compaction and report tests: accelerators
// written byte by byte from a description of every key's blocks, and a
// reader that opens an accelerator directory and returns every key's ids.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "CTreeDatabase/Accelerator/AcceleratorTestUtil.h"
#include "CTreeDatabase/Accelerator/DocIdHeader.h"
#include "CTreeDatabase/Accelerator/SearchAccelerator.h"
#include "CTreeDatabase/ResultSet.h"
#include "Utils/Varint.h"

namespace I2::AccelTest {

// One numeric key and its blocks, oldest first; each block's ids are stored
// as given (a smaller id after a larger one gets a reset).
struct KeyChain {
    uint64_t key;
    std::vector<std::vector<uint64_t>> blocks;
};

inline Bytes KeyImage(uint64_t key) {
    Bytes b;
    PutBE(b, key, 8);
    return b;
}

inline Bytes Payload(const std::vector<uint64_t>& ids) {
    Bytes out{0};
    uint64_t last = 0;
    for (uint64_t id : ids) {
        if (id < last) {
            out.push_back(0);
            last = 0;
        }
        char buf[10];
        const int n = PutVarint(buf, id - last);
        out.insert(out.end(), buf, buf + n);
        last = id;
    }
    return out;
}

struct BuiltAccel {
    std::map<uint64_t, int64_t> recordAt;  // key -> record offset
};

// Creates accelerator `name` (numeric, key length 8) in dir and replaces its
// data files by the described chains: blocks go to the id file round by
// round (every key's first block, then every key's second, ...), records in
// the reverse order of the keys.
inline BuiltAccel WriteAccel(const std::string& dir, const std::string& name, const std::vector<KeyChain>& keys) {
    SearchAccelerator accel(name, ACCEL_NUMERIC_IDS, 8, 0);
    CKoError err = accel.Create(dir);
    EXPECT_FALSE(err.IsError()) << err.AsString();
    Bytes ids = Word(1);
    std::vector<uint64_t> newest(keys.size(), 0), total(keys.size(), 0);
    std::vector<uint32_t> padding(keys.size(), 0);
    size_t rounds = 0;
    for (const KeyChain& k : keys)
        rounds = std::max(rounds, k.blocks.size());
    for (size_t r = 0; r < rounds; ++r) {
        for (size_t i = 0; i < keys.size(); ++i) {
            if (r >= keys[i].blocks.size())
                continue;
            const Bytes payload = Payload(keys[i].blocks[r]);
            padding[i] = 24 - payload.size() % 24;
            const uint64_t at = ids.size();
            ids = Cat({ids, Block(payload, newest[i], keys[i].blocks[r].size(), padding[i])});
            newest[i] = at;
            total[i] += keys[i].blocks[r].size();
        }
    }
    ids = Cat({ids, Word(0xDEADCAFE)});
    WriteAll(accel.DocIdsPath(), ids);

    BuiltAccel built;
    Bytes records = Word(1);
    CTreeIndex index;
    err = index.Open(accel.TermIndexPath(), TTableAccessWrite);
    EXPECT_FALSE(err.IsError()) << err.AsString();
    for (size_t j = keys.size(); j-- > 0;) {
        const int64_t at = static_cast<int64_t>(records.size());
        records = Cat({records, Record24(0xDEADBEEF, padding[j], newest[j], total[j])});
        const Bytes image = KeyImage(keys[j].key);
        err = index.InsertKey(reinterpret_cast<const char*>(image.data()), RecordOffset(at));
        EXPECT_FALSE(err.IsError()) << err.AsString();
        built.recordAt[keys[j].key] = at;
    }
    records = Cat({records, Word(0xDEADCAFE)});
    WriteAll(accel.DocOffsetsPath(), records);
    return built;
}

struct ReadBack {
    bool opened = false;
    std::map<std::string, std::set<uint64_t>> ids;  // key image -> ids
    std::map<std::string, int64_t> recordAt;
    std::map<std::string, DocIdOffsetRec> records;
};

// Opens the accelerator in dir as any user would and reads every key's ids.
inline ReadBack ReadAccel(const std::string& dir, const std::string& name, ACCELERATOR_TYPE type, uint32_t keyLength) {
    ReadBack out;
    SearchAccelerator accel(name, type, keyLength, 0);
    accel.Initialize(dir);
    CTreeIndex index;
    CKoFile offsets, docIds;
    CKoError err = accel.Open(index, offsets, docIds, TTableAccessRead);
    if (err.IsError()) {
        ADD_FAILURE() << "compacted accelerator does not open: " << err.AsString();
        return out;
    }
    out.opened = true;
    std::string key(keyLength, '\0');
    record_offset_t at;
    for (err = index.FrsKey(key.data(), at); !err.IsError() && at.isValid(); err = index.NxtKey(key.data(), at)) {
        char image[24];
        uint64_t got = 0;
        EXPECT_FALSE(offsets.Seek(CKoFileOffset(at), 0, nullptr).IsError());
        EXPECT_FALSE(offsets.Read(image, 24, &got).IsError());
        EXPECT_EQ(got, 24u);
        DocIdOffsetRec record;
        record.DeNormalize(image);
        EXPECT_EQ(record.m_magic, 0xDEADBEEFu);
        ResultSet set;
        CKoError fetch = SearchAccelerator::FetchDocIds(docIds, static_cast<int64_t>(record.m_newestBlock), set);
        EXPECT_FALSE(fetch.IsError()) << fetch.AsString();
        std::set<uint64_t>& ids = out.ids[key];
        for (auto it = set.begin(); it != set.end(); ++it)
            ids.insert(*it);
        out.recordAt[key] = CKoFileOffset(at);
        out.records[key] = record;
    }
    EXPECT_FALSE(err.IsError()) << err.AsString();
    return out;
}

inline std::string KeyString(uint64_t key) {
    const Bytes b = KeyImage(key);
    return std::string(b.begin(), b.end());
}

}  // namespace I2::AccelTest
