/*
 * Picks the one line of an opener's output that explains its failure: lines are trimmed, blank
 * ones are dropped, and each line counts as a warning or not by skipping its leading "label:"
 * words and testing whether the next word ends in "warning", in any case.
 */
#include "desktop/shell/opener_text.hpp"

#include <cctype>

namespace qf::shell {

namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

bool ends_with_warning(std::string_view word) {
    constexpr std::string_view WARNING = "warning";
    if (word.size() < WARNING.size()) return false;
    word = word.substr(word.size() - WARNING.size());
    for (std::size_t i = 0; i < WARNING.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(word[i])) != WARNING[i]) return false;
    }
    return true;
}

// "Warning: ...", "run-mailcap: warning: ...", "(gio:12): GLib-GIO-WARNING **: ...": after the
// labels that name the program or a line ("name: ", "882: "), the first word is a warning's.
bool is_warning(std::string_view line) {
    // Trace: "run-mailcap: warning: x" skips the label "run-mailcap" and matches "warning";
    // "(gio:12): GLib-GIO-WARNING **" matches its second word; "www-browser: not found" stops at
    // "not", which is no label.
    for (;;) {
        const std::size_t word_end = line.find_first_of(" \t");
        std::string_view word = line.substr(0, word_end);
        // A lone ":" is not a label, so the scan ends there.
        const bool label = word.size() > 1 && word.back() == ':';
        if (label) word.remove_suffix(1);
        if (ends_with_warning(word)) return true;
        if (!label || word_end == std::string_view::npos) return false;
        line = trim(line.substr(word_end));
    }
}

}  // namespace

std::string opener_failure_reason(std::string_view text) {
    std::string_view last;
    std::string_view last_warning;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const std::string_view line = trim(text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (line.empty()) continue;
        (is_warning(line) ? last_warning : last) = line;
    }
    // A single non-warning line anywhere wins over any number of later warnings.
    return std::string(last.empty() ? last_warning : last);
}

}  // namespace qf::shell
