// The sockets registered with one event loop, and the Asio service that lets
// go of them when that loop is torn down.
#pragma once
#include "pg/detail/conn.h"

#include <boost/asio/execution_context.hpp>

#include <memory>
#include <vector>

namespace pg::detail {

// The connections whose sockets are registered with one event loop. When
// the loop is torn down they let go of their sockets first, while its
// reactor still exists; connections outliving it (a pool destroyed later)
// then hold no Asio state.
struct Registrations {
  bool open = true;
  std::vector<Conn*> conns;

  void remove(Conn* c) {
    for (size_t i = 0; i < conns.size(); i++) {
      if (conns[i] == c) {
        conns[i] = conns.back();
        conns.pop_back();
        return;
      }
    }
  }
  void release() {
    open = false;
    for (Conn* c : conns) {
      // A statement in flight waits on the socket in a coroutine of this
      // loop, which goes with the loop and closes the connection then,
      // while the reactor is still there.
      if (c->busy_) continue;
      if (c->sock_->is_open()) c->sock_->release();
      c->sock_.reset();
      c->registrations_.reset();
    }
    conns.clear();
  }
};

// Ties the registrations to their loop: a service of the loop's context is
// shut down before the reactor it was created after.
class RegistrationService : public boost::asio::execution_context::service {
 public:
  using key_type = RegistrationService;
  static inline boost::asio::execution_context::id id;
  explicit RegistrationService(boost::asio::execution_context& ctx)
      : boost::asio::execution_context::service(ctx), registrations(std::make_shared<Registrations>()) {}
  void shutdown() override { registrations->release(); }
  std::shared_ptr<Registrations> registrations;
};

}  // namespace pg::detail
