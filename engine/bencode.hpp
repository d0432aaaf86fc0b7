// Bencode: the serialisation of BitTorrent. Pure functions, no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/result.hpp"

namespace qf {

struct BencodeValue;
using BencodeList = std::vector<BencodeValue>;
// Keys are text (invalid UTF-8 replaced by U+FFFD) ordered by their bytes as unsigned values;
// std::string's ordering is exactly that.
using BencodeDict = std::map<std::string, BencodeValue, std::less<>>;

struct BencodeValue {
    // Variants in this order: Integer, Bytes (any bytes, kept in a std::string), List, Dict.
    std::variant<std::int64_t, std::string, BencodeList, BencodeDict> v;

    BencodeValue() : v(std::int64_t{0}) {}
    BencodeValue(std::int64_t i) : v(i) {}  // NOLINT
    BencodeValue(std::string b) : v(std::move(b)) {}  // NOLINT
    BencodeValue(BencodeList l) : v(std::move(l)) {}  // NOLINT
    BencodeValue(BencodeDict d) : v(std::move(d)) {}  // NOLINT

    const std::int64_t* integer() const { return std::get_if<std::int64_t>(&v); }
    const std::string* bytes() const { return std::get_if<std::string>(&v); }
    const BencodeList* list() const { return std::get_if<BencodeList>(&v); }
    const BencodeDict* dict() const { return std::get_if<BencodeDict>(&v); }

    friend bool operator==(const BencodeValue&, const BencodeValue&) = default;
};

struct BencodeDecoded {
    BencodeValue value;
    std::size_t consumed = 0;  // input bytes the value occupies
};

// Decodes the one value starting at input[0]; bytes after it are not examined.
// `depth` is the nesting level of that value; callers outside the codec pass 0.
//
// Memory: every value costs about 56 bytes (a dictionary entry about 128) however short its
// encoding, so a run of empty lists would turn a 1 MiB message into tens of MiB. A decode therefore
// refuses ("Bencode holds too many values for its size") more than BENCODE_VALUE_FLOOR values plus
// one value per BENCODE_BYTES_PER_VALUE bytes of the input, and likewise of the value's own canonical
// encoding, so that what decodes also decodes again after bencode_encode. Only inputs made mostly
// of empty lists, dictionaries and strings reach the limit. What a decode can cost then: a tree of
// at most about 21 heap bytes per input byte, about 38 at the peak while a long list is closed
// (bench_metainfo prints the figures); a real .torrent takes about 3.
inline constexpr std::size_t BENCODE_VALUE_FLOOR = 1024;
inline constexpr std::size_t BENCODE_BYTES_PER_VALUE = 3;
Result<BencodeDecoded> bencode_decode(std::string_view input, std::size_t depth = 0);

// Checks the value starting at input[0] exactly as bencode_decode does (same errors, same depth
// limit) and returns the number of bytes it occupies, building nothing. The value budget above does
// not apply, since nothing is allocated.
Result<std::size_t> bencode_measure(std::string_view input, std::size_t depth = 0);

// Appends the encoding of `value` to `out`. Never fails.
void bencode_encode(const BencodeValue& value, std::string& out);
std::string bencode_encode(const BencodeValue& value);

// The entry of a Dict whose key has exactly these bytes; nullptr for other variants or no match.
const BencodeValue* dict_get(const BencodeValue& value, std::string_view key);

// A Dict of copies of the entries (keys distinct), ordered by key bytes.
BencodeValue dict_of(std::initializer_list<std::pair<std::string_view, BencodeValue>> entries);

}  // namespace qf
