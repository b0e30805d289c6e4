// Id chains read from arbitrary document-id file bytes: every input must end
// in success or an error, never in a crash, a hang or a huge allocation.
// Input: 8 bytes of chain offset (big-endian), then the file's bytes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "CTreeDatabase/Accelerator/SearchAccelerator.h"
#include "CTreeDatabase/ResultSet.h"

namespace {

const std::string& FilePath() {
    static const std::string path = [] {
        char dir[] = "/tmp/accel-chain-fuzz-XXXXXX";
        if (mkdtemp(dir) == nullptr)
            std::abort();
        return std::string(dir) + "/f_docids.dat";
    }();
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 8)
        return 0;
    int64_t offset = 0;
    for (int i = 0; i < 8; ++i)
        offset = static_cast<int64_t>((static_cast<uint64_t>(offset) << 8) | data[i]);
    FILE* out = std::fopen(FilePath().c_str(), "wb");
    if (out == nullptr)
        std::abort();
    std::fwrite(data + 8, 1, size - 8, out);
    std::fclose(out);

    I2::CKoFile file;
    if (file.Open(FilePath(), 0, 0).IsError())
        std::abort();
    I2::ResultSet ids;
    (void)I2::SearchAccelerator::FetchDocIds(file, offset, ids);
    I2::SearchAccelerator accel("f", I2::ACCEL_NUMERIC_IDS, 8, 0xFF);
    I2::ResultSet filter;
    filter.Add(5);
    bool found = false;
    (void)accel.ReturnOnFirstMatching(file, offset, filter, found);
    return 0;
}
