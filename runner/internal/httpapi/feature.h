#pragma once

// What a feature object (<feature>_http.h) gives the route table: its rows, each a path pattern
// with its methods bound to the object's handlers, or to the shared unavailable answer when the
// feature's service is absent.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/http/http.h"
#include "runner/internal/httpapi/handler.h"

namespace runner::httpapi {

// One method of a route and the handler that serves it.
struct MethodRow {
  std::string method;
  base::http::Handler handler;
  // Served where the request was read: the handler never blocks, or offloads first
  // (ResponseWriter::offload).
  bool quick = false;
};
// The methods of one path pattern; methods compare byte for byte.
using Methods = std::vector<MethodRow>;

struct Route {
  std::string pattern;
  Methods methods;
  bool open = false;  // no token check (only /healthz)
};

// Made once per server and shared: the handlers of its rows keep it alive.
class HttpFeature : public std::enable_shared_from_this<HttpFeature> {
 public:
  virtual ~HttpFeature() = default;
  // The feature's rows in installation order.
  virtual std::vector<Route> routes() = 0;
  // Ends the feature's own background work; Close calls it before it ends what the features
  // share.
  virtual void close() {}
};

// Binds methods to the handlers of one feature object; given an `off` handler, every method
// answers with it instead.
template <class T>
class Rows {
 public:
  using Fn = void (T::*)(W&, R&);

  explicit Rows(T* self, base::http::Handler off = {})
      : self_(std::static_pointer_cast<T>(self->shared_from_this())), off_(std::move(off)) {}
  // Without its service (`present` false) every method answers 503 with the code and message.
  Rows(T* self, bool present, std::string code, std::string message)
      : Rows(self,
             present ? base::http::Handler() : unavailable(std::move(code), std::move(message))) {}

  MethodRow get(Fn fn) const { return row("GET", fn); }
  MethodRow post(Fn fn) const { return row("POST", fn); }
  MethodRow put(Fn fn) const { return row("PUT", fn); }
  MethodRow del(Fn fn) const { return row("DELETE", fn); }
  MethodRow quickGet(Fn fn) const {
    MethodRow r = row("GET", fn);
    r.quick = true;
    return r;
  }

 private:
  MethodRow row(std::string method, Fn fn) const {
    if (off_) return MethodRow{std::move(method), off_};
    return MethodRow{std::move(method), [self = self_, fn](W& w, R& r) { ((*self).*fn)(w, r); }};
  }

  std::shared_ptr<T> self_;
  base::http::Handler off_;
};

}  // namespace runner::httpapi
