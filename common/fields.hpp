// A record's fields listed once, as a tuple of rows next to the record, so that filling it from its
// source and writing or reading its JSON walk the same list and a new field is one new row. A row
// names one member and, as the record needs, its JSON key and how its value is made from the sources:
//
//     constexpr auto ROW_FIELDS = std::tuple{
//         fields::Keyed{"id", &Row::id, [](const Entry& e) { return e.id; }},
//         fields::Keyed{"name", &Row::name, [](const Entry& e) { return e.name; }}};
//     fields::fill(row, ROW_FIELDS, entry);
//     fields::write_object(w, row, ROW_FIELDS);
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <tuple>

#include "common/json_read.hpp"
#include "common/json_write.hpp"
#include "common/result.hpp"

namespace qf::fields {

// A member written and read under a JSON key; `presence` says whether reading may find it missing.
template <class R, class T>
struct Key {
    std::string_view key;
    T R::*member;
    json::Presence presence = json::Presence::required;
};
template <class R, class T>
Key(std::string_view, T R::*) -> Key<R, T>;
template <class R, class T>
Key(std::string_view, T R::*, json::Presence) -> Key<R, T>;

// A member set from the sources by `get`.
template <class R, class T, class Get>
struct From {
    T R::*member;
    Get get;
};
template <class R, class T, class Get>
From(T R::*, Get) -> From<R, T, Get>;

// Both: set from the sources, then written (and read) under its key.
template <class R, class T, class Get>
struct Keyed {
    std::string_view key;
    T R::*member;
    Get get;
    json::Presence presence = json::Presence::required;
};
template <class R, class T, class Get>
Keyed(std::string_view, T R::*, Get) -> Keyed<R, T, Get>;
template <class R, class T, class Get>
Keyed(std::string_view, T R::*, Get, json::Presence) -> Keyed<R, T, Get>;

// The position of the row with this key (compared exactly); nothing for any other key.
template <class Table>
std::optional<std::size_t> index_of(const Table& table, std::string_view key) {
    std::optional<std::size_t> found;
    std::size_t i = 0;
    const auto look = [&](std::string_view row_key) {
        if (!found && row_key == key) found = i;
        ++i;
    };
    std::apply([&](const auto&... row) { (look(row.key), ...); }, table);
    return found;
}

// Sets each row's member from the sources, in the table's order (a getter may move out of a source
// that the later rows no longer read).
template <class R, class Table, class... Src>
void fill(R& r, const Table& table, Src&... src) {
    std::apply([&](const auto&... row) { ((r.*row.member = row.get(src...)), ...); }, table);
}

// The rows' members as one JSON object, keys in the table's order.
template <class R, class Table>
void write_object(json::Writer& w, const R& r, const Table& table) {
    w.begin_object();
    std::apply([&](const auto&... row) { (w.field(row.key, r.*row.member), ...); }, table);
    w.end_object();
}

// Reads the record as json::read_record does, with the rows as its fields in the table's order.
template <class R, class Table>
Result<void> read_object(json::Source& in, const json::RecordForm& form, R& r, const Table& table) {
    return std::apply(
        [&](const auto&... row) {
            return json::read_record(in, form, {json::Field(row.key, r.*row.member, row.presence)...});
        },
        table);
}

}  // namespace qf::fields
