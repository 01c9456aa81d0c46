// A boost::json memory resource for values that are built, read and dropped
// together: it hands out memory from a first block of `kInline` bytes inside
// itself, then from blocks of the heap, and frees nothing before it goes
// itself. Made with boost::json::make_shared_resource, one allocation holds
// the resource and its first block, and the values built in it hold it.
//
//   boost::json::storage_ptr arena = boost::json::make_shared_resource<base::JsonArena<2048>>();
//   boost::json::value v = boost::json::parse(text, ec, arena);
#pragma once

#include <boost/json/memory_resource.hpp>
#include <boost/json/monotonic_resource.hpp>

#include <cstddef>
#include <type_traits>

namespace base {

template <std::size_t kInline>
class JsonArena : public boost::json::memory_resource {
 public:
  JsonArena() : arena_(first_, sizeof first_) {}

 private:
  void* do_allocate(std::size_t n, std::size_t align) override { return arena_.allocate(n, align); }
  void do_deallocate(void*, std::size_t, std::size_t) override {}
  bool do_is_equal(const memory_resource& other) const noexcept override { return this == &other; }

  alignas(std::max_align_t) unsigned char first_[kInline];
  boost::json::monotonic_resource arena_;
};

}  // namespace base

// Freeing does nothing, so values built in the arena skip it.
template <std::size_t kInline>
struct boost::json::is_deallocate_trivial<base::JsonArena<kInline>> : std::true_type {};
