#include "core/patterns/observable.hpp"

#include <gtest/gtest.h>

#include "core/patterns/test_listener.hpp"

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using korva::core::patterns::observable;

using korva::test::payload;
using korva::test::test_listener;

using events = std::vector<std::string>;

// Records "<name>" for every call into a shared journal and runs an optional
// action inside the call.
class recorder : public test_listener {
public:
    recorder(std::string name, events& journal) : name(std::move(name)), journal(journal) {}
    ~recorder() override { journal.push_back("~" + name); }

    void on_event(int value) override {
        journal.push_back(name + std::to_string(value));
        if (action) action(value);
    }
    void on_payload(const payload& p) override { seen.push_back(&p); }
    void on_payload(const payload& p, const std::string& text) override {
        seen.push_back(&p);
        texts.push_back(&text);
    }

    std::string name;
    events& journal;
    std::function<void(int)> action;
    std::vector<const payload*> seen;
    std::vector<const std::string*> texts;
};

class ObservableTest : public ::testing::Test {
protected:
    std::shared_ptr<recorder> make(std::string name) {
        return std::make_shared<recorder>(std::move(name), journal);
    }
    void raise(int value = 1) { subject.notify_all(&test_listener::on_event, value); }
    // Journal of one broadcast.
    events broadcast(int value = 1) {
        journal.clear();
        raise(value);
        return journal;
    }

    events journal;
    observable<test_listener> subject;
};

TEST_F(ObservableTest, CallsInRegistrationOrderAndKeepsOrderAcrossRemoval) {
    EXPECT_EQ(broadcast(), events{});
    auto a = make("a"), b = make("b"), c = make("c");
    for (const auto& l : {a, b, c}) subject.add_listener(l);
    EXPECT_EQ(broadcast(), (events{"a1", "b1", "c1"}));
    subject.remove_listener(b);
    subject.add_listener(b);
    EXPECT_EQ(broadcast(), (events{"a1", "c1", "b1"}));
}

TEST_F(ObservableTest, DuplicateIsCalledInBothPositionsAndRemovedAtOnce) {
    auto a = make("a"), b = make("b");
    subject.add_listener(a);
    subject.add_listener(b);
    subject.add_listener(a);
    EXPECT_EQ(broadcast(), (events{"a1", "b1", "a1"}));
    subject.remove_listener(a);
    EXPECT_EQ(broadcast(), (events{"b1"}));
}

TEST_F(ObservableTest, RemovalMatchesTheListenerAddressOnly) {
    // Two listeners sharing one owner are distinct listeners.
    struct pair_owner {
        pair_owner(events& j) : first("x", j), second("y", j) {}
        recorder first, second;
    };
    auto owner = std::make_shared<pair_owner>(journal);
    std::shared_ptr<test_listener> x(owner, &owner->first), y(owner, &owner->second);
    auto a = make("a");
    subject.add_listener(x);
    subject.add_listener(y);
    subject.add_listener(a);

    subject.remove_listener(make("stranger"));
    subject.remove_listener(nullptr);
    EXPECT_EQ(broadcast(), (events{"x1", "y1", "a1"}));
    // A separate reference to the same listener identifies it too.
    subject.remove_listener(std::shared_ptr<test_listener>(owner, &owner->first));
    EXPECT_EQ(broadcast(), (events{"y1", "a1"}));
}

TEST_F(ObservableTest, ExpiredAndEmptyEntriesAreSkipped) {
    auto a = make("a"), b = make("b");
    subject.add_listener(a);
    subject.add_listener(nullptr);
    subject.add_listener(b);
    a.reset();
    EXPECT_EQ(broadcast(), (events{"b1"}));
    EXPECT_EQ(broadcast(), (events{"b1"}));
}

// Counts the control blocks still allocated: a weak entry keeps its block
// alive until the observable drops it.
struct block_counter {
    int live = 0;
};
template <class T>
struct counting_allocator {
    using value_type = T;
    block_counter* counter;
    explicit counting_allocator(block_counter* c) : counter(c) {}
    template <class U>
    counting_allocator(const counting_allocator<U>& other) : counter(other.counter) {}
    T* allocate(std::size_t n) {
        ++counter->live;
        return std::allocator<T>{}.allocate(n);
    }
    void deallocate(T* p, std::size_t n) {
        --counter->live;
        std::allocator<T>{}.deallocate(p, n);
    }
    template <class U>
    bool operator==(const counting_allocator<U>& other) const {
        return counter == other.counter;
    }
};

TEST_F(ObservableTest, ExpiredEntryIsPrunedByTheNextBroadcastOrRemoval) {
    struct step {
        const char* name;
        std::function<void()> prune;
    };
    const step steps[] = {
        {"broadcast", [this] { raise(); }},
        {"removal", [this] { subject.remove_listener(nullptr); }},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        block_counter blocks;
        auto gone = std::allocate_shared<recorder>(counting_allocator<recorder>(&blocks), "g",
                                                   journal);
        subject.add_listener(gone);
        gone.reset();
        EXPECT_EQ(blocks.live, 1) << "the entry still holds the block";
        s.prune();
        EXPECT_EQ(blocks.live, 0);
    }
}

TEST_F(ObservableTest, EveryListenerReceivesTheRaisersObjects) {
    auto a = make("a"), b = make("b");
    subject.add_listener(a);
    subject.add_listener(b);
    const payload p{7};
    const std::string text = "t";
    // The operation is overloaded: the parameter list picks one.
    subject.notify_all<const payload&>(&test_listener::on_payload, p);
    subject.notify_all<const payload&, const std::string&>(&test_listener::on_payload, p, text);
    for (const auto& l : {a, b}) {
        EXPECT_EQ(l->seen, (std::vector<const payload*>{&p, &p}));
        EXPECT_EQ(l->texts, (std::vector<const std::string*>{&text}));
    }
}

TEST_F(ObservableTest, ListenerRemovingItselfFinishesItsCallAndLaterOnesRun) {
    auto a = make("a"), b = make("b"), c = make("c");
    for (const auto& l : {a, b, c}) subject.add_listener(l);
    b->action = [&](int) {
        subject.remove_listener(b);
        journal.push_back("b done");
    };
    EXPECT_EQ(broadcast(), (events{"a1", "b1", "b done", "c1"}));
    EXPECT_EQ(broadcast(), (events{"a1", "c1"}));
}

TEST_F(ObservableTest, ListenerAddedDuringBroadcastWaitsForTheNext) {
    auto a = make("a"), late = make("late");
    subject.add_listener(a);
    a->action = [&](int) {
        subject.add_listener(late);
        a->action = nullptr;
    };
    EXPECT_EQ(broadcast(), (events{"a1"}));
    EXPECT_EQ(broadcast(), (events{"a1", "late1"}));
}

TEST_F(ObservableTest, NestedBroadcastCompletesBeforeTheOuterGoesOn) {
    auto a = make("a"), b = make("b");
    subject.add_listener(a);
    subject.add_listener(b);
    a->action = [&](int value) {
        if (value == 1) raise(2);
    };
    EXPECT_EQ(broadcast(1), (events{"a1", "a2", "b2", "b1"}));
}

TEST_F(ObservableTest, ThrowingListenerStopsTheBroadcastOnly) {
    auto a = make("a"), b = make("b"), c = make("c");
    for (const auto& l : {a, b, c}) subject.add_listener(l);
    b->action = [&](int) {
        b->action = nullptr;
        throw std::runtime_error("boom");
    };
    journal.clear();
    EXPECT_THROW(raise(), std::runtime_error);
    EXPECT_EQ(journal, (events{"a1", "b1"}));
    EXPECT_EQ(broadcast(), (events{"a1", "b1", "c1"}));
}

TEST_F(ObservableTest, ListenerReleasedDuringBroadcastDiesWhenItEnds) {
    auto a = make("a"), b = make("b");
    subject.add_listener(a);
    subject.add_listener(b);
    a->action = [&](int) { b.reset(); };
    EXPECT_EQ(broadcast(), (events{"a1", "b1", "~b"}));
    EXPECT_EQ(broadcast(), (events{"a1"}));
}

TEST_F(ObservableTest, DestroyingTheObservableLeavesListenersAlone) {
    auto a = make("a");
    {
        observable<test_listener> doomed;
        doomed.add_listener(a);
        doomed.add_listener(a);
    }
    EXPECT_EQ(a.use_count(), 1);
    EXPECT_EQ(journal, events{});
}

}  // namespace
