// Reading JSON into the program's types: descriptions for errors, plain types, records and tagged
// values. The sources they read from are in json_source.cpp and json_value.cpp.
#include "common/json_read.hpp"

#include <algorithm>

#include "common/json_chars.hpp"
#include "common/json_write.hpp"

namespace qf::json {

using detail::is_container_start;
using detail::skip_tokens;

// ---------------------------------------------------------------------------------------------
// Descriptions

std::string quote_found(std::string_view text) {
    // Cut on a character boundary (the text is valid UTF-8: it came through the reader).
    constexpr std::size_t MAX_QUOTED = 64;
    bool cut = false;
    // Only text over 64 bytes is cut, backing off over continuation bytes (10xxxxxx) so a
    // character goes whole: a two-byte character at bytes 63..64 leaves 63 bytes.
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
        // 0x100 is outside every byte value, so it marks a byte that is copied as it stands.
        unsigned code = 0x100;  // no escape
        if (c < 0x20 || c == 0x7F) {
            code = c;
        } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
            code = static_cast<unsigned char>(text[++i]);  // C1 control U+0080..U+009F
        } else if (c == '"' || c == '\\') {
            // A quote or backslash gets a backslash in front and is then copied, so it stays
            // readable inside the quotes that describe adds.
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

// Names the token's kind, with the value for scalars, as error messages quote it: a u64 of 7 gives
// "integer `7`", and a string's text goes through quote_found.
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
    // Reached for a type that no case above names.
    return "value";
}

// None gives "no variant", one gives `a`, two give `a` or `b`, three or more give "one of `a`,
// `b`, `c`".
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

// Takes the mismatching token itself to describe it, so the source has moved past it; if taking it
// fails, that error is answered instead.
Error invalid_type(Source& in, std::string_view expected) {
    auto t = in.next();
    if (!t) return std::move(t).take_error();
    return in.error("invalid type: " + describe(*t) + ", expected " + std::string(expected));
}
// ---------------------------------------------------------------------------------------------
// Plain types

namespace {

// A token of another type is an invalid type; a number token is taken and refused as an invalid
// value when it is i64 or above max, so 70000 with max UINT16_MAX gives "invalid value: integer
// `70000`, expected u16".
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

// As in every reader here, the peeked type is checked before the token is taken, so a mismatch
// goes to invalid_type, which takes and describes it.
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
    // The token is a local, so its string can be moved out.
    out = std::move(s.s);
    return {};
}

Result<void> read_json(Source& in, double& out) {
    QF_TRY(const Token* t, in.peek());
    switch (t->type) {
        // Any number token is accepted; converting a u64 or i64 may round it, as integers beyond
        // 2^53 have no exact double.
        case TokenType::u64: out = static_cast<double>(t->u); break;
        case TokenType::i64: out = static_cast<double>(t->i); break;
        case TokenType::f64: out = t->d; break;
        default: return invalid_type(in, "f64");
    }
    // The value was already read from the peeked token, so next() only moves past it.
    QF_TRY_VOID(in.next());
    return {};
}

Result<void> read_json(Source& in, std::uint64_t& out) {
    QF_TRY(out, read_unsigned(in, UINT64_MAX, "u64"));
    return {};
}

Result<void> read_json(Source& in, std::uint32_t& out) {
    QF_TRY(const std::uint64_t v, read_unsigned(in, UINT32_MAX, "u32"));
    // The cast cannot truncate: read_unsigned refused anything above UINT32_MAX.
    out = static_cast<std::uint32_t>(v);
    return {};
}

Result<void> read_json(Source& in, std::uint16_t& out) {
    QF_TRY(const std::uint64_t v, read_unsigned(in, UINT16_MAX, "u16"));
    out = static_cast<std::uint16_t>(v);
    return {};
}

// Builds the tree with an explicit stack: [1,{"a":2}] opens the array in `out`, appends 1, opens
// the object as a new element, adds ("a", null) on the key, fills that null with 2, then pops both
// and returns.
Result<void> read_json(Source& in, Value& out) {
    // Iterative; the source's nesting limit bounds the tree (and so its recursive destruction).
    std::vector<Value*> open;  // containers being filled, innermost last
    for (;;) {
        QF_TRY(Token t, in.next());
        // With nothing open the token is the whole value and goes into `out`.
        Value* slot = &out;
        if (!open.empty()) {
            Value* top = open.back();
            if (t.type == TokenType::end_array || t.type == TokenType::end_object) {
                // Kept trees can be large (a 1.5 MiB message of many small records): small
                // containers drop their spare capacity. Large ones keep it, since the copy that
                // shrinking takes would cost more than the spare room.
                constexpr std::size_t SHRINK_BELOW = 64;
                // An open container that is not an array is taken to be an object.
                if (Array* a = top->get_if<Array>()) {
                    if (a->size() < SHRINK_BELOW) a->shrink_to_fit();
                } else if (Object* o = top->get_if<Object>(); o->size() < SHRINK_BELOW) {
                    o->shrink_to_fit();
                }
                open.pop_back();
                // The outermost container closed, so the value is complete.
                if (open.empty()) return {};
                continue;
            }
            if (Array* a = top->get_if<Array>()) {
                slot = &a->emplace_back();
            } else if (t.type == TokenType::key) {
                // A key adds a member with a null value, which the next token overwrites.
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
            // A key or closing token where a value belongs fails here: a closing token with
            // nothing open, or a key inside an array.
            default:
                return in.error("expected value");
        }
        // A scalar outside any container is complete at once.
        if (open.empty()) return {};
    }
}

// ---------------------------------------------------------------------------------------------
// Records

bool Field::missing_from_object() const {
    // With a reset hook the target is handed to it and the absence is accepted; without one only a
    // defaulted field may be missing.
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

    // Object form: members match fields by name in any order.
    if (first->type == TokenType::begin_object) {
        QF_TRY_VOID(in.next());
        // Records have a handful of fields: their flags fit in one word, without an allocation.
        constexpr std::size_t WORD = 64;
        std::uint64_t seen_word = 0;
        // Used only above 64 fields; at 64 or fewer the flags live in seen_word and this stays
        // empty.
        std::vector<bool> seen_more(n > WORD ? n : 0, false);
        auto seen = [&](std::size_t i) { return n <= WORD ? (seen_word >> i & 1) != 0 : seen_more[i]; };
        for (;;) {
            QF_TRY(Token k, in.next());
            if (k.type == TokenType::end_object) break;
            std::size_t i = 0;
            while (i < n && f[i].name() != k.s) ++i;
            // Names compare exactly and the first field with the name wins; a member no field
            // names is skipped whole.
            if (i == n) {
                QF_TRY_VOID(in.skip());
                continue;
            }
            // A repeated member fails rather than overwriting the value read first.
            if (seen(i)) return in.error("duplicate field `" + k.s + "`");
            if (n <= WORD) {
                seen_word |= std::uint64_t{1} << i;
            } else {
                seen_more[i] = true;
            }
            QF_TRY_VOID(f[i].read(in));
        }
        // After the closing brace each unseen field must accept being missing, which for a field
        // with a reset hook also resets it.
        for (std::size_t i = 0; i < n; ++i) {
            if (!seen(i) && !f[i].missing_from_object()) {
                return in.error("missing field `" + std::string(f[i].name()) + "`");
            }
        }
        return {};
    }

    // Array form, only where the form allows it: elements fill the fields by position.
    if (first->type == TokenType::begin_array && form.array_form) {
        QF_TRY_VOID(in.next());
        auto length_error = [&](std::size_t got) {
            return in.error("invalid length " + std::to_string(got) + ", expected " + std::string(form.expecting) +
                            " with " + std::to_string(n) + (n == 1 ? " element" : " elements"));
        };
        std::size_t count = 0;
        // A short array passes only when every field from the first missing one on may end it:
        // with three fields and [x], fields 1 and 2 must both allow it, else "invalid length 1".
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
        // Extra elements are skipped but counted: [a,b,c,d,e] against three fields reads three,
        // skips two and reports "invalid length 5, expected ... with 3 elements".
        for (;;) {
            QF_TRY(const Token* t, in.peek());
            if (t->type == TokenType::end_array) break;
            QF_TRY_VOID(in.skip());
            ++total;
        }
        QF_TRY_VOID(in.next());
        // A field's own failure already returned above, so it wins over a length error.
        if (total > n) return length_error(total);
        return {};
    }

    // Any other token, or an array where the form has no array form, is a type error naming
    // form.expecting.
    return invalid_type(in, form.expecting);
}

namespace {

// The tag is a variant name, matched exactly, or, where the form accepts it, a u64 index; with
// names {"a","b"} the index 2 fails as "expected variant index 0 <= i < 2".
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
    // An i64 tag, or a u64 where indexes are not accepted, ends here.
    return in.error("invalid type: " + describe(t) + ", expected variant identifier");
}

}  // namespace

// Reads only the tag and leaves the fields to Tagged::fields, in three shapes: a container the
// source already holds, an object with the tag under form.key, or an array whose first element is
// the tag.
Result<Tagged> read_tagged(Source& in, const TagForm& form) {
    const std::string missing_tag = "missing field `" + std::string(form.key) + "`";
    Tagged out;
    // Tagged keeps this pointer: fields() reads a streamed rest from `in` and relays errors
    // through it, so the source must outlive the result.
    out.source_ = &in;
    QF_TRY(const Token* first, in.peek());

    // Already stored (the fields of an enclosing variant): find the tag in place, keep no copy.
    if (const Value* stored = in.take_stored_container()) {
        out.stored_ = stored;
        if (const Object* o = stored->get_if<Object>()) {
            // Every member is looked at, so a second tag key is still refused; tag_at_ records
            // where the tag stands.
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
        // A stored container that is not an object is taken as an array, whose first element is
        // the tag.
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
        // Tag first: nothing needs keeping, and the members after it stay in the source for
        // fields() to stream.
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
            // An empty field_keys list keeps every member.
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
            // The next member's key, or the end of the object.
            QF_TRY(k, in.next());
        }
        if (!seen) return in.error(missing_tag);
        // rest_ holds the members without the tag, for fields() to read as a stored record.
        out.rest_ = Value(std::move(rest));
        return out;
    }

    if (first->type == TokenType::begin_array) {
        QF_TRY_VOID(in.next());
        QF_TRY(const Token* t, in.peek());
        // The closing bracket is taken before failing, so the empty array is consumed.
        if (t->type == TokenType::end_array) {
            QF_TRY_VOID(in.next());
            return in.error(missing_tag);
        }
        // The tag is the first element; the remaining elements are streamed later by fields().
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
    // `object` picks the synthetic opening token and whether a repeated tag key is looked for.
    StreamedRest(Source& in, bool object, std::string_view tag_key)
        : in_(in), object_(object), tag_key_(tag_key) {
        open_.type = object ? TokenType::begin_object : TokenType::begin_array;
    }

    Result<const Token*> peek() override {
        // Before the first next() the reader sees the synthetic opening, standing for the
        // container whose real opening and tag were already taken.
        if (!opened_) return &open_;
        auto t = in_.peek();
        if (!t) text_fault_ = true;
        return t;
    }
    Result<Token> next() override {
        if (!opened_) {
            opened_ = true;
            // Depth 1 is the rest's own container; the real closing token of the tagged value
            // brings it back to 0.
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
                // Only a key at the rest's own level can be a second tag; nested objects may use
                // the same key.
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
    // Errors made here carry no place; Tagged::fields hands a field's failure to the real source's
    // relay.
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

// Reads the variant's fields from where read_tagged left them, positional arrays allowed.
Result<void> Tagged::fields(std::string_view expecting, std::initializer_list<Field> fields) const {
    if (streamed_) {
        StreamedRest rest(*source_, streamed_object_, key_);
        auto r = read_record(rest, RecordForm{expecting, true}, fields);
        if (r) return {};
        // A fault of the text is returned as is; a field's failure waits until the rest is read,
        // so a later text fault replaces it.
        if (rest.text_fault()) return r;
        QF_TRY_VOID(rest.finish());
        // The held field failure goes out through the source's relay.
        return source_->relay(std::move(r).take_error());
    }
    // Stored: the enclosing container with the tag's position, or the members collected around a
    // late tag.
    ValueSource stored = stored_ ? ValueSource(*stored_, tag_at_) : ValueSource(rest_);
    auto r = read_record(stored, RecordForm{expecting, true}, fields);
    if (!r) return source_->relay(std::move(r).take_error());
    return {};
}

// Reads the opening of a one-key map such as {"name": value} and answers the key's index, leaving
// the source at the value; the caller reads the value, then calls end_single_key.
Result<std::size_t> read_single_key(Source& in, std::span<const std::string_view> names, std::string_view expecting) {
    const std::string single = "invalid value: map, expected map with a single key";
    QF_TRY(const Token* first, in.peek());
    if (first->type != TokenType::begin_object) return invalid_type(in, expecting);
    QF_TRY_VOID(in.next());
    QF_TRY(Token k, in.next());
    // An empty map names no variant.
    if (k.type == TokenType::end_object) return in.error(single);
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == k.s) return i;
    }
    return in.error("unknown variant `" + quote_found(k.s) + "`, expected " + one_of(names));
}

Result<void> end_single_key(Source& in) {
    QF_TRY(Token t, in.next());
    // A second key after the value fails here, as does any other token.
    if (t.type != TokenType::end_object) return in.error("invalid value: map, expected map with a single key");
    return {};
}

}  // namespace qf::json
