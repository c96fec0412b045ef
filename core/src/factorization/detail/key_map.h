// The hash map of the factorization paths: absl::flat_hash_map behind a
// growth step that survives allocation failure. absl leaves a table whose
// rehash allocation throws in a state its destructor cannot free, so the map
// only ever grows by reserving a fresh table (abandoned unfreed when that
// reservation fails) and moving the entries over; inserts then never
// allocate. std::bad_alloc therefore reaches the caller cleanly.
#pragma once

#include <absl/container/flat_hash_map.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <string_view>
#include <sys/mman.h>

#include <cstddef>
#include <cstdlib>
#include <new>
#include <cstdint>
#include <iterator>
#include <memory>
#include <type_traits>
#include <utility>

namespace trakelo::factorization {

// Rows a pass over a large random-access table looks ahead to prefetch the
// slot of: every row of a column of many values misses the cache.
inline constexpr std::size_t kPrefetchAhead = 32;

// Allocator of tables read or written at random positions (hash tables, code
// tables): from 4 MiB on they are 2 MiB aligned and advised onto huge pages,
// since a large table probed at random otherwise misses the TLB on nearly
// every access.
template <class T>
struct TableAllocator {
  using value_type = T;
  static constexpr std::size_t kHuge = std::size_t(2) << 20;

  TableAllocator() = default;
  template <class U>
  TableAllocator(const TableAllocator<U>&) {}

  T* allocate(std::size_t n) {
    if (n > std::size_t(-1) / sizeof(T)) throw std::bad_alloc();
    const std::size_t bytes = n * sizeof(T);
    if (bytes < 2 * kHuge) return std::allocator<T>().allocate(n);
    const std::size_t rounded = (bytes + kHuge - 1) / kHuge * kHuge;
    void* p = std::aligned_alloc(kHuge, rounded);
    if (!p) throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
    madvise(p, rounded, MADV_HUGEPAGE);
#endif
    return static_cast<T*>(p);
  }
  void deallocate(T* p, std::size_t n) {
    if (n * sizeof(T) < 2 * kHuge) std::allocator<T>().deallocate(p, n);
    else std::free(p);
  }
  template <class U>
  bool operator==(const TableAllocator<U>&) const { return true; }
};

template <class Key, class Value = std::uint32_t>
class KeyMap {
 public:
  using Map = absl::flat_hash_map<Key, Value, typename absl::flat_hash_map<Key, Value>::hasher,
                                  typename absl::flat_hash_map<Key, Value>::key_equal,
                                  TableAllocator<std::pair<const Key, Value>>>;

  KeyMap() : map_(new Map()) {}

  // Room for n entries without a rehash.
  void reserve(std::size_t n) {
    if (n <= room_) return;
    std::unique_ptr<Map> fresh = reserved(n);
    fresh->insert(map_->begin(), map_->end());
    map_ = std::move(fresh);
    // All the table takes before it would rehash (absl fills to 7/8): growth
    // doubles this, not the request, so a map never skips a table size.
    const std::size_t c = map_->capacity();
    room_ = std::max(n, c - c / 8 - 1);
  }
  // The value stored for key (inserting `value` when absent) and whether it
  // was inserted.
  std::pair<Value*, bool> try_emplace(const Key& key, Value value) {
    if (map_->size() >= room_) [[unlikely]]
      reserve(std::max<std::size_t>(16, room_ * 2));
    auto [it, inserted] = map_->try_emplace(key, value);
    return {&it->second, inserted};
  }
  const Value* find(const Key& key) const {
    auto it = map_->find(key);
    return it == map_->end() ? nullptr : &it->second;
  }
  std::size_t size() const { return map_->size(); }
  typename Map::const_iterator begin() const { return map_->begin(); }
  typename Map::const_iterator end() const { return map_->end(); }

 private:
  static std::unique_ptr<Map> reserved(std::size_t n) {
    Map* m = new Map();
    try {
      m->reserve(n);
    } catch (...) {
      // The shell is left unreleased on purpose: its state is not destructible.
      throw;
    }
    return std::unique_ptr<Map>(m);
  }

  std::unique_ptr<Map> map_;
  std::size_t room_ = 0;
};

// Key -> code lookups of a factorizing pass. Keys go through a small
// direct-mapped memo of recent keys first (it stays in cache while the map
// may not, and a byte string is placed by a few of its bytes instead of a
// full hash); a memo miss falls back to the map. The memo changes no result.
template <class Key>
class CodeLookup {
 public:
  void reserve(std::size_t n) { map_.reserve(n); }
  // The code of key, inserting `next` when the key is new; second: inserted.
  std::pair<std::uint32_t, bool> code_of(const Key& key, std::uint32_t next) {
    if constexpr (kMemo) {
      const std::size_t slot = static_cast<std::size_t>((memo_hash(key) * 0x9E3779B97F4A7C15ULL) >> 52);
      if (memo_codes_[slot] != 0xFFFFFFFFu && same_key(memo_keys_[slot], key)) return {memo_codes_[slot], false};
      auto [code, inserted] = map_.try_emplace(key, next);
      memo_keys_[slot] = key;
      memo_codes_[slot] = *code;
      return {*code, inserted};
    } else {
      auto [code, inserted] = map_.try_emplace(key, next);
      return {*code, inserted};
    }
  }

 private:
  static constexpr bool kMemo = std::is_integral_v<Key> || std::is_same_v<Key, std::string_view>;

  // Equality without a library call for values of up to 32 bytes.
  static bool same_key(const Key& a, const Key& b) {
    if constexpr (std::is_same_v<Key, std::string_view>) {
      const std::size_t n = a.size();
      if (n != b.size()) return false;
      const char* x = a.data();
      const char* y = b.data();
      if (n >= 8 && n <= 16) {
        std::uint64_t x0, x1, y0, y1;
        std::memcpy(&x0, x, 8);
        std::memcpy(&y0, y, 8);
        std::memcpy(&x1, x + n - 8, 8);
        std::memcpy(&y1, y + n - 8, 8);
        return ((x0 ^ y0) | (x1 ^ y1)) == 0;
      }
      if (n > 16 && n <= 32) {
        std::uint64_t w[8];
        std::memcpy(&w[0], x, 16);
        std::memcpy(&w[2], x + n - 16, 16);
        std::memcpy(&w[4], y, 16);
        std::memcpy(&w[6], y + n - 16, 16);
        return ((w[0] ^ w[4]) | (w[1] ^ w[5]) | (w[2] ^ w[6]) | (w[3] ^ w[7])) == 0;
      }
      if (n >= 4 && n < 8) {
        std::uint32_t x0, x1, y0, y1;
        std::memcpy(&x0, x, 4);
        std::memcpy(&y0, y, 4);
        std::memcpy(&x1, x + n - 4, 4);
        std::memcpy(&y1, y + n - 4, 4);
        return ((x0 ^ y0) | (x1 ^ y1)) == 0;
      }
      return n == 0 || std::memcmp(x, y, n) == 0;
    } else {
      return a == b;
    }
  }

  static std::uint64_t memo_hash(const Key& key) {
    if constexpr (std::is_same_v<Key, std::string_view>) {
      // Length and the first and last eight bytes (fewer for short values).
      const std::size_t n = key.size();
      const char* d = key.data();
      std::uint64_t a = 0, b = 0;
      if (n >= 8) {
        std::memcpy(&a, d, 8);
        std::memcpy(&b, d + n - 8, 8);
      } else if (n >= 4) {
        std::uint32_t x, y;
        std::memcpy(&x, d, 4);
        std::memcpy(&y, d + n - 4, 4);
        a = x;
        b = y;
      } else if (n > 0) {
        a = static_cast<unsigned char>(d[0]) | (static_cast<std::uint64_t>(static_cast<unsigned char>(d[n / 2])) << 8) |
            (static_cast<std::uint64_t>(static_cast<unsigned char>(d[n - 1])) << 16);
      }
      return (a ^ std::rotl(b, 29) ^ (static_cast<std::uint64_t>(n) << 56)) * 0xBF58476D1CE4E5B9ULL;
    } else {
      return static_cast<std::uint64_t>(key);
    }
  }
  static constexpr std::size_t kSlots = 4096;
  struct Memo {
    Key keys[kSlots];
    std::uint32_t codes[kSlots];
  };
  struct NoMemo {};
  using MemoStorage = std::conditional_t<kMemo, Memo, NoMemo>;

  KeyMap<Key> map_;
  Key* memo_keys_ = nullptr;
  std::uint32_t* memo_codes_ = nullptr;
  std::unique_ptr<MemoStorage> memo_ = make_memo();

  std::unique_ptr<MemoStorage> make_memo() {
    auto m = std::make_unique<MemoStorage>();
    if constexpr (kMemo) {
      std::fill(std::begin(m->codes), std::end(m->codes), 0xFFFFFFFFu);
      memo_keys_ = m->keys;
      memo_codes_ = m->codes;
    }
    return m;
  }
};

}  // namespace trakelo::factorization
