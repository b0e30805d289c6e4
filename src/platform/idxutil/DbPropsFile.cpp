// Each properties file is a checked file (CheckedFile.cpp) whose payload is
// the message's binary form: kind "I2DBPROP" for the database properties,
// "I2VWPROP" for a view's.
#include "platform/idxutil/DbPropsFile.h"

#include "platform/idxutil/CheckedFile.h"
#include "platform/msg/XRMessageBase.h"

namespace I2::Utils {

const char* const DB_PROPS_FILE_NAME = "DbProps.dat";
const char* const DB_VIEW_PROPS_FILE_NAME = "DbViewProps.dat";

namespace {

// Far above any real properties message; bounds what a damaged length can make us read.
constexpr uint64_t kMaxPropsBytes = 64ULL << 20;

CKoError Dump(const std::string& directory, const char* name, const char* kind, const XRMessageBase& props) {
    BinaryBuffer buffer;
    CKoError err = SerializeBinary(props, buffer);
    if (err.IsError()) return err.Push(FX_LOC);
    err = WriteCheckedFile(directory + "/" + name, kind, buffer.OwnedBytes());
    return err.Push(FX_LOC);
}

CKoError Read(const std::string& directory, const char* name, const char* kind, XRMessageBase& props) {
    props.Clear();
    std::string payload;
    CKoError err = ReadCheckedFile(directory + "/" + name, kind, kMaxPropsBytes, payload);
    if (err.IsError()) return err.Push(FX_LOC);
    err = UnserializeBinary(props, payload.data(), payload.size());
    return err.Push(FX_LOC);
}

}  // namespace

CKoError DumpDbPropsToDisk(const std::string& databaseDirectory, const Indexing::DbProps& props) {
    return Dump(databaseDirectory, DB_PROPS_FILE_NAME, "I2DBPROP", props);
}

CKoError ReadDbPropsFromDisk(const std::string& databaseDirectory, Indexing::DbProps& props) {
    return Read(databaseDirectory, DB_PROPS_FILE_NAME, "I2DBPROP", props);
}

CKoError DumpDbViewPropsToDisk(const std::string& viewDirectory, const Indexing::DbViewProps& props) {
    return Dump(viewDirectory, DB_VIEW_PROPS_FILE_NAME, "I2VWPROP", props);
}

CKoError ReadDbViewPropsFromDisk(const std::string& viewDirectory, Indexing::DbViewProps& props) {
    return Read(viewDirectory, DB_VIEW_PROPS_FILE_NAME, "I2VWPROP", props);
}

}  // namespace I2::Utils
