// `qaplyxbe --diagnose` on Windows, which checks nothing there yet: it says so on its error stream
// and exits with 1, and writes nothing to its standard output that a support tool could take for
// a report.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/host_driver.h"
#include "tests/support/temp_dir.h"

namespace qap::test {
namespace {

TEST(HostDiagnoseWindows, SaysItIsNotSupportedYet) {
    const std::vector<std::vector<std::string>> commands = {{"--diagnose"},
                                                            {"--diagnose", "--json"}};
    for (const auto& args : commands) {
        SCOPED_TRACE(args.back());
        TempDir dir;
        HostProcess host(QAP_HOST_BINARY,
                         {.args = args, .cwd = dir.path(), .env = {{"APPDATA", dir.text()}}});
        const HostProcess::End end = host.finish();
        EXPECT_EQ(end.exit_status, 1);
        EXPECT_EQ(end.trailing, "");
        EXPECT_NE(host.error_text().find("--diagnose: not supported on this platform yet"),
                  std::string::npos)
            << host.error_text();
    }
}

}  // namespace
}  // namespace qap::test
