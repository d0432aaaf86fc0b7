/*
 * Tests the page's Content-Security-Policy text and its insertion into HTML together with the
 * hashes of the scripts the page loads. It also tests asset lookup by request path, MIME types by
 * extension, and decoding of the embedded fixture assets. The decoded assets are compared with the
 * fixture sources on disk, with the same policy applied to the HTML.
 */
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "desktop/shell/page.hpp"
#include "tests/core/app_support.hpp"

namespace qf::generated {
// Declared here without a header, so its definition must be linked into the test. It supplies the
// fixture page's asset table.
std::span<const qf::shell::Asset> fixture_page_assets();
}

namespace qf::shell {
namespace {

TEST(Policy, TheNineDirectivesWithTheScriptHashes) {
    EXPECT_EQ(content_security_policy({}),
              "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
              "font-src 'self' data:; connect-src 'self'; object-src 'none'; base-uri 'none'; form-action 'none'");
    const std::string hashes[] = {"'sha256-a'", "'sha256-b'"};
    // Hashes follow 'self' in the order they are given.
    EXPECT_NE(content_security_policy(hashes).find("script-src 'self' 'sha256-a' 'sha256-b'; style-src"),
              std::string::npos);
    // echo -n abc | openssl dgst -sha256 -binary | base64
    EXPECT_EQ(sha256_hash_source("abc"), "'sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0='");
}

TEST(Policy, WrittenIntoTheHtmlAfterMetaCharset) {
    const ScriptBody scripts[] = {{"assets/a.js", "abc"}};
    // The src "/assets/a.js" matches the ScriptBody path "assets/a.js", which has no leading
    // slash. The charset meta is found even when written in upper case.
    auto html = page_html_with_policy(
        "<html><head><META charset=\"utf-8\"><script type=module src=\"/assets/a.js\"></script></head></html>",
        scripts);
    ASSERT_TRUE(html) << html.error();
    EXPECT_EQ(*html,
              "<html><head><META charset=\"utf-8\"><meta http-equiv=\"Content-Security-Policy\" content=\"" +
                  content_security_policy(std::vector<std::string>{sha256_hash_source("abc")}) +
                  "\"><script type=module src=\"/assets/a.js\"></script></head></html>");

    struct Bad {
        const char* name;
        const char* html;
    };
    // Each input is refused for one reason: an inline script, an empty src, a src with no matching
    // ScriptBody, or no charset meta to place the policy after.
    const Bad bad[] = {
        {"inline script", "<meta charset=utf-8><script>alert(1)</script>"},
        {"inline module", "<meta charset=utf-8><SCRIPT type=module>x()</SCRIPT>"},
        {"empty src", "<meta charset=utf-8><script src=\"\"></script>"},
        {"unknown script", "<meta charset=utf-8><script src=/assets/other.js></script>"},
        {"no charset", "<head><meta name=viewport content=x><script src=/assets/a.js></script>"},
    };
    for (const auto& b : bad) EXPECT_FALSE(page_html_with_policy(b.html, scripts)) << b.name;
    // Other elements whose names begin like "script" are no scripts.
    EXPECT_TRUE(page_html_with_policy("<meta charset=utf-8><scripts></scripts><noscript>x</noscript>", scripts));
}

TEST(Assets, LookupFallsBackToTheHtml) {
    // A one-byte placeholder body; lookup reads only the paths, and nothing here is decoded.
    static const unsigned char none[] = {0};
    const Asset table[] = {
        {"index.html", "text/html", none, 1, 1},
        {"assets/app.js", "text/javascript", none, 1, 1},
        {"about.html", "text/html", none, 1, 1},
        {"docs/index.html", "text/html", none, 1, 1},
    };
    struct Case {
        const char* request;
        const char* found;
    };
    // "/" and "" give index.html. "/about" finds about.html and "/docs" finds docs/index.html. An
    // unknown path, a doubled slash or a different letter case falls back to index.html, so
    // matching is case-sensitive.
    const Case cases[] = {
        {"/", "index.html"},           {"", "index.html"},           {"/index.html", "index.html"},
        {"/assets/app.js", "assets/app.js"}, {"/about", "about.html"}, {"/docs", "docs/index.html"},
        {"/settings", "index.html"},   {"//assets/app.js", "index.html"}, {"/assets/APP.js", "index.html"},
    };
    for (const auto& c : cases) {
        const Asset* a = find_asset(table, c.request);
        ASSERT_NE(a, nullptr) << c.request;
        EXPECT_EQ(a->path, c.found) << c.request;
    }
    // With no index.html entry there is no fallback, and an unknown path gives nullptr.
    EXPECT_EQ(find_asset(std::span(table).subspan(1), "/x"), nullptr);
}

TEST(Assets, MimeTypesByExtension) {
    struct Case {
        const char* path;
        const char* mime;
    };
    // Extensions match in any case, and only the last path component is considered, so
    // "dir.js/file" has none.
    const Case cases[] = {
        {"index.html", "text/html"}, {"assets/index-Bw.js", "text/javascript"}, {"a.MJS", "text/javascript"},
        {"a.css", "text/css"},       {"i.svg", "image/svg+xml"},               {"f.woff2", "font/woff2"},
        {"f.woff", "font/woff"},     {"noext", "application/octet-stream"},     {"dir.js/file", "application/octet-stream"},
    };
    for (const auto& c : cases) EXPECT_EQ(mime_for_path(c.path), c.mime) << c.path;
}

TEST(Assets, EmbeddedPageDecodesToItsSources) {
    // QF_PAGE_FIXTURE_DIR must be defined by the build, naming the folder the embedded assets came
    // from.
    const std::filesystem::path dir = QF_PAGE_FIXTURE_DIR;
    const auto table = generated::fixture_page_assets();
    ASSERT_EQ(table.size(), 3u);
    for (const char* path : {"assets/app.js", "assets/style.css"}) {
        const Asset* a = find_asset(table, std::string("/") + path);
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(a->path, path);
        auto body = decode_asset(*a);
        ASSERT_TRUE(body) << body.error();
        EXPECT_EQ(*body, test::read_text(dir / path));
    }
    const Asset* html = find_asset(table, "/");
    ASSERT_NE(html, nullptr);
    EXPECT_EQ(html->mime, "text/html");
    auto body = decode_asset(*html);
    ASSERT_TRUE(body);
    const ScriptBody script{"assets/app.js", test::read_text(dir / "assets/app.js")};
    // The embedded HTML must equal the fixture index after the same policy step, with app.js as
    // its only script.
    auto expected = page_html_with_policy(test::read_text(dir / "index.html"), std::span(&script, 1));
    ASSERT_TRUE(expected);
    EXPECT_EQ(*body, *expected);
    EXPECT_NE(body->find(sha256_hash_source(script.bytes)), std::string::npos);

    // Damaged or mis-sized bodies are refused, never overrun.
    Asset shorter = *html;
    // The size and compressed_size fields must match the stored data exactly. One byte more or
    // less, or a halved compressed size, gives an error.
    shorter.size -= 1;
    EXPECT_FALSE(decode_asset(shorter));
    Asset longer = *html;
    longer.size += 1;
    EXPECT_FALSE(decode_asset(longer));
    Asset cut = *html;
    cut.compressed_size /= 2;
    EXPECT_FALSE(decode_asset(cut));
}

}  // namespace
}  // namespace qf::shell
