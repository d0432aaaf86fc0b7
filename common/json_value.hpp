// Stored JSON values: the tree of a value kept as it came (Value), and ValueSource, which reads a
// stored value as if it were text.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/json_source.hpp"

namespace qf::json {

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

}  // namespace qf::json
