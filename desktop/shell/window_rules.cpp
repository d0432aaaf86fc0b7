/*
 * Holds two small window rules. RestartBudget keeps the times of the events it took in a deque,
 * oldest first. Each take() first forgets the times a full window old, so the deque never holds
 * more than `limit` of them; room_at reads the same deque without pruning it. dev_server_url cuts
 * a URL into scheme, authority and path, and accepts the host only as a fixed loopback name or
 * through is_loopback_ipv4.
 */
#include "desktop/shell/window_rules.hpp"

#include <charconv>

namespace qf::shell {

bool RestartBudget::take(Clock::time_point now) {
    while (!taken_.empty() && now - taken_.front() >= window_) taken_.pop_front();
    if (taken_.size() >= limit_) return false;
    taken_.push_back(now);
    return true;
}

RestartBudget::Clock::time_point RestartBudget::room_at() const {
    if (taken_.size() < limit_) return Clock::time_point::min();
    // Adds the window to the limit-th newest time: after takes at 0, 10 and 20 s with limit 3,
    // room comes at 0 + 60 = 60 s. A time that expired but still sits in the deque gives a result
    // already past, which still reads as room.
    return taken_[taken_.size() - limit_] + window_;
}

namespace {

bool is_loopback_ipv4(std::string_view host) {
    int parts = 0;
    int first = -1;
    std::size_t i = 0;
    // Splits the text at each dot. An empty part, as from "127..0.1" or a trailing dot, ends the
    // check with false.
    while (i <= host.size()) {
        const std::size_t dot = host.find('.', i);
        const std::string_view part = host.substr(i, dot == std::string_view::npos ? std::string_view::npos : dot - i);
        if (part.empty() || part.size() > 3) return false;
        int value = 0;
        const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
        if (ec != std::errc() || end != part.data() + part.size() || value > 255) return false;
        if (parts == 0) first = value;
        ++parts;
        if (dot == std::string_view::npos) break;
        i = dot + 1;
    }
    // "127.1" has only two parts and is refused; any four-part address whose first part is 127 is
    // accepted.
    return parts == 4 && first == 127;
}

}  // namespace

Result<std::string> dev_server_url(std::string_view text) {
    const auto bad = [&](std::string_view why) {
        return fail("development server URL " + std::string(text) + ": " + std::string(why));
    };
    constexpr std::string_view scheme = "http://";
    if (!text.starts_with(scheme)) return bad("only http:// is accepted");
    std::string_view rest = text.substr(scheme.size());
    const std::size_t slash = rest.find('/');
    const std::string_view authority = rest.substr(0, slash);
    std::string path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
    if (authority.find('@') != std::string_view::npos) return bad("no user name is accepted");
    if (path.find_first_of("?#") != std::string::npos || authority.find_first_of("?#") != std::string_view::npos) {
        return bad("no query or fragment is accepted");
    }
    std::string_view host;
    std::string_view port;
    if (authority.starts_with('[')) {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos) return bad("unclosed [");
        // The host keeps its brackets, which is why it is compared with "[::1]" below.
        host = authority.substr(0, close + 1);
        const std::string_view after = authority.substr(close + 1);
        if (!after.starts_with(':')) return bad("a port is needed");
        port = after.substr(1);
    } else {
        // The last colon splits host from port, so an unbracketed IPv6 host fails the loopback
        // test below.
        const std::size_t colon = authority.rfind(':');
        if (colon == std::string_view::npos) return bad("a port is needed");
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    }
    int port_number = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), port_number);
    if (port.empty() || ec != std::errc() || end != port.data() + port.size() || port_number < 1 || port_number > 65535) {
        return bad("the port must be a number from 1 to 65535");
    }
    if (host != "localhost" && host != "[::1]" && !is_loopback_ipv4(host)) {
        return bad("the host must be a loopback address");
    }
    return std::string(scheme) + std::string(authority) + path;
}

}  // namespace qf::shell
