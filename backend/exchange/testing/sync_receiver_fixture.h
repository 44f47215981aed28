#pragma once
// A stand-in for the cloud's sync receiver and its plugin API in tests, mounted on the fake cloud of
// the provisioning tests (backend/terminal/testing/fake_cloud_fixture.h). It speaks the exchange wire format:
// single sends and exchanges on "/api/v1/sync/exchange", batches on "/api/v1/sync/exchange/batch";
// Exchanges() lists the exchanges but the delivery channel's (those with a command section), which
// DeliveryExchanges() lists;
// by default it accepts every event, confirms every package acknowledgement a request carries and
// answers in the nested form of the protocol the request names. Switches make it answer a fixed
// status (503, 426, ...), slowly, with an oversized body, or drop the connection in the middle of the
// answer; a scripted answer replaces the next one exactly, a fixed one every exchange answer until it
// is cleared. Plugin calls under "/api/v1/edge/" are
// recorded and answered with a set status and body.
//
// Version 3 answers carry the delivery section: the node's assignment hint when one is set, the
// commands queued for the next request that advertises capabilities, acknowledgements of every
// result and projection the request reported (their hashes recomputed with the test tree's canonical
// writer, so a disagreement with the edge shows as a refused acknowledgement), a fence directive when
// one is set (a fence receipt is answered "confirmed" for its node and generation), the diagnostics
// queued for the next request that asks for them, and scripted faults: a stray result or projection
// acknowledgement, a missing hint, lost receipt answers. Standing commands head every answer to a
// request that advertises capabilities, as a cloud does with a command it has no result for yet. Include only in test files (it brings in
// cpp-httplib, the JSON library and OpenSSL).

#include <httplib.h>

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "backend/exchange/testing/delivery_documents_fixture.h"

namespace norva::exchange::sync_receiver_test {

using Json = nlohmann::json;
using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

// One answer exactly as it is to be written.
struct ScriptedAnswer {
  int Status = 200;
  std::string Body;
  HeaderPairs Headers;
};

// What arrived.
struct Received {
  std::string Target;  // path and query as sent
  std::string Method;
  std::string Body;
  std::map<std::string, std::string> Headers;  // the first value of each name, names as sent
  int HeaderCount(const std::string& name) const { return static_cast<int>(counts.count(name) ? counts.at(name) : 0); }
  std::map<std::string, int> counts;
};

// One event the cloud accepted, in the order of acceptance.
struct AcceptedEvent {
  std::string ClientItemID;  // the outbox row id (empty for single sends)
  std::string EventID;
  std::string ProducerID;
  std::int64_t ProducerSequence = 0;
};

class SyncReceiver {
 public:
  // The acknowledgement item of one event: by default accepted with its event id.
  using Verdict = std::function<Json(const std::string& client_item_id, const Json& payload)>;

  void Mount(httplib::Server& server) {
    server.Post("/api/v1/sync/exchange", [this](const httplib::Request& req, httplib::Response& res) {
      serve(req, res, [&] {
        auto body = Json::parse(req.body, nullptr, false);
        if (body.is_object() && body.contains("protocol_version")) return exchange(req, body);
        return single(body);
      });
    });
    server.Post("/api/v1/sync/exchange/batch", [this](const httplib::Request& req, httplib::Response& res) {
      serve(req, res, [&] { return batch(Json::parse(req.body, nullptr, false)); });
    });
    auto plugin = [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      plugin_calls_.push_back(record(req));
      res.status = plugin_status_;
      res.body = plugin_body_;
      res.set_header("Content-Type", "application/json");
    };
    const char* pattern = R"(/api/v1/edge/.*)";
    server.Get(pattern, plugin);
    server.Post(pattern, plugin);
    server.Put(pattern, plugin);
    server.Delete(pattern, plugin);
    server.Patch(pattern, plugin);
  }

  // ---- Switches ----

  // Every sync call answers this status with a short body (0: normal answers again).
  void AnswerStatus(int status) { set(status_, status); }
  // Every sync answer waits this long first.
  void Slow(std::chrono::milliseconds delay) { set(delay_, delay); }
  // Exchange answers are padded with trailing blanks to this many bytes (0: off).
  void Oversized(std::size_t bytes) { set(oversized_, bytes); }
  // Every sync call gets its status line and headers, then the connection closes mid-body.
  void DropConnections(bool drop) { set(drop_, drop); }
  // The next exchange is answered exactly so (queued; each is used once).
  void ScriptNext(ScriptedAnswer answer) {
    std::lock_guard lock(mu_);
    scripted_.push_back(std::move(answer));
  }
  // Headers added to every exchange answer.
  // Every exchange is answered exactly so (after the scripted ones) until this is called without one.
  void AnswerExchangesWith(std::optional<ScriptedAnswer> answer) { set(fixed_, std::move(answer)); }
  void AddExchangeHeaders(HeaderPairs headers) { set(extra_headers_, std::move(headers)); }
  void SetVerdict(Verdict verdict) { set(verdict_, std::move(verdict)); }
  // The next exchange answer carries these packages (queued, one list per answer).
  void QueuePackages(Json packages) {
    std::lock_guard lock(mu_);
    packages_.push_back(std::move(packages));
  }
  // Whether the answers confirm the package acknowledgements their request carried (default yes).
  void ConfirmACKs(bool confirm) { set(confirm_acks_, confirm); }
  void SetCloudAppVersion(std::string version) { set(cloud_app_version_, std::move(version)); }
  void SetTerminalIdentity(Json identity) { set(terminal_identity_, std::move(identity)); }
  void SetPluginAnswer(int status, std::string body) {
    std::lock_guard lock(mu_);
    plugin_status_ = status;
    plugin_body_ = std::move(body);
  }

  // ---- The delivery section ----

  // The hint of every version 3 answer; none leaves node.delivery_assignment out.
  void SetDeliveryAssignment(std::optional<Json> hint) { set(delivery_hint_, std::move(hint)); }
  // Offered with the next answer to a request that advertises capabilities (queued, one list each).
  void OfferCommands(std::vector<std::string> envelopes) {
    std::lock_guard lock(mu_);
    offers_.push_back(std::move(envelopes));
  }
  // Offered at the head of every answer to a request that advertises capabilities, before the queued
  // list of that answer; an empty list clears them.
  void OfferWithEveryAnswer(std::vector<std::string> envelopes) { set(standing_, std::move(envelopes)); }
  // The directive of every answer to a request that is not a fence receipt; none clears it.
  void SetFence(std::optional<Json> fence) { set(fence_, std::move(fence)); }
  // The next n answers to fence receipts are 503s.
  void LoseReceiptAnswers(int n) { set(lost_receipts_, n); }
  // Whether answers acknowledge what their request reported (default yes).
  void AcknowledgeDelivery(bool ack) { set(ack_delivery_, ack); }
  // A result acknowledgement added to the next answer, whatever the request reported.
  void AddStrayResultACK(Json ack) { set(stray_ack_, std::optional<Json>(std::move(ack))); }
  // A projection acknowledgement added to the next answer, whatever the request reported.
  void AddStrayProjectionACK(Json ack) { set(stray_projection_ack_, std::optional<Json>(std::move(ack))); }
  // Sent with the next answer to a request that asks for diagnostics (queued, one list each).
  void QueueDiagnostics(std::vector<std::string> documents) {
    std::lock_guard lock(mu_);
    diagnostics_.push_back(std::move(documents));
  }
  // The offered lists not yet sent.
  std::size_t PendingOffers() const { return read(offers_).size(); }
  // Every result and projection document the delivery requests carried, in order.
  std::vector<Json> ReportedResults() const { return read(reported_results_); }
  std::vector<Json> ReportedProjections() const { return read(reported_projections_); }
  // The command sections of the version 3 requests, in order.
  std::vector<Json> DeliveryRequests() const { return read(delivery_requests_); }

  // ---- What arrived ----

  std::vector<Received> Exchanges() const { return read(exchanges_); }
  std::vector<Received> Batches() const { return read(batches_); }
  std::vector<Received> Singles() const { return read(singles_); }
  std::vector<Received> PluginCalls() const { return read(plugin_calls_); }
  std::vector<AcceptedEvent> Accepted() const { return read(accepted_); }
  int SyncCalls() const { return read(sync_calls_); }
  // The delivery channel's exchanges as they arrived.
  std::vector<Received> DeliveryExchanges() const { return read(delivery_exchanges_); }
  // Waits until at least n events were accepted (bounded); true when they were.
  bool WaitForAccepted(std::size_t n, std::chrono::milliseconds bound = std::chrono::seconds(20)) const {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < until) {
      if (read(accepted_).size() >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  bool WaitForExchanges(std::size_t n, std::chrono::milliseconds bound = std::chrono::seconds(20)) const {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < until) {
      if (read(exchanges_).size() >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

 private:
  template <class T, class V>
  void set(T& member, V value) {
    std::lock_guard lock(mu_);
    member = std::move(value);
  }
  template <class T>
  T read(const T& member) const {
    std::lock_guard lock(mu_);
    return member;
  }

  static Received record(const httplib::Request& req) {
    Received r{req.target, req.method, req.body, {}, {}};
    for (const auto& [name, value] : req.headers) {
      r.Headers.emplace(name, value);
      ++r.counts[name];
    }
    return r;
  }

  // Applies the switches around the normal answer that make() gives.
  void serve(const httplib::Request& req, httplib::Response& res, const std::function<ScriptedAnswer()>& make) {
    std::chrono::milliseconds delay{0};
    bool drop = false;
    int status = 0;
    {
      std::lock_guard lock(mu_);
      ++sync_calls_;
      delay = delay_;
      drop = drop_;
      status = status_;
      const bool is_exchange = req.path == "/api/v1/sync/exchange" && req.body.find("\"protocol_version\"") != std::string::npos;
      // The delivery channel's requests are recorded as DeliveryRequests() when answered.
      const bool is_delivery = is_exchange && req.body.find("\"command_exchange\"") != std::string::npos;
      if (req.path.ends_with("/batch")) {
        batches_.push_back(record(req));
      } else if (is_delivery) {
        delivery_exchanges_.push_back(record(req));
      } else if (is_exchange) {
        exchanges_.push_back(record(req));
      } else {
        singles_.push_back(record(req));
      }
    }
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    if (drop) {
      // A promised body that never comes: the client sees the connection close mid-answer.
      res.set_content_provider(
          1024, "application/json", [](size_t, size_t, httplib::DataSink&) { return false; });
      return;
    }
    ScriptedAnswer answer;
    if (status != 0) {
      answer = {status, "{\"error\":\"unavailable\"}", {}};
    } else {
      answer = make();
    }
    res.status = answer.Status;
    for (const auto& [name, value] : answer.Headers) res.set_header(name, value);
    res.set_content(answer.Body, "application/json");
  }

  ScriptedAnswer single(const Json& envelope) {
    std::lock_guard lock(mu_);
    const std::string event_id = envelope.is_object() ? envelope.value("event_id", "") : "";
    accept("", envelope);
    return {200, Json{{"status", "accepted"}, {"event_id", event_id}}.dump(), {}};
  }

  ScriptedAnswer batch(const Json& body) {
    std::lock_guard lock(mu_);
    Json items = Json::array();
    const Json list = body.is_object() ? body.value("items", Json::array()) : Json::array();
    for (std::size_t i = 0; i < list.size(); ++i) {
      Json item = verdict_ ? verdict_("", list[i]) : Accepted("", list[i]);
      item["index"] = i;
      if (item.value("status", "") == "accepted") accept("", list[i]);
      items.push_back(std::move(item));
    }
    return {200, Json{{"status", "ok"}, {"items", items}}.dump(), {}};
  }

  ScriptedAnswer exchange(const httplib::Request&, const Json& request) {
    std::lock_guard lock(mu_);
    if (!scripted_.empty()) {
      ScriptedAnswer answer = std::move(scripted_.front());
      scripted_.pop_front();
      return answer;
    }
    if (fixed_) return *fixed_;
    const std::string protocol = request.value("protocol_version", "");
    Json items = Json::array();
    for (const Json& event : request.value("edge_events", Json::array())) {
      const std::string id = event.value("client_item_id", "");
      const Json payload = event.value("payload", Json::object());
      Json item = verdict_ ? verdict_(id, payload) : Accepted(id, payload);
      item["client_item_id"] = id;
      if (item.value("status", "") == "accepted") accept(id, payload);
      items.push_back(std::move(item));
    }
    Json confirmed = Json::array();
    if (confirm_acks_) {
      for (const Json& ack : request.value("package_acks", Json::array())) confirmed.push_back(ack.value("package_id", ""));
    }
    Json packages = Json::array();
    // Packages go down with the main exchange only: the delivery channel does not read them.
    if (!packages_.empty() && !request.contains("command_exchange")) {
      packages = std::move(packages_.front());
      packages_.pop_front();
    }
    Json node{{"status", "ok"}, {"cloud_app_version", cloud_app_version_}};
    if (!terminal_identity_.is_null()) node["terminal_identity"] = terminal_identity_;
    Json answer{{"protocol_version", protocol},
                {"status", "ok"},
                {"edge_to_cloud", {{"status", "ok"}, {"items", items}}},
                {"cloud_to_edge", {{"status", "ok"}, {"packages", packages}, {"confirmed_package_acks", confirmed}}},
                {"node", node}};
    if (protocol == "sync_exchange.v3") {
      const Json commands = request.value("command_exchange", Json::object());
      auto answer_v3 = delivery(commands);
      if (!answer_v3) return {503, "{\"error\":\"unavailable\"}", {}};
      answer["command_exchange"] = std::move(answer_v3->first);
      if (!answer_v3->second.is_null()) answer["node"]["delivery_assignment"] = std::move(answer_v3->second);
    }
    std::string text = answer.dump();
    if (oversized_ > text.size()) text.append(oversized_ - text.size(), ' ');
    return {200, std::move(text), extra_headers_};
  }

  // The command section and the hint of one version 3 answer (with mu_ held); none for a lost answer.
  std::optional<std::pair<Json, Json>> delivery(const Json& commands) {
    namespace docs = delivery_documents;
    delivery_requests_.push_back(commands);
    const Json capabilities = commands.value("capabilities", Json::object());
    const bool receipt = commands.contains("fence_receipt") && commands["fence_receipt"].is_object();
    if (receipt && lost_receipts_ > 0) {
      --lost_receipts_;
      return std::nullopt;
    }
    Json section{{"commands", Json::array()},
                 {"result_acks", Json::array()},
                 {"next_poll_after_ms", 1000},
                 {"delivery_projection_acks", Json::array()}};
    const std::string committed_at = "2026-12-16T10:00:05Z";
    for (const Json& r : commands.value("results", Json::array())) {
      reported_results_.push_back(r);
      if (!ack_delivery_) continue;
      section["result_acks"].push_back({{"command_id", r.value("command_id", "")},
                                        {"result_revision", r.value("result_revision", std::int64_t{0})},
                                        {"result_hash", docs::CanonicalHash(docs::Doc::parse(r.dump()), "result_hash")},
                                        {"committed_at", committed_at}});
    }
    for (const Json& p : commands.value("delivery_projections", Json::array())) {
      reported_projections_.push_back(p);
      if (!ack_delivery_) continue;
      section["delivery_projection_acks"].push_back(
          {{"projection_id", p.value("projection_id", "")},
           {"edge_revision", p.value("edge_revision", std::int64_t{0})},
           {"projection_hash", docs::CanonicalHash(docs::Doc::parse(p.dump()), "projection_hash")},
           {"committed_at", committed_at}});
    }
    if (stray_ack_) {
      section["result_acks"].push_back(*stray_ack_);
      stray_ack_.reset();
    }
    if (stray_projection_ack_) {
      section["delivery_projection_acks"].push_back(*stray_projection_ack_);
      stray_projection_ack_.reset();
    }
    if (!capabilities.value("command_capabilities", Json::array()).empty()) {
      for (const std::string& c : standing_) section["commands"].push_back(Json::parse(c));
      if (!offers_.empty()) {
        for (const std::string& c : offers_.front()) section["commands"].push_back(Json::parse(c));
        offers_.pop_front();
      }
    }
    if (receipt) {
      Json fence = commands["fence_receipt"];
      fence["state"] = "confirmed";
      section["fence"] = std::move(fence);
    } else if (fence_ && capabilities.value("assignment_generation", std::int64_t{0}) > 0) {
      section["fence"] = *fence_;
    }
    if (capabilities.value("sync_diagnostics_version", 0) == 1) {
      section["sync_diagnostics"] = Json::array();
      if (!diagnostics_.empty()) {
        for (const std::string& d : diagnostics_.front()) section["sync_diagnostics"].push_back(Json::parse(d));
        diagnostics_.pop_front();
      }
    }
    return std::make_pair(std::move(section), delivery_hint_.value_or(Json()));
  }

  static Json Accepted(const std::string&, const Json& payload) {
    return Json{{"status", "accepted"},
                {"ack", {{"status", "accepted"}, {"event_id", payload.is_object() ? payload.value("event_id", "") : ""}}}};
  }

  // With mu_ held.
  void accept(const std::string& client_item_id, const Json& payload) {
    if (!payload.is_object()) return;
    accepted_.push_back(AcceptedEvent{client_item_id, payload.value("event_id", ""), payload.value("producer_id", ""),
                                      payload.value("producer_sequence", std::int64_t{0})});
  }

  mutable std::mutex mu_;
  int status_ = 0;
  std::chrono::milliseconds delay_{0};
  std::size_t oversized_ = 0;
  bool drop_ = false;
  bool confirm_acks_ = true;
  std::deque<ScriptedAnswer> scripted_;
  std::optional<ScriptedAnswer> fixed_;
  std::deque<Json> packages_;
  HeaderPairs extra_headers_;
  Verdict verdict_;
  std::string cloud_app_version_ = "cloud-1.0.0";
  Json terminal_identity_;
  int plugin_status_ = 200;
  std::string plugin_body_ = "{}";
  int sync_calls_ = 0;

  std::vector<Received> exchanges_, batches_, singles_, plugin_calls_, delivery_exchanges_;
  std::vector<AcceptedEvent> accepted_;
  std::optional<Json> delivery_hint_;
  std::deque<std::vector<std::string>> offers_;
  std::vector<std::string> standing_;
  std::optional<Json> fence_;
  int lost_receipts_ = 0;
  bool ack_delivery_ = true;
  std::optional<Json> stray_ack_, stray_projection_ack_;
  std::deque<std::vector<std::string>> diagnostics_;
  std::vector<Json> reported_results_, reported_projections_, delivery_requests_;
};

}  // namespace norva::exchange::sync_receiver_test
