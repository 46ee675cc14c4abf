// Thread-specific storage: values kept per thread under a key, each with a
// function that disposes of it.
//
// Synopsis
//
//   namespace tavrin {
//   template <class T> class thread_specific_ptr {
//   public:
//       thread_specific_ptr();                             // values disposed of with delete
//       explicit thread_specific_ptr(void (*dispose)(T*));
//       ~thread_specific_ptr();
//       T* get() const;
//       T* operator->() const;
//       T& operator*() const;
//       void reset(T* p = nullptr);
//       T* release();
//   };
//   }
#pragma once

#include <cstdint>

#include "tavrin/context/detail/current_record.hpp"
#include "tavrin/core/detail/thread_data.hpp"
#include "tavrin/platform/export.hpp"

namespace tavrin {

namespace detail {

// The calling thread's value under `key` (keys are compared by address),
// or null when the thread has no record, no entry for the key, or a null
// value. Creates nothing; no lock, no allocation.
TAVRIN_API void* get_tss_data(void const* key);

// The same read, answered inline from the calling thread's storage index
// while it is open (context/detail/current_record.hpp): the probe from the
// key's home place ends at the key's place or at a free one, whose value
// is null. A thread without a record, a null key and a thread whose end
// has begun ask get_tss_data.
inline void* read_tss_data(void const* key) {
    thread_data_base const* const record = current_record_or_null();
    if (record != nullptr && key != nullptr) [[likely]] {
        if (storage_index_slot const* const slots = record->storage_slots) [[likely]] {
            std::uint32_t i = storage_home_of(key, record->storage_multiplier, record->storage_shift);
            if (slots[i].key != key) [[unlikely]] {
                std::uint32_t const mask = ~0u >> record->storage_shift;
                while (slots[i].key != key && slots[i].key != nullptr)
                    i = (i + 1) & mask;
            }
            return slots[i].value;
        }
    }
    return get_tss_data(key);
}

// Stores `value` with `cleanup` under `key` for the calling thread. A key
// has at most one entry per thread, kept until the thread ends: storing
// again replaces value and cleanup in place, first disposing of the old
// value with the old cleanup when `run_old_cleanup` is true and the old
// value is not null. At thread end each entry's cleanup (if any) is called
// with its value, null included. A thread without a record is given one.
// Raises std::bad_alloc or thread_resource_error when a new entry cannot be
// made; nothing is stored then.
TAVRIN_API void set_tss_data(void const* key, shared_ptr<tss_cleanup_function> cleanup, void* value,
                             bool run_old_cleanup);

}  // namespace detail

// A pointer with one value per thread, owned by that thread.
//
// Each thread sees only the value it stored. A value still held when its
// thread ends is disposed of on that thread by the cleanup (by default
// `delete`; or the function given at construction, never called with null;
// a null function means values are not disposed of by the library).
//
// Lifetime: destroying the object disposes of the calling thread's value,
// and leaves other threads' values to be disposed of at their thread end,
// so the cleanup function must stay callable until then (a plain function
// always does). The key under which values are kept is the address of a
// shared cleanup object that lives as long as any thread holds an entry for
// it, so a later thread_specific_ptr, even at the same address, never sees
// a value stored through an earlier one.
//
// get(), operator-> and operator* are a lookup of the calling thread's
// record and of the key in the record's index of its entries, the same
// for every key however many are stored: no lock, no allocation.
template <class T>
class thread_specific_ptr {
public:
    // Values are disposed of with delete.
    thread_specific_ptr() : cleanup_(new delete_value()) {}
    // Values are disposed of with `dispose` (which may be null: values are
    // then left to the caller).
    explicit thread_specific_ptr(void (*dispose)(T*)) : cleanup_(new call_function(dispose)) {}

    thread_specific_ptr(thread_specific_ptr const&) = delete;
    thread_specific_ptr& operator=(thread_specific_ptr const&) = delete;

    // Disposes of the calling thread's value. The entry keeps no share of
    // the cleanup, so the key can go once no other thread holds a value.
    ~thread_specific_ptr() {
        if (get()) detail::set_tss_data(key(), {}, nullptr, true);
    }

    T* get() const { return static_cast<T*>(detail::read_tss_data(key())); }
    T* operator->() const { return get(); }
    T& operator*() const { return *get(); }

    // Stores `p` for the calling thread, disposing of the value it replaces
    // (unless that is `p` itself, or null). If it raises, nothing is stored
    // and `p` is still the caller's.
    void reset(T* p = nullptr) {
        if (get() == p) return;
        detail::set_tss_data(key(), cleanup_, p, true);
    }

    // Gives up the calling thread's value without disposing of it.
    T* release() {
        T* p = get();
        if (p) detail::set_tss_data(key(), cleanup_, nullptr, false);
        return p;
    }

private:
    struct delete_value final : detail::tss_cleanup_function {
        void invoke(void* value) override { delete static_cast<T*>(value); }
    };
    struct call_function final : detail::tss_cleanup_function {
        explicit call_function(void (*f)(T*)) noexcept : dispose(f) {}
        void invoke(void* value) override {
            if (dispose && value) dispose(static_cast<T*>(value));
        }
        void (*dispose)(T*);
    };

    void const* key() const noexcept { return cleanup_.get(); }

    detail::shared_ptr<detail::tss_cleanup_function> cleanup_;
};

}  // namespace tavrin
