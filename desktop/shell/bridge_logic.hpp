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

// The page's command endpoint on its own origin: POST quillfern://app/.bridge/call/<name>?<args>,
// the command name and its JSON arguments each percent-encoded. The answer's body is the command's
// reply JSON; its type tells success from failure. Commands answered this way never travel inside
// a web channel message, which would escape a large answer into a JSON string of its own.
inline constexpr std::string_view CALL_PATH = "/.bridge/call/";
inline constexpr std::string_view CALL_URL = "quillfern://app/.bridge/call/";
inline constexpr std::string_view CALL_OK_TYPE = "application/json";
inline constexpr std::string_view CALL_ERROR_TYPE = "application/vnd.quillfern.error+json";

struct CallRequest {
    std::string name;
    std::string args_json;
    bool operator==(const CallRequest&) const = default;
};

// Whether a request path (as sent, still percent-encoded) is for the command endpoint.
bool is_call_path(std::string_view encoded_path);

// The command of a request to the endpoint: only a POST from the page's own origin (the initiator
// "quillfern://app") is one; anything else (a link, an image, a navigation, another origin) fails.
Result<CallRequest> parse_call_request(std::string_view method, std::string_view initiator,
                                       std::string_view encoded_path, std::string_view encoded_query);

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
