/*
 * Upper-cases code points, tests their printability and quotes text for messages, all from the
 * generated tables included below. UPPER_EXPANSIONS lists code points with up to three results,
 * UPPER_RUNS groups one-to-one mappings into evenly spaced runs, and PRINTABLE_TOGGLES holds
 * sorted boundaries. Every lookup is a binary search and relies on its table being sorted by code
 * point. quote_literal combines UTF-8 decoding with unicode_printable.
 */
#include "engine/unicode.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "common/utf8.hpp"

namespace qf {

namespace {

// Code points first, first + step and onward, count of them, each map to themselves plus delta;
// with first F, step 2 and count 3 a run covers F, F + 2 and F + 4.
struct UpperRun {
    char32_t first;
    std::uint16_t count;
    std::uint8_t step;
    std::int32_t delta;
};

// upper holds up to three code points; unused slots are 0, which ends the copy.
struct UpperExpansion {
    char32_t cp;
    char32_t upper[3];
};

#include "engine/unicode_tables.inc"

char hex_digit(unsigned v) { return "0123456789abcdef"[v & 0xF]; }

}  // namespace

std::size_t unicode_upper(char32_t cp, char32_t out[3]) {
    if (cp < 0x80) {
        out[0] = (cp >= 'a' && cp <= 'z') ? cp - 0x20 : cp;
        return 1;
    }
    // Expansions are searched before runs, so a code point listed in both uses its expansion.
    const auto* exp = std::lower_bound(std::begin(UPPER_EXPANSIONS), std::end(UPPER_EXPANSIONS), cp,
                                       [](const UpperExpansion& e, char32_t c) { return e.cp < c; });
    if (exp != std::end(UPPER_EXPANSIONS) && exp->cp == cp) {
        std::size_t n = 0;
        while (n < 3 && exp->upper[n] != 0) {
            out[n] = exp->upper[n];
            ++n;
        }
        return n;
    }
    // Runs are built from consecutive entries of the sorted mapping, so their spans are disjoint and
    // sorted: only the last run starting at or before cp can hold it.
    const auto* run = std::upper_bound(std::begin(UPPER_RUNS), std::end(UPPER_RUNS), cp,
                                       [](char32_t c, const UpperRun& r) { return c < r.first; });
    out[0] = cp;
    if (run != std::begin(UPPER_RUNS)) {
        --run;
        const char32_t off = cp - run->first;
        // A cp inside the run's span but off its step, or at or past count steps, keeps its own
        // value.
        if (off % run->step == 0 && off / run->step < run->count) {
            out[0] = static_cast<char32_t>(static_cast<std::int64_t>(cp) + run->delta);
        }
    }
    return 1;
}

bool unicode_printable(char32_t cp) {
    // The number of toggles at or below cp decides: even means printable.
    const auto n = std::upper_bound(std::begin(PRINTABLE_TOGGLES), std::end(PRINTABLE_TOGGLES), cp) -
                   std::begin(PRINTABLE_TOGGLES);
    return n % 2 == 0;
}

std::string quote_literal(std::string_view text, char quote) {
    // The text is made valid first so that utf8_next only sees valid sequences; invalid bytes show
    // up as U+FFFD.
    const std::string valid = utf8_lossy(text);
    std::string out;
    out.reserve(valid.size() + 2);
    out.push_back(quote);
    std::size_t pos = 0;
    while (pos < valid.size()) {
        const char32_t cp = utf8_next(valid, pos);
        // These escapes are tried before the quote and printability tests, so they win over both.
        switch (cp) {
            case U'\0': out += "\\0"; continue;
            case U'\t': out += "\\t"; continue;
            case U'\r': out += "\\r"; continue;
            case U'\n': out += "\\n"; continue;
            case U'\\': out += "\\\\"; continue;
            default: break;
        }
        if (cp == static_cast<char32_t>(quote)) {
            out.push_back('\\');
            out.push_back(quote);
        } else if (unicode_printable(cp)) {
            utf8_append(out, cp);
        } else {
            out += "\\u{";
            bool started = false;
            for (int shift = 20; shift >= 0; shift -= 4) {
                const unsigned nib = (cp >> shift) & 0xF;
                if (nib != 0 || started || shift == 0) {
                    out.push_back(hex_digit(nib));
                    started = true;
                }
            }
            out.push_back('}');
        }
    }
    out.push_back(quote);
    return out;
}

}  // namespace qf
