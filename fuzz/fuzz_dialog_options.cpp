// The page's dialog options never crash the parser; accepted filters make filter texts that Qt
// reads back as the same extensions.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "desktop/shell/bridge_logic.hpp"
#include "fuzz/fuzz_check.hpp"

using qf::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    const auto o = qf::shell::parse_dialog_options(in);
    if (!o) return 0;
    require(o->filters.size() <= qf::shell::MAX_DIALOG_FILTERS);
    for (const auto& f : o->filters) {
        const std::string text = qf::shell::dialog_filter_text(f);
        // Exactly one "(" and the patterns inside it: the name cannot open another.
        const auto open = text.find('(');
        require(open != std::string::npos && text.find('(', open + 1) == std::string::npos);
        require(text.ends_with(")"));
        for (const auto& e : f.extensions) require(e.find_first_of(" ()*;") == std::string::npos);
    }
    (void)qf::shell::dialog_answer_json(*o, {"/a"});
    return 0;
}
