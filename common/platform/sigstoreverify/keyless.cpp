/*
 * Decides whether a signature bundle proves that the expected signer signed a digest, using a root
 * of log keys and certificate authorities read beforehand. ParseRoot turns the root document into
 * keys and certificates once, and Verify reads that Root for each bundle without changing it.
 * Verify ties the logged entry to the signature, certificate and digest, then checks the
 * transparency log's signature, the certificate chain, a certificate timestamp, the signer's
 * identity and finally the signature itself. The time the log signed is the time at which the
 * chain is judged, so the log check comes before the chain check. A failed step ends in false or a
 * null root, without a reason.
 */
#include "common/platform/sigstoreverify/keyless.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/ct.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <vector>

#include "common/platform/base/strings.h"
#include "common/platform/base/time.h"
#include "common/platform/cryptotext/cryptotext.h"
#include "common/platform/json/codec.h"
#include "common/platform/json/raw_json.h"
#include "common/platform/json/strict_json.h"

namespace norva::sigstoreverify::keyless {

namespace keyless_internal {

using json::StrictValue;
using Kind = json::StrictValue::Kind;

// OpenSSL objects must be released by their own functions rather than by delete, so the owning
// pointers below carry these deleters.
struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using PKey = std::unique_ptr<EVP_PKEY, PKeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;

// Owns its key and can therefore be moved but not copied. The same type serves transparency logs,
// found by the log ID in the bundle, and certificate logs, found by the ID in a certificate
// timestamp.
struct Log {
  std::string KeyID;  // 32 bytes
  PKey Key;
};

struct Authority {
  // Never empty once ParseRoot has accepted it. Verify takes the last certificate as the trust
  // anchor and offers the others as intermediates.
  std::vector<Cert> Chain;  // leaf-most first
  // Both ends are inclusive, and End has a meaning only when HasEnd is true.
  Time Start{}, End{};
  bool HasEnd = false;
};

// The entry the signed entry timestamp signs, in the canonical form the log signs (keys sorted).
struct SignedEntry {
  // The base64 text as it stands in the bundle, since the log's signature covers that text and not
  // the decoded bytes.
  std::string Body;
  std::int64_t IntegratedTime = 0;
  std::string LogID;
  std::int64_t LogIndex = 0;
};
// The order of the fields is part of the signed bytes. "logID" comes before "logIndex" because "D"
// sorts before "n" in ASCII; any other order would make a genuine timestamp fail.
NORVA_JSON_RECORD(SignedEntry, (Body, "body"), (IntegratedTime, "integratedTime"), (LogID, "logID"),
                  (LogIndex, "logIndex"));

// Equal counts together with every listed key being present leave no room for an unknown member:
// an object with a, b and c fails against {a, b} on the count. The keys passed must be distinct.
// Null is refused here, so the result of Find can be passed straight in.
bool Exact(const StrictValue* v, std::initializer_list<std::string_view> keys) {
  if (v == nullptr || v->kind != Kind::kObject || v->Members.size() != keys.size()) return false;
  for (std::string_view k : keys) {
    if (v->Find(k) == nullptr) return false;
  }
  return true;
}

// The pointer refers into the parsed tree, so the value passed in has to outlive it. A missing
// member and one of another kind both give null.
const std::string* Str(const StrictValue* v, std::string_view key) {
  const StrictValue* m = v == nullptr ? nullptr : v->Find(key);
  return m != nullptr && m->kind == Kind::kString ? &m->Text : nullptr;
}

// Works from the number's own text, so a large value is not rounded through floating point. Forms
// such as 5.0 and 1e3 are refused even though their values are whole.
std::optional<std::int64_t> Int(const StrictValue* v, std::string_view key) {
  const StrictValue* m = v == nullptr ? nullptr : v->Find(key);
  if (m == nullptr || m->kind != Kind::kNumber || m->Text.find_first_of(".eE") != std::string::npos) return std::nullopt;
  return ParseInt64(m->Text);
}

// The decoder moves p past what it has read. Comparing p with the end of the input refuses a valid
// key that is followed by further bytes.
PKey PublicKeyOfDER(std::string_view der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  PKey key(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
  if (!key || p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) return nullptr;
  return key;
}

// The same rule as for keys: the certificate must take up the whole input.
Cert CertOfDER(std::string_view der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  Cert cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert || p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) return nullptr;
  return cert;
}

// With a null output pointer i2d_X509 allocates the buffer itself, so it is copied and released
// here. An encoding failure gives an empty string, which matches no certificate.
std::string DER(X509* cert) {
  unsigned char* out = nullptr;
  const int n = i2d_X509(cert, &out);
  if (n <= 0) return {};
  std::string der(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
  OPENSSL_free(out);
  return der;
}

// One PEM block of the type without headers, followed by nothing but white space.
std::optional<std::string> PemDER(std::string_view text, const char* type) {
  // The BIO reads the caller's memory without copying it, so text must stay alive until BIO_free.
  BIO* in = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long length = 0;
  // PEM_read_bio passes over text ahead of the first BEGIN line. The callers here test for that
  // line at the very start, so nothing can precede the block.
  const bool read = in != nullptr && PEM_read_bio(in, &name, &header, &data, &length) == 1;
  std::optional<std::string> out;
  // PEM headers such as those of an encrypted block are not accepted; the block must hold plain
  // data of the wanted type.
  if (read && std::string_view(name) == type && header[0] == '\0') {
    char rest[64];
    bool only_space = true;
    int n = 0;
    // Reads what is left after the block in pieces of 64 bytes. A second block or any other text
    // clears only_space, and the result then stays empty.
    while ((n = BIO_read(in, rest, sizeof rest)) > 0) {
      for (int i = 0; i < n; ++i) only_space = only_space && (rest[i] == ' ' || rest[i] == '\n' || rest[i] == '\r' || rest[i] == '\t');
    }
    if (only_space) out = std::string(reinterpret_cast<char*>(data), static_cast<std::size_t>(length));
  }
  // These functions accept null, so one clean-up serves success and each kind of failure.
  BIO_free(in);
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  return out;
}

// Hashes the message itself, so callers pass the full signed bytes. The verify call can also
// return a negative value on error, which is why the result is compared with 1 and not tested for
// being non-zero.
bool VerifySHA256Signature(EVP_PKEY* key, std::string_view message, std::string_view signature) {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  const bool ok = md != nullptr && EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key) == 1 &&
                  EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                                   reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(md);
  return ok;
}

// Takes a digest that is already computed. Sending it through VerifySHA256Signature would hash it
// a second time and test a signature over the hash of the digest.
bool VerifyPrehashed(EVP_PKEY* key, std::string_view digest, std::string_view signature) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  const bool ok = ctx != nullptr && EVP_PKEY_verify_init(ctx) == 1 &&
                  EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256()) == 1 &&
                  EVP_PKEY_verify(ctx, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                                  reinterpret_cast<const unsigned char*>(digest.data()), digest.size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  return ok;
}

// All or nothing: one entry that cannot be read refuses the list, while an empty array gives an
// empty list.
std::optional<std::vector<Log>> ParseLogs(const json::Json& list) {
  if (!list.is_array()) return std::nullopt;
  std::vector<Log> logs;
  for (const json::Json& entry : list) {
    if (!entry.is_object() || !entry.contains("publicKey") || !entry.contains("logId")) return std::nullopt;
    const json::Json& key = entry["publicKey"];
    const json::Json& id = entry["logId"];
    if (!key.contains("rawBytes") || !key["rawBytes"].is_string() || !id.contains("keyId") || !id["keyId"].is_string()) {
      return std::nullopt;
    }
    const auto der = cryptotext::Base64Decode(key["rawBytes"].get<std::string>());
    const auto key_id = cryptotext::Base64Decode(id["keyId"].get<std::string>());
    // A log ID in a bundle is 64 hexadecimal digits, which decode to these same 32 bytes.
    if (!der || !key_id || key_id->size() != 32) return std::nullopt;
    PKey pkey = PublicKeyOfDER(*der);
    if (!pkey) return std::nullopt;
    logs.push_back(Log{*key_id, std::move(pkey)});
  }
  return logs;
}

std::optional<Time> TimeAt(const json::Json& o, const char* key) {
  if (!o.contains(key) || !o[key].is_string()) return std::nullopt;
  Result<Time> t = ParseRFC3339(o[key].get<std::string>());
  if (!t) return std::nullopt;
  return *t;
}

// The subject alternative name URI of the certificate, when it has exactly one name and it is a URI.
std::optional<std::string> SubjectURI(X509* cert) {
  // Null when the extension is absent, cannot be decoded or occurs more than once.
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  if (names == nullptr) return std::nullopt;
  std::optional<std::string> uri;
  if (sk_GENERAL_NAME_num(names) == 1) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, 0);
    if (name->type == GEN_URI) {
      const ASN1_IA5STRING* s = name->d.uniformResourceIdentifier;
      // Copied by its stated length rather than up to a zero byte, so a name with an embedded zero
      // keeps its tail and cannot equal a shorter expected name. The copy also outlives the names
      // freed below.
      uri = std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), static_cast<std::size_t>(ASN1_STRING_length(s)));
    }
  }
  GENERAL_NAMES_free(names);
  return uri;
}

// The OpenID Connect issuer the certificate authority recorded: the DER UTF8String of the newer
// extension, else the raw text of the older one.
std::optional<std::string> CertIssuer(X509* cert) {
  auto find = [&](const char* oid_text) -> std::optional<std::string> {
    // The 1 makes OpenSSL accept the dotted number form only, not object names.
    ASN1_OBJECT* oid = OBJ_txt2obj(oid_text, 1);
    const int at = X509_get_ext_by_OBJ(cert, oid, -1);
    ASN1_OBJECT_free(oid);
    if (at < 0) return std::nullopt;
    const ASN1_OCTET_STRING* value = X509_EXTENSION_get_data(X509_get_ext(cert, at));
    return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                       static_cast<std::size_t>(ASN1_STRING_length(value)));
  };
  if (std::optional<std::string> v2 = find("1.3.6.1.4.1.57264.1.8")) {
    // The newer value is itself DER and has to be unwrapped: the bytes 0C 03 61 62 63 give "abc".
    // If that fails the result is empty, and the older extension is not tried.
    const unsigned char* p = reinterpret_cast<const unsigned char*>(v2->data());
    ASN1_UTF8STRING* s = d2i_ASN1_UTF8STRING(nullptr, &p, static_cast<long>(v2->size()));
    if (s == nullptr) return std::nullopt;
    std::string text(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), static_cast<std::size_t>(ASN1_STRING_length(s)));
    ASN1_UTF8STRING_free(s);
    return text;
  }
  return find("1.3.6.1.4.1.57264.1.1");
}

// The certificate was valid at the instant (seconds since the epoch).
bool ValidAt(X509* cert, std::int64_t at) {
  const time_t t = static_cast<time_t>(at);
  return X509_cmp_time(X509_get0_notBefore(cert), const_cast<time_t*>(&t)) <= 0 &&
         X509_cmp_time(X509_get0_notAfter(cert), const_cast<time_t*>(&t)) >= 0;
}

// Writes the lowest bytes of the value, most significant first: 1000 in three bytes is 00 03 E8.
// Higher bits that do not fit are dropped, so the width must suit the value.
void Put(std::string& out, std::uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

}  // namespace keyless_internal

struct Root {
  std::vector<keyless_internal::Log> TLogs;
  std::vector<keyless_internal::Log> CTLogs;
  std::vector<keyless_internal::Authority> Authorities;
  std::string Issuer;
  std::string Subject;
};

// Defined where Root is complete, because deleting an incomplete type would not run the
// destructors that free the keys and certificates.
void RootDeleter::operator()(Root* root) const { delete root; }

// Gives null unless the document and the expected identity are both usable. An empty issuer or
// subject is refused, since it would equal an empty name in a certificate.
RootPtr ParseRoot(std::string_view document, std::string_view issuer, std::string_view subject) {
  using namespace keyless_internal;
  Result<json::Json> v = json::ParseWhole(document);
  if (!v || !v->is_object() || !v->contains("mediaType") ||
      (*v)["mediaType"] != "application/vnd.dev.sigstore.trustedroot+json;version=0.1" || issuer.empty() ||
      subject.empty()) {
    return nullptr;
  }
  RootPtr root(new Root);
  root->Issuer = issuer;
  root->Subject = subject;
  // A missing list counts as empty and does not fail here. Verify then refuses every bundle,
  // because it needs a matching log of each kind and an authority.
  auto tlogs = ParseLogs(v->value("tlogs", json::Json::array()));
  auto ctlogs = ParseLogs(v->value("ctlogs", json::Json::array()));
  if (!tlogs || !ctlogs) return nullptr;
  root->TLogs = std::move(*tlogs);
  root->CTLogs = std::move(*ctlogs);
  const json::Json cas = v->value("certificateAuthorities", json::Json::array());
  if (!cas.is_array()) return nullptr;
  for (const json::Json& ca : cas) {
    Authority a;
    if (!ca.is_object() || !ca.contains("certChain") || !ca["certChain"].contains("certificates")) return nullptr;
    for (const json::Json& c : ca["certChain"]["certificates"]) {
      if (!c.contains("rawBytes") || !c["rawBytes"].is_string()) return nullptr;
      auto der = cryptotext::Base64Decode(c["rawBytes"].get<std::string>());
      if (!der) return nullptr;
      Cert cert = CertOfDER(*der);
      if (!cert) return nullptr;
      a.Chain.push_back(std::move(cert));
    }
    const json::Json valid = ca.value("validFor", json::Json::object());
    auto start = TimeAt(valid, "start");
    // Verify calls back() on the chain without checking it, so an authority without certificates
    // must not get past this point.
    if (a.Chain.empty() || !start) return nullptr;
    a.Start = *start;
    if (auto end = TimeAt(valid, "end")) {
      a.End = *end;
      a.HasEnd = true;
    }
    root->Authorities.push_back(std::move(a));
  }
  return root;
}

// The digest is the raw SHA-256 value, not its hexadecimal text; it is turned into hexadecimal for
// comparison with the log entry and used raw for the signature. The root is only read.
bool Verify(const Root& root, std::string_view bundle, std::string_view digest) {
  using namespace keyless_internal;
  // The legacy bundle, read strictly.
  Result<StrictValue> v = json::StrictParse(bundle, {.MaxBytes = 1048576, .MaxDepth = 32});
  if (!v || !Exact(&*v, {"base64Signature", "cert", "rekorBundle"})) return false;
  const StrictValue* rekor = v->Find("rekorBundle");
  if (!Exact(rekor, {"SignedEntryTimestamp", "Payload"})) return false;
  // Find may return null when a member is missing. Exact refuses null, so the lookups after it
  // work on an object with the expected members.
  const StrictValue* payload = rekor->Find("Payload");
  if (!Exact(payload, {"body", "integratedTime", "logIndex", "logID"})) return false;
  const std::string* signature_text = Str(&*v, "base64Signature");
  const std::string* cert_text = Str(&*v, "cert");
  const std::string* set_text = Str(rekor, "SignedEntryTimestamp");
  const std::string* body_text = Str(payload, "body");
  const std::string* log_id_text = Str(payload, "logID");
  const std::optional<std::int64_t> integrated = Int(payload, "integratedTime");
  const std::optional<std::int64_t> log_index = Int(payload, "logIndex");
  // Index 0 is a valid position in a log and is accepted, whereas a time of 0 is refused because
  // the certificate checks depend on it.
  if (signature_text == nullptr || signature_text->empty() || cert_text == nullptr || set_text == nullptr ||
      set_text->empty() || body_text == nullptr || log_id_text == nullptr || !integrated || *integrated <= 0 ||
      !log_index || *log_index < 0) {
    return false;
  }
  const auto log_id = cryptotext::DecodeHex(*log_id_text);
  const auto signature = cryptotext::Base64Decode(*signature_text);
  const auto cert_bytes = cryptotext::Base64Decode(*cert_text);
  const auto set = cryptotext::Base64Decode(*set_text);
  const auto body = cryptotext::Base64Decode(*body_text);
  if (log_id_text->size() != 64 || !log_id || !signature || !cert_bytes || !set || !body) return false;
  std::optional<std::string> cert_der = *cert_bytes;
  // The certificate may be the base64 of PEM text or of plain DER. The two cannot be confused, as
  // a DER certificate begins with the byte 30 hexadecimal and not with "-".
  if (cert_bytes->starts_with("-----BEGIN")) cert_der = PemDER(*cert_bytes, "CERTIFICATE");
  if (!cert_der) return false;
  Cert leaf = CertOfDER(*cert_der);
  if (!leaf) return false;

  // The entry's body: a hashedrekord of exactly this signature, certificate and digest.
  Result<json::Json> entry = json::ParseWhole(*body);
  if (!entry || !entry->is_object() || entry->value("kind", "") != "hashedrekord" ||
      entry->value("apiVersion", "") != "0.0.1") {
    return false;
  }
  const json::Json spec = entry->value("spec", json::Json::object());
  const json::Json sig = spec.value("signature", json::Json::object());
  const json::Json data = spec.value("data", json::Json::object()).value("hash", json::Json::object());
  const auto body_signature = cryptotext::Base64Decode(sig.value("content", ""));
  const auto body_key = cryptotext::Base64Decode(sig.value("publicKey", json::Json::object()).value("content", ""));
  // Compares decoded bytes, so the two base64 texts need not be identical. Without this tie, a
  // genuine log entry for some other signature could accompany the bundle.
  if (!body_signature || *body_signature != *signature || !body_key) return false;
  // The entry may hold PEM or DER as well. Both are reduced to DER before the comparison with the
  // leaf, so the outer form does not matter.
  std::optional<std::string> body_cert = body_key->starts_with("-----BEGIN") ? PemDER(*body_key, "CERTIFICATE") : body_key;
  if (!body_cert || *body_cert != DER(leaf.get())) return false;
  // The entry records the digest as lower-case hexadecimal, so the bytes AB 01 would have to
  // appear as "ab01".
  if (data.value("algorithm", "") != "sha256" || data.value("value", "") != cryptotext::LowerHex(digest)) return false;

  // The transparency log's promise over the entry; its integrated time is the observer timestamp.
  const Log* tlog = nullptr;
  for (const Log& l : root.TLogs) {
    if (l.KeyID == *log_id) tlog = &l;
  }
  if (tlog == nullptr) return false;
  // Rebuilt from the bundle's own texts, for example
  // {"body":"...","integratedTime":1700000000,"logID":"...","logIndex":5}. Decoding and encoding
  // the body or the log ID again could change bytes that the log signed.
  const std::string canonical = json::EncodeText(SignedEntry{*body_text, *integrated, *log_id_text, *log_index});
  if (!VerifySHA256Signature(tlog->Key.get(), canonical, *set)) return false;

  // The chain at the integrated time, under an authority valid then.
  const Time at{std::chrono::seconds(*integrated)};
  bool chained = false;
  for (const Authority& a : root.Authorities) {
    // Authorities that were not in service at the logged time are passed over; the others are
    // tried in turn until one of them yields a chain.
    if (at < a.Start || (a.HasEnd && at > a.End)) continue;
    X509_STORE* store = X509_STORE_new();
    STACK_OF(X509)* untrusted = sk_X509_new_null();
    // Only the last certificate of the chain becomes trusted. The store takes its own reference,
    // so freeing the store leaves the root's certificate alive.
    X509_STORE_add_cert(store, a.Chain.back().get());
    // Intermediates help to build the path but are not trusted in themselves. The stack borrows
    // the pointers, hence sk_X509_free below, which frees the stack and not its certificates. A
    // chain of one certificate adds none.
    for (std::size_t i = 0; i + 1 < a.Chain.size(); ++i) sk_X509_push(untrusted, a.Chain[i].get());
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    if (X509_STORE_CTX_init(ctx, store, leaf.get(), untrusted) == 1) {
      // Has to come after the init call and before the verification. Without it OpenSSL would use
      // the current time, and a short-lived signing certificate would fail once it had expired.
      X509_STORE_CTX_set_time(ctx, 0, static_cast<time_t>(*integrated));
      chained = X509_verify_cert(ctx) == 1;
    }
    X509_STORE_CTX_free(ctx);
    sk_X509_free(untrusted);
    X509_STORE_free(store);
    if (chained) break;
  }
  if (!chained || !ValidAt(leaf.get(), *integrated)) return false;

  // At least one signed certificate timestamp of a listed log over the precertificate.
  X509* issuer = nullptr;
  for (const Authority& a : root.Authorities) {
    for (const Cert& c : a.Chain) {
      if (X509_check_issued(c.get(), leaf.get()) == X509_V_OK) issuer = c.get();
    }
  }
  if (issuer == nullptr) return false;
  auto* scts = static_cast<STACK_OF(SCT)*>(X509_get_ext_d2i(leaf.get(), NID_ct_precert_scts, nullptr, nullptr));
  int verified_scts = 0;
  if (scts != nullptr) {
    // The log signed the certificate as it was before the timestamps were embedded. The extension
    // is removed from a copy, because the leaf is still needed whole for its names and key.
    Cert precert(X509_dup(leaf.get()));
    const int at_ext = X509_get_ext_by_NID(precert.get(), NID_ct_precert_scts, -1);
    // X509_delete_ext hands the detached extension to the caller, who has to free it.
    X509_EXTENSION_free(X509_delete_ext(precert.get(), at_ext));
    unsigned char* tbs = nullptr;
    // Encodes the signed part afresh; the encoding cached from parsing would still contain the
    // removed extension.
    const int tbs_length = i2d_re_X509_tbs(precert.get(), &tbs);
    unsigned char* spki = nullptr;
    // Encodes the whole public key structure, algorithm included, since that is what the issuer
    // key hash covers.
    const int spki_length = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(issuer), &spki);
    const std::string issuer_key_hash =
        cryptotext::SHA256(std::string_view(reinterpret_cast<char*>(spki), static_cast<std::size_t>(spki_length)));
    for (int i = 0; i < sk_SCT_num(scts); ++i) {
      SCT* sct = sk_SCT_value(scts, i);
      unsigned char* id = nullptr;
      // The SCT_get0 functions lend pointers into the timestamp, so id, ext and sct_signature are
      // not freed here.
      const std::size_t id_length = SCT_get0_log_id(sct, &id);
      const Log* ctlog = nullptr;
      for (const Log& l : root.CTLogs) {
        if (l.KeyID == std::string_view(reinterpret_cast<char*>(id), id_length)) ctlog = &l;
      }
      // A timestamp from an unlisted log or of another version is skipped rather than fatal, as
      // one verified timestamp is enough.
      if (ctlog == nullptr || SCT_get_version(sct) != SCT_VERSION_V1) continue;
      // Rebuilds the bytes signed under RFC 6962. The parts before the certificate take 1 + 1 + 8
      // + 2 + 32 + 3 = 47 bytes, so 1000 bytes of certificate and no extensions give 47 + 1000 + 2
      // = 1049.
      std::string message;
      Put(message, 0, 1);  // version 1
      Put(message, 0, 1);  // certificate timestamp
      Put(message, SCT_get_timestamp(sct), 8);
      Put(message, 1, 2);  // precertificate entry
      message += issuer_key_hash;
      Put(message, static_cast<std::uint64_t>(tbs_length), 3);
      message.append(reinterpret_cast<char*>(tbs), static_cast<std::size_t>(tbs_length));
      unsigned char* ext = nullptr;
      const std::size_t ext_length = SCT_get0_extensions(sct, &ext);
      // The length is written even when there are no extensions, as 00 00; leaving it out would
      // change the signed bytes.
      Put(message, ext_length, 2);
      if (ext_length > 0) message.append(reinterpret_cast<char*>(ext), ext_length);
      unsigned char* sct_signature = nullptr;
      const std::size_t sct_signature_length = SCT_get0_signature(sct, &sct_signature);
      if (VerifySHA256Signature(ctlog->Key.get(), message,
                                std::string_view(reinterpret_cast<char*>(sct_signature), sct_signature_length))) {
        ++verified_scts;
      }
    }
    // Released only after the loop, because the message for each timestamp copies from tbs.
    OPENSSL_free(tbs);
    OPENSSL_free(spki);
    SCT_LIST_free(scts);
  }
  if (verified_scts < 1) return false;

  // The signer's identity, exactly, and the signature over the digest under the certificate's key.
  const std::optional<std::string> uri = SubjectURI(leaf.get());
  const std::optional<std::string> oidc = CertIssuer(leaf.get());
  // Both names must be present and equal in full; there is no prefix or pattern matching.
  if (!uri || *uri != root.Subject || !oidc || *oidc != root.Issuer) return false;
  // Borrowed from the leaf, so it is not freed here and stays valid while leaf does.
  EVP_PKEY* key = X509_get0_pubkey(leaf.get());
  return key != nullptr && VerifyPrehashed(key, digest, *signature);
}

}  // namespace norva::sigstoreverify::keyless
