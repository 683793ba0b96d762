// Helpers for the XML and configuration tests: a logged context with the XML and configuration
// modules started, running test bodies under a guard, checking the recorded error, and capturing
// whatever reaches the process's stdout and stderr.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "base/cfg/cfg.h"
#include "base/core/assert.h"
#include "base/core/str.h"
#include "base/err/ctx.h"
#include "base/err/errh.h"
#include "base/xml/xml.h"
#include "tests/support/error_model.h"
#include "tests/support/temp_dir.h"

namespace qap::test {

inline LogModule guard_mod("qaptest", "doc", 1);

// A context whose log can be read back, with the document modules started.
class DocCtx : public LoggedCtx {
  public:
    DocCtx() {
        qap__xml_init();
        qap__cfg_init();
        qap__ctx_init();
    }
};

// Runs `body` under a guard, as a public entry point would; returns the guard's code.
template <class Body>
int guarded(qap_Ctx* ctx, Body&& body) {
    return guard(ctx, guard_mod, "test", static_cast<Body&&>(body));
}

// Parses `text` under a guard into `xml`.
inline int load(qap_Ctx* ctx, XmlPtr& xml, std::string_view text) {
    xml.reset();
    return guarded(ctx, [&] {
        StringPtr buffer = make_string(text);
        qap_xml_create(ctx, out(xml), buffer.get());
    });
}

inline void expect_error(qap_Ctx* ctx, int code, const char* module, const char* function,
                         const std::string& msg) {
    qap_Err* err = qap_ctx_err(ctx);
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(qap_err_code(err), code);
    EXPECT_STREQ(qap_err_library(err), "qapbase");
    EXPECT_STREQ(qap_err_module(err), module);
    EXPECT_STREQ(qap_err_function(err), function);
    EXPECT_EQ(qap_err_msg(err), msg);
    EXPECT_EQ(qap_err_severity(err), 2);
}

inline std::string saved(qap_Ctx* ctx, qap_Xml* xml) {
    StringPtr text;
    EXPECT_EQ(guarded(ctx, [&] { qap_xml_save(ctx, xml, out(text)); }), 0);
    return std::string(view(text.get()));
}

// Sends file descriptors 1 and 2 to a temporary file until finish(). The file is made in a folder
// of this test's own: the C library's tmpfile() picks its names from a sequence that processes
// share on Windows, and there two tests capturing at once were seen to get no file at all.
class CaptureStdio {
  public:
    CaptureStdio() : file_(std::fopen(dir_.file("captured").c_str(), "w+b")) {
        QAP_ASSERT(file_ != nullptr);
        std::fflush(stdout);
        std::fflush(stderr);
        saved_out_ = ::dup(1);
        saved_err_ = ::dup(2);
        ::dup2(::fileno(file_), 1);
        ::dup2(::fileno(file_), 2);
    }
    ~CaptureStdio() { finish(); }
    CaptureStdio(const CaptureStdio&) = delete;
    CaptureStdio& operator=(const CaptureStdio&) = delete;

    std::string finish() {
        if (file_ == nullptr) return text_;
        std::fflush(stdout);
        std::fflush(stderr);
        ::dup2(saved_out_, 1);
        ::dup2(saved_err_, 2);
        ::close(saved_out_);
        ::close(saved_err_);
        std::rewind(file_);
        char buf[4096];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, file_)) > 0;) text_.append(buf, n);
        std::fclose(file_);
        file_ = nullptr;
        return text_;
    }

  private:
    TempDir dir_;
    std::FILE* file_;
    int saved_out_ = -1;
    int saved_err_ = -1;
    std::string text_;
};

// The name of an element or attribute; "(none)" for an absent node.
inline std::string name_of(xmlNodePtr node) {
    return node ? reinterpret_cast<const char*>(node->name) : "(none)";
}

}  // namespace qap::test
