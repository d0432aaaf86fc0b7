// The page's URL scheme: quillfern://app/<path> serves the embedded assets, and the bridge's
// command endpoint (shell::CALL_PATH).
#pragma once

#include <span>

#include <QPointer>
#include <QWebEngineUrlSchemeHandler>

#include "desktop/shell/page.hpp"

namespace qf::desktop {

class Bridge;

// Must run before the QApplication exists.
void register_page_scheme();

class PageSchemeHandler final : public QWebEngineUrlSchemeHandler {
public:
    // Without a bridge, the command endpoint refuses every request.
    PageSchemeHandler(std::span<const shell::Asset> assets, Bridge* bridge, QObject* parent);
    void requestStarted(QWebEngineUrlRequestJob* job) override;

private:
    std::span<const shell::Asset> assets_;
    QPointer<Bridge> bridge_;
};

}  // namespace qf::desktop
