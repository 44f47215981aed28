/*
 * Matches a request's method and path against a tree of path segments and runs the handler found,
 * or answers 404 or 405 itself. Registration grows the router's own tree and wraps group
 * middleware around a handler at that moment; root middleware waits for the build. Building copies
 * the tree into one handler. Each request is then cut into segments and walked depth first with
 * backtracking, its search state kept on the stack, so matching changes nothing that requests
 * share.
 */
#include "backend/pos/api/router.h"

#include <map>

#include "backend/platform/domainerror/domainerror.h"
#include "common/platform/base/strings.h"

namespace norva::posapi {

namespace router_internal {

struct Endpoint {
  std::string method;
  HandlerFunc handler;
};

// One position in the pattern tree. Children are held by unique_ptr, so a Node pointer taken while
// registering stays valid when the containers around it grow.
struct Node {
  std::map<std::string, std::unique_ptr<Node>, std::less<>> literals;
  std::vector<std::pair<std::string, std::unique_ptr<Node>>> params;  // placeholder name, child
  std::vector<Endpoint> endpoints;                                    // routes ending here
  std::vector<Endpoint> remainder;                                    // "*" routes ending here

  std::unique_ptr<Node> Clone() const {
    auto copy = std::make_unique<Node>();
    for (const auto& [name, child] : literals) copy->literals.emplace(name, child->Clone());
    for (const auto& [name, child] : params) copy->params.emplace_back(name, child->Clone());
    copy->endpoints = endpoints;
    copy->remainder = remainder;
    return copy;
  }
};

// The segments of a path or pattern after its leading "/": "/" is one empty segment, "/a/" is "a", "".
std::vector<std::string_view> RouterSegments(std::string_view path) {
  if (path.starts_with('/')) path.remove_prefix(1);
  return Split(path, '/');
}

// Replaces in place or appends, so a list holds one entry per method and "Allow" repeats none.
void PutEndpoint(std::vector<Endpoint>& list, std::string_view method, HandlerFunc handler) {
  for (Endpoint& e : list) {
    if (e.method == method) {
      e.handler = std::move(handler);
      return;
    }
  }
  list.push_back(Endpoint{std::string(method), std::move(handler)});
}

// Methods compare exactly: a HEAD request is not served by a GET route.
const Endpoint* FindEndpoint(const std::vector<Endpoint>& list, std::string_view method) {
  for (const Endpoint& e : list) {
    if (e.method == method) return &e;
  }
  return nullptr;
}

// The state of one lookup. It borrows the method and the segment list, so both must outlive it.
struct Search {
  std::string_view method;
  const std::vector<std::string>& segments;
  HeaderList values;                     // placeholder values along the current branch
  const Endpoint* found = nullptr;       // the route taking the request
  HeaderList found_values;
  const Node* path_match = nullptr;      // the first non-"*" node whose path matched, for 405

  // Matches the segments from index i on below node. True means found is set and every caller
  // stops; false sends the caller to its next choice. With /orders/current and
  // /orders/{id}/lines/{line_id} registered, /orders/current/lines/l2 enters the literal
  // "current", finds no "lines" there, returns false and is taken again with id=current.
  bool Walk(const Node& node, std::size_t i) {
    if (i == segments.size()) {
      if (!node.endpoints.empty()) {
        if (const Endpoint* e = FindEndpoint(node.endpoints, method)) return Take(e, values);
        if (path_match == nullptr) path_match = &node;
      }
      return false;
    }
    const std::string& segment = segments[i];
    if (auto it = node.literals.find(segment); it != node.literals.end()) {
      if (Walk(*it->second, i + 1)) return true;
    }
    if (!segment.empty()) {
      for (const auto& [name, child] : node.params) {
        values.emplace_back(name, segment);
        if (Walk(*child, i + 1)) return true;
        // A failed branch must take its value back, or a later match would carry placeholders from
        // a path it did not use.
        values.pop_back();
      }
    }
    // Tried after the children, so a "*" nearer the root is the fallback for those below it.
    if (const Endpoint* e = FindEndpoint(node.remainder, method)) {
      std::string rest;
      for (std::size_t k = i; k < segments.size(); ++k) {
        if (k > i) rest += '/';
        rest.append(segments[k]);
      }
      HeaderList with_rest = values;
      with_rest.emplace_back("*", std::move(rest));
      return Take(e, std::move(with_rest));
    }
    return false;
  }

  bool Take(const Endpoint* e, HeaderList v) {
    found = e;
    found_values = std::move(v);
    return true;
  }
};

// An unknown path under "/api/" answers the API's JSON error form, as every other refusal there
// does; anything else the short plain text.
void WriteNotFound(ApiResponseWriter& w, const ApiRequest& req) {
  if (req.path.starts_with("/api/")) return httpx::WriteError(w, Error(domainerror::kErrNotFound), &req);
  w.SetHeader("Content-Type", "text/plain; charset=utf-8");
  w.SetHeader("X-Content-Type-Options", "nosniff");
  w.WriteStatus(404);
  // The client may be gone; nothing to do about it here.
  (void)w.Write("404 page not found\n");
}

void WriteMethodNotAllowed(ApiResponseWriter& w, const Node& node) {
  for (const Endpoint& e : node.endpoints) w.AddHeader("Allow", e.method);
  w.WriteStatus(405);
}

// The request's path segments, each decoded on its own: an escaped "/" is part of its segment (a
// profile id "a/b" sent as "a%2Fb" is one placeholder value), never a separator.
std::vector<std::string> RequestSegments(const ApiRequest& req) {
  std::vector<std::string> segments;
  // Without a raw path, path is split as it stands and not decoded.
  if (req.raw_path.empty()) {
    for (std::string_view segment : RouterSegments(req.path)) segments.emplace_back(segment);
    return segments;
  }
  for (std::string_view segment : RouterSegments(req.raw_path)) segments.push_back(PercentDecode(segment, false));
  return segments;
}

void Dispatch(const Node& root, ApiResponseWriter& w, ApiRequest& req) {
  const std::vector<std::string> segments = RequestSegments(req);
  Search search{req.method, segments, {}, nullptr, {}, nullptr};
  if (search.Walk(root, 0)) {
    req.path_values = std::move(search.found_values);
    search.found->handler(w, req);
    return;
  }
  // Looked at only after the whole walk failed, because another branch may still serve the method.
  if (search.path_match != nullptr) {
    WriteMethodNotAllowed(w, *search.path_match);
    return;
  }
  WriteNotFound(w, req);
}

HandlerFunc Wrapped(HandlerFunc handler, const std::vector<Middleware>& middleware) {
  // Wrapping from the back makes the first entry outermost: {A, B} gives A(B(handler)).
  for (auto it = middleware.rbegin(); it != middleware.rend(); ++it) handler = (*it)(std::move(handler));
  return handler;
}

}  // namespace router_internal

using router_internal::Node;

// Defined here because Node is complete only in this file and unique_ptr needs the full type to
// delete it. A moved-from router has no root node and must be assigned again before use.
Router::Router() : root_(std::make_unique<Node>()) {}
Router::~Router() = default;
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;

void Router::Use(Middleware middleware) { middleware_.push_back(std::move(middleware)); }

void Router::Handle(std::string_view method, std::string_view pattern, HandlerFunc handler) {
  std::vector<std::string_view> segments = router_internal::RouterSegments(pattern);
  bool remainder = !segments.empty() && segments.back() == "*";
  if (remainder) segments.pop_back();
  Node* node = root_.get();
  for (std::string_view segment : segments) {
    if (segment.size() >= 2 && segment.front() == '{' && segment.back() == '}') {
      std::string name(segment.substr(1, segment.size() - 2));
      Node* next = nullptr;
      // Patterns with the same placeholder name share a child, so their methods meet at one node.
      // Another name opens a second child, tried in registration order.
      for (auto& [existing, child] : node->params) {
        if (existing == name) next = child.get();
      }
      if (next == nullptr) {
        node->params.emplace_back(name, std::make_unique<Node>());
        next = node->params.back().second.get();
      }
      node = next;
      continue;
    }
    auto it = node->literals.find(segment);
    if (it == node->literals.end()) it = node->literals.emplace(std::string(segment), std::make_unique<Node>()).first;
    node = it->second.get();
  }
  router_internal::PutEndpoint(remainder ? node->remainder : node->endpoints, method, std::move(handler));
}

// The trailing "/" is cut, so patterns bring their own leading one. The group keeps a plain
// pointer: the router must outlive it and not be moved while it is in use.
Router::Group Router::Route(std::string_view prefix) { return Group(this, std::string(TrimRight(prefix, '/')), {}); }

HandlerFunc Router::Build() const {
  // Copies of the built handler share this tree, which lives as long as the last of them.
  std::shared_ptr<const Node> tree = root_->Clone();
  HandlerFunc dispatch = [tree](ApiResponseWriter& w, ApiRequest& req) { router_internal::Dispatch(*tree, w, req); };
  return router_internal::Wrapped(std::move(dispatch), middleware_);
}

void Router::Group::Handle(std::string_view method, std::string_view pattern, HandlerFunc handler) {
  router_->Handle(method, prefix_ + std::string(pattern), router_internal::Wrapped(std::move(handler), middleware_));
}

Router::Group Router::Group::Route(std::string_view sub_prefix) const {
  return Group(router_, prefix_ + std::string(TrimRight(sub_prefix, '/')), middleware_);
}

Router::Group Router::Group::With(Middleware middleware) const {
  std::vector<Middleware> chain = middleware_;
  chain.push_back(std::move(middleware));
  return Group(router_, prefix_, std::move(chain));
}

}  // namespace norva::posapi
