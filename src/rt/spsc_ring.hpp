#pragma once
// A lock-free single-producer, single-consumer ring of trivially copyable values, for handing
// samples between real-time audio callbacks and tasks. No locks and no allocation after make().
//
//   auto [prod, cons] = rt::SpscRing<float>::make(160000);
//   prod.push(std::span<const float>(block));   // copies as many as fit, returns how many
//   cons.pop(std::span<float>(out));             // copies up to out.size(), returns how many
//   cons.available(); prod.fill(); prod.free_space(); x.capacity();
//
// Zero-copy access: `auto [a, b] = prod.write_slices(); ...fill a then b...; prod.commit(n);` and
// `auto [a, b] = cons.read_slices(); ...; cons.release(n);` (two slices because the free or filled
// region may wrap). `cons.skip(n)` / `cons.clear()` drop samples unread.
//
// Positions run modulo 2 x capacity, so a full ring and an empty one differ. The producer publishes
// its position with release after copying and the consumer reads it with acquire (and the other way
// round), so whatever fill() reports is readable in full.
//
// Exactly one thread may use a Producer and one a Consumer at a time. The ends are move-only; a
// moved-from end is empty and must not be used: to hand an end over and keep a usable one in its
// place, swap in SpscRing<T>::dummy_consumer() (one slot, never yields a value) or dummy_producer()
// (one slot that nobody reads, so it accepts one value and then reports full).

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>

namespace rt {

namespace detail {

// Separate cache lines for the two positions, so producer and consumer do not share one.
inline constexpr std::size_t kCacheLine = 64;

template <class T>
struct RingStorage {
  explicit RingStorage(std::size_t cap) : capacity(cap), data(new T[cap]()) {}

  const std::size_t capacity;
  std::unique_ptr<T[]> data;
  alignas(kCacheLine) std::atomic<std::size_t> write{0};
  alignas(kCacheLine) std::atomic<std::size_t> read{0};

  std::size_t distance(std::size_t from, std::size_t to) const noexcept {
    return to >= from ? to - from : to + 2 * capacity - from;
  }
  std::size_t advance(std::size_t pos, std::size_t n) const noexcept {
    pos += n;
    return pos >= 2 * capacity ? pos - 2 * capacity : pos;
  }
  std::size_t index(std::size_t pos) const noexcept { return pos >= capacity ? pos - capacity : pos; }
};

}  // namespace detail

template <class T>
class RingProducer {
  static_assert(std::is_trivially_copyable_v<T>, "ring values are copied as bytes");

 public:
  RingProducer() = default;
  RingProducer(RingProducer&& o) noexcept
      : keep_(std::move(o.keep_)), s_(std::exchange(o.s_, nullptr)), read_cache_(o.read_cache_) {}
  RingProducer& operator=(RingProducer&& o) noexcept {
    keep_ = std::move(o.keep_);
    s_ = std::exchange(o.s_, nullptr);
    read_cache_ = o.read_cache_;
    return *this;
  }
  RingProducer(const RingProducer&) = delete;
  RingProducer& operator=(const RingProducer&) = delete;

  explicit operator bool() const noexcept { return s_ != nullptr; }

  std::size_t capacity() const noexcept { return s_->capacity; }
  std::size_t fill() const noexcept {
    return s_->distance(s_->read.load(std::memory_order_acquire), s_->write.load(std::memory_order_relaxed));
  }
  std::size_t free_space() const noexcept { return s_->capacity - fill(); }

  // Copies as many values of `src` as fit; returns how many.
  std::size_t push(std::span<const T> src) noexcept {
    auto [a, b] = write_slices(src.size());
    std::size_t n = a.size() + b.size();
    std::copy_n(src.data(), a.size(), a.data());
    std::copy_n(src.data() + a.size(), b.size(), b.data());
    commit(n);
    return n;
  }
  bool try_push(const T& v) noexcept { return push(std::span<const T>(&v, 1)) == 1; }

  // The free region (at most `max` values), as up to two slices in ring order.
  std::pair<std::span<T>, std::span<T>> write_slices(std::size_t max = static_cast<std::size_t>(-1)) noexcept {
    std::size_t w = s_->write.load(std::memory_order_relaxed);
    std::size_t room = s_->capacity - s_->distance(read_cache_, w);
    if (room < max) {
      read_cache_ = s_->read.load(std::memory_order_acquire);
      room = s_->capacity - s_->distance(read_cache_, w);
    }
    std::size_t n = std::min(room, max);
    std::size_t at = s_->index(w);
    std::size_t first = std::min(n, s_->capacity - at);
    return {std::span<T>(s_->data.get() + at, first), std::span<T>(s_->data.get(), n - first)};
  }
  // Publishes `n` values written into the slices from write_slices().
  void commit(std::size_t n) noexcept {
    if (n == 0) return;
    std::size_t w = s_->write.load(std::memory_order_relaxed);
    s_->write.store(s_->advance(w, n), std::memory_order_release);
  }

 private:
  template <class>
  friend class SpscRing;
  explicit RingProducer(std::shared_ptr<detail::RingStorage<T>> s) : keep_(std::move(s)), s_(keep_.get()) {}

  std::shared_ptr<detail::RingStorage<T>> keep_;
  detail::RingStorage<T>* s_ = nullptr;
  std::size_t read_cache_ = 0;
};

template <class T>
class RingConsumer {
  static_assert(std::is_trivially_copyable_v<T>, "ring values are copied as bytes");

 public:
  RingConsumer() = default;
  RingConsumer(RingConsumer&& o) noexcept
      : keep_(std::move(o.keep_)), s_(std::exchange(o.s_, nullptr)), write_cache_(o.write_cache_) {}
  RingConsumer& operator=(RingConsumer&& o) noexcept {
    keep_ = std::move(o.keep_);
    s_ = std::exchange(o.s_, nullptr);
    write_cache_ = o.write_cache_;
    return *this;
  }
  RingConsumer(const RingConsumer&) = delete;
  RingConsumer& operator=(const RingConsumer&) = delete;

  explicit operator bool() const noexcept { return s_ != nullptr; }

  std::size_t capacity() const noexcept { return s_->capacity; }
  // Values ready to read.
  std::size_t available() const noexcept {
    return s_->distance(s_->read.load(std::memory_order_relaxed), s_->write.load(std::memory_order_acquire));
  }
  std::size_t fill() const noexcept { return available(); }

  // Copies up to dst.size() values out; returns how many.
  std::size_t pop(std::span<T> dst) noexcept {
    auto [a, b] = read_slices(dst.size());
    std::copy_n(a.data(), a.size(), dst.data());
    std::copy_n(b.data(), b.size(), dst.data() + a.size());
    release(a.size() + b.size());
    return a.size() + b.size();
  }
  std::optional<T> try_pop() noexcept {
    T v;
    if (pop(std::span<T>(&v, 1)) == 1) return v;
    return std::nullopt;
  }

  // The filled region (at most `max` values), as up to two slices in ring order.
  std::pair<std::span<const T>, std::span<const T>> read_slices(
      std::size_t max = static_cast<std::size_t>(-1)) noexcept {
    std::size_t r = s_->read.load(std::memory_order_relaxed);
    std::size_t have = s_->distance(r, write_cache_);
    if (have < max) {
      write_cache_ = s_->write.load(std::memory_order_acquire);
      have = s_->distance(r, write_cache_);
    }
    std::size_t n = std::min(have, max);
    std::size_t at = s_->index(r);
    std::size_t first = std::min(n, s_->capacity - at);
    return {std::span<const T>(s_->data.get() + at, first), std::span<const T>(s_->data.get(), n - first)};
  }
  // Frees `n` values read through read_slices() for the producer.
  void release(std::size_t n) noexcept {
    if (n == 0) return;
    std::size_t r = s_->read.load(std::memory_order_relaxed);
    s_->read.store(s_->advance(r, n), std::memory_order_release);
  }

  // Drops up to `n` values unread; returns how many.
  std::size_t skip(std::size_t n) noexcept {
    auto [a, b] = read_slices(n);
    release(a.size() + b.size());
    return a.size() + b.size();
  }
  // Drops everything readable now; returns how many.
  std::size_t clear() noexcept { return skip(static_cast<std::size_t>(-1)); }

 private:
  template <class>
  friend class SpscRing;
  explicit RingConsumer(std::shared_ptr<detail::RingStorage<T>> s) : keep_(std::move(s)), s_(keep_.get()) {}

  std::shared_ptr<detail::RingStorage<T>> keep_;
  detail::RingStorage<T>* s_ = nullptr;
  std::size_t write_cache_ = 0;
};

template <class T>
class SpscRing {
 public:
  using Producer = RingProducer<T>;
  using Consumer = RingConsumer<T>;

  // A ring of `capacity` values (at least 1), split into its two ends.
  static std::pair<Producer, Consumer> make(std::size_t capacity) {
    auto s = std::make_shared<detail::RingStorage<T>>(std::max<std::size_t>(capacity, 1));
    return {Producer(s), Consumer(s)};
  }
  // A one-slot consumer with no producer: always empty.
  static Consumer dummy_consumer() { return make(1).second; }
  // A one-slot producer with no consumer: takes one value, then is full.
  static Producer dummy_producer() { return make(1).first; }
};

}  // namespace rt
