#include "http_authenticator.h"

#include <gtest/gtest.h>

#include <string>

namespace zarncam {
namespace {

using Result = HttpAuthenticator::Result;

std::string Param(const std::string& challenge, const std::string& name) {
    const std::size_t start = challenge.find(name + "=\"");
    if (start == std::string::npos) return {};
    const std::size_t from = start + name.size() + 2;
    return challenge.substr(from, challenge.find('"', from) - from);
}

HttpRequest DigestRequest(const std::string& nonce, const std::string& password) {
    const std::string uri = "/cgi-bin/CapabilityConfig.cgi?x=1";
    const std::string ha1 = HttpAuthenticator::Md5Hex("admin:cam:" + password);
    const std::string ha2 = HttpAuthenticator::Md5Hex("GET:" + uri);
    const std::string response =
        HttpAuthenticator::Md5Hex(ha1 + ":" + nonce + ":00000001:c0ffee:auth:" + ha2);
    HttpRequest request;
    request.method = "GET";
    request.target = uri;
    request.headers.emplace_back("authorization",
                                 "Digest username=\"admin\", realm=\"cam\", nonce=\"" + nonce +
                                     "\", uri=\"" + uri +
                                     "\", qop=auth, nc=00000001, cnonce=\"c0ffee\", "
                                     "response=\"" +
                                     response + "\", algorithm=MD5");
    return request;
}

TEST(HttpAuthenticatorTest, Md5AndBase64MatchKnownVectors) {
    EXPECT_EQ(HttpAuthenticator::Md5Hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(HttpAuthenticator::Base64Encode("admin:s3:cret"), "YWRtaW46czM6Y3JldA==");
    std::string decoded;
    ASSERT_TRUE(HttpAuthenticator::Base64Decode("YWRtaW46czM6Y3JldA==", decoded));
    EXPECT_EQ(decoded, "admin:s3:cret");
    EXPECT_FALSE(HttpAuthenticator::Base64Decode("abc", decoded));
    EXPECT_FALSE(HttpAuthenticator::Base64Decode("", decoded));
}

TEST(HttpAuthenticatorTest, BasicSplitsAtTheFirstColonOnly) {
    HttpAuthenticator auth;
    HttpRequest request;
    request.headers.emplace_back("authorization", "Basic YWRtaW46czM6Y3JldA==");
    EXPECT_EQ(auth.Check(request, "admin", "s3:cret", "cam", {AuthScheme::kBasic}),
              Result::kAccepted);
    EXPECT_EQ(auth.Check(request, "admin", "s3", "cam", {AuthScheme::kBasic}), Result::kRejected);
    EXPECT_EQ(auth.Check(request, "admin", "s3:cret", "cam", {AuthScheme::kDigest}),
              Result::kRejected);
    request.headers[0].second = "Basic !!!!";
    EXPECT_EQ(auth.Check(request, "admin", "s3:cret", "cam", {AuthScheme::kBasic}),
              Result::kRejected);
}

TEST(HttpAuthenticatorTest, DigestAcceptsIssuedNoncesAndReportsExpiredOnesAsStale) {
    HttpAuthenticator auth(1);  // remembers one nonce only
    const std::vector<AuthScheme> digest{AuthScheme::kDigest};
    const auto first = auth.Challenges("cam", digest);
    ASSERT_EQ(first.size(), 1u);
    const std::string oldNonce = Param(first[0], "nonce");
    const std::string newNonce = Param(auth.Challenges("cam", digest)[0], "nonce");
    ASSERT_FALSE(oldNonce.empty());
    ASSERT_NE(oldNonce, newNonce);

    EXPECT_EQ(auth.Check(DigestRequest(newNonce, "pw"), "admin", "pw", "cam", digest),
              Result::kAccepted);
    EXPECT_EQ(auth.Check(DigestRequest(oldNonce, "pw"), "admin", "pw", "cam", digest),
              Result::kStale);
    EXPECT_EQ(auth.Check(DigestRequest(newNonce, "bad"), "admin", "pw", "cam", digest),
              Result::kRejected);
    EXPECT_EQ(auth.Check(DigestRequest(newNonce, "pw"), "admin", "pw", "other", digest),
              Result::kRejected);

    HttpRequest otherUri = DigestRequest(newNonce, "pw");
    otherUri.target = "/cgi-bin/CapabilityConfig.cgi";
    EXPECT_EQ(auth.Check(otherUri, "admin", "pw", "cam", digest), Result::kRejected);

    const auto stale = auth.Challenges("cam", {AuthScheme::kBasic, AuthScheme::kDigest}, true);
    ASSERT_EQ(stale.size(), 2u);
    EXPECT_EQ(stale[0], "Basic realm=\"cam\"");
    EXPECT_NE(stale[1].find("stale=true"), std::string::npos);
    EXPECT_NE(stale[1].find("qop=\"auth\""), std::string::npos);
}

}  // namespace
}  // namespace zarncam
