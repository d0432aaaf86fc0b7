// Tracker replies and tracker URLs from anywhere never crash the reader; what it accepts is
// bounded and dialable, and a parsed URL serialises to a URL that parses to the same parts.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.hpp"
#include "engine/tracker.hpp"
#include "engine/tracker_url.hpp"

using qf::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view in(reinterpret_cast<const char*>(data), size);

    for (const auto& reply : {qf::read_http_tracker_reply(in), qf::parse_tracker_response(in)}) {
        if (!reply) continue;
        require(reply->peers.size() <= qf::MAX_REPLY_PEERS);
        for (const auto& p : reply->peers) require(qf::is_dialable_peer(p));
    }

    const auto url = qf::parse_host_url(in);
    if (url && !url->host.empty()) {
        std::string again = url->scheme + "://" + url->host;
        if (url->port) again += ":" + std::to_string(*url->port);
        again += url->path;
        if (url->query) again += "?" + *url->query;
        const auto reparsed = qf::parse_host_url(again);
        require(reparsed.ok());
        require(reparsed->host == url->host && reparsed->port == url->port && reparsed->path == url->path &&
                reparsed->query == url->query && reparsed->ip == url->ip);
    }
    return 0;
}
