// The window tests' rig: a real core on temporary folders, the shell's window showing the test
// page, and helpers that run the page's script and wait for what it reports.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <QCoreApplication>
#include <QJsonDocument>
#include <QTest>
#include <QVariant>
#include <QWebEnginePage>

#include <gtest/gtest.h>

#include "async/runtime.hpp"
#include "common/json_write.hpp"
#include "core/app_state.hpp"
#include "core/driver.hpp"
#include "core/services.hpp"
#include "desktop/qt/bridge.hpp"
#include "desktop/qt/shell.hpp"
#include "desktop/qt/window.hpp"
#include "tests/core/app_support.hpp"

namespace qf::generated {
std::span<const qf::shell::Asset> fixture_page_assets();
}

namespace qf::desktop::test {

using qf::test::TempFolder;

// Waits, serving events, until `done` holds; false after `limit` (generous: the machine is shared).
inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QTest::qSleep(2);
    }
    return true;
}

class WindowTest : public testing::Test {
protected:
    WindowTest() { start(settings_for_tests()); }
    explicit WindowTest(Settings s) { start(std::move(s)); }
    ~WindowTest() override {
        stop();
        // The driver calls the desktop services until its runtime stops: that happens before
        // they go.
        runtime_.shutdown();
    }

    static Settings settings_for_tests() {
        Settings s;
        s.download_dir = "/nonexistent/downloads";
        s.listen_port = 0;
        return s;
    }

    void start(Settings s) {
        engine_ = std::make_unique<Engine>(runtime_);
        state_ = std::make_unique<AppState>(*engine_, folder_.path() / "config", std::move(s), std::vector<std::string>{});
        desktop_ = std::make_unique<QtDesktop>(qApp);
        listener_ = std::make_unique<EnginePeerListener>(*engine_, "127.0.0.1");
        app_ = std::make_unique<App>(App{*state_, *desktop_, remote_, *listener_});
        runtime_.spawn(driver_loop(*app_));
        AppContext context;
        context.assets = qf::generated::fixture_page_assets();
        shell_ = std::make_unique<Shell>(context, *app_, *desktop_);
        shell_->window().show();
        ASSERT_TRUE(wait_until([&] { return js("window.bridgeReady === true").toBool(); })) << "the page did not load";
    }

    void stop() { shell_.reset(); }

    QWebEnginePage& page() { return *shell_->window().page(); }
    Bridge& bridge() { return shell_->bridge(); }

    // Runs `code` in the page and waits for its value.
    QVariant js(const QString& code) {
        QVariant result;
        bool done = false;
        page().runJavaScript(code, [&](const QVariant& v) {
            result = v;
            done = true;
        });
        if (!wait_until([&] { return done; })) ADD_FAILURE() << "no answer from the page to " << code.toStdString();
        return result;
    }

    struct PageReply {
        bool ok = false;
        std::string json;
        std::string type;  // the answer's content type, for the endpoint
    };
    enum class Via { channel, endpoint };
    // Calls a command through the page's bridge and waits for its answer: through the channel's
    // call() slot, or as a POST to the command endpoint the way the page sends its commands.
    PageReply call(const std::string& name, const std::string& args_json, Via via = Via::channel) {
        const int id = ++next_id_;
        const QString args = QString::fromStdString(json::to_json(args_json));
        const QString quoted_name = QString::fromStdString(json::to_json(name));
        if (via == Via::channel) {
            js(QString("bridge.call(%1, %2, %3); true").arg(id).arg(quoted_name, args));
        } else {
            js(QString("postCall(%1, %2, %3); true").arg(id).arg(quoted_name, args));
        }
        const QString key = QString("window.replies[%1]").arg(id);
        if (!wait_until([&] { return js(key + " !== undefined").toBool(); })) {
            ADD_FAILURE() << "no reply to " << name;
            return {};
        }
        return {js(key + ".ok").toBool(), js(key + ".json").toString().toStdString(),
                js(key + ".type || ''").toString().toStdString()};
    }

    // The events the page has received, as "name payload" lines.
    std::vector<std::string> events() {
        std::vector<std::string> out;
        const QVariantList list = js("window.events").toList();
        for (const QVariant& e : list) {
            const QVariantList pair = e.toList();
            out.push_back(pair.value(0).toString().toStdString() + " " + pair.value(1).toString().toStdString());
        }
        return out;
    }

    TempFolder folder_;
    Runtime runtime_{2};
    NoRemote remote_;
    std::unique_ptr<Engine> engine_;
    std::unique_ptr<AppState> state_;
    std::unique_ptr<QtDesktop> desktop_;
    std::unique_ptr<EnginePeerListener> listener_;
    std::unique_ptr<App> app_;
    std::unique_ptr<Shell> shell_;
    int next_id_ = 0;
};

}  // namespace qf::desktop::test
