/*
 * Tests how a settings record is written to settings.json, read back, loaded from a config folder
 * and applied to a running app. settings_file_text gives the indented file form and
 * settings_compact_text the form without white space, and json::from_json reads either back.
 * load_settings falls back to defaults and moves an unusable file aside. apply_settings validates
 * the record, sets the engine limits, writes the file and re-applies the remote manager.
 * SettingsApp builds that app over a temporary folder, with test helpers that record or count the
 * calls made to them.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "core/app_state.hpp"
#include "core/settings.hpp"
#include "engine/engine.hpp"
#include "tests/support/engine_support.hpp"
#include "tests/core/app_support.hpp"
#include "tests/support/file_mode.hpp"

namespace qf {
namespace {

using test::read_text;
using test::TempFolder;
using test::write_text;

// Fallback download folder passed to load_settings; it fills download_dir when the file gives none
// or an empty one, so each expected record below starts from it.
const std::filesystem::path DOWNLOADS = "/home/user/Downloads";

// With only download_dir set, the text shows each default in file order: integers bare,
// ratio_limit with a trailing .0, and the empty roots array as [] on one line.
TEST(SettingsFile, DefaultsAreWrittenExactly) {
    Settings s;
    s.download_dir = DOWNLOADS.string();
    EXPECT_EQ(settings_file_text(s),
              "{\n"
              "  \"download_dir\": \"/home/user/Downloads\",\n"
              "  \"dl_limit\": 0,\n"
              "  \"ul_limit\": 0,\n"
              "  \"alt_dl_limit\": 512,\n"
              "  \"alt_ul_limit\": 64,\n"
              "  \"alt_enabled\": false,\n"
              "  \"listen_port\": 6881,\n"
              "  \"max_connections\": 40,\n"
              "  \"ratio_limit\": 0.0,\n"
              "  \"max_active_downloads\": 0,\n"
              "  \"notify_on_complete\": true,\n"
              "  \"close_to_tray\": true,\n"
              "  \"start_paused\": false,\n"
              "  \"remote_enabled\": false,\n"
              "  \"remote_ask\": false,\n"
              "  \"remote_roots\": [],\n"
              "  \"remote_relay\": \"wss://relay.invalid/quillfern-relay\"\n"
              "}");
}

TEST(SettingsFile, EveryFieldAndEscapeIsWrittenExactly) {
    Settings s;
    s.download_dir = "C:\\Users\\\"q\"\t\x01 é";
    // The largest 64-bit value must come out digit for digit as 18446744073709551615.
    s.dl_limit = 18446744073709551615ULL;
    s.ul_limit = 7;
    s.alt_dl_limit = 0;
    s.alt_ul_limit = 1;
    s.alt_enabled = true;
    s.listen_port = 0;
    // Values such as 501 connections and port 0 are written unchanged; the writer does no
    // clamping.
    s.max_connections = 501;
    s.ratio_limit = 1.1;
    s.max_active_downloads = 3;
    s.notify_on_complete = false;
    s.close_to_tray = false;
    s.start_paused = true;
    s.remote_enabled = true;
    s.remote_ask = true;
    // A non-empty roots array is written one string per line, and the newline in the second root
    // must appear escaped inside its string.
    s.remote_roots = {"/srv/a", "/srv/b\n"};
    s.remote_relay = "wss://example.test/quillfern-relay";
    const std::string expected =
        "{\n"
        "  \"download_dir\": \"C:\\\\Users\\\\\\\"q\\\"\\t\\u0001 é\",\n"
        "  \"dl_limit\": 18446744073709551615,\n"
        "  \"ul_limit\": 7,\n"
        "  \"alt_dl_limit\": 0,\n"
        "  \"alt_ul_limit\": 1,\n"
        "  \"alt_enabled\": true,\n"
        "  \"listen_port\": 0,\n"
        "  \"max_connections\": 501,\n"
        "  \"ratio_limit\": 1.1,\n"
        "  \"max_active_downloads\": 3,\n"
        "  \"notify_on_complete\": false,\n"
        "  \"close_to_tray\": false,\n"
        "  \"start_paused\": true,\n"
        "  \"remote_enabled\": true,\n"
        "  \"remote_ask\": true,\n"
        "  \"remote_roots\": [\n"
        "    \"/srv/a\",\n"
        "    \"/srv/b\\n\"\n"
        "  ],\n"
        "  \"remote_relay\": \"wss://example.test/quillfern-relay\"\n"
        "}";
    EXPECT_EQ(settings_file_text(s), expected);
    // The page's form: the same keys and values, no white space.
    EXPECT_EQ(settings_compact_text(s),
              R"({"download_dir":"C:\\Users\\\"q\"\t\u0001 é","dl_limit":18446744073709551615,"ul_limit":7,)"
              R"("alt_dl_limit":0,"alt_ul_limit":1,"alt_enabled":true,"listen_port":0,"max_connections":501,)"
              R"("ratio_limit":1.1,"max_active_downloads":3,"notify_on_complete":false,"close_to_tray":false,)"
              R"("start_paused":true,"remote_enabled":true,"remote_ask":true,"remote_roots":["/srv/a","/srv/b\n"],)"
              R"("remote_relay":"wss://example.test/quillfern-relay"})");
    // Both forms read back to the same record.
    EXPECT_EQ(json::from_json<Settings>(expected).value(), s);
    EXPECT_EQ(json::from_json<Settings>(settings_compact_text(s)).value(), s);
}

// Each key maps to its position in the file order, from 0 for download_dir to 16 for remote_relay.
// Matching is exact, so a different case, a trailing space or an empty key gives no field.
TEST(SettingsKeys, ExactCaseSensitiveNames) {
    EXPECT_EQ(settings_field_from_key("download_dir"), 0u);
    EXPECT_EQ(settings_field_from_key("listen_port"), 6u);
    EXPECT_EQ(settings_field_from_key("remote_relay"), 16u);
    EXPECT_EQ(settings_field_from_key("Dl_limit"), std::nullopt);
    EXPECT_EQ(settings_field_from_key("dl_limit "), std::nullopt);
    EXPECT_EQ(settings_field_from_key(""), std::nullopt);
}

// Files that discard every key: each loads as all defaults and is moved aside unchanged.
TEST(SettingsLoad, UnusableFilesFallBackToDefaultsAndAreKept) {
    // Each case breaks one rule. Integers must be non-negative whole numbers without an exponent,
    // and listen_port must fit 0..65535. Text fields take strings only, and keys may not repeat.
    // Only one top-level value is allowed. A byte-order mark or invalid UTF-8 rejects the file, an
    // array longer than the field list is refused, and an unknown key's value must still parse.
    // One bad key discards the good ones too.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"malformed", "{\"dl_limit\": 100"},
        {"negative", "{\"dl_limit\": -1}"},
        {"fraction", "{\"dl_limit\": 1.5}"},
        {"exponent", "{\"dl_limit\": 1e2}"},
        {"string for number", "{\"dl_limit\": \"100\"}"},
        {"port out of range", "{\"listen_port\": 70000}"},
        {"null text", "{\"download_dir\": null}"},
        {"wrong type next to a good key", "{\"ul_limit\": 5, \"alt_enabled\": 1}"},
        {"roots not strings", "{\"remote_roots\": [1]}"},
        {"duplicate key", "{\"dl_limit\": 1, \"dl_limit\": 2}"},
        {"trailing text", "{\"dl_limit\": 100} x"},
        {"second value", "{} {}"},
        {"byte-order mark", "\xEF\xBB\xBF{\"dl_limit\": 100}"},
        {"invalid UTF-8 in a string", "{\"download_dir\": \"/a\xFF\"}"},
        {"not an object", "42"},
        {"eighteen values", "[\"/d\",0,0,512,64,false,6881,40,0.0,0,true,true,false,false,false,[],\"r\",1]"},
        {"empty file", ""},
        {"bad unknown value", "{\"future\": [1, }"},
    };
    for (const auto& [name, text] : cases) {
        SCOPED_TRACE(name);
        TempFolder dir;
        write_text(dir.path() / "settings.json", text);
        // stderr is captured so the warning can be checked: it must say the file cannot be used
        // and where it was moved.
        testing::internal::CaptureStderr();
        const Settings s = load_settings(dir.path(), DOWNLOADS);
        const std::string err = testing::internal::GetCapturedStderr();
        Settings defaults;
        defaults.download_dir = DOWNLOADS.string();
        EXPECT_EQ(s, defaults);
        // The unusable file is renamed, not rewritten: settings.json is gone and settings.json.bad
        // holds the exact bytes that were read.
        EXPECT_FALSE(std::filesystem::exists(dir.path() / "settings.json"));
        EXPECT_EQ(read_text(dir.path() / "settings.json.bad"), text);
        EXPECT_NE(err.find("settings.json cannot be used ("), std::string::npos) << err;
        EXPECT_NE(err.find("moved it to"), std::string::npos) << err;
    }
}

TEST(SettingsLoad, EachUnusableFileIsKeptBesideTheEarlierOnes) {
    TempFolder dir;
    const std::vector<std::string> texts = {"{\"dl_limit\": ", "[1, 2", "{} {}"};
    // Each load moves the current file aside under a fresh name: the first goes to
    // settings.json.bad and later ones to .bad.1 and .bad.2, so no earlier copy is overwritten.
    for (const std::string& text : texts) {
        write_text(dir.path() / "settings.json", text);
        testing::internal::CaptureStderr();
        (void)load_settings(dir.path(), DOWNLOADS);
        testing::internal::GetCapturedStderr();
    }
    EXPECT_EQ(read_text(dir.path() / "settings.json.bad"), texts[0]);
    EXPECT_EQ(read_text(dir.path() / "settings.json.bad.1"), texts[1]);
    EXPECT_EQ(read_text(dir.path() / "settings.json.bad.2"), texts[2]);
}

TEST(SettingsLoad, UsableFilesKeepTheirKeys) {
    struct Case {
        std::string name;
        std::string text;
        std::function<void(Settings&)> expect;  // applied to the defaults
    };
    // Each expect lambda sets only the fields that differ from the defaults. An empty download
    // folder falls back to DOWNLOADS, while a blank one is kept as typed. Values that
    // apply_settings would refuse, such as a ratio of 5000, still load. A top-level array fills
    // the leading fields in file order.
    const std::vector<Case> cases = {
        {"one key", "{\"dl_limit\": 100}", [](Settings& s) { s.dl_limit = 100; }},
        {"white space around", " \t\r\n{\"listen_port\": 7000}\n ", [](Settings& s) { s.listen_port = 7000; }},
        {"unknown keys skipped", "{\"future\": {\"deep\": [1, {\"x\": null}]}, \"ul_limit\": 5, \"Dl_limit\": \"x\"}",
         [](Settings& s) { s.ul_limit = 5; }},
        {"empty download folder", "{\"download_dir\": \"\"}", [](Settings&) {}},
        {"blank download folder kept", "{\"download_dir\": \"  \"}", [](Settings& s) { s.download_dir = "  "; }},
        {"values not validated", "{\"ratio_limit\": 5000, \"max_connections\": 0}",
         [](Settings& s) {
             s.ratio_limit = 5000;
             s.max_connections = 0;
         }},
        {"largest numbers", "{\"max_active_downloads\": 18446744073709551615, \"listen_port\": 65535}",
         [](Settings& s) {
             s.max_active_downloads = UINT64_MAX;
             s.listen_port = 65535;
         }},
        {"array of leading values", "[\"/data\", 10, 20]",
         [](Settings& s) {
             s.download_dir = "/data";
             s.dl_limit = 10;
             s.ul_limit = 20;
         }},
        {"roots and relay", "{\"remote_roots\": [\"/a\", \"/b\"], \"remote_relay\": \"wss://h/quillfern-relay\"}",
         [](Settings& s) {
             s.remote_roots = {"/a", "/b"};
             s.remote_relay = "wss://h/quillfern-relay";
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder dir;
        write_text(dir.path() / "settings.json", c.text);
        testing::internal::CaptureStderr();
        const Settings s = load_settings(dir.path(), DOWNLOADS);
        // A usable file gives no warning, is left byte for byte as written and gets no .bad copy.
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        Settings expected;
        expected.download_dir = DOWNLOADS.string();
        c.expect(expected);
        EXPECT_EQ(s, expected);
        EXPECT_EQ(read_text(dir.path() / "settings.json"), c.text);
        EXPECT_FALSE(std::filesystem::exists(dir.path() / "settings.json.bad"));
    }
}

TEST(SettingsLoad, MissingFileGivesDefaultsSilently) {
    TempFolder dir;
    testing::internal::CaptureStderr();
    // The folder named here does not exist; load_settings must neither create it nor warn, and it
    // returns defaults with the given download folder.
    const Settings s = load_settings(dir.path() / "absent", DOWNLOADS);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(s.download_dir, DOWNLOADS.string());
    EXPECT_EQ(s.listen_port, 6881);
    EXPECT_TRUE(s.notify_on_complete);
    EXPECT_TRUE(s.close_to_tray);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "absent"));
}

TEST(SettingsLoad, UnreadableFileIsMovedAside) {
    TempFolder dir;
    std::filesystem::create_directory(dir.path() / "settings.json");  // reading a folder fails
    testing::internal::CaptureStderr();
    const Settings s = load_settings(dir.path(), DOWNLOADS);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(s.dl_limit, 0u);
    EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "settings.json.bad"));
    // The warning carries the operating system's text and error number, and even the folder is
    // renamed to settings.json.bad.
    EXPECT_NE(err.find("Is a directory (os error 21)"), std::string::npos) << err;
}

// An App over a temporary folder with a remote manager that counts.
struct SettingsApp {
    // Members are built in declaration order, so dir and engine exist before state is built from
    // them, and app is built last over all the others. Reordering the fields would hand unbuilt
    // objects to state or app. The config folder is dir/config, which is not created here.
    explicit SettingsApp(Settings s = Settings{}) : state(engine.engine, dir.path() / "config", std::move(s)) {}
    TempFolder dir;
    test::EngineOnRuntime engine;
    AppState state;
    test::RecordingDesktop desktop;
    test::CountingRemote remote;
    test::ScriptedListener listener;
    App app{state, desktop, remote, listener};
};

// The smallest record apply_settings accepts: the defaults plus a non-empty download folder.
Settings valid_settings() {
    Settings s;
    s.download_dir = "/home/user/Downloads";
    return s;
}

TEST(ApplySettings, ValidationRefusesAndChangesNothing) {
    // download_dir counts as empty when it holds only white space, including U+3000. ratio_limit
    // must lie in 0..1000 inclusive, and NaN and infinity fail the same check.
    const std::vector<std::pair<std::function<void(Settings&)>, std::string>> cases = {
        {[](Settings& s) { s.download_dir = ""; }, "Download folder cannot be empty."},
        {[](Settings& s) { s.download_dir = " \t\u3000"; }, "Download folder cannot be empty."},
        {[](Settings& s) { s.ratio_limit = -0.1; }, "Ratio limit must be between 0 and 1000."},
        {[](Settings& s) { s.ratio_limit = 1000.5; }, "Ratio limit must be between 0 and 1000."},
        {[](Settings& s) { s.ratio_limit = std::nan(""); }, "Ratio limit must be between 0 and 1000."},
        {[](Settings& s) { s.ratio_limit = std::numeric_limits<double>::infinity(); },
         "Ratio limit must be between 0 and 1000."},
    };
    for (const auto& [change, text] : cases) {
        SettingsApp a(valid_settings());
        // An odd rate and dl_limit 99 make any partial apply visible. A refusal must leave the
        // limiter at 12345 and the stored record unchanged, must not create the config folder, and
        // must not call the remote manager.
        a.engine.engine.download_limiter().set_rate(12345);
        Settings s = valid_settings();
        s.dl_limit = 99;
        change(s);
        auto r = apply_settings(a.app, s);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), text);
        EXPECT_EQ(a.engine.engine.download_limiter().rate(), 12345u);
        EXPECT_EQ(settings_snapshot(a.state), valid_settings());
        EXPECT_FALSE(std::filesystem::exists(a.state.config_dir));
        EXPECT_EQ(a.remote.calls, 0);
    }
}

TEST(ApplySettings, WritesFileSetsLimitsAndReappliesRemote) {
    SettingsApp a(valid_settings());
    Settings s = valid_settings();
    s.download_dir = "  /padded  ";  // stored untrimmed
    s.dl_limit = 100;
    s.ul_limit = 0;
    s.alt_dl_limit = 512;
    s.alt_ul_limit = 64;
    // Edge values that pass validation: 0 connections and a ratio of exactly 1000.
    s.max_connections = 0;
    s.ratio_limit = 1000;
    ASSERT_TRUE(apply_settings(a.app, s));
    // Limits are stored in KiB/s and the engine takes bytes: 100 × 1024 = 102400, and 0 stays 0.
    EXPECT_EQ(a.engine.engine.download_limiter().rate(), 102400u);
    EXPECT_EQ(a.engine.engine.upload_limiter().rate(), 0u);
    // max_connections is clamped only for the engine: 0 becomes 1 here and 1000 becomes 500 below,
    // while the stored record keeps the value given.
    EXPECT_EQ(a.engine.engine.max_peers_per_torrent(), 1u);
    EXPECT_EQ(read_text(a.state.config_dir / "settings.json"), settings_file_text(s));
    // No settings.json.tmp is left after the write, and the folder and file get the owner-only
    // modes 0700 and 0600.
    EXPECT_FALSE(std::filesystem::exists(a.state.config_dir / "settings.json.tmp"));
    EXPECT_EQ(test::mode_of(a.state.config_dir), 0700u);
    EXPECT_EQ(test::mode_of(a.state.config_dir / "settings.json"), 0600u);
    EXPECT_EQ(settings_snapshot(a.state), s);
    // Each accepted apply re-applies the remote manager once.
    EXPECT_EQ(a.remote.calls, 1);

    // The alternative pair takes over at once; the normal pair stays stored.
    s.alt_enabled = true;
    s.max_connections = 1000;
    s.ratio_limit = 0;
    ASSERT_TRUE(apply_settings(a.app, s));
    // With alt_enabled, the alternative pair is used: 512 × 1024 = 524288 and 64 × 1024 = 65536.
    EXPECT_EQ(a.engine.engine.download_limiter().rate(), 524288u);
    EXPECT_EQ(a.engine.engine.upload_limiter().rate(), 65536u);
    EXPECT_EQ(a.engine.engine.max_peers_per_torrent(), 500u);
    // Reloading the written file gives back the same record, including the unclamped 1000
    // connections.
    const Settings reloaded = load_settings(a.state.config_dir, DOWNLOADS);
    EXPECT_EQ(reloaded, s);
    EXPECT_EQ(reloaded.max_connections, 1000u);
    EXPECT_EQ(a.remote.calls, 2);
}

TEST(ApplySettings, WriteFailureGivesSystemTextAndKeepsRecord) {
    SettingsApp a(valid_settings());
    // A plain file where the config folder should be makes the write fail after validation has
    // passed.
    write_text(a.state.config_dir, "a file where the folder should be");
    Settings s = valid_settings();
    s.dl_limit = 7;
    auto r = apply_settings(a.app, s);
    ASSERT_FALSE(r);
    // The error carries the system text and its number, and neither the stored record nor the
    // remote manager changes.
    EXPECT_NE(r.error().find("(os error "), std::string::npos) << r.error();
    EXPECT_EQ(settings_snapshot(a.state), valid_settings());
    EXPECT_EQ(a.remote.calls, 0);
    // As documented: the engine limits of the rejected record are already in force.
    EXPECT_EQ(a.engine.engine.download_limiter().rate(), 7u * 1024);
}

TEST(EngineLimits, HugeLimitsSaturateInsteadOfWrapping) {
    test::EngineOnRuntime e;
    Settings s;
    // UINT64_MAX / 512 KiB/s times 1024 needs more than 64 bits. The rate must clamp to UINT64_MAX
    // instead of wrapping to a small number, and 0 still maps to 0.
    s.dl_limit = UINT64_MAX / 512;
    apply_engine_limits(e.engine, s);
    EXPECT_EQ(e.engine.download_limiter().rate(), UINT64_MAX);
    s.dl_limit = 0;
    apply_engine_limits(e.engine, s);
    EXPECT_EQ(e.engine.download_limiter().rate(), 0u);
}

}  // namespace
}  // namespace qf
