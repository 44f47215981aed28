#pragma once
// The API's own router over ApiRequest: path placeholders, route groups with their own middleware, a
// chain of middleware around everything it serves, and its own plain 404 and 405 answers.
//
// Matching rules:
// - a pattern is a "/"-separated list of segments: a literal, a placeholder "{name}" that matches
//   exactly one non-empty segment, or a final "*" that matches any remainder (read as PathValue("*"));
// - a literal segment wins over a placeholder in the same position, and a placeholder over "*"; when
//   the preferred branch has no route for the method, the next one is tried;
// - there is no trailing-slash redirect: "/a" and "/a/" are different paths;
// - a path that some non-"*" route matches for other methods answers 405 with one "Allow" header per
//   method registered there and an empty body; anything else that matches nothing answers 404: under
//   "/api/" with the JSON error form ("NOT_FOUND"), elsewhere with a short plain-text body;
// - segments are split on the path as sent (ApiRequest::raw_path when set) and decoded one by one,
//   so an escaped "/" inside a placeholder value stays in that value. "*" routes only ever take their own method, so an OPTIONS route on "/*"
//   does not turn unknown paths into 405s.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "backend/pos/api/transport.h"

namespace norva::posapi {

namespace router_internal {
struct Node;
}  // namespace router_internal

class Router {
 public:
  // Routes registered under a prefix, each wrapped in the group's own middleware (first is outermost).
  class Group {
   public:
    void Handle(std::string_view method, std::string_view pattern, HandlerFunc handler);
    // A group under prefix + sub_prefix with this group's middleware.
    Group Route(std::string_view sub_prefix) const;
    // The same prefix with one more middleware around the routes registered through the result.
    Group With(Middleware middleware) const;

   private:
    friend class Router;
    Group(Router* router, std::string prefix, std::vector<Middleware> middleware)
        : router_(router), prefix_(std::move(prefix)), middleware_(std::move(middleware)) {}
    Router* router_;
    std::string prefix_;
    std::vector<Middleware> middleware_;
  };

  Router();
  ~Router();
  Router(Router&&) noexcept;
  Router& operator=(Router&&) noexcept;

  // Middleware around everything the router serves, matched or not; the first added is outermost.
  void Use(Middleware middleware);
  // Registers the handler for the method and pattern; a later registration of the same pair replaces
  // the earlier one.
  void Handle(std::string_view method, std::string_view pattern, HandlerFunc handler);
  Group Route(std::string_view prefix);

  // The finished tree behind the middleware, as one handler. The returned handler shares nothing
  // mutable with the router: later registrations do not reach it. Safe to call from many threads.
  HandlerFunc Build() const;

 private:
  std::unique_ptr<router_internal::Node> root_;
  std::vector<Middleware> middleware_;
};

}  // namespace norva::posapi
