// Id-list files of arbitrary bytes: every input must end in success or an
// error, never in a crash, a hang or an allocation beyond the file's size.
// Input: the whole file.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "CTreeDatabase/Accelerator/FsSearchAcceleratorsIdList.h"
#include "CTreeDatabase/ResultSet.h"
#include "platform/base/ErrorCodes.h"

namespace {

const std::string& FilePath() {
    static const std::string path = [] {
        char dir[] = "/tmp/idlist-fuzz-XXXXXX";
        if (mkdtemp(dir) == nullptr)
            std::abort();
        return std::string(dir) + "/list.dat";
    }();
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FILE* out = std::fopen(FilePath().c_str(), "wb");
    if (out == nullptr)
        std::abort();
    std::fwrite(data, 1, size, out);
    std::fclose(out);

    I2::DocIdListFile list;
    I2::ResultSet ids;
    const I2::CKoError err = list.Fetch(FilePath(), 0, 0, ids);
    // Damage is an invalid argument; nothing else may come out of a file that opens.
    if (err.IsError() && err.GetErrNo() != I2::ErrorCode::kInvalidArgument)
        std::abort();
    return 0;
}
