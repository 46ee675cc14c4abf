// A user's program that instantiates every template of the public headers
// with the kinds of arguments a user passes, compiled (not run) by each
// compiler at each standard with the warnings a careful project turns on
// (tests/consumer/warnings.cmake): none may come from the library.
#include <chrono>
#include <compare>
#include <cstdint>
#include <exception>
#include <iostream>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <sstream>
#include <stop_token>
#include <type_traits>
#include <unordered_set>

#include "tavrin/context/notifications.hpp"
#include "tavrin/sync/recursive_mutex.hpp"
#include "tavrin/sync/shared_mutex.hpp"
#include "tavrin/thread/thread.hpp"

namespace {

// Spreads each call of the library over many argument types: three function templates hold the
// calls, and main chooses the lock classes, result types and limits they are built with. The calls
// stand in a branch of main that is not entered in a normal run, so compiling them is the test,
// and several would block if executed. Results that are not needed are cast to void, so that
// dropping them brings no warning of its own. This struct is the argument with unusual alignment:
// 64 bytes aligned to 64, passed by value into threads, tasks and exit functions.
struct big_aligned {
    alignas(64) unsigned char bytes[64];
};

// Two parameters of different types, left unnamed so that they raise no unused-parameter warning;
// thread and async get it by name, which decays to a function pointer.
void plain_function(int, double) {}

// Lock is a parameter because main passes std::unique_lock over the library's mutex, its
// timed_mutex and std::mutex, and each one instantiates the waits anew. A new overload of wait
// belongs here, so that it is built for the three of them.
template <class Lock>
void every_wait_of_a_condition_variable(tavrin::condition_variable& cv, Lock& lock) {
    using namespace std::chrono_literals;
    // Nothing sets this flag, so a predicate wait without a limit would not end by its predicate;
    // these calls are for compiling only.
    bool ready = false;
    cv.wait(lock, [&] { return ready; });
    (void)cv.wait_for(lock, 1ms);
    (void)cv.wait_for(lock, std::chrono::duration<double, std::milli>(0.5));
    (void)cv.wait_for(lock, tavrin::posix_time::milliseconds(1));
    (void)cv.wait_for(lock, 1ms, [&] { return ready; });
    (void)cv.wait_for(lock, tavrin::posix_time::milliseconds(1), [&] { return ready; });
    (void)cv.wait_until(lock, std::chrono::system_clock::now() + 1ms);
    (void)cv.wait_until(lock, std::chrono::steady_clock::now() + 1ms);
    (void)cv.wait_until(lock, tavrin::posix_time::utc_now());
    (void)cv.wait_until(lock, std::chrono::steady_clock::now() + 1ms, [&] { return ready; });
    (void)cv.wait_until(lock, tavrin::posix_time::utc_now(), [&] { return ready; });
    // No stop is requested on this source. The token goes between the lock and the limit, and has
    // to be told apart from the limits and predicates of the overloads above.
    std::stop_source source;
    (void)cv.wait(lock, source.get_token(), [&] { return ready; });
    (void)cv.wait_for(lock, source.get_token(), 1ms, [&] { return ready; });
    (void)cv.wait_for(lock, source.get_token(), tavrin::posix_time::milliseconds(1), [&] { return ready; });
    (void)cv.wait_until(lock, source.get_token(), std::chrono::steady_clock::now() + 1ms,
                        [&] { return ready; });
    (void)cv.wait_until(lock, source.get_token(), std::chrono::system_clock::now() + 1ms,
                        [&] { return ready; });
    (void)cv.wait_until(lock, source.get_token(), tavrin::posix_time::utc_now(), [&] { return ready; });
    cv.wait(lock);
}

// Every member of promise, future and shared_future for one result type;
// `make()` gives a value to set (unused for void).
template <class R, class Make>
void every_member_of_the_futures(Make make) {
    using namespace std::chrono_literals;
    tavrin::promise<R> p;
    tavrin::promise<R> q(std::move(p));
    p = std::move(q);
    p.swap(q);
    // Unqualified, with no using-declaration for std::swap: for a result type such as int, the
    // name can only be found through the namespace of the promises themselves.
    swap(p, q);
    tavrin::future<R> f = q.get_future();
    tavrin::promise<R> at_exit;
    // The branch not taken is discarded for each R, so set_value(make()) is not instantiated for
    // void, where make() yields nothing to pass. The cast of make in the void branch keeps the
    // parameter from being reported as unused.
    if constexpr (std::is_void_v<R>) {
        q.set_value();
        at_exit.set_value_at_thread_exit();
        (void)make;
    } else {
        // make() is called afresh for each setter because R may be move-only: one
        // std::unique_ptr<int> could not be given to two promises.
        q.set_value(make());
        at_exit.set_value_at_thread_exit(make());
    }
    (void)f.valid();
    f.wait();
    (void)f.wait_for(1ms);
    (void)f.wait_for(std::chrono::duration<double>(0.001));
    (void)f.wait_for(tavrin::posix_time::milliseconds(1));
    (void)f.wait_until(std::chrono::steady_clock::now() + 1ms);
    (void)f.wait_until(std::chrono::system_clock::now() + 1ms);
    (void)f.wait_until(tavrin::posix_time::utc_now());
    // The waits on f come before this call, since sharing a future moves its state out of it in
    // the standard's interface.
    tavrin::shared_future<R> s = f.share();
    tavrin::shared_future<R> t = s;
    t = s;
    s.wait();
    (void)s.wait_for(1ms);
    (void)s.wait_until(tavrin::posix_time::utc_now());
    // Taking the address compiles only if get() yields an lvalue, so a shared_future must return a
    // reference and not a copy; a move-only result could not be copied out. void has no address
    // and is left out.
    if constexpr (!std::is_void_v<R>) (void)&t.get();
    tavrin::promise<R> late;
    tavrin::future<R> g(late.get_future());
    // A promise takes one result, so each way of storing an error has a promise of its own. An
    // exception_ptr can hold an object of any copyable type, and an int is enough here.
    late.set_exception_at_thread_exit(std::make_exception_ptr(1));
    tavrin::promise<R> error;
    error.set_exception(std::make_exception_ptr(2));
    if constexpr (std::is_void_v<R>)
        g.get();
    else
        (void)g.get();
}

// Limit is deduced as a duration or as a time point, so each function called here has to accept
// both "for so long" and "until then" under one name.
template <class Limit>
void every_use_of_a_limit(void* handle, Limit const& limit, tavrin::thread& t) {
    (void)tavrin::this_thread::interruptible_wait(handle, limit);
    tavrin::this_thread::sleep(limit);
    tavrin::thread::sleep(limit);
    (void)t.timed_join(limit);
    // The empty braces give the const descriptor a value; without an initializer a const object of
    // a built-in type does not compile.
    tavrin::this_thread::descriptor const fd{};
    (void)tavrin::this_thread::wait_readable(fd, limit);
    (void)tavrin::this_thread::wait_writable(fd, limit);
    // The array is passed without a count, so wait_ready has to take its length from the
    // argument's type.
    tavrin::this_thread::ready_entry entries[] = {{fd, tavrin::this_thread::readable, 0}};
    (void)tavrin::this_thread::wait_ready(entries, limit);
}

}  // namespace

int main(int argc, char**) {
    using namespace std::chrono_literals;
    namespace pt = tavrin::posix_time;
    // The condition rests on argc, which the compiler cannot know, so the block is compiled in
    // full and not reported as unreachable, as it might be under a constant false.
    if (argc > 100) {  // compiled, never run
        tavrin::thread a(plain_function, 1, 2.0);
        // The function takes a const reference, so the thread itself must keep the argument until
        // the call, in storage aligned to 64.
        tavrin::thread b([](big_aligned const&) {}, big_aligned{});
        // The closure owns a unique_ptr and is move-only: a constructor that copied the function
        // anywhere would not compile.
        tavrin::thread c([x = std::unique_ptr<int>(new int(1))] { (void)*x; });
        tavrin::thread::attributes attrs;
        attrs.set_name("worker").set_stack_size(1 << 20);
        tavrin::thread d(
            attrs, [](int) {}, 3);
        tavrin::thread e(std::move(d));
        // e took over d's thread on the line above; after the swap a holds that one and e the
        // thread of plain_function.
        swap(a, e);

        // Seven kinds of limit: integral, floating and nanosecond durations, points of both
        // standard clocks, and the library's own duration and time. The number types differ on
        // purpose, as conversions between them are where narrowing warnings arise.
        every_use_of_a_limit(a.native_handle(), 1ms, a);
        every_use_of_a_limit(a.native_handle(), std::chrono::duration<float>(0.25f), a);
        every_use_of_a_limit(a.native_handle(), std::chrono::duration<long long, std::nano>(5), a);
        every_use_of_a_limit(a.native_handle(), std::chrono::system_clock::now() + 1s, a);
        every_use_of_a_limit(a.native_handle(), std::chrono::steady_clock::now() + 1s, a);
        every_use_of_a_limit(a.native_handle(), pt::milliseconds(2), a);
        every_use_of_a_limit(a.native_handle(), pt::utc_now(), a);
        (void)tavrin::this_thread::interruptible_wait(a.native_handle(), 10);
        (void)tavrin::this_thread::interruptible_wait(a.native_handle(), std::uint16_t{10});
        (void)tavrin::this_thread::interruptible_wait(a.native_handle(), 10ull);
        tavrin::this_thread::sleep_for(1ms);
        tavrin::this_thread::sleep_until(std::chrono::system_clock::now());
        (void)tavrin::this_thread::wait_readable(tavrin::this_thread::descriptor{});
        (void)tavrin::this_thread::wait_writable(tavrin::this_thread::descriptor{});
        (void)tavrin::this_thread::wait_ready({});
        a.join();

        tavrin::this_thread::at_thread_exit([] {});
        // Capturing the struct by value makes the closure aligned to 64 as well, which the storage
        // for an exit function must respect.
        tavrin::this_thread::at_thread_exit([v = big_aligned{}] { (void)v; });
        static tavrin::thread_specific_ptr<int> deleted;
        static tavrin::thread_specific_ptr<big_aligned> disposed([](big_aligned* p) { delete p; });
        deleted.reset(new int(1));
        disposed.reset(new big_aligned{});
        (void)*deleted;
        (void)disposed->bytes[0];
        // release() gives the int up without disposing of it, so the delete is the caller's to do.
        delete deleted.release();

        tavrin::mutex m;
        tavrin::timed_mutex tm;
        {
            std::unique_lock<tavrin::mutex> lock(m);
            tavrin::condition_variable cv;
            every_wait_of_a_condition_variable(cv, lock);
            cv.notify_one();
            cv.notify_all();
        }
        {
            std::unique_lock<tavrin::timed_mutex> lock(tm);
            tavrin::condition_variable cv;
            every_wait_of_a_condition_variable(cv, lock);
        }
        (void)tm.try_lock_for(1ms);
        (void)tm.try_lock_for(std::chrono::duration<double>(0.001));
        (void)tm.try_lock_for(pt::milliseconds(1));
        (void)tm.try_lock_until(std::chrono::steady_clock::now() + 1ms);
        (void)tm.try_lock_until(std::chrono::system_clock::now() + 1ms);
        (void)tm.try_lock_until(pt::utc_now());
        std::lock_guard<tavrin::mutex> guard(m);
        std::scoped_lock both(tm);
        {
            tavrin::shared_mutex sm;
            tavrin::shared_timed_mutex stm;
            tavrin::recursive_mutex rm;
            tavrin::recursive_timed_mutex rtm;
            // Unlocks only after a try that took the lock, so each try in every_limit starts with
            // the mutex free and none is unlocked without being held.
            auto let_go = [](bool taken, auto unlock) {
                if (taken) unlock();
            };
            // The callers pass generic lambdas, because a member template such as try_lock_for
            // cannot be passed as an object; each limit below then instantiates the member with
            // its own type.
            auto every_limit = [&](auto try_for, auto try_until, auto unlock) {
                let_go(try_for(1ms), unlock);
                let_go(try_for(std::chrono::duration<double>(0.001)), unlock);
                let_go(try_for(pt::milliseconds(1)), unlock);
                let_go(try_until(std::chrono::steady_clock::now() + 1ms), unlock);
                let_go(try_until(std::chrono::system_clock::now() + 1ms), unlock);
                let_go(try_until(pt::utc_now()), unlock);
                // The constant is passed as it stands, so the try has to accept its very type and
                // not only a time read from a clock.
                let_go(try_until(pt::minus_infinity), unlock);
            };
            every_limit([&](auto l) { return stm.try_lock_for(l); },
                        [&](auto l) { return stm.try_lock_until(l); }, [&] { stm.unlock(); });
            // Shared tries are paired with unlock_shared: a lock must be given up in the mode in
            // which it was taken.
            every_limit([&](auto l) { return stm.try_lock_shared_for(l); },
                        [&](auto l) { return stm.try_lock_shared_until(l); }, [&] { stm.unlock_shared(); });
            every_limit([&](auto l) { return rtm.try_lock_for(l); },
                        [&](auto l) { return rtm.try_lock_until(l); }, [&] { rtm.unlock(); });
            { std::shared_lock<tavrin::shared_mutex> reading(sm); }
            { std::shared_lock<tavrin::shared_timed_mutex> reading(stm, 1ms); }
            { std::unique_lock<tavrin::shared_timed_mutex> writing(stm, std::chrono::steady_clock::now()); }
            { std::unique_lock<tavrin::recursive_timed_mutex> once(rtm, 1ms); }
            // With several mutexes std::scoped_lock uses the deadlock avoidance of std::lock,
            // which needs try_lock on each of them; for the single tm above, lock and unlock were
            // enough.
            std::scoped_lock all(sm, rm, rtm);
            // rm is already held through `all` by this thread, which a recursive mutex permits.
            std::lock_guard<tavrin::recursive_mutex> again(rm);
        }

        {
            std::mutex sm;
            std::unique_lock<std::mutex> lock(sm);
            tavrin::condition_variable cv;
            every_wait_of_a_condition_variable(cv, lock);
        }
        tavrin::detail::shared_ptr<int> shared(new int(4));
        tavrin::detail::shared_ptr<int> copy = shared;
        // Only the copy lets go. shared still owns its int, so the expression below comes to 4 + 1
        // = 5.
        copy.reset();
        (void)(*shared + (shared ? 1 : 0));
        tavrin::thread::id const me = tavrin::this_thread::get_id();
        (void)(me == tavrin::thread::id() || me < tavrin::thread::id() ||
               std::is_neq(me <=> tavrin::thread::id()));
        (void)std::hash<tavrin::thread::id>()(me);

        // This function takes a stop_token and that of j2 only an int, so jthread has to find out
        // which functions want a token before it passes one.
        tavrin::jthread j1([](std::stop_token stop) { (void)stop.stop_requested(); });
        tavrin::jthread j2(
            attrs, [](int) {}, 5);
        (void)j1.timed_join(1ms);
        (void)j1.timed_join(std::chrono::steady_clock::now() + 1ms);
        (void)j2.timed_join(pt::milliseconds(1));
        tavrin::jthread::sleep(1ms);
        swap(j1, j2);
        (void)(j1 == j2);
        tavrin::thread_group group;
        (void)group.create_thread([](double) {}, 1.0);
        (void)group.timed_join_all(1ms);
        (void)group.timed_join_all(std::chrono::steady_clock::now() + 1ms);
        (void)group.timed_join_all(std::chrono::system_clock::now() + 1ms);
        (void)group.timed_join_all(pt::utc_now());
        (void)group.timed_join_all(pt::milliseconds(1));

        // The count starts at 2, is 4 after release(2) and 3 after acquire(), within the maximum
        // of 8.
        tavrin::counting_semaphore<8> units(2);
        units.release(2);
        units.acquire();
        (void)units.try_acquire();
        (void)units.try_acquire_for(1ms);
        (void)units.try_acquire_for(pt::milliseconds(1));
        (void)units.try_acquire_until(std::chrono::steady_clock::now() + 1ms);
        (void)units.try_acquire_until(std::chrono::system_clock::now() + 1ms);
        (void)units.try_acquire_until(pt::utc_now());
        tavrin::binary_semaphore one(0);
        one.release();
        tavrin::latch done(1);
        done.count_down();
        done.wait();
        (void)done.try_wait();
        tavrin::barrier<> plain(1);
        plain.arrive_and_wait();
        int phases = 0;
        // The completion's type is deduced from the lambda, which is noexcept because std::barrier
        // demands that of a completion function.
        tavrin::barrier counted(1, [&phases]() noexcept { ++phases; });
        counted.wait(counted.arrive());
        counted.arrive_and_drop();

        every_member_of_the_futures<int>([] { return 7; });
        every_member_of_the_futures<std::unique_ptr<int>>([] { return std::make_unique<int>(1); });
        // The written return type matters: without it the lambda would return a copy of phases, to
        // which an int& cannot be bound.
        every_member_of_the_futures<int&>([&phases]() -> int& { return phases; });
        every_member_of_the_futures<void>([] {});
        std::allocator<char> alloc;
        tavrin::promise<int> allocated(std::allocator_arg, alloc);
        tavrin::packaged_task<int(int, big_aligned const&)> task([](int x, big_aligned const&) { return x; });
        auto task_future = task.get_future();
        task(1, big_aligned{});
        // task_future was taken before the reset, so by the rules of std::packaged_task it keeps
        // the first call's result, 1, and the call with 2 fills a new state.
        task.reset();
        task.make_ready_at_thread_exit(2, big_aligned{});
        // The plus sign turns the lambda into a function pointer, so double() is deduced from a
        // pointer here and void() from a closure type below.
        tavrin::packaged_task deduced(+[] { return 1.5; });
        tavrin::packaged_task<void()> other;
        tavrin::packaged_task deduced_void([] {});
        swap(other, deduced_void);
        other.swap(deduced_void);
        (void)task_future.get();
        auto async_value = tavrin::async([](int x, big_aligned const&) { return x; }, 1, big_aligned{});
        auto async_nothing = tavrin::async(plain_function, 1, 2.0);
        // The pointer moves into the stored arguments, on into p and out as the result; a copy at
        // any step would not compile.
        auto async_moved = tavrin::async([](std::unique_ptr<int> p) { return p; }, std::make_unique<int>(3));
        (void)async_value.get();
        async_nothing.wait();
        (void)async_moved.get();

        tavrin::event ev(tavrin::event::auto_reset);
        ev.set();

        // No hasher is named, so the set relies on std::hash and operator== for the id.
        std::unordered_set<tavrin::thread::id> ids{tavrin::this_thread::get_id()};
        std::ostringstream text;
        text << tavrin::this_thread::get_id() << pt::utc_now() << pt::milliseconds(3);
        std::cout << text.str() << ids.size() << '\n';

        constexpr pt::time_span from_ms = pt::from_duration(3ms);
        constexpr pt::time_span from_float = pt::from_duration(std::chrono::duration<double>(1.5));
        constexpr pt::ptime from_point =
            pt::from_time_point(std::chrono::sys_time<std::chrono::seconds>(std::chrono::seconds(1)));
        // Checked by the compiler itself, although the block does not run. Counts are in
        // microseconds: 3 ms is 3000 and 1.5 s is 1500000. The point one second after the Unix
        // epoch only has to be positive.
        static_assert(from_ms.count() == 3000 && from_float.count() == 1500000 && from_point.count() > 0);
        (void)pt::to_duration(from_ms);
        (void)pt::to_time_point(from_point);
        on_thread_enter();
    }
    return 0;
}
