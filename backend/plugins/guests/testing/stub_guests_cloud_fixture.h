/*
 * Answers guest requests from a small in-memory store kept behind one lock. Both front ends, the
 * in-process gateway and the HTTP server, reduce a request to method, raw path, query and body and
 * pass it to Handle, which records it, then applies the outage switch, then a scripted answer, and
 * last the built-in behaviour. Profile writes, whether from a test or an applied intent, go
 * through PutLocked, so a profile and its change-feed entry appear together. The front ends share
 * the store by shared_ptr, so a test can change it while a client is running.
 */
#pragma once
// A stand-in for the cloud's guests service in tests: the storage policy, the change feed, intent
// delivery, single profiles, search and visits, with state the test sets and answers it can script per
// call. It answers in-process through a cloud gateway (stubGateway, with the real gateway's outage
// rule: 429 and 5xx are "cloud unavailable") or over HTTP on 127.0.0.1 (httpStubGuestsCloud) for the
// running back-end. Include only in test and bench files.

#include <httplib.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "backend/plugins/edgeplugin/plugin.h"
#include "common/platform/json/codec.h"

namespace norva::guests::stub_cloud_test {

using Json = json::Json;

struct Answer {
  int status = 200;
  std::string body = "{}";
};

// One request as the stub saw it.
struct Call {
  std::string method;
  std::string path;  // as sent, escapes kept
  // One value per key: both front ends keep the first of a repeated parameter.
  std::map<std::string, std::string> query;
  std::string body;
};

inline std::string PercentDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // The second digit must lie inside the string: for "%41", 0 + 2 < 3 holds and gives "A"; for
    // "%4", 0 + 2 < 2 fails and the '%' is copied as it is.
    if (s[i] == '%' && i + 2 < s.size()) {
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

class StubGuestsCloud {
 public:
  static constexpr std::string_view kPrefix = "/api/v1/edge/guests";

  // Routes for scripting: "policy", "changes", "intents", "search", "get", "visits".
  void Script(const std::string& route, Answer answer) {
    std::lock_guard lock(mu_);
    // Each answer is used once, oldest first; when the route's queue is empty, the built-in
    // behaviour is back.
    scripted_[route].push_back(std::move(answer));
  }
  // Every call answers 503 while down.
  void SetDown(bool down) {
    std::lock_guard lock(mu_);
    down_ = down;
  }
  void SetPolicy(bool local_storage_enabled, std::int64_t revision) {
    std::lock_guard lock(mu_);
    local_ = local_storage_enabled;
    policy_revision_ = revision;
  }
  // Adds or replaces a profile (a JSON object with "id") and appends it to the change feed.
  void PutProfile(Json profile) {
    std::lock_guard lock(mu_);
    PutLocked(std::move(profile));
  }
  // A profile of the form the tests use most: id, revision, name, one phone.
  static Json Profile(const std::string& id, std::int64_t revision, const std::string& name, const std::string& phone) {
    Json contacts = Json::array();
    // An empty phone gives a profile without contacts. A given one is verified, unlike contacts
    // that arrive by intent.
    if (!phone.empty()) contacts.push_back({{"kind", "phone"}, {"value", phone}, {"verified", true}});
    return Json{{"id", id},           {"revision", revision},        {"display_name", name},
                {"tombstoned_at", nullptr}, {"contacts", contacts}, {"addresses", Json::array()}};
  }
  std::optional<Json> Stored(const std::string& id) const {
    std::lock_guard lock(mu_);
    auto it = profiles_.find(id);
    if (it == profiles_.end()) return std::nullopt;
    return it->second;
  }
  std::vector<Call> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<Call> CallsTo(const std::string& route) const {
    std::lock_guard lock(mu_);
    std::vector<Call> out;
    for (const Call& c : calls_) {
      if (RouteOf(c.method, c.path) == route) out.push_back(c);
    }
    return out;
  }

  // Gives the route name used for both scripting and dispatch. The order matters: the fixed names
  // and "/visits" are tested before the last line, which takes any other GET as a single profile.
  // The path must come without its query string, as the names are compared whole.
  static std::string RouteOf(const std::string& method, const std::string& path) {
    if (path.rfind(kPrefix, 0) != 0) return "";
    const std::string rest = path.substr(kPrefix.size());
    if (rest.empty() || rest == "/") return method == "GET" ? "search" : "";
    if (rest == "/storage-policy") return "policy";
    if (rest == "/changes") return "changes";
    if (rest == "/intents") return method == "POST" ? "intents" : "";
    // "/visits" has 7 characters, so only a longer rest can hold an id: "/g1/visits" is "visits",
    // while a GET of "/visits" alone asks for the profile "visits".
    if (rest.size() > 7 && rest.ends_with("/visits")) return "visits";
    return method == "GET" ? "get" : "";
  }

  Answer Handle(const std::string& method, const std::string& path, const std::map<std::string, std::string>& query,
                const std::string& body) {
    std::lock_guard lock(mu_);
    // Recorded before the outage check, so a test also sees the calls made while the stub is down.
    calls_.push_back({method, path, query, body});
    // Checked before the scripts, so queued answers are not used up during an outage.
    if (down_) return {503, R"({"error":{"code":"UNAVAILABLE"}})"};
    const std::string route = RouteOf(method, path);
    // A scripted answer replaces the whole built-in step: a scripted "intents" call changes no
    // profile and adds nothing to the feed.
    if (auto it = scripted_.find(route); it != scripted_.end() && !it->second.empty()) {
      Answer a = it->second.front();
      it->second.pop_front();
      return a;
    }
    if (route == "policy") {
      return Ok(Json{{"local_storage_enabled", local_},
                     {"mode", local_ ? "edge_replica" : "cloud_only"},
                     {"revision", policy_revision_}});
    }
    if (route == "changes") return Changes(Int(query, "after"), Int(query, "limit"));
    if (route == "intents") return Intent(body);
    if (route == "search") return Search(Value(query, "query"), Value(query, "after"), Int(query, "limit"));
    if (route == "get" || route == "visits") {
      // "/api/v1/edge/guests/g%201/visits" becomes "g%201/visits", then "g%201", then "g 1".
      // Decoding comes last, so an escaped slash inside an id is not taken for a path separator.
      std::string id = path.substr(kPrefix.size() + 1);
      if (route == "visits") id = id.substr(0, id.size() - 7);
      id = PercentDecode(id);
      auto it = profiles_.find(id);
      if (it == profiles_.end()) return {404, R"({"error":{"code":"NOT_FOUND"}})"};
      if (route == "get") return Ok(it->second);
      return Ok(Json{{"items", Json::array({{{"visit_id", "visit-1"},
                                             {"restaurant_id", "rest-1"},
                                             {"last_at", "2026-03-01T12:00:00Z"},
                                             {"check_count", 3}}})}});
    }
    return {404, R"({"error":{"code":"NOT_FOUND"}})"};
  }

 private:
  static Answer Ok(const Json& j) { return {200, json::Dump(j)}; }
  static std::string Value(const std::map<std::string, std::string>& q, const std::string& key) {
    auto it = q.find(key);
    return it == q.end() ? std::string() : it->second;
  }
  // A missing or empty parameter reads as 0. For "after" that is the start of the feed, as
  // sequences begin at 1; for "limit" it gives an empty page.
  static std::int64_t Int(const std::map<std::string, std::string>& q, const std::string& key) {
    const std::string v = Value(q, key);
    return v.empty() ? 0 : std::stoll(v);
  }
  // The caller must hold mu_, which is not recursive, so it cannot be locked again here. The id is
  // copied out before the profile is moved, because the feed entry still needs it.
  void PutLocked(Json profile) {
    const std::string id = profile["id"].get<std::string>();
    profiles_[id] = std::move(profile);
    feed_.emplace_back(++sequence_, id);
  }
  // Sends the entries after the cursor, up to limit, and the last sequence sent as the next
  // cursor. With sequences 1, 2, 3, after 1 and limit 1, it sends 2 and next_cursor 2; with
  // nothing left, the cursor comes back unchanged.
  Answer Changes(std::int64_t after, std::int64_t limit) {
    Json items = Json::array();
    std::int64_t next = after;
    for (const auto& [seq, id] : feed_) {
      if (seq <= after) continue;
      if (static_cast<std::int64_t>(items.size()) >= limit) break;
      // The feed holds only ids, so an entry shows the profile as it is now: after two writes to
      // one id, both entries carry the second version.
      items.push_back({{"sequence", seq}, {"profile", profiles_[id]}});
      next = seq;
    }
    return Ok(Json{{"items", items}, {"next_cursor", next}, {"policy_revision", policy_revision_}});
  }
  Answer Intent(const std::string& body) {
    Json in = Json::parse(body, nullptr, false);
    intents_.push_back(in);
    // A refusal is still HTTP 200; the caller has to read "status" and "error_code" in the body.
    auto rejected = [&](const std::string& code) {
      return Ok(Json{{"status", "rejected"}, {"error_code", code}, {"profile_id", in.value("profile_id", "")},
                     {"profile_revision", nullptr}});
    };
    const std::string kind = in.value("kind", "");
    const std::string id = in.value("profile_id", "");
    Json profile;
    if (kind == "create_profile") {
      Json contacts = Json::array();
      for (const Json& c : in.value("contacts", Json::array())) {
        // Rebuilt from kind and value, so a "verified" sent with the intent is dropped.
        contacts.push_back({{"kind", c["kind"]}, {"value", c["value"]}, {"verified", false}});
      }
      profile = Json{{"id", id},
                     {"revision", 1},
                     {"display_name", in.contains("display_name") ? in["display_name"] : Json()},
                     {"tombstoned_at", nullptr},
                     {"contacts", contacts},
                     {"addresses", in.value("addresses", Json::array())}};
    } else {
      auto it = profiles_.find(id);
      if (it == profiles_.end()) return rejected("NOT_FOUND");
      profile = it->second;
      // The sender must name the revision it edited. With 3 stored, expected_revision 3 is applied
      // and gives 4, while 2 is refused; a missing field counts as 0.
      if (profile["revision"].get<std::int64_t>() != in.value("expected_revision", std::int64_t{0})) {
        return rejected("VERSION_CONFLICT");
      }
      if (kind == "update_display_name") {
        profile["display_name"] = in.contains("display_name") ? in["display_name"] : Json();
      } else if (kind == "add_contact") {
        profile["contacts"].push_back({{"kind", in["contact"]["kind"]}, {"value", in["contact"]["value"]},
                                       {"verified", false}});
      } else if (kind == "add_address") {
        profile["addresses"].push_back(in["address"]);
      }
      profile["revision"] = profile["revision"].get<std::int64_t>() + 1;
    }
    const std::int64_t revision = profile["revision"].get<std::int64_t>();
    PutLocked(profile);
    return Ok(Json{{"status", "applied"}, {"error_code", ""}, {"profile_id", id}, {"profile_revision", revision}});
  }
  // The map walks the ids in order, which lets the last id sent serve as the next page's "after".
  // The query is a case-sensitive substring of the display name; contacts are not searched.
  Answer Search(const std::string& query, const std::string& after, std::int64_t limit) {
    Json items = Json::array();
    std::string last;
    for (const auto& [id, p] : profiles_) {
      if (!after.empty() && id <= after) continue;
      if (!p["tombstoned_at"].is_null()) continue;
      const std::string name = p["display_name"].is_string() ? p["display_name"].get<std::string>() : "";
      if (!query.empty() && name.find(query) == std::string::npos) continue;
      if (static_cast<std::int64_t>(items.size()) >= limit) break;
      items.push_back(p);
      last = id;
    }
    Json page{{"items", items}};
    // A full page names a next_after even if nothing follows: with ids a, b and limit 2 it is b,
    // and the next page is empty without one.
    if (static_cast<std::int64_t>(items.size()) == limit) page["next_after"] = last;
    return Ok(page);
  }

  // Guards the fields below; mutable so that the const readers can lock it.
  mutable std::mutex mu_;
  bool down_ = false;
  bool local_ = true;
  std::int64_t policy_revision_ = 1;
  std::int64_t sequence_ = 0;
  std::map<std::string, Json> profiles_;
  std::vector<std::pair<std::int64_t, std::string>> feed_;
  std::vector<Json> intents_;
  std::map<std::string, std::deque<Answer>> scripted_;
  std::vector<Call> calls_;
};

// The stub behind a plugin's cloud gateway, in process.
class StubGateway final : public edgeplugin::CloudGateway {
 public:
  explicit StubGateway(std::shared_ptr<StubGuestsCloud> cloud) : cloud_(std::move(cloud)) {}
  Status Do(const Context&, const edgeplugin::CloudRequest& request, edgeplugin::CloudResponse& response) override {
    std::map<std::string, std::string> query;
    for (const auto& [k, v] : request.Query) {
      if (!v.empty()) query[k] = v.front();
    }
    // Fails before the stub is asked, so no call is recorded and the response stays untouched.
    if (unreachable) return Fail(Wrap(edgeplugin::kErrCloudUnavailable, "connection refused"));
    const Answer a = cloud_->Handle(request.Method.empty() ? "GET" : request.Method, request.Path, query, request.Body);
    response.Status = a.status;
    response.Body = a.body;
    // The response is filled in first, so a 503 gives both that status and the error "cloud HTTP
    // 503". A 404 is an ordinary answer and returns Ok.
    if (a.status == 429 || a.status >= 500) {
      return Fail(Wrap(edgeplugin::kErrCloudUnavailable, "cloud HTTP " + std::to_string(a.status)));
    }
    return Ok();
  }
  bool unreachable = false;

 private:
  std::shared_ptr<StubGuestsCloud> cloud_;
};

// The stub served over HTTP on a free port of 127.0.0.1.
class HttpStubGuestsCloud {
 public:
  explicit HttpStubGuestsCloud(std::shared_ptr<StubGuestsCloud> cloud) : cloud_(std::move(cloud)) {
    auto handle = [this](const httplib::Request& req, httplib::Response& res) {
      std::map<std::string, std::string> query;
      for (const auto& [k, v] : req.params) query.emplace(k, v);
      // Uses the target because httplib has already decoded the path, and the stub decodes ids
      // itself.
      const Answer a = cloud_->Handle(req.method, RawPath(req.target), query, req.body);
      res.status = a.status;
      res.set_content(a.body, "application/json");
    };
    const char* pattern = R"(/api/v1/edge/guests.*)";
    server_.Get(pattern, handle);
    server_.Post(pattern, handle);
    // Binding happens on this thread, so port_ is known before URL() can be called; only the
    // listening loop moves to the other thread.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~HttpStubGuestsCloud() {
    // stop() makes the listening loop return; without it the join would not end. The join must
    // come before the members go, as the handlers use them.
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  static std::string RawPath(const std::string& target) { return target.substr(0, target.find('?')); }
  std::shared_ptr<StubGuestsCloud> cloud_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace norva::guests::stub_cloud_test
