// Opens arbitrary bytes as a record-store table file, read only, and walks
// it every way a reader can: records both ways, each index, look-ups. The
// store must answer with an error code or records, never read outside what
// the file holds or allocate what a damaged length says; a read-only open
// must leave the file as it was.
//
// LMDB keeps no checksums of its pages: bytes that break its own page
// structure can still stop it inside its page code. Those findings are
// LMDB's; everything above the pages is the store's.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "../tests/platform/recstore/TestTables.h"
#include "platform/recstore/LmdbEnv.h"

namespace {

const std::string& Dir() {
    static const std::string dir = [] {
        char tmpl[] = "/tmp/tablefilefuzz.XXXXXX";
        if (mkdtemp(tmpl) == nullptr) std::abort();
        return std::string(tmpl);
    }();
    return dir;
}

void WriteAll(const std::string& path, const uint8_t* data, size_t size) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr || std::fwrite(data, 1, size, f) != size || std::fclose(f) != 0) std::abort();
}

std::string ReadAll(const std::string& path) {
    std::string bytes;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) std::abort();
    char chunk[65536];
    for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, f)) > 0;) bytes.append(chunk, n);
    std::fclose(f);
    return bytes;
}

// Steps at most `limit` times, past damaged entries; reads what it lands on.
size_t Walk(I2::Test::TestTableCursor c, size_t limit) {
    size_t seen = 0;
    for (size_t steps = 0; steps < limit && c.GetErrorCode() != I2::TTableNoRecord; ++steps, c++) {
        if (c.IsOK()) seen += c.GetName().size() + c.GetGuid().size() + c.GetId();
    }
    return seen;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace I2;
    const std::string path = Dir() + "/T";
    WriteAll(path + ".dat", data, size);
    static const bool idx = [&] {
        WriteAll(path + ".idx", nullptr, 0);  // only its presence is checked by a read-only open
        return true;
    }();
    (void)idx;
    {
        Test::TestTable t;
        if (t.Open(path, TTableAccessRead) == 0) {
            volatile size_t sink = 0;
            sink = sink + Walk(t.Scan(TCursorForward), 4096);
            sink = sink + Walk(t.Scan(TCursorBackward), 4096);
            for (int index = 0; index < 3; ++index) {
                sink = sink + Walk(t.ScanBy(index, TCursorForward), 4096);
                sink = sink + Walk(t.ScanBy(index, TCursorBackward), 4096);
            }
            for (uint32_t id = 0; id < 64; ++id) sink = sink + Walk(t.SearchById(id, 0), 2);
            sink = sink + t.GetRecordCount();
        }
    }
    // The registry keeps a closed file's environment for reuse; this file is
    // about to be rewritten with other bytes.
    RecStore::EnvRegistry::Forget(path + ".dat");
    const std::string after = ReadAll(path + ".dat");
    if (after.size() != size || (size > 0 && std::memcmp(after.data(), data, size) != 0)) std::abort();
    return 0;
}
