// Key -> code table of one pass over a column of many distinct values. Open
// addressing with linear probing, each slot holding only the key and its code
// (12 bytes for a 64-bit key). Sized for every row it never grows; sized for
// fewer keys (from the estimate, to keep it small enough for the cache) it is
// rebuilt larger by its caller when it fills: emptied first, then the known
// keys inserted again from their first rows, so no two tables are held at
// once. Every insert of such a column misses the cache, so the caller hashes
// rows a little ahead and prefetches their slots.
#pragma once

#include <absl/container/flat_hash_map.h>
#include <absl/hash/hash.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <string_view>
#include <utility>
#include <vector>

#include "factorization/detail/key_map.h"
#include "factorization/detail/keys.h"
#include "utils/helpers.h"

namespace trakelo::factorization {

// The slot array both tables share: sized once, placed by multiply-shift of
// the hash.
template <class Slot>
class DistinctSlots {
 public:
  // Room for `keys` keys at a load of at most four fifths. The seed varies
  // the slot placement per call (a fixed placement could be made to
  // cluster); it changes no code.
  DistinctSlots(std::size_t keys, std::uint64_t seed) : seed_(seed) { reset(keys); }
  void prefetch(std::uint64_t h) const { __builtin_prefetch(&slots_[home(h)], 1); }

  // The number of keys the table has room for.
  std::size_t room() const { return keys_; }
  // Empties the table and makes room for `keys` keys (the old slots are
  // released before the new ones are allocated).
  void reset(std::size_t keys) {
    std::size_t capacity;
    if (!checked_add(keys, keys / 4 + 1, capacity)) throw std::bad_alloc();
    decltype(slots_)().swap(slots_);
    capacity_ = 0;
    keys_ = 0;
    slots_.resize(capacity);
    capacity_ = capacity;
    keys_ = keys;
  }

 protected:
  std::size_t home(std::uint64_t h) const {
    return static_cast<std::size_t>((static_cast<unsigned __int128>(h) * capacity_) >> 64);
  }
  // The first slot from home(h) on that is empty or that `same` accepts.
  template <class Same>
  Slot& probe(std::uint64_t h, Same same) {
    for (std::size_t i = home(h);;) {
      Slot& s = slots_[i];
      if (s.code == kNoCode || same(s)) return s;
      if (++i == capacity_) i = 0;
    }
  }

  std::uint64_t seed_;
  std::size_t capacity_ = 0;
  std::size_t keys_ = 0;
  std::vector<Slot, TableAllocator<Slot>> slots_;
};

template <class Key>
struct __attribute__((packed)) FixedSlot {
  Key key{};
  std::uint32_t code = kNoCode;
};

template <class Key>
class DistinctTable : public DistinctSlots<FixedSlot<Key>> {
 public:
  using DistinctSlots<FixedSlot<Key>>::DistinctSlots;

  void prefetch_compared(std::uint64_t) const {}  // keys compare within the slot

  std::uint64_t hash(Key key) const {
    std::uint64_t z = static_cast<std::uint64_t>(key) ^ this->seed_;
    z = (z ^ (z >> 32)) * 0xD6E8FEB86659FD93ULL;
    z = (z ^ (z >> 32)) * 0xD6E8FEB86659FD93ULL;
    return z ^ (z >> 32);
  }

  // The code of key (hashed to h), inserting `next` when the key is new;
  // second: inserted.
  std::pair<std::uint32_t, bool> code_of(Key key, std::uint64_t h, std::uint32_t next) {
    FixedSlot<Key>& s = this->probe(h, [&](const FixedSlot<Key>& t) { return t.key == key; });
    if (s.code != kNoCode) return {static_cast<std::uint32_t>(s.code), false};
    s.key = key;
    s.code = next;
    return {next, true};
  }
};

// The same table for byte strings in 16-byte slots: a slot holds the bytes'
// address in the column (which outlives the call), the code, 16 bits of the
// hash and the length, so a probe reads the column only when hash bits and
// length agree. A length of 65,535 bytes or more is stored as 65,535, the
// full length kept aside by code (such keys are rare, and re-reading the
// column for it would trust its offsets twice).
struct ByteSlot {
  const char* bytes = nullptr;
  std::uint32_t code = kNoCode;
  std::uint16_t tag = 0;
  std::uint16_t len = 0;
};
static_assert(sizeof(ByteSlot) == 16);

template <>
class DistinctTable<std::string_view> : public DistinctSlots<ByteSlot> {
 public:
  using DistinctSlots<ByteSlot>::DistinctSlots;

  std::uint64_t hash(std::string_view key) const { return absl::HashOf(seed_, key); }
  // The bytes a probe for hash h will compare with, when its home slot holds
  // a key of the same hash bits (a repeated key, most often).
  void prefetch_compared(std::uint64_t h) const {
    const ByteSlot& s = slots_[home(h)];
    if (s.code != kNoCode && s.tag == static_cast<std::uint16_t>(h)) __builtin_prefetch(s.bytes);
  }

  std::pair<std::uint32_t, bool> code_of(std::string_view key, std::uint64_t h, std::uint32_t next) {
    constexpr std::size_t kLong = 0xFFFF;
    const auto tag = static_cast<std::uint16_t>(h);
    const auto len = static_cast<std::uint16_t>(std::min(key.size(), kLong));
    ByteSlot& s = probe(h, [&](const ByteSlot& t) {
      if (t.tag != tag || t.len != len) return false;
      if (len == kLong && long_lengths_.find(t.code)->second != key.size()) return false;
      return std::memcmp(t.bytes, key.data(), key.size()) == 0;
    });
    if (s.code != kNoCode) return {s.code, false};
    if (len == kLong) long_lengths_.emplace(next, key.size());
    s = {key.data(), next, tag, len};
    return {next, true};
  }

 private:
  absl::flat_hash_map<std::uint32_t, std::size_t> long_lengths_;
};

}  // namespace trakelo::factorization
