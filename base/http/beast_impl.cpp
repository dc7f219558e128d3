// The separately compiled parts of Asio, its TLS layer and Beast, built once for this library.

#include <boost/asio/detail/epoll_reactor.hpp>
#include <boost/asio/detail/object_pool.hpp>
#include <cstddef>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

// The reactor keeps the record of every descriptor it was given for reuse until the context
// ends. Made one at a time beside each connection's other memory, those records would pin the
// pages of everything a burst of connections freed; made in runs of their own, they stay
// packed together. Only this file builds the reactor, so only it makes and destroys them.
namespace {

using DescriptorState = boost::asio::detail::epoll_reactor::descriptor_state;

class DescriptorRecords {
 public:
  void* take() {
    std::lock_guard lk(mu_);
    if (!free_.empty()) {
      void* p = free_.back();
      free_.pop_back();
      return p;
    }
    if (left_ == 0) {
      next_ = static_cast<std::byte*>(::operator new(kRun * kStride));
      left_ = kRun;
      made_ += kRun;
      // Room for every record made, so that giving one back never allocates.
      free_.reserve(made_);
    }
    --left_;
    return std::exchange(next_, next_ + kStride);
  }
  // Kept for the next record: runs are never given back, as the reactor never gives back its
  // records either.
  void give(void* p) {
    std::lock_guard lk(mu_);
    free_.push_back(p);
  }

 private:
  static constexpr size_t kRun = 64;
  static constexpr size_t kStride =
      (sizeof(DescriptorState) + alignof(DescriptorState) - 1) / alignof(DescriptorState) *
      alignof(DescriptorState);
  static_assert(alignof(DescriptorState) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);

  std::mutex mu_;
  std::vector<void*> free_;
  std::byte* next_ = nullptr;
  size_t left_ = 0;
  size_t made_ = 0;
};

DescriptorRecords& descriptorRecords() {
  // Never destroyed: contexts may end after static destruction has begun.
  static auto* records = new DescriptorRecords;
  return *records;
}

}  // namespace

namespace boost::asio::detail {

template <>
epoll_reactor::descriptor_state*
object_pool_access::create<epoll_reactor::descriptor_state, bool>(bool locking) {
  return new (descriptorRecords().take()) epoll_reactor::descriptor_state(locking);
}

template <>
void object_pool_access::destroy<epoll_reactor::descriptor_state>(
    epoll_reactor::descriptor_state* o) {
  o->~descriptor_state();
  descriptorRecords().give(o);
}

}  // namespace boost::asio::detail

#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
