// A ring of N slots for exactly one producer thread and one consumer thread, without locks.
// The write index names the last slot written, the read index the last slot read; equal
// indexes mean empty, so the ring holds at most N - 1 items and the slot under the read index
// is never written while the consumer may still copy out of it.
#ifndef _LocklessQueue_SPSC_H_
#define _LocklessQueue_SPSC_H_

#include <atomic>
#include <cstdint>
#include <utility>

namespace Veltrona {
namespace Corvantis {

template <typename T, uint16_t N> class LocklessQueue_SPSC {
    static_assert(N >= 2, "a ring needs two slots to hold one item");

public:
    // Producer only. False (item untouched) when the ring is full.
    bool push(T &&item) {
        const uint16_t next = advance(m_write.load(std::memory_order_relaxed));
        if (next == m_read.load(std::memory_order_acquire))
            return false;
        m_slots[next] = std::move(item);
        m_write.store(next, std::memory_order_release);
        return true;
    }

    // Consumer only. False when the ring is empty.
    bool pop(T &out) {
        const uint16_t read = m_read.load(std::memory_order_relaxed);
        if (read == m_write.load(std::memory_order_acquire))
            return false;
        const uint16_t next = advance(read);
        // The producer never writes the slot under the read index, so publishing first is safe.
        m_read.store(next, std::memory_order_release);
        out = std::move(m_slots[next]);
        return true;
    }

    bool empty() const {
        return m_read.load(std::memory_order_acquire) == m_write.load(std::memory_order_acquire);
    }

    static constexpr uint16_t capacity() { return N - 1; }

private:
    static uint16_t advance(uint16_t index) { return static_cast<uint16_t>((index + 1) % N); }

    T m_slots[N];
    std::atomic<uint16_t> m_write{0};
    std::atomic<uint16_t> m_read{0};
};

} // namespace Corvantis
} // namespace Veltrona

#endif
