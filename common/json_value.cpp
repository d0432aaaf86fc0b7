// Stored JSON values: Value, and ValueSource, which reads a stored value as if it were text.
#include "common/json_value.hpp"

namespace qf::json {

using detail::is_container_start;
using detail::token_of;

// ---------------------------------------------------------------------------------------------
// Value

const Value* Value::find(std::string_view key) const {
    // Only objects are searched, member by member in stored order, so with a duplicated key the
    // first one wins.
    if (const Object* o = get_if<Object>()) {
        for (const auto& [k, v] : *o) {
            if (k == key) return &v;
        }
    }
    return nullptr;
}

// Compares the held alternatives, so the u64 5 and the f64 5.0 differ, and objects with the same
// members in another order differ too.
bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }
// ---------------------------------------------------------------------------------------------
// ValueSource

Token ValueSource::open(const Value& v) {
    // A scalar becomes one complete token. A container gives only its opening token and pushes a
    // frame, which later produce() calls walk item by item. A null leaves the default token.
    Token t;
    switch (v.type()) {
        case Value::Type::null: break;
        case Value::Type::boolean:
            t.type = TokenType::boolean;
            t.b = *v.get_if<bool>();
            break;
        case Value::Type::u64:
            t.type = TokenType::u64;
            t.u = *v.get_if<std::uint64_t>();
            break;
        case Value::Type::i64:
            t.type = TokenType::i64;
            t.i = *v.get_if<std::int64_t>();
            break;
        case Value::Type::f64:
            t.type = TokenType::f64;
            t.d = *v.get_if<double>();
            break;
        case Value::Type::string:
            t.type = TokenType::string;
            t.s = *v.get_if<std::string>();
            break;
        case Value::Type::array:
            t.type = TokenType::begin_array;
            // The frame keeps a pointer into the stored tree, so the root passed to the
            // constructor must outlive the source.
            stack_.push_back(Frame{&v});
            break;
        case Value::Type::object:
            t.type = TokenType::begin_object;
            stack_.push_back(Frame{&v});
            break;
    }
    return t;
}

void ValueSource::pass_hidden(Frame& f) const {
    // Acts only in the root's frame and only at an item boundary, never between a key and its
    // value. Example: root array [a,b,c] with hidden_ 1: after a, next is 1, becomes 2, and c
    // comes next. In an object, both key and value of that member are passed over.
    if (f.container == root_ && stack_.size() == 1 && !f.value_due && f.next == hidden_) ++f.next;
}

const Value* ValueSource::take_stored_container() {
    // A container peeked at already has its frame pushed, so handing it out means dropping that
    // frame. A peeked scalar leaves everything as it was.
    if (pending_) {
        if (!is_container_start(pending_->type)) return nullptr;
        // peek() opened it: its frame is the innermost.
        const Value* v = stack_.back().container;
        stack_.pop_back();
        pending_.reset();
        return v;
    }
    // Finds the next value without making a token: the root if not yet started, an array's next
    // element, or an object's value once its key was handed out. At a key position nothing is
    // found.
    const Value* next = nullptr;
    if (stack_.empty()) {
        if (!started_) next = root_;
    } else {
        Frame& f = stack_.back();
        pass_hidden(f);
        if (const Array* a = f.container->get_if<Array>()) {
            if (f.next < a->size()) next = &(*a)[f.next];
        } else if (f.value_due) {
            next = &(*f.container->get_if<Object>())[f.next].second;
        }
    }
    // Scalars and the end of a container return nullptr with no state changed.
    if (!next || (next->type() != Value::Type::array && next->type() != Value::Type::object)) return nullptr;
    // Advances past the container exactly as produce() would, but pushes no frame, so its contents
    // are never walked.
    if (stack_.empty()) {
        started_ = true;
    } else {
        stack_.back().value_due = false;
        ++stack_.back().next;
    }
    return next;
}

// Example for the root {"a":1}: begin_object, key "a", u64 1, end_object, then the error "no value
// left to read".
Result<Token> ValueSource::produce() {
    if (stack_.empty()) {
        if (started_) return error("no value left to read");
        started_ = true;
        return open(*root_);
    }
    Frame& f = stack_.back();
    pass_hidden(f);
    if (const Array* a = f.container->get_if<Array>()) {
        if (f.next < a->size()) {
            const Value& item = (*a)[f.next++];
            return open(item);
        }
        // The enclosing frame's next was already advanced when this container was opened, so
        // popping is enough.
        stack_.pop_back();
        return token_of(TokenType::end_array);
    }
    const Object& o = *f.container->get_if<Object>();
    if (f.value_due) {
        f.value_due = false;
        const Value& item = o[f.next++].second;
        return open(item);
    }
    if (f.next < o.size()) {
        f.value_due = true;
        Token t = token_of(TokenType::key);
        t.s = o[f.next].first;
        return t;
    }
    stack_.pop_back();
    return token_of(TokenType::end_object);
}

// Repeated peeks return the same cached token. Its pointer stays valid until next(), skip() or
// take_stored_container() clears pending_.
Result<const Token*> ValueSource::peek() {
    if (!pending_) {
        QF_TRY(Token t, produce());
        pending_ = std::move(t);
    }
    return &*pending_;
}

Result<Token> ValueSource::next() {
    if (pending_) {
        Token t = std::move(*pending_);
        pending_.reset();
        return t;
    }
    return produce();
}

// Skipping a stored value only advances an index, whatever its depth.
Result<void> ValueSource::skip() {
    if (pending_) {
        // A container already opened by peek: dropping its frame skips it.
        if (is_container_start(pending_->type)) stack_.pop_back();
        pending_.reset();
        return {};
    }
    if (stack_.empty()) {
        if (started_) return error("no value left to read");
        started_ = true;
        // The root is marked as read without walking it.
        return {};
    }
    Frame& f = stack_.back();
    pass_hidden(f);
    if (const Array* a = f.container->get_if<Array>()) {
        // Past the last element, or at a key that has not been taken with next(), there is no
        // value to skip.
        if (f.next >= a->size()) return error("no value left to read");
    } else if (!f.value_due) {
        return error("no value left to read");
    }
    f.value_due = false;
    ++f.next;
    return {};
}
}  // namespace qf::json
