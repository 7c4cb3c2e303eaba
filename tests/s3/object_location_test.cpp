#include "integrations/s3/object_location.h"

#include <gtest/gtest.h>

#include "tests/support/expect_error.h"

namespace s3_test {
namespace {

using kelm::s3::locate;
using kelm::s3::ObjectLocation;

TEST(ObjectLocationOf, ABucketHasAKeyOfBytes) {
    ObjectLocation const location = locate(yx::CURI("S3://Disks/a%20b//c/../%C3%A4%ff.vmdk"));
    EXPECT_TRUE(location.isInBucket);
    EXPECT_EQ(location.bucket, "disks");
    EXPECT_EQ(location.key, "a b/\xc3\xa4\xff.vmdk");
    EXPECT_FALSE(location.endsInSeparator);
    EXPECT_EQ(locate(yx::CURI("s3://disks")).key, "");
    EXPECT_TRUE(locate(yx::CURI("s3://disks/a/")).endsInSeparator);
}

TEST(ObjectLocationOf, NothingLeadsOutOfABucket) {
    EXPECT_EQ(locate(yx::CURI("s3://disks/../../other/a")).key, "other/a");
    EXPECT_EQ(locate(yx::CURI("s3://disks/%2e%2e/a")).key, "a");
}

TEST(ObjectLocationOf, AWebServerHasAPath) {
    ObjectLocation const location = locate(yx::CURI("https://Host.Example:8443/a%20b/c+d"));
    EXPECT_FALSE(location.isInBucket);
    EXPECT_EQ(location.host, "host.example:8443");
    EXPECT_EQ(location.escapedPath, "/a%20b/c+d");
    EXPECT_EQ(locate(yx::CURI("https://[::1]/a")).host, "[::1]");
}

TEST(ObjectLocationOf, WhatIsNoObjectIsRefused) {
    for (char const* const bad :
         {"file:///a", "s3:/a", "s3:///a", "http://host/a", "s3://user@disks/a", "s3://disks:80/a",
          "s3://disks/a?x", "s3://disks/a#x", "s3://disks/a%00", "s3://disks/a%2Fb",
          "s3://di%0d%0asks/a", "https://ho%20st/a", "https://user:pass@host/a", "a/b"}) {
        yx::CURI const uri((yx::String(bad)));
        EXPECT_TRUE(test_support::throwsIOError(
            yx::CIOError::NotSupported, "The URI does not name an object of a server.",
            {{"uri", uri.toString(true).toStdString()}}, [&] { locate(uri); }))
            << bad;
    }
}

} // namespace
} // namespace s3_test
