// Short constructors for bencode trees in tests: bdict({{"a", bint(1)}, {"b", blist({bstr("x")})}}).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>

#include "engine/bencode.hpp"

namespace qf::test {

inline BencodeValue bint(std::int64_t v) { return BencodeValue(v); }
inline BencodeValue bstr(std::string s) { return BencodeValue(std::move(s)); }
inline BencodeValue blist(std::initializer_list<BencodeValue> items) { return BencodeValue(BencodeList(items)); }
inline BencodeValue bdict(std::initializer_list<std::pair<const std::string, BencodeValue>> items) {
    return BencodeValue(BencodeDict(items));
}

}  // namespace qf::test
