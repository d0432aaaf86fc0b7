// Reading JSON: the tokenizer of text, the source over stored values, and the record readers.
#include <algorithm>
#include <charconv>
#include <climits>
#include <system_error>

#include "common/json.hpp"
#include "common/json_chars.hpp"
#include "common/utf8.hpp"

namespace qf::json {

namespace {

// Containers that may be open at once; the one that would open at the 128th level is refused.
constexpr std::size_t MAX_DEPTH = 127;

bool is_container_start(TokenType t) { return t == TokenType::begin_array || t == TokenType::begin_object; }

// Takes the next value token by token. Iterative: only a counter of open containers, however
// deep the value is.
Result<void> skip_tokens(Source& in) {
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

Token token_of(TokenType type) {
    Token t;
    t.type = type;
    return t;
}

// Decimal exponent of the first significant digit of a number that from_chars found out of
// range: above zero it overflowed, else it underflowed. `exp` is already saturated.
long long magnitude(std::string_view int_digits, std::string_view frac_digits, long long exp) {
    for (std::size_t i = 0; i < int_digits.size(); ++i) {
        if (int_digits[i] != '0') return static_cast<long long>(int_digits.size() - i - 1) + exp;
    }
    for (std::size_t j = 0; j < frac_digits.size(); ++j) {
        if (frac_digits[j] != '0') return exp - static_cast<long long>(j + 1);
    }
    return LLONG_MIN / 2;  // zero
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Value

const Value* Value::find(std::string_view key) const {
    if (const Object* o = get_if<Object>()) {
        for (const auto& [k, v] : *o) {
            if (k == key) return &v;
        }
    }
    return nullptr;
}

bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }

// ---------------------------------------------------------------------------------------------
// Descriptions

std::string quote_found(std::string_view text) {
    // Cut on a character boundary (the text is valid UTF-8: it came through the reader).
    constexpr std::size_t MAX_QUOTED = 64;
    bool cut = false;
    if (text.size() > MAX_QUOTED) {
        std::size_t end = MAX_QUOTED;
        while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
        text = text.substr(0, end);
        cut = true;
    }
    std::string out;
    out.reserve(text.size() + 8);
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        unsigned code = 0x100;  // no escape
        if (c < 0x20 || c == 0x7F) {
            code = c;
        } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
            code = static_cast<unsigned char>(text[++i]);  // C1 control U+0080..U+009F
        } else if (c == '"' || c == '\\') {
            out += '\\';
        }
        if (code == 0x100) {
            out += static_cast<char>(c);
            continue;
        }
        append_control_escape(out, code);
    }
    if (cut) out += "...";
    return out;
}

std::string describe(const Token& t) {
    switch (t.type) {
        case TokenType::null: return "null";
        case TokenType::boolean: return t.b ? "boolean `true`" : "boolean `false`";
        case TokenType::u64: return "integer `" + std::to_string(t.u) + "`";
        case TokenType::i64: return "integer `" + std::to_string(t.i) + "`";
        case TokenType::f64: {
            std::string s = "floating point `";
            write_double(s, t.d);
            return s + "`";
        }
        case TokenType::string: return "string \"" + quote_found(t.s) + "\"";
        case TokenType::begin_array: return "sequence";
        case TokenType::begin_object: return "map";
        case TokenType::key: return "map key";
        case TokenType::end_array: return "end of sequence";
        case TokenType::end_object: return "end of map";
    }
    return "value";
}

std::string one_of(std::span<const std::string_view> names) {
    auto tick = [](std::string_view n) { return "`" + std::string(n) + "`"; };
    if (names.empty()) return "no variant";
    if (names.size() == 1) return tick(names[0]);
    if (names.size() == 2) return tick(names[0]) + " or " + tick(names[1]);
    std::string s = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) s += ", ";
        s += tick(names[i]);
    }
    return s;
}

Error invalid_type(Source& in, std::string_view expected) {
    auto t = in.next();
    if (!t) return std::move(t).take_error();
    return in.error("invalid type: " + describe(*t) + ", expected " + std::string(expected));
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
    return fault(pos_ < in_.size() ? pos_ + 1 : in_.size(), description);
}

Error TextSource::error(std::string description) const { return fault(done_, description); }

Error TextSource::relay(Error e) const {
    // At the top level the stored part was the whole value: nothing encloses it.
    if (stack_.empty()) return e;
    return fault(done_, e.text);
}

void TextSource::skip_space() {
    while (pos_ < in_.size() && is_space(in_[pos_])) ++pos_;
}

void TextSource::after_value() { expect_ = stack_.empty() ? Expect::done : Expect::comma_or_end; }

Token TextSource::close_container(TokenType type) {
    ++pos_;
    stack_.pop_back();
    after_value();
    return token_of(type);
}

Result<const Token*> TextSource::peek() {
    if (!pending_) {
        QF_TRY(Token t, scan());
        pending_ = std::move(t);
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
    struct Restore {
        bool& limit;
        ~Restore() { limit = true; }
    } restore{limit_};
    limit_ = false;
    return skip_tokens(*this);
}

Result<void> TextSource::finish() {
    skip_space();
    if (pending_ || expect_ != Expect::done || pos_ < in_.size()) return fault_here("trailing characters");
    return {};
}

Result<Token> TextSource::scan() {
    skip_space();
    const bool eof = pos_ >= in_.size();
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
            const bool in_array = stack_.back() == '[';
            if (eof) return fault_here(in_array ? "EOF while parsing a list" : "EOF while parsing an object");
            if (c == (in_array ? ']' : '}')) {
                return close_container(in_array ? TokenType::end_array : TokenType::end_object);
            }
            if (c != ',') return fault_here(in_array ? "expected `,` or `]`" : "expected `,` or `}`");
            ++pos_;
            if (!in_array) {
                expect_ = Expect::key_after_comma;
                return scan();
            }
            skip_space();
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
            if (limit_ && stack_.size() >= MAX_DEPTH) return fault_here("recursion limit exceeded");
            const char c = in_[pos_++];
            stack_.push_back(c);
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
        fractional = true;
        ++pos_;
        bool exp_negative = false;
        if (pos_ < in_.size() && (in_[pos_] == '+' || in_[pos_] == '-')) exp_negative = in_[pos_++] == '-';
        const std::size_t exp_start = pos_;
        QF_TRY_VOID(digits());
        for (std::size_t i = exp_start; i < pos_; ++i) {
            if (exp < 1'000'000'000) exp = exp * 10 + (in_[i] - '0');
        }
        if (exp_negative) exp = -exp;
    }

    Token t;
    if (!fractional) {
        std::uint64_t mag = 0;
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
        while (pos_ < in_.size()) {
            const auto c = static_cast<unsigned char>(in_[pos_]);
            if (c == '"' || c == '\\' || c < 0x20) break;
            ++pos_;
        }
        const std::string_view raw = in_.substr(run, pos_ - run);
        if (auto bad = utf8_check(raw)) {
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
        if (c != '\\') return fault_here("control character (\\u0000-\\u001F) found while parsing a string");
        ++pos_;
        if (pos_ >= in_.size()) return fault(in_.size(), "EOF while parsing a string");
        const char e = in_[pos_++];
        if (const int plain = simple_escape(e); plain >= 0) {
            out += static_cast<char>(plain);
            continue;
        }
        switch (e) {
            case 'u': {
                QF_TRY(char32_t cp, scan_hex4());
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

// ---------------------------------------------------------------------------------------------
// ValueSource

Token ValueSource::open(const Value& v) {
    Token t;
    switch (v.type()) {
        case Value::Type::null: break;
        case Value::Type::boolean:
            t.type = TokenType::boolean;
            t.b = *v.get_if<bool>();
            break;
        case Value::Type::u64:
            t.type = TokenType::u64;
            t.u = *v.get_if<std::uint64_t>();
            break;
        case Value::Type::i64:
            t.type = TokenType::i64;
            t.i = *v.get_if<std::int64_t>();
            break;
        case Value::Type::f64:
            t.type = TokenType::f64;
            t.d = *v.get_if<double>();
            break;
        case Value::Type::string:
            t.type = TokenType::string;
            t.s = *v.get_if<std::string>();
            break;
        case Value::Type::array:
            t.type = TokenType::begin_array;
            stack_.push_back(Frame{&v});
            break;
        case Value::Type::object:
            t.type = TokenType::begin_object;
            stack_.push_back(Frame{&v});
            break;
    }
    return t;
}

void ValueSource::pass_hidden(Frame& f) const {
    if (f.container == root_ && stack_.size() == 1 && !f.value_due && f.next == hidden_) ++f.next;
}

const Value* ValueSource::take_stored_container() {
    if (pending_) {
        if (!is_container_start(pending_->type)) return nullptr;
        // peek() opened it: its frame is the innermost.
        const Value* v = stack_.back().container;
        stack_.pop_back();
        pending_.reset();
        return v;
    }
    const Value* next = nullptr;
    if (stack_.empty()) {
        if (!started_) next = root_;
    } else {
        Frame& f = stack_.back();
        pass_hidden(f);
        if (const Array* a = f.container->get_if<Array>()) {
            if (f.next < a->size()) next = &(*a)[f.next];
        } else if (f.value_due) {
            next = &(*f.container->get_if<Object>())[f.next].second;
        }
    }
    if (!next || (next->type() != Value::Type::array && next->type() != Value::Type::object)) return nullptr;
    if (stack_.empty()) {
        started_ = true;
    } else {
        stack_.back().value_due = false;
        ++stack_.back().next;
    }
    return next;
}

Result<Token> ValueSource::produce() {
    if (stack_.empty()) {
        if (started_) return error("no value left to read");
        started_ = true;
        return open(*root_);
    }
    Frame& f = stack_.back();
    pass_hidden(f);
    if (const Array* a = f.container->get_if<Array>()) {
        if (f.next < a->size()) {
            const Value& item = (*a)[f.next++];
            return open(item);
        }
        stack_.pop_back();
        return token_of(TokenType::end_array);
    }
    const Object& o = *f.container->get_if<Object>();
    if (f.value_due) {
        f.value_due = false;
        const Value& item = o[f.next++].second;
        return open(item);
    }
    if (f.next < o.size()) {
        f.value_due = true;
        Token t = token_of(TokenType::key);
        t.s = o[f.next].first;
        return t;
    }
    stack_.pop_back();
    return token_of(TokenType::end_object);
}

Result<const Token*> ValueSource::peek() {
    if (!pending_) {
        QF_TRY(Token t, produce());
        pending_ = std::move(t);
    }
    return &*pending_;
}

Result<Token> ValueSource::next() {
    if (pending_) {
        Token t = std::move(*pending_);
        pending_.reset();
        return t;
    }
    return produce();
}

Result<void> ValueSource::skip() {
    if (pending_) {
        // A container already opened by peek: dropping its frame skips it.
        if (is_container_start(pending_->type)) stack_.pop_back();
        pending_.reset();
        return {};
    }
    if (stack_.empty()) {
        if (started_) return error("no value left to read");
        started_ = true;
        return {};
    }
    Frame& f = stack_.back();
    pass_hidden(f);
    if (const Array* a = f.container->get_if<Array>()) {
        if (f.next >= a->size()) return error("no value left to read");
    } else if (!f.value_due) {
        return error("no value left to read");
    }
    f.value_due = false;
    ++f.next;
    return {};
}

// ---------------------------------------------------------------------------------------------
// Plain types

namespace {

Result<std::uint64_t> read_unsigned(Source& in, std::uint64_t max, std::string_view expected) {
    QF_TRY(const Token* t, in.peek());
    if (t->type != TokenType::u64 && t->type != TokenType::i64) return invalid_type(in, expected);
    QF_TRY(Token n, in.next());
    if (n.type == TokenType::i64 || n.u > max) {
        return in.error("invalid value: " + describe(n) + ", expected " + std::string(expected));
    }
    return n.u;
}

}  // namespace

Result<void> read_json(Source& in, bool& out) {
    QF_TRY(const Token* t, in.peek());
    if (t->type != TokenType::boolean) return invalid_type(in, "a boolean");
    QF_TRY(Token b, in.next());
    out = b.b;
    return {};
}

Result<void> read_json(Source& in, std::string& out) {
    QF_TRY(const Token* t, in.peek());
    if (t->type != TokenType::string) return invalid_type(in, "a string");
    QF_TRY(Token s, in.next());
    out = std::move(s.s);
    return {};
}

Result<void> read_json(Source& in, double& out) {
    QF_TRY(const Token* t, in.peek());
    switch (t->type) {
        case TokenType::u64: out = static_cast<double>(t->u); break;
        case TokenType::i64: out = static_cast<double>(t->i); break;
        case TokenType::f64: out = t->d; break;
        default: return invalid_type(in, "f64");
    }
    QF_TRY_VOID(in.next());
    return {};
}

Result<void> read_json(Source& in, std::uint64_t& out) {
    QF_TRY(out, read_unsigned(in, UINT64_MAX, "u64"));
    return {};
}

Result<void> read_json(Source& in, std::uint32_t& out) {
    QF_TRY(const std::uint64_t v, read_unsigned(in, UINT32_MAX, "u32"));
    out = static_cast<std::uint32_t>(v);
    return {};
}

Result<void> read_json(Source& in, std::uint16_t& out) {
    QF_TRY(const std::uint64_t v, read_unsigned(in, UINT16_MAX, "u16"));
    out = static_cast<std::uint16_t>(v);
    return {};
}

Result<void> read_json(Source& in, Value& out) {
    // Iterative; the source's nesting limit bounds the tree (and so its recursive destruction).
    std::vector<Value*> open;  // containers being filled, innermost last
    for (;;) {
        QF_TRY(Token t, in.next());
        Value* slot = &out;
        if (!open.empty()) {
            Value* top = open.back();
            if (t.type == TokenType::end_array || t.type == TokenType::end_object) {
                // Kept trees can be large (a 1.5 MiB message of many small records): small
                // containers drop their spare capacity. Large ones keep it, since the copy that
                // shrinking takes would cost more than the spare room.
                constexpr std::size_t SHRINK_BELOW = 64;
                if (Array* a = top->get_if<Array>()) {
                    if (a->size() < SHRINK_BELOW) a->shrink_to_fit();
                } else if (Object* o = top->get_if<Object>(); o->size() < SHRINK_BELOW) {
                    o->shrink_to_fit();
                }
                open.pop_back();
                if (open.empty()) return {};
                continue;
            }
            if (Array* a = top->get_if<Array>()) {
                slot = &a->emplace_back();
            } else if (t.type == TokenType::key) {
                top->get_if<Object>()->emplace_back(std::move(t.s), Value());
                continue;
            } else {
                slot = &top->get_if<Object>()->back().second;
            }
        }
        switch (t.type) {
            case TokenType::null: *slot = Value(); break;
            case TokenType::boolean: *slot = Value(t.b); break;
            case TokenType::u64: *slot = Value(t.u); break;
            case TokenType::i64: *slot = Value(t.i); break;
            case TokenType::f64: *slot = Value(t.d); break;
            case TokenType::string: *slot = Value(std::move(t.s)); break;
            case TokenType::begin_array:
                *slot = Value(Array{});
                open.push_back(slot);
                break;
            case TokenType::begin_object:
                *slot = Value(Object{});
                open.push_back(slot);
                break;
            default:
                return in.error("expected value");
        }
        if (open.empty()) return {};
    }
}

// ---------------------------------------------------------------------------------------------
// Records

bool Field::missing_from_object() const {
    if (reset_) {
        reset_(target_);
        return true;
    }
    return presence_ == Presence::defaulted;
}

Result<void> read_record(Source& in, const RecordForm& form, std::initializer_list<Field> fields) {
    const Field* f = fields.begin();
    const std::size_t n = fields.size();
    QF_TRY(const Token* first, in.peek());

    if (first->type == TokenType::begin_object) {
        QF_TRY_VOID(in.next());
        // Records have a handful of fields: their flags fit in one word, without an allocation.
        constexpr std::size_t WORD = 64;
        std::uint64_t seen_word = 0;
        std::vector<bool> seen_more(n > WORD ? n : 0, false);
        auto seen = [&](std::size_t i) { return n <= WORD ? (seen_word >> i & 1) != 0 : seen_more[i]; };
        for (;;) {
            QF_TRY(Token k, in.next());
            if (k.type == TokenType::end_object) break;
            std::size_t i = 0;
            while (i < n && f[i].name() != k.s) ++i;
            if (i == n) {
                QF_TRY_VOID(in.skip());
                continue;
            }
            if (seen(i)) return in.error("duplicate field `" + k.s + "`");
            if (n <= WORD) {
                seen_word |= std::uint64_t{1} << i;
            } else {
                seen_more[i] = true;
            }
            QF_TRY_VOID(f[i].read(in));
        }
        for (std::size_t i = 0; i < n; ++i) {
            if (!seen(i) && !f[i].missing_from_object()) {
                return in.error("missing field `" + std::string(f[i].name()) + "`");
            }
        }
        return {};
    }

    if (first->type == TokenType::begin_array && form.array_form) {
        QF_TRY_VOID(in.next());
        auto length_error = [&](std::size_t got) {
            return in.error("invalid length " + std::to_string(got) + ", expected " + std::string(form.expecting) +
                            " with " + std::to_string(n) + (n == 1 ? " element" : " elements"));
        };
        std::size_t count = 0;
        for (; count < n; ++count) {
            QF_TRY(const Token* t, in.peek());
            if (t->type == TokenType::end_array) {
                for (std::size_t i = count; i < n; ++i) {
                    if (!f[i].may_end_array()) return length_error(count);
                }
                break;
            }
            QF_TRY_VOID(f[count].read(in));
        }
        // More elements than fields: count them all for the message.
        std::size_t total = count;
        for (;;) {
            QF_TRY(const Token* t, in.peek());
            if (t->type == TokenType::end_array) break;
            QF_TRY_VOID(in.skip());
            ++total;
        }
        QF_TRY_VOID(in.next());
        if (total > n) return length_error(total);
        return {};
    }

    return invalid_type(in, form.expecting);
}

namespace {

Result<std::size_t> read_tag(Source& in, const TagForm& form) {
    QF_TRY(Token t, in.next());
    if (t.type == TokenType::string) {
        for (std::size_t i = 0; i < form.names.size(); ++i) {
            if (form.names[i] == t.s) return i;
        }
        return in.error("unknown variant `" + quote_found(t.s) + "`, expected " + one_of(form.names));
    }
    if (t.type == TokenType::u64 && form.index_accepted) {
        if (t.u < form.names.size()) return static_cast<std::size_t>(t.u);
        return in.error("invalid value: " + describe(t) + ", expected variant index 0 <= i < " +
                        std::to_string(form.names.size()));
    }
    return in.error("invalid type: " + describe(t) + ", expected variant identifier");
}

}  // namespace

Result<Tagged> read_tagged(Source& in, const TagForm& form) {
    const std::string missing_tag = "missing field `" + std::string(form.key) + "`";
    Tagged out;
    out.source_ = &in;
    QF_TRY(const Token* first, in.peek());

    // Already stored (the fields of an enclosing variant): find the tag in place, keep no copy.
    if (const Value* stored = in.take_stored_container()) {
        out.stored_ = stored;
        if (const Object* o = stored->get_if<Object>()) {
            bool seen = false;
            for (std::size_t i = 0; i < o->size(); ++i) {
                if ((*o)[i].first != form.key) continue;
                if (seen) return in.error("duplicate field `" + (*o)[i].first + "`");
                seen = true;
                ValueSource tag((*o)[i].second);
                QF_TRY(out.index_, read_tag(tag, form));
                out.tag_at_ = i;
            }
            if (!seen) return in.error(missing_tag);
            return out;
        }
        const Array& a = *stored->get_if<Array>();
        if (a.empty()) return in.error(missing_tag);
        ValueSource tag(a[0]);
        QF_TRY(out.index_, read_tag(tag, form));
        out.tag_at_ = 0;
        return out;
    }

    if (first->type == TokenType::begin_object) {
        QF_TRY_VOID(in.next());
        QF_TRY(Token k, in.next());
        if (k.type == TokenType::key && k.s == form.key) {
            QF_TRY(out.index_, read_tag(in, form));
            out.streamed_ = true;
            out.streamed_object_ = true;
            out.key_ = form.key;
            return out;
        }
        // The tag comes later: keep the members before it (and after it) as they come, but for
        // those that no variant reads, whose values would only take room.
        const auto unread = [&](const std::string& key) {
            return !form.field_keys.empty() &&
                   std::find(form.field_keys.begin(), form.field_keys.end(), key) == form.field_keys.end();
        };
        Object rest;
        bool seen = false;
        while (k.type != TokenType::end_object) {
            if (k.s == form.key) {
                if (seen) return in.error("duplicate field `" + k.s + "`");
                seen = true;
                QF_TRY(out.index_, read_tag(in, form));
            } else if (unread(k.s)) {
                QF_TRY_VOID(skip_tokens(in));  // not in.skip(): the nesting limit holds here too
            } else {
                rest.emplace_back(std::move(k.s), Value());
                QF_TRY_VOID(read_json(in, rest.back().second));
            }
            QF_TRY(k, in.next());
        }
        if (!seen) return in.error(missing_tag);
        out.rest_ = Value(std::move(rest));
        return out;
    }

    if (first->type == TokenType::begin_array) {
        QF_TRY_VOID(in.next());
        QF_TRY(const Token* t, in.peek());
        if (t->type == TokenType::end_array) {
            QF_TRY_VOID(in.next());
            return in.error(missing_tag);
        }
        QF_TRY(out.index_, read_tag(in, form));
        out.streamed_ = true;
        out.key_ = form.key;
        return out;
    }

    return invalid_type(in, form.expecting);
}

namespace {

// The rest of a tagged object or array after its tag, read straight from the source as if it
// had been stored first and then read: it opens with a container of its own, and it fails as
// that would. A stored rest is read whole before any field, so
//  - faults of the text (syntax, nesting limit, a second tag) are found wherever they stand,
//    and win over a field's failure: after one, the rest of the value is still read;
//  - values that a record skips count toward the nesting limit;
//  - a field's failure carries no place of its own (the caller relays it).
class StreamedRest final : public Source {
public:
    StreamedRest(Source& in, bool object, std::string_view tag_key)
        : in_(in), object_(object), tag_key_(tag_key) {
        open_.type = object ? TokenType::begin_object : TokenType::begin_array;
    }

    Result<const Token*> peek() override {
        if (!opened_) return &open_;
        auto t = in_.peek();
        if (!t) text_fault_ = true;
        return t;
    }
    Result<Token> next() override {
        if (!opened_) {
            opened_ = true;
            depth_ = 1;
            return open_;
        }
        auto t = in_.next();
        if (!t) {
            text_fault_ = true;
            return t;
        }
        switch (t->type) {
            case TokenType::begin_array:
            case TokenType::begin_object: ++depth_; break;
            case TokenType::end_array:
            case TokenType::end_object: --depth_; break;
            case TokenType::key:
                if (object_ && depth_ == 1 && t->s == tag_key_) {
                    text_fault_ = true;
                    return in_.error("duplicate field `" + t->s + "`");
                }
                break;
            default: break;
        }
        return t;
    }
    // Token by token, never the source's own skip: the nesting limit holds here too.
    Result<void> skip() override { return skip_tokens(*this); }
    Error error(std::string description) const override { return Error{std::move(description)}; }
    Error relay(Error e) const override { return e; }

    // A failure of the text itself, not of a field's value.
    bool text_fault() const { return text_fault_; }
    // Reads what is left of the rest, up to its end.
    Result<void> finish() {
        while (!opened_ || depth_ > 0) QF_TRY_VOID(next());
        return {};
    }

private:
    Source& in_;
    bool object_;
    std::string_view tag_key_;
    Token open_;
    bool opened_ = false;
    std::size_t depth_ = 0;
    bool text_fault_ = false;
};

}  // namespace

Result<void> Tagged::fields(std::string_view expecting, std::initializer_list<Field> fields) const {
    if (streamed_) {
        StreamedRest rest(*source_, streamed_object_, key_);
        auto r = read_record(rest, RecordForm{expecting, true}, fields);
        if (r) return {};
        if (rest.text_fault()) return r;
        QF_TRY_VOID(rest.finish());
        return source_->relay(std::move(r).take_error());
    }
    ValueSource stored = stored_ ? ValueSource(*stored_, tag_at_) : ValueSource(rest_);
    auto r = read_record(stored, RecordForm{expecting, true}, fields);
    if (!r) return source_->relay(std::move(r).take_error());
    return {};
}

Result<std::size_t> read_single_key(Source& in, std::span<const std::string_view> names, std::string_view expecting) {
    const std::string single = "invalid value: map, expected map with a single key";
    QF_TRY(const Token* first, in.peek());
    if (first->type != TokenType::begin_object) return invalid_type(in, expecting);
    QF_TRY_VOID(in.next());
    QF_TRY(Token k, in.next());
    if (k.type == TokenType::end_object) return in.error(single);
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == k.s) return i;
    }
    return in.error("unknown variant `" + quote_found(k.s) + "`, expected " + one_of(names));
}

Result<void> end_single_key(Source& in) {
    QF_TRY(Token t, in.next());
    if (t.type != TokenType::end_object) return in.error("invalid value: map, expected map with a single key");
    return {};
}

}  // namespace qf::json
