// The bounded queue between the stages of the video pipeline (decoding, detection, drawing,
// encoding). A full queue either makes the producer wait (a file: every frame counts) or drops its
// oldest entry (a live source: the newest frame matters, the dropped ones are counted).
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

template <typename T> class frame_queue {
public:
    explicit frame_queue(size_t capacity, bool drop_oldest) : capacity_(capacity ? capacity : 1), drop_oldest_(drop_oldest) {}

    // False when the queue was closed (the item is not taken). Entries pushed out are passed to
    // dropped, which runs under the lock.
    template <typename Dropped> bool push(T item, Dropped &&dropped)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!drop_oldest_) not_full_.wait(lock, [&] { return closed_ || items_.size() < capacity_; });
        if (closed_) return false;
        while (items_.size() >= capacity_) {
            dropped(items_.front());
            items_.pop_front();
        }
        items_.push_back(std::move(item));
        not_empty_.notify_one();
        return true;
    }
    bool push(T item)
    {
        return push(std::move(item), [](T &) {});
    }

    // The next item; nothing once the queue is closed and empty.
    std::optional<T> pop()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        not_empty_.wait(lock, [&] { return closed_ || !items_.empty(); });
        return take(lock);
    }

    // As pop, waiting at most seconds; nothing also when the time ran out (timed_out set).
    std::optional<T> pop_for(double seconds, bool &timed_out)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        timed_out = !not_empty_.wait_for(lock, std::chrono::duration<double>(seconds),
                                         [&] { return closed_ || !items_.empty(); });
        return take(lock);
    }

    // No more pushes; items already queued are still popped. Waiting producers give up.
    void close()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
        not_empty_.notify_all();
        not_full_.notify_all();
    }

    // Closes and hands every queued item to release (items owning memory are freed by the caller).
    template <typename Release> void close_and_drain(Release &&release)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
        for (T &item : items_) release(item);
        items_.clear();
        not_empty_.notify_all();
        not_full_.notify_all();
    }

private:
    std::optional<T> take(std::unique_lock<std::mutex> &)
    {
        if (items_.empty()) return std::nullopt;
        T item = std::move(items_.front());
        items_.pop_front();
        not_full_.notify_one();
        return item;
    }

    std::mutex mutex_;
    std::condition_variable not_empty_, not_full_;
    std::deque<T> items_;
    size_t capacity_;
    bool drop_oldest_;
    bool closed_ = false;
};
