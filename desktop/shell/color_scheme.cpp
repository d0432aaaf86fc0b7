/*
 * Puts a preferred colour scheme into the engine's option string: the flags are split at spaces
 * into words, the setting joins the last --blink-settings word or becomes a new one, and the words
 * are joined back with single spaces.
 */
#include "desktop/shell/color_scheme.hpp"

#include <algorithm>
#include <vector>

namespace qf::shell {

std::string with_color_scheme_flag(std::string_view flags, bool dark) {
    // Blink's own numbering: 0 dark, 1 light.
    const std::string setting = std::string("preferredColorScheme=") + (dark ? "0" : "1");
    constexpr std::string_view blink = "--blink-settings=";
    std::vector<std::string> words;
    std::size_t i = 0;
    while (i < flags.size()) {
        while (i < flags.size() && flags[i] == ' ') ++i;
        // find gives npos after the last word, so min clamps end to the size; runs of spaces give
        // no empty words.
        const std::size_t end = std::min(flags.find(' ', i), flags.size());
        if (end > i) words.emplace_back(flags.substr(i, end - i));
        i = end;
    }
    // Chromium reads the last --blink-settings only: ours joins that one.
    bool placed = false;
    for (auto it = words.rbegin(); it != words.rend() && !placed; ++it) {
        if (!it->starts_with(blink)) continue;
        if (it->find("preferredColorScheme=") != std::string::npos) return std::string(flags);
        if (it->size() > blink.size()) *it += ",";
        *it += setting;
        placed = true;
    }
    if (!placed) words.push_back(std::string(blink) + setting);
    std::string out;
    for (const auto& w : words) {
        if (!out.empty()) out += ' ';
        out += w;
    }
    return out;
}

}  // namespace qf::shell
