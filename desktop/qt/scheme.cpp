/*
 * Serves the page's own URL scheme to the web engine. register_page_scheme declares the scheme and
 * its flags. For each request, PageSchemeHandler hands the command path on the page host to the
 * Bridge, or serves a GET for an embedded asset from memory. Every other request is denied or not
 * found.
 */
#include "desktop/qt/scheme.hpp"

#include <cstdio>

#include <QBuffer>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>

#include "desktop/qt/bridge.hpp"
#include "desktop/shell/bridge_logic.hpp"

namespace qf::desktop {

void register_page_scheme() {
    QWebEngineUrlScheme scheme(shell::PAGE_SCHEME);
    scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
    // Module scripts are fetched in CORS mode: the scheme must take part in it.
    scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::CorsEnabled |
                    QWebEngineUrlScheme::LocalScheme);
    QWebEngineUrlScheme::registerScheme(scheme);
}

PageSchemeHandler::PageSchemeHandler(std::span<const shell::Asset> assets, Bridge* bridge, QObject* parent)
    : QWebEngineUrlSchemeHandler(parent), assets_(assets), bridge_(bridge) {}

void PageSchemeHandler::requestStarted(QWebEngineUrlRequestJob* job) {
    const QUrl url = job->requestUrl();
    // The command path is tested on the encoded path and before the method check, so command
    // requests may use any method. Assets are looked up by the decoded path.
    if (url.host() == QLatin1String(shell::PAGE_HOST) && shell::is_call_path(url.path(QUrl::FullyEncoded).toStdString())) {
        if (bridge_) {
            bridge_->serve_call_request(job);
        } else {
            job->fail(QWebEngineUrlRequestJob::RequestDenied);
        }
        return;
    }
    if (job->requestMethod() != "GET" || url.host() != QLatin1String(shell::PAGE_HOST)) {
        job->fail(QWebEngineUrlRequestJob::RequestDenied);
        return;
    }
    const shell::Asset* asset = shell::find_asset(assets_, url.path(QUrl::FullyDecoded).toStdString());
    if (!asset) {
        job->fail(QWebEngineUrlRequestJob::UrlNotFound);
        return;
    }
    auto body = shell::decode_asset(*asset);
    if (!body) {
        // A stored asset that fails to decode is logged and answered with a failure instead of a
        // partial body.
        std::fprintf(stderr, "%s\n", body.error().c_str());
        job->fail(QWebEngineUrlRequestJob::RequestFailed);
        return;
    }
    // Parented to the job, so the buffer is deleted along with it. The body is copied into the
    // buffer, so the decoded result may go out of scope.
    auto* buffer = new QBuffer(job);
    buffer->setData(QByteArray(body->data(), static_cast<qsizetype>(body->size())));
    job->reply(QByteArray(asset->mime.data(), static_cast<qsizetype>(asset->mime.size())), buffer);
}

}  // namespace qf::desktop
