#pragma once
// Delivery documents for tests and for the stub cloud: command envelopes, results and projections,
// with their hashes taken by this file's own canonical writer. The writer is deliberately separate
// from the back-end's encoder (it walks a parsed tree and finds the shortest digits by trial), so a
// disagreement between the two shows as a refused document. Header-only; link nlohmann_json and
// OpenSSL::Crypto.

#include <openssl/evp.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace norva::exchange::delivery_documents {

using Doc = nlohmann::ordered_json;

inline std::string Sha256Hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &n, EVP_sha256(), nullptr);
  std::string out;
  char buf[3];
  for (unsigned int i = 0; i < n; ++i) {
    std::snprintf(buf, sizeof buf, "%02x", digest[i]);
    out += buf;
  }
  return out;
}

// The shortest decimal text that reads back as the double: plain from 1e-6 up to below 1e21,
// e-notation otherwise.
inline std::string CanonicalNumber(double d) {
  if (d == 0) return std::signbit(d) ? "-0" : "0";
  char buf[64];
  int precision = 1;
  for (; precision <= 17; ++precision) {
    std::snprintf(buf, sizeof buf, "%.*e", precision - 1, d);
    if (std::strtod(buf, nullptr) == d) break;
  }
  std::string text(buf);
  std::string sign;
  if (text[0] == '-') {
    sign = "-";
    text.erase(0, 1);
  }
  const std::size_t e = text.find('e');
  std::string digits = text.substr(0, 1) + (e > 2 ? text.substr(2, e - 2) : "");
  const int exponent = std::atoi(text.c_str() + e + 1);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  const int n = static_cast<int>(digits.size());
  const double magnitude = std::fabs(d);
  if (magnitude >= 1e-6 && magnitude < 1e21) {
    if (exponent >= n - 1) return sign + digits + std::string(exponent - n + 1, '0');
    if (exponent >= 0) return sign + digits.substr(0, exponent + 1) + "." + digits.substr(exponent + 1);
    return sign + "0." + std::string(-exponent - 1, '0') + digits;
  }
  std::string out = sign + digits.substr(0, 1);
  if (n > 1) out += "." + digits.substr(1);
  return out + "e" + (exponent < 0 ? "-" : "+") + std::to_string(std::abs(exponent));
}

inline std::string CanonicalString(const std::string& s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    char buf[8];
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\b') {
      out += "\\b";
    } else if (c == '\f') {
      out += "\\f";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == '<' || c == '>' || c == '&') {
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += static_cast<char>(c);  // the documents built here hold valid UTF-8
    }
  }
  return out + "\"";
}

// The canonical text of a parsed value (nlohmann::json keeps object members sorted by key bytes).
inline std::string CanonicalText(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::object: {
      std::string out = "{";
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ",";
        first = false;
        out += CanonicalString(it.key()) + ":" + CanonicalText(it.value());
      }
      return out + "}";
    }
    case nlohmann::json::value_t::array: {
      std::string out = "[";
      for (std::size_t i = 0; i < v.size(); ++i) {
        if (i > 0) out += ",";
        out += CanonicalText(v[i]);
      }
      return out + "]";
    }
    case nlohmann::json::value_t::string: return CanonicalString(v.get<std::string>());
    case nlohmann::json::value_t::boolean: return v.get<bool>() ? "true" : "false";
    case nlohmann::json::value_t::null: return "null";
    default: return CanonicalNumber(v.get<double>());
  }
}

// The hash of a document with its own hash member left out (none when hash_member is empty).
inline std::string CanonicalHash(const Doc& doc, const std::string& hash_member) {
  nlohmann::json plain = nlohmann::json::parse(doc.dump());
  if (!hash_member.empty()) plain.erase(hash_member);
  return Sha256Hex(CanonicalText(plain));
}

// The compact text, members in the document's order.
inline std::string Text(const Doc& doc) { return doc.dump(); }

// The document with its hash member set (kept in place when it exists).
inline Doc Sealed(Doc doc, const std::string& hash_member) {
  doc[hash_member] = CanonicalHash(doc, hash_member);
  return doc;
}

// A deterministic UUIDv7 text for the number: 0190f0KK-0000-7000-8000-<12 hex digits>, KK the kind's
// character in hexadecimal, so that ids of different kinds never collide ('c' gives 0190f063-...).
inline std::string Id(char kind, std::uint64_t n) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "0190f0%02x-0000-7000-8000-%012llx", static_cast<unsigned>(static_cast<unsigned char>(kind)),
                static_cast<unsigned long long>(n));
  return buf;
}

struct Assignment {
  std::string RestaurantID;
  std::string NodeID;
  std::int64_t Generation = 1;
};

inline std::string Hex64(char c) { return std::string(64, c); }

// A schema-1 "delivery.create" envelope; other types and schemas are made by editing it.
inline Doc CreateEnvelope(const Assignment& a, const std::string& command_id, const std::string& delivery_order_id,
                          const std::string& integration_id = Id('i', 1)) {
  Doc e;
  e["command_id"] = command_id;
  e["command_type"] = "delivery.create";
  e["schema_version"] = 1;
  e["tenant_id"] = "tenant-1";
  e["server_id"] = "server-1";
  e["integration_id"] = integration_id;
  e["delivery_order_id"] = delivery_order_id;
  e["restaurant_id"] = a.RestaurantID;
  e["target_node_id"] = a.NodeID;
  e["assignment_generation"] = a.Generation;
  e["expected_version"] = 0;
  e["payload_hash"] = Hex64('a');
  e["issued_at"] = "2026-12-16T10:00:00Z";
  e["expires_at"] = "2026-12-16T11:00:00.5+01:00";
  e["actor"] = {{"type", "integration"}, {"integration_id", integration_id}};
  e["payload"] = Doc::parse(R"({"lines":[{"qty":1,"price":"2.50"}],"note":"<ring & wait>"})");
  return e;
}

// An external pricing snapshot for the integration.
inline Doc PricingSnapshot(const std::string& integration_id) {
  return Doc::parse(R"({"source_connection_id":")" + integration_id +
                    R"(","revision":1,"commission_basis_points":1500,"commission_calculation_basis":"after_discounts_after_tax","extraction_order":["tax","commission","discounts_surcharges","named_fees"]})");
}

// A result document, sealed.
inline Doc ResultDocument(const Assignment& a, const std::string& command_id, const std::string& delivery_order_id,
                          std::int64_t revision, const std::string& state = "succeeded",
                          const std::string& intake_status = "awaiting_operator") {
  Doc r;
  r["command_id"] = command_id;
  r["delivery_order_id"] = delivery_order_id;
  r["target_node_id"] = a.NodeID;
  r["assignment_generation"] = a.Generation;
  r["result_revision"] = revision;
  r["result_hash"] = "";
  r["state"] = state;
  r["intake_status"] = intake_status;
  r["status_version"] = 1;
  r["edge_order_id"] = nullptr;
  r["error"] = nullptr;
  r["committed_at"] = "2026-12-16T10:00:01.25Z";
  return Sealed(std::move(r), "result_hash");
}

// A projection document of a pending delivery order, sealed.
inline Doc ProjectionDocument(const Assignment& a, const std::string& projection_id,
                              const std::string& delivery_order_id, std::int64_t revision,
                              const std::optional<std::string>& cause_command_id) {
  Doc p;
  p["projection_id"] = projection_id;
  p["delivery_order_id"] = delivery_order_id;
  p["restaurant_id"] = a.RestaurantID;
  p["target_node_id"] = a.NodeID;
  p["assignment_generation"] = a.Generation;
  p["edge_revision"] = revision;
  p["cause_command_id"] = cause_command_id ? Doc(*cause_command_id) : Doc(nullptr);
  p["occurred_at"] = "2026-12-16T10:00:02Z";
  p["projection_hash"] = "";
  p["status"] = "pending_edge";
  p["accepted_at"] = nullptr;
  p["edge_order_id"] = nullptr;
  p["fulfillment_mode"] = "delivery";
  p["basket"] = Doc::parse(R"({"currency":"EUR","lines":[{"item":"soup","qty":2}]})");
  p["price"] = Doc::parse(
      R"({"currency":"EUR","lines":[{"total_minor":1000}],"discounts":[],"fees":[],"taxes":[],"subtotal_minor":1000,"discount_minor":0,"fee_minor":0,"tax_minor":0,"total_minor":1000})");
  p["recipient"] = Doc::parse(R"({"display_name":"Ann","phone":"+000"})");
  p["ready_at"] = nullptr;
  p["fulfillment_state"] = nullptr;
  p["financial_state"] = "unpaid";
  p["courier_state"] = "unknown";
  return Sealed(std::move(p), "projection_hash");
}

// The projection made accepted (with an edge order and times), sealed again.
inline Doc Accepted(Doc p, const std::string& edge_order_id) {
  p["status"] = "accepted";
  p["accepted_at"] = "2026-12-16T10:00:03Z";
  p["edge_order_id"] = edge_order_id;
  p["ready_at"] = "2026-12-16T10:30:00Z";
  p["fulfillment_state"] = "preparing";
  return Sealed(std::move(p), "projection_hash");
}

// A sync diagnostic of the delivery order, sealed: pending without facts when fact is 0, else synced
// with a fact and the stage "confirmed".
inline Doc DiagnosticDocument(const Assignment& a, const std::string& delivery_order_id, std::int64_t version,
                              std::int64_t fact, std::int64_t event, const std::string& integration_id = Id('i', 1)) {
  Doc d;
  d["tenant_id"] = "tenant-1";
  d["server_id"] = "server-1";
  d["integration_id"] = integration_id;
  d["restaurant_id"] = a.RestaurantID;
  d["delivery_order_id"] = delivery_order_id;
  d["target_node_id"] = a.NodeID;
  d["assignment_generation"] = a.Generation;
  d["source_order_version"] = version;
  d["latest_fact_sequence"] = fact;
  d["latest_event_sequence"] = event;
  d["sync_state"] = fact == 0 ? "pending" : "synced";
  if (fact > 0) {
    d["sync_fact_id"] = Id('f', static_cast<std::uint64_t>(fact));
    d["stage"] = "confirmed";
  }
  d["diagnostic_hash"] = "";
  return Sealed(std::move(d), "diagnostic_hash");
}

// ---- The commands after a create: courier facts, payment facts and amendments ----

// The fact hash the cloud puts on courier facts, by this file's own writer: integral numbers plain,
// members sorted, strings as the JSON library writes them ("<", ">" and "&" raw). Times must already
// be in their canonical UTC form.
inline std::string FactText(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::object: {
      std::string out = "{";
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ",";
        first = false;
        out += nlohmann::json(it.key()).dump() + ":" + FactText(it.value());
      }
      return out + "}";
    }
    case nlohmann::json::value_t::array: {
      std::string out = "[";
      for (std::size_t i = 0; i < v.size(); ++i) out += (i > 0 ? "," : "") + FactText(v[i]);
      return out + "]";
    }
    case nlohmann::json::value_t::number_float: {
      const double d = v.get<double>();
      return std::to_string(static_cast<long long>(d));
    }
    default: return v.dump();
  }
}
inline std::string FactHash(const nlohmann::json& v) { return Sha256Hex(FactText(v)); }

// A courier fact of the delivery order. expected_version is the cloud's status version of the order.
struct CourierFact {
  std::string CommandID;
  std::string DeliveryOrderID;
  std::string ExternalOrderID;
  std::string Kind;
  std::string EventID;
  std::optional<std::string> ShipmentID;
  std::optional<std::string> ReasonCode;
  std::int64_t ExpectedVersion = 2;
  std::string OccurredAt = "2026-12-16T10:10:00Z";
  std::string IssuedAt = "2026-12-16T10:00:00Z";
  std::string ExpiresAt = "2026-12-16T11:00:00Z";
};

inline Doc FulfillmentFactEnvelope(const Assignment& a, const CourierFact& f, const std::string& integration_id = Id('i', 1)) {
  Doc e = CreateEnvelope(a, f.CommandID, f.DeliveryOrderID, integration_id);
  e["command_type"] = "delivery.fulfillment_fact";
  e["schema_version"] = 4;
  e["expected_version"] = f.ExpectedVersion;
  e["issued_at"] = f.IssuedAt;
  e["expires_at"] = f.ExpiresAt;
  Doc payload;
  payload["external_event_id"] = f.EventID;
  payload["service_id"] = "provider-1";
  payload["external_shipment_id"] = f.ShipmentID ? Doc(*f.ShipmentID) : Doc(nullptr);
  payload["external_order_id"] = f.ExternalOrderID;
  payload["kind"] = f.Kind;
  payload["occurred_at"] = f.OccurredAt;
  payload["observed_version"] = f.ExpectedVersion;
  payload["reason_code"] = f.ReasonCode ? Doc(*f.ReasonCode) : Doc(nullptr);
  Doc observation;
  observation["order_id"] = f.DeliveryOrderID;
  observation["restaurant_id"] = a.RestaurantID;
  observation["external_order_id"] = f.ExternalOrderID;
  observation["status_version"] = f.ExpectedVersion;
  observation["fulfillment_mode"] = "delivery";
  e["payload"] = payload;
  e["payload_hash"] = FactHash(nlohmann::json::parse(payload.dump()));
  e["fulfillment_context"] = {{"observation", observation},
                              {"observation_hash", FactHash(nlohmann::json::parse(observation.dump()))},
                              {"provider_id", "provider-1"},
                              {"merchant_account_id", "merchant-1"}};
  return e;
}

// A provider payment, refund or void of the delivery order; the observation's basket and price are
// the cloud's view of the order (raw JSON texts).
struct PaymentFact {
  std::string CommandID;
  std::string DeliveryOrderID;
  std::string FactType = "payment";
  std::string TransactionID = "txn-1";
  std::optional<std::string> OriginalTransactionID;
  std::int64_t Amount = 0;
  std::string Currency = "RUB";
  std::int64_t ExpectedVersion = 2;
  std::string ObservedStatus = "accepted";
  std::string Basket = "{}";
  std::string Price = "{}";
  std::string EffectHash = Hex64('e');
  std::string OccurredAt = "2026-12-16T10:20:00Z";
  std::string IssuedAt = "2026-12-16T10:00:00Z";
  std::string ExpiresAt = "2026-12-16T11:00:00Z";
};

inline Doc PaymentFactEnvelope(const Assignment& a, const PaymentFact& f, const std::string& integration_id = Id('i', 1)) {
  Doc e = CreateEnvelope(a, f.CommandID, f.DeliveryOrderID, integration_id);
  e["command_type"] = "delivery.payment_fact";
  e["schema_version"] = 3;
  e["expected_version"] = f.ExpectedVersion;
  e["issued_at"] = f.IssuedAt;
  e["expires_at"] = f.ExpiresAt;
  Doc payload;
  payload["provider_id"] = "provider-1";
  payload["merchant_account_id"] = "merchant-1";
  payload["external_transaction_id"] = f.TransactionID;
  payload["fact_type"] = f.FactType;
  payload["original_transaction_id"] = f.OriginalTransactionID ? Doc(*f.OriginalTransactionID) : Doc(nullptr);
  payload["amount_minor"] = f.Amount;
  payload["currency"] = f.Currency;
  payload["method_code"] = "card";
  payload["occurred_at"] = f.OccurredAt;
  payload["observed_version"] = f.ExpectedVersion;
  e["payload"] = payload;
  Doc observation;
  observation["order_id"] = f.DeliveryOrderID;
  observation["restaurant_id"] = a.RestaurantID;
  observation["status_version"] = f.ExpectedVersion;
  observation["status"] = f.ObservedStatus;
  observation["basket"] = Doc::parse(f.Basket);
  observation["price"] = Doc::parse(f.Price);
  e["financial_context"] = {{"observation", observation},
                            {"observation_hash", Sha256Hex(observation.dump())},
                            {"effect_hash", f.EffectHash}};
  return e;
}

// An amendment of the delivery order based on the acknowledged projection revision; payload holds
// "restaurant_id", "fulfillment_mode", "ready_at", "basket", "declared_price" and "recipient".
struct Amendment {
  std::string CommandID;
  std::string DeliveryOrderID;
  std::string BaseProjectionID;
  std::int64_t BaseRevision = 1;
  std::string BaseProjectionHash;
  std::int64_t ExpectedVersion = 2;
  std::string IssuedAt = "2026-12-16T10:00:00Z";
  std::string ExpiresAt = "2026-12-16T11:00:00Z";
};

inline Doc AmendEnvelope(const Assignment& a, const Amendment& m, const Doc& payload,
                         const std::string& integration_id = Id('i', 1)) {
  Doc e = CreateEnvelope(a, m.CommandID, m.DeliveryOrderID, integration_id);
  e["command_type"] = "delivery.amend";
  e["schema_version"] = 3;
  e["expected_version"] = m.ExpectedVersion;
  e["issued_at"] = m.IssuedAt;
  e["expires_at"] = m.ExpiresAt;
  e["order_admission_seq"] = 1;
  e["request_hash"] = Hex64('b');
  e["base_projection_hash"] = Hex64('c');
  e["base_edge_projection_id"] = m.BaseProjectionID;
  e["base_edge_revision"] = m.BaseRevision;
  e["base_edge_projection_hash"] = m.BaseProjectionHash;
  e["payload"] = payload;
  e["payload_hash"] = Sha256Hex(payload.dump());
  return e;
}

}  // namespace norva::exchange::delivery_documents
