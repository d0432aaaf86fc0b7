// Reading JSON into the program's types, from either source (json_source.hpp, json_value.hpp):
// plain types, records and tagged values, and the descriptions their failures use.
//  - records are read from an object (keys in any order, unknown keys skipped, duplicates
//    refused) or from an array of their field values, with one declarative list of fields;
//  - a failure is the first fault found, with its place when the source is text.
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
// Writing is in json_write.hpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/json_source.hpp"
#include "common/json_value.hpp"
#include "common/result.hpp"

namespace qf::json {

// Outside text quoted inside an error (a found string, an unknown tag): such errors may end up
// on standard error, so control characters, DEL and the C1 controls are escaped (\n, \u007f,
// \u0085, ...), as are the quotation mark and the reverse solidus, and text beyond 64 bytes is
// cut and marked with "...".
std::string quote_found(std::string_view text);
// "integer `5`", "string \"x\"", "floating point `1.5`", "boolean `true`", "null", "sequence", "map"
std::string describe(const Token& t);
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`"
std::string one_of(std::span<const std::string_view> names);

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

}  // namespace qf::json
