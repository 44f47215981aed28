#include "backend/outbox/envelope_json.h"

#include <openssl/evp.h>

#include <memory>

#include "common/platform/json/member_writer.h"

namespace norva::shared {

namespace envelope_json {

// The SHA-256 implementation, fetched from the provider once: EVP_sha256() looks it up again on every
// digest. Each thread keeps one digest context.
const EVP_MD* Sha256() {
  static const EVP_MD* const md = [] {
    const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
    return fetched != nullptr ? fetched : EVP_sha256();
  }();
  return md;
}

struct DigestContextFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

EVP_MD_CTX* ThreadDigestContext() {
  thread_local std::unique_ptr<EVP_MD_CTX, DigestContextFree> ctx(EVP_MD_CTX_new());
  return ctx.get();
}

}  // namespace envelope_json

std::string EnvelopePayloadText(const EnvelopePayload& payload) {
  std::string out;
  out.reserve(payload.Data.Text.size() + payload.Origin.size() + 24);
  json::MemberWriter(out, &json::AppendRawTextAsItStands).Value(payload);
  return out;
}

std::string EnvelopeText(const SyncEnvelope& envelope, std::string_view payload_text) {
  std::string out;
  out.reserve(640 + payload_text.size());
  // Members in the order of the envelope's record, as its codec writes them; the empty payload is
  // written as null and then replaced.
  json::MemberWriter(out).Value(envelope);
  return json::ReplaceLastNullMember(std::move(out), payload_text);
}

Result<json::OrderedJson> ParseRawJSON(const json::RawJSON& raw) {
  if (raw.Text.empty()) return json::OrderedJson(nullptr);
  json::OrderedJson value = json::OrderedJson::parse(raw.Text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return Fail(Error::New("json: payload is not one valid JSON value"));
  return value;
}

std::string SHA256Hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_MD_CTX* ctx = envelope_json::ThreadDigestContext();
  if (ctx == nullptr || EVP_DigestInit_ex2(ctx, envelope_json::Sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx, bytes.data(), bytes.size()) != 1 || EVP_DigestFinal_ex(ctx, digest, &length) != 1) {
    length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0x0f];
  }
  return hex;
}

}  // namespace norva::shared
