#include "desktop/shell/quit_signals.hpp"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qf::shell {
namespace {

using namespace std::chrono_literals;
using Verdict = QuitRules::Verdict;

const char* name(Verdict v) {
    switch (v) {
        case Verdict::quit:
            return "quit";
        case Verdict::twin:
            return "twin";
        case Verdict::again:
            return "again";
    }
    return "?";
}

// What each signal means after what came before, on a clock of the test's own.
TEST(QuitRulesTest, TwinsAreOneQuitALaterSignalEndsItAndSoDoesTheDeadline) {
    enum Kind {
        signal,    // a signal, stamped at once when it is a quit
        claimed,   // a signal that is a quit, not stamped yet: its handler is still at work
        stamped,   // ... and now it is
        begin,     // a quit's save begins (from a signal, the menu or the window)
        saved,     // ... and is over
        deadline,  // the deadline of the `quit`-th begin comes: whether it ends the process
    };
    struct Step {
        Kind kind;
        std::chrono::milliseconds at{};
        Verdict verdict = Verdict::quit;
        int quit = 0;
        bool ends = false;
    };
    struct Case {
        const char* what;
        std::vector<Step> steps;
    };
    // Times from 100 s: the clock's own zero means nothing here.
    const std::vector<Case> cases = {
        {"a twin within a second is the same quit", {{signal, 100s}, {signal, 100'999ms, Verdict::twin}}},
        {"a signal a second later ends the program", {{signal, 100s}, {signal, 101s, Verdict::again}}},
        {"a twin on another thread while the first is still being taken",
         {{claimed, 100s}, {signal, 103s, Verdict::twin}, {stamped, 100s}, {signal, 101s, Verdict::again}}},
        {"once the save has begun, a twin is still ignored and a later signal ends it",
         {{signal, 100s},
          {begin, 100'100ms},
          {signal, 100'500ms, Verdict::twin},
          {signal, 101s, Verdict::again}}},
        {"during the save of a quit from the menu, any signal ends it",
         {{begin, 100s}, {signal, 100'001ms, Verdict::again}}},
        {"after a quit's save a signal asks afresh, and its twin is one with it",
         {{signal, 100s},
          {begin, 100s},
          {saved, 102s},
          {signal, 110s},
          {signal, 110'500ms, Verdict::twin},
          {signal, 111s, Verdict::again}}},
        {"after a quit's save, a twin while the next quit is being taken",
         {{signal, 100s}, {begin, 100s}, {saved, 102s}, {claimed, 110s}, {signal, 110s, Verdict::twin}}},
        {"the deadline ends a save under way",
         {{signal, 100s}, {begin, 100s}, {deadline, 110s, Verdict::quit, 1, true}}},
        {"the deadline of a save that is over ends nothing, that of the next one does",
         {{begin, 100s},
          {saved, 101s},
          {begin, 105s},
          {deadline, 110s, Verdict::quit, 1, false},
          {deadline, 115s, Verdict::quit, 2, true}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QuitRules rules;
        std::vector<unsigned> quits;
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const Step& s = c.steps[i];
            SCOPED_TRACE("step " + std::to_string(i + 1));
            const std::int64_t now = std::chrono::nanoseconds(s.at).count();
            switch (s.kind) {
                case signal:
                case claimed: {
                    const Verdict v = rules.signal(now);
                    EXPECT_STREQ(name(v), name(s.verdict));
                    if (v == Verdict::quit && s.kind == signal) rules.stamp(now);
                    break;
                }
                case stamped:
                    rules.stamp(now);
                    break;
                case begin:
                    quits.push_back(rules.begin(now));
                    EXPECT_NE(quits.back(), 0u);
                    break;
                case saved:
                    rules.saved();
                    break;
                case deadline:
                    ASSERT_LE(s.quit, static_cast<int>(quits.size()));
                    EXPECT_EQ(rules.deadline_ends(quits[s.quit - 1]), s.ends);
                    break;
            }
        }
    }
}

// A quit's save that begins while another is under way (a signal during the menu's quit) is the
// same quit: no second save, no second deadline.
TEST(QuitRulesTest, ASaveUnderWayIsNotBegunAgain) {
    QuitRules rules;
    const unsigned first = rules.begin(std::chrono::nanoseconds(100s).count());
    EXPECT_NE(first, 0u);
    EXPECT_EQ(rules.begin(std::chrono::nanoseconds(101s).count()), 0u);
    EXPECT_TRUE(rules.deadline_ends(first));
    rules.saved();
    EXPECT_NE(rules.begin(std::chrono::nanoseconds(102s).count()), 0u);
}

}  // namespace
}  // namespace qf::shell
