// Signing: the S/MIME headers, the CMS signature checked by OpenSSL against the test root, and the
// errors of the parameters, the alias and the password.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tests/host/host_session.h"

namespace qap::test {
namespace {

const std::string headers =
    "\r\nContent-Type: application/pkcs7-mime; smime-type=enveloped-data; name=smime.p7m\r\n"
    "Content-Transfer-Encoding: base64\r\n"
    "Content-Disposition: attachment; filename=smime.p7m\r\n\r\n";

class HostSigning : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        session_ = new HostSession;
        session_->start();
        device_ = enrol(*session_);
    }
    static void TearDownTestSuite() {
        session_->expect_clean_exit();
        delete session_;
    }

    static std::string sign(const std::string& params) {
        return session_->call("signData", "10", params);
    }

    static HostSession* session_;
    static Enrolment device_;
};

HostSession* HostSigning::session_ = nullptr;
Enrolment HostSigning::device_;

TEST_F(HostSigning, SignatureVerifiesAgainstTheTestRootWithOrWithoutHeaders) {
    const struct {
        const char* headers_param;  // the doNotInsertHeaders member, "" for none
        bool with_headers;
    } cases[] = {
        {"", true},
        {R"(,"doNotInsertHeaders":"")", true},
        {R"(,"doNotInsertHeaders":"false")", false},
        {R"(,"doNotInsertHeaders":"1")", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.headers_param);
        const std::string result = reply_field(
            sign(R"({"data":"Invoice 42: AUD 1,234.50 \u00e9","alias":")" + device_.alias +
                 R"(","password":"Correct-Horse-7")" + c.headers_param + "}"),
            "result");
        std::string b64 = result;
        if (c.with_headers) {
            ASSERT_EQ(result.substr(0, headers.size()), headers);
            b64 = result.substr(headers.size());
        }
        ASSERT_EQ(b64.find_first_not_of(
                      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
                  std::string::npos);
        // The signed bytes are those of the text as it arrived, UTF-8 for escaped characters.
        EXPECT_EQ(verified_content(b64),
                  std::optional<std::string>("Invoice 42: AUD 1,234.50 \xC3\xA9"));
    }
}

TEST_F(HostSigning, ParameterAliasAndPasswordErrors) {
    const std::string alias = R"("alias":")" + device_.alias + R"(")";
    const struct {
        std::string params;
        std::string reply;
    } cases[] = {
        {R"({"alias":"a","password":"p"})", R"({"errorCode":4000,"errorMessage":"data"})"},
        {R"({"data":"d","password":"p"})", R"({"errorCode":4000,"errorMessage":"alias"})"},
        {R"({"data":"d","alias":"a"})", R"({"errorCode":4000,"errorMessage":"password"})"},
        {R"({"data":1,"alias":"a","password":"p"})", R"({"errorCode":4000,"errorMessage":"data"})"},
        {R"({"data":"","alias":"a","password":"p"})",
         R"({"errorCode":4000,"errorMessage":"data"})"},
        {R"({"data":"d","alias":"","password":"p"})",
         R"({"errorCode":4000,"errorMessage":"alias"})"},
        {R"({"data":"d","alias":"a","password":""})", R"({"errorCode":4000,"errorMessage":"pwd"})"},
        // Checked before the keystore is read: a missing keystore file makes no difference.
        {R"({"keystoreFilePath":"/nowhere/ks.xml","data":"","alias":"a","password":"p"})",
         R"({"errorCode":4000,"errorMessage":"data"})"},
        {R"({"data":"d","alias":"krnd:51824753556_till-01","password":"p"})",
         R"({"errorCode":4404,"errorMessage":"krnd:51824753556_till-01"})"},
        {R"({"data":"d",)" + alias + R"(,"password":"Wrong-Horse-7"})",
         R"({"errorCode":4400,"errorMessage":")" + device_.alias + R"("})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.params);
        EXPECT_EQ(without_detail(sign(c.params)), c.reply);
    }
}

}  // namespace
}  // namespace qap::test
