#pragma once
// The properties files: the database-properties message in the database
// directory and the view-properties message in each view directory.
//
// A missing file reads as error ENOENT ("no properties yet"); a damaged one
// as error 22, an unreadable one as the system's error number. Writes replace
// the file whole (see CheckedFile.h).
#include <string>

#include "platform/base/CKoError.h"
#include "platform/msg/Indexing.pb.h"

namespace I2::Utils {

extern const char* const DB_PROPS_FILE_NAME;       // "DbProps.dat"
extern const char* const DB_VIEW_PROPS_FILE_NAME;  // "DbViewProps.dat"

CKoError DumpDbPropsToDisk(const std::string& databaseDirectory, const Indexing::DbProps& props);
CKoError ReadDbPropsFromDisk(const std::string& databaseDirectory, Indexing::DbProps& props);

CKoError DumpDbViewPropsToDisk(const std::string& viewDirectory, const Indexing::DbViewProps& props);
CKoError ReadDbViewPropsFromDisk(const std::string& viewDirectory, Indexing::DbViewProps& props);

}  // namespace I2::Utils
