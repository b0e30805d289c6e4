/*
 * Tests the error value. A default or Success value is no error, with number 0 and text "success".
 * An error made through FXErrorUtil keeps its code, its formatted message and a list of call
 * sites. Copies share one detail record, so a location pushed through a copy is also seen through
 * the original.
 */
#include "platform/base/CKoError.h"

#include <gtest/gtest.h>

#include "platform/base/ErrorCodes.h"

namespace I2 {
namespace {

CKoError Fails() { return FXErrorUtil::ErrorErrNo(FX_LOC, ErrorCode::kInvalidArgument, "bad value %d", 7); }

CKoError Forwards() {
    CKoError err = Fails();
    // Push adds a second location to the one Fails recorded, so callers get two locations.
    if (err.IsError()) return err.Push(FX_LOC);
    return CKoError::Success();
}

TEST(CKoErrorTest, SuccessIsNotAnError) {
    EXPECT_FALSE(CKoError::Success().IsError());
    EXPECT_FALSE(CKoError().IsError());
    EXPECT_EQ(0, CKoError().GetErrNo());
    EXPECT_EQ("success", CKoError().AsString());
}

TEST(CKoErrorTest, ErrorKeepsNumberMessageAndLocationsThroughCopies) {
    CKoError err = Forwards();
    ASSERT_TRUE(err.IsError());
    EXPECT_LT(err.GetStatus(), 0);
    EXPECT_EQ(ErrorCode::kInvalidArgument, FXErrorUtil::GetErrNo(err));
    EXPECT_EQ("bad value 7", err.GetMessage());
    ASSERT_EQ(2u, err.GetLocations().size());
    EXPECT_NE(std::string::npos, err.AsString().find("bad value 7"));

    CKoError copy = err;  // shares the detail record
    copy.Push(FX_LOC, "while %s", "testing");
    // The count is three through err, not copy, because both values point at the same record.
    EXPECT_EQ(3u, err.GetLocations().size());
    EXPECT_NE(std::string::npos, err.AsString().find("while testing"));
}

TEST(CKoErrorTest, PushOnSuccessStaysSuccess) {
    CKoError ok;
    ok.Push(FX_LOC);
    EXPECT_FALSE(ok.IsError());
    EXPECT_TRUE(ok.GetLocations().empty());
}

}  // namespace
}  // namespace I2
