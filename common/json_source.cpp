// Taking a value whole (skip_tokens), and the tokenizer of JSON text: TextSource, with its limits on
// nesting and the exact number rules.
#include "common/json_source.hpp"

#include <algorithm>
#include <charconv>
#include <climits>
#include <system_error>

#include "common/json_chars.hpp"
#include "common/utf8.hpp"

namespace qf::json {

using detail::is_container_start;
using detail::skip_tokens;
using detail::token_of;

namespace {

// Containers that may be open at once; the one that would open at the 128th level is refused.
constexpr std::size_t MAX_DEPTH = 127;

// Decimal exponent of the first significant digit of a number that from_chars found out of
// range: above zero it overflowed, else it underflowed. `exp` is already saturated.
long long magnitude(std::string_view int_digits, std::string_view frac_digits, long long exp) {
    // The first nonzero integer digit, at index i, stands at power size-i-1 before the exponent:
    // "120" with exp 308 gives 2+308 = 310, which is above zero, so the number overflowed.
    for (std::size_t i = 0; i < int_digits.size(); ++i) {
        if (int_digits[i] != '0') return static_cast<long long>(int_digits.size() - i - 1) + exp;
    }
    // With only zeros before the point, the first nonzero fraction digit at index j stands at
    // power -(j+1): "0.001e-400" gives -3-400 = -403, an underflow.
    for (std::size_t j = 0; j < frac_digits.size(); ++j) {
        if (frac_digits[j] != '0') return exp - static_cast<long long>(j + 1);
    }
    // All digits are zero: the answer is far below zero, so the caller treats the number as an
    // underflow and answers zero.
    return LLONG_MIN / 2;  // zero
}

}  // namespace

// Called where a value starts. A scalar leaves depth at zero and ends the loop after one token. A
// container is followed, keys included, until its end token brings depth back to zero.
Result<void> detail::skip_tokens(Source& in) {
    std::size_t depth = 0;
    do {
        QF_TRY(Token t, in.next());
        if (is_container_start(t.type)) {
            ++depth;
        } else if (t.type == TokenType::end_array || t.type == TokenType::end_object) {
            --depth;
        }
    } while (depth > 0);
    return {};
}

// ---------------------------------------------------------------------------------------------
// TextSource

Error TextSource::fault(std::size_t end, std::string_view description) const {
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < end; ++i) {
        if (in_[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    return Error{std::string(description) + " at line " + std::to_string(line) + " column " +
                 std::to_string(end - line_start)};
}

Error TextSource::fault_here(std::string_view description) const {
    // At the end of the input there is no character to point at, so the place is the end of the
    // text.
    return fault(pos_ < in_.size() ? pos_ + 1 : in_.size(), description);
}

// done_ is the end of the last token taken with next, so a reader's failure points just after the
// value it rejected.
Error TextSource::error(std::string description) const { return fault(done_, description); }

Error TextSource::relay(Error e) const {
    // At the top level the stored part was the whole value: nothing encloses it.
    if (stack_.empty()) return e;
    return fault(done_, e.text);
}

void TextSource::skip_space() {
    while (pos_ < in_.size() && is_space(in_[pos_])) ++pos_;
}

// Once the outermost value closes, nothing more may follow. Inside a container, a comma or the
// closer must come next.
void TextSource::after_value() { expect_ = stack_.empty() ? Expect::done : Expect::comma_or_end; }

Token TextSource::close_container(TokenType type) {
    ++pos_;
    stack_.pop_back();
    after_value();
    return token_of(type);
}

Result<const Token*> TextSource::peek() {
    // The token is scanned once and kept. done_ does not move, so a failure after a peek still
    // points after the previous token taken.
    if (!pending_) {
        QF_TRY(Token t, scan());
        pending_ = std::move(t);
        // Remembers where the kept token ended, so that next sets done_ to that end.
        pending_end_ = pos_;
    }
    return &*pending_;
}

Result<Token> TextSource::next() {
    if (pending_) {
        Result<Token> t(std::move(*pending_));
        pending_.reset();
        done_ = pending_end_;
        return t;
    }
    Result<Token> t = scan();
    if (t) done_ = pos_;
    return t;
}

Result<void> TextSource::skip() {
    // The nesting limit is lifted while a value is skipped, so deeper nesting can be passed over.
    // The destructor sets the limit back to true on every return, failures included.
    struct Restore {
        bool& limit;
        ~Restore() { limit = true; }
    } restore{limit_};
    limit_ = false;
    return skip_tokens(*this);
}

Result<void> TextSource::finish() {
    skip_space();
    // Fails when a peeked token was never taken, when the value is still open, or when any byte
    // other than white space remains.
    if (pending_ || expect_ != Expect::done || pos_ < in_.size()) return fault_here("trailing characters");
    return {};
}

Result<Token> TextSource::scan() {
    skip_space();
    const bool eof = pos_ >= in_.size();
    // The null character is only a placeholder: every case that reads c checks eof first.
    const char c = eof ? '\0' : in_[pos_];
    switch (expect_) {
        case Expect::value:
            return scan_value();
        case Expect::first_item:
            if (eof) return fault_here("EOF while parsing a list");
            if (c == ']') return close_container(TokenType::end_array);
            return scan_value();
        case Expect::first_key:
        case Expect::key_after_comma: {
            const bool first = expect_ == Expect::first_key;
            if (eof) return fault_here(first ? "EOF while parsing an object" : "EOF while parsing a value");
            if (c == '}') {
                if (first) return close_container(TokenType::end_object);
                // A closing brace right after a comma, as in {"a":1,}, is refused.
                return fault_here("trailing comma");
            }
            if (c != '"') return fault_here("key must be a string");
            Token t = token_of(TokenType::key);
            QF_TRY_VOID(scan_string(t.s));
            expect_ = Expect::colon;
            return t;
        }
        case Expect::colon:
            if (eof) return fault_here("EOF while parsing an object");
            if (c != ':') return fault_here("expected `:`");
            ++pos_;
            skip_space();
            return scan_value();
        case Expect::comma_or_end: {
            // expect_ is comma_or_end only after a value inside a container, so stack_ is not
            // empty here.
            const bool in_array = stack_.back() == '[';
            if (eof) return fault_here(in_array ? "EOF while parsing a list" : "EOF while parsing an object");
            if (c == (in_array ? ']' : '}')) {
                return close_container(in_array ? TokenType::end_array : TokenType::end_object);
            }
            if (c != ',') return fault_here(in_array ? "expected `,` or `]`" : "expected `,` or `}`");
            ++pos_;
            if (!in_array) {
                expect_ = Expect::key_after_comma;
                // In an object the comma leads to a key. Scanning again reuses the key checks and
                // their messages for end of input, "}" and a non-string key.
                return scan();
            }
            skip_space();
            // In an array the comma must be followed by a value: "[1,]" is a trailing comma.
            if (pos_ < in_.size() && in_[pos_] == ']') return fault_here("trailing comma");
            return scan_value();
        }
        case Expect::done:
            break;
    }
    return fault_here("trailing characters");
}

Result<Token> TextSource::scan_value() {
    if (pos_ >= in_.size()) return fault_here("EOF while parsing a value");
    Token t;
    switch (in_[pos_]) {
        case '[':
        case '{': {
            // With 127 containers open, the next '[' or '{' is refused. While skip runs, limit_ is
            // false and any depth is accepted.
            if (limit_ && stack_.size() >= MAX_DEPTH) return fault_here("recursion limit exceeded");
            const char c = in_[pos_++];
            stack_.push_back(c);
            // Containers don't call after_value: the next scan looks for their first item or key.
            expect_ = c == '[' ? Expect::first_item : Expect::first_key;
            return token_of(c == '[' ? TokenType::begin_array : TokenType::begin_object);
        }
        case '"':
            t.type = TokenType::string;
            QF_TRY_VOID(scan_string(t.s));
            break;
        case 't':
            QF_TRY_VOID(scan_literal("true"));
            t.type = TokenType::boolean;
            t.b = true;
            break;
        case 'f':
            QF_TRY_VOID(scan_literal("false"));
            t.type = TokenType::boolean;
            break;
        case 'n':
            QF_TRY_VOID(scan_literal("null"));
            break;
        case '-':
        case '0': case '1': case '2': case '3': case '4':
        case '5': case '6': case '7': case '8': case '9': {
            QF_TRY(t, scan_number());
            break;
        }
        default:
            return fault_here("expected value");
    }
    after_value();
    return t;
}

Result<void> TextSource::scan_literal(std::string_view word) {
    for (char w : word) {
        if (pos_ >= in_.size()) return fault_here("EOF while parsing a value");
        // Compares byte by byte: "tru" at the end of the text is EOF, and "trux" fails at x as
        // "expected ident".
        if (in_[pos_] != w) return fault_here("expected ident");
        ++pos_;
    }
    return {};
}

Result<Token> TextSource::scan_number() {
    const std::size_t start = pos_;
    const bool negative = in_[pos_] == '-';
    if (negative) ++pos_;
    auto digits = [&]() -> Result<void> {  // one or more
        if (pos_ >= in_.size()) return fault_here("EOF while parsing a value");
        if (!is_digit(in_[pos_])) return fault_here("invalid number");
        while (pos_ < in_.size() && is_digit(in_[pos_])) ++pos_;
        return {};
    };

    const std::size_t int_start = pos_;
    if (pos_ < in_.size() && in_[pos_] == '0') {
        ++pos_;
        // A leading zero may not be followed by more digits: "01" fails at the 1.
        if (pos_ < in_.size() && is_digit(in_[pos_])) return fault_here("invalid number");
    } else {
        QF_TRY_VOID(digits());
    }
    const std::string_view int_digits = in_.substr(int_start, pos_ - int_start);

    bool fractional = false;
    std::string_view frac_digits;
    if (pos_ < in_.size() && in_[pos_] == '.') {
        fractional = true;
        ++pos_;
        const std::size_t frac_start = pos_;
        QF_TRY_VOID(digits());
        frac_digits = in_.substr(frac_start, pos_ - frac_start);
    }
    long long exp = 0;
    if (pos_ < in_.size() && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
        // An exponent makes the number floating point even without a fraction: "1e2" is 100.0, not
        // an integer.
        fractional = true;
        ++pos_;
        bool exp_negative = false;
        if (pos_ < in_.size() && (in_[pos_] == '+' || in_[pos_] == '-')) exp_negative = in_[pos_++] == '-';
        const std::size_t exp_start = pos_;
        QF_TRY_VOID(digits());
        for (std::size_t i = exp_start; i < pos_; ++i) {
            // Stops growing once past 1'000'000'000, so a very long exponent cannot overflow exp.
            if (exp < 1'000'000'000) exp = exp * 10 + (in_[i] - '0');
        }
        if (exp_negative) exp = -exp;
    }

    Token t;
    if (!fractional) {
        std::uint64_t mag = 0;
        // int_digits holds no sign. A magnitude past 2^64-1, such as 18446744073709551616, leaves
        // from_chars out of range and falls through to floating point.
        const auto r = std::from_chars(int_digits.data(), int_digits.data() + int_digits.size(), mag);
        if (r.ec == std::errc{}) {
            if (!negative) {
                t.type = TokenType::u64;
                t.u = mag;
                return t;
            }
            // -0 is no negative integer: it stays the floating-point -0.0, as the sign says.
            if (mag != 0 && mag <= std::uint64_t{1} << 63) {
                t.type = TokenType::i64;
                t.i = static_cast<std::int64_t>(0 - mag);
                return t;
            }
        }
        // Beyond 64 bits: floating point.
    }
    const std::string_view text = in_.substr(start, pos_ - start);
    double d = 0;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), d);
    // Parses the whole text with its sign, fraction and exponent. "1e400" is out of range with
    // magnitude 400, a fault. "1e-400" has magnitude -400 and becomes 0.0, keeping its sign.
    if (r.ec == std::errc::result_out_of_range) {
        // from_chars refuses underflow as well; only overflow is a fault, underflow is zero.
        if (magnitude(int_digits, frac_digits, exp) > 0) return fault(pos_, "number out of range");
        d = negative ? -0.0 : 0.0;
    } else if (r.ec != std::errc{} || r.ptr != text.data() + text.size()) {
        return fault(pos_, "invalid number");
    }
    t.type = TokenType::f64;
    t.d = d;
    return t;
}

Result<char32_t> TextSource::scan_hex4() {
    char32_t cp = 0;
    // The four hex digits are read most significant first: "00e9" gives 0xE9.
    for (int k = 0; k < 4; ++k) {
        if (pos_ >= in_.size()) return fault(in_.size(), "EOF while parsing a string");
        const int h = hex_digit(in_[pos_]);
        if (h < 0) return fault_here("invalid escape");
        cp = cp * 16 + static_cast<char32_t>(h);
        ++pos_;
    }
    return cp;
}

Result<void> TextSource::scan_string(std::string& out) {
    ++pos_;  // the opening quotation mark
    out.clear();
    for (;;) {
        const std::size_t run = pos_;
        // Runs of plain bytes stop only at ASCII bytes, which never occur inside a multibyte UTF-8
        // sequence. Checking each run alone therefore finds the same faults as checking the whole
        // string.
        while (pos_ < in_.size()) {
            const auto c = static_cast<unsigned char>(in_[pos_]);
            if (c == '"' || c == '\\' || c < 0x20) break;
            ++pos_;
        }
        const std::string_view raw = in_.substr(run, pos_ - run);
        if (auto bad = utf8_check(raw)) {
            // Moves to the first invalid byte, so fault_here names its column.
            pos_ = run + bad->valid_up_to;
            return fault_here("invalid UTF-8 in string");
        }
        out.append(raw);
        if (pos_ >= in_.size()) return fault(in_.size(), "EOF while parsing a string");
        const char c = in_[pos_];
        if (c == '"') {
            ++pos_;
            return {};
        }
        // Only a raw control character can stop the run here, and JSON requires those to be
        // escaped.
        if (c != '\\') return fault_here("control character (\\u0000-\\u001F) found while parsing a string");
        ++pos_;
        if (pos_ >= in_.size()) return fault(in_.size(), "EOF while parsing a string");
        const char e = in_[pos_++];
        // simple_escape answers a negative number for letters it doesn't map, and those go on to
        // the switch below.
        if (const int plain = simple_escape(e); plain >= 0) {
            out += static_cast<char>(plain);
            continue;
        }
        switch (e) {
            case 'u': {
                QF_TRY(char32_t cp, scan_hex4());
                // A trailing surrogate with no leading one before it is refused.
                if (cp >= 0xDC00 && cp <= 0xDFFF) return fault(pos_, "lone surrogate in hex escape");
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    // A leading surrogate needs a trailing one in the very next escape.
                    for (const char want : {'\\', 'u'}) {
                        if (pos_ >= in_.size()) return fault(in_.size(), "EOF while parsing a string");
                        if (in_[pos_] != want) return fault(pos_, "lone surrogate in hex escape");
                        ++pos_;
                    }
                    QF_TRY(char32_t low, scan_hex4());
                    if (low < 0xDC00 || low > 0xDFFF) return fault(pos_, "lone surrogate in hex escape");
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                }
                utf8_append(out, cp);
                break;
            }
            default:
                return fault(pos_, "invalid escape");
        }
    }
}
}  // namespace qf::json
