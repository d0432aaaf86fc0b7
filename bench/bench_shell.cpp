// The window's side of a command, with 1,000 torrents in the list:
//  - get_state through the page's bridge, timed in the page from the call to the answer, against the
//    page's own JSON.parse of that answer in the same run (target: the bridge costs at most 10
//    times the parse). The page calls through the command endpoint (a POST on its own origin →
//    command thread → the answer as the response body); the web channel's call → reply signal
//    path is measured beside it;
//  - the GUI thread's longest stall, seen by a 10 ms timer, while the page removes a 1,000-file
//    torrent with its data and saves the settings 20 times in a row (target: no stall above 100 ms),
//    against the same timer on an idle window.
// Runs on Qt's offscreen platform; no display needed.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <QWebEnginePage>

#include "async/runtime.hpp"
#include "common/json_write.hpp"
#include "core/app_state.hpp"
#include "core/commands.hpp"
#include "core/settings.hpp"
#include "desktop/qt/scheme.hpp"
#include "desktop/qt/shell.hpp"
#include "desktop/qt/window.hpp"
#include "engine/engine.hpp"
#include "engine/control.hpp"
#include "engine/magnet.hpp"
#include "tests/support/torrent_builder.hpp"

namespace qf::generated {
// The page assets served in this run; main passes them to the AppContext before the Shell is
// built.
std::span<const qf::shell::Asset> fixture_page_assets();
}

namespace {

using namespace qf;
namespace fs = std::filesystem;

// Rows inserted before the window opens, so each get_state answer carries this many torrents.
constexpr int TORRENTS = 1000;
// Calls per measurement in the page; the page reports the median of them.
constexpr int CALLS = 60;
// Files of 1,000 bytes each, spread over ten directories, both in the built torrent and on disk.
constexpr int FILES = 1000;
// save_settings calls sent back to back after the remove; the stall run waits for SAVES + 1
// replies.
constexpr int SAVES = 20;

// Polls `done`, running the Qt event loop for up to 10 ms on each pass so that page callbacks and
// timers fire on this thread meanwhile. Returns false once more than `seconds` have passed (300 by
// default). With a predicate that never holds, as in the idle baseline, it just keeps the event
// loop running for that many seconds.
bool wait_until(const std::function<bool()>& done, int seconds = 300) {
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > seconds * 1000) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

// Runs `code` in the page and blocks by pumping events until the callback delivers the value of
// its last expression. If the wait times out, the QVariant stays empty, which toBool reads as
// false.
QVariant js(QWebEnginePage& page, const QString& code) {
    QVariant result;
    bool done = false;
    page.runJavaScript(code, [&](const QVariant& v) {
        result = v;
        done = true;
    });
    wait_until([&] { return done; });
    return result;
}

// Records the longest gap between the ticks of a 10 ms timer on the GUI thread.
class StallMeter {
public:
    // Each tick stores the gap since the previous tick. The first tick after start only sets
    // last_, because last_ is -1 until then.
    StallMeter() {
        timer_.setTimerType(Qt::PreciseTimer);
        timer_.setInterval(10);
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            const qint64 now = clock_.nsecsElapsed();
            if (last_ >= 0) worst_ = std::max(worst_, now - last_);
            last_ = now;
        });
    }
    // Resets the worst gap and the last tick before restarting the clock, so each measurement
    // stands alone.
    void start() {
        worst_ = 0;
        last_ = -1;
        clock_.start();
        timer_.start();
    }
    // The longest gap beyond the timer's own 10 ms, in milliseconds.
    double stop() {
        timer_.stop();
        // Removes the nominal interval. For example, a worst gap of 35,000,000 ns gives 35 - 10 =
        // 25 ms; a gap under 10 ms gives 0.
        return std::max(0.0, static_cast<double>(worst_) / 1e6 - 10.0);
    }

private:
    QTimer timer_;
    QElapsedTimer clock_;
    // -1 means that no tick has been seen since start.
    qint64 last_ = -1;
    qint64 worst_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    ::setenv("QT_LOGGING_RULES", "qt.webenginecontext.info=false", 0);
    // Only when run as root is the web engine's sandbox disabled; otherwise any value already in
    // the environment is kept.
    if (::geteuid() == 0) ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
    // Called before the QApplication object exists.
    desktop::register_page_scheme();
    // Qt sees only the program name, so no command-line options reach it.
    int qt_argc = 1;
    QApplication qapp(qt_argc, argv);
    (void)argc;

    // mkdtemp replaces the XXXXXX in place, which is why the string's own buffer is passed; if it
    // fails, the run exits with 1.
    std::string tmpl = (fs::temp_directory_path() / "qf-bench-shell-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return 1;
    const fs::path root = tmpl;

    Runtime runtime(2);
    Engine engine(runtime);
    Settings settings;
    settings.download_dir = (root / "downloads").string();
    settings.listen_port = 0;
    AppState state(engine, root / "config", settings);
    // Each torrent gets a distinct info hash from the SHA-1 of "bench i" and a display name with
    // the number in it.
    for (int i = 0; i < TORRENTS; ++i) {
        const std::string link = "magnet:?xt=urn:btih:" + info_hash_hex(sha1("bench " + std::to_string(i))) +
                                 "&dn=Some%20Series%20Season%20" + std::to_string(i) + "%20(1080p)";
        (void)insert_torrent(state, add_torrent_from_magnet(engine, parse_magnet(link).value(), root / "downloads"), link, "",
                             1700000000, false);
    }
    desktop::QtDesktop desktop(&qapp);
    NoRemote remote;
    EnginePeerListener listener(engine, "127.0.0.1");
    App app{state, desktop, remote, listener};
    desktop::AppContext context;
    context.assets = generated::fixture_page_assets();
    desktop::Shell shell(context, app, desktop);
    // The window must be shown for the page to load; the wait below polls the page's bridgeReady
    // flag with a JavaScript round trip on each pass.
    shell.window().show();
    QWebEnginePage& page = *shell.window().page();
    if (!wait_until([&] { return js(page, "window.bridgeReady === true").toBool(); })) {
        std::fprintf(stderr, "the page did not load\n");
        return 1;
    }

    // 1. get_state through the bridge against JSON.parse of the same answer; get_settings shows
    // what a call costs whatever its answer.
    js(page, R"(
        bridge.reply.connect((id, ok, json) => { if (window.replyHook) window.replyHook(id, ok, json); });
        const viaChannel = (id, name, done) => {
          window.replyHook = (rid, ok, json) => { if (rid === id) done(json); };
          bridge.call(id, name, '{}');
        };
        // As the page's bridge sends a command.
        const viaEndpoint = (id, name, done) => {
          const xhr = new XMLHttpRequest();
          xhr.open('POST', bridge.callUrl + encodeURIComponent(name) + '?' + encodeURIComponent('{}'));
          xhr.onload = () => done(xhr.responseText);
          xhr.send();
        };
        window.measure = (via, name, count) => {
          window.bench = null;
          const send = via === 'channel' ? viaChannel : viaEndpoint;
          const calls = [], parses = [];
          let i = 0, bytes = 0;
          const next = () => {
            const t0 = performance.now();
            send(name + i, name, (json) => {
              const t1 = performance.now();
              JSON.parse(json);
              const t2 = performance.now();
              calls.push(t1 - t0); parses.push(t2 - t1); bytes = json.length;
              if (++i < count) { setTimeout(next, 0); return; }
              const med = (a) => { const s = [...a].sort((x, y) => x - y); return s[s.length >> 1]; };
              window.bench = { call: med(calls), parse: med(parses), bytes };
            });
          };
          next();
        };
        true)");
    struct Figures {
        double call_ms, parse_ms;
        int bytes;
    };
    // window.measure sets window.bench back to null in the same call, so the poll cannot read the
    // previous run's figures. On a timeout, the process ends at once with status 1.
    const auto measure = [&](const char* via, const char* name) -> Figures {
        js(page, QString("window.measure('%1', '%2', %3); true").arg(via, name).arg(CALLS));
        if (!wait_until([&] { return !js(page, "window.bench === null").toBool(); })) std::_Exit(1);
        return {js(page, "window.bench.call").toDouble(), js(page, "window.bench.parse").toDouble(),
                js(page, "window.bench.bytes").toInt()};
    };
    // Returns 0 when the parse took no measurable time, which avoids a division by zero.
    const auto ratio = [](const Figures& f) { return f.parse_ms > 0 ? f.call_ms / f.parse_ms : 0.0; };
    // The endpoint path is the one the target refers to; the channel path and the small
    // get_settings answer are measured beside it for comparison.
    const Figures state_figures = measure("endpoint", "get_state");
    const Figures channel = measure("channel", "get_state");
    const Figures small = measure("endpoint", "get_settings");
    std::printf("get_state, %d torrents, answer %d bytes, median of %d:\n", TORRENTS, state_figures.bytes, CALLS);
    std::printf("  through the bridge (call to answer in the page): %8.2f ms\n", state_figures.call_ms);
    std::printf("  baseline, JSON.parse of the answer in the page:  %8.2f ms\n", state_figures.parse_ms);
    std::printf("  ratio %.1fx (target <= 10x)\n", ratio(state_figures));
    std::printf("  through the web channel instead:                 %8.2f ms (parse %.2f ms, ratio %.1fx)\n",
                channel.call_ms, channel.parse_ms, ratio(channel));
    std::printf("  get_settings through the bridge (%d bytes):      %8.2f ms\n", small.bytes, small.call_ms);
    // What the command itself takes, without any bridge.
    std::vector<double> direct;
    // Times only the call itself and drops the reply; any work the handler does after returning is
    // not counted.
    for (int i = 0; i < CALLS; ++i) {
        QElapsedTimer t;
        t.start();
        invoke_handler(app, "get_state", "{}", [](Reply) {});
        direct.push_back(static_cast<double>(t.nsecsElapsed()) / 1e6);
    }
    // The median is the middle element of the sorted times, which is index 30 for 60 calls.
    std::sort(direct.begin(), direct.end());
    std::printf("  get_state in the command layer alone:            %8.2f ms\n\n", direct[direct.size() / 2]);

    // 2. The GUI thread while commands write files.
    StallMeter meter;
    // Idle baseline: two seconds of event loop with nothing else to do.
    meter.start();
    wait_until([] { return false; }, 2);
    const double idle_ms = meter.stop();

    // A 1,000-file torrent with 16 KiB pieces; the file paths match the files written under
    // save/thousand below.
    test::TorrentBuilder big;
    big.name("thousand").piece_length(16384);
    for (int i = 0; i < FILES; ++i) big.file({"dir" + std::to_string(i % 10), "file" + std::to_string(i) + ".bin"}, 1000);
    const fs::path torrent_path = root / "thousand.torrent";
    {
        FILE* f = std::fopen(torrent_path.c_str(), "wb");
        const std::string bytes_ = big.torrent_bytes();
        std::fwrite(bytes_.data(), 1, bytes_.size(), f);
        std::fclose(f);
    }
    const fs::path save = root / "save";
    // Real files are written where the torrent expects its data, so the remove with deleteFiles
    // has something to delete.
    for (int i = 0; i < FILES; ++i) {
        const fs::path p = save / "thousand" / ("dir" + std::to_string(i % 10)) / ("file" + std::to_string(i) + ".bin");
        fs::create_directories(p.parent_path());
        FILE* f = std::fopen(p.c_str(), "wb");
        std::fwrite(std::string(1000, 'x').data(), 1, 1000, f);
        std::fclose(f);
    }
    // Builds {"req":{"source":…,"save_path":…,"skip_files":[],"paused":true,"category":""}} for
    // add_torrent.
    json::Writer req;
    req.begin_object().key("req").begin_object().field("source", torrent_path.string()).field("save_path", save.string());
    req.key("skip_files").begin_array().end_array().field("paused", true).field("category", "").end_object().end_object();
    // This hook replaces the earlier one and keeps only the reply whose id is 'add'.
    js(page, QString("window.added = null; window.replyHook = (id, ok, json) => { if (id === 'add') window.added = json; };"
                     "bridge.call('add', 'add_torrent', %1); true")
                 .arg(QString::fromStdString(json::to_json(req.take()))));
    if (!wait_until([&] { return !js(page, "window.added === null").toBool(); })) return 1;
    // The reply text is spliced unchanged into the ids array of the remove call below, so it must
    // read as a JavaScript value there.
    const std::string id = js(page, "window.added").toString().toStdString();

    // The compact settings text is inserted into the script as an object literal for every
    // save_settings call.
    const std::string settings_json = settings_compact_text(settings);
    // The meter starts before the remove and the saves are sent, so their whole run is covered.
    meter.start();
    // Counts every reply whose id starts with 'w', which covers the one remove and all of the
    // saves.
    js(page, QString(R"(
        window.done = 0;
        window.replyHook = (id, ok, json) => { if (String(id).startsWith('w')) window.done++; };
        bridge.call('w-remove', 'remove', JSON.stringify({ ids: [%1], deleteFiles: true }));
        for (let i = 0; i < %2; i++) bridge.call('w-save' + i, 'save_settings', JSON.stringify({ settings: %3 }));
        true)")
                 .arg(QString::fromStdString(id))
                 .arg(SAVES)
                 .arg(QString::fromStdString(settings_json)));
    if (!wait_until([&] { return js(page, "window.done").toInt() == SAVES + 1; })) return 1;
    const double busy_ms = meter.stop();
    std::printf("GUI thread, longest stall beyond its 10 ms timer:\n");
    std::printf("  remove with data of a %d-file torrent + %d save_settings: %6.1f ms (target <= 100 ms)\n", FILES, SAVES,
                busy_ms);
    std::printf("  baseline, idle window:                                  %6.1f ms\n", idle_ms);
    // Reports whether the removed torrent's directory is still on disk.
    std::printf("  files left of the removed torrent: %s\n", fs::exists(save / "thousand") ? "some" : "none");

    std::error_code ec;
    fs::remove_all(root, ec);
    // std::_Exit does not flush stdio, so stdout is flushed first.
    std::fflush(stdout);
    // Ends without running the destructors of the shell, engine and runtime.
    std::_Exit(0);
}
