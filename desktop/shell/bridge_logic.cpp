/*
 * Parses and formats, without Qt, what the page bridge exchanges. Dialog options arrive as JSON
 * and become DialogOptions with bounded filter lists, which dialog_filter_text turns into the text
 * Qt's dialog reads and dialog_answer_json answers in JSON. A command request must pass method,
 * origin and path checks before it is decoded. HeldEvents is a bounded queue for events that
 * arrive before the page listens. In the options, missing or null members take defaults, and any
 * wrong type fails the whole parse.
 */
#include "desktop/shell/bridge_logic.hpp"

#include <utility>

#include "common/json_read.hpp"
#include "common/json_write.hpp"
#include "common/utf8.hpp"
#include "desktop/shell/page.hpp"
#include "desktop/shell/sources.hpp"

namespace qf::shell {

namespace {

Result<bool> bool_member(const json::Value& root, std::string_view key) {
    const json::Value* v = root.find(key);
    // An absent member and a null member both read as false.
    if (!v || v->is_null()) return false;
    const bool* b = v->get_if<bool>();
    if (!b) return fail("`" + std::string(key) + "` is not a boolean");
    return *b;
}

Result<std::string> text_member(const json::Value& root, std::string_view key) {
    const json::Value* v = root.find(key);
    // An absent or null member gives an empty string.
    if (!v || v->is_null()) return std::string();
    const auto* s = v->get_if<std::string>();
    if (!s) return fail("`" + std::string(key) + "` is not a text");
    return *s;
}

}  // namespace

Result<DialogOptions> parse_dialog_options(std::string_view text) {
    DialogOptions o;
    // Whitespace-only text counts as empty and yields the defaults without parsing.
    if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return o;
    QF_TRY(const json::Value root, json::parse(text));
    // A document that is JSON null also gives the defaults.
    if (root.is_null()) return o;
    if (!root.get_if<json::Object>()) return fail("dialog options are not an object");
    QF_TRY(o.directory, bool_member(root, "directory"));
    QF_TRY(o.multiple, bool_member(root, "multiple"));
    QF_TRY(o.default_path, text_member(root, "defaultPath"));
    QF_TRY(o.title, text_member(root, "title"));
    const json::Value* filters = root.find("filters");
    if (filters && !filters->is_null()) {
        const auto* list = filters->get_if<json::Array>();
        if (!list) return fail("`filters` is not an array");
        // The count is checked before the loop, so an oversized list fails without any filter
        // being read.
        if (list->size() > MAX_DIALOG_FILTERS) return fail("too many filters");
        for (const auto& item : *list) {
            if (!item.get_if<json::Object>()) return fail("a filter is not an object");
            DialogFilter f;
            QF_TRY(f.name, text_member(item, "name"));
            const json::Value* exts = item.find("extensions");
            const auto* ext_list = exts ? exts->get_if<json::Array>() : nullptr;
            // Unlike the other keys, `extensions` is required in each filter; a missing or null
            // one fails.
            if (!ext_list) return fail("a filter has no `extensions` array");
            if (ext_list->size() > MAX_FILTER_EXTENSIONS) return fail("too many extensions in a filter");
            for (const auto& e : *ext_list) {
                const auto* s = e.get_if<std::string>();
                if (!s) return fail("an extension is not a text");
                // Example: "torrent" passes, while "tor rent", "*.torrent" and "" fail; "[" and
                // "]" are refused too.
                if (s->empty() || s->find_first_of(" \t\r\n()*;/[]") != std::string::npos) {
                    return fail("bad extension: " + *s);
                }
                f.extensions.push_back(*s);
            }
            o.filters.push_back(std::move(f));
        }
    }
    return o;
}

std::string dialog_filter_text(const DialogFilter& f) {
    std::string name;
    // Example: the name "Files (all)" becomes "Files  all ", and with the extension torrent the
    // result is "Files  all  (*.torrent)".
    for (char c : f.name) name.push_back(c == '(' || c == ')' || c == ';' ? ' ' : c);  // Qt reads these
    std::string out = name + " (";
    for (std::size_t i = 0; i < f.extensions.size(); ++i) {
        if (i) out += ' ';
        out += "*." + f.extensions[i];
    }
    return out + ")";
}

std::string dialog_answer_json(const DialogOptions& o, const std::vector<std::string>& paths) {
    if (paths.empty()) return "null";
    // With `multiple` set, even a single path is sent as an array.
    if (o.multiple) return json::to_json(paths);
    return json::to_json(paths.front());
}

std::string unknown_command_json(std::string_view name) {
    return json::to_json("command " + std::string(name) + " not found");
}

bool is_call_path(std::string_view encoded_path) { return encoded_path.starts_with(CALL_PATH); }

Result<CallRequest> parse_call_request(std::string_view method, std::string_view initiator,
                                       std::string_view encoded_path, std::string_view encoded_query) {
    if (method != "POST") return fail("commands are sent with POST");
    // The initiator must equal PAGE_SCHEME + "://" + PAGE_HOST exactly, character for character.
    if (initiator != std::string(PAGE_SCHEME) + "://" + PAGE_HOST) return fail("commands come from the page only");
    if (!is_call_path(encoded_path)) return fail("not the command endpoint");
    // The name after the prefix and the query are decoded separately, and a bad escape in either
    // one fails the request.
    auto name = percent_decode(encoded_path.substr(CALL_PATH.size()));
    auto args = percent_decode(encoded_query);
    if (!name || !args) return fail("a bad escape in the command request");
    if (name->empty()) return fail("no command name");
    // UTF-8 is checked after decoding, so bytes that arrived percent-escaped are checked too.
    if (!utf8_valid(*name) || !utf8_valid(*args)) return fail("the command request is not UTF-8 text");
    return CallRequest{std::move(*name), std::move(*args)};
}

bool HeldEvents::hold(PageEvent e) {
    // A full queue drops the new event and keeps the ones already held, in order.
    if (events_.size() >= MAX_HELD_EVENTS) return false;
    events_.push_back(std::move(e));
    return true;
}

std::vector<PageEvent> HeldEvents::take() {
    // All events are moved out in order and the queue is left empty, so hold accepts events again.
    std::vector<PageEvent> out(std::make_move_iterator(events_.begin()), std::make_move_iterator(events_.end()));
    events_.clear();
    return out;
}

}  // namespace qf::shell
