/*
 * Drives the publisher through changes of its listener lists made from inside a listener's own
 * callback, and checks who still hears the event under way and who hears the next one. Probes
 * write their name and the event into one log per test, so the log shows both the recipients and
 * the order of delivery. Outer and inner listeners are kept apart; the inner side also has an
 * owner, whose removal takes the other inner listeners with it.
 */
#include "emule/emule_data_manager/emule_data_event_publisher.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

// A listener of both interfaces that logs its name and may act during an
// event.
class probe : public emule_data_manager_listener, public emule_data_manager_inner_event {
public:
    probe(std::string name, std::vector<std::string>& log) : _name(std::move(name)), _log(log) {}
    std::function<void()> on_event;

    void on_error(std::uint32_t code) override { hear("error " + std::to_string(code)); }
    void on_complete() override { hear("complete"); }
    void range_written(const range& r) override { hear("written " + std::to_string(r.start)); }
    void error(std::uint32_t code) override { hear("inner error " + std::to_string(code)); }

private:
    void hear(const std::string& what) {
        // Logged before on_event runs, so an event raised from inside the handler appears after
        // the one that caused it.
        _log.push_back(_name + ": " + what);
        if (on_event) on_event();
    }
    std::string _name;
    std::vector<std::string>& _log;
};

TEST(emule_data_event_publisher, a_listener_removed_during_a_fan_out_is_not_called_and_the_rest_are) {
    std::vector<std::string> log;
    emule_data_event_publisher publisher;
    probe a("a", log), b("b", log), c("c", log);
    publisher.add_listener(&a);
    publisher.add_listener(&b);
    publisher.add_listener(&c);
    // a removes b and itself while the event is being delivered.
    a.on_event = [&] {
        publisher.remove_listener(&b);
        publisher.remove_listener(&a);
    };
    publisher.on_error(10002);
    // b is gone before its turn, while c, which stood behind both removed entries, is still
    // reached: a removal must not make the walk skip anyone.
    EXPECT_EQ(log, (std::vector<std::string>{"a: error 10002", "c: error 10002"}));
    EXPECT_EQ(publisher.listener_count(), 1u);

    log.clear();
    publisher.on_complete();
    EXPECT_EQ(log, (std::vector<std::string>{"c: complete"}));
}

TEST(emule_data_event_publisher, a_listener_added_during_a_fan_out_hears_the_next_event) {
    std::vector<std::string> log;
    emule_data_event_publisher publisher;
    probe a("a", log), b("b", log);
    publisher.add_listener(&a);
    bool done = false;
    a.on_event = [&] {
        // The nested on_complete comes back to this handler; without the flag it would add b and
        // raise again without end.
        if (done) return;
        done = true;
        publisher.add_listener(&b);
        // An event raised from inside a handler reaches everyone listening now.
        publisher.on_complete();
    };
    publisher.on_error(1);
    // b hears the nested complete but not error 1, whose fan-out began before b was added.
    EXPECT_EQ(log, (std::vector<std::string>{"a: error 1", "a: complete", "b: complete"}));
}

TEST(emule_data_event_publisher, removing_the_owner_stops_every_inner_event) {
    std::vector<std::string> log;
    emule_data_event_publisher publisher;
    probe owner("owner", log), input("input", log), verify("verify", log);
    publisher.add_inner_listener(&owner);
    publisher.set_owner(&owner);
    publisher.add_inner_listener(&input);
    publisher.add_inner_listener(&verify);
    // The owner goes away in the middle of a fan-out: nobody after it hears.
    owner.on_event = [&] { publisher.remove_inner_listener(&owner); };
    publisher.range_written(range(5, 1));
    EXPECT_EQ(log, (std::vector<std::string>{"owner: written 5"}));
    // Neither input nor verify was removed by name, so a count of 0 shows that they went with the
    // owner.
    EXPECT_EQ(publisher.inner_listener_count(), 0u);
    publisher.range_written(range(6, 1));
    EXPECT_EQ(log.size(), 1u);
}

TEST(emule_data_event_publisher, detaching_after_an_error_leaves_only_the_owner_inside) {
    std::vector<std::string> log;
    emule_data_event_publisher publisher;
    probe owner("owner", log), input("input", log), task("task", log);
    publisher.add_inner_listener(&owner);
    publisher.set_owner(&owner);
    publisher.add_inner_listener(&input);
    publisher.add_listener(&task);
    // The owner reports the error outside and detaches the others, inside
    // the very fan-out of the error.
    bool reported = false;
    owner.on_event = [&] {
        // The owner hears range_written later as well; the flag keeps it from reporting and
        // detaching a second time.
        if (reported) return;
        reported = true;
        publisher.on_error(10004);
        publisher.detach_others(&owner);
    };
    publisher.error(10004);
    // input stood next in the inner list but was detached before its turn.
    EXPECT_EQ(log, (std::vector<std::string>{"owner: inner error 10004", "task: error 10004"}));
    // Only the owner's detach counts.
    publisher.detach_others(&input);
    log.clear();
    publisher.range_written(range(0, 1));
    publisher.on_complete();
    // The owner still hears, so the detach asked for by input had no effect, and task is untouched
    // because it listens outside.
    EXPECT_EQ(log, (std::vector<std::string>{"owner: written 0", "task: complete"}));
}

}  // namespace
