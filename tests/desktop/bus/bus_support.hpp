// The desktop-bus tests' rig: a private session bus and an Xvfb display started by the test
// program, fake desktop services (tray host, notification server, file manager) served from a
// thread of their own, and helpers that call over the bus while the GUI thread keeps serving.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QDBusAbstractAdaptor>
#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusVariant>
#include <QObject>
#include <QStringList>
#include <QTest>
#include <QThread>
#include <QVariantMap>

#include "common/result.hpp"
#include "tests/core/app_support.hpp"
#include "tests/desktop/qt/window_support.hpp"

extern char** environ;

namespace qf::desktop::test {

using qf::test::TempFolder;

// A daemon that writes one line (its address, its display number) to `fd` once it is ready.
class Daemon {
  public:
    static Result<Daemon> start(std::vector<std::string> args, int fd) {
        int p[2];
        if (::pipe2(p, O_CLOEXEC) != 0) return fail("pipe failed");
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        Daemon d;
        // Forked by hand, before any thread exists, so that the daemon is told to end when this
        // process ends, however it ends.
        d.pid_ = ::fork();
        if (d.pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            const int null_fd = ::open("/dev/null", O_RDWR);
            ::dup2(null_fd, 0);
            for (int out : {1, 2}) {
                if (out != fd) ::dup2(null_fd, out);
            }
            ::dup2(p[1], fd);
            ::execvp(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(p[1]);
        if (d.pid_ < 0) {
            ::close(p[0]);
            return fail("cannot run " + args[0]);
        }
        std::string line;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < end) {
            pollfd pfd{p[0], POLLIN, 0};
            if (::poll(&pfd, 1, 100) <= 0) continue;
            char buf[256];
            const ssize_t n = ::read(p[0], buf, sizeof buf);
            if (n <= 0) break;
            line.append(buf, static_cast<std::size_t>(n));
        }
        ::close(p[0]);
        if (line.find('\n') == std::string::npos) {
            d.stop();
            return fail(args[0] + " did not say it was ready");
        }
        d.line_ = line.substr(0, line.find('\n'));
        return d;
    }
    Daemon() = default;
    Daemon(Daemon&& o) noexcept : pid_(std::exchange(o.pid_, -1)), line_(std::move(o.line_)) {}
    Daemon& operator=(Daemon&& o) noexcept {
        if (this != &o) {
            stop();
            pid_ = std::exchange(o.pid_, -1);
            line_ = std::move(o.line_);
        }
        return *this;
    }
    ~Daemon() { stop(); }

    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    pid_t pid() const { return pid_; }
    const std::string& line() const { return line_; }

  private:
    pid_t pid_ = -1;
    std::string line_;
};

// A session bus of our own: nothing on it but what the test puts there, and no service that it
// could start on demand.
class PrivateBus {
  public:
    static Result<PrivateBus> start(const std::filesystem::path& dir) {
        const auto config = dir / "bus.conf";
        qf::test::write_text(
            config,
            "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
            " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
            "<busconfig><type>session</type><listen>unix:dir=" +
                dir.string() +
                "</listen><auth>EXTERNAL</auth>"
                "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
        auto d = Daemon::start(
            {"dbus-daemon", "--config-file=" + config.string(), "--nofork", "--print-address=1"}, 1);
        if (!d) return fail(d.error());
        PrivateBus b;
        b.daemon_ = std::move(d).value();
        return b;
    }
    const std::string& address() const { return daemon_.line(); }
    void stop() { daemon_.stop(); }

  private:
    Daemon daemon_;
};

class VirtualDisplay {
  public:
    static Result<VirtualDisplay> start() {
        auto d =
            Daemon::start({"Xvfb", "-displayfd", "3", "-screen", "0", "1600x1000x24", "-nolisten", "tcp", "-terminate"}, 3);
        if (!d) return fail(d.error());
        VirtualDisplay v;
        v.daemon_ = std::move(d).value();
        return v;
    }
    std::string name() const { return ":" + daemon_.line(); }
    void stop() { daemon_.stop(); }

  private:
    Daemon daemon_;
};

// Calls over `bus` and waits for the answer while this thread serves its events (the called
// object may live on it).
inline QDBusMessage call_serving(QDBusConnection& bus, const QDBusMessage& m) {
    QDBusPendingCall pending = bus.asyncCall(m, 60000);
    wait_until([&] { return pending.isFinished(); }, std::chrono::seconds(90));
    return pending.reply();
}

// Counts the signals connected to seen(), on the thread it lives on.
class SignalCounter final : public QObject {
    Q_OBJECT
  public:
    int count() const { return count_; }
  public Q_SLOTS:
    void seen() { ++count_; }

  private:
    int count_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Fakes

class FakeWatcher final : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
    Q_PROPERTY(bool IsStatusNotifierHostRegistered READ host_registered)
    Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ items)
    Q_PROPERTY(int ProtocolVersion READ protocol_version)
  public:
    bool host_registered() const { return true; }
    int protocol_version() const { return 0; }
    QStringList items() const {
        std::lock_guard lk(m_);
        return items_;
    }
  public Q_SLOTS:
    void RegisterStatusNotifierItem(const QString& service) {
        std::lock_guard lk(m_);
        items_ << service;
    }
    void RegisterStatusNotifierHost(const QString&) {}

  private:
    mutable std::mutex m_;
    QStringList items_;
};

class FakeNotifications final : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
  public:
    struct Call {
        QString app, icon, summary, body;
        uint replaces = 0;
        QStringList actions;
        QVariantMap hints;
        int timeout = 0;
    };
    QStringList capabilities;
    bool answer = true;  // false: takes the calls and never answers

    std::vector<Call> calls() const {
        std::lock_guard lk(m_);
        return calls_;
    }
  public Q_SLOTS:
    QStringList GetCapabilities() {
        if (!answer) {
            setDelayedReply(true);
            held_ << message();
        }
        return capabilities;
    }
    uint Notify(const QString& app, uint replaces, const QString& icon, const QString& summary,
                const QString& body, const QStringList& actions, const QVariantMap& hints, int timeout) {
        std::lock_guard lk(m_);
        calls_.push_back({app, icon, summary, body, replaces, actions, hints, timeout});
        return static_cast<uint>(calls_.size());
    }
    QString GetServerInformation(QString& vendor, QString& version, QString& protocol_version) {
        vendor = "test";
        version = "1";
        protocol_version = "1.2";
        return "fake";
    }

  private:
    mutable std::mutex m_;
    std::vector<Call> calls_;
    QList<QDBusMessage> held_;
};

class FakeFileManager final : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")
  public:
    QString refuse;  // when set, every call fails with this message

    std::vector<QStringList> shown() const {
        std::lock_guard lk(m_);
        return shown_;
    }
  public Q_SLOTS:
    void ShowItems(const QStringList& uris, const QString&) {
        if (!refuse.isEmpty()) {
            sendErrorReply("org.freedesktop.DBus.Error.Failed", refuse);
            return;
        }
        std::lock_guard lk(m_);
        shown_.push_back(uris);
    }
    void ShowFolders(const QStringList&, const QString&) {}
    void ShowItemProperties(const QStringList&, const QString&) {}

  private:
    mutable std::mutex m_;
    std::vector<QStringList> shown_;
};

// Serves fake services on a connection of its own from a thread of its own, so that a blocking
// call from the GUI thread still gets its answer.
class FakeDesktop {
  public:
    FakeDesktop()
        : bus_(QDBusConnection::connectToBus(QString::fromUtf8(qgetenv("DBUS_SESSION_BUS_ADDRESS")),
                                             QStringLiteral("fake-desktop"))) {
        thread_.start();
    }
    ~FakeDesktop() {
        for (const auto& name : services_) bus_.unregisterService(name);
        for (const auto& path : paths_) bus_.unregisterObject(path);
        thread_.quit();
        thread_.wait();
        for (QObject* o : objects_) delete o;
        QDBusConnection::disconnectFromBus(QStringLiteral("fake-desktop"));
    }

    template <class T>
    T* serve(const QString& service, const QString& path) {
        auto* o = new T();
        o->moveToThread(&thread_);
        objects_.push_back(o);
        bus_.registerObject(path, o, QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllProperties);
        paths_ << path;
        bus_.registerService(service);
        services_ << service;
        return o;
    }
    FakeWatcher* watcher() {
        return serve<FakeWatcher>("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher");
    }
    FakeNotifications* notifications() {
        return serve<FakeNotifications>("org.freedesktop.Notifications", "/org/freedesktop/Notifications");
    }
    FakeFileManager* file_manager() {
        return serve<FakeFileManager>("org.freedesktop.FileManager1", "/org/freedesktop/FileManager1");
    }

    // The connection the test uses to call others (its calls are answered on other threads).
    QDBusConnection& bus() { return bus_; }

  private:
    QDBusConnection bus_;
    QThread thread_;
    std::vector<QObject*> objects_;
    QStringList services_, paths_;
};

}  // namespace qf::desktop::test
