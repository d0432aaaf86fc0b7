/*
 * Checks that opener_failure_reason turns an opener's captured output into one line. It picks the
 * last non-blank line that is not a warning, with surrounding spaces and CR removed. When every
 * line is a warning it picks the last warning, and when there are only blanks it returns an empty
 * string.
 */
#include <gtest/gtest.h>

#include "desktop/shell/opener_text.hpp"

namespace qf::shell {
namespace {

TEST(OpenerFailureReason, TheLastLineThatIsNotAWarning) {
    struct Case {
        const char* what;
        const char* text;
        const char* reason;
    };
    // Each case pairs a label, the captured text and the expected reason. The second case shows
    // that warnings and blank lines after the cause do not displace it.
    const Case cases[] = {
        {"no file manager: the tools xdg-open tried complain first",
         "Warning: unknown mime-type for \"/srv/dl\" -- using \"application/octet-stream\"\n"
         "Error: no \"view\" mailcap rules found for type \"application/octet-stream\"\n"
         "/usr/bin/xdg-open: 882: www-browser: not found\n"
         "xdg-open: no method available for opening 'file:///srv/dl'\n",
         "xdg-open: no method available for opening 'file:///srv/dl'"},
        {"warnings after the cause, blank lines, CR LF",
         "\r\n  gio: file:///x: Operation not supported  \r\n\n"
         "(gio:4711): GLib-GIO-WARNING **: 12:00:00.000: no session bus\r\n"
         "run-mailcap: warning: no handler\n\n",
         "gio: file:///x: Operation not supported"},
        {"a warning word inside the message is no warning",
         "Warning: first\nxdg-open: no method available for opening 'file:///tmp/warning: notes'",
         "xdg-open: no method available for opening 'file:///tmp/warning: notes'"},
        {"only warnings: the last of them", "Warning: one\nWARNING: two\n", "WARNING: two"},
        {"no line ending at the end", "first\nsecond", "second"},
        {"nothing said", "", ""},
        {"only blanks", " \n\t\n", ""},
    };
    // The label is streamed into the failure message so a failing row can be told apart.
    for (const Case& c : cases) EXPECT_EQ(opener_failure_reason(c.text), c.reason) << c.what;
}

}  // namespace
}  // namespace qf::shell
