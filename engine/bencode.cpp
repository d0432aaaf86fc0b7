/*
 * Decodes and encodes bencode. One Decoder template serves two modes: built with trees it produces
 * a BencodeValue, and without them it only validates and reports each value's kind. In both modes
 * value() reads the first byte and dispatches to integer, bytes, list or dict, which call value()
 * again one level deeper for their elements. The building mode keeps two budgets: the count of
 * values begun, checked against a limit taken from the input size, and a running Tally of the tree
 * as built, which bencode_decode compares with the tree's own canonical size once decoding ends.
 */
#include "engine/bencode.hpp"

#include <charconv>
#include <deque>
#include <optional>
#include <type_traits>

#include "common/utf8.hpp"

namespace qf {

namespace {

// value() refuses only when depth exceeds this, so a decode started at depth 0 accepts 65 levels
// of nesting.
constexpr std::size_t MAX_DEPTH = 64;
constexpr const char* TOO_MANY_VALUES = "Bencode holds too many values for its size";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Digits of v in decimal: 0 gives 1, 9 gives 1, 10 gives 2, 999 gives 3.
std::size_t decimal_digits(std::uint64_t v) {
    std::size_t n = 1;
    while (v >= 10) {
        v /= 10;
        ++n;
    }
    return n;
}

// Canonical size of a string's encoding: length digits, the colon, then the bytes. Length 12 gives
// 2 + 1 + 12 = 15, as in "12:" plus twelve bytes.
std::size_t encoded_string_size(std::size_t len) { return decimal_digits(len) + 1 + len; }

// An input of 300 bytes allows 1024 + 300 / 3 = 1124 values.
std::size_t value_limit(std::size_t bytes) { return BENCODE_VALUE_FLOOR + bytes / BENCODE_BYTES_PER_VALUE; }

// Number of values in a tree (a dictionary entry counts its key) and the size of its encoding.
struct Tally {
    std::size_t values = 0;
    std::size_t bytes = 0;
};

// Recurses over the whole subtree. Integers cost their decimal text plus 'i' and 'e', so -42 gives
// 3 + 2 = 5 bytes. Lists and dictionaries count as one value of 2 bytes for their opening letter
// and 'e'. Each dictionary entry adds 1 for its key and the key's string encoding.
Tally tally_of(const BencodeValue& value) {
    Tally t;
    if (const auto* i = value.integer()) {
        // 24 bytes hold the longest int64 text, the 20 characters of its minimum.
        char buf[24];
        t = {1, static_cast<std::size_t>(std::to_chars(buf, buf + sizeof buf, *i).ptr - buf) + 2};
    } else if (const auto* b = value.bytes()) {
        t = {1, encoded_string_size(b->size())};
    } else if (const auto* l = value.list()) {
        t = {1, 2};
        for (const auto& e : *l) {
            const Tally c = tally_of(e);
            t.values += c.values;
            t.bytes += c.bytes;
        }
    } else {
        t = {1, 2};
        for (const auto& [k, e] : *value.dict()) {
            const Tally c = tally_of(e);
            t.values += 1 + c.values;
            t.bytes += encoded_string_size(k.size()) + c.bytes;
        }
    }
    return t;
}

// With Build the decoder produces a BencodeValue; without it only checks the input and reports the
// kind of each value by its first byte ('i', 's', 'l', 'd'), allocating nothing. Each step returns
// false after storing the error text; the first error ends the decoding.
template <bool Build>
class Decoder {
public:
    using Out = std::conditional_t<Build, BencodeValue, char>;

    explicit Decoder(std::string_view in) : in_(in), limit_(value_limit(in.size())) {}

    // Checks run in order: depth, end of input, prefix byte, then the value budget. In building
    // mode every value begun, dictionary keys included, is counted before any allocation, so the
    // decode stops as soon as the input-based limit is passed.
    bool value(std::size_t depth, Out& out) {
        if (depth > MAX_DEPTH) return failed("Bencode nested deeper than " + std::to_string(MAX_DEPTH));
        if (pos_ >= in_.size()) return failed("Unexpected end of input");
        const char c = in_[pos_];
        if (c != 'd' && c != 'i' && c != 'l' && !is_digit(c)) {
            return failed("Invalid bencode prefix: " + std::to_string(static_cast<unsigned char>(c)));
        }
        if constexpr (Build) {
            if (++decoded_ > limit_) return failed(TOO_MANY_VALUES);
        }
        switch (c) {
            case 'i': return integer(out);
            case 'l': return list(depth, out);
            case 'd': return dict(depth, out);
            default: return bytes(out);
        }
    }

    std::size_t pos() const { return pos_; }
    std::string& error() { return error_; }

    // The decoded tree must also fit the budget measured against its own encoding, which is what
    // a decode of bencode_encode's output sees.
    bool tree_within_budget() const { return live_.values <= value_limit(live_.bytes); }

private:
    bool failed(std::string text) {
        error_ = std::move(text);
        return false;
    }

    // The body runs from after 'i' to the first 'e'. It must be valid UTF-8, an optional '-' then
    // at least one digit, with no leading zero except a lone "0", and never "-0". So "i0e" and
    // "i-7e" pass, while "i03e", "i-0e" and "i-e" fail. Values outside int64 fail with a message
    // chosen by the sign.
    bool integer(Out& out) {
        const std::size_t start = pos_ + 1;
        const std::size_t end = in_.find('e', start);
        if (end == std::string_view::npos) return failed("Unterminated integer");
        const std::string_view body = in_.substr(start, end - start);
        if (auto bad = utf8_check(body)) return failed(bad->text());
        const bool negative = !body.empty() && body[0] == '-';
        const std::string_view digits = body.substr(negative ? 1 : 0);
        bool syntax_ok = !digits.empty() && !(digits.size() > 1 && digits[0] == '0') && body != "-0";
        for (const char d : digits) syntax_ok = syntax_ok && is_digit(d);
        if (!syntax_ok) return failed("Invalid integer '" + std::string(body) + "'");
        std::int64_t v = 0;
        const auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
        if (ec != std::errc{} || ptr != body.data() + body.size()) {
            return failed(negative ? "number too small to fit in target type" : "number too large to fit in target type");
        }
        pos_ = end + 1;
        if constexpr (Build) {
            // The syntax rules make the input text canonical, so its length plus 2 equals the size
            // tally_of gives.
            count(1, body.size() + 2);
            out.v = v;
        } else {
            out = 'i';
        }
        return true;
    }

    // The length is every byte before the first ':' and must be all digits, and leading zeros are
    // accepted. The tally records the canonical size, so "003:abc" counts 5 bytes, not 7.
    bool bytes(Out& out) {
        const std::size_t colon = in_.find(':', pos_);
        if (colon == std::string_view::npos) return failed("Missing colon in string length");
        const std::string_view digits = in_.substr(pos_, colon - pos_);
        for (const char d : digits) {
            if (!is_digit(d)) return failed("Invalid string length");
        }
        std::uint64_t len = 0;
        const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), len);
        if (ec != std::errc{} || ptr != digits.data() + digits.size()) {
            return failed("number too large to fit in target type");
        }
        const std::size_t start = colon + 1;
        // Compares against the bytes remaining rather than computing start + len, which cannot
        // overflow. With "5:ab", start 2 and size 4 leave 2 bytes, fewer than 5.
        if (len > in_.size() - start) return failed("String length " + std::to_string(len) + " exceeds input");
        pos_ = start + len;
        if constexpr (Build) {
            count(1, encoded_string_size(len));
            out.v = std::string(in_.substr(start, len));
        } else {
            out = 's';
        }
        return true;
    }

    // Every list in one decode shares pending_. A list notes the queue size as its base, pushes
    // its elements above it, and truncates back to the base on closing, so nested lists stack
    // their elements above those of the lists enclosing them.
    bool list(std::size_t depth, Out& out) {
        ++pos_;
        [[maybe_unused]] std::deque<BencodeValue>* pending = nullptr;
        [[maybe_unused]] std::size_t base = 0;
        if constexpr (Build) {
            // Created on the first list: most messages are small dictionaries.
            if (!pending_) pending_.emplace();
            pending = &*pending_;
            base = pending->size();
        }
        for (;;) {
            if (pos_ >= in_.size()) return failed("Unterminated list");
            if (in_[pos_] == 'e') break;
            Out element;
            if (!value(depth + 1, element)) return false;
            if constexpr (Build) pending->push_back(std::move(element));
        }
        ++pos_;
        if constexpr (Build) {
            count(1, 2);
            // Elements wait in a chunked queue while the list is open, so the finished list is
            // allocated once at its exact size instead of growing by doubling.
            BencodeList items;
            items.reserve(pending->size() - base);
            for (auto it = pending->begin() + static_cast<std::ptrdiff_t>(base); it != pending->end(); ++it) {
                items.push_back(std::move(*it));
            }
            // Drops this list's moved-from elements, leaving the queue as the enclosing list left
            // it.
            pending->resize(base);
            out.v = std::move(items);
        } else {
            out = 'l';
        }
        return true;
    }

    // A key is decoded as a full value and only then checked to be a string, so "di1ei2ee" fails
    // at the key, after it has been counted. A later duplicate key replaces the earlier entry.
    bool dict(std::size_t depth, Out& out) {
        ++pos_;
        [[maybe_unused]] BencodeDict entries;
        for (;;) {
            if (pos_ >= in_.size()) return failed("Unterminated dict");
            if (in_[pos_] == 'e') break;
            Out key;
            if (!value(depth + 1, key)) return false;
            bool key_is_bytes;
            if constexpr (Build) {
                key_is_bytes = key.bytes() != nullptr;
            } else {
                key_is_bytes = key == 's';
            }
            if (!key_is_bytes) return failed("Dict key must be byte string");
            Out element;
            if (!value(depth + 1, element)) return false;
            if constexpr (Build) insert(entries, std::get<std::string>(key.v), std::move(element));
        }
        ++pos_;
        if constexpr (Build) {
            count(1, 2);
            out.v = std::move(entries);
        } else {
            out = 'd';
        }
        return true;
    }

    // The stored key is the raw key with invalid UTF-8 replaced, and its length may differ, so the
    // tally swaps the raw key's encoded size for the new one. Raw keys that differ only in invalid
    // bytes may end up equal and count as duplicates.
    void insert(BencodeDict& entries, const std::string& raw_key, BencodeValue element) {
        std::string key = utf8_lossy(raw_key);
        live_.bytes += encoded_string_size(key.size());
        live_.bytes -= encoded_string_size(raw_key.size());
        // Keys usually arrive sorted: appending at the end then costs no search.
        if (entries.empty() || entries.rbegin()->first < key) {
            entries.emplace_hint(entries.end(), std::move(key), std::move(element));
            return;
        }
        // A duplicate key keeps its slot and takes the new value. The old key and the old subtree
        // leave the tally, while the new key, already counted in bytes(), stays.
        auto [it, inserted] = entries.try_emplace(std::move(key));
        if (!inserted) {
            // The earlier entry is dropped: take it out of the tally of the tree.
            const Tally gone = tally_of(it->second);
            live_.values -= 1 + gone.values;
            live_.bytes -= encoded_string_size(it->first.size()) + gone.bytes;
        }
        it->second = std::move(element);
    }

    void count(std::size_t values, std::size_t bytes) {
        live_.values += values;
        live_.bytes += bytes;
    }

    // limit_ comes from the input length. decoded_ counts values begun, live_ tallies the tree as
    // it stands now, and pending_ holds the elements of open lists.
    std::string_view in_;
    std::size_t pos_ = 0;
    std::size_t limit_;
    std::size_t decoded_ = 0;
    Tally live_;
    std::optional<std::deque<BencodeValue>> pending_;
    std::string error_;
};

// Writes canonical bencode: decimal integers, length-prefixed strings, and dictionary entries in
// map order, which is key-byte order. {"a": 1} becomes "d1:ai1ee".
void encode_to(const BencodeValue& value, std::string& out) {
    char buf[24];
    if (const auto* i = value.integer()) {
        out.push_back('i');
        out.append(buf, std::to_chars(buf, buf + sizeof buf, *i).ptr);
        out.push_back('e');
    } else if (const auto* b = value.bytes()) {
        out.append(buf, std::to_chars(buf, buf + sizeof buf, b->size()).ptr);
        out.push_back(':');
        out.append(*b);
    } else if (const auto* l = value.list()) {
        out.push_back('l');
        for (const auto& e : *l) encode_to(e, out);
        out.push_back('e');
    } else {
        out.push_back('d');
        for (const auto& [k, e] : *value.dict()) {
            out.append(buf, std::to_chars(buf, buf + sizeof buf, k.size()).ptr);
            out.push_back(':');
            out.append(k);
            encode_to(e, out);
        }
        out.push_back('e');
    }
}

}  // namespace

// Two budgets apply. One holds during the decode against the input size, and the other holds
// afterwards against the tree's canonical size. A tree whose encoding is shorter than its input,
// through padded lengths or dropped duplicates, can fail the second after passing the first.
Result<BencodeDecoded> bencode_decode(std::string_view input, std::size_t depth) {
    Decoder<true> decoder(input);
    // Built in place: moving a finished tree into the Result would only cost time.
    Result<BencodeDecoded> decoded = BencodeDecoded{};
    if (!decoder.value(depth, decoded->value)) return fail(std::move(decoder.error()));
    if (!decoder.tree_within_budget()) return fail(TOO_MANY_VALUES);
    // consumed is where the value ended; trailing bytes are left unread.
    decoded->consumed = decoder.pos();
    return decoded;
}

// Runs the same checks without building anything, so neither value budget is applied; the kind
// letter is discarded.
Result<std::size_t> bencode_measure(std::string_view input, std::size_t depth) {
    Decoder<false> decoder(input);
    char kind = 0;
    if (!decoder.value(depth, kind)) return fail(std::move(decoder.error()));
    return decoder.pos();
}

void bencode_encode(const BencodeValue& value, std::string& out) { encode_to(value, out); }

std::string bencode_encode(const BencodeValue& value) {
    std::string out;
    encode_to(value, out);
    return out;
}

// The transparent comparator lets the string_view be looked up without a copy. The key must match
// the stored key bytes, which have already had invalid UTF-8 replaced.
const BencodeValue* dict_get(const BencodeValue& value, std::string_view key) {
    const auto* d = value.dict();
    if (d == nullptr) return nullptr;
    const auto it = d->find(key);
    return it == d->end() ? nullptr : &it->second;
}

// Values are copied out of the initializer list. On duplicate keys emplace keeps the first entry.
BencodeValue dict_of(std::initializer_list<std::pair<std::string_view, BencodeValue>> entries) {
    BencodeDict d;
    for (const auto& [key, value] : entries) d.emplace(std::string(key), value);
    return d;
}

}  // namespace qf
