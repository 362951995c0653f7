#include "task/emule_event_publisher.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

// Records the events it hears into a shared log, and runs an action on the
// first one.
class logging_listener : public emule_p2p_null_listener {
public:
    // The log is held by reference and shared between listeners, so it must be declared before
    // them and outlive them.
    logging_listener(std::string name, std::vector<std::string>& log) : _name(std::move(name)), _log(log) {}

    std::function<void()> on_event;

    void on_hello(emule_p2p_peer*) override { hear("hello"); }
    void on_error(emule_p2p_peer*, std::uint32_t code, const std::string& text) override {
        hear("error " + std::to_string(code) + " " + text);
    }
    void on_link_notice(std::int32_t channel, bool state) override {
        hear("link " + std::to_string(channel) + (state ? " on" : " off"));
    }

private:
    void hear(const std::string& event) {
        // The entry is written before the action runs, so whatever the action causes appears after
        // it in the log.
        _log.push_back(_name + ":" + event);
        if (on_event) {
            // The action is taken out and cleared before it is called. A nested event that reaches
            // this listener again then finds nothing to run, which prevents endless recursion.
            auto action = std::move(on_event);
            on_event = nullptr;
            action();
        }
    }

    std::string _name;
    std::vector<std::string>& _log;
};

TEST(emule_event_publisher, fans_out_in_order_with_arguments_and_twice_to_a_twice_registered_listener) {
    std::vector<std::string> log;
    logging_listener a("a", log), b("b", log);
    emule_event_publisher publisher;
    publisher.add_listener(&a);
    publisher.add_listener(&b);
    publisher.add_listener(&a);
    publisher.add_listener(nullptr);
    EXPECT_EQ(publisher.listener_count(), 3u);

    publisher.on_error(nullptr, 90012, "invalid protocol head");
    publisher.on_link_notice(1, true);
    EXPECT_EQ(log, (std::vector<std::string>{
                       "a:error 90012 invalid protocol head", "b:error 90012 invalid protocol head",
                       "a:error 90012 invalid protocol head", "a:link 1 on", "b:link 1 on", "a:link 1 on"}));

    // Removal takes the first entry only.
    EXPECT_TRUE(publisher.remove_listener(&a));
    log.clear();
    publisher.on_hello(nullptr);
    EXPECT_EQ(log, (std::vector<std::string>{"b:hello", "a:hello"}));
    EXPECT_TRUE(publisher.remove_listener(&a));
    EXPECT_FALSE(publisher.remove_listener(&a));
    EXPECT_EQ(publisher.listener_count(), 1u);
}

TEST(emule_event_publisher, listeners_may_unregister_during_a_fan_out) {
    std::vector<std::string> log;
    logging_listener a("a", log), b("b", log), c("c", log), d("d", log);
    emule_event_publisher publisher;
    for (logging_listener* l : {&a, &b, &c, &d}) publisher.add_listener(l);

    // a removes itself and c (which comes later); b adds a to the end, which
    // hears the next event but not this one.
    a.on_event = [&] {
        publisher.remove_listener(&a);
        publisher.remove_listener(&c);
    };
    b.on_event = [&] { publisher.add_listener(&a); };
    // When a leaves, b moves into its slot and must still be called. c was registered when the
    // event began but is gone before its turn, so it must not be called.
    publisher.on_hello(nullptr);
    EXPECT_EQ(log, (std::vector<std::string>{"a:hello", "b:hello", "d:hello"}));
    // Four listeners, less two removed, plus one added again.
    EXPECT_EQ(publisher.listener_count(), 3u);

    log.clear();
    // Both actions are spent, so this event runs over an unchanging list and shows the new order,
    // with a last.
    publisher.on_hello(nullptr);
    EXPECT_EQ(log, (std::vector<std::string>{"b:hello", "d:hello", "a:hello"}));
}

TEST(emule_event_publisher, a_nested_event_keeps_the_outer_fan_out_in_place) {
    std::vector<std::string> log;
    logging_listener a("a", log), b("b", log), c("c", log);
    emule_event_publisher publisher;
    for (logging_listener* l : {&a, &b, &c}) publisher.add_listener(l);

    // b unregisters a and then raises another event from inside the first:
    // the outer fan-out must still reach c exactly once.
    b.on_event = [&] {
        publisher.remove_listener(&a);
        publisher.on_link_notice(0, false);
    };
    // While b is being called, a leaves and the list shifts. The inner event then runs to its end
    // over b and c, and the outer one must resume at c, neither skipping it nor calling b again.
    publisher.on_hello(nullptr);
    EXPECT_EQ(log, (std::vector<std::string>{"a:hello", "b:hello", "b:link 0 off", "c:link 0 off", "c:hello"}));
    EXPECT_EQ(publisher.listener_count(), 2u);
}

}  // namespace
