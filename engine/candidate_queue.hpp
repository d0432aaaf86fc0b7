// The queue of peer addresses a torrent has still to dial: first in, first out, each address at most
// once, and at most MAX_CANDIDATES of them, so that trackers cannot make it grow without bound and
// merging a reply stays cheap under the torrent's lock.
#pragma once

#include <cstddef>
#include <deque>
#include <unordered_set>

#include <boost/asio/ip/tcp.hpp>

namespace qf {

using SocketAddr = boost::asio::ip::tcp::endpoint;

// Socket addresses are equal when IPv4 address and port match, or IPv6 address, port, flow
// information and scope id match. (The endpoint's own == ignores the flow information.)
bool same_socket_addr(const SocketAddr& a, const SocketAddr& b) noexcept;
struct SocketAddrHash {
    std::size_t operator()(const SocketAddr& a) const noexcept;
};
struct SocketAddrEqual {
    bool operator()(const SocketAddr& a, const SocketAddr& b) const noexcept { return same_socket_addr(a, b); }
};

inline constexpr std::size_t MAX_CANDIDATES = 2000;

class CandidateQueue {
public:
    using const_iterator = std::deque<SocketAddr>::const_iterator;

    // Appends unless the address is already queued or the queue is full; returns whether it did.
    bool push_back(const SocketAddr& addr) {
        if (queue_.size() >= MAX_CANDIDATES || !index_.insert(addr).second) return false;
        queue_.push_back(addr);
        return true;
    }
    // For a retry, which goes first: the same rules as push_back.
    bool push_front(const SocketAddr& addr) {
        if (queue_.size() >= MAX_CANDIDATES || !index_.insert(addr).second) return false;
        queue_.push_front(addr);
        return true;
    }
    template <class It>
    void assign(It first, It last) {
        clear();
        for (; first != last; ++first) push_back(*first);
    }
    const SocketAddr& front() const { return queue_.front(); }
    void pop_front() {
        index_.erase(queue_.front());
        queue_.pop_front();
    }
    bool contains(const SocketAddr& addr) const { return index_.count(addr) != 0; }
    bool empty() const { return queue_.empty(); }
    std::size_t size() const { return queue_.size(); }
    void clear() {
        queue_.clear();
        index_.clear();
    }
    const_iterator begin() const { return queue_.begin(); }
    const_iterator end() const { return queue_.end(); }

private:
    std::deque<SocketAddr> queue_;
    std::unordered_set<SocketAddr, SocketAddrHash, SocketAddrEqual> index_;
};

}  // namespace qf
