// What the JSON sources and the record readers share inside the library: not for other callers.
#pragma once

#include "common/json_read.hpp"

namespace qf::json::detail {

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

}  // namespace qf::json::detail
