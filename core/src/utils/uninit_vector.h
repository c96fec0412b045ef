// Vectors whose elements start uninitialised: large outputs that the pool
// fills completely (matrices, entry lists) skip a zero fill on one thread,
// and their pages are first touched by the tasks that write them.
#pragma once

#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "utils/huge_pages.h"

namespace trakelo {

template <class T>
struct UninitAllocator : std::allocator<T> {
  using value_type = T;
  template <class U>
  struct rebind {
    using other = UninitAllocator<U>;
  };
  UninitAllocator() = default;
  template <class U>
  UninitAllocator(const UninitAllocator<U>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... A>
  void construct(U* p, A&&... a) {
    ::new (static_cast<void*>(p)) U(std::forward<A>(a)...);
  }
};

template <class T>
using UninitVector = std::vector<T, UninitAllocator<T>>;

// n elements, uninitialised, with huge pages advised before any is written.
template <class T>
UninitVector<T> uninit_vector(std::size_t n) {
  UninitVector<T> v;
  v.reserve(n);
  advise_huge_pages(v.data(), n * sizeof(T));
  v.resize(n);
  return v;
}

}  // namespace trakelo
