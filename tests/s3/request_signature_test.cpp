#include "integrations/s3/request_signature.h"

#include <gtest/gtest.h>

#include "integrations/s3/digests.h"
#include "integrations/s3/escaped_text.h"
#include "tests/support/running_program.h"
#include "tests/support/temp_directory.h"

namespace s3_test {
namespace {

using kelm::s3::AccessKeys;
using kelm::s3::escape;
using kelm::s3::formatSigningTime;
using kelm::s3::makeAuthorization;
using kelm::s3::QueryParameters;
using kelm::s3::sha256;
using kelm::s3::SignedParts;
using kelm::s3::toHex;

constexpr long long kExampleSeconds = 1369353600;
constexpr char kRegion[] = "us-east-1";

AccessKeys exampleKeys() {
    return {"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", ""};
}

SignedParts exampleRequest(std::string const& method, std::string const& path,
                           std::string const& body = "") {
    SignedParts request;
    request.method = method;
    request.escapedPath = path;
    request.payloadDigest = toHex(sha256(body));
    request.headers = {{"host", "examplebucket.s3.amazonaws.com"},
                       {"x-amz-date", formatSigningTime(kExampleSeconds)},
                       {"x-amz-content-sha256", request.payloadDigest}};
    return request;
}

std::string signatureOf(SignedParts const& request) {
    std::string const text = makeAuthorization(request, exampleKeys(), kRegion);
    return text.substr(text.find("Signature=") + 10);
}

TEST(RequestSignature, TimeIsUniversal) {
    EXPECT_EQ(formatSigningTime(kExampleSeconds), "20130524T000000Z");
    EXPECT_EQ(formatSigningTime(0), "19700101T000000Z");
}

// What the description of the method gives as examples.

TEST(RequestSignature, OfAPartOfAnObject) {
    SignedParts request = exampleRequest("GET", "/test.txt");
    request.headers["range"] = "bytes=0-9";
    EXPECT_EQ(makeAuthorization(request, exampleKeys(), kRegion),
              "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request,"
              "SignedHeaders=host;range;x-amz-content-sha256;x-amz-date,"
              "Signature=f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
}

TEST(RequestSignature, OfAnUpload) {
    SignedParts request =
        exampleRequest("PUT", "/" + escape("test$file.text", true), "Welcome to Amazon S3.");
    request.headers["date"] = "Fri, 24 May 2013 00:00:00 GMT";
    request.headers["x-amz-storage-class"] = "REDUCED_REDUNDANCY";
    EXPECT_EQ(signatureOf(request),
              "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd");
}

TEST(RequestSignature, OfAQueryWithoutValue) {
    SignedParts request = exampleRequest("GET", "/");
    request.query = {{"lifecycle", ""}};
    EXPECT_EQ(signatureOf(request),
              "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543");
}

TEST(RequestSignature, OfAList) {
    SignedParts request = exampleRequest("GET", "/");
    request.query = {{"prefix", "J"}, {"max-keys", "2"}};
    EXPECT_EQ(signatureOf(request),
              "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7");
}

TEST(RequestSignature, QueriesAreEscapedAndInOrder) {
    EXPECT_EQ(kelm::s3::toQueryText({{"b", "x y+/&"}, {"a", ""}, {"B", "\xc3\xa4"}}),
              "B=%C3%A4&a=&b=x%20y%2B%2F%26");
}

/// The method once more, in another language and by another hand.
constexpr char kOtherSigner[] = R"(
import hashlib, hmac, sys, urllib.parse
method, path, query, headers, payload, key, secret, region = sys.argv[1:]
headers = sorted(line.split(":", 1) for line in headers.split("\n"))
date = dict(headers)["x-amz-date"]
quote = lambda text: urllib.parse.quote(text, safe="-._~")
pairs = sorted((quote(n), quote(v)) for n, v in (p.split("=", 1) for p in query.split("\n") if p))
names = ";".join(n for n, v in headers)
request = "\n".join([method, path, "&".join(n + "=" + v for n, v in pairs),
                     "".join(n + ":" + v.strip() + "\n" for n, v in headers), names, payload])
scope = "/".join([date[:8], region, "s3", "aws4_request"])
text = "\n".join(["AWS4-HMAC-SHA256", date, scope, hashlib.sha256(request.encode()).hexdigest()])
signer = ("AWS4" + secret).encode()
for part in (date[:8], region, "s3", "aws4_request"):
    signer = hmac.new(signer, part.encode(), hashlib.sha256).digest()
signature = hmac.new(signer, text.encode(), hashlib.sha256).hexdigest()
print(f"AWS4-HMAC-SHA256 Credential={key}/{scope},SignedHeaders={names},Signature={signature}")
)";

TEST(RequestSignature, IsThatOfAnotherHand) {
    SignedParts request =
        exampleRequest("PUT", "/disks/" + escape("a b/\xc3\xa4~%+$.vmdk", true), "body");
    request.query = {{"uploadId", "x/y+z=="}, {"partNumber", "12"}};
    request.headers["x-amz-security-token"] = "token/with+signs==";
    request.headers["content-md5"] = "CY9rzUYh03PK3k6DJie09g==";
    std::string headers;
    for (auto const& [name, value] : request.headers)
        headers += (headers.empty() ? "" : "\n") + name + ":" + value;
    test_support::TempDirectory const folder;
    test_support::RunningProgram signer(
        folder.path(), {"python3", "-c", kOtherSigner, "PUT", request.escapedPath,
                        "uploadId=x/y+z==\npartNumber=12", headers, request.payloadDigest, "THEKEY",
                        "the/secret+", "eu-west-1"});
    test_support::Outcome const outcome = signer.finish();
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(makeAuthorization(request, {"THEKEY", "the/secret+", ""}, "eu-west-1") + "\n",
              outcome.out);
}

} // namespace
} // namespace s3_test
