// The tokens of one JSON value and the Source that hands them out, with TextSource, the tokenizer
// of JSON text: strict on input, every fault reported as "<description> at line L column C" (line
// from 1, column in bytes: the place where reading stopped); unsigned integers, negative integers
// and numbers with a fraction or exponent stay apart; arrays and objects at the 128th level are
// refused, except while skipping, which needs no recursion, so no input can exhaust the stack.
// The source over stored values is in json_value.hpp, the readers of records in json_read.hpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace qf::json {

class Value;  // json_value.hpp

// One token of a JSON value.
enum class TokenType : std::uint8_t {
    null, boolean, u64, i64, f64, string,
    key,  // an object member's name (its ':' belongs to the value that follows)
    begin_array, end_array, begin_object, end_object,
};

struct Token {
    TokenType type = TokenType::null;
    bool b = false;
    std::uint64_t u = 0;
    std::int64_t i = 0;  // always negative
    double d = 0;
    std::string s;  // string and key tokens, unescaped UTF-8
};

// Hands out the tokens of one JSON value, from text (TextSource) or from a stored Value
// (ValueSource, json_value.hpp).
class Source {
public:
    virtual ~Source() = default;
    // The next token, left in place.
    virtual Result<const Token*> peek() = 0;
    // Takes the next token.
    virtual Result<Token> next() = 0;
    // Takes the next value whole without looking at it. Works without recursion and without the
    // nesting limit, but the value must still be well-formed.
    virtual Result<void> skip() = 0;
    // A failure found at the place where reading stopped.
    virtual Error error(std::string description) const = 0;
    // A failure from reading a part of this source's input that was stored first (a variant's
    // fields): text sources add their place when the part lies inside an enclosing value.
    virtual Error relay(Error e) const = 0;
    // Sources over stored values: takes the next value, an array or object that peek() may have
    // opened, and answers where it is stored, so that a reader can keep it without a copy.
    // nullptr (and nothing taken) for other values and for text.
    virtual const Value* take_stored_container() { return nullptr; }
};

// JSON text; every failure carries " at line L column C".
class TextSource final : public Source {
public:
    explicit TextSource(std::string_view text) : in_(text) {}

    Result<const Token*> peek() override;
    Result<Token> next() override;
    Result<void> skip() override;
    Error error(std::string description) const override;
    Error relay(Error e) const override;

    // After the value: only white space may follow ("trailing characters").
    Result<void> finish();

private:
    enum class Expect : std::uint8_t { value, first_item, first_key, colon, comma_or_end, key_after_comma, done };

    Result<Token> scan();
    Result<Token> scan_value();
    Result<void> scan_string(std::string& out);
    Result<char32_t> scan_hex4();
    Result<Token> scan_number();
    Result<void> scan_literal(std::string_view word);
    Token close_container(TokenType type);
    void after_value();
    void skip_space();
    Error fault(std::size_t end, std::string_view description) const;
    Error fault_here(std::string_view description) const;  // at the byte under the cursor, or EOF

    std::string_view in_;
    std::size_t pos_ = 0;   // scanner
    std::size_t done_ = 0;  // end of the last token taken: the place where reading stopped
    std::string stack_;     // open containers, '[' or '{'
    Expect expect_ = Expect::value;
    bool limit_ = true;     // the nesting limit; off while skipping
    std::optional<Token> pending_;
    std::size_t pending_end_ = 0;
};

namespace detail {

// For the sources and the readers of common/, not for other callers.
inline bool is_container_start(TokenType t) {
    return t == TokenType::begin_array || t == TokenType::begin_object;
}

inline Token token_of(TokenType type) {
    Token t;
    t.type = type;
    return t;
}

// Takes the next value token by token. Iterative: only a counter of open containers, however
// deep the value is.
Result<void> skip_tokens(Source& in);

}  // namespace detail

}  // namespace qf::json
