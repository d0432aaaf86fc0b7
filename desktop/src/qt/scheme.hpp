// The page's URL scheme: quillfern://app/<path> serves the embedded assets.
#pragma once

#include <span>

#include <QWebEngineUrlSchemeHandler>

#include "desktop/src/shell/page.hpp"

namespace qf::desktop {

// Must run before the QApplication exists.
void register_page_scheme();

class PageSchemeHandler final : public QWebEngineUrlSchemeHandler {
public:
    PageSchemeHandler(std::span<const shell::Asset> assets, QObject* parent);
    void requestStarted(QWebEngineUrlRequestJob* job) override;

private:
    std::span<const shell::Asset> assets_;
};

}  // namespace qf::desktop
