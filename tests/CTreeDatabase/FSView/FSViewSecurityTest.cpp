// The security-descriptor normal form over a real name dictionary and a real
// "prefixnumkeys" accelerator.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "CTreeDatabase/Accelerator/AcceleratorTestUtil.h"
#include "CTreeDatabase/Accelerator/FsSearchAccelerators.h"
#include "CTreeDatabase/CommonView/CommonViewTestUtil.h"
#include "CTreeDatabase/FSView/FSViewSecurity.h"
#include "CTreeDatabase/ResultSet.h"
#include "platform/base/ErrorCodes.h"

namespace I2 {
namespace {

// Sentinel that each test writes into an output before the call, so a case expecting kUnchanged
// shows that the function left its output parameter untouched.
const std::string kUnchanged = "<unchanged>";

// Gives each test the common view, whose dictionary maps SIDs to ids, and a prefix-number
// accelerator m_keys created in the fixture's directory in SetUp, so every test starts with no
// keys.
class FSViewSecurityTest : public I2::Test::CommonViewFixture {
protected:
    void SetUp() override {
        CommonViewFixture::SetUp();
        // ASSERT here stops the test at once if the accelerator cannot be created, so no case runs
        // against an unusable m_keys.
        ASSERT_FALSE(m_keys.Create(m_dir.path()).IsError());
    }

    // Returns the dictionary id of a SID and records a test failure if the lookup errs. Asking
    // again for a stored SID gives the same id, so expectations can be built after the normalizer
    // has stored that SID.
    uint32_t SidId(const std::string& sid) {
        uint32_t id = 0;
        CKoError err = m_view.GenerateUniqueId(SI_KEY_ACE_SID, sid, true, id, true);
        EXPECT_FALSE(err.IsError()) << err.AsString();
        return id;
    }
    // "{S-1}" in a text becomes the dictionary id of "S-1".
    std::string WithIds(const std::string& text) {
        std::string out;
        for (size_t i = 0; i < text.size(); ++i) {
            // Only a '{' that has a later '}' opens a placeholder; any other character, including
            // a '{' with no '}', is copied as it is. For example, "~1 A<{S-2}|1>" becomes "~1 A<"
            // + id of "S-2" + "|1>".
            const size_t close = text[i] == '{' ? text.find('}', i) : std::string::npos;
            if (close == std::string::npos) {
                out += text[i];
                continue;
            }
            out += std::to_string(SidId(text.substr(i + 1, close - i - 1)));
            // Moves i onto the '}', so the loop's ++i resumes just past the placeholder.
            i = close;
        }
        return out;
    }
    // The keys that hold the version in the accelerator's write cache, as
    // (prefix, value) pairs.
    std::set<std::pair<uint16_t, uint64_t>> KeysOf(VERSIONTYPE version, const std::set<uint64_t>& values) {
        std::set<std::pair<uint16_t, uint64_t>> keys;
        for (uint16_t prefix : {KEY_PREFIX::ACL_ALLOWED, KEY_PREFIX::ACL_DENIED}) {
            for (uint64_t value : values) {
                ResultSet ids;
                EXPECT_FALSE(m_keys.Search(prefix, value, ids).IsError());
                // A pair counts only when the search result holds this exact version, which is why
                // each case below uses a version number of its own.
                if (ids.IsPresent(version))
                    keys.insert({prefix, value});
            }
        }
        return keys;
    }

    AccelTest::ScopedAccelMaxMem m_limit{"-1"};
    PrefixNumKeySearchAccelerator m_keys;
};

// Each case normalizes text into m_keys under a fresh version and then checks three things: the
// error, the normalized text with SIDs replaced by ids, and the exact set of ACL keys stored for
// that version.
TEST_F(FSViewSecurityTest, Normalize) {
    struct Case {
        const char* name;
        std::string text;
        std::string normalized;  // kUnchanged: the output keeps what it held
        std::vector<std::pair<uint16_t, std::string>> keys;  // (prefix, SID)
        const char* error;
    };
    const std::string host = "A<S-1-5-21-7-1001|2032127>D<S-1-1-0|278>";
    const std::vector<Case> cases = {
        {"empty text", "", kUnchanged, {}, nullptr},
        {"no entry", "no entries here", "~1", {}, nullptr},
        {"allowed and denied", host, "~1 A<{S-1-5-21-7-1001}|2032127> D<{S-1-1-0}|278>",
         {{KEY_PREFIX::ACL_ALLOWED, "S-1-5-21-7-1001"}, {KEY_PREFIX::ACL_DENIED, "S-1-1-0"}}, nullptr},
        {"one SID twice", "A<S-2|1> A<S-2|7>", "~1 A<{S-2}|1> A<{S-2}|7>", {{KEY_PREFIX::ACL_ALLOWED, "S-2"}},
         nullptr},
        {"other type left out", "A<S-3|1>X<S-4|2>", "~1 A<{S-3}|1>", {{KEY_PREFIX::ACL_ALLOWED, "S-3"}}, nullptr},
        {"entry without type at the start", "<S-5|1>D<S-6|2>", "~1 D<{S-6}|2>", {{KEY_PREFIX::ACL_DENIED, "S-6"}},
         nullptr},
        {"unknown type fails, earlier entries keep their keys", "A<S-7|1>?<S-8|2>", kUnchanged,
         {{KEY_PREFIX::ACL_ALLOWED, "S-7"}}, "Error parsing ACL [A<S-7|1>?<S-8|2>] "},
        {"no > after the |", "A<S-9|1", kUnchanged, {}, "Error while parsing security info"},
        {"no | after the <", "A<S-9>", kUnchanged, {}, "Error while parsing security info"},
    };
    VERSIONTYPE version = 500;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Versions 501, 502 and so on keep one case's keys out of the next case's KeysOf check.
        ++version;
        std::string normalized = kUnchanged;
        CKoError err = FSViewSecurity::NormalizeAndAddSecurityInfo(m_view, m_keys, version, c.text, normalized);
        if (c.error == nullptr) {
            EXPECT_FALSE(err.IsError()) << err.AsString();
        } else {
            // Every failing case here reports kGeneralFailure; only the message tells the failures
            // apart.
            EXPECT_EQ(ErrorCode::kGeneralFailure, err.GetErrNo());
            EXPECT_EQ(c.error, err.GetMessage());
        }
        // WithIds runs after the call, so the placeholders resolve to the ids the normalizer
        // itself stored for those SIDs.
        EXPECT_EQ(c.normalized == kUnchanged ? kUnchanged : WithIds(c.normalized), normalized);
        std::set<std::pair<uint16_t, uint64_t>> expected;
        std::set<uint64_t> values;
        for (const auto& [prefix, sid] : c.keys)
            expected.insert({prefix, SidId(sid)});
        // The key probe covers ids 1 to 20 only; the few SIDs used here are looked up in the
        // fixture's fresh dictionary.
        for (uint64_t id = 1; id <= 20; ++id)
            values.insert(id);
        EXPECT_EQ(expected, KeysOf(version, values));
    }
    // Skipped and failing entries still stored their SIDs.
    for (const char* sid : {"S-4", "S-5", "S-8"}) {
        uint32_t id = 0;
        EXPECT_FALSE(m_view.GenerateUniqueId(SI_KEY_ACE_SID, sid, true, id, false).IsError()) << sid;
    }
}

// AddNormalizedSecInfo turns already normalized text into keys without using the dictionary. It
// accepts form "~1" entries T<id|mask> and the old form T(id,id,...). Other "~" forms are errors,
// while loose old-form input is tolerated: a trailing comma is ignored, a piece without a number
// gives value 0, and a missing ')' adds nothing without an error.
TEST_F(FSViewSecurityTest, AddNormalized) {
    struct Case {
        const char* name;
        std::string normalized;
        std::set<std::pair<uint16_t, uint64_t>> keys;
        const char* error;
    };
    const uint16_t A = KEY_PREFIX::ACL_ALLOWED, D = KEY_PREFIX::ACL_DENIED;
    const std::vector<Case> cases = {
        {"form 1", "~1 A<17|2032127> D<18|278>", {{A, 17}, {D, 18}}, nullptr},
        {"form 1, other type", "~1 X<19|1>", {}, nullptr},
        {"unknown form", "~2 A<5|1>", {}, "Badly formatted security information present in metadata"},
        {"a lone ~", "~", {}, "Badly formatted security information present in metadata"},
        {"form 1 without >", "~1 A<17|1", {}, "Error while parsing security info"},
        {"old form", "A(12,34)D(5)", {{A, 12}, {A, 34}, {D, 5}}, nullptr},
        {"old form, final comma", "A(12,34,)", {{A, 12}, {A, 34}}, nullptr},
        {"old form, piece without a number", "D(1,x)", {{D, 1}, {D, 0}}, nullptr},
        {"old form without )", "A(12", {}, nullptr},
        {"empty text", "", {}, nullptr},
    };
    // Versions start at 701 so that no case sees keys from the Normalize test or from another
    // case.
    VERSIONTYPE version = 700;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ++version;
        CKoError err = FSViewSecurity::AddNormalizedSecInfo(m_keys, version, c.normalized);
        if (c.error == nullptr)
            EXPECT_FALSE(err.IsError()) << err.AsString();
        else
            EXPECT_EQ(c.error, err.GetMessage());
        // Value 0 is among the probes because the old-form piece "x" stores key 0.
        EXPECT_EQ(c.keys, KeysOf(version, {0, 1, 5, 12, 17, 18, 19, 34}));
    }
}

// DeNormalizeSecurityInfo maps ids back to SIDs through the dictionary and writes each entry as
// "T<SID|mask> " with a trailing space; old-form entries carry no mask. In form 1 an id that is
// not stored drops its entry, while in the old form it is an error that leaves the output
// unchanged.
TEST_F(FSViewSecurityTest, DeNormalize) {
    struct Case {
        const char* name;
        std::string normalized;
        std::string text;  // kUnchanged: the output keeps what it held
        const char* error;
    };
    const std::vector<Case> cases = {
        {"form 1", "~1 A<{S-1-5-21-7-1001}|2032127>", "A<S-1-5-21-7-1001|2032127> ", nullptr},
        {"form 1, an absent id drops its entry", "~1 A<999999|5> D<{S-1-1-0}|278>", "D<S-1-1-0|278> ", nullptr},
        {"old form in ascending ids", "D({S-1-1-0})A({S-b},{S-a})",
         "A<S-b> A<S-a> D<S-1-1-0> ", nullptr},
        {"old form, absent id", "A(999999)", kUnchanged, "Can't find ACL SID for id [999999]"},
        {"old form, malformed list keeps what it read", "A({S-a};9)", "A<S-a> ", nullptr},
        {"unknown form", "~2 A<5|1>", kUnchanged, "Unknown type of normalized security info"},
        {"form 1 without |", "~1 A<5>", kUnchanged, "Error while parsing security info"},
        {"empty text", "", "", nullptr},
    };
    // Storing this SID first fixes the order of the ids that follow. WithIds stores SIDs in text
    // order, so S-1-1-0 gets the next id and S-b then gets a smaller id than S-a. The old-form
    // case then expects allowed entries before denied ones and ids in ascending order.
    SidId("S-1-5-21-7-1001");  // the smallest of the ids below
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text = kUnchanged;
        // 999999 is written as a literal id rather than a placeholder, so it refers to nothing
        // stored in the dictionary.
        CKoError err = FSViewSecurity::DeNormalizeSecurityInfo(m_view, WithIds(c.normalized), text);
        if (c.error == nullptr)
            EXPECT_FALSE(err.IsError()) << err.AsString();
        else
            EXPECT_EQ(c.error, err.GetMessage());
        EXPECT_EQ(c.text, text);
    }
}

// An id whose record cannot be read is an error carrying the store's code,
// in both forms; absent stays "skip" (form 1).
TEST_F(FSViewSecurityTest, UnreadableSidIsAnError) {
    // The SID is stored first so it has a real id. Its record is then cut in the dictionary table
    // file, so the id exists but its record cannot be read.
    const uint32_t id = SidId("S-victim-42");
    I2::Test::CutRecord(m_dir.file("common/SIMetaDataTable.dat"), "S-victim-42", 8);
    for (const std::string& normalized :
         {"~1 A<" + std::to_string(id) + "|1>", "A(" + std::to_string(id) + ")"}) {
        std::string text = kUnchanged;
        CKoError err = FSViewSecurity::DeNormalizeSecurityInfo(m_view, normalized, text);
        // Both form 1 and the old form must pass on the store's kDamagedRecord code instead of
        // skipping the entry or reporting a general failure, and the output must stay unchanged.
        EXPECT_EQ(ErrorCode::kDamagedRecord, err.GetErrNo()) << normalized << ": " << err.AsString();
        EXPECT_EQ(kUnchanged, text);
    }
}

// DeNormalizeSecurityInfoIntoAllowedDeniedList parses normalized text without the dictionary and
// merges each id into the given map as a mask and type, overwriting an existing id. A denied
// old-form entry overrides an allowed one for the same id, while in form 1 the last entry wins. On
// a parse error the entries read before it remain in the map.
TEST_F(FSViewSecurityTest, AllowedDeniedMap) {
    struct Case {
        const char* name;
        std::string normalized;
        ACLSidMaskMap expected;  // starting from {99: ("keep", 'A')}
        const char* error;
    };
    const ACLSidMaskMap start = {{99, ACLInfo("keep", 'A')}};
    // Builds the expected map as the starting entry plus the given ids, where a listed id replaces
    // the start entry.
    auto with = [&](std::map<int, std::pair<std::string, char>> entries) {
        ACLSidMaskMap map = start;
        for (const auto& [id, e] : entries)
            map[id] = ACLInfo(e.first, e.second);
        return map;
    };
    const std::vector<Case> cases = {
        {"old form: denied wins", "A(3)D(3)", with({{3, {"", 'D'}}}), nullptr},
        {"old form", "A(4,2)D(7)", with({{2, {"", 'A'}}, {4, {"", 'A'}}, {7, {"", 'D'}}}), nullptr},
        {"form 1: last entry wins", "~1 A<5|m1> D<5|m2> A<6|m3>", with({{5, {"m2", 'D'}}, {6, {"m3", 'A'}}}),
         nullptr},
        {"form 1 replaces an entry", "~1 D<99|x>", with({{99, {"x", 'D'}}}), nullptr},
        {"unknown form", "~3 A<5|1>", start, "Unknown type of normalized security info"},
        {"form 1 without >", "~1 A<5|1> D<6|2", with({{5, {"1", 'A'}}}), "Error while parsing security info"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ACLSidMaskMap map = start;
        CKoError err = FSViewSecurity::DeNormalizeSecurityInfoIntoAllowedDeniedList(c.normalized, map);
        if (c.error == nullptr)
            EXPECT_FALSE(err.IsError()) << err.AsString();
        else
            EXPECT_EQ(c.error, err.GetMessage());
        // The size is asserted first, so a mismatch ends the test before map[id] could insert
        // default entries for expected ids that are missing.
        ASSERT_EQ(c.expected.size(), map.size());
        for (const auto& [id, info] : c.expected) {
            EXPECT_EQ(info.mask, map[id].mask) << id;
            EXPECT_EQ(info.type, map[id].type) << id;
        }
    }
}

// GetIdsOfACLString adds to the set the ids listed after the marker up to ')'. Text without the
// marker adds nothing and succeeds. At the first malformed piece it stops with an error, keeping
// the ids read so far. It is stricter than AddNormalizedSecInfo: a trailing comma, an empty list,
// a leading space and a missing ')' all fail. 4294967295 is accepted, but 4294967296, which does
// not fit in 32 bits, is rejected.
TEST_F(FSViewSecurityTest, IdLists) {
    struct Case {
        const char* marker;
        std::string text;
        std::set<uint32_t> ids;  // starting from {1000}
        const char* error;       // nullptr: success
    };
    const std::string bad = "Failed to decode ACL string [";
    const std::vector<Case> cases = {
        {"A(", "D(4)", {}, nullptr},
        {"D(", "A(1)D(7,8)", {7, 8}, nullptr},
        {"A(", "A(4294967295)", {4294967295u}, nullptr},
        {"A(", "A(1,2", {}, "Failed to decode ACL string found unmatched bracket [A(1,2]"},
        {"A(", "A(1;2)", {1}, "Failed to decode ACL string [A(1;2)]"},
        {"A(", "A(1,x)", {1}, "Failed to decode ACL string [A(1,x)]"},
        {"A(", "A(1,2,)", {1, 2}, "Failed to decode ACL string [A(1,2,)]"},
        {"A(", "A()", {}, "Failed to decode ACL string [A()]"},
        {"A(", "A( 1)", {}, "Failed to decode ACL string [A( 1)]"},
        {"A(", "A(4294967296)", {}, "Failed to decode ACL string [A(4294967296)]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // The preset 1000 shows that ids are added to the set, never replacing it, including when
        // the call fails.
        std::set<uint32_t> ids = {1000};
        CKoError err = FSViewSecurity::GetIdsOfACLString(c.marker, c.text, ids);
        if (c.error == nullptr)
            EXPECT_FALSE(err.IsError()) << err.AsString();
        else
            EXPECT_EQ(c.error, err.GetMessage());
        std::set<uint32_t> expected = c.ids;
        expected.insert(1000);
        EXPECT_EQ(expected, ids);
    }
}

// Mutated texts through the parsers: success or 1001, never a read outside
// the text (the sanitizer build watches), never a crash.
TEST_F(FSViewSecurityTest, MutatedTextsParseSafely) {
    // The seeds cover the SID text form, form 1, the old form and two tiny fragments. The alphabet
    // holds their structural characters, so the edits mostly break the syntax rather than the
    // content.
    const std::vector<std::string> seeds = {"A<S-1-5-21-7-1001|2032127>D<S-1-1-0|278>",
                                            "~1 A<17|2032127> D<18|278>", "A(12,34)D(5)", "<|>", "~1<"};
    const std::string alphabet = "<>|~(),AD?X1 ";
    // A fixed seed makes every one of the 2000 rounds repeat identically from run to run.
    std::mt19937 rng(11);
    for (int round = 0; round < 2000; ++round) {
        std::string text = seeds[rng() % seeds.size()];
        // Each round makes one to three edits to a seed; each edit is an insert, an erase or a
        // replace at a random position.
        for (int e = 1 + static_cast<int>(rng() % 3); e > 0; --e) {
            // The position can equal the length, which allows an insertion at the end; erase and
            // replace are skipped there because no character exists at that position.
            const size_t at = text.empty() ? 0 : rng() % (text.size() + 1);
            switch (rng() % 3) {
                case 0: text.insert(at, 1, alphabet[rng() % alphabet.size()]); break;
                case 1: if (at < text.size()) text.erase(at, 1); break;
                default: if (at < text.size()) text[at] = alphabet[rng() % alphabet.size()]; break;
            }
        }
        // Exactly as long as the text, so that a read past it is caught.
        const std::string exact(text.data(), text.size());
        auto check = [&](const CKoError& err) {
            EXPECT_TRUE(!err.IsError() || err.GetErrNo() == ErrorCode::kGeneralFailure) << exact;
        };
        std::string out;
        if (round % 10 == 0)  // these add dictionary records
            check(FSViewSecurity::NormalizeAndAddSecurityInfo(m_view, m_keys, 900, exact, out));
        check(FSViewSecurity::AddNormalizedSecInfo(m_keys, 901, exact));
        ACLSidMaskMap map;
        check(FSViewSecurity::DeNormalizeSecurityInfoIntoAllowedDeniedList(exact, map));
        std::set<uint32_t> ids;
        check(FSViewSecurity::GetIdsOfACLString("A(", exact, ids));
        // out may still hold text from the Normalize call above; only the error code is checked,
        // not the text.
        check(FSViewSecurity::DeNormalizeSecurityInfo(m_view, exact, out));
    }
}

}  // namespace
}  // namespace I2
