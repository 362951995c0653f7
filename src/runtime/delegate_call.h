// Posted calls: an object, one of its member functions and copies of the
// arguments, built on one thread and run later on the kernel thread by a
// thread_delegate_call (or a thread_delegate_call_with_return, for calls
// with a result).
//
// Arguments are stored by value: strings and records are copied when the
// call is made, so the caller may destroy its own copies at once. A call that
// never runs (its message was dropped, or could not be posted) gets `cancel`
// instead of `run` and is then deleted; a call is deleted exactly once
// either way.
//
// `delegate_call0` .. `delegate_call9` name the call by its number of
// arguments; they are all the one template `delegate_call`.
#pragma once

#include <cstdint>
#include <tuple>
#include <type_traits>
#include <utility>

class delegate_call_base {
public:
    // Calls the stored member function with the stored arguments.
    virtual void run() = 0;
    virtual ~delegate_call_base() = default;
    // Called in place of run when the call will never run; the default does
    // nothing. The call is deleted right after.
    virtual void cancel() {}
};

template <typename Target, typename... Params>
class delegate_call : public delegate_call_base {
public:
    using member_type = void (Target::*)(Params...);

    template <typename... Args>
    delegate_call(Target* target, member_type member, Args&&... args)
        : _target(target), _member(member), _args(std::forward<Args>(args)...) {}

    void run() override {
        std::apply([this](auto&... args) { (_target->*_member)(args...); }, _args);
    }

private:
    Target* _target;
    member_type _member;
    std::tuple<std::decay_t<Params>...> _args;
};

template <typename T>
using delegate_call0 = delegate_call<T>;
template <typename T, typename P1>
using delegate_call1 = delegate_call<T, P1>;
template <typename T, typename P1, typename P2>
using delegate_call2 = delegate_call<T, P1, P2>;
template <typename T, typename P1, typename P2, typename P3>
using delegate_call3 = delegate_call<T, P1, P2, P3>;
template <typename T, typename P1, typename P2, typename P3, typename P4>
using delegate_call4 = delegate_call<T, P1, P2, P3, P4>;
template <typename T, typename P1, typename P2, typename P3, typename P4, typename P5>
using delegate_call5 = delegate_call<T, P1, P2, P3, P4, P5>;
template <typename T, typename P1, typename P2, typename P3, typename P4, typename P5, typename P6>
using delegate_call6 = delegate_call<T, P1, P2, P3, P4, P5, P6>;
template <typename T, typename P1, typename P2, typename P3, typename P4, typename P5, typename P6, typename P7>
using delegate_call7 = delegate_call<T, P1, P2, P3, P4, P5, P6, P7>;
template <typename T, typename P1, typename P2, typename P3, typename P4, typename P5, typename P6, typename P7,
          typename P8>
using delegate_call8 = delegate_call<T, P1, P2, P3, P4, P5, P6, P7, P8>;
template <typename T, typename P1, typename P2, typename P3, typename P4, typename P5, typename P6, typename P7,
          typename P8, typename P9>
using delegate_call9 = delegate_call<T, P1, P2, P3, P4, P5, P6, P7, P8, P9>;

// A new posted call of `member` on `target` with copies of `args`.
template <typename Object, typename Target, typename... Params, typename... Args>
delegate_call_base* make_delegate_call(Object* target, void (Target::*member)(Params...), Args&&... args) {
    static_assert(std::is_base_of_v<Target, Object>, "the member must belong to the target's class");
    return new delegate_call<Target, Params...>(static_cast<Target*>(target), member, std::forward<Args>(args)...);
}

// The same with a result, which `run` returns as a 32-bit integer.
class delegate_call_with_return_base {
public:
    virtual std::int32_t run() = 0;
    virtual ~delegate_call_with_return_base() = default;
    virtual void cancel() {}
};

template <typename Target, typename Result, typename... Params>
class delegate_call_with_return : public delegate_call_with_return_base {
public:
    using member_type = Result (Target::*)(Params...);

    template <typename... Args>
    delegate_call_with_return(Target* target, member_type member, Args&&... args)
        : _target(target), _member(member), _args(std::forward<Args>(args)...) {}

    std::int32_t run() override {
        return static_cast<std::int32_t>(
            std::apply([this](auto&... args) { return (_target->*_member)(args...); }, _args));
    }

private:
    Target* _target;
    member_type _member;
    std::tuple<std::decay_t<Params>...> _args;
};

template <typename T, typename R, typename P1>
using delegate_call_with_return1 = delegate_call_with_return<T, R, P1>;

template <typename Object, typename Target, typename Result, typename... Params, typename... Args>
delegate_call_with_return_base* make_delegate_call_with_return(Object* target, Result (Target::*member)(Params...),
                                                               Args&&... args) {
    static_assert(std::is_base_of_v<Target, Object>, "the member must belong to the target's class");
    return new delegate_call_with_return<Target, Result, Params...>(static_cast<Target*>(target), member,
                                                                    std::forward<Args>(args)...);
}
