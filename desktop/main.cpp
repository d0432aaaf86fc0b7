// The program's entry point: builds what the program is made of, makes sure only one instance
// runs (a later launch hands its arguments over and ends), sets up the core and shows the window.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include <malloc.h>
#include <pthread.h>
#include <unistd.h>

#include <QApplication>
#include <QByteArray>
#include <QDBusConnection>
#include <QImage>
#include <QLoggingCategory>
#include <QQuickWindow>
#include <QSGRendererInterface>

#include "common/utf8.hpp"

#include "core/session.hpp"
#include "desktop/qt/scheme.hpp"
#include "desktop/qt/shell.hpp"
#include "desktop/qt/theme.hpp"
#include "desktop/qt/tray.hpp"
#include "desktop/qt/window.hpp"
#include "desktop/shell/handover.hpp"
#include "desktop/shell/instance.hpp"
#include "desktop/shell/own_environment.hpp"
#include "desktop/shell/quit_signals.hpp"
#include "desktop/shell/window_rules.hpp"
#include "async/runtime.hpp"

namespace qf::generated {
std::span<const qf::shell::Asset> page_assets();
}

namespace {

using qf::desktop::AppContext;

constexpr std::size_t CONTEXT_STACK_SIZE = 8 * 1024 * 1024;

[[noreturn]] void fail_to_start(const std::string& why) {
    std::fprintf(stderr, "Quillfern failed to start: %s\n", why.c_str());
    std::fflush(stderr);
    std::_Exit(1);
}

AppContext generated_context() {
    AppContext c;
    c.assets = qf::generated::page_assets();
    c.window_icon = QImage(":/icons/quillfern-256.png");
#ifdef QF_DEV_SERVER_URL
    auto dev = qf::shell::dev_server_url(QF_DEV_SERVER_URL);
    if (!dev) {
        std::fprintf(stderr, "%s\n", dev.error().c_str());
        std::_Exit(101);
    }
    c.dev_server = *dev;
#endif
    return c;
}

struct ContextJob {
    AppContext context;
    bool ok = false;
};

void* context_thread(void* arg) {
    auto* job = static_cast<ContextJob*>(arg);
    try {
        job->context = generated_context();
        job->ok = true;
    } catch (...) {
        job->ok = false;
    }
    return nullptr;
}

// Runs generated_context on a thread of its own with an 8 MiB stack and waits for it.
AppContext build_context() {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, CONTEXT_STACK_SIZE);
    ContextJob job;
    pthread_t thread;
    const int rc = pthread_create(&thread, &attr, context_thread, &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(rc));
        std::_Exit(101);
    }
    pthread_join(thread, nullptr);
    if (!job.ok) {
        std::fprintf(stderr, "the generated context failed during its creation\n");
        std::_Exit(101);
    }
    return std::move(job.context);
}

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

// A later launch: hand the arguments to the running instance and end.
[[noreturn]] void hand_over(const std::filesystem::path& dir, const std::vector<std::string>& argv) {
    // Nothing to save here: Ctrl-C ends a launch that waits for an instance that does not answer.
    qf::shell::give_back_quit_signals();
    qf::shell::Handover h;
    for (const auto& a : argv) {
        if (qf::utf8_valid(a)) {
            h.argv.push_back(a);
        } else {
            std::fprintf(stderr, "skipped an argument that is not UTF-8 text\n");
        }
    }
    std::error_code ec;
    h.cwd = std::filesystem::current_path(ec).string();
    h.startup_id = env("DESKTOP_STARTUP_ID");
    h.activation_token = env("XDG_ACTIVATION_TOKEN");
    auto framed = qf::shell::encode_handover(h);
    if (!framed) fail_to_start(framed.error());
    if (auto sent = qf::shell::send_to_instance(dir, *framed); !sent) {
        std::fprintf(stderr, "Quillfern is already running but does not answer: %s\n", sent.error().c_str());
        std::_Exit(1);
    }
    std::_Exit(0);
}

// Qt ends the process on a fatal message; while starting, that is our start-up failure.
bool g_started = false;
// Set when we took OpenGL away from Qt (see main): Qt's and the engine's notes that there is none
// are then expected, not news for the user.
bool g_without_gl = false;
bool says_no_gl(const QString& message) {
    return message.startsWith(QLatin1String("QXcbIntegration: Cannot create platform OpenGL context")) ||
           message.trimmed() == QLatin1String("No suitable graphics backend found");
}
void message_handler(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (type == QtFatalMsg && !g_started) fail_to_start(message.toStdString());
    if (g_without_gl && (type == QtWarningMsg || type == QtCriticalMsg) && says_no_gl(message)) return;
    const QByteArray line = qFormatLogMessage(type, context, message).toLocal8Bit();
    std::fprintf(stderr, "%s\n", line.constData());
    if (type == QtFatalMsg) std::abort();
}

void check_display() {
    const std::string platform = env("QT_QPA_PLATFORM");
    if (!platform.empty() && platform != "xcb" && platform != "wayland" && platform.find(';') == std::string::npos) {
        return;  // offscreen, vnc, eglfs...: no display server needed
    }
    if (env("DISPLAY").empty() && env("WAYLAND_DISPLAY").empty()) {
        fail_to_start("no display: neither DISPLAY nor WAYLAND_DISPLAY is set");
    }
}

// Qt WebEngine lists Chromium's start-up parameters (qt.webenginecontext) and says that the
// sandbox is off (default category) at info level on every start. Qt has read the environment's
// rules before main runs (a logging category used while the libraries load): this process gets
// them as Qt's own default rules, which the user's QT_LOGGING_RULES or QT_LOGGING_CONF override,
// and the web engine's processes through the environment.
void quiet_engine_logging() {
    if (std::getenv("QT_LOGGING_RULES") != nullptr || std::getenv("QT_LOGGING_CONF") != nullptr) return;
    constexpr const char* rules = "qt.webenginecontext.info=false;default.info=false";
    qf::shell::own_environment().set("QT_LOGGING_RULES", rules);
    QLoggingCategory::setFilterRules(QString::fromLatin1(rules).replace(';', '\n'));
}

}  // namespace

int main(int argc, char** argv) {
    // A termination signal from here on is a quit with the session's save, however early it
    // comes: the event loop takes it once it runs.
    qf::shell::take_quit_signals();
    // glibc gives each thread that allocates an arena of its own, up to eight per processor, and
    // each arena keeps what was freed into it: the engine's workers and the web engine's threads
    // made over sixty, 6 MB more at rest than four (two save no more). Set before any thread runs;
    // the environment's own choice stays.
    if (std::getenv("MALLOC_ARENA_MAX") == nullptr) ::mallopt(M_ARENA_MAX, 4);
    quiet_engine_logging();
    const std::vector<std::string> args(argv, argv + argc);
    const AppContext context = build_context();

    const auto dir = qf::shell::instance_dir();
    auto claim = qf::shell::claim_instance(dir);
    if (!claim) fail_to_start(claim.error());
    if (!claim->primary) hand_over(dir, args);
    // A console or ssh login has no runtime folder: Qt would say so on every start and make one in
    // /tmp. The instance folder is private to the user (made 0700 by the claim) and serves. Not
    // passed on to the file manager (own environment).
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime == nullptr || runtime[0] != '/') {
        qf::shell::own_environment().set("XDG_RUNTIME_DIR", dir.string());
    }

    check_display();
    qInstallMessageHandler(message_handler);
    qf::desktop::register_page_scheme();
    if (::geteuid() == 0) {
        // Chromium refuses to run as root with its sandbox and ends the process.
        qf::shell::own_environment().set("QTWEBENGINE_DISABLE_SANDBOX", "1");
        std::fprintf(stderr, "running as root: the web page's sandbox is off\n");
    }

    // The web engine's view draws through Qt Quick, whose OpenGL path loads a GL driver into the
    // process (without a GPU, as under Xvfb, Mesa's llvmpipe with LLVM: about 50 MB of the tree's
    // PSS) for a page of text and lists that software compositing draws just as well. A
    // QT_QUICK_BACKEND or QSG_RHI_BACKEND of the user's own still chooses.
    if (std::getenv("QT_QUICK_BACKEND") == nullptr && std::getenv("QSG_RHI_BACKEND") == nullptr) {
        QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
        // The web engine still makes an OpenGL context of its own while the application starts,
        // to share with Qt Quick, and that loads the driver all the same (llvmpipe: LLVM, its
        // threads and relocations, about 60 MB of the process's RSS). Without GL on X11 it
        // composites the page in software too. Qt reads the variable once, in the constructor:
        // it is gone again before anything is started from here.
        if (std::getenv("QT_XCB_GL_INTEGRATION") == nullptr) {
            qf::shell::own_environment().set("QT_XCB_GL_INTEGRATION", "none");
            g_without_gl = true;
        }
    }

    // Qt and Chromium read options from the command line (plug-in paths, renderer commands): they
    // get the program path only.
    int qt_argc = 1;
    char* qt_argv[] = {argv[0], nullptr};
    QApplication::setApplicationName("quillfern");
    QApplication::setApplicationDisplayName("Quillfern");
    QApplication::setApplicationVersion(QString::fromStdString(context.version));
    QApplication app(qt_argc, qt_argv);
    if (g_without_gl) qf::shell::own_environment().restore("QT_XCB_GL_INTEGRATION");
    // Window managers and notification servers find our desktop file (and its icon) by this.
    QGuiApplication::setDesktopFileName("quillfern");

    auto* runtime = new qf::Runtime();  // lives as long as the process
    auto parts = qf::desktop::setup(args, *runtime, &app);
    if (!parts) {
        std::fprintf(stderr, "Failed to setup app: error encountered during setup hook: %s\n", parts.error().c_str());
        std::fflush(stderr);
        std::_Exit(1);
    }
    auto* core = new qf::desktop::CoreParts(std::move(parts).value());
    // The page starts in the system's scheme: the engine learns it before its first profile.
    // Qt 6.4's engine does not follow a later change, so the window passes changes to the page.
    auto* theme = new qf::desktop::PortalTheme(QDBusConnection::sessionBus(), &app);
    const bool start_dark = qf::desktop::read_portal_dark(QDBusConnection::sessionBus()).value_or(false);
    qf::desktop::set_start_color_scheme(start_dark);
    auto* shell = new qf::desktop::Shell(context, *core->app, *core->desktop);
    shell->window().set_start_dark(start_dark);
    QObject::connect(theme, &qf::desktop::PortalTheme::changed, &shell->window(), &qf::desktop::MainWindow::set_dark_theme);
    new qf::desktop::InstanceServer(
        claim->listen_fd, [shell](qf::shell::Handover h) { shell->on_second_instance(h); }, &app);
    // The tray icon comes after the driver, which sets its tooltip from its first pass on.
    auto* tray = new qf::desktop::Tray(*core->app, *runtime, context.window_icon, [shell] { shell->show_main_window(); },
                                       &app);
    core->desktop->set_tray(tray);
    // Ending the session, Ctrl+C or a kill: as "Quit" does, the session is saved first.
    qf::desktop::install_quit_signals(&app, [core, tray] { qf::desktop::quit_program(core->app->state, tray); });
    shell->window().show();
    g_started = true;

    const int code = QApplication::exec();
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(code);
}
