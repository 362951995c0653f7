/*
 * Checks who owns a task at each point of a task list's life, and how a task keeps its kind and
 * origin record. The list takes raw pointers: a task it accepts is destroyed with it, while one it
 * refuses or removes stays with the caller. The fake tasks of a test raise one shared counter as
 * they die, which tells whether the list destroyed a task or left it alone.
 */
#include "task/emule_task_list.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "task/emule_task.h"
#include "task/task_file_info.h"
#include "tests/unit/task/null_task.h"

namespace {

// A task of the base alone: its file information names `hash`, and it
// counts its destruction. One that `leaves_on_delete` removes itself from
// the list while it is destroyed, as a stopping download task does.
class fake_task : public null_task {
public:
    // `destroyed` is kept by reference, so the counter must outlive the task; the tests declare it
    // before the list for that reason.
    fake_task(std::uint8_t hash, int& destroyed, emule_task_list* leaves_on_delete = nullptr)
        : null_task(),
          _info(ed2k_file_link("f", 1, kademlia_uint128(hash).data()), "", nullptr),
          _destroyed(destroyed),
          _list(leaves_on_delete) {}
    ~fake_task() override {
        // Members die only after this body, so the file information can still be read while the
        // list looks for the task.
        if (_list != nullptr) _list->remove_task(this);
        ++_destroyed;
    }

    bool is_kind_supported(std::uint32_t kind) override { return kind <= 1; }
    std::uint32_t get_state() override { return _state; }
    void set_state(std::uint32_t state) override { _state = state; }
    task_file_info* get_file_info() override { return _without_info ? nullptr : &_info; }

    void drop_file_info() { _without_info = true; }

private:
    task_file_info _info;
    int& _destroyed;
    emule_task_list* _list;
    std::uint32_t _state = state_stopped;
    bool _without_info = false;
};

TEST(emule_task_list, refuses_a_second_task_for_a_file) {
    int destroyed = 0;
    emule_task_list list;
    auto* first = new fake_task(1, destroyed);
    // Held by a unique_ptr because the refused task stays with the test, while `first` belongs to
    // the list.
    auto second = std::make_unique<fake_task>(1, destroyed);
    ASSERT_TRUE(list.add_task(first));
    EXPECT_FALSE(list.add_task(second.get()));
    EXPECT_EQ(list.find_task(kademlia_uint128(1)), first);
    EXPECT_EQ(list.size(), 1u);
    // The same task again is no duplicate.
    EXPECT_TRUE(list.add_task(first));
    EXPECT_EQ(list.size(), 1u);

    auto* other = new fake_task(2, destroyed);
    ASSERT_TRUE(list.add_task(other));
    EXPECT_EQ(list.find_task(kademlia_uint128(2)), other);
    EXPECT_EQ(list.find_task(kademlia_uint128(3)), nullptr);

    // Without file information there is no hash to register under.
    auto lost = std::make_unique<fake_task>(4, destroyed);
    lost->drop_file_info();
    EXPECT_FALSE(list.add_task(lost.get()));
    EXPECT_FALSE(list.add_task(nullptr));
    // Refusing a task must not destroy it, and the accepted ones live as long as the list.
    EXPECT_EQ(destroyed, 0);
}

TEST(emule_task_list, removal_hands_the_task_back) {
    int destroyed = 0;
    auto list = std::make_unique<emule_task_list>();
    auto kept = std::make_unique<fake_task>(1, destroyed);
    ASSERT_TRUE(list->add_task(kept.get()));
    fake_task stranger(9, destroyed);
    // Never added: removing it must leave the one registered task in place.
    list->remove_task(&stranger);
    EXPECT_EQ(list->size(), 1u);
    list->remove_task(kept.get());
    EXPECT_EQ(list->size(), 0u);
    EXPECT_EQ(list->find_task(kademlia_uint128(1)), nullptr);
    // The list goes before `kept` does, so a count of 0 shows that removal ended the list's
    // ownership.
    list.reset();
    EXPECT_EQ(destroyed, 0);
}

TEST(emule_task_list, destroys_its_tasks_also_when_they_remove_themselves) {
    int destroyed = 0;
    {
        emule_task_list list;
        for (std::uint8_t hash = 1; hash <= 3; ++hash)
            ASSERT_TRUE(list.add_task(new fake_task(hash, destroyed, &list)));
        // This one does not remove itself, so the list has to cope with both kinds in one
        // teardown: 3 + 1 = 4 destructions, each counted once.
        ASSERT_TRUE(list.add_task(new fake_task(4, destroyed)));
    }
    EXPECT_EQ(destroyed, 4);

    emule_task_list* single = emule_task_list::instance();
    EXPECT_EQ(emule_task_list::instance(), single);
    // The counter goes on from 4, so destroying the shared list must bring it to 5.
    ASSERT_TRUE(single->add_task(new fake_task(5, destroyed, single)));
    emule_task_list::destroy();
    EXPECT_EQ(destroyed, 5);
    EXPECT_EQ(emule_task_list::existing(), nullptr);
}

TEST(emule_task, origin_record_and_identity) {
    int destroyed = 0;
    fake_task task(1, destroyed);
    EXPECT_EQ(task.get_type_id(), 5213u);
    EXPECT_EQ(task.get_kind(), 0u);
    task.set_kind(emule_task::kind_upload);
    // The kind is stored although this fake's is_kind_supported accepts only 0 and 1.
    EXPECT_EQ(task.get_kind(), 2u);
    EXPECT_EQ(task.reserved_query_6(), 0u);

    std::string version = "v", partner = "p", extra = "e";
    std::uint32_t flag = 77;
    EXPECT_FALSE(task.get_origin_info(version, flag, partner, extra));
    // With no record set, the call fails and leaves all four outputs as they were.
    EXPECT_EQ(version + partner + extra, "vpe");
    EXPECT_EQ(flag, 77u);

    task.set_origin_info("1.2", 3, "partner", "fourth");
    ASSERT_TRUE(task.get_origin_info(version, flag, partner, extra));
    EXPECT_EQ(version, "1.2");
    EXPECT_EQ(flag, 3u);
    EXPECT_EQ(partner, "partner");
    EXPECT_EQ(extra, "fourth");
    for (const auto counter : task.get_transfer_stat().counter) EXPECT_EQ(counter, 0u);
}

}  // namespace
