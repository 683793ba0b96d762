// The keystore library's error conversion and its keystore file helpers (without start-up: the
// default directory is then empty, and the configuration supplies the rest).
#include "keystore/lib.h"

#include <gtest/gtest.h>

#include <string>

#include "base/cfg/cfg.h"
#include "base/core/constants.h"
#include "base/core/str.h"
#include "base/err/ctx.h"
#include "base/err/err.h"
#include "base/err/errdef.h"
#include "base/xml/xml.h"
#include "tests/support/error_model.h"
#include "tests/support/raised.h"
#include "tests/support/temp_dir.h"

namespace {

using qap::test::head_error;
using qap::test::RecordedError;

struct ConversionCase {
    int raised;
    int converted;
    bool recorded;
};

TEST(LyxErrorConversion, MapsForeignCodesAndRecordsTheConversion) {
    qap::test::start_error_model();
    const ConversionCase cases[] = {
        {0, 0, false},
        {12000, 12000, false},
        {12013, 12013, false},
        {12200, 12200, false},
        {QAP_ERR_NET_TIMEOUT, QAP_LYX_ERR_NETTIMEOUT, true},
        {QAP_ERR_NET_SOAP, QAP_LYX_ERR_NETRECEIVER, true},
        {QAP_ERR_NET, QAP_LYX_ERR_NETCOMMS, true},
        {QAP_ERR_CRYPTO, QAP_LYX_ERR_GENERAL, true},
        {11999, QAP_LYX_ERR_GENERAL, true},
        {12201, QAP_LYX_ERR_GENERAL, true},
        {-1, QAP_LYX_ERR_GENERAL, true},
        {4001, QAP_LYX_ERR_GENERAL, true},
    };
    for (const ConversionCase& c : cases) {
        SCOPED_TRACE(c.raised);
        qap::CtxPtr ctx;
        qap_ctx_create(qap::out(ctx));
        // The cause, as a raise below the library would have left it.
        qap_ctx_err_new(ctx.get(), "qapbase", "crypto", "cause", 7, c.raised, 2, nullptr, "why");
        qap_Err* cause = qap_ctx_err(ctx.get());

        EXPECT_EQ(qap__lyxlib_process_errcode(ctx.get(), c.raised, "cr", "qap_cr_sign", 42),
                  c.converted);

        qap_Err* head = qap_ctx_err(ctx.get());
        if (!c.recorded) {
            EXPECT_EQ(head, cause);
            continue;
        }
        EXPECT_EQ(head_error(ctx.get()),
                  (RecordedError{c.converted, "qaplyx.cr.qap_cr_sign", "", 2}));
        EXPECT_EQ(qap_err_line(head), 42);
        EXPECT_EQ(qap_err_inner(head), cause);
    }
}

// A context whose attached configuration names a keystore directory and file.
class KeystoreFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        qap::test::start_error_model();
        qap__xml_init();
        qap__cfg_init();
        qap_ctx_create(qap::out(ctx));
    }

    void configure(const std::string& keystore_items) {
        const std::string text = std::string("<QapConfigurations xmlns=\"") +
                                 qap::constants::config_namespace +
                                 "\"><QapCfg id=\"prod\"><Lyx><Keystore>" + keystore_items +
                                 "</Keystore></Lyx></QapCfg></QapConfigurations>";
        ASSERT_EQ(qap_cfgm_create(ctx.get(), qap::out(mgr), text.c_str(), "prod"), 0);
    }

    std::string load(const char* dirname, const char* file, int expected_rc) {
        qap::StringPtr text;
        EXPECT_EQ(qap_lyx_loadks(ctx.get(), qap::out(text), dirname, file), expected_rc);
        if (expected_rc != 0) {
            EXPECT_FALSE(text);
            return "";
        }
        EXPECT_EQ(qap_str_iscstr(text.get()), 1);
        return std::string(qap::view(text.get()));
    }

    qap::test::TempDir dir;
    qap::CfgMgrPtr mgr;
    qap::CtxPtr ctx;
};

TEST_F(KeystoreFiles, SaveAndLoadThroughTheGivenPath) {
    const std::string text = "<credentialStore>\xC3\xA9&amp;</credentialStore>\n";
    ASSERT_EQ(qap_lyx_saveks(ctx.get(), text.c_str(), dir.text().c_str(), "ks.xml"), 0);
    EXPECT_EQ(qap::test::read_file(dir.file("ks.xml")), text);
    EXPECT_EQ(load(dir.text().c_str(), "ks.xml", 0), text);
    EXPECT_EQ(qap_ctx_err(ctx.get()), nullptr);
}

TEST_F(KeystoreFiles, AbsentOrEmptyPartsComeFromTheConfiguration) {
    configure("<Dir value=\"" + dir.text() + "\"/><File value=\"conf.xml\"/>");
    qap::test::write_file(dir.file("conf.xml"), "configured");
    qap::test::write_file(dir.file("other.xml"), "given file");
    EXPECT_EQ(load(nullptr, nullptr, 0), "configured");
    EXPECT_EQ(load("", "", 0), "configured");
    EXPECT_EQ(load(nullptr, "other.xml", 0), "given file");

    ASSERT_EQ(qap_lyx_saveks(ctx.get(), "saved", "", nullptr), 0);
    EXPECT_EQ(qap::test::read_file(dir.file("conf.xml")), "saved");
}

TEST_F(KeystoreFiles, FileNameDefaultsToKeystoreXml) {
    configure("<Dir value=\"" + dir.text() + "\"/>");
    qap::test::write_file(dir.file("keystore.xml"), "default file");
    EXPECT_EQ(load(nullptr, nullptr, 0), "default file");
    EXPECT_STREQ(qap_lyx_default_ksfile(), "keystore.xml");
}

struct FileFailure {
    const char* what;
    const char* file;
    int code;
};

TEST_F(KeystoreFiles, FailuresAreRecordedNotRaised) {
    qap::test::write_file(dir.file("empty.xml"), "");
    const FileFailure loads[] = {
        {"missing file", "missing.xml", QAP_ERR_FILEOPEN},
        {"empty file", "empty.xml", QAP_ERR_FILESTAT},
        {"a folder", ".", QAP_ERR_FILEOPEN},
    };
    for (const FileFailure& f : loads) {
        SCOPED_TRACE(f.what);
        const std::string path = dir.text() + "/" + f.file;
        load(dir.text().c_str(), f.file, f.code);
        EXPECT_EQ(head_error(ctx.get()),
                  (RecordedError{f.code, "qaplyx.lib.qap_lyx_loadks",
                                 "Failed to load keystore file '" + path + "'", 2}));
    }

    const std::string missing_dir = dir.file("no/such");
    EXPECT_EQ(qap_lyx_saveks(ctx.get(), "x", missing_dir.c_str(), "ks.xml"), QAP_ERR_FILEOPEN);
    EXPECT_EQ(head_error(ctx.get()),
              (RecordedError{QAP_ERR_FILEOPEN, "qaplyx.lib.qap_lyx_saveks",
                             "Failed to save keystore file '" + missing_dir + "/ks.xml'", 2}));
}

TEST_F(KeystoreFiles, AnAbsoluteFileNameIsNotJoined) {
    // A name the joining helper takes for absolute stands alone (and here names nothing).
    load(dir.text().c_str(), "//no-such-host/ks.xml", QAP_ERR_FILEOPEN);
    EXPECT_EQ(head_error(ctx.get()).msg, "Failed to load keystore file '//no-such-host/ks.xml'");
}

}  // namespace
