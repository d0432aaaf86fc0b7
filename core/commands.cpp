// The dispatcher: routes a call by its exact name, decodes the arguments by key, runs the command
// inline or as a task, and makes sure that every call it takes gets exactly one answer.
#include "core/commands.hpp"

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "common/json_read.hpp"
#include "common/json_write.hpp"
#include "core/torrent_list.hpp"

namespace qf {

namespace {

// The arguments of one call, parsed once and decoded key by key.
class Args {
  public:
    Args(std::string_view command, json::Value root) : command_(command), root_(std::move(root)) {}

    template <class T>
    Result<T> get(std::string_view key) const {
        const json::Value* value = nullptr;
        // The last of a repeated key, as the page's own JSON reading would take it.
        for (const auto& [k, v] : *root_.get_if<json::Object>()) {
            if (k == key) value = &v;
        }
        if (!value) return fail(prefix() + "missing key `" + std::string(key) + "`");
        auto r = json::from_value<T>(*value);
        if (!r) return fail(prefix() + "key `" + std::string(key) + "`: " + r.error());
        return r;
    }

    bool has(std::string_view key) const {
        for (const auto& [k, v] : *root_.get_if<json::Object>()) {
            if (k == key) return true;
        }
        return false;
    }

    std::string prefix() const { return "invalid arguments for command `" + std::string(command_) + "`: "; }

  private:
    std::string_view command_;
    json::Value root_;
};

Result<Args> parse_args(std::string_view command, std::string_view text) {
    const Args none(command, json::Object{});
    if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return none;
    auto root = json::parse(text);
    if (!root) return fail(none.prefix() + root.error());
    if (!root->get_if<json::Object>()) return fail(none.prefix() + "the arguments are not a JSON object");
    return Args(command, std::move(root).value());
}

using Outcome = Result<std::string>;  // the result as JSON, or the error text
using InlineCommand = Outcome (*)(App&, const Args&);
using TaskCommand = Awaitable<Outcome> (*)(App&, Args);
// Answers through `done`, once, from whichever thread finishes it.
using DeferredCommand = void (*)(App&, const Args&, std::function<void(Outcome)> done);

template <class T>
Outcome encode(const Result<T>& r) {
    if (!r) return fail(r.error());
    return json::to_json(*r);
}
Outcome encode(const Result<void>& r) {
    if (!r) return fail(r.error());
    return std::string("null");
}
const Outcome NULL_RESULT = std::string("null");

using Ids = std::vector<std::uint64_t>;

// `since`: the revision of the answer the caller already holds. While the state is still that
// one, the answer is null rather than the same list again: even an unchanged answer of a thousand
// rows costs the page time to receive.
Result<std::optional<std::uint64_t>> since_arg(const Args& a) {
    if (!a.has("since")) return std::optional<std::uint64_t>();
    QF_TRY(const auto s, a.get<std::uint64_t>("since"));
    return std::optional<std::uint64_t>(s);
}

Outcome get_state(App& app, const Args& a) {
    QF_TRY(const auto since, since_arg(a));
    return commands::state_answer(app.state, since);
}

// get_state with `"wait": true` (commands::wait_for_state).
Awaitable<Outcome> wait_for_state(App& app, Args a) {
    if (auto wait = a.get<bool>("wait"); !wait) co_return std::move(wait).take_error();
    auto since = since_arg(a);
    if (!since) co_return std::move(since).take_error();
    co_return co_await commands::wait_for_state(app.state, *since);
}

Outcome get_details(App& app, const Args& a) {
    QF_TRY(const auto id, a.get<std::uint64_t>("id"));
    return encode(commands::get_details(app.state, id));
}

Outcome inspect_source(App& app, const Args& a) {
    QF_TRY(const auto source, a.get<std::string>("source"));
    return encode(commands::inspect_source(app.state, source));
}

Awaitable<Outcome> add_torrent(App& app, Args a) {
    auto req = a.get<AddRequest>("req");
    if (!req) co_return std::move(req).take_error();
    co_return encode(co_await commands::add_torrent(app.state, std::move(req).value()));
}

Outcome pause(App& app, const Args& a) {
    QF_TRY(const auto ids, a.get<Ids>("ids"));
    pause_by_ids(app.state, ids);
    return NULL_RESULT;
}

Awaitable<Outcome> resume(App& app, Args a) {
    const auto ids = a.get<Ids>("ids");
    if (!ids) co_return fail(ids.error());
    // On the pool, not on the threads that serve peers: the walk holds the list lock while it
    // starts each torrent. Its save is only asked for.
    auto job = [&state = app.state, ids = *ids] { resume_by_ids(state, ids); };
    co_await app.state.engine.run_blocking(std::move(job));
    co_return NULL_RESULT;
}

Outcome remove(App& app, const Args& a) {
    QF_TRY(const auto ids, a.get<Ids>("ids"));
    QF_TRY(const auto delete_files, a.get<bool>("deleteFiles"));
    return encode(commands::remove(app.state, ids, delete_files));
}

Outcome set_file_wanted(App& app, const Args& a) {
    QF_TRY(const auto id, a.get<std::uint64_t>("id"));
    QF_TRY(const auto indexes, a.get<Ids>("indexes"));
    QF_TRY(const auto wanted, a.get<bool>("wanted"));
    commands::set_file_wanted(app.state, id, indexes, wanted);
    return NULL_RESULT;
}

Outcome set_category(App& app, const Args& a) {
    QF_TRY(const auto ids, a.get<Ids>("ids"));
    QF_TRY(const auto category, a.get<std::string>("category"));
    commands::set_category(app.state, ids, category);
    return NULL_RESULT;
}

void open_location(App& app, const Args& a, std::function<void(Outcome)> done) {
    const auto id = a.get<std::uint64_t>("id");
    if (!id) return done(fail(id.error()));
    commands::open_location(app, *id, [done = std::move(done)](Result<void> r) { done(encode(r)); });
}

Outcome get_settings(App& app, const Args&) {
    return settings_compact_text(commands::get_settings(app.state));
}

Outcome save_settings(App& app, const Args& a) {
    QF_TRY(auto settings, a.get<Settings>("settings"));
    return encode(commands::save_settings(app, std::move(settings)));
}

Outcome set_alt_speed(App& app, const Args& a) {
    QF_TRY(const auto enabled, a.get<bool>("enabled"));
    return encode(commands::set_alt_speed(app, enabled));
}

Outcome take_pending_sources(App& app, const Args&) {
    return json::to_json(commands::take_pending_sources(app.state));
}

Outcome remote_status(App& app, const Args&) {
    return json::to_json(app.remote.remote_status(app));
}

Outcome remote_pair_start(App& app, const Args&) {
    return encode(app.remote.remote_pair_start(app));
}

Outcome remote_pair_stop(App& app, const Args&) {
    app.remote.remote_pair_stop(app);
    return NULL_RESULT;
}

Outcome remote_unpair(App& app, const Args& a) {
    QF_TRY(const auto key, a.get<std::string>("key"));
    app.remote.remote_unpair(app, key);
    return NULL_RESULT;
}

struct Command {
    std::string_view name;
    InlineCommand run_inline = nullptr;
    TaskCommand run_task = nullptr;
    bool after_restore = false;  // answered once the start-up restore has listed its torrents
    TaskCommand run_waiting = nullptr;  // in place of run_inline for a call with "wait": true
    DeferredCommand run_deferred = nullptr;
};

// Each command runs one way: inline on the calling thread, as a task on the runtime, or deferred
// with a completion; a call with "wait": true may take a task in place of the inline run.
constexpr Command COMMANDS[] = {
    {.name = "get_state", .run_inline = get_state, .after_restore = true, .run_waiting = wait_for_state},
    {.name = "get_details", .run_inline = get_details},
    {.name = "inspect_source", .run_inline = inspect_source},
    {.name = "add_torrent", .run_task = add_torrent},
    {.name = "pause", .run_inline = pause},
    {.name = "resume", .run_task = resume},
    {.name = "remove", .run_inline = remove},
    {.name = "set_file_wanted", .run_inline = set_file_wanted},
    {.name = "set_category", .run_inline = set_category},
    {.name = "open_location", .run_deferred = open_location},
    {.name = "get_settings", .run_inline = get_settings},
    {.name = "save_settings", .run_inline = save_settings},
    {.name = "set_alt_speed", .run_inline = set_alt_speed},
    {.name = "take_pending_sources", .run_inline = take_pending_sources},
    {.name = "remote_status", .run_inline = remote_status},
    {.name = "remote_pair_start", .run_inline = remote_pair_start},
    {.name = "remote_pair_stop", .run_inline = remote_pair_stop},
    {.name = "remote_unpair", .run_inline = remote_unpair},
};

Reply to_reply(Outcome o) {
    if (!o) return {false, json::to_json(o.error())};
    return {true, std::move(o).value()};
}

Reply failed(std::string_view command, std::string_view why) {
    return {false, json::to_json("command `" + std::string(command) + "` failed: " + std::string(why))};
}

// The answer of a command that threw.
Reply failed(std::string_view command, const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return failed(command, ex.what());
    } catch (...) {
        return failed(command, "unknown exception");
    }
}

// The reply channel of a task command. Whatever ends the task, its one answer goes out: a task
// dropped before it could answer (the runtime shutting down) answers from the destructor.
class ReplyOnce {
  public:
    ReplyOnce(std::string_view command, ReplyChannel channel)
        : command_(command), channel_(std::move(channel)) {}
    ReplyOnce(ReplyOnce&& o) noexcept : command_(o.command_), channel_(std::exchange(o.channel_, nullptr)) {}
    ReplyOnce(const ReplyOnce&) = delete;
    ReplyOnce& operator=(const ReplyOnce&) = delete;
    ReplyOnce& operator=(ReplyOnce&&) = delete;
    ~ReplyOnce() {
        if (channel_) send({false, json::to_json("command `" + std::string(command_) + "` did not finish")});
    }

    void send(Reply r) {
        if (!channel_) return;
        ReplyChannel channel = std::exchange(channel_, nullptr);
        channel(std::move(r));
    }

  private:
    std::string_view command_;  // a name from the command table
    ReplyChannel channel_;
};

Awaitable<void> run_task(App& app, const Command& c, TaskCommand body, std::string args, ReplyOnce reply) {
    try {
        auto parsed = parse_args(c.name, args);
        if (!parsed) {
            reply.send(to_reply(std::move(parsed).take_error()));
            co_return;
        }
        Outcome outcome = co_await body(app, std::move(parsed).value());
        reply.send(to_reply(std::move(outcome)));
    } catch (...) {
        reply.send(failed(c.name, std::current_exception()));
    }
}

// A call that asks to be held (a `wait` that is not a boolean is reported by the held command);
// unreadable arguments are left to the inline command to report.
bool wants_wait(std::string_view command, std::string_view args_json) {
    auto parsed = parse_args(command, args_json);
    if (!parsed || !parsed->has("wait")) return false;
    auto wait = parsed->get<bool>("wait");
    return !wait || *wait;
}

}  // namespace

bool invoke_handler(App& app, std::string_view name, std::string_view args_json, ReplyChannel reply) {
    const Command* command = nullptr;
    for (const Command& c : COMMANDS) {
        if (c.name == name) command = &c;
    }
    if (!command) return false;

    if (command->run_task) {
        ReplyOnce once(command->name, std::move(reply));
        app.state.engine.runtime().spawn(run_task(app, *command, command->run_task, std::string(args_json), std::move(once)));
        return true;
    }
    if (command->run_waiting && wants_wait(command->name, args_json)) {
        auto once = std::make_shared<ReplyOnce>(command->name, std::move(reply));
        std::function<void()> start = [&app, command, args = std::string(args_json), once] {
            app.state.engine.runtime().spawn(run_task(app, *command, command->run_waiting, args, std::move(*once)));
        };
        if (command->after_restore && run_after_restore(app.state, start)) return true;
        start();
        return true;
    }

    if (command->run_deferred) {
        // Whatever ends it (an answer, an exception before one), the call is answered once.
        auto once = std::make_shared<std::pair<std::mutex, ReplyChannel>>();
        once->second = std::move(reply);
        auto answer = [once](Reply r) {
            ReplyChannel channel;
            {
                std::lock_guard lk(once->first);
                channel = std::exchange(once->second, nullptr);
            }
            if (channel) channel(std::move(r));
        };
        try {
            auto parsed = parse_args(command->name, args_json);
            if (!parsed) {
                answer(to_reply(std::move(parsed).take_error()));
            } else {
                command->run_deferred(app, *parsed, [answer](Outcome o) { answer(to_reply(std::move(o))); });
            }
        } catch (...) {
            answer(failed(command->name, std::current_exception()));
        }
        return true;
    }

    std::function<void()> run = [&app, command, args = std::string(args_json), reply = std::move(reply)] {
        Reply answer;
        try {
            auto parsed = parse_args(command->name, args);
            answer =
                to_reply(parsed ? command->run_inline(app, *parsed) : Outcome(std::move(parsed).take_error()));
        } catch (...) {
            answer = failed(command->name, std::current_exception());
        }
        reply(std::move(answer));
    };
    if (command->after_restore && run_after_restore(app.state, run)) return true;
    run();
    return true;
}

}  // namespace qf
