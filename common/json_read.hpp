// The program's one JSON reader and writer. Strict on input, exact on output:
//  - reading stops at the first fault with "<description> at line L column C" (line from 1,
//    column in bytes: the place where reading stopped);
//  - unsigned integers, negative integers and numbers with a fraction or exponent stay apart;
//  - records are read from an object (keys in any order, unknown keys skipped, duplicates
//    refused) or from an array of their field values, with one declarative list of fields;
//  - arrays and objects at the 128th level are refused, except inside values that a record
//    skips: skipping needs no recursion, so no input can exhaust the stack;
//  - the writer produces compact or two-space-indented text with keys in the order written.
//
// Reading a record:
//
//     Result<void> read_json(json::Source& in, Peer& p) {
//         return json::read_record(in, {"struct Peer"}, {
//             {"key", p.key}, {"name", p.name},
//             {"relay", p.relay, json::DEFAULTED}, {"last_ts", p.last_ts, json::DEFAULTED}});
//     }
//     Result<std::vector<Peer>> peers = json::from_json<std::vector<Peer>>(text);
//
// Writing one:
//
//     void write_json(json::Writer& w, const Peer& p) {
//         w.begin_object().field("key", p.key).field("name", p.name)
//             .field("relay", p.relay).field("last_ts", p.last_ts).end_object();
//     }
//     std::string text = json::to_json(peers, json::Layout::pretty);
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/result.hpp"

namespace qf::json {

// ---------------------------------------------------------------------------------------------
// Tree of JSON values, for places that keep a subtree as it came.

class Value;
using Array = std::vector<Value>;
// Members in the order they came; a key may occur more than once.
using Object = std::vector<std::pair<std::string, Value>>;

class Value {
public:
    enum class Type : std::uint8_t { null, boolean, u64, i64, f64, string, array, object };

    Value() = default;
    Value(std::nullptr_t) {}  // NOLINT: implicit by design
    Value(bool b) : v_(b) {}  // NOLINT
    // Integers are kept as i64 only when negative, so that a value reads back as the same type.
    template <std::integral T>
        requires(!std::same_as<T, bool>)
    Value(T v) {  // NOLINT
        if constexpr (std::is_signed_v<T>) {
            if (v < 0) {
                v_ = static_cast<std::int64_t>(v);
                return;
            }
        }
        v_ = static_cast<std::uint64_t>(v);
    }
    Value(double d) : v_(d) {}  // NOLINT
    Value(std::string s) : v_(std::move(s)) {}  // NOLINT
    Value(const char* s) : v_(std::string(s)) {}  // NOLINT
    Value(Array a) : v_(std::move(a)) {}  // NOLINT
    Value(Object o) : v_(std::move(o)) {}  // NOLINT

    Type type() const { return static_cast<Type>(v_.index()); }
    bool is_null() const { return type() == Type::null; }

    // The held alternative, or nullptr: get_if<bool>, get_if<std::uint64_t>, get_if<Array>, ...
    template <class T>
    const T* get_if() const {
        return std::get_if<T>(&v_);
    }
    template <class T>
    T* get_if() {
        return std::get_if<T>(&v_);
    }

    // The first member with this key, or nullptr (also when this is no object).
    const Value* find(std::string_view key) const;

    friend bool operator==(const Value& a, const Value& b);

private:
    std::variant<std::nullptr_t, bool, std::uint64_t, std::int64_t, double, std::string, Array, Object> v_;
};

// ---------------------------------------------------------------------------------------------
// Reading: a Source hands out the tokens of one JSON value, from text or from a stored Value.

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

// Outside text quoted inside an error (a found string, an unknown tag): such errors may end up
// on standard error, so control characters, DEL and the C1 controls are escaped (\n, \u007f,
// \u0085, ...), as are the quotation mark and the reverse solidus, and text beyond 64 bytes is
// cut and marked with "...".
std::string quote_found(std::string_view text);
// "integer `5`", "string \"x\"", "floating point `1.5`", "boolean `true`", "null", "sequence", "map"
std::string describe(const Token& t);
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`"
std::string one_of(std::span<const std::string_view> names);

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

// A stored Value; failures carry no place of their own.
class ValueSource final : public Source {
public:
    explicit ValueSource(const Value& root) : root_(&root) {}
    // The same with one element (or member) of the root array (or object) left out.
    ValueSource(const Value& root, std::size_t hidden) : root_(&root), hidden_(hidden) {}

    Result<const Token*> peek() override;
    Result<Token> next() override;
    Result<void> skip() override;
    Error error(std::string description) const override { return Error{std::move(description)}; }
    Error relay(Error e) const override { return e; }
    const Value* take_stored_container() override;

private:
    struct Frame {
        const Value* container;
        std::size_t next = 0;
        bool value_due = false;  // an object's key was handed out, its value is next
    };
    Token open(const Value& v);
    Result<Token> produce();

    void pass_hidden(Frame& f) const;

    const Value* root_;
    std::size_t hidden_ = SIZE_MAX;
    bool started_ = false;
    std::vector<Frame> stack_;
    std::optional<Token> pending_;
};

// Takes the next value and answers "invalid type: <found>, expected <expected>".
Error invalid_type(Source& in, std::string_view expected);

// Readers of plain types. Records get one of their own, found by argument-dependent lookup:
// Result<void> read_json(json::Source&, T&).
Result<void> read_json(Source& in, bool& out);                // "a boolean"
Result<void> read_json(Source& in, std::string& out);         // "a string"
Result<void> read_json(Source& in, double& out);              // any number
Result<void> read_json(Source& in, std::uint64_t& out);       // only digits, no sign/fraction/exponent
Result<void> read_json(Source& in, std::uint32_t& out);
Result<void> read_json(Source& in, std::uint16_t& out);
Result<void> read_json(Source& in, Value& out);               // any value, stored whole

// null, or the inner value.
template <class T>
Result<void> read_json(Source& in, std::optional<T>& out) {
    QF_TRY(const Token* t, in.peek());
    if (t->type == TokenType::null) {
        QF_TRY_VOID(in.next());
        out.reset();
        return {};
    }
    T v{};
    QF_TRY_VOID(read_json(in, v));
    out = std::move(v);
    return {};
}

// An array of values ("a sequence").
template <class T>
Result<void> read_json(Source& in, std::vector<T>& out) {
    QF_TRY(const Token* t, in.peek());
    if (t->type != TokenType::begin_array) return invalid_type(in, "a sequence");
    QF_TRY_VOID(in.next());
    out.clear();
    for (;;) {
        QF_TRY(const Token* item, in.peek());
        if (item->type == TokenType::end_array) break;
        T v{};
        QF_TRY_VOID(read_json(in, v));
        out.push_back(std::move(v));
    }
    QF_TRY_VOID(in.next());
    return {};
}

// --- Records ---------------------------------------------------------------------------------

// How a field may be left out. Optional types (std::optional) may always be missing from an
// object (they become empty) but must be given, possibly as null, in the array form.
enum class Presence : std::uint8_t {
    required,
    defaulted,  // missing from an object, or from the end of an array: the target keeps its value
};
inline constexpr Presence DEFAULTED = Presence::defaulted;

namespace detail {
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
}  // namespace detail

// One field of a record: its key and where its value goes, read with read_json for its type.
class Field {
public:
    template <class T>
    Field(std::string_view name, T& target, Presence presence = Presence::required)  // NOLINT
        : name_(name),
          target_(&target),
          read_([](Source& in, void* t) { return read_json(in, *static_cast<T*>(t)); }),
          presence_(presence) {
        if constexpr (detail::is_optional<T>::value) {
            if (presence == Presence::required) reset_ = [](void* t) { static_cast<T*>(t)->reset(); };
        }
    }

    std::string_view name() const { return name_; }
    Result<void> read(Source& in) const { return read_(in, target_); }
    // A missing key of the object form: false when that is a fault.
    bool missing_from_object() const;
    bool may_end_array() const { return presence_ == Presence::defaulted; }

private:
    std::string_view name_;
    void* target_;
    Result<void> (*read_)(Source&, void*);
    void (*reset_)(void*) = nullptr;
    Presence presence_;
};

struct RecordForm {
    std::string_view expecting;  // "struct Peer": named in type and length failures
    bool array_form = true;      // an array of the field values in declared order is accepted
};

// Reads a record: from an object (keys in any order, unknown keys skipped, a known key twice is
// "duplicate field", the first missing field in declared order is "missing field"), or from an
// array of the field values in declared order (too few or too many: "invalid length").
Result<void> read_record(Source& in, const RecordForm& form, std::initializer_list<Field> fields);

// --- Records with variants -------------------------------------------------------------------

struct TagForm {
    std::string_view key;                     // "t"
    std::span<const std::string_view> names;  // the variants' tags in declaration order
    std::string_view expecting;               // "internally tagged enum Body"
    bool index_accepted = false;              // an unsigned integer selects the variant by position
    // When given, the keys that some variant reads: an object whose tag comes later keeps only
    // those members for its variant (the others are still read through, not stored).
    std::span<const std::string_view> field_keys = {};
};

// What read_tagged found: the variant, and the rest of the object or array, either stored or
// still to be read from the source.
class Tagged {
public:
    std::size_t index() const { return index_; }
    // Reads the variant's fields from the rest, as read_record does ("struct variant
    // Body::pair"). A failure is relayed through the source the tag was read from. Call it once,
    // before anything else is read from that source.
    Result<void> fields(std::string_view expecting, std::initializer_list<Field> fields) const;

private:
    friend Result<Tagged> read_tagged(Source& in, const TagForm& form);
    Source* source_ = nullptr;
    std::size_t index_ = 0;
    Value rest_;
    // Read from stored values: the stored object or array itself, its tag left out.
    const Value* stored_ = nullptr;
    std::size_t tag_at_ = 0;
    // The tag came first (the usual case): the rest is read straight from the source, which
    // gives the same values and the same failures as storing it first, without the copies.
    bool streamed_ = false;
    bool streamed_object_ = false;
    std::string_view key_;
};

// Reads a record with variants whole: an object whose tag key may stand anywhere (the other
// members are stored in order), or an array whose first element is the tag. The tag must name a
// variant exactly; with index_accepted, an unsigned integer gives its position.
Result<Tagged> read_tagged(Source& in, const TagForm& form);

// An object with one member whose key names the variant ({"Ok": ...}). Answers the variant's
// position and leaves its value to the caller, who then calls end_single_key.
Result<std::size_t> read_single_key(Source& in, std::span<const std::string_view> names,
                                    std::string_view expecting);
Result<void> end_single_key(Source& in);

// --- Entry points ----------------------------------------------------------------------------

// Exactly one value of JSON text, read with read_json for T, and nothing but white space after it.
template <class T>
Result<T> from_json(std::string_view text) {
    TextSource in(text);
    T v{};
    QF_TRY_VOID(read_json(in, v));
    QF_TRY_VOID(in.finish());
    return v;
}

// Any JSON text as a tree.
inline Result<Value> parse(std::string_view text) { return from_json<Value>(text); }

// A stored value read with read_json for T; failures carry no place.
template <class T>
Result<T> from_value(const Value& value) {
    ValueSource in(value);
    T v{};
    QF_TRY_VOID(read_json(in, v));
    return v;
}

// ---------------------------------------------------------------------------------------------
// Writing.

enum class Layout : std::uint8_t {
    compact,  // no white space at all
    pretty,   // two spaces per level, one member or element per line, ": " after keys
};

// Appends a JSON string: quotation mark and reverse solidus escaped, \b \t \n \f \r, other
// characters below U+0020 as \u00xx (lower case), everything else as itself.
void write_string(std::string& out, std::string_view s);
// Appends a double in the shortest form that reads back to the same value: plain notation from
// 1e-5 to below 1e16 ("0.00025", "12.5", "1024.0", "0.0"), else "1e+16", "2.5e-7"; null when
// not finite.
void write_double(std::string& out, double d);

class Writer {
public:
    explicit Writer(Layout layout = Layout::compact) : pretty_(layout == Layout::pretty) {}
    // Appends to `out`, which keeps what it holds (and the room reserved in it).
    explicit Writer(std::string out, Layout layout = Layout::compact)
        : out_(std::move(out)), pretty_(layout == Layout::pretty) {}

    Writer& begin_object();
    Writer& end_object();
    Writer& begin_array();
    Writer& end_array();
    Writer& key(std::string_view k);

    Writer& null();
    Writer& value(bool b);
    Writer& value(double d);
    Writer& value(std::string_view s);
    Writer& value(const std::string& s) { return value(std::string_view(s)); }
    Writer& value(const char* s) { return value(std::string_view(s)); }
    template <std::integral T>
        requires(!std::same_as<T, bool>)
    Writer& value(T v) {
        if constexpr (std::is_signed_v<T>) return signed_value(v);
        else return unsigned_value(v);
    }
    Writer& value(const Value& v);
    // An absent optional is null.
    template <class T>
    Writer& value(const std::optional<T>& v) {
        return v ? value(*v) : null();
    }
    template <class T>
    Writer& value(const std::vector<T>& items) {
        begin_array();
        for (const auto& item : items) value(item);
        return end_array();
    }
    // Records: void write_json(json::Writer&, const T&), found by argument-dependent lookup.
    template <class T>
        requires requires(Writer& w, const T& v) { write_json(w, v); }
    Writer& value(const T& v) {
        write_json(*this, v);
        return *this;
    }

    template <class T>
    Writer& field(std::string_view k, const T& v) {
        key(k);
        return value(v);
    }

    const std::string& text() const { return out_; }
    std::string take() { return std::move(out_); }
    // Room for this many bytes of text, for writers that know roughly how much they will write.
    void reserve(std::size_t bytes) { out_.reserve(bytes); }

private:
    Writer& signed_value(std::int64_t v);
    Writer& unsigned_value(std::uint64_t v);
    void before_value();
    void open(char c);
    void close(char c);
    void newline_indent();

    std::string out_;
    std::vector<bool> has_items_;  // per open container
    bool after_key_ = false;
    bool pretty_;
};

template <class T>
std::string to_json(const T& v, Layout layout = Layout::compact) {
    Writer w(layout);
    w.value(v);
    return w.take();
}

}  // namespace qf::json
