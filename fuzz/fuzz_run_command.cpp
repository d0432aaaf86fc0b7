// Phone commands: any Command a paired phone may send is carried out against a handler that
// records what reaches it, in the tree of fuzz/folder_tree.hpp.
// Nothing crashes, and whatever reaches the handler passed the checks: one source within its
// size, at most 100,000 skipped files, and a save folder that lies inside one of the roots.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/folder_tree.hpp"
#include "fuzz/fuzz_check.hpp"
#include "remote/commands.hpp"
#include "remote/folders.hpp"

namespace {

namespace fs = std::filesystem;
using qf::fuzz::require;
using namespace qf::remote;
using qf::Result;

const qf::fuzz::FolderTree& tree() {
    // The second root written with a trailing "/".
    static const qf::fuzz::FolderTree t("command", "/");
    return t;
}

// Checks every call against what run_command promises to let through.
class CheckingHandler final : public RemoteHandler {
public:
    Result<Reply> add_source(const std::string& phone, PhoneSource source, const std::string& folder,
                             const std::vector<std::uint64_t>& skip) override {
        require(phone == "phone");
        if (const auto* m = std::get_if<PhoneSource::Magnet>(&source.v)) {
            require(m->link.starts_with("magnet:") && m->link.size() <= MAX_MAGNET_BYTES);
        } else {
            require(std::get<PhoneSource::Torrent>(source.v).bytes.size() <= MAX_TORRENT_BYTES);
        }
        require(skip.size() <= MAX_SKIP_ENTRIES);
        require(fs::path(folder).is_absolute() && tree().inside(folder));
        return Reply{Reply::Added{1, "added", true}};
    }
    std::vector<RemoteTorrent> list_torrents() override { return {RemoteTorrent{1, "t", "paused", 0, {}, 0, 0, {}, "/"}}; }
    Result<void> pause_entry(std::uint64_t id) override { return by_id(id); }
    Result<void> resume_entry(std::uint64_t id) override { return by_id(id); }
    Result<void> remove_entry(std::uint64_t id, bool) override { return by_id(id); }
    std::vector<std::string> download_roots() override { return tree().roots; }
    void notify_changed() override {}

private:
    static Result<void> by_id(std::uint64_t id) {
        if (id == 1) return {};
        return qf::fail("no such torrent");
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto cmd = qf::json::from_json<Command>(text);
    if (!cmd) return 0;
    CheckingHandler handler;
    auto reply = run_command(handler, "phone", *cmd);
    if (const auto* browse = std::get_if<Command::BrowseFolders>(&cmd->v); browse && reply) {
        const auto& listed = std::get<Reply::Folders>(reply->v);
        require(listed.path == browse->path);
        require(listed.dirs.size() <= MAX_LISTED_FOLDERS);
        if (browse->path) {
            require(tree().inside(*browse->path));
            // A listed link may point outside; checking it then refuses it.
            for (const auto& dir : listed.dirs) {
                if (auto again = check_folder(tree().roots, dir)) require(tree().inside(*again));
            }
        }
    }
    return 0;
}
