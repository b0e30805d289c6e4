// Table objects of one file in several threads: writers whose adds and
// updates share transactions, each getting the answer it would get alone, and
// readers that run beside them and see every acknowledged change, whole.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "platform/recstore/TestTables.h"
#include "support/TestSupport.h"

namespace I2::Test {
namespace {

constexpr uint32_t kWriters = 6;
constexpr uint32_t kPerWriter = 300;
// Ids every writer tries to add under the same GUID (one add of each wins)
// start here.
constexpr uint32_t kContestedBase = 1000000;

std::string NameOf(uint32_t id, uint64_t serial) { return "r" + std::to_string(id) + "/" + std::to_string(serial); }

TEST(CTreeTableBaseThreads, WritersSharingTransactionsEachGetTheirOwnAnswer) {
    TempDir dir;
    const std::string path = dir.file("T");
    TestTable first;
    ASSERT_EQ(first.Create(path, TTableAccessWrite), 0);
    // What each writer was told, per id: the add's answer, and the serial
    // its last acknowledged update left.
    std::vector<std::map<uint32_t, int>> added(kWriters);
    std::vector<std::map<uint32_t, uint64_t>> updated(kWriters);
    std::vector<std::thread> threads;
    for (uint32_t w = 0; w < kWriters; ++w) {
        threads.emplace_back([&, w] {
            TestTable own;
            TestTable& t = w == 0 ? first : own;
            if (w != 0) {
                ASSERT_EQ(t.Open(path, TTableAccessWrite), 0);
            }
            for (uint32_t k = 0; k < kPerWriter; ++k) {
                const uint32_t id = 1 + k * kWriters + w;
                t.GetWriter()->SetValues(0, id, id % 7, 0, GuidOf(id), NameOf(id, 0));
                added[w][id] = t.AddRecord();
                if (k % 8 == 0) {
                    // Contested: the same GUID (and id) from every writer.
                    const uint32_t c = kContestedBase + k / 8;
                    t.GetWriter()->SetValues(0, c, 1, 0, GuidOf(c), NameOf(c, 0));
                    added[w][c] = t.AddRecord();
                }
                if (k % 5 == 4) {
                    // An update of an own earlier record moves its keys.
                    const uint32_t old = 1 + (k - 2) * kWriters + w;
                    TestTableCursor c = t.SearchById(old, 0);
                    ASSERT_TRUE(c.IsOK()) << old;
                    c.SetSerial(c.GetSerial() + 1);
                    c.SetGroup(c.GetGroup() + 100);
                    ASSERT_EQ(c.UpdateRecord(), 0);
                    updated[w][old] = c.GetSerial();
                }
            }
        });
    }
    for (std::thread& t : threads) t.join();

    std::map<uint32_t, int> winners;  // contested id -> writers whose add won
    for (uint32_t w = 0; w < kWriters; ++w) {
        for (auto [id, answer] : added[w]) {
            if (id >= kContestedBase) {
                ASSERT_TRUE(answer == 0 || answer == TTableDuplicateKey) << id << " answered " << answer;
                winners[id] += answer == 0 ? 1 : 0;
            } else {
                ASSERT_EQ(answer, 0) << id;
            }
        }
    }
    for (auto [id, wins] : winners) EXPECT_EQ(wins, 1) << "contested id " << id;
    const uint64_t expected = uint64_t(kWriters) * kPerWriter + winners.size();
    EXPECT_EQ(first.GetRecordCount(), expected);
    // Every record is whole and every index finds it under its own keys.
    std::map<uint32_t, uint64_t> serials;
    for (auto& perWriter : updated) serials.insert(perWriter.begin(), perWriter.end());
    uint64_t seen = 0;
    for (TestTableCursor c = first.Scan(TCursorForward); c.IsOK(); c++, ++seen) {
        const uint32_t id = c.GetId();
        const uint64_t serial = serials.count(id) ? serials[id] : 0;
        EXPECT_EQ(c.GetSerial(), serial) << id;
        EXPECT_EQ(c.GetName(), NameOf(id, 0));
        EXPECT_EQ(first.SearchByGuid(GuidOf(id), 0).GetId(), id);
        const uint32_t group = c.GetGroup();
        bool found = false;
        for (TestTableCursor g = first.SearchByGroupSerial(group, serial, 0);
             g.IsOK() && g.GetGroup() == group && g.GetSerial() == serial && !found; g++) {
            found = g.GetId() == id;
        }
        EXPECT_TRUE(found) << id;
    }
    EXPECT_EQ(seen, expected);
    for (int index = 0; index < 3; ++index) EXPECT_EQ(IndexEntries(first, index), expected) << "index " << index;
}

TEST(CTreeTableBaseThreads, ReadersBesideWritersSeeEveryAcknowledgedRecordWhole) {
    TempDir dir;
    const std::string path = dir.file("T");
    TestTable first;
    ASSERT_EQ(first.Create(path, TTableAccessWrite), 0);
    constexpr uint32_t kAdders = 2, kReaders = 4, kAdds = 1500;
    // Writer w adds ids w + 1, w + 1 + kAdders, ...; acknowledged[w] is the
    // count of its adds that returned.
    std::atomic<uint32_t> acknowledged[kAdders] = {};
    std::atomic<bool> done{false};
    std::atomic<uint64_t> failures{0};
    std::vector<std::thread> threads;
    for (uint32_t r = 0; r < kReaders; ++r) {
        threads.emplace_back([&, r] {
            TestTable t;
            // Readers of a file a writer of this process writes.
            if (t.Open(path, r % 2 == 0 ? TTableAccessRead : TTableAccessWrite) != 0) return void(++failures);
            uint64_t lastCount = 0;
            for (uint64_t round = r; !done.load(); ++round) {
                const uint32_t w = round % kAdders;
                const uint32_t acked = acknowledged[w].load();
                if (acked == 0) continue;
                // The newest acknowledged add and one before it.
                for (uint32_t n : {acked, 1 + uint32_t(round % acked)}) {
                    const uint32_t id = w + 1 + (n - 1) * kAdders;
                    TestTableCursor c = t.SearchByGuid(GuidOf(id), 0);
                    if (!c.IsOK() || c.GetId() != id || c.GetName() != NameOf(id, id % 3)) ++failures;
                }
                // A short walk from the newest: every record whole.
                uint32_t steps = 0;
                for (TestTableCursor c = t.Scan(TCursorBackward); c.IsOK() && steps < 20; c++, ++steps) {
                    if (c.GetName() != NameOf(c.GetId(), c.GetId() % 3)) ++failures;
                }
                // A count never goes back.
                const uint64_t count = t.GetRecordCount();
                if (count == ~uint64_t(0) || count < lastCount) ++failures;
                lastCount = count;
            }
        });
    }
    std::vector<std::thread> adders;
    for (uint32_t w = 0; w < kAdders; ++w) {
        adders.emplace_back([&, w] {
            TestTable own;
            TestTable& t = w == 0 ? first : own;
            if (w != 0 && t.Open(path, TTableAccessWrite) != 0) return void(++failures);
            for (uint32_t n = 1; n <= kAdds; ++n) {
                const uint32_t id = w + 1 + (n - 1) * kAdders;
                t.GetWriter()->SetValues(0, id, id % 5, id % 3, GuidOf(id), NameOf(id, id % 3));
                if (t.AddRecord() != 0) ++failures;
                acknowledged[w] = n;
            }
        });
    }
    for (std::thread& t : adders) t.join();
    done = true;
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0u);
    EXPECT_EQ(first.GetRecordCount(), uint64_t(kAdders) * kAdds);
}

}  // namespace
}  // namespace I2::Test
