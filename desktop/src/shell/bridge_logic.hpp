// The page bridge's Qt-free parts: the open dialog's options, the events held until the page says
// it listens, and the answers the bridge writes itself.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace qf::shell {

struct DialogFilter {
    std::string name;
    std::vector<std::string> extensions;  // without the dot: "torrent"
    bool operator==(const DialogFilter&) const = default;
};

// {directory, multiple, defaultPath, title, filters:[{name, extensions}]}; every key optional,
// null as absent, unknown keys ignored.
struct DialogOptions {
    bool directory = false;
    bool multiple = false;
    std::string default_path;
    std::string title;
    std::vector<DialogFilter> filters;
    bool operator==(const DialogOptions&) const = default;
};

inline constexpr std::size_t MAX_DIALOG_FILTERS = 64;
inline constexpr std::size_t MAX_FILTER_EXTENSIONS = 64;

// Empty text means no options. Fails on anything but a JSON object with keys of those types, and
// on an extension holding characters that would change the filter's meaning (blank, "(", ")",
// "*", ";", "/").
Result<DialogOptions> parse_dialog_options(std::string_view json);

// A filter for Qt's file dialog: "Torrent files (*.torrent *.TORRENT)".
std::string dialog_filter_text(const DialogFilter& f);

// The dialog's answer: null when cancelled, an array whenever `multiple`, else the one path.
std::string dialog_answer_json(const DialogOptions& o, const std::vector<std::string>& paths);

// "command {} not found" as the JSON text the page receives.
std::string unknown_command_json(std::string_view name);

// Events sent before the page listens, kept in order until it does.
inline constexpr std::size_t MAX_HELD_EVENTS = 1000;

struct PageEvent {
    std::string name;
    std::string payload_json;
    bool operator==(const PageEvent&) const = default;
};

class HeldEvents {
public:
    // False (and nothing kept) once MAX_HELD_EVENTS are held.
    bool hold(PageEvent e);
    std::vector<PageEvent> take();
    std::size_t size() const { return events_.size(); }

private:
    std::deque<PageEvent> events_;
};

}  // namespace qf::shell
