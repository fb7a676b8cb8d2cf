/*
 * Builds a request dispatcher from registered routes. Router only collects route entries, nested
 * fallbacks and one fallback in Parts; into_handler then moves them into a segment trie (Table of
 * Nodes) that the returned handler shares read-only. dispatch walks the trie with find and either
 * picks the method's handler or answers 405, attaching decoded path parameters and the matched
 * template. Otherwise it tries the nested fallbacks by prefix, then the router-wide fallback, then
 * 404. Build errors thrown by insert surface when into_handler runs, because the trie is only
 * built then.
 */
#include "api/http/router.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "api/http/url_decode.hpp"

namespace kestro::api {

namespace router_local {
namespace {

struct RouteEntry {
  std::string method;
  std::string route_template;
  Handler handler;
};

struct NestedFallback {
  std::string prefix;
  Handler handler;
};

std::vector<std::string_view> split_segments(std::string_view path) {
  // "/" is one empty segment; "/a//b/" is "a", "", "b", "".
  std::vector<std::string_view> segments;
  // Only one leading '/' is dropped, so "" and "/" both yield one empty segment, which the trie
  // stores as the literal "".
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::size_t start = 0;
  while (true) {
    const auto slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      segments.push_back(path.substr(start));
      break;
    }
    segments.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return segments;
}

// "{}" is too short to be a parameter and is stored as a literal segment.
bool is_param_segment(std::string_view segment) {
  return segment.size() > 2 && segment.front() == '{' && segment.back() == '}';
}

// Each trie level is one path segment. A node carries handlers only if some template ends on it,
// and then route_template and param_names describe that template.
struct Node {
  std::vector<std::pair<std::string, std::unique_ptr<Node>>> literals;
  std::unique_ptr<Node> param;
  std::string param_name;
  std::vector<std::pair<std::string, Handler>> methods;  // registration order (Allow header)
  std::string route_template;
  std::vector<std::string> param_names;  // of route_template, in order

  Node* literal_child(std::string_view segment) const {
    for (const auto& [text, child] : literals) {
      if (text == segment) return child.get();
    }
    return nullptr;
  }

  const Handler* handler_for(std::string_view method) const {
    for (const auto& [m, h] : methods) {
      if (m == method) return &h;
    }
    return nullptr;
  }
};

struct Table {
  Node root;
  std::vector<NestedFallback> nested;  // longest prefix first
  Handler fallback;
};

std::vector<std::string> param_names(std::string_view route_template) {
  std::vector<std::string> names;
  for (std::string_view segment : split_segments(route_template)) {
    if (is_param_segment(segment)) names.emplace_back(segment.substr(1, segment.size() - 2));
  }
  return names;
}

void insert(Node& root, RouteEntry entry) {
  Node* node = &root;
  for (std::string_view segment : split_segments(entry.route_template)) {
    if (is_param_segment(segment)) {
      const std::string_view name = segment.substr(1, segment.size() - 2);
      // Every template passing through this node must use the same name at this position, so
      // "/u/{id}" together with "/u/{uid}/x" throws.
      if (!node->param) {
        node->param = std::make_unique<Node>();
        node->param_name = std::string(name);
      } else if (node->param_name != name) {
        throw std::logic_error("conflicting parameter names in route " + entry.route_template);
      }
      node = node->param.get();
      continue;
    }
    Node* child = node->literal_child(segment);
    if (!child) {
      node->literals.emplace_back(std::string(segment), std::make_unique<Node>());
      child = node->literals.back().second.get();
    }
    node = child;
  }
  // A second handler for the same method and template throws, while another method at the same
  // node is appended.
  if (node->handler_for(entry.method)) {
    throw std::logic_error("duplicate route " + entry.method + " " + entry.route_template);
  }
  node->route_template = entry.route_template;
  node->param_names = param_names(entry.route_template);
  node->methods.emplace_back(std::move(entry.method), std::move(entry.handler));
}

// The node that serves the rest of the path (what follows a '/'), collecting raw parameter
// values. Literal children are tried before the parameter; a parameter never matches an empty
// segment. The path is walked in place: no allocation for routes without parameters.
const Node* find(const Node& node, std::string_view rest, std::vector<std::string_view>& values) {
  const auto slash = rest.find('/');
  const std::string_view segment = rest.substr(0, slash);
  const bool last = slash == std::string_view::npos;
  const std::string_view after = last ? std::string_view() : rest.substr(slash + 1);
  auto descend = [&](const Node& child) -> const Node* {
    // On the last segment, a node without handlers does not match. With only "/a/b" registered,
    // "/a" therefore gives 404, not 405.
    if (last) return child.methods.empty() ? nullptr : &child;
    return find(child, after, values);
  };
  // If the literal branch leads nowhere, the parameter branch is tried. With "/a/x" and "/{id}/y"
  // registered, the path "/a/y" fails under "a" and then matches with id = "a".
  if (const Node* child = node.literal_child(segment)) {
    if (const Node* found = descend(*child)) return found;
  }
  if (node.param && !segment.empty()) {
    values.push_back(segment);
    if (const Node* found = descend(*node.param)) return found;
    // Popping the value keeps values aligned with the parameters of the branch that is finally
    // taken.
    values.pop_back();
  }
  return nullptr;
}

// Lifts an already-built response into the Awaitable type that handlers return, so every dispatch
// branch has one return type.
app::Awaitable<HttpResponse> ready(HttpResponse response) { co_return response; }

HttpResponse method_not_allowed(const Node& node) {
  std::string allow;
  for (const auto& [method, handler] : node.methods) {
    if (!allow.empty()) allow += ',';
    allow += method;
    // HEAD is listed right after GET unless HEAD has its own handler, so GET then POST gives
    // "GET,HEAD,POST".
    if (method == "GET" && !node.handler_for("HEAD")) allow += ",HEAD";
  }
  HttpResponse res = HttpResponse::empty(405);
  res.headers.set("allow", std::move(allow));
  return res;
}

bool under_prefix(std::string_view path, std::string_view prefix) {
  if (!path.starts_with(prefix)) return false;
  // The prefix must end at a segment boundary: "/admin" covers "/admin" and "/admin/x" but not
  // "/administrator".
  return path.size() == prefix.size() || path[prefix.size()] == '/';
}

app::Awaitable<HttpResponse> dispatch(const Table& table, HttpRequest req) {
  std::vector<std::string_view> values;
  std::string_view path = req.path();
  const Node* node = nullptr;
  // A path without a leading '/' matches no route and goes straight to the fallbacks.
  if (path.starts_with('/')) node = find(table.root, path.substr(1), values);
  if (node) {
    const Handler* handler = node->handler_for(req.method());
    if (!handler && req.method() == "HEAD") handler = node->handler_for("GET");
    if (!handler) return ready(method_not_allowed(*node));
    if (!values.empty()) {
      std::vector<std::pair<std::string, std::string>> params;
      params.reserve(values.size());
      for (std::size_t i = 0; i < values.size(); ++i) {
        // The values are views into the request's path, so they are decoded into owned strings
        // here, before req is moved. In path parameters '+' stays a '+'.
        params.emplace_back(node->param_names[i], percent_decode(values[i], false));
      }
      req.set_path_params(std::move(params));
    }
    // Handlers and layers can read the matched template, such as "/users/{id}", instead of the raw
    // path.
    req.extensions().insert(MatchedPath{node->route_template});
    return (*handler)(std::move(req));
  }
  for (const auto& nested : table.nested) {
    if (under_prefix(req.path(), nested.prefix)) return nested.handler(std::move(req));
  }
  if (table.fallback) return table.fallback(std::move(req));
  return ready(HttpResponse::empty(404));
}

}  // namespace
}  // namespace router_local

struct Router::Parts {
  std::vector<router_local::RouteEntry> routes;
  std::vector<router_local::NestedFallback> nested;
  Handler fallback;
};

Router::Router() : parts_(std::make_unique<Parts>()) {}
Router::~Router() = default;
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;

Router& Router::route(std::string_view method, std::string_view path_template, Handler handler) {
  parts_->routes.push_back({std::string(method), std::string(path_template), std::move(handler)});
  return *this;
}

Router& Router::merge(Router other) {
  for (auto& r : other.parts_->routes) parts_->routes.push_back(std::move(r));
  for (auto& n : other.parts_->nested) parts_->nested.push_back(std::move(n));
  if (other.parts_->fallback) {
    if (parts_->fallback) throw std::logic_error("two router-wide fallbacks");
    parts_->fallback = std::move(other.parts_->fallback);
  }
  return *this;
}

Router& Router::route_layer(const Layer& layer) {
  // Wraps only the entries collected so far; routes added or merged afterwards stay unwrapped.
  for (auto& r : parts_->routes) r.handler = layer(std::move(r.handler));
  return *this;
}

Router& Router::fallback(Handler handler) {
  if (parts_->fallback) throw std::logic_error("two router-wide fallbacks");
  parts_->fallback = std::move(handler);
  return *this;
}

Router& Router::nest_fallback(std::string prefix, Handler handler) {
  parts_->nested.push_back({std::move(prefix), std::move(handler)});
  return *this;
}

std::vector<Router::RouteKey> Router::registered_routes() const {
  std::vector<RouteKey> keys;
  keys.reserve(parts_->routes.size());
  for (const auto& r : parts_->routes) keys.push_back({r.method, r.route_template});
  return keys;
}

Handler Router::into_handler() && {
  auto table = std::make_shared<router_local::Table>();
  for (auto& r : parts_->routes) router_local::insert(table->root, std::move(r));
  table->nested = std::move(parts_->nested);
  // The sort is stable, so among prefixes of equal length the first registered one is tried first.
  std::stable_sort(
      table->nested.begin(), table->nested.end(),
      [](const router_local::NestedFallback& a, const router_local::NestedFallback& b) {
        return a.prefix.size() > b.prefix.size();
      });
  table->fallback = std::move(parts_->fallback);
  // The table is captured through a const shared pointer, so every copy of the handler uses the
  // same read-only trie.
  return [table = std::shared_ptr<const router_local::Table>(std::move(table))](HttpRequest req) {
    return router_local::dispatch(*table, std::move(req));
  };
}

}  // namespace kestro::api
