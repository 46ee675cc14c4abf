// A user's program that instantiates every template of the public headers
// with the kinds of arguments a user passes, compiled (not run) by each
// compiler at each standard with the warnings a careful project turns on
// (tests/consumer/warnings.cmake): none may come from the library.
#include <chrono>
#include <compare>
#include <cstdint>
#include <iostream>
#include <mutex>
#include <sstream>
#include <stop_token>
#include <unordered_set>

#include "tavrin/context/notifications.hpp"
#include "tavrin/thread/thread.hpp"

namespace {

struct big_aligned {
    alignas(64) unsigned char bytes[64];
};

void plain_function(int, double) {}

template <class Lock>
void every_wait_of_a_condition_variable(tavrin::condition_variable& cv, Lock& lock) {
    using namespace std::chrono_literals;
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

template <class Limit>
void every_use_of_a_limit(void* handle, Limit const& limit, tavrin::thread& t) {
    (void)tavrin::this_thread::interruptible_wait(handle, limit);
    tavrin::this_thread::sleep(limit);
    tavrin::thread::sleep(limit);
    (void)t.timed_join(limit);
    tavrin::this_thread::descriptor const fd{};
    (void)tavrin::this_thread::wait_readable(fd, limit);
    (void)tavrin::this_thread::wait_writable(fd, limit);
    tavrin::this_thread::ready_entry entries[] = {{fd, tavrin::this_thread::readable, 0}};
    (void)tavrin::this_thread::wait_ready(entries, limit);
}

}  // namespace

int main(int argc, char**) {
    using namespace std::chrono_literals;
    namespace pt = tavrin::posix_time;
    if (argc > 100) {  // compiled, never run
        tavrin::thread a(plain_function, 1, 2.0);
        tavrin::thread b([](big_aligned const&) {}, big_aligned{});
        tavrin::thread c([x = std::unique_ptr<int>(new int(1))] { (void)*x; });
        tavrin::thread::attributes attrs;
        attrs.set_name("worker").set_stack_size(1 << 20);
        tavrin::thread d(
            attrs, [](int) {}, 3);
        tavrin::thread e(std::move(d));
        swap(a, e);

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
        tavrin::this_thread::at_thread_exit([v = big_aligned{}] { (void)v; });
        static tavrin::thread_specific_ptr<int> deleted;
        static tavrin::thread_specific_ptr<big_aligned> disposed([](big_aligned* p) { delete p; });
        deleted.reset(new int(1));
        disposed.reset(new big_aligned{});
        (void)*deleted;
        (void)disposed->bytes[0];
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
            std::mutex sm;
            std::unique_lock<std::mutex> lock(sm);
            tavrin::condition_variable cv;
            every_wait_of_a_condition_variable(cv, lock);
        }
        tavrin::detail::shared_ptr<int> shared(new int(4));
        tavrin::detail::shared_ptr<int> copy = shared;
        copy.reset();
        (void)(*shared + (shared ? 1 : 0));
        tavrin::thread::id const me = tavrin::this_thread::get_id();
        (void)(me == tavrin::thread::id() || me < tavrin::thread::id() ||
               std::is_neq(me <=> tavrin::thread::id()));
        (void)std::hash<tavrin::thread::id>()(me);

        tavrin::jthread j1([](std::stop_token stop) { (void)stop.stop_requested(); });
        tavrin::jthread j2(
            attrs, [](int) {}, 5);
        tavrin::thread_group group;
        (void)group.create_thread([](double) {}, 1.0);
        (void)group.timed_join_all(1ms);
        (void)group.timed_join_all(std::chrono::steady_clock::now() + 1ms);
        (void)group.timed_join_all(std::chrono::system_clock::now() + 1ms);
        (void)group.timed_join_all(pt::utc_now());
        (void)group.timed_join_all(pt::milliseconds(1));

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
        tavrin::barrier counted(1, [&phases]() noexcept { ++phases; });
        counted.wait(counted.arrive());
        counted.arrive_and_drop();

        tavrin::event ev(tavrin::event::auto_reset);
        ev.set();

        std::unordered_set<tavrin::thread::id> ids{tavrin::this_thread::get_id()};
        std::ostringstream text;
        text << tavrin::this_thread::get_id() << pt::utc_now() << pt::milliseconds(3);
        std::cout << text.str() << ids.size() << '\n';

        constexpr pt::time_span from_ms = pt::from_duration(3ms);
        constexpr pt::time_span from_float = pt::from_duration(std::chrono::duration<double>(1.5));
        constexpr pt::ptime from_point =
            pt::from_time_point(std::chrono::sys_time<std::chrono::seconds>(std::chrono::seconds(1)));
        static_assert(from_ms.count() == 3000 && from_float.count() == 1500000 && from_point.count() > 0);
        (void)pt::to_duration(from_ms);
        (void)pt::to_time_point(from_point);
        on_thread_enter();
    }
    return 0;
}
