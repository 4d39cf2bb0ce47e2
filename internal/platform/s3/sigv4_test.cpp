// Signature Version 4 against the worked examples of AWS's documentation.
#include "internal/platform/s3/sigv4.h"

#include <gtest/gtest.h>

namespace hollowmark::platform::s3 {
namespace {

constexpr char kEmptySha[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

TEST(SigV4, SigningKeyOfTheDocumentedExample) {
  EXPECT_EQ(Hex(SigningKey("wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "20120215", "us-east-1", "iam")),
            "f4780e2d9f65fa895f9c67b32ce1baf0b0d8a43505a000a1a9e090d414db404d");
}

// The GET Object example of S3's header-signing documentation.
TEST(SigV4, GetObjectExample) {
  SignedRequest req{.method = "GET",
                    .uri = "/test.txt",
                    .headers = {{"Host", "examplebucket.s3.amazonaws.com"},
                                {"Range", "bytes=0-9"},
                                {"x-amz-content-sha256", kEmptySha},
                                {"x-amz-date", "20130524T000000Z"}},
                    .payload_hash = kEmptySha};
  std::string canonical = CanonicalRequest(req);
  EXPECT_EQ(canonical,
            "GET\n/test.txt\n\nhost:examplebucket.s3.amazonaws.com\nrange:bytes=0-9\n"
            "x-amz-content-sha256:" + std::string(kEmptySha) + "\nx-amz-date:20130524T000000Z\n\n"
            "host;range;x-amz-content-sha256;x-amz-date\n" + kEmptySha);
  EXPECT_EQ(Sha256Hex(canonical), "7344ae5b7ee6c3e7e6b0fe0640412a37625d1fbfff95c48bbb2dc43964946972");
  EXPECT_EQ(Authorization(req, "AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", "us-east-1", "s3",
                          "20130524T000000Z"),
            "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, "
            "SignedHeaders=host;range;x-amz-content-sha256;x-amz-date, "
            "Signature=f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
}

// The PUT Object example: a body, a header with spaces to fold, a key with "$".
TEST(SigV4, PutObjectExample) {
  std::string body = "Welcome to Amazon S3.";
  std::string sha = Sha256Hex(body);
  EXPECT_EQ(sha, "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072");
  SignedRequest req{.method = "PUT",
                    .uri = "/" + UriEncode("test$file.text", false),
                    .headers = {{"Host", "examplebucket.s3.amazonaws.com"},
                                {"Date", "Fri, 24 May 2013 00:00:00 GMT"},
                                {"x-amz-date", "20130524T000000Z"},
                                {"x-amz-storage-class", "REDUCED_REDUNDANCY"},
                                {"x-amz-content-sha256", sha}},
                    .payload_hash = sha};
  EXPECT_EQ(req.uri, "/test%24file.text");
  EXPECT_EQ(Sha256Hex(CanonicalRequest(req)), "9e0e90d9c76de8fa5b200d8c849cd5b8dc7a3be3951ddb7f6a76b4158342019d");
  EXPECT_EQ(Hex(HmacSha256(SigningKey("wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", "20130524", "us-east-1", "s3"),
                           StringToSign("20130524T000000Z", "20130524/us-east-1/s3/aws4_request",
                                        CanonicalRequest(req)))),
            "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd");
}

TEST(SigV4, HeaderValuesTrimmedAndFolded) {
  SignedRequest req{.method = "GET", .uri = "/", .headers = {{"X-A", "  a   b  c "}}, .payload_hash = kEmptySha};
  EXPECT_NE(CanonicalRequest(req).find("\nx-a:a b c\n"), std::string::npos);
}

TEST(SigV4, UriEncode) {
  EXPECT_EQ(UriEncode("a b/ц~._-Z9", false), "a%20b%2F%D1%86~._-Z9");
  EXPECT_EQ(UriEncode("a b/c", true), "a%20b/c");
}

}  // namespace
}  // namespace hollowmark::platform::s3
